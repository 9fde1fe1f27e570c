// CReaderExtern: a reader whose every operation is a callback of the host
// program, handed over in the external slot record. One callback runs at a
// time per reader.
#pragma once

#include <mutex>

#include "cards/Reader.h"

// The callbacks of an external slot (user data first; 0 is success).
using ExternInitialize = u32 (*)(void* user, char* name, u32 nameSize, char* manufacturer, u32 manufacturerSize,
                                 u16* version, u32* maxTransfer);
using ExternRemoved = void (*)(void* user);
using ExternCardPresent = bool (*)(void* user);
using ExternOpen = u32 (*)(void* user, u8* atr, u32* atrLength, u32* protocol);
using ExternClose = void (*)(void* user);
using ExternSend = u32 (*)(void* user, const u8* command, u32 length, u8* response, u32* responseLength);

struct ExternCallbacks {
  void* user;
  ExternInitialize initialize;
  ExternRemoved removed;
  ExternCardPresent cardPresent;
  ExternOpen open;
  ExternClose close;
  ExternSend send;
};

// The external slot record of a host program (packed, little-endian).
#pragma pack(push, 1)
struct ExternalSlotRecord {
  u32 kind;  // 0 external PC/SC connection, 2 callbacks
  u64 pcscContext;
  u64 pcscCard;
  u8 reserved[280 - 20];
  u64 user;
  u64 initialize;
  u64 removed;
  u64 cardPresent;
  u64 open;
  u64 close;
  u64 send;
};
#pragma pack(pop)
static_assert(sizeof(ExternalSlotRecord) == 336, "the external slot record ends after the send callback");

constexpr u32 kExternalSlotPcsc = 0;
constexpr u32 kExternalSlotCallbacks = 2;

class CReaderExtern : public CReader {
 public:
  explicit CReaderExtern(const ExternCallbacks& callbacks);
  ~CReaderExtern() override;

  CK_RV OpenCard(u8* atr, u32* atrLength, char* name, u32 nameSize) override;
  bool Initialize() override;
  bool Release() override;
  bool IsCardPresent() override;
  CK_RV CloseCard() override;
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra) override;

  bool IsOpenFlag() const { return open_; }

 private:
  CK_RV CloseLocked();

  std::recursive_mutex externLock_;
  char nameBuffer_[33] = {};
  char manufacturerBuffer_[33] = {};
  ExternCallbacks callbacks_;
  bool open_ = false;
};
