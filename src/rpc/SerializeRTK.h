// CSerializeRTK: the calls of the remote-token function table between
// processes, component "RTK" (calls 0x801..0x80A) in connection mode, so
// that protected connections carry them. The client side packs each call
// into items; the serving side unpacks it and runs it on a local object or
// on a loaded library's function table.
#pragma once

#include "rpc/RemoteTokenOperations.h"
#include "rpc/Serialize.h"
#include "tokens/RtkTokenList.h"

namespace rtkcall {
constexpr u32 kConnect = 0x801;
constexpr u32 kDisconnect = 0x802;
constexpr u32 kUpdate = 0x803;
constexpr u32 kRead = 0x804;
constexpr u32 kOpen = 0x805;
constexpr u32 kClose = 0x806;
constexpr u32 kStatus = 0x807;
constexpr u32 kSign = 0x808;
constexpr u32 kDecrypt = 0x809;
constexpr u32 kDeriveKey = 0x80A;
}  // namespace rtkcall

// The output room the serving side gives Sign and Decrypt.
constexpr u32 kRtkOutputSize = 512;

struct RtkReadCacheEntry {
  char* name;
  char* value;
  RtkReadCacheEntry* next;
};

class CSerializeRTK : public CSerialize {
 public:
  CSerializeRTK();
  ~CSerializeRTK() override;

  // The base Initialize, then the table the serving side calls (not owned).
  virtual bool InitializeWithTable(CConfig* config, bool server, bool noTransport,
                                   const RtkFunctionList* table);
  // The object whose operations serve received calls (not owned).
  virtual bool SetLocalWrapper(CRemoteTokenOperations* local);

  // Client calls, with the function table's arguments. Byte results go to
  // the caller's buffer: 0x150 and the needed length when it is short.
  virtual CK_RV Connect();
  virtual CK_RV Disconnect();
  virtual CK_RV Update(u32* value, char** text);
  virtual CK_RV Read(const char* name, char** text);
  virtual CK_RV Open(u32 value, const char* name, u32* handle);
  virtual CK_RV Close(u32 handle, u32* value);
  virtual CK_RV Status(u32 handle, u32* value, CK_BBOOL* flag);
  virtual CK_RV Sign(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                     u32* outputLength);
  virtual CK_RV Decrypt(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                        u32* outputLength);
  virtual CK_RV DeriveKey(const char* keyName, CK_MECHANISM* mechanism, u8* output, u32* outputLength);

  // Serving handlers: request items in, reply items out over them;
  // *replyLength is the capacity on entry.
  virtual CK_RV ServeConnect(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeDisconnect(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeUpdate(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeRead(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeOpen(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeClose(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeStatus(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeSign(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeDecrypt(u8* items, u32 length, u32* replyLength);
  virtual CK_RV ServeDeriveKey(u8* items, u32 length, u32* replyLength);

  u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) override;
  u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength) override;
  void Unload() override;
  const char* GetCallName(u32 callNumber) override;

  u32 CountReadCache() const;

 protected:
  void ClearReadCache();
  const RtkReadCacheEntry* FindCached(const char* name) const;
  bool AddCached(const char* name, const char* value);
  bool HasTarget() const { return local_ || table_; }

  RtkReadCacheEntry* readCache_ = nullptr;
  const RtkFunctionList* table_ = nullptr;
  CRemoteTokenOperations* local_ = nullptr;
};
