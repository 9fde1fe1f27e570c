// CWrapperProxy: the relay between the listen and the connect connection.
#include "faces/WrapperProxy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperProcess.h"
#include "core/Memory.h"
#include "core/Proxy.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "rpc/Communication.h"
#include "rpc/SerializeProtection.h"
#include "system/OsTime.h"
#include "system/OsTrust.h"

namespace {

constexpr char kSection[] = "Service";
// The size counts the terminating zero, and it bounds the text twice: once when the template is
// read and again after the words have been filled in, so a short template can still fail with a
// long name.
constexpr u32 kTemplateSize = 256;
// Used when the protection names no cipher, the cipher is not found, or its entry gives no key
// length.
constexpr u32 kDefaultKeyLength = 16;
// Room for the Base64 key's protected form.
constexpr u32 kProtectRoom = 256;
// A Hello's items begin right after the connection header; RebuildHello copies those first bytes
// unchanged and rewrites only what follows.
constexpr u32 kHelloHeadSize = kConnectionHeaderSize;

// Assembled byte by byte, so neither the alignment of the frame nor the byte order of the machine
// matters: the bytes 34 12 give 0x1234. The callers check the length beforehand.
u32 ReadLe16(const u8* at) { return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8; }
u32 ReadLe32(const u8* at) {
  return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
         static_cast<u32>(at[3]) << 24;
}
void WriteLe32(u8* at, u32 value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

// The sending side: a plain serializer whose frames are the clients'
// own, so it sends no Hello of its own.
class CProxyConnectSide : public CSerialize {};

// What a Hello says, as far as the relay carries it on.
struct HelloItems {
  u32 protocol = 0;
  u32 version = 0;
  bool hasSize = false;
  u32 size = 0;
  std::string program;
  bool hasProcessId = false;
  u32 processId = 0;
  // "none" stays in place when the Hello carries no complete set of protection items, and
  // IsNoneText treats it like an empty text.
  std::string agreement = "none";
  std::string cipher = "none";
  std::vector<u8> blob;
};

}  // namespace

// The relay's own protection of one client.
struct CWrapperProxy::ClientKeys {
  // Records are held through shared_ptr, so the wipe in the destructor waits for the last user: a
  // call still working with the keys is not disturbed when a Goodbye or ClearKeys drops the map's
  // entry.
  SerializeProtection keys;
  ~ClientKeys() { CSerializeProtection::ClearRecord(&keys); }
};

// Null and empty texts are refused too. The explicit ASCII ranges keep the answer independent of
// the locale: "card-1.a" passes, "a;b" and "a b" do not.
bool ProxyIsPlainWord(const char* text) {
  if (!text || !*text) return false;
  for (const char* at = text; *at; ++at) {
    const char c = *at;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

CWrapperProxy::CWrapperProxy() : connectSide_(std::make_unique<CProxyConnectSide>()) {
  // Frames arrive with the connection header of the clients' Hello.
  SetIdentity("Generic", 0, true, false);
}

CWrapperProxy::~CWrapperProxy() {
  // Within the destructor this call resolves to this class's own Unload. The connect side is a
  // member and still exists here; it is unloaded separately afterwards, because Unload itself only
  // calls DisableReconnect on it.
  Unload();
  connectSide_->Unload();
}

// ---- connections -----------------------------------------------------------

bool CWrapperProxy::BuildConnections(CConfig* config, const char* type, const char* name, const char* protocol,
                                     char** listen, char** connect) {
  // Both results are null before the first check, so a caller may free them whatever the outcome,
  // as Load does.
  if (listen) *listen = nullptr;
  if (connect) *connect = nullptr;
  if (!type || !*type || !name || !*name || !config || !listen || !connect) return false;
  char listenText[kTemplateSize] = {};
  char connectText[kTemplateSize] = {};
  config->GetStringCopy(kSection, "ProxyListen", listenText, sizeof listenText, nullptr);
  config->GetStringCopy(kSection, "ProxyConnect", connectText, sizeof connectText, nullptr);
  if (!listenText[0] || !connectText[0]) return false;
  // This has to be noted before the replacement below, which removes the placeholders.
  // IsSameConnection uses both flags: a proxy whose templates lack "{name}" serves every name over
  // the same connection.
  typeUsed_ = std::strstr(listenText, "{type}") || std::strstr(connectText, "{type}");
  nameUsed_ = std::strstr(listenText, "{name}") || std::strstr(connectText, "{name}");
  // A missing protocol still leaves a visible word in the text: "x.{protocol}" becomes "x.-".
  const char* shownProtocol = protocol && *protocol ? protocol : "-";
  // The replacement works in place, one placeholder after the other. Load has already restricted
  // the three values to plain words, so a value cannot itself contain a later placeholder; a
  // direct caller has to see to that itself. Leaving here still returns null texts.
  for (char* text : {listenText, connectText}) {
    if (!StrReplaceAll(text, kTemplateSize, "{type}", type) || !StrReplaceAll(text, kTemplateSize, "{name}", name) ||
        !StrReplaceAll(text, kTemplateSize, "{protocol}", shownProtocol))
      return false;
  }
  if (detail_) {
    TraceMessage("WrapperProxy - Listen: '%s'", listenText);
    TraceMessage("WrapperProxy - Connect: '%s'", connectText);
  }
  *listen = StrDuplicate(listenText);
  *connect = StrDuplicate(connectText);
  // The caller gets both texts or neither; freeing the one that may be null is harmless.
  if (!*listen || !*connect) {
    std::free(*listen);
    std::free(*connect);
    *listen = *connect = nullptr;
    return false;
  }
  return true;
}

bool CWrapperProxy::Load(CConfig* config, const char* type, const char* name, const char* protocol,
                         const char* user, char** response) {
  if (response) *response = nullptr;
  if (!type || !*type || !name || !*name) return false;
  // Type and name are set before anything can fail, because GetResponse later needs the name to
  // choose the session, and the old connection texts are dropped so that a failed load does not
  // show those of an earlier one.
  type_ = type;
  name_ = name;
  listen_.clear();
  connect_.clear();
  bool ok = config != nullptr;
  // The words become parts of connection texts and of the proxy process's
  // command line: a blank, ";" or "|" could add a connection or an option.
  if (ok && (!ProxyIsPlainWord(type) || !ProxyIsPlainWord(name) ||
             (protocol && *protocol && !ProxyIsPlainWord(protocol)))) {
    TraceMessage("WrapperProxy - Type or name not a plain word");
    ok = false;
  }
  if (ok) {
    detail_ = TraceIsOn() && config->GetBoolDefault(kSection, "Debug", false);
    char* listen = nullptr;
    char* connect = nullptr;
    ok = BuildConnections(config, type, name, protocol, &listen, &connect);
    if (ok) {
      listen_ = listen;
      connect_ = connect;
    }
    std::free(listen);
    std::free(connect);
    removeProtection_ = config->GetBoolDefault(kSection, "ProxyRemoveProtection", false);
  }
  if (ok) {
    connectSide_->SetSendName(connect_.c_str());
    SetSendName(listen_.c_str());
    // The relay is in place before the listen side takes its first frame.
    loading_ = true;
    // The chain stops at the first failure, so the listen side opens only once the connect side is
    // initialised and set as the relay target. The second argument tells the sides apart: false
    // for the sending connect side, true for this serving one.
    ok = connectSide_->Initialize(config, false, false) && SetRelay(connectSide_.get()) &&
         Initialize(config, true, false);
    loading_ = false;
  }
  // Only a caller that asks for a response causes a key to be made. Without one HasKey stays
  // false, and RelayHello then answers a client's protection only when ProxyRemoveProtection is
  // set.
  if (ok && response) {
    ok = MakeProtectionKey();
    if (ok) *response = GetResponse(user);
    ok = ok && *response;
  }
  if (!ok) {
    TraceMessage("WrapperProxy - Load %s/%s failed", type, name);
    return false;
  }
  const char* server = GetConnectionInfo();
  const char* send = connectSide_->GetConnectionInfo();
  TraceMessage("WrapperProxy - Loaded %s/%s (server='%s' send='%s')", type, name, server ? server : "",
               send ? send : "");
  return true;
}

// The key length follows the cipher of the current protection: a cipher entry with keyLength 32
// gives 32 random bytes, and without a usable entry it is 16. The key is installed in this
// serializer first and kept in key_ for GetResponse.
bool CWrapperProxy::MakeProtectionKey() {
  u32 length = kDefaultKeyLength;
  const char* agreement = nullptr;
  const char* cipher = nullptr;
  GetProtection()->GetProtectAlgorithms(&agreement, &cipher);
  if (const Pkcs11ContentCipher* found = cipher ? HelperPkcs11FindCipherByOid(cipher) : nullptr)
    if (found->keyLength) length = found->keyLength;
  std::string key(length, '\0');
  RandomBytes(key.data(), length);
  // key_ is replaced only after the serializer has accepted the new key; on refusal the new bytes
  // are wiped and key_ keeps its former value.
  if (!GetProtection()->SetStaticProtection(reinterpret_cast<const u8*>(key.data()), length)) {
    SecureWipe(key.data(), length);
    return false;
  }
  // The move assignment does not promise to overwrite the old storage, so the former key is wiped
  // explicitly first.
  if (!key_.empty()) SecureWipe(key_.data(), static_cast<u32>(key_.size()));
  key_ = std::move(key);
  return true;
}

// The key travels as Base64 text that is protected in place, so the buffer needs spare room: 16
// key bytes give 24 characters and a buffer of 280. The zeros behind the text also terminate it.
char* CWrapperProxy::GetResponse(const char* user) {
  if (listen_.empty() || key_.empty()) return nullptr;
  char* encoded = Base64Encode(key_.data(), static_cast<u32>(key_.size()));
  if (!encoded) return nullptr;
  const u32 size = static_cast<u32>(std::strlen(encoded)) + kProtectRoom;
  std::vector<char> text(size, 0);
  std::memcpy(text.data(), encoded, std::strlen(encoded));
  SecureWipe(encoded, static_cast<u32>(std::strlen(encoded)));
  std::free(encoded);
  // For the system account the key stays this process's; any other user
  // gets it protected for the user of the proxy's session.
  bool ok = false;
  if (user && IsSystemAccountName(user)) {
    ok = OsProtectUserData(true, text.data(), size);
  } else {
    // The session variant takes separate input and output, so the clear key exists in a second
    // buffer here, which must be wiped whether or not the protection succeeded.
    std::vector<char> plain(text.begin(), text.end());
    ok = ProtectUserDataForSession(name_.c_str(), plain.data(), text.data(), size);
    SecureWipe(plain.data(), size);
  }
  // A key that cannot be protected is not handed out: in the clear it
  // would cross the service connection readable to anyone listening.
  if (!ok) {
    SecureWipe(text.data(), size);
    TraceMessage("WrapperProxy - Key not protected for %s/%s", type_.c_str(), name_.c_str());
    return nullptr;
  }
  const char* info = connectSide_->GetConnectionInfo();
  std::string response = listen_ + "|" + text.data() + "|" + (info ? info : "");
  SecureWipe(text.data(), size);
  if (detail_) TraceHex("WrapperProxy - Response", response.data(), static_cast<u32>(response.size()));
  return StrDuplicate(response.c_str());
}

// Only words that the templates really use can tell two connections apart, and "any" in the
// request matches everything. With only "{name}" in the templates, a request for another type but
// the same name still returns true.
bool CWrapperProxy::IsSameConnection(const char* type, const char* name) {
  bool same = true;
  if (typeUsed_ && StrCompare(type, "any") != 0 && StrCompare(type, type_.c_str()) != 0) {
    same = false;
  } else if (nameUsed_ && StrCompare(name, "any") != 0) {
    same = StrCompare(name, name_.c_str()) == 0;
  }
  if (detail_) {
    const char* server = GetConnectionInfo();
    const char* send = connectSide_->GetConnectionInfo();
    TraceMessage("WrapperProxy - Same connection: %s, %s/%s (server='%s' send='%s')", same ? "YES" : "NO",
                 typeUsed_ ? type_.c_str() : "any", nameUsed_ ? name_.c_str() : "any", server ? server : "",
                 send ? send : "");
  }
  return same;
}

bool CWrapperProxy::IsDead() { return !GetConnectionInfo() || !connectSide_->GetConnectionInfo(); }

char* CWrapperProxy::StatusText() {
  // The time comes from OnReceive and is still 0 when no frame has arrived since the load.
  char when[64] = {};
  OsFormatDateTime(lastActivity_.load(), true, when, sizeof when);
  const std::string text = std::string("'") + when + "' " + (IsDead() ? "dead" : "active") + " '" + listen_ + "|" +
                           connect_ + "'";
  return StrDuplicate(text.c_str());
}

void CWrapperProxy::ClearKeys() {
  std::lock_guard<std::mutex> hold(clientsGuard_);
  clients_.clear();
}

void CWrapperProxy::Unload() {
  // The serializer's own reset while the relay loads keeps the relay's texts.
  if (loading_) {
    CSerialize::Unload();
    return;
  }
  if (!type_.empty()) TraceMessage("WrapperProxy - Release %s/%s", type_.c_str(), name_.c_str());
  type_.clear();
  name_.clear();
  listen_.clear();
  connect_.clear();
  memoryMapName_.clear();
  // clear() only resets the length and leaves the bytes in memory, hence the wipe before it.
  if (!key_.empty()) SecureWipe(key_.data(), static_cast<u32>(key_.size()));
  key_.clear();
  lastActivity_ = 0;
  // Reconnecting is switched off before the listen side is reset, and the clients' keys are
  // dropped last.
  connectSide_->DisableReconnect();
  CSerialize::Unload();
  ClearKeys();
}

// ---- frames ----------------------------------------------------------------

bool CWrapperProxy::OnReceive(const u8* frame, u32 length, u8* reply, u32* replyLength) {
  // Four bytes is the least that the later steps read without a further check: the call id here
  // and the function byte in HandleCall.
  if (!frame || length < 4) {
    if (replyLength) *replyLength = 0;
    return false;
  }
  // The proxy speaks the component of its first caller.
  if (GetCallIdBase() == 0) {
    // Both sides get the same base, taken from the first two bytes of the frame. Later frames
    // leave it alone as long as it is not 0.
    SetCallIdBase(ReadLe16(frame));
    connectSide_->SetCallIdBase(ReadLe16(frame));
  }
  i64 now = 0;
  OsGetTime(&now);
  // Stamped before the frame is handled, so a refused call counts as activity as well.
  lastActivity_ = now;
  return CSerialize::OnReceive(frame, length, reply, replyLength);
}

// A whole request (a long one gathered from its chunks).
bool CWrapperProxy::HandleCall(const u8* frame, u32 length, u8* out, u32* outLength) {
  if (!frame || length < 4 || !out || !outLength) return false;
  // A Hello must branch off before any key lookup, since it is the message that establishes or
  // replaces the client's keys.
  if (frame[0] == kSerializeHello) {
    helloSeen_ = true;
    return RelayHello(frame, length, out, outLength);
  }
  return RelayCall(frame, length, out, outLength);
}

namespace {

// Reads the items of a Hello (a copy: reads mark the items they take).
bool ReadHello(CSerialize* reader, const u8* items, u32 length, HelloItems* hello) {
  std::vector<u8> copy(items, items + length);
  u8* area = copy.data();
  char* text = nullptr;
  // Protocol, version and program are required. The texts carry no names of their own and are told
  // apart by order: each read takes the next one, so the program has to be read before agreement
  // and cipher.
  if (!reader->GetU32Tag1(&hello->protocol, area, length) || !reader->GetU32Tag1(&hello->version, area, length) ||
      !reader->GetAnsiRef(&text, area, length) || !text)
    return false;
  // The references point into the local copy, so every text and the blob must be copied out before
  // the function returns.
  hello->program = text;
  hello->hasProcessId = reader->GetU32(kTagProcessId, &hello->processId, area, length);
  hello->hasSize = reader->GetU32Tag3(&hello->size, area, length);
  char* agreement = nullptr;
  char* cipher = nullptr;
  u8* blob = nullptr;
  u32 blobLength = 0;
  // The three protection items count only together; if one is missing, the defaults stay and the
  // Hello is still accepted.
  if (reader->GetAnsiRef(&agreement, area, length) && reader->GetAnsiRef(&cipher, area, length) &&
      reader->GetBlobRef(&blob, &blobLength, area, length)) {
    hello->agreement = agreement ? agreement : "none";
    hello->cipher = cipher ? cipher : "none";
    if (blob && blobLength) hello->blob.assign(blob, blob + blobLength);
  }
  return true;
}

bool IsNoneText(const std::string& text) { return text.empty() || text == "none"; }

}  // namespace

bool CWrapperProxy::RebuildHello(const u8* frame, u32 length, const char* agreement, const char* cipher,
                                 const u8* point, u32 pointLength, u8* out, u32* outLength) {
  // On entry *outLength is the capacity of out, on success the length written. Failure leaves it
  // unchanged.
  if (!frame || length <= kHelloHeadSize || !out || !outLength || *outLength <= kHelloHeadSize) return false;
  HelloItems hello;
  if (!ReadHello(this, frame + kHelloHeadSize, length - kHelloHeadSize, &hello)) return false;
  const u32 capacity = *outLength;
  u8* items = out + kHelloHeadSize;
  const u32 room = capacity - kHelloHeadSize;
  u32 used = 0;
  // The server is told the connect side's transmit size, not the client's, which is why RelayHello
  // settles the common size before it rebuilds.
  const u32 size = connectSide_->GetMaxTransmitSize();
  // The order of the texts matters, program, then agreement, then cipher, because a reader such as
  // ReadHello takes them by position.
  const bool ok = PutU32Tag1(hello.protocol, items, &used, room) && PutU32Tag1(hello.version, items, &used, room) &&
                  PutU32Tag3(size, items, &used, room) && PutString(hello.program.c_str(), items, &used, room) &&
                  (!hello.hasProcessId || PutU32Value(kTagProcessId, hello.processId, items, &used, room)) &&
                  PutString(agreement, items, &used, room) && PutString(cipher, items, &used, room) &&
                  PutBlob(point, pointLength, items, &used, room) && PutU32(kTagCallCounter, 0, items, &used, room);
  if (!ok) return false;
  // The header is carried over as it came, so the server sees the client's own connection id.
  std::memcpy(out, frame, kHelloHeadSize);
  *outLength = kHelloHeadSize + used;
  return true;
}

bool CWrapperProxy::RelayHello(const u8* frame, u32 length, u8* out, u32* outLength) {
  if (length <= kHelloHeadSize) return Relay(frame, length, out, outLength);
  const u32 capacity = *outLength;
  // The id is raw bytes and may contain zeros, so it is built with an explicit length. RelayHello,
  // FindClient and the Goodbye must all cut it from the same place, or the map entry is not found.
  const std::string id(reinterpret_cast<const char*>(frame + 4), kConnectionIdLength);
  HelloItems hello;
  const bool read = ReadHello(this, frame + kHelloHeadSize, length - kHelloHeadSize, &hello);
  if (read && hello.hasSize) {
    u32 size = hello.size;
    // The smallest size wins, and a side reporting 0 sets no limit: a client's 65536 with 0 on the
    // listen side and 32768 on the connect side gives 32768 for both.
    if (GetMaxTransmitSize() && GetMaxTransmitSize() < size) size = GetMaxTransmitSize();
    if (connectSide_->GetMaxTransmitSize() && connectSide_->GetMaxTransmitSize() < size)
      size = connectSide_->GetMaxTransmitSize();
    SetTransportMaxTransmitSize(size);
    connectSide_->SetTransportMaxTransmitSize(size);
  }
  // The relay answers the client's protection itself when told to remove
  // it, or when the client protects with the relay's own key; otherwise
  // client and server keep theirs end to end.
  const bool ownKey = HasKey() && hello.blob.empty() && IsNoneText(hello.agreement);
  const bool answer = read && (removeProtection_ || ownKey);
  std::shared_ptr<ClientKeys> keys;
  // This copy is both input and output: SetupProtection gets the client's point in it, and
  // afterwards it holds the point sent back to the client. hello.blob keeps the original.
  std::vector<u8> point = hello.blob;
  if (answer) {
    keys = std::make_shared<ClientKeys>();
    if (!GetProtection()->SetupProtection(hello.agreement.c_str(), hello.cipher.c_str(), point.data(),
                                          static_cast<u32>(point.size()), &keys->keys)) {
      TraceMessage("WrapperProxy - Protection refused in hello message (%s/%s)", hello.agreement.c_str(),
                   hello.cipher.c_str());
      *outLength = 0;
      return false;
    }
    if (detail_)
      TraceMessage("WrapperProxy - Protection removed in hello message (%s/%s)", hello.agreement.c_str(),
                   hello.cipher.c_str());
  } else if (read && detail_ && !hello.blob.empty()) {
    TraceMessage("WrapperProxy - Protection kept in hello message (%s/%s)", hello.agreement.c_str(),
                 hello.cipher.c_str());
  }
  // The rebuilt Hello may grow, for example by a size or counter item the client did not send, so
  // there are 256 bytes to spare, plus the blob's length once more when it is passed on.
  std::vector<u8> rebuilt(static_cast<size_t>(length) + 256 + (answer ? 0 : hello.blob.size()));
  u32 rebuiltLength = static_cast<u32>(rebuilt.size());
  bool updated = false;
  if (read) {
    // When the relay answers the protection, the server sees a client without any; otherwise the
    // client's own agreement, cipher and point are passed on so the two can agree directly.
    updated = answer ? RebuildHello(frame, length, "none", "none", nullptr, 0, rebuilt.data(), &rebuiltLength)
                     : RebuildHello(frame, length, hello.agreement.c_str(), hello.cipher.c_str(),
                                    hello.blob.empty() ? nullptr : hello.blob.data(),
                                    static_cast<u32>(hello.blob.size()), rebuilt.data(), &rebuiltLength);
  }
  if (updated) {
    if (detail_) TraceMessage("WrapperProxy - Hello message updated");
  } else {
    // The relay cannot speak for a client whose Hello it cannot rebuild.
    if (answer) {
      *outLength = 0;
      return false;
    }
    // Passing on the original is possible only because the relay holds no keys for this client
    // here; the answering case has already returned.
    TraceMessage("WrapperProxy - Update hello message failed (will use original data)");
  }
  const bool relayed = updated ? Relay(rebuilt.data(), rebuiltLength, out, outLength)
                               : Relay(frame, length, out, outLength);
  if (!relayed || *outLength < kReplyHeadSize) return relayed;
  const u32 result = ReadLe32(out + 4);
  const u32 itemsLength = *outLength - kReplyHeadSize;
  // A copy, because reading marks the items and this reply may still go to the client as it is.
  std::vector<u8> replyItems(out + kReplyHeadSize, out + *outLength);
  u32 size = 0;
  if (result == 0 && GetU32Tag3(&size, replyItems.data(), itemsLength) && size) {
    if (GetMaxTransmitSize() && GetMaxTransmitSize() < size) size = GetMaxTransmitSize();
    SetTransportMaxTransmitSize(size);
    connectSide_->SetTransportMaxTransmitSize(size);
  }
  {
    std::lock_guard<std::mutex> hold(clientsGuard_);
    // A repeated Hello with the same id starts afresh. Old keys must go even when the relay does
    // not answer this time, or RelayCall would go on applying them to calls protected end to end.
    clients_.erase(id);
  }
  // A failed Hello is passed back unchanged, and no keys are kept for it.
  if (!answer || result != 0) return true;
  // The client's answer carries the relay's point in place of the server's.
  std::vector<u8> copy(out + kReplyHeadSize, out + *outLength);
  // Version and size are taken from a second copy, since the size item in replyItems is already
  // marked as read. Both must be saved before the new items overwrite the reply from its start.
  u32 version = 0;
  GetU32Tag1(&version, copy.data(), itemsLength);
  u32 serverSize = 0;
  const bool hasSize = GetU32Tag3(&serverSize, copy.data(), itemsLength);
  u32 used = 0;
  const u32 room = capacity - kReplyHeadSize;
  u8* items = out + kReplyHeadSize;
  // A client using the relay's own key has agreed nothing and gets an empty blob instead of a
  // point.
  const bool agreed = !IsNoneText(hello.agreement) && !point.empty();
  if (!PutBlob(agreed ? point.data() : nullptr, agreed ? static_cast<u32>(point.size()) : 0, items, &used, room) ||
      !PutU32Tag1(version, items, &used, room) || (hasSize && !PutU32Tag3(serverSize, items, &used, room))) {
    *outLength = 0;
    return false;
  }
  *outLength = kReplyHeadSize + used;
  std::lock_guard<std::mutex> hold(clientsGuard_);
  // The entry for this id was removed above, so a client that says Hello again does not count
  // twice towards the limit.
  if (clients_.size() >= kSerializeMaxConnections) {
    TraceMessage("WrapperProxy - Connection refused: %u connections", static_cast<u32>(clients_.size()));
    *outLength = 0;
    return false;
  }
  // A client without any key gets no entry, and RelayCall then passes its frames on untouched.
  if (keys->keys.key) clients_[id] = keys;
  return true;
}

std::shared_ptr<CWrapperProxy::ClientKeys> CWrapperProxy::FindClient(const u8* frame, u32 length) {
  if (length < kConnectionHeaderSize) return nullptr;
  const std::string id(reinterpret_cast<const char*>(frame + 4), kConnectionIdLength);
  // The lock covers the lookup and the copy of the pointer only; the caller then uses the record
  // without holding up other clients.
  std::lock_guard<std::mutex> hold(clientsGuard_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

bool CWrapperProxy::RelayCall(const u8* frame, u32 length, u8* out, u32* outLength) {
  std::shared_ptr<ClientKeys> keys = FindClient(frame, length);
  // No record means the relay does not take part in this client's protection, so the frame goes
  // through byte for byte.
  if (!keys || length < kConnectionHeaderSize) return Relay(frame, length, out, outLength);
  // Relay overwrites *outLength with the reply's length, but protecting the reply later needs the
  // full room.
  const u32 capacity = *outLength;
  const u32 function = frame[0];
  // The payload goes on in the clear; the header stays as the client sent it.
  std::vector<u8> plain(frame, frame + length);
  u32 plainLength = length - kConnectionHeaderSize;
  u32 counter = 0;
  if (length > kConnectionHeaderSize &&
      !GetProtection()->ProtectData(false, &keys->keys, frame, kConnectionHeaderSize,
                                    plain.data() + kConnectionHeaderSize, &plainLength, plainLength, &counter)) {
    TraceMessage("WrapperProxy - Protection of call 0x%.4X refused", ReadLe16(frame));
    *outLength = 0;
    return false;
  }
  const bool relayed =
      Relay(plain.data(), kConnectionHeaderSize + plainLength, out, outLength);
  // The copy holds the payload in the clear and is wiped before its memory is released, whether or
  // not the relaying succeeded.
  SecureWipe(plain.data(), static_cast<u32>(plain.size()));
  // The entry goes even if the server could not be reached, while the local pointer keeps the
  // record alive until the function ends.
  if (function == kSerializeGoodbye) {
    const std::string id(reinterpret_cast<const char*>(frame + 4), kConnectionIdLength);
    std::lock_guard<std::mutex> hold(clientsGuard_);
    clients_.erase(id);
  }
  if (!relayed || *outLength < kReplyHeadSize) return relayed;
  const u32 result = ReadLe32(out + 4);
  // The client takes every reply but a failure's and the Goodbye's
  // protected.
  if (result == kSerializeFailed || function == kSerializeGoodbye) return true;
  // The reply is protected under a head made of the request's connection header and the four
  // result bytes, low byte first; the result itself stays readable in the reply head.
  u8 head[kConnectionHeaderSize + 4];
  std::memcpy(head, frame, kConnectionHeaderSize);
  WriteLe32(head + kConnectionHeaderSize, result);
  u32 itemsLength = *outLength - kReplyHeadSize;
  // The reply uses the number after its request's: a request with counter 7 is answered with 8. A
  // request of the header alone leaves the counter at 0, so its reply gets 1.
  u32 replyCounter = counter + 1;
  if (!GetProtection()->ProtectData(true, &keys->keys, head, sizeof head, out + kReplyHeadSize, &itemsLength,
                                    capacity - kReplyHeadSize, &replyCounter)) {
    // The server's items still lie in out in the clear, so the whole buffer is wiped, not just its
    // length reset.
    SecureWipe(out, capacity);
    *outLength = 0;
    return false;
  }
  *outLength = kReplyHeadSize + itemsLength;
  return true;
}
