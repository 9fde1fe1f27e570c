// The TLS context, its record layer, record protection, application data
// and alerts.
#include "rpc/TlsContext.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Config.h"
#include "core/Memory.h"
#include "core/Mutex.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/Random.h"
#include "rpc/SerializePKCS11.h"
#include "rpc/TlsCertificate.h"
#include "rpc/TlsKeySchedule.h"
#include "rpc/TlsServerKey.h"
#include "system/OsTrust.h"

namespace {

TlsWrapperSource gDefaultWrapper = nullptr;

char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy) std::memcpy(copy, text, length + 1);
  return copy;
}

void FreeText(char* text) {
  if (!text) return;
  SecureWipe(text, static_cast<u32>(std::strlen(text)));
  std::free(text);
}

struct Named {
  u8 value;
  const char* name;
};

const Named kAlertNames[] = {
    {0, "CLOSE_NOTIFY"},           {10, "UNEXPECTED_MESSAGE"},     {20, "BAD_RECORD_MAC"},
    {21, "DECRYPTION_FAILED"},     {22, "RECORD_OVERFLOW"},        {30, "DECOMPRESSION_FAILURE"},
    {40, "HANDSHAKE_FAILURE"},     {41, "NO_CERTIFICATE"},         {42, "BAD_CERTIFICATE"},
    {43, "UNSUPPORTED_CERTIFICATE"}, {44, "CERTIFICATE_REVOKED"},  {45, "CERTIFICATE_EXPIRED"},
    {46, "CERTIFICATE_UNKNOWN"},   {47, "ILLEGAL_PARAMETER"},      {48, "UNKNOWN_CA"},
    {49, "ACCESS_DENIED"},         {50, "DECODE_ERROR"},           {51, "DECRYPT_ERROR"},
    {60, "EXPORT_RESTRICTION"},    {70, "PROTOCOL_VERSION"},       {71, "INSUFFICIENT_SECURITY"},
    {80, "INTERNAL_ERROR"},        {90, "USER_CANCELED"},          {100, "NO_RENOGITATION"},
    {110, "UNSUPPORTED_EXTENSION"},
};

const char* HexName(u8 value, char* buffer) {
  std::snprintf(buffer, 8, "0x%02X", value);
  return buffer;
}

// The suite of a direction once its change cipher spec has passed.
const TlsSuite* ReadSuite(TlsContext* context) {
  return context->keys && context->keys->readActive ? TlsFindSuite(context->selectedSuite) : nullptr;
}

const TlsSuite* WriteSuite(TlsContext* context) {
  return context->keys && context->keys->writeActive ? TlsFindSuite(context->selectedSuite) : nullptr;
}

// The keys, derived once for both directions.
bool EnsureKeys(TlsContext* context) {
  if (context->keys->keysDerived) return true;
  if (!TlsDeriveKeys(context)) return false;
  context->keys->keysDerived = true;
  return true;
}

// All ones when a < b, else 0, without a branch on the values (both
// below 2^31, as every record length is).
u32 LessMask(u32 a, u32 b) { return 0u - ((a - b) >> 31); }

// The MAC over sequence number, type, version, length and content.
bool RecordMac(TlsContext* context, bool writer, u8 type, const u8* content, u32 length, u8* mac) {
  TlsKeyState* keys = context->keys;
  const TlsSuite* suite = TlsFindSuite(context->selectedSuite);
  const bool client = (context->role == kTlsRoleClient) == writer;
  const TlsBytes& key = client ? keys->clientMacKey : keys->serverMacKey;
  u32& counter = client ? keys->clientCounter : keys->serverCounter;
  u8* data = static_cast<u8*>(std::malloc(13 + length));
  if (!data) return false;
  std::memset(data, 0, 4);
  data[4] = static_cast<u8>(counter >> 24);
  data[5] = static_cast<u8>(counter >> 16);
  data[6] = static_cast<u8>(counter >> 8);
  data[7] = static_cast<u8>(counter);
  data[8] = type;
  data[9] = static_cast<u8>(context->selectedVersion >> 8);
  data[10] = static_cast<u8>(context->selectedVersion);
  data[11] = static_cast<u8>(length >> 8);
  data[12] = static_cast<u8>(length);
  if (length) std::memcpy(data + 13, content, length);
  const bool ok = TlsHmac(suite->macDigest, key.bytes, key.length, data, 13 + length, mac, TlsSuiteMacLength(suite));
  std::free(data);
  ++counter;
  return ok;
}

const AesKey& CipherKey(TlsContext* context, bool writer) {
  const bool client = (context->role == kTlsRoleClient) == writer;
  return client ? context->keys->clientCipher : context->keys->serverCipher;
}

// CBC over whole blocks in place with an expanded key.
void CbcBlocks(const AesKey& key, bool encrypt, const u8* iv, u8* data, u32 length) {
  u8 vector[kAesBlockLength];
  std::memcpy(vector, iv, sizeof vector);
  AesCryptBlocks(&key, encrypt ? 0 : kCipherDecrypt, data, data, length / kAesBlockLength, vector);
  SecureWipe(vector, sizeof vector);
}

// Builds the alert record of the failure code into the output.
bool AlertOutput(TlsContext* context, u8* output, u32* outputLength) {
  // A failure without a code of its own is still a proper fatal alert.
  if (context->failure == 0)
    context->failure = context->stage == kTlsStageApplication ? kTlsInternalError : kTlsHandshakeFailure;
  const u8 level = static_cast<u8>(context->failure >> 8), description = static_cast<u8>(context->failure);
  if (level == 2) context->closed = true;
  char a[8], b[8];
  TraceMessage("TLS - Response alert '%s' '%s'", TlsAlertLevelName(level, a), TlsAlertName(description, b));
  const u32 capacity = *outputLength;
  *outputLength = 0;
  if (capacity < kTlsRecordHeader + 2) return false;
  output[5] = level;
  output[6] = description;
  u32 length = 2;
  // Protected only once the own change cipher spec has gone: before it the
  // peer reads records in the clear.
  if (WriteSuite(context) && !TlsProtect(context, kTlsAlert, output + 5, &length, capacity - 5)) return false;
  return TlsEncodeRecord(context, kTlsAlert, output, length, capacity, outputLength);
}

bool ReadAlert(TlsContext* context, u8* fragment, u32 length) {
  u32 offset = 0;
  if (length != 2) {
    if (!ReadSuite(context)) return false;
    if (!TlsUnprotect(context, kTlsAlert, fragment, &length, &offset) || length != 2) return false;
  }
  char a[8], b[8];
  TraceMessage("TLS - Received alert '%s' '%s'", TlsAlertLevelName(fragment[offset], a),
               TlsAlertName(fragment[offset + 1], b));
  // A fatal alert ends the connection, and so does the peer's close once
  // data flows: nothing it sends after its close_notify counts.
  if (fragment[offset] == 2 || (fragment[offset + 1] == 0 && context->stage == kTlsStageApplication)) {
    context->closed = true;
  }
  return true;
}

bool ReadChangeCipherSpec(TlsContext* context, const u8* fragment, u32 length) {
  if (context->stage != kTlsStageChangeCipher) {
    TraceMessage("TLS - Unexpected change cipher spec");
    context->failure = kTlsUnexpectedMessage;
    return false;
  }
  if (length != 1 || fragment[0] != 1) return false;
  // From here on the peer's records are protected; the own ones only once
  // the own change cipher spec has gone.
  if (!EnsureKeys(context)) return false;
  context->keys->readActive = true;
  context->stage = kTlsStageFinished;
  return true;
}

bool ReadApplicationData(TlsContext* context, u8* fragment, u32 length) {
  u32 offset = 0;
  if (context->stage != kTlsStageApplication) {
    TraceMessage("TLS - Unexpected application data");
    context->failure = kTlsUnexpectedMessage;
    return false;
  }
  if (!ReadSuite(context) || !TlsUnprotect(context, kTlsApplicationData, fragment, &length, &offset)) {
    context->failure = kTlsBadRecordMac;
    return false;
  }
  const u8* content = fragment + offset;
  context->inbound = false;
  if (context->handler) {
    // The handler may read the request as text.
    u8* request = static_cast<u8*>(std::malloc(length + 1));
    if (!request) return false;
    if (length) std::memcpy(request, content, length);
    request[length] = 0;
    context->pending = context->capacity;
    context->applicationUsed = context->capacity;
    const bool ok = context->handler(context->handlerObject, request, length, context->application, &context->pending);
    if (!ok || context->pending > context->capacity) context->pending = 0;
    SecureWipe(request, length);
    std::free(request);
    return ok;
  }
  if (length > context->capacity) return false;
  if (length) std::memcpy(context->application, content, length);
  if (length > context->applicationUsed) context->applicationUsed = length;
  context->pending = length;
  context->inbound = context->role == kTlsRoleClient;
  return true;
}

bool ReadHandshake(TlsContext* context, u8* fragment, u32 length) {
  u32 offset = 0;
  if (context->keys->readActive) {
    if (!ReadSuite(context) || !TlsUnprotect(context, kTlsHandshake, fragment, &length, &offset)) {
      TraceMessage("TLS - Bad protected content");
      // One alert for every bad record, whatever failed in it.
      context->failure = kTlsBadRecordMac;
      return false;
    }
  }
  return TlsDecodeHandshake(context, fragment + offset, length);
}

// The PIN of the "SCS " token: value "ServerPin" of section "TLS", only in
// the form protected for this computer, never in clear text. Null when
// there is none; the token's key then serves while the token is logged in.
char* ServerTokenPin() {
  char* stored = GetConfigStringDup("TLS", "ServerPin", false);
  if (!stored) return nullptr;
  char* pin = stored[0] ? OsProtectComputerData(false, stored) : nullptr;
  if (stored[0] && !pin) TraceMessage("TLS - Server PIN not protected for this computer");
  SecureWipe(stored, static_cast<u32>(std::strlen(stored)));
  std::free(stored);
  return pin;
}

// The first certificate with its key on the first token whose label begins
// with "SCS ", with that token's PIN.
bool FindServerCertificate(TlsContext* context) {
  CSerializePKCS11* p11 = context->wrapper;
  CK_ULONG count = 0;
  if (p11->C_GetSlotList(1, nullptr, &count) != CKR_OK || count == 0) return false;
  CK_SLOT_ID* slots = static_cast<CK_SLOT_ID*>(std::calloc(count, sizeof(CK_SLOT_ID)));
  if (!slots) return false;
  bool found = false;
  if (p11->C_GetSlotList(1, slots, &count) == CKR_OK) {
    for (CK_ULONG i = 0; i < count && !found; ++i) {
      CK_TOKEN_INFO info{};
      if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK || std::memcmp(info.label, "SCS ", 4) != 0) continue;
      TlsCertificate* list = TlsCertificateLoad(p11, static_cast<u32>(slots[i]), nullptr);
      for (TlsCertificate* node = list; node && !found; node = node->next) {
        context->certificates = TlsCertificateCopy(nullptr, node);
        found = context->certificates && TlsCheckCertificateKey(context);
        if (!found) {
          TlsCertificateFree(context->certificates);
          context->certificates = nullptr;
        }
      }
      TlsCertificateFree(list);
      if (found) context->certificates->pin = ServerTokenPin();
      break;  // only the first such token
    }
  }
  std::free(slots);
  return found;
}

}  // namespace

void TlsSetDefaultWrapper(TlsWrapperSource source) { gDefaultWrapper = source; }

const char* TlsContentName(u8 type) {
  switch (type) {
    case kTlsChangeCipherSpec: return "CHANGE_CIPHER";
    case kTlsAlert: return "ALERT";
    case kTlsHandshake: return "HANDSHAKE";
    case kTlsApplicationData: return "APPLICATION_DATA";
    default: return "UNKNOWN";
  }
}

const char* TlsAlertLevelName(u8 level, char* buffer) {
  if (level == 1) return "WARNING";
  if (level == 2) return "FATAL";
  return HexName(level, buffer);
}

const char* TlsAlertName(u8 description, char* buffer) {
  for (const Named& row : kAlertNames)
    if (row.value == description) return row.name;
  return HexName(description, buffer);
}

bool TlsIsRecord(const u8* bytes, u32 length) {
  return bytes && length >= 2 && bytes[0] >= kTlsChangeCipherSpec && bytes[0] <= kTlsApplicationData;
}

bool TlsIsClosed(const TlsContext* context) { return !context || context->closed; }

bool TlsSetPeer(TlsContext* context, const char* hostName, const TlsCertificate* anchors) {
  if (!context || context->role != kTlsRoleClient || (hostName && std::strlen(hostName) > 255)) return false;
  char* name = hostName ? CopyText(hostName) : nullptr;
  TlsCertificate* list = nullptr;
  for (const TlsCertificate* node = anchors; node; node = node->next) {
    TlsCertificate* longer = TlsCertificateCopy(list, node);
    if (!longer) {
      TlsCertificateFree(list);
      FreeText(name);
      return false;
    }
    list = longer;
  }
  if ((hostName && !name)) {
    TlsCertificateFree(list);
    return false;
  }
  FreeText(context->hostName);
  context->hostName = name;
  TlsCertificateFree(context->anchors);
  context->anchors = list;
  return true;
}

namespace {

// A clone of a listening context takes its certificate, key kind and held
// key from it: no token search per connection.
TlsContext* Create(u32 role, const char* settings, const TlsCertificate* certificates, u32 bufferSize,
                   CSerializePKCS11* wrapper, const TlsContext* parent) {
  TlsContext* context = new (std::nothrow) TlsContext{};
  if (!context) return nullptr;
  context->settings = CopyText(settings ? settings : "");
  context->wrapper = wrapper ? wrapper : (gDefaultWrapper ? gDefaultWrapper() : nullptr);
  context->role = static_cast<u8>(role == kTlsRoleServer ? kTlsRoleServer : kTlsRoleClient);
  if (!context->settings || !TlsParseSettings(context, context->settings)) {
    TraceMessage("TLS - Bad parameters");
    TlsFree(context);
    return nullptr;
  }
  if (!context->wrapper || context->wrapper->C_Initialize(nullptr) != CKR_OK) {
    TraceMessage("TLS - Cryptographic engine missing");
    TlsFree(context);
    return nullptr;
  }
  context->cryptokiInitialised = true;
  context->lock = new (std::nothrow) CMutex();
  if (!context->lock) {
    TlsFree(context);
    return nullptr;
  }
  if (context->role == kTlsRoleServer && parent && parent->serverKey) {
    context->certificates = TlsCertificateCopy(nullptr, parent->certificates);
    if (!context->certificates) {
      TlsFree(context);
      return nullptr;
    }
    context->keyKind = parent->keyKind;
    context->certificateHash = parent->certificateHash;
    parent->serverKey->AddRef();
    context->serverKey = parent->serverKey;
  } else if (context->role == kTlsRoleServer) {
    const bool found = certificates ? (context->certificates = TlsCertificateCopy(nullptr, certificates)) != nullptr &&
                                          TlsCheckCertificateKey(context)
                                    : FindServerCertificate(context);
    if (!found) {
      if (!certificates) TraceMessage("TLS - Server certificate missing");
      TlsFree(context);
      return nullptr;
    }
    context->serverKey = new (std::nothrow) CTlsServerKey(context->wrapper, *context->certificates);
    if (!context->serverKey) {
      TlsFree(context);
      return nullptr;
    }
  }
  context->keys = new (std::nothrow) TlsKeyState{};
  context->maximumFragment = kTlsMaximumFragment;
  context->capacity = bufferSize > kTlsMinimumBuffer ? bufferSize : kTlsMinimumBuffer;
  context->application = static_cast<u8*>(std::malloc(context->capacity));
  if (!context->keys || !context->application) {
    TlsFree(context);
    return nullptr;
  }
  return context;
}

}  // namespace

TlsContext* TlsCreate(u32 role, const char* settings, const TlsCertificate* certificates, u32 bufferSize,
                      CSerializePKCS11* wrapper) {
  return Create(role, settings, certificates, bufferSize, wrapper, nullptr);
}

TlsContext* TlsClone(const TlsContext* context) {
  if (!context) return nullptr;
  return Create(context->role, context->settings, context->certificates, context->capacity, context->wrapper,
                context);
}

void TlsFree(TlsContext* context) {
  if (!context) return;
  // The last context of a listener gives its key's session back.
  if (context->serverKey) context->serverKey->Release();
  context->serverKey = nullptr;
  if (context->cryptokiInitialised && context->wrapper) context->wrapper->C_Finalize(nullptr);
  if (TlsKeyState* keys = context->keys) {
    TlsDropKeyMaterial(context);
    delete keys->ephemeral;
    FreeText(keys->alpn);
    SecureWipe(keys, sizeof *keys);
    delete keys;
  }
  TlsCertificateFree(context->certificates);
  TlsCertificateFree(context->anchors);
  delete context->lock;
  FreeText(context->hostName);
  FreeText(context->settings);
  if (context->application) {
    SecureWipe(context->application, context->applicationUsed);
    std::free(context->application);
  }
  delete context;
}

bool TlsEncodeRecord(TlsContext* context, u8 type, u8* buffer, u32 length, u32 capacity, u32* written) {
  if (capacity < length + kTlsRecordHeader || length > 0xFFFF) return false;
  // Before a version is agreed a client writes the bytes 3, 1, which every
  // server takes for a first record, and a server its own 3, 3, so that a
  // peer reads an early alert as one.
  u16 version = context->selectedVersion;
  if (!version) version = context->role == kTlsRoleClient ? 0x0301 : 0x0303;
  buffer[0] = type;
  buffer[1] = static_cast<u8>(version >> 8);
  buffer[2] = static_cast<u8>(version);
  buffer[3] = static_cast<u8>(length >> 8);
  buffer[4] = static_cast<u8>(length);
  *written = length + kTlsRecordHeader;
  TraceMessage("TLS - Encode content '%s' (%u bytes)", TlsContentName(type), length);
  return true;
}

bool TlsProtect(TlsContext* context, u8 type, u8* buffer, u32* length, u32 capacity) {
  const TlsSuite* suite = WriteSuite(context);
  if (!suite || suite->keyType != CKK_AES) return false;
  const u32 iv = suite->ivLength, mac = TlsSuiteMacLength(suite), content = *length;
  if (capacity < content + mac + 2 * iv) return false;
  if (!RecordMac(context, true, type, buffer, content, buffer + content)) return false;
  // Padding p bytes of value p - 1 so that the data fills whole blocks.
  const u32 plain = content + mac;
  const u32 pad = iv - plain % iv;
  std::memset(buffer + plain, static_cast<int>(pad - 1), pad);
  u8 ivBytes[16];
  RandomBytes(ivBytes, iv);
  CbcBlocks(CipherKey(context, true), true, ivBytes, buffer, plain + pad);
  std::memmove(buffer + iv, buffer, plain + pad);
  std::memcpy(buffer, ivBytes, iv);
  *length = plain + pad + iv;
  return true;
}

bool TlsUnprotect(TlsContext* context, u8 type, u8* buffer, u32* length, u32* contentOffset) {
  const TlsSuite* suite = ReadSuite(context);
  if (!suite || suite->keyType != CKK_AES) return false;
  const u32 iv = suite->ivLength, mac = TlsSuiteMacLength(suite);
  if (*length <= iv || (type == kTlsApplicationData && *length <= iv + mac)) return false;
  const u32 plain = *length - iv;
  // The lengths are public; an empty record (MAC only) is legal.
  if (plain % iv || plain < mac + 1) return false;
  u8* data = buffer + iv;
  CbcBlocks(CipherKey(context, false), false, buffer, data, plain);
  // Every padding byte must hold the padding length, which may be any up
  // to 255 that the record holds (RFC 5246 6.2.3.2). The check takes the
  // same time whatever the bytes, and a bad padding is taken as none for
  // the MAC, which then fails: the peer sees one bad_record_mac either way.
  const u32 pad = data[plain - 1];
  u32 good = ~LessMask(plain - mac - 1, pad);
  const u32 span = plain - 1 < 255 ? plain - 1 : 255;
  for (u32 i = 1; i <= span; ++i) {
    const u32 inPadding = ~LessMask(pad, i);
    const u32 differs = 0u - ((static_cast<u32>(data[plain - 1 - i] ^ pad) + 0xFFu) >> 8);
    good &= ~(inPadding & differs);
  }
  const u32 removed = (good & (pad + 1)) | (~good & 1u);
  const u32 content = plain - removed - mac;
  u8 expected[kDigestMaxLength];
  if (!RecordMac(context, false, type, data, content, expected)) return false;
  const bool macMatches = MemEqualConstantTime(expected, data + content, mac);
  SecureWipe(expected, sizeof expected);
  if (!macMatches || (~good & 0xFF) != 0) return false;
  *length = content;
  *contentOffset = iv;
  return true;
}

bool TlsCbcCipher(TlsContext* context, bool encrypt, u32 keyType, u32 mechanism, const u8* iv, u32 ivLength,
                  const u8* key, u32 keyLength, u8* data, u32* length, u32 capacity) {
  (void)context;
  if (keyType != CKK_AES || mechanism != CKM_AES_CBC || ivLength != kAesBlockLength ||
      (keyLength != 16 && keyLength != 24 && keyLength != 32) || *length < 1 || *length > 65535)
    return false;
  AesKey expanded;
  AesSetKey(&expanded, key, keyLength);
  if (encrypt) {
    if (capacity < *length + ivLength) return false;
    // Padding p bytes of value p - 1 so that the data fills whole blocks.
    const u32 pad = ivLength - (*length % ivLength);
    std::memset(data + *length, static_cast<int>(pad - 1), pad);
    *length += pad;
  } else if (*length % ivLength) {
    SecureWipe(&expanded, sizeof expanded);
    return false;
  }
  CbcBlocks(expanded, encrypt, iv, data, *length);
  SecureWipe(&expanded, sizeof expanded);
  return true;
}

bool TlsReadRecords(TlsContext* context, const u8* input, u32 length) {
  if (context->lock) context->lock->Lock();
  bool ok = true;
  if (length == 0) {
    if (context->pending) {
      TraceMessage("TLS - More application data response");
    } else {
      TraceMessage("TLS - Bad content");
      context->failure = kTlsDecodeError;
      ok = false;
    }
  }
  for (u32 at = 0; at < length;) {
    if (length - at < kTlsRecordHeader) {
      TraceMessage("TLS - Bad content");
      context->failure = kTlsDecodeError;
      ok = false;
      break;
    }
    const u8 type = input[at];
    const u32 size = static_cast<u32>(input[at + 3]) << 8 | input[at + 4];
    if (size > kTlsMaximumRecord) {
      TraceMessage("TLS - Record too long (%u bytes)", size);
      context->failure = kTlsRecordOverflow;
      ok = false;
      break;
    }
    if (size > length - at - kTlsRecordHeader) {
      TraceMessage("TLS - Bad content length");
      context->failure = kTlsDecodeError;
      ok = false;
      break;
    }
    TraceMessage("TLS - Decode content %s (%u bytes)", TlsContentName(type), size);
    // The fragment is decrypted in place: a copy of its own.
    u8* fragment = static_cast<u8*>(std::malloc(size ? size : 1));
    bool one = fragment != nullptr;
    if (one && size) std::memcpy(fragment, input + at + kTlsRecordHeader, size);
    if (one) {
      switch (type) {
        case kTlsChangeCipherSpec: one = ReadChangeCipherSpec(context, fragment, size); break;
        case kTlsAlert: one = ReadAlert(context, fragment, size); break;
        case kTlsHandshake: one = ReadHandshake(context, fragment, size); break;
        case kTlsApplicationData: one = ReadApplicationData(context, fragment, size); break;
        default: one = false; break;
      }
      SecureWipe(fragment, size);
      std::free(fragment);
    }
    ok = ok && one;
    at += kTlsRecordHeader + size;
    // A fatal alert, received or due, ends the reading.
    if (!ok || context->closed) break;
  }
  TraceMessage("TLS - Process data %s", ok ? "OK" : "FAILED");
  if (context->lock) context->lock->Unlock();
  return ok;
}

bool TlsEncryptApplicationData(TlsContext* context, u8* output, u32* outputLength, bool* more) {
  const TlsSuite* suite = WriteSuite(context);
  if (!suite) return false;
  const u32 iv = suite->ivLength, mac = TlsSuiteMacLength(suite);
  const u32 room = kTlsMaximumFragment - kTlsRecordHeader - iv - mac;
  const u32 chunk = context->pending < room ? context->pending : room;
  const u32 capacity = *outputLength;
  if (capacity <= kTlsRecordHeader + iv + mac + chunk) return false;
  // Content goes in after the header; TlsProtect puts the IV in front.
  u8* body = output + kTlsRecordHeader;
  if (chunk) std::memcpy(body, context->application, chunk);
  const u32 rest = context->pending - chunk;
  if (rest) std::memmove(context->application, context->application + chunk, rest);
  context->pending = rest;
  *more = rest != 0;
  u32 length = chunk;
  if (!TlsProtect(context, kTlsApplicationData, body, &length, capacity - kTlsRecordHeader)) return false;
  if (!TlsEncodeRecord(context, kTlsApplicationData, output, length, capacity, outputLength)) return false;
  if (rest)
    TraceMessage("TLS - Response data part %u bytes (%u bytes more available)", *outputLength, rest);
  else
    TraceMessage("TLS - Response data %u bytes", *outputLength);
  return true;
}

bool TlsProcess(TlsContext* context, const u8* input, u32 inputLength, u8* output, u32* outputLength, bool* more,
                TlsRequestHandler handler, void* object) {
  if (!context || !outputLength || !more) return false;
  *more = false;
  if (context->debug) TraceHex("TLS - Process", input, inputLength);
  context->handler = handler;
  context->handlerObject = object;
  context->failure = 0;
  const u32 capacity = *outputLength;
  if (context->closed) {
    // Nothing is read or sent after a fatal alert.
    *outputLength = 0;
    return false;
  }
  bool ok = TlsReadRecords(context, input, inputLength);
  if (context->closed) {
    // The peer's fatal alert ends the connection: nothing is answered.
    *outputLength = 0;
    return false;
  }
  ok = ok && TlsRespond(context, output, outputLength, more);
  if (!ok) {
    *outputLength = capacity;
    *more = false;
    ok = AlertOutput(context, output, outputLength);
  }
  if (context->debug && ok) TraceHex("TLS - Response", output, *outputLength);
  return ok;
}
