// CSerializePlugin: the client calls and the plug-in process's handlers.
#include "rpc/SerializePlugin.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/CallTrace.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/NameTables.h"
#include "rpc/SerializeCallBuffer.h"

namespace {

constexpr u32 kCallBase = 0x300;
constexpr u32 kCallGroupPlugin = 16;
constexpr u32 kFailed = 6;
// The order is fixed: entry n belongs to call 0x301 + n, because GetCallName indexes by the low
// byte less one. The handler table in ReceiveCommand follows the same order, so a new call has to
// be added to both tables and to the range check below.
constexpr const char* kCallNames[] = {"Initialize",  "Finalize",     "SetProperty",
                                      "GetProperty", "EnumProperty", "Invoke"};

// Tests the upper 24 bits and the low byte separately. 0x306 passes (0x300 and 6), while 0x300,
// 0x307 and 0x10301 do not. A true result is what makes the low byte less one a valid index, 0 to
// 5, into the name and handler tables.
bool IsPluginFunction(u32 callNumber) {
  const u32 function = callNumber & 0xFF;
  return (callNumber & 0xFFFFFF00) == kCallBase && function >= 1 && function <= 6;
}

using CPluginBuffer = CSerializeCallBuffer;

}  // namespace

CSerializePlugin::CSerializePlugin() { SetIdentity("Plugin", kCallBase, true, false); }

CSerializePlugin::~CSerializePlugin() {
  // Called here and not left to the base destructor, because virtual calls made during Unload
  // still reach this class's overrides, such as CloseConnectionContexts, while this destructor
  // runs.
  CSerialize::Unload();
  SetPropertyText(nullptr);
}

bool CSerializePlugin::InitializePlugin(CConfig* config, bool server, bool noTransport, void*,
                                        const PluginFunctionTable* table) {
  // On failure the table held before stays in place. On success only the pointer is stored, so the
  // table must stay valid for as long as calls or closing connections can use it.
  if (!Initialize(config, server, noTransport)) return false;
  table_ = table;
  return true;
}

const char* CSerializePlugin::GetCallName(u32 callNumber) {
  if (IsPluginFunction(callNumber)) return kCallNames[(callNumber & 0xFF) - 1];
  return CSerialize::GetCallName(callNumber);
}

u32 CSerializePlugin::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  // A null name turns off both trace lines but not the call itself.
  const char* name = GetCallName(callNumber);
  if (name) TraceCall(kCallGroupPlugin, "Plugin", name, nullptr);
  const u32 result = CSerialize::Call(callNumber, buffer, used, capacity, timeout);
  if (name) TraceCall(kCallGroupPlugin, "Plugin", name, Pkcs11ReturnCodeName(result));
  // Finalize is left out of the remote server check, as are numbers outside the plug-in range. The
  // check does not alter the result handed back.
  if (callNumber != plugincall::kFinalize && IsPluginFunction(callNumber))
    CheckRemoteServer(callNumber, result);
  return result;
}

// Takes ownership of text, which must come from malloc because it is released with std::free. Null
// just drops the text held.
void CSerializePlugin::SetPropertyText(char* text) {
  std::free(propertyText_);
  propertyText_ = text;
}

// ---- client ----

u32 CSerializePlugin::PluginInitialize() {
  CPluginBuffer b(this);
  if (!b.data()) return kFailed;
  // b.used goes in as the length of the request and comes back as the length of the reply.
  // Initialize sends no items.
  return Call(plugincall::kInitialize, b.data(), &b.used, b.capacity(), maxTransmitTime_);
}

u32 CSerializePlugin::PluginFinalize() {
  CPluginBuffer b(this);
  if (!b.data()) return kFailed;
  return Call(plugincall::kFinalize, b.data(), &b.used, b.capacity(), maxTransmitTime_);
}

u32 CSerializePlugin::PluginSetProperty(const char* name, const char* value) {
  CPluginBuffer b(this);
  // Each PutString appends at b.used and moves it on, so the name comes before the value, the
  // order in which ServePluginSetProperty asks for them.
  if (!b.data() || !PutString(name, b.data(), &b.used, b.capacity()) ||
      !PutString(value, b.data(), &b.used, b.capacity()))
    return kFailed;
  return Call(plugincall::kSetProperty, b.data(), &b.used, b.capacity(), maxTransmitTime_);
}

// Shared path of the two property queries. The flag two, not a null second, decides whether a
// second string is sent: the enumeration handler reads two strings even when one is null.
const char* CSerializePlugin::TextCall(u32 call, const char* first, const char* second, bool two) {
  // Cleared first so that each failure below ends in null and not in the text of an earlier query.
  SetPropertyText(nullptr);
  CPluginBuffer b(this);
  if (!b.data() || !PutString(first, b.data(), &b.used, b.capacity()) ||
      (two && !PutString(second, b.data(), &b.used, b.capacity())))
    return nullptr;
  if (Call(call, b.data(), &b.used, b.capacity(), maxTransmitTime_) != 0) return nullptr;
  char* text = nullptr;
  if (GetAnsiDup(&text, b.data(), b.used)) SetPropertyText(text);
  return propertyText_;
}

const char* CSerializePlugin::PluginGetProperty(const char* name) {
  return TextCall(plugincall::kGetProperty, name, nullptr, false);
}

const char* CSerializePlugin::PluginEnumProperty(const char* first, const char* second) {
  return TextCall(plugincall::kEnumProperty, first, second, true);
}

u32 CSerializePlugin::PluginInvoke(const char* command) {
  CPluginBuffer b(this);
  if (!b.data() || !PutString(command, b.data(), &b.used, b.capacity())) return kFailed;
  if (Call(plugincall::kInvoke, b.data(), &b.used, b.capacity(), maxTransmitTime_) != 0) return kFailed;
  u32 value = 0;
  // The plug-in's own value travels in the reply, apart from the call's status. If the plug-in
  // returns 5, the call gives 0 and this returns 5; a value of 6 looks the same to the caller as a
  // failed call.
  return GetU32Tag3(&value, b.data(), b.used) ? value : kFailed;
}

// ---- server ----

u32 CSerializePlugin::ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength,
                                     u32* replyLength) {
  if (!replyLength) return kFailed;
  const bool locked = LockCall();
  // On entry *replyLength holds the room in items, and on return the length of the reply. It is
  // saved here because the handlers reset it to 0 before they write.
  const u32 capacity = *replyLength;
  const char* name = GetCallName(callNumber);
  const char* shown = name ? name : "-";
  if (Detail()) TraceMessage("SerializePlugin - Receive command '%s' ...", shown);
  u32 result = kFailed;
  auto* record = static_cast<SerializeConnection*>(connection);
  // A number outside 0x301 to 0x306 or a missing connection record gets an empty reply and
  // kFailed, yet still passes through the tracing, statistics and unlocking below.
  if (!IsPluginFunction(callNumber) || !record) {
    *replyLength = 0;
  } else {
    using Handler = u32 (CSerializePlugin::*)(SerializeConnection*, u8*, u32, u32*);
    static constexpr Handler kHandlers[] = {
        &CSerializePlugin::ServePluginInitialize,   &CSerializePlugin::ServePluginFinalize,
        &CSerializePlugin::ServePluginSetProperty,  &CSerializePlugin::ServePluginGetProperty,
        &CSerializePlugin::ServePluginEnumProperty, &CSerializePlugin::ServePluginInvoke};
    result = (this->*kHandlers[(callNumber & 0xFF) - 1])(record, items, itemsLength, replyLength);
    // No partial reply leaves with an error. With room for 100 bytes, a handler that reports
    // success and a length of 120 is turned into kFailed with length 0.
    if (result != 0 || *replyLength > capacity) {
      if (result == 0) result = kFailed;
      *replyLength = 0;
    }
  }
  if (Detail())
    TraceMessage("SerializePlugin - Receive command '%s' ... %s", shown, Pkcs11ReturnCodeName(result));
  CountStatistics(*replyLength, itemsLength, false);
  if (locked) UnlockCall();
  return result;
}

u32 CSerializePlugin::ServePluginInitialize(SerializeConnection* record, u8*, u32, u32* replyLength) {
  *replyLength = 0;
  if (local_) return local_->Initialize(record, this) ? 0 : kFailed;
  if (!table_ || !table_->Initialize) return kFailed;
  // A second Initialize of one connection keeps one handle.
  if (record->interfaceHandle && table_->Finalize) table_->Finalize(record->interfaceHandle, record, this);
  // The handle lives in the connection record, so each connection reaches its own plug-in
  // instance. If it is 0, later table calls on this connection fail until an Initialize succeeds.
  record->interfaceHandle = table_->Initialize(record, this);
  return record->interfaceHandle ? 0 : kFailed;
}

u32 CSerializePlugin::ServePluginFinalize(SerializeConnection* record, u8*, u32, u32* replyLength) {
  *replyLength = 0;
  if (local_) {
    local_->Finalize(record, this);
  } else if (table_ && table_->Finalize && record->interfaceHandle) {
    table_->Finalize(record->interfaceHandle, record, this);
  }
  // Zeroing the handle keeps a repeated Finalize, or the later close of the connection, from
  // giving it back twice. Finalize reports success even when there was nothing to release.
  record->interfaceHandle = 0;
  return 0;
}

void CSerializePlugin::CloseConnectionContexts(void* connection) {
  auto* record = static_cast<SerializeConnection*>(connection);
  if (!record || !record->interfaceHandle) return;
  if (!local_ && table_ && table_->Finalize) table_->Finalize(record->interfaceHandle, record, this);
  record->interfaceHandle = 0;
}

u32 CSerializePlugin::ServePluginSetProperty(SerializeConnection* record, u8* items, u32 length,
                                             u32* replyLength) {
  *replyLength = 0;
  char* name = nullptr;
  char* value = nullptr;
  if (!GetAnsiRef(&name, items, length) || !GetAnsiRef(&value, items, length)) return kFailed;
  if (local_)
    local_->SetProperty(name, value);
  else if (table_ && table_->SetProperty && record->interfaceHandle)
    table_->SetProperty(record->interfaceHandle, name, value);
  else
    return kFailed;
  // Success means the property was passed on; the plug-in's own return value is not sent back.
  return 0;
}

namespace {

// Takes over the plug-in's malloc'd text and frees it whether or not it fitted into the reply.
u32 PutText(CSerializePlugin* self, char* text, u8* items, u32* replyLength, u32 capacity) {
  const bool put = self->PutString(text, items, replyLength, capacity);
  std::free(text);
  return put ? 0 : kFailed;
}

}  // namespace

u32 CSerializePlugin::ServePluginGetProperty(SerializeConnection* record, u8* items, u32 length,
                                             u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* name = nullptr;
  if (!GetAnsiRef(&name, items, length)) return kFailed;
  // The plug-in works on a copy outside items, the buffer that PutText then fills with the reply.
  // A std::string cannot hold null, so asked keeps a null name distinct from an empty one.
  const std::string copy(name ? name : "");
  const char* asked = name ? copy.c_str() : nullptr;
  char* text = nullptr;
  if (local_)
    text = local_->GetProperty(asked);
  else if (table_ && table_->GetProperty && record->interfaceHandle)
    text = table_->GetProperty(record->interfaceHandle, asked);
  else
    return kFailed;
  return PutText(this, text, items, replyLength, capacity);
}

u32 CSerializePlugin::ServePluginEnumProperty(SerializeConnection* record, u8* items, u32 length,
                                              u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* first = nullptr;
  char* second = nullptr;
  if (!GetAnsiRef(&first, items, length) || !GetAnsiRef(&second, items, length)) return kFailed;
  // Null is tracked separately for each argument through first and second, so either can reach the
  // plug-in as null while the other is a text.
  const std::string a(first ? first : ""), b(second ? second : "");
  char* text = nullptr;
  if (local_)
    text = local_->EnumProperty(first ? a.c_str() : nullptr, second ? b.c_str() : nullptr);
  else if (table_ && table_->EnumProperty && record->interfaceHandle)
    text = table_->EnumProperty(record->interfaceHandle, first ? a.c_str() : nullptr,
                                second ? b.c_str() : nullptr);
  else
    return kFailed;
  return PutText(this, text, items, replyLength, capacity);
}

u32 CSerializePlugin::ServePluginInvoke(SerializeConnection* record, u8* items, u32 length,
                                        u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* command = nullptr;
  if (!GetAnsiRef(&command, items, length)) return kFailed;
  const std::string copy(command ? command : "");
  u32 value = 0;
  if (local_)
    value = local_->Invoke(command ? copy.c_str() : nullptr);
  else if (table_ && table_->Invoke && record->interfaceHandle)
    value = table_->Invoke(record->interfaceHandle, command ? copy.c_str() : nullptr);
  else
    return kFailed;
  // Returns 0 whatever the plug-in answered, since a nonzero result would make ReceiveCommand
  // discard the reply that carries the value.
  return PutU32Tag3(value, items, replyLength, capacity) ? 0 : kFailed;
}
