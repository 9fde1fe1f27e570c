#include "winprov/csp/CspGenKey.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "system/OsError.h"
#include "winprov/CspAlgorithms.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspApi.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspKeyLookup.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspKeys.h"
#include "winprov/csp/CspLogin.h"

namespace {

constexpr u32 kCryptSilent = 0x40;
constexpr u32 kMaxKeyId = 64;
constexpr CK_RV kMechanismInvalid = 0x70;

std::atomic<CspProvParamSetter> g_setter{nullptr};
std::atomic<CspBlobDecrypter> g_decrypter{nullptr};
// Read and written under the provider's call lock only.
std::string g_failedPin;

bool Fail(u32 code) {
  OsSetLastError(code);
  return false;
}

bool Fail(const char* line, u32 code) {
  TraceMessage("%s", line);
  return Fail(code);
}

struct SessionAlgorithm {
  u32 algId, keyType, mechanism, length, blockLength;
  bool valueLength;
};
constexpr SessionAlgorithm kSessionAlgorithms[] = {
    {kCalgDes, 0x13, 0x120, 7, 8, false},        {kCalgRc2, 0x11, 0x100, 16, 8, true},
    {kCalg3Des, 0x15, 0x131, 21, 8, false},      {kCalgAes128, 0x1F, 0x1080, 16, 16, true},
    {kCalgAes192, 0x1F, 0x1080, 24, 16, true},   {kCalgAes256, 0x1F, 0x1080, 32, 16, true},
    {kCalgRc4, 0x12, 0x110, 16, 0, true},
};

bool IsKeyPairAlg(u32 algId) {
  return (algId >= 1 && algId <= 8) || algId == kCalgRsaSign || algId == kCalgRsaKeyx;
}

// Upper-case hexadecimal SHA-1 over the token's serial field, the PIN and
// the key spec.
std::string Fingerprint(u32 slot, const char* pin, u32 keySpec) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_TOKEN_INFO info{};
  if (!functions || functions->C_GetTokenInfo(slot, &info) != CKR_OK) return "";
  const u32 pinLength = static_cast<u32>(std::strlen(pin));
  std::vector<u8> data(info.serialNumber, info.serialNumber + 16);
  data.insert(data.end(), pin, pin + pinLength);
  for (u32 i = 0; i < 4; ++i) data.push_back(static_cast<u8>(keySpec >> (8 * i)));
  u8 digest[20];
  u32 digestLength = sizeof digest;
  const bool ok = CertificateSha1(data.data(), static_cast<u32>(data.size()), digest, &digestLength);
  SecureWipe(data.data(), static_cast<u32>(data.size()));
  if (!ok) return "";
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (u8 b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// As the acquisition remembers it.
std::string TokenSerial(u32 slot) {
  char serial[64] = {};
  if (!HelperPkcs11GetTokenSerial(slot, serial, sizeof serial)) return "";
  std::string text(serial, strnlen(serial, 16));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool SessionKey(CspContext* context, CspKey* key, u32 algId, u32 flags, u32 session) {
  const SessionAlgorithm* row = nullptr;
  for (const SessionAlgorithm& r : kSessionAlgorithms)
    if (r.algId == algId) row = &r;
  u32 length = row->length;
  if ((algId == kCalgRc2 || algId == kCalgRc4) && flags > 0xFFFF) length = (flags >> 19) & 0x1FFF;
  CspAlgorithmInfo info{};
  if (!CspFindAlgorithm(algId, &info)) return Fail("CSP - Algorithm not supported", kNteBadAlgid);
  const u32 bits = algId == kCalgDes ? 56 : algId == kCalg3Des ? 168 : length * 8;
  if (bits < info.minLength || bits > info.maxLength) {
    TraceMessage("CSP - Bad key size %u bits (%u > %u)", bits, info.minLength, info.maxLength);
    return Fail(kNteBadFlags);
  }
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return Fail(kNteFail);
  CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = row->keyType;
  CK_BBOOL no = 0, yes = 1, extractable = (flags & kCspCryptExportable) ? 1 : 0;
  CK_ULONG valueLength = length;
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                               {CKA_KEY_TYPE, &keyType, sizeof keyType},
                               {CKA_TOKEN, &no, 1},
                               {CKA_PRIVATE, &no, 1},
                               {CKA_SENSITIVE, &no, 1},
                               {CKA_EXTRACTABLE, &extractable, 1},
                               {CKA_ENCRYPT, &yes, 1},
                               {CKA_DECRYPT, &yes, 1},
                               {CKA_VALUE_LEN, &valueLength, sizeof valueLength}};
  CK_MECHANISM mechanism{row->mechanism, nullptr, 0};
  CK_OBJECT_HANDLE object = 0;
  const CK_RV rv = functions->C_GenerateKey(session, &mechanism, attributes, row->valueLength ? 9 : 8, &object);
  if (rv == kMechanismInvalid) return Fail("CSP - Algorithm not supported", kNteBadAlgid);
  if (rv != CKR_OK) return Fail("CSP - Failed to generate key", kNteFail);
  key->object = static_cast<u32>(object);
  key->mode = kCspModeCbc;
  key->keyLength = length;
  key->blockLength = row->blockLength;
  (void)context;
  return true;
}

// The pair this context generated before for the key spec goes
// once the new one exists.
struct OldPair {
  u32 session = 0, publicKey = 0, privateKey = 0;
};

bool KeyPair(CspContext* context, CspKey* key, u32 algId, u32 flags) {
  const bool onToken = context->slotId != 0 && algId >= 1 && algId <= 8;
  const u32 keySpec = algId == kCalgRsaSign ? kCapiAtSignature : algId == kCalgRsaKeyx ? kCapiAtKeyExchange : algId;
  const bool extractable = !onToken || (flags & kCspCryptExportable) != 0;
  if (!onToken) TraceMessage("CSP - Session key pair always public and extractable");
  CspAlgorithmInfo info{};
  if (!CspFindAlgorithm(keySpec, &info)) return Fail("CSP - Algorithm not supported", kNteBadAlgid);
  const u32 bits = (flags >> 16) ? (flags >> 16) : info.defaultLength;
  u32 session = context->session;
  u32 ownSession = 0;
  if (onToken && !(flags & kCryptSilent) && CapiIsSignatureKeySpec(keySpec)) {
    const u32 pinSlot = CspPinSlot(context, keySpec);
    if (pinSlot != context->slotId) {
      if (HelperPkcs11OpenSession(pinSlot, &ownSession) != CKR_OK)
        return Fail("CSP - Failed to get generate settings", kNteBadAlgid);
      session = ownSession;
    }
  }
  auto closeOwn = [&] {
    if (ownSession) HelperPkcs11CloseSession(ownSession);
  };
  if (bits < info.minLength || bits > info.maxLength) {
    TraceMessage("CSP - Bad key size %u bits (%u > %u)", bits, info.minLength, info.maxLength);
    closeOwn();
    return Fail(kNteBadFlags);
  }
  OldPair old;
  if (onToken && context->keyGenerated) {
    u32 found = 0;
    if (CspFindKey(context, keySpec, false, &old.session, &found)) old.publicKey = found;
    if (old.publicKey && CspFindKey(context, keySpec, true, &old.session, &found)) old.privateKey = found;
  }
  u8 id[kMaxKeyId];
  u32 idLength = sizeof id;
  const bool haveId = onToken && CspMakeKeyId(context, keySpec, 0, nullptr, id, &idLength);
  if (onToken) {
    bool silentRefused = false;
    if (!CspLogin(context, session, kCspOpGenerate, keySpec, &silentRefused)) {
      closeOwn();
      return Fail("CSP - Failed to login", silentRefused ? kNteSilentContext : kNteBadAlgid);
    }
  }
  // A token may hold one pair per identifier: the new pair takes it over
  // once the old one is gone, which goes only when the new one exists.
  const bool later = haveId && old.publicKey;
  u32 publicKey = 0, privateKey = 0;
  if (!KeyPairGenerate(keySpec, bits, session, onToken, extractable, haveId && !later ? id : nullptr,
                       haveId && !later ? idLength : 0, nullptr, nullptr, &publicKey, &privateKey)) {
    closeOwn();
    return Fail("CSP - Failed to generate key pair", kNteFail);
  }
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (old.publicKey) {
    TraceMessage("CSP - Remove already generated key");
    if (old.privateKey) functions->C_DestroyObject(old.session, old.privateKey);
    functions->C_DestroyObject(old.session, old.publicKey);
  }
  if (later) {
    CK_ATTRIBUTE attribute{CKA_ID, id, idLength};
    if (functions->C_SetAttributeValue(session, publicKey, &attribute, 1) != CKR_OK ||
        functions->C_SetAttributeValue(session, privateKey, &attribute, 1) != CKR_OK)
      TraceMessage("CSP - Failed to update key id");
  }
  key->object = publicKey;
  key->keySpec = keySpec;
  if (onToken) {
    CspClearCache(context, keySpec);
    CspKeyCache& cache = CspCacheOf(context, keySpec);
    // The session on the PIN slot stays with the cache (the context's
    // session, on its own slot, would not find the pair there); the context
    // closes it when it ends or the cache moves on.
    cache.session = session;
    cache.publicKey = publicKey;
    context->keyGenerated = true;
  }
  return true;
}

bool PinOf(const u8* data, std::string* pin, bool* none) {
  *none = data == nullptr;
  if (data) pin->assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), 256));
  return true;
}

}  // namespace

void CspRegisterProvParamSetter(CspProvParamSetter setter) { g_setter.store(setter); }
void CspRegisterBlobDecrypter(CspBlobDecrypter decrypter) { g_decrypter.store(decrypter); }

bool CspDecryptWithKey(CspContext* context, CspKey* key, u8* data, u32* length) {
  const CspBlobDecrypter decrypter = g_decrypter.load();
  return decrypter && decrypter(context, key, data, length);
}

void CspForgetFailedPin() { g_failedPin.clear(); }

u32 CspPinSlot(CspContext* context, u32 keySpec) {
  const u32 slot = context->slotId;
  if (!CapiIsSignatureKeySpec(keySpec) || !HelperPkcs11IsSmartCardSlot(slot)) return slot;
  const u32 second = slot - HelperPkcs11GetReaderSlotIndex(slot) + 1;
  if (second == slot) return slot;
  CK_SLOT_INFO info{};
  if (HelperPkcs11GetSlotInfo(second, &info) != CKR_OK || !(info.flags & CKF_TOKEN_PRESENT)) return slot;
  std::string list;
  if (CConfig* config = GetConfig()) {
    if (char* text = config->GetStringDup("SmartCard", "MayCreateWithSecondaryPIN", nullptr, false)) {
      list = text;
      std::free(text);
    }
    ReleaseConfig(config);
  }
  if (!list.empty()) {
    char application[33] = {};
    HelperPkcs11ReadSerialObject(second, nullptr, 0, application, sizeof application);
    const std::string item = application;
    bool listed = false;
    size_t start = 0;
    while (start <= list.size()) {
      const size_t end = list.find(';', start);
      const std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!entry.empty() && entry == item) listed = true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!listed) return slot;
  }
  return second;
}

bool CspMakeKeyId(CspContext* context, u32 keySpec, u32 object, const u8* /*data*/, u8* id, u32* length) {
  const CspSettings* settings = CspGetSettings();
  const std::string& name = context->containerName;
  if (settings && settings->storeContainerName && !name.empty() && name.back() != ')' && keySpec <= 9) {
    const std::string text = name + ">" + static_cast<char>('0' + keySpec);
    if (text.size() < kMaxKeyId && text.size() <= *length) {
      std::memcpy(id, text.data(), text.size());
      *length = static_cast<u32>(text.size());
      return true;
    }
  }
  if (!object || *length < 8) return false;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return false;
  u8 value[600];
  CK_ATTRIBUTE read{CKA_MODULUS, value, sizeof value};
  if (functions->C_GetAttributeValue(context->session, object, &read, 1) != CKR_OK) {
    read = {CKA_EC_POINT, value, sizeof value};
    if (functions->C_GetAttributeValue(context->session, object, &read, 1) != CKR_OK) return false;
  }
  u8 digest[20];
  u32 digestLength = sizeof digest;
  if (!CertificateSha1(value, static_cast<u32>(read.ulValueLen), digest, &digestLength)) return false;
  std::memcpy(id, digest, 8);
  *length = 8;
  return true;
}

bool GenKey(u32 context, u32 algId, u32 flags, u32* key) {
  CCspApiCall call("GenKey");
  if (key) *key = 0;
  TraceMessage("CSP - Algorithm %s", CapiAlgName(algId));
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  if (!key) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  CspContext* ctx = ref.get();
  u32 handle = 0;
  CspKey* record = CspNewKey(context, algId, &handle);
  if (!record) return call.Leave(Fail("CSP - Failed to create key", kNteFail));
  bool ok = false;
  const bool sessionKey = [&] {
    for (const SessionAlgorithm& r : kSessionAlgorithms)
      if (r.algId == algId) return true;
    return false;
  }();
  if (!sessionKey && !IsKeyPairAlg(algId)) {
    Fail("CSP - Algorithm not supported", kNteBadAlgid);
  } else if (!CspEnsureSession(ctx)) {
    Fail("CSP - Failed to open session", kNteFail);
  } else {
    ok = sessionKey ? SessionKey(ctx, record, algId, flags, ctx->session) : KeyPair(ctx, record, algId, flags);
  }
  if (!ok) {
    CspDeleteKey(record);
    return call.Leave(false);
  }
  *key = handle;
  return call.Leave(true);
}

bool CspSetPin(CspContext* context, u32 keySpec, const char* pin) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  const u32 slot = CspPinSlot(context, keySpec);
  if (!functions || !slot) return Fail(kNteFail);
  u32 session = slot == context->slotId ? context->session : 0;
  u32 ownSession = 0;
  if (!session) {
    if (HelperPkcs11OpenSession(slot, &ownSession) != CKR_OK)
      return Fail(kNteFail);
    session = ownSession;
  }
  auto done = [&](bool result) {
    if (ownSession) HelperPkcs11CloseSession(ownSession);
    return result;
  };
  // The card is checked through the context's own slot: a reader's
  // second slot shows a token of another serial number.
  const std::string serial = TokenSerial(context->slotId ? context->slotId : slot);
  if (context->tokenSerial.empty()) {
    context->tokenSerial = serial;
  } else if (serial != context->tokenSerial) {
    TraceMessage("CSP - Token replaced (current '%s', expected '%s')", serial.c_str(), context->tokenSerial.c_str());
    return done(Fail(kNteFail));
  }
  if (!pin) {
    CspClearPin(context, keySpec);
    return done(true);
  }
  CBuffer& stored = CapiIsSignatureKeySpec(keySpec) ? context->signaturePin : context->exchangePin;
  const CspSettings* settings = CspGetSettings();
  CK_TOKEN_INFO tokenInfo{};
  functions->C_GetTokenInfo(slot, &tokenInfo);
  if (*pin) {
    const bool remember = settings && settings->rememberFailedAttempt;
    const std::string fingerprint = remember ? Fingerprint(slot, pin, keySpec) : std::string();
    if (!fingerprint.empty() && fingerprint == g_failedPin) {
      TraceMessage("CSP - Already failed to set pin");
      const bool locked = (tokenInfo.flags & CKF_USER_PIN_LOCKED) != 0;
      return done(Fail(locked ? kCspScardChvBlocked : kCspScardWrongChv));
    }
    const u32 pinLength = static_cast<u32>(std::strlen(pin));
    const CK_RV rv = HelperPkcs11LoginWithReport(slot, nullptr, 0, session, CKU_USER, pin, nullptr);
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
      if (stored.SetData(reinterpret_cast<const u8*>(pin), pinLength + 1) != CKR_OK) return done(Fail(kNteNoMemory));
      return done(true);
    }
    TraceMessage("CSP - Failed to set pin");
    if ((rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) && !fingerprint.empty()) g_failedPin = fingerprint;
    functions->C_GetTokenInfo(slot, &tokenInfo);
    const bool locked = rv == CKR_PIN_LOCKED || (tokenInfo.flags & CKF_USER_PIN_LOCKED) != 0;
    return done(Fail(locked ? kCspScardChvBlocked : kCspScardWrongChv));
  }
  // An empty PIN.
  u32 privateSession = 0, privateKey = 0;
  if (CspFindKey(context, keySpec, true, &privateSession, &privateKey) &&
      !HelperPkcs11GetBoolAttribute(privateSession, privateKey, CKA_PRIVATE)) {
    TraceMessage("CSP - Empty pin specified (no pin needed for private key)");
    CspClearPin(context, keySpec);
    return done(true);
  }
  CK_SESSION_INFO sessionInfo{};
  functions->C_GetSessionInfo(session, &sessionInfo);
  const bool loggedIn = sessionInfo.state == CKS_RO_USER_FUNCTIONS || sessionInfo.state == CKS_RW_USER_FUNCTIONS;
  const bool pinPad = (tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  if (!loggedIn && !pinPad) {
    TraceMessage("CSP - Pin pad not used, empty pin not accepted");
    return done(Fail(kCspScardWrongChv));
  }
  if (!loggedIn) {
    TraceMessage("CSP - Pin pad used, accept empty pin");
  } else if (pinPad) {
    TraceMessage("CSP - Pin pad used, logout not allowed");
  } else {
    functions->C_Logout(session);
  }
  CspClearPin(context, keySpec);
  return done(true);
}

bool SetProvParam(u32 context, u32 param, const u8* data, u32 flags) {
  if (param != kCspPpKeyExchangePin && param != kCspPpSignaturePin) {
    const CspProvParamSetter setter = g_setter.load();
    if (setter) return setter(context, param, data, flags);
    CCspApiCall call("SetProvParam");
    return call.Leave(Fail("CSP - Unsupported parameter", kNteBadType));
  }
  CCspApiCall call("SetProvParam");
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  std::string pin;
  bool none = false;
  PinOf(data, &pin, &none);
  const bool ok = CspSetPin(ref.get(), param == kCspPpKeyExchangePin ? kCapiAtKeyExchange : kCapiAtSignature,
                            none ? nullptr : pin.c_str());
  SecureWipe(pin.data(), static_cast<u32>(pin.size()));
  return call.Leave(ok);
}

bool CspSetDefaultCertificate(const u8* certificate, u32 length) {
  char thumbprint[48] = {};
  if (!certificate || !CertificateGetThumbprintText(certificate, length, thumbprint, sizeof thumbprint))
    return false;
  constexpr u8 kNonRepudiation = 0x40;
  u8 usage = 0;
  const bool signature = CertificateGetKeyUsage(certificate, length, &usage) && (usage & kNonRepudiation);
  return SetConfigValue("CSP", signature ? "DefaultSignature" : "DefaultKeyExchange", thumbprint, false);
}
