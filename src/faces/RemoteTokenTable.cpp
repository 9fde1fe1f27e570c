/*
 * Turns the PKCS#11 tokens that carry certificates into a list and runs logins and private-key
 * operations on them by certificate name. Connect creates the one shared Context and Update fills
 * its token list; Read, Sign, Decrypt and DeriveKey look names up in that list, so a certificate
 * is unknown until an Update has listed it. Open keeps a logged-in session in the token's entry,
 * while key operations open a short session of their own and rely on PKCS#11 sharing one login
 * state among an application's sessions on a token. Connects are counted, and the Disconnect that
 * matches the first Connect's count of one tears everything down.
 */
#include "faces/RemoteTokenTable.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/GlobalLockTable.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/NameTables.h"
#include "pki/Certificate.h"
#include "rpc/ConnectionLogins.h"
#include "tokens/RtkTokenList.h"

namespace {

constexpr u32 kLockIndex = 22;
constexpr u32 kCallGroup = 5;
constexpr char kSection[] = "TokenRTK";

// State shared by all connections, created by the first Connect. The model lists are read once at
// that point, so a changed setting counts only after the last Disconnect and a new Connect.
struct Context {
  std::unique_ptr<CWrapperPKCS11> wrapper;
  // Compared with the counter that a caller of Update brings along, to tell whether that caller
  // has seen the present list.
  u32 eventCounter = 0;
  bool built = false;  // a new record lists at its first Update
  RtkTokenList tokens;
  std::string modelAllow;
  std::string modelDeny;
};

// Under lock 22 only.
Context* g_context = nullptr;
// Connects not yet matched by a Disconnect. It is above zero only while g_context is set.
u32 g_connections = 0;

// The whole run of one table function: lock 22 and the call trace lines.
class CCall {
 public:
  // The lock member is initialized before this body runs and released after the destructor's body,
  // so both trace lines are written with the lock held.
  explicit CCall(const char* name) : name_(name), lock_(kLockIndex) { TraceCall(kCallGroup, "RTK", name_, nullptr); }
  ~CCall() { TraceCall(kCallGroup, "RTK", name_, Pkcs11ReturnCodeName(result_)); }
  // Records the code for the closing trace line and passes it through. A table function that
  // returned without it would be traced as CKR_OK, whatever it really returned.
  CK_RV operator()(CK_RV result) {
    result_ = result;
    return result;
  }

 private:
  const char* name_;
  IndexLock lock_;
  CK_RV result_ = CKR_OK;
};

// The copy comes from malloc and belongs to whoever receives it; null means out of memory. The
// extra byte carries the terminator.
char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Without a configuration the library name stays empty, which leaves the wrapper's default library
// in place, and the deny list gets the same default as a missing "ModelDeny".
void ReadConfig(Context* context, std::string* library) {
  CConfig* config = GetConfig();
  if (!config) {
    context->modelDeny = "Virtual*";
    return;
  }
  // Turns a missing value into an empty string and frees the duplicate, so the callers below need
  // no null checks.
  auto read = [&](const char* key, const char* fallback) {
    char* value = config->GetStringDup(kSection, key, fallback, false);
    std::string text = value ? value : "";
    std::free(value);
    return text;
  };
  *library = read("PKCS11", nullptr);
  context->modelAllow = read("ModelAllow", nullptr);
  context->modelDeny = read("ModelDeny", "Virtual*");
  ReleaseConfig(config);
}

// The model "RTK" is refused before either list is looked at, so "ModelAllow" cannot admit it. An
// empty allow list admits every other model, and a deny match wins over an allow match: a model
// named in both lists is refused.
bool ModelAllowed(const Context* context, const std::string& model) {
  if (model == "RTK") return false;
  if (!context->modelAllow.empty() && !IsNameInList(model.c_str(), context->modelAllow.c_str(), false))
    return false;
  if (!context->modelDeny.empty() && IsNameInList(model.c_str(), context->modelDeny.c_str(), false)) return false;
  return true;
}

// The result points into the shared list, which BuildTokenList replaces. Use it only under the
// lock hold in which it was found.
RtkToken* FindToken(u32 key) {
  if (!g_context) return nullptr;
  for (RtkToken& token : g_context->tokens)
    if (token.key == key) return &token;
  return nullptr;
}

// Names are the thumbprint texts made by AddCertificates. If two tokens carry the same
// certificate, the one listed first is returned. The output is written only on a match.
RtkToken* FindCertificate(const char* name, const RtkCertificate** certificate) {
  if (!g_context || !name) return nullptr;
  for (RtkToken& token : g_context->tokens)
    for (const RtkCertificate& c : token.certificates)
      if (c.name == name) {
        *certificate = &c;
        return &token;
      }
  return nullptr;
}

// The certificates of one slot's token, one object per search step.
void AddCertificates(CWrapperPKCS11* p11, RtkToken* token) {
  // No login is made here, so the search sees what the token shows to a public session, unless the
  // application is already logged in to it.
  CK_SESSION_HANDLE session = 0;
  if (p11->C_OpenSession(token->key, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return;
  CK_BBOOL yes = 1;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE search[] = {{CKA_TOKEN, &yes, 1}, {CKA_CLASS, &certificateClass, 4}};
  if (p11->C_FindObjectsInit(session, search, 2) == CKR_OK) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    while (p11->C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1) {
      // The first call, with a null buffer, only asks for the length; the second fetches the
      // value. A length of all ones is the PKCS#11 mark for an attribute that cannot be given, and
      // using it as a size would ask for a huge buffer.
      CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
      if (p11->C_GetAttributeValue(session, object, &value, 1) != CKR_OK || value.ulValueLen == 0 ||
          value.ulValueLen == ~CK_ULONG{0})
        continue;
      std::vector<u8> der(value.ulValueLen);
      value.pValue = der.data();
      if (p11->C_GetAttributeValue(session, object, &value, 1) != CKR_OK) continue;
      // Room for 16 characters and the terminator. This text is the name by which callers later
      // ask for the certificate.
      char name[17];
      if (!CertificateGetThumbprintText(der.data(), value.ulValueLen, name, sizeof name)) continue;
      // The value is kept as base64 because Read hands it out in that form; FindPrivateKey decodes
      // it again to search by the raw bytes.
      char* base64 = Base64Encode(der.data(), value.ulValueLen);
      if (!base64) continue;
      token->certificates.push_back({name, base64});
      std::free(base64);
    }
    // Ends the search after a normal finish and after a failed step alike, before its session is
    // closed.
    p11->C_FindObjectsFinal(session);
  }
  p11->C_CloseSession(session);
}

// Rebuilds the list from the slots that hold a token now. The old list is set aside first, because
// its open login sessions must either move to the new entries or be closed.
void BuildTokenList(Context* context) {
  RtkTokenList previous = std::move(context->tokens);
  context->tokens.clear();
  CWrapperPKCS11* p11 = context->wrapper.get();
  CK_ULONG count = 0;
  if (p11->C_GetSlotList(1, nullptr, &count) != CKR_OK || count == 0) return;
  std::vector<CK_SLOT_ID> slots(count);
  if (p11->C_GetSlotList(1, slots.data(), &count) != CKR_OK) return;
  // The second call may report fewer slots than the first if a token was pulled out in between;
  // the unused tail would otherwise be read as slot 0.
  slots.resize(count);
  for (CK_SLOT_ID slot : slots) {
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO info{};
    if (p11->C_GetSlotInfo(slot, &slotInfo) != CKR_OK || p11->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    RtkToken token;
    // The slot id serves as the key in Open, Close and Status and in the login records of
    // connections.
    token.key = slot;
    token.description = RtkFieldText(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
    token.label = RtkFieldText(info.label, sizeof info.label);
    token.serial = RtkFieldText(info.serialNumber, sizeof info.serialNumber);
    token.manufacturer = RtkFieldText(info.manufacturerID, sizeof info.manufacturerID);
    token.model = RtkFieldText(info.model, sizeof info.model);
    token.flags = info.flags;
    // Packs four version bytes into one number, firmware first: firmware 2.1 with hardware 1.3
    // gives 0x02010103.
    token.versions = static_cast<u32>(info.firmwareVersion.major) << 24 |
                     static_cast<u32>(info.firmwareVersion.minor) << 16 |
                     static_cast<u32>(info.hardwareVersion.major) << 8 | info.hardwareVersion.minor;
    // The model is checked before the certificates are read, so a refused token costs no session
    // or object search.
    if (!ModelAllowed(context, token.model)) continue;
    AddCertificates(p11, &token);
    if (token.certificates.empty()) continue;
    // A login's session outlives the rebuild.
    for (const RtkToken& old : previous)
      if (old.key == token.key) token.session = old.session;
    context->tokens.push_back(std::move(token));
  }
  // A session whose token is no longer in the list has no entry left to hold it, so it is closed
  // here. That covers a removed token and also one that is still present but no longer shows a
  // certificate.
  for (const RtkToken& old : previous) {
    bool kept = false;
    for (const RtkToken& token : context->tokens) kept = kept || token.key == old.key;
    if (!kept && old.session) p11->C_CloseSession(old.session);
  }
}

// Asks the token afresh instead of using the flags stored in the list, which date from the last
// rebuild. A failed query gives 0.
u32 TokenFlags(CWrapperPKCS11* p11, u32 key) {
  CK_TOKEN_INFO info{};
  return p11->C_GetTokenInfo(key, &info) == CKR_OK ? info.flags : 0;
}

// Served calls: a connection uses only the logins it made.
bool ConnectionMayUse(u32 key) {
  // A null connection means the call comes from this process itself, which is not bound to login
  // records.
  void* connection = ServingConnection();
  return !connection || ConnectionLogins().Holds(connection, key);
}

// Owns the session in which the key handle was found and closes it when it goes out of scope. It
// is passed by reference, since a copy would close the same session twice.
struct FoundKey {
  CWrapperPKCS11* p11 = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  ~FoundKey() {
    if (session) p11->C_CloseSession(session);
  }
};

// Goes from name to key in two searches: the listed certificate's bytes find the certificate
// object, and that object's CKA_ID finds the private key with the same id. On success the session
// stays open in found; on failure it is closed here.
CK_RV FindPrivateKey(const char* name, FoundKey* found) {
  const RtkCertificate* certificate = nullptr;
  RtkToken* token = FindCertificate(name, &certificate);
  if (!token) return CKR_FUNCTION_FAILED;
  // Checked before any session is opened. The distinct code lets NoKey tell the caller to log in
  // rather than report a missing key.
  if (!ConnectionMayUse(token->key)) return CKR_USER_NOT_LOGGED_IN;
  u8* der = nullptr;
  const int length = Base64Decode(&der, certificate->value.c_str(), static_cast<u32>(certificate->value.size()));
  if (length <= 0) return CKR_FUNCTION_FAILED;
  // Keeps the decoded bytes alive until the function ends, because the search template below
  // points straight at them.
  std::unique_ptr<u8, decltype(&std::free)> owned(der, &std::free);
  CWrapperPKCS11* p11 = g_context->wrapper.get();
  found->p11 = p11;
  if (p11->C_OpenSession(token->key, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &found->session) !=
      CKR_OK) {
    // Zeroed so that the destructor of FoundKey does not close a session that was never opened.
    found->session = 0;
    return CKR_FUNCTION_FAILED;
  }
  // With most 2 the match must be unique: two objects give n 2 and the search fails. With most 1
  // the first match is good enough.
  auto findOne = [&](CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object, u32 most) {
    CK_OBJECT_HANDLE handles[2] = {0, 0};
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(found->session, templ, count) != CKR_OK) return false;
    const bool ok = p11->C_FindObjects(found->session, handles, most, &n) == CKR_OK;
    // A session can run one search at a time, so this one must end, even after a failure, before
    // the key search can start in the same session.
    p11->C_FindObjectsFinal(found->session);
    *object = handles[0];
    return ok && (most == 2 ? n == 1 : n >= 1);
  };
  CK_BBOOL yes = 1;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE byValue[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_CLASS, &certificateClass, 4}, {CKA_VALUE, der, static_cast<CK_ULONG>(length)}};
  CK_OBJECT_HANDLE object = 0;
  if (findOne(byValue, 3, &object, 2)) {
    CK_ATTRIBUTE id = {CKA_ID, nullptr, 0};
    if (p11->C_GetAttributeValue(found->session, object, &id, 1) == CKR_OK && id.ulValueLen &&
        id.ulValueLen != ~CK_ULONG{0}) {
      std::vector<u8> idValue(id.ulValueLen);
      id.pValue = idValue.data();
      CK_ATTRIBUTE byId[] = {{CKA_TOKEN, &yes, 1}, {CKA_CLASS, &privateClass, 4}, id};
      if (p11->C_GetAttributeValue(found->session, object, &id, 1) == CKR_OK) {
        // The array was filled before the value was fetched, so the entry is copied again to take
        // the length that the second call reported.
        byId[2] = id;
        if (findOne(byId, 3, &found->key, 1)) return CKR_OK;
      }
    }
  }
  p11->C_CloseSession(found->session);
  // Already closed by hand, so the destructor must not close it again.
  found->session = 0;
  return CKR_FUNCTION_FAILED;
}

// A sign or decrypt operation of the found key, its output under the
// two-call rule.
CK_RV RunKeyOperation(const FoundKey& found, bool sign, CK_MECHANISM* mechanism, const u8* data, u32 length,
                      u8* output, u32* outputLength) {
  CWrapperPKCS11* p11 = found.p11;
  CK_RV rv = sign ? p11->C_SignInit(found.session, mechanism, found.key)
                  : p11->C_DecryptInit(found.session, mechanism, found.key);
  if (rv != CKR_OK) {
    TraceMessage(sign ? "RTK - Initialize sign operation failed" : "RTK - Initialize decrypt operation failed");
    return rv;
  }
  // Goes in as the size of the caller's buffer and comes back as the length of the result.
  CK_ULONG out = *outputLength;
  u8* input = const_cast<u8*>(data);
  rv = sign ? p11->C_Sign(found.session, input, length, output, &out)
            : p11->C_Decrypt(found.session, input, length, output, &out);
  // The length is also passed back when the buffer was too small, so the caller can retry. With a
  // 2048-bit RSA key, a signature call with a null output returns CKR_OK and 256. The operation it
  // leaves active ends with the session, and the repeated call starts anew in another one.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *outputLength = out;
  if (rv != CKR_OK) TraceMessage(sign ? "RTK - Sign operation failed" : "RTK - Decrypt operation failed");
  return rv;
}

// Lets only the missing login through as its own code; every other reason the key was not found
// becomes CKR_FUNCTION_FAILED.
CK_RV NoKey(CK_RV rv) {
  TraceMessage("RTK - Private key not found");
  return rv == CKR_USER_NOT_LOGGED_IN ? rv : CKR_FUNCTION_FAILED;
}

// A session object's value into the caller's buffer, then the object goes.
CK_RV TakeSecretValue(CWrapperPKCS11* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE secret, u8* output,
                      u32* outputLength, const char* failure) {
  CK_ATTRIBUTE value = {CKA_VALUE, output, *outputLength};
  CK_RV rv = p11->C_GetAttributeValue(session, secret, &value, 1);
  if (rv == CKR_OK)
    *outputLength = value.ulValueLen;
  else
    TraceMessage("%s", failure);
  // Destroyed whether or not the value could be read, so the derived secret does not stay in the
  // session.
  p11->C_DestroyObject(session, secret);
  return rv;
}

// ---- the ten functions ----

CK_RV Connect() {
  CCall call("Connect");
  // Later connects share the running context and do not read the configuration again.
  if (g_context) {
    ++g_connections;
    return call(CKR_OK);
  }
  auto context = std::make_unique<Context>();
  std::string library;
  ReadConfig(context.get(), &library);
  context->wrapper.reset(new (std::nothrow) CWrapperPKCS11(false));
  if (!context->wrapper) return call(CKR_HOST_MEMORY);
  if (!library.empty()) context->wrapper->SetLibraryName(library.c_str());
  CK_RV rv = context->wrapper->EnsureInitialized(false) ? context->wrapper->C_Initialize(nullptr)
                                                        : CKR_FUNCTION_FAILED;
  // A library that was already initialized elsewhere in the process is usable as it is, so that
  // code counts as success.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    TraceMessage("RTK - Unable to load PKCS11");
    return call(rv);
  }
  // Published only after initialization succeeded. On the earlier returns the unique_ptr frees the
  // half-built context and g_context stays null, so the next Connect starts over.
  g_context = context.release();
  g_connections = 1;
  return call(CKR_OK);
}

CK_RV Disconnect() {
  CCall call("Disconnect");
  // With two connects, the first disconnect only lowers the count to 1 and the second tears down.
  // A disconnect without a connect changes nothing and still returns CKR_OK. Sessions are closed
  // before C_Finalize, and the wrapper goes last because both steps need it.
  if (g_connections > 0 && --g_connections == 0 && g_context) {
    for (const RtkToken& token : g_context->tokens)
      if (token.session) g_context->wrapper->C_CloseSession(token.session);
    g_context->wrapper->C_Finalize(nullptr);
    delete g_context;
    g_context = nullptr;
  }
  return call(CKR_OK);
}

CK_RV Update(u32* counter, char** text) {
  CCall call("Update");
  if (!g_context || !counter || !text) return call(CKR_FUNCTION_FAILED);
  const bool event = g_context->wrapper->C_HasNewEvent(&g_context->eventCounter) == CKR_OK;
  // The counter comparison serves callers that missed an event: if one caller's Update already
  // took it and the context stands at 5, another that brings 4 still gets the list. When nothing
  // changed, the text pointer is left untouched; when the new list is empty, it is set to null
  // with CKR_OK.
  if (event || !g_context->built || g_context->eventCounter != *counter) {
    g_context->built = true;
    BuildTokenList(g_context);
    const std::string list = RtkFormatTokenList(g_context->tokens);
    *text = list.empty() ? nullptr : CopyText(list);
    if (!list.empty() && !*text) return call(CKR_HOST_MEMORY);
  }
  *counter = g_context->eventCounter;
  return call(CKR_OK);
}

// Hands out the stored base64 text as a malloc copy that the caller owns. It needs no login, since
// the list holds only certificates.
CK_RV Read(const char* name, char** text) {
  CCall call("Read");
  if (!g_context || !text) return call(CKR_FUNCTION_FAILED);
  const RtkCertificate* certificate = nullptr;
  if (!FindCertificate(name, &certificate)) {
    TraceMessage("RTK - Certificate '%s' not found", name ? name : "");
    return call(CKR_FUNCTION_FAILED);
  }
  *text = CopyText(certificate->value);
  if (!*text) return call(CKR_HOST_MEMORY);
  TraceMessage("RTK - Certificate '%s' found", name);
  return call(CKR_OK);
}

CK_RV Open(u32 key, const char* pin, u32* flags) {
  CCall call("Open");
  if (flags) *flags = 0;
  RtkToken* token = FindToken(key);
  if (!token) return call(CKR_TOKEN_NOT_PRESENT);
  CWrapperPKCS11* p11 = g_context->wrapper.get();
  // A token entry holds one session at most, so the earlier one is closed before its handle is
  // replaced.
  if (token->session) {
    p11->C_CloseSession(token->session);
    token->session = 0;
  }
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = p11->C_OpenSession(key, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    TraceMessage("RTK - Open session for '%s' failed", token->serial.c_str());
  } else {
    // The session stays open after a successful login because PKCS#11 ends a login when the
    // application's last session on the token closes.
    token->session = session;
    const u32 length = pin ? StrLength(pin) : 0;
    rv = p11->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin)), length);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (rv != CKR_OK) {
      TraceMessage("RTK - Login session for '%s' failed", token->serial.c_str());
      p11->C_CloseSession(session);
      token->session = 0;
    } else if (void* connection = ServingConnection()) {
      // Recorded only after the login succeeded; ConnectionMayUse later looks for this entry
      // before a served call may use the token's keys.
      ConnectionLogins().Add(connection, key);
    }
  }
  // Read after the login attempt, so PIN warnings that a failed attempt raised on the token
  // already show.
  if (flags) *flags = TokenFlags(p11, key);
  return call(rv);
}

CK_RV Close(u32 key, u32* flags) {
  CCall call("Close");
  if (flags) *flags = 0;
  RtkToken* token = FindToken(key);
  if (!token) return call(CKR_TOKEN_NOT_PRESENT);
  CWrapperPKCS11* p11 = g_context->wrapper.get();
  void* connection = ServingConnection();
  CK_RV rv = CKR_OK;
  // Another connection's login stays while it holds it.
  const bool others = connection && ConnectionLogins().OtherHolds(connection, key);
  if (connection) ConnectionLogins().Remove(connection, key);
  // If another connection still holds the token, only this connection's record goes and the result
  // is CKR_OK: logging out would end the login for both, as the token has a single login state.
  if (!others) {
    // Without a stored session a temporary one is opened, since a logout through any session
    // applies to the whole token.
    CK_SESSION_HANDLE session = token->session;
    if (!session && p11->C_OpenSession(key, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
      session = 0;
    if (!session) {
      rv = CKR_TOKEN_NOT_PRESENT;
    } else {
      rv = p11->C_Logout(session);
      if (rv != CKR_OK) TraceMessage("RTK - Logout session for '%s' failed", token->serial.c_str());
      // Closed even when the logout failed, and the entry is cleared so that no stale handle is
      // used later.
      p11->C_CloseSession(session);
      token->session = 0;
    }
  }
  if (flags) *flags = TokenFlags(p11, key);
  return call(rv);
}

// Opens a fresh read/write session just to read its state, which shows the token's shared login. A
// served connection that did not log in itself gets 0 even while another one is logged in.
CK_RV Status(u32 key, u32* flags, CK_BBOOL* loggedIn) {
  CCall call("Status");
  if (flags) *flags = 0;
  if (loggedIn) *loggedIn = 0;
  RtkToken* token = FindToken(key);
  if (!token) return call(CKR_TOKEN_NOT_PRESENT);
  CWrapperPKCS11* p11 = g_context->wrapper.get();
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = p11->C_OpenSession(key, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    TraceMessage("RTK - Open session for '%s' failed", token->serial.c_str());
  } else {
    CK_SESSION_INFO info{};
    rv = p11->C_GetSessionInfo(session, &info);
    if (rv != CKR_OK)
      TraceMessage("RTK - Get session info for '%s' failed", token->serial.c_str());
    else if (loggedIn)
      *loggedIn = info.state == CKS_RW_USER_FUNCTIONS && ConnectionMayUse(key) ? 1 : 0;
    p11->C_CloseSession(session);
  }
  if (flags) *flags = TokenFlags(p11, key);
  return call(rv);
}

CK_RV Sign(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* signature,
           u32* signatureLength) {
  CCall call("Sign");
  if (!g_context || !signatureLength) return call(CKR_FUNCTION_FAILED);
  // Declared after the call object and therefore destroyed before it, so the key's session is
  // closed while the lock is still held.
  FoundKey found;
  CK_RV rv = FindPrivateKey(name, &found);
  if (rv != CKR_OK) return call(NoKey(rv));
  return call(RunKeyOperation(found, true, mechanism, data, length, signature, signatureLength));
}

CK_RV Decrypt(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
              u32* outputLength) {
  CCall call("Decrypt");
  if (!g_context || !outputLength) return call(CKR_FUNCTION_FAILED);
  FoundKey found;
  CK_RV rv = FindPrivateKey(name, &found);
  if (rv != CKR_OK) return call(NoKey(rv));
  CK_BBOOL allowed = 0;
  CK_ATTRIBUTE decrypt = {CKA_DECRYPT, &allowed, 1};
  rv = found.p11->C_GetAttributeValue(found.session, found.key, &decrypt, 1);
  // A successful read of a false attribute is turned into an error here, so one check below covers
  // both cases.
  if (rv == CKR_OK && !allowed) rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (rv != CKR_OK) {
    // Unwrapping into a readable secret would pass by the key's own limit.
    TraceMessage("RTK - Key operation not allowed");
    return call(rv);
  }
  return call(RunKeyOperation(found, false, mechanism, data, length, output, outputLength));
}

CK_RV DeriveKey(const char* name, CK_MECHANISM* mechanism, u8* output, u32* outputLength) {
  CCall call("DeriveKey");
  if (!g_context || !outputLength) return call(CKR_FUNCTION_FAILED);
  FoundKey found;
  CK_RV rv = FindPrivateKey(name, &found);
  if (rv != CKR_OK) return call(NoKey(rv));
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL no = 0, yes = 1;
  // The caller's length is both the size of the buffer and the length of the secret to derive: 32
  // asks for a 32-byte key and leaves 32 bytes to receive it. The object is a session object, so
  // nothing is written to the token.
  CK_ULONG wanted = *outputLength;
  // Not sensitive either: its value is what the caller gets.
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, 4}, {CKA_KEY_TYPE, &generic, 4}, {CKA_TOKEN, &no, 1},
                          {CKA_PRIVATE, &no, 1},        {CKA_EXTRACTABLE, &yes, 1},  {CKA_SENSITIVE, &no, 1},
                          {CKA_VALUE_LEN, &wanted, 4}};
  CK_OBJECT_HANDLE secret = 0;
  rv = found.p11->C_DeriveKey(found.session, mechanism, found.key, templ, 7, &secret);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to derive key");
    return call(rv);
  }
  return call(TakeSecretValue(found.p11, found.session, secret, output, outputLength,
                              "HelperPKCS11 - Failed to get derived key value"));
}

}  // namespace

bool RtkFillFunctionList(RtkFunctionList* list) {
  // The caller states the size of its table beforehand. A smaller one is refused untouched,
  // because the assignment below writes the whole structure; its values are positional and must
  // keep the order of the structure's fields.
  if (!list || list->size < kRtkFunctionListSize) return false;
  *list = RtkFunctionList{kRtkFunctionListSize, Connect, Disconnect, Update,  Read,     Open,
                          Close,                Status,  Sign,       Decrypt, DeriveKey};
  return true;
}

// Takes all of the connection's records first and then closes each token that no other connection
// holds. If the ended connection held 1 and 2 and another one holds 2, only 1 is logged out. Close
// takes the lock itself, once per token.
void RtkEndConnection(void* connection) {
  for (u32 key : ConnectionLogins().TakeAll(connection)) {
    if (ConnectionLogins().OtherHolds(connection, key)) continue;
    u32 flags = 0;
    Close(key, &flags);
  }
}

// Exported with C linkage and default visibility so that a loader can find it by its plain name.
// Returns 1 when the table was filled and 0 when it was refused.
extern "C" __attribute__((visibility("default"))) u32 R_GetFunctionList(RtkFunctionList* list) {
  return RtkFillFunctionList(list) ? 1 : 0;
}
