// CSerializePlugin: the six calls of the embedding interface (0x301 to
// 0x306) between a process and the one that runs the plug-in object, in
// connection mode: each client connection has its own plug-in handle, from
// its Initialize to its Finalize (or the end of its connection).
#pragma once

#include "rpc/Serialize.h"

namespace plugincall {
constexpr u32 kInitialize = 0x301;
constexpr u32 kFinalize = 0x302;
constexpr u32 kSetProperty = 0x303;
constexpr u32 kGetProperty = 0x304;
constexpr u32 kEnumProperty = 0x305;
constexpr u32 kInvoke = 0x306;
}  // namespace plugincall

// The plug-in's function table: entry 0 first, then the six operations in
// call order. Texts handed back are new (std::malloc) and become the
// caller's; a handle of 0 is a failed Initialize.
struct PluginFunctionTable {
  void* entry0;
  uintptr_t (*Initialize)(void* connection, void* serializer);
  void (*Finalize)(uintptr_t handle, void* connection, void* serializer);
  u32 (*SetProperty)(uintptr_t handle, const char* name, const char* value);
  char* (*GetProperty)(uintptr_t handle, const char* name);
  char* (*EnumProperty)(uintptr_t handle, const char* first, const char* second);
  u32 (*Invoke)(uintptr_t handle, const char* command);
};

// The face object's own plug-in implementation; used instead of the table
// whenever it is set.
class CPluginObject {
 public:
  virtual ~CPluginObject() = default;
  virtual bool Initialize(void* connection, void* serializer) = 0;
  virtual void Finalize(void* connection, void* serializer) = 0;
  virtual u32 SetProperty(const char* name, const char* value) = 0;
  virtual char* GetProperty(const char* name) = 0;
  virtual char* EnumProperty(const char* first, const char* second) = 0;
  virtual u32 Invoke(const char* command) = 0;
};

class CSerializePlugin : public CSerialize {
 public:
  CSerializePlugin();
  ~CSerializePlugin() override;

  // Initialize, then on success keeps the table (not owned).
  virtual bool InitializePlugin(CConfig* config, bool server, bool noTransport, void* reserved,
                                const PluginFunctionTable* table);
  void SetLocalPlugin(CPluginObject* object) { local_ = object; }

  // Client calls. The two texts stay the object's until the next property
  // call.
  virtual u32 PluginInitialize();
  virtual u32 PluginFinalize();
  virtual u32 PluginSetProperty(const char* name, const char* value);
  virtual const char* PluginGetProperty(const char* name);
  virtual const char* PluginEnumProperty(const char* first, const char* second);
  virtual u32 PluginInvoke(const char* command);

  u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) override;
  u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength) override;
  const char* GetCallName(u32 callNumber) override;

  // Serving side.
  virtual u32 ServePluginInitialize(SerializeConnection* record, u8* items, u32 length, u32* replyLength);
  virtual u32 ServePluginFinalize(SerializeConnection* record, u8* items, u32 length, u32* replyLength);
  virtual u32 ServePluginSetProperty(SerializeConnection* record, u8* items, u32 length, u32* replyLength);
  virtual u32 ServePluginGetProperty(SerializeConnection* record, u8* items, u32 length, u32* replyLength);
  virtual u32 ServePluginEnumProperty(SerializeConnection* record, u8* items, u32 length, u32* replyLength);
  virtual u32 ServePluginInvoke(SerializeConnection* record, u8* items, u32 length, u32* replyLength);

 protected:
  // A connection that ends without Finalize gives its handle back.
  void CloseConnectionContexts(void* connection) override;
  void SetPropertyText(char* text);
  const char* TextCall(u32 call, const char* first, const char* second, bool two);

  const PluginFunctionTable* table_ = nullptr;
  CPluginObject* local_ = nullptr;
  char* propertyText_ = nullptr;
};
