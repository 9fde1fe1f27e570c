/*
 * Gives the process one remote-token object and routes each token call either to a stub that sends
 * it to another process or to a function table. Load decides the route under a lock: a client
 * tries a kit library first, then sending, then the library's own table, while a server load skips
 * the kit and offers its table to others. The result is published through the atomic loaded_,
 * which the calls test before they touch the table. At static initialization the unit also
 * registers a list of plain functions that forward to the object, and a release step that unloads
 * it.
 */
#include "faces/WrapperRTK.h"

#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "faces/RemoteTokenTable.h"

namespace {

constexpr u32 kComponentIndex = 6;
constexpr char kTag[] = "WrapperRTK";

[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep([] { WrapperRtkGet().Unload(); });

// The token kind's calls: the process-wide wrapper, where it reaches remote
// tokens (a kit or a serving process); the own table would only mirror
// this process's tokens.
CK_RV TokenConnect() {
  CWrapperRTK& wrapper = WrapperRtkGet();
  if (!wrapper.EnsureInitialized(false)) return CKR_FUNCTION_FAILED;
  if (!wrapper.UsesKit() && !wrapper.IsSending()) return CKR_FUNCTION_FAILED;
  return wrapper.Connect();
}
CK_RV TokenDisconnect() { return WrapperRtkGet().Disconnect(); }
CK_RV TokenUpdate(u32* counter, char** text) { return WrapperRtkGet().Update(counter, text); }
CK_RV TokenRead(const char* name, char** text) { return WrapperRtkGet().Read(name, text); }
CK_RV TokenOpen(u32 key, const char* pin, u32* flags) { return WrapperRtkGet().Open(key, pin, flags); }
CK_RV TokenClose(u32 key, u32* flags) { return WrapperRtkGet().Close(key, flags); }
CK_RV TokenStatus(u32 key, u32* flags, CK_BBOOL* loggedIn) { return WrapperRtkGet().Status(key, flags, loggedIn); }
CK_RV TokenSign(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output, u32* outputLength) {
  return WrapperRtkGet().Sign(name, mechanism, data, length, output, outputLength);
}
CK_RV TokenDecrypt(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                   u32* outputLength) {
  return WrapperRtkGet().Decrypt(name, mechanism, data, length, output, outputLength);
}
CK_RV TokenDeriveKey(const char* name, CK_MECHANISM* mechanism, u8* output, u32* outputLength) {
  return WrapperRtkGet().DeriveKey(name, mechanism, output, outputLength);
}

// Filled by position, so the order must follow the fields of RtkFunctionList.
const RtkFunctionList kTokenCalls = {kRtkFunctionListSize, TokenConnect, TokenDisconnect, TokenUpdate,
                                     TokenRead,            TokenOpen,    TokenClose,      TokenStatus,
                                     TokenSign,            TokenDecrypt, TokenDeriveKey};

[[maybe_unused]] const bool g_tokenCalls = [] {
  TokenRegisterRemoteTokenTable(&kTokenCalls);
  return true;
}();

}  // namespace

CWrapperRTK::CWrapperRTK() = default;

CWrapperRTK::~CWrapperRTK() { Unload(); }

CWrapperRTK& WrapperRtkGet() {
  // Never destroyed: the process context's release step unloads it.
  static CWrapperRTK* wrapper = new CWrapperRTK;
  return *wrapper;
}

// Leaves a kit loaded only when it returns true: a library that lacks the export, or whose
// function reports failure, is unloaded again.
bool CWrapperRTK::LoadExternalLibrary(CConfig* config, const char* section) {
  kit_.Unload();
  if (!config || !section) return false;
  const char* name = nullptr;
  if (!config->GetString(section, "Library", &name, nullptr) || !name || !*name) return false;
  if (!kit_.Load(name)) return false;
  std::memset(&functions_, 0, sizeof functions_);
  // The size is in place before the kit sees the table and is set again afterwards, so it holds
  // this build's value whatever the kit wrote there.
  functions_.size = kRtkFunctionListSize;
  auto get = reinterpret_cast<RtkGetFunctionList>(kit_.GetProcAddress("R_GetFunctionList"));
  if (get && get(&functions_)) {
    functions_.size = kRtkFunctionListSize;
    return true;
  }
  // The table is cleared before the library goes, so no pointers into unloaded code are left in
  // it.
  std::memset(&functions_, 0, sizeof functions_);
  kit_.Unload();
  return false;
}

// The lock is recursive because the serializer may call Unload on the same thread while this load
// is under way. Under the lock loaded_ is tested again, so threads that arrive together load once.
bool CWrapperRTK::Load(CConfig* config, bool server, bool withoutConnection, bool noSend) {
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  if (loaded_.load()) return true;
  // The section of its own, without the fall-back to "Service".
  const char* section = "Service RTK";
  bool ok = true;
  if (!server) {
    const char* library = nullptr;
    // Noted apart from the load itself, to tell "no kit wanted", which goes on to the other
    // routes, from "kit wanted but unusable", which fails.
    const bool configured = config && config->GetString(section, "Library", &library, nullptr) && library &&
                            *library;
    if (LoadExternalLibrary(config, section)) {
      TraceMessage("%s - Loaded library '%s'", kTag, library);
      loaded_.store(true, std::memory_order_release);
      return true;
    }
    if (configured) {
      TraceMessage("%s - Unable to load library '%s'", kTag, library);
      return false;
    }
  }
  // While this is set, Unload resets only the serializer and leaves the state being built here
  // alone.
  loading_ = true;
  char* ownSection = GetSectionName();
  if (ownSection) {
    lockMode_ = GetConfigNumber(config, ownSection, "LockMode", 1);
    idleCheck_ = GetConfigNumber(config, ownSection, "IdleCheck", 3600);
  }
  bool send = false;
  if (!noSend && ShouldSend(config, server, kComponentIndex)) {
    send = true;
    SetSendMode(true);
    if (!CSerializeRTK::Initialize(config, false, withoutConnection)) {
      send = false;
      SetSendMode(false);
      TraceMessage("%s - Remote connection failed", kTag);
      // A failed connection is not yet a failed load: AllowLocal decides whether the own table may
      // take over.
      ok = AllowLocal(config, ownSection, true);
    }
  }
  std::free(ownSection);
  sending_.store(send);
  // A client that sends needs no table, since its calls go to the stubs. A server needs one in any
  // case, and so does a client that does not send.
  if (ok && (server || !send)) {
    functions_.size = kRtkFunctionListSize;
    ok = RtkFillFunctionList(&functions_);
  }
  if (ok && server) {
    ok = InitializeWithTable(config, true, withoutConnection, &functions_);
    serving_ = ok;
  }
  loading_ = false;
  // Everything set so far is taken back and loaded_ stays false, so a later call can try the load
  // again from the start.
  if (!ok) {
    std::memset(&functions_, 0, sizeof functions_);
    sending_.store(false);
    serving_ = false;
    SetSendMode(false);
    TraceMessage("%s - Load failed", kTag);
    return false;
  }
  const char* info = GetConnectionInfo();
  TraceMessage("%s - Loaded (server='%s' send='%s')", kTag, serving_ && info ? info : "no",
               send && info ? info : "no");
  // Stored last, with release order: a thread that reads true with acquire order also sees the
  // finished table and flags.
  loaded_.store(true, std::memory_order_release);
  return true;
}

// The server argument counts only for the call that loads. Once loaded, the answer is true for
// either value.
bool CWrapperRTK::EnsureInitialized(bool server) {
  if (loaded_.load(std::memory_order_acquire)) return true;
  CConfig* config = GetConfig();
  const bool loaded = Load(config, server, false, false);
  if (config) ReleaseConfig(config);
  return loaded;
}

void CWrapperRTK::Unload() {
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  // The serializer's own reset while it loads keeps the rest.
  if (loading_ || !loaded_.load()) {
    CSerializeRTK::Unload();
    return;
  }
  // Must come before loaded_ is cleared, since Disconnect refuses to work on an unloaded wrapper,
  // and before the kit is unloaded, since the call may run inside it.
  Disconnect();
  loaded_.store(false, std::memory_order_release);
  CSerializeRTK::Unload();
  sending_.store(false);
  serving_ = false;
  SetSendMode(false);
  kit_.Unload();
  std::memset(&functions_, 0, sizeof functions_);
  TraceMessage("%s - Released", kTag);
}

void CWrapperRTK::CloseConnectionContexts(void* connection) {
  CSerializeRTK::CloseConnectionContexts(connection);
  // A kit keeps its own logins; the own table keeps them per connection.
  if (!kit_.IsLoaded()) RtkEndConnection(connection);
}

// Each call: the stub in send mode, else the table's entry.
#define VX_RTK(entry, ...)                                                          \
  do {                                                                              \
    if (!IsLoaded()) return CKR_FUNCTION_FAILED;                                    \
    if (sending_.load()) return CSerializeRTK::entry(__VA_ARGS__);                  \
    return functions_.entry ? functions_.entry(__VA_ARGS__) : CKR_FUNCTION_FAILED; \
  } while (false)

// Connect loads the wrapper on demand; the other calls answer CKR_FUNCTION_FAILED until that has
// happened. An entry that a kit left null gives the same answer, because the table is zeroed
// before the kit fills it.
CK_RV CWrapperRTK::Connect() {
  if (!EnsureInitialized(false)) return CKR_FUNCTION_FAILED;
  VX_RTK(Connect);
}

// The stub is called with its class name, which bypasses virtual dispatch. A plain call would come
// back to this override and never end.
CK_RV CWrapperRTK::Disconnect() { VX_RTK(Disconnect); }

CK_RV CWrapperRTK::Update(u32* counter, char** text) { VX_RTK(Update, counter, text); }

CK_RV CWrapperRTK::Read(const char* name, char** text) { VX_RTK(Read, name, text); }

CK_RV CWrapperRTK::Open(u32 key, const char* pin, u32* flags) { VX_RTK(Open, key, pin, flags); }

CK_RV CWrapperRTK::Close(u32 key, u32* flags) { VX_RTK(Close, key, flags); }

CK_RV CWrapperRTK::Status(u32 key, u32* flags, CK_BBOOL* loggedIn) { VX_RTK(Status, key, flags, loggedIn); }

CK_RV CWrapperRTK::Sign(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                        u32* outputLength) {
  VX_RTK(Sign, name, mechanism, data, length, output, outputLength);
}

CK_RV CWrapperRTK::Decrypt(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                           u32* outputLength) {
  VX_RTK(Decrypt, name, mechanism, data, length, output, outputLength);
}

CK_RV CWrapperRTK::DeriveKey(const char* name, CK_MECHANISM* mechanism, u8* output, u32* outputLength) {
  VX_RTK(DeriveKey, name, mechanism, output, outputLength);
}

#undef VX_RTK
