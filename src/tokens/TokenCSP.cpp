/*
 * Presents the RSA containers of a Windows CryptoAPI provider as PKCS #11 token objects. LoadCsp
 * reads the settings, connects to the provider, fills tokenInfo_ and sets up the serial number.
 * LoadObjects then walks the provider's containers and turns each accepted one into key objects
 * and, where found, a certificate object. The container name serves as CKA_ID, so keys and
 * certificate share it and an object can be traced back to its container. The serial number and
 * stored certificates live as text in the helper cache under names built from the token label, so
 * label_ must be set before they are read or written. Free functions at the top convert between
 * provider or DER bytes and the buffers the objects use.
 */
#include "tokens/TokenCSP.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "core/Config.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/StorageDb.h"
#include "core/Trace.h"
#include "pki/CapiNames.h"
#include "pki/Der.h"
#include "system/LoadAdvapi32.h"
#include "system/OsError.h"
#include "system/OsProcess.h"

namespace {

constexpr const char* kSection = "TokenCSP";
// The kPp, kCrypt and kKp values and kPublicKeyBlob are the CryptoAPI numbers handed straight to
// the provider, so they are fixed by that interface and can't be renumbered.
constexpr u32 kPpEnumContainers = 2;
constexpr u32 kPpVersion = 5;
constexpr u32 kCryptFirst = 1;
constexpr u32 kCryptNext = 2;
constexpr u32 kCryptMachineKeyset = 0x20;
constexpr u32 kKpCertificate = 26;
constexpr u32 kPublicKeyBlob = 6;
constexpr u32 kMaxContainerName = 1024;
constexpr u32 kSerialLength = 16;
constexpr char kSerialLabel[] = "TokenSerialNumber";

// Holds the caller's pointer, not a copy, so the table must outlive its registration. Null means
// no store access, and the register and unregister methods then do nothing.
std::atomic<const TokenCspStoreCalls*> g_storeCalls{nullptr};

// Fills a fixed PKCS #11 text field: blank padded, with no terminating zero. Null text leaves the
// field all blanks, and text longer than the field is cut at its size.
void PadCopy(u8* field, u32 size, const char* text) {
  std::memset(field, ' ', size);
  const u32 n = text == nullptr ? 0 : static_cast<u32>(std::strlen(text));
  std::memcpy(field, text, n < size ? n : size);
}

// The copy comes from malloc and belongs to the caller, who releases it with free. Null comes back
// for null input as well as for lack of memory.
char* Dup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// An explicit config wins; without one the process-wide configuration is asked. The result is a
// duplicate the caller owns, which LoadCsp keeps in containerPrefix_ and Finalize frees.
char* ReadSetting(CConfig* config, const char* key) {
  if (config != nullptr) return config->GetStringDup(kSection, key, nullptr, false);
  return GetConfigStringDup(kSection, key, false);
}

u32 ReadNumber(CConfig* config, const char* key, u32 fallback) {
  if (config != nullptr) return config->GetDwordDefault(kSection, key, fallback);
  u32 value = 0;
  return GetConfigNumber(kSection, key, &value, false) ? value : fallback;
}

// DER element with the minimal length form.
CK_RV AppendElement(CBuffer& out, u8 tag, const u8* data, u32 length) {
  // Six bytes are enough for the longest header: one tag, one length-of-length byte and four
  // length bytes for a u32.
  u8 header[6] = {tag};
  u32 n = 1;
  if (length < 0x80) {
    header[n++] = static_cast<u8>(length);
  } else {
    u32 bytes = 0;
    // Counts the bytes the length needs, which are then written most significant first. A length
    // of 300 (0x12C) needs two, giving 82 01 2C after the tag.
    for (u32 rest = length; rest != 0; rest >>= 8) ++bytes;
    header[n++] = static_cast<u8>(0x80 | bytes);
    for (u32 i = bytes; i > 0; --i) header[n++] = static_cast<u8>(length >> (8 * (i - 1)));
  }
  CK_RV rv = out.Append(header, n);
  if (rv == CKR_OK && length != 0) rv = out.Append(data, length);
  return rv;
}

// An absent attribute is not an error: out stays empty and the result is CKR_OK, so optional
// fields can be read in the same chain as the others.
CK_RV ValueOf(const CAttributes& attributes, u32 type, CBuffer& out) {
  out.Clear();
  if (!attributes.Has(type)) return CKR_OK;
  return attributes.GetBuffer(type, out);
}

}  // namespace

void TokenCspRegisterStoreCalls(const TokenCspStoreCalls* calls) { g_storeCalls.store(calls); }

// ---- encodings ----

CK_RV TokenCspEncodeDataObject(const CBuffer& application, const CBuffer& label, const CBuffer& objectId,
                               const CBuffer& value, CBuffer& out) {
  // Clearing first means out can't be the same buffer as one of the inputs.
  out.Clear();
  if (value.GetLength() == 0) return CKR_TEMPLATE_INCOMPLETE;
  CBuffer content;
  // The fields go in the fixed order the decoder walks. Empty ones are still written as a tag with
  // length zero, so a one-byte value 41 with nothing else gives 30 09 80 00 81 00 82 00 04 01 41.
  CK_RV rv = AppendElement(content, 0x80, application.GetData(), application.GetLength());
  if (rv == CKR_OK) rv = AppendElement(content, 0x81, label.GetData(), label.GetLength());
  if (rv == CKR_OK) rv = AppendElement(content, 0x82, objectId.GetData(), objectId.GetLength());
  if (rv == CKR_OK) rv = AppendElement(content, 0x04, value.GetData(), value.GetLength());
  if (rv == CKR_OK) rv = AppendElement(out, 0x30, content.GetData(), content.GetLength());
  return rv;
}

// Reverses TokenCspEncodeDataObject. It returns false when the outer element is malformed, a
// length runs past its parent or the value is empty. The outputs may be partly filled at that
// point, so callers must clear them before using them for something else.
bool TokenCspDecodeDataObject(const u8* data, u32 length, CBuffer& application, CBuffer& label,
                              CBuffer& objectId, CBuffer& value) {
  application.Clear();
  label.Clear();
  objectId.Clear();
  value.Clear();
  if (data == nullptr || length < 2 || data[0] != 0x30) return false;
  const u8* content = nullptr;
  u32 contentLength = 0;
  u32 header = 0;
  if (DerGetValue(data, length, &content, &contentLength, &header) != 0 || header + contentLength > length)
    return false;
  CBuffer* const targets[] = {&application, &label, &objectId, &value};
  const u8 tags[] = {0x80, 0x81, 0x82, 0x04};
  u32 at = 0;
  for (u32 i = 0; i < 4 && at < contentLength; ++i) {
    // A tag that isn't the expected one leaves the position alone and tries the next tag, so a
    // missing field simply stays empty. Content starting directly with 04 passes over the first
    // three tags and is read as the value. Fields out of order are not picked up.
    if (content[at] != tags[i]) continue;
    const u8* inner = nullptr;
    u32 innerLength = 0;
    u32 innerHeader = 0;
    if (DerGetValue(content + at, contentLength - at, &inner, &innerLength, &innerHeader) != 0 ||
        innerHeader + innerLength > contentLength - at)
      return false;
    if (targets[i]->SetData(inner, innerLength) != CKR_OK) return false;
    at += innerHeader + innerLength;
  }
  return value.GetLength() != 0;
}

// Reads an RSA PUBLICKEYBLOB: the bit length is at offset 12, the exponent at 16 and the modulus
// from 20, all little-endian. PKCS #11 wants big numbers with the high byte first, so both are
// reversed. The caller may pass null for bits.
bool TokenCspParsePublicKeyBlob(const u8* blob, u32 length, CBuffer& modulus, CBuffer& exponent, u32* bits) {
  modulus.Clear();
  exponent.Clear();
  if (blob == nullptr || length < 20) return false;
  const u32 bitLength = blob[12] | (blob[13] << 8) | (blob[14] << 16) | (static_cast<u32>(blob[15]) << 24);
  const u32 bytes = bitLength / 8;
  // Only whole-byte key sizes that fit in the blob are accepted: 2048 bits need 256 modulus bytes,
  // so at least 276 in all.
  if (bitLength == 0 || bitLength % 8 != 0 || bytes > length - 20) return false;
  u8 reversed[4];
  for (u32 i = 0; i < 4; ++i) reversed[i] = blob[19 - i];
  // Drops leading zeros but keeps at least one byte. For 65537 the blob holds 01 00 01 00,
  // reversed 00 01 00 01, and one zero is skipped to leave 01 00 01.
  u32 skip = 0;
  while (skip < 3 && reversed[skip] == 0) ++skip;
  if (exponent.SetData(reversed + skip, 4 - skip) != CKR_OK || modulus.SetLength(bytes) != CKR_OK) return false;
  for (u32 i = 0; i < bytes; ++i) modulus.GetData()[i] = blob[20 + bytes - 1 - i];
  if (bits != nullptr) *bits = bitLength;
  return true;
}

// Recognises the digits-and-dashes shape that NewContainerName builds, such as
// 00000000-0100-2024-0305-140709000000. LoadObjects uses it as a filter when kCspModeAllContainers
// is off. A GUID with hex letters does not pass, because only decimal digits are allowed between
// the dashes.
bool TokenCspIsOwnContainerName(const char* name) {
  if (name == nullptr || std::strlen(name) != 36) return false;
  // Anything up to the last backslash is a qualifier and is left out of the shape test.
  const char* part = std::strrchr(name, '\\');
  part = part == nullptr ? name : part + 1;
  const size_t n = std::strlen(part);
  for (size_t i = 0; i < n; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? part[i] != '-' : (part[i] < '0' || part[i] > '9')) return false;
  }
  // The shape needs the dashes at their places, so the part must reach them.
  return n > 23;
}

// Each algorithm has two lengths: the bare digest, and the digest behind its DER DigestInfo prefix
// as PKCS #1 signatures use it. For SHA-256 these are 32 and 19 + 32 = 51. Zero means no known
// algorithm.
u32 TokenCspHashAlgForLength(u32 length) {
  switch (length) {
    case 16: case 34: return kCalgMd5;
    case 20: case 35: return kCalgSha1;
    case 32: case 51: return kCalgSha256;
    case 48: case 67: return kCalgSha384;
    case 64: case 83: return kCalgSha512;
    default: return 0;
  }
}

u32 TokenCspHashLengthForAlg(u32 alg) {
  switch (alg) {
    case kCalgMd5: return 16;
    case kCalgSha1: return 20;
    case kCalgSha256: return 32;
    case kCalgSha384: return 48;
    case kCalgSha512: return 64;
    default: return 0;
  }
}

// ---- lifecycle ----

CTokenCSP::CTokenCSP() { section_ = kSection; }

// The qualified call runs this class's own Finalize, since overrides in derived classes are
// already out of reach during destruction.
CTokenCSP::~CTokenCSP() { CTokenCSP::Finalize(); }

// Each freed pointer is set to null and ReleaseContext zeroes its handle, so the destructor can
// run this again after an explicit call.
CK_RV CTokenCSP::Finalize() {
  LockGuard guard(*this);
  ReleaseContext();
  CTokenVSC::Finalize();
  pin_.Erase();
  std::free(label_);
  label_ = nullptr;
  std::free(providerName_);
  providerName_ = nullptr;
  std::free(containerPrefix_);
  containerPrefix_ = nullptr;
  lastFound_ = 0;
  return CKR_OK;
}

CK_RV CTokenCSP::Reinitialize(CConfig*) { return CKR_OK; }

bool CTokenCSP::PollChange() { return false; }

// Only an empty SO PIN is accepted, and then nothing is changed: the containers and objects stay
// as they are and the label argument is ignored.
CK_RV CTokenCSP::InitToken(const CBuffer& soPin, const char*) {
  if (soPin.GetLength() != 0) {
    TraceMessage("TokenCSP - Administrator Key/PIN (SO) not supported, must be empty");
    return CKR_PIN_INVALID;
  }
  return CKR_OK;
}

CK_RV CTokenCSP::SetPin(CK_USER_TYPE, const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenCSP::LoadCsp(CConfig* config, u32 slotId, const char* label, const char* provider,
                         const char* manufacturer, u32 modes) {
  LockGuard guard(*this);
  std::free(containerPrefix_);
  // The prefix has to be in place before LoadProviderInfo runs, because connecting goes through
  // AcquireContext, which puts it in front of the container name.
  containerPrefix_ = ReadSetting(config, "ContainerPrefix");
  CK_RV rv = CToken::Initialize(config, slotId);
  if (rv != CKR_OK) {
    TraceMessage("TokenCSP - Generic initialization failed");
  } else {
    rv = LoadProviderInfo(config, label, provider, manufacturer, modes);
    if (rv != CKR_OK) TraceMessage("TokenCSP - Failed to load token info");
  }
  TraceMessage("TokenCSP - Load '%s' %s", label != nullptr ? label : "", rv == CKR_OK ? "OK" : "FAILED");
  return rv;
}

bool CTokenCSP::IsUserLoggedIn() { return IsLoggedIn(CKU_USER, nullptr); }

CK_RV CTokenCSP::LoadProviderInfo(CConfig* config, const char* label, const char* provider,
                                  const char* manufacturer, u32 modes) {
  modes_ = modes;
  // The label and manufacturer must be shorter than 32 characters. The manufacturer may be null,
  // which leaves its field blank; the label and provider may not.
  if (label == nullptr || provider == nullptr || std::strlen(label) >= 32 ||
      (manufacturer != nullptr && std::strlen(manufacturer) >= 32))
    return CKR_FUNCTION_FAILED;
  std::free(providerName_);
  // The name is stored before connecting because IsProviderInstalled and AcquireContext both read
  // it from the member.
  providerName_ = Dup(provider);
  if (providerName_ == nullptr) return CKR_HOST_MEMORY;
  if (ConnectProvider() != CKR_OK) return CKR_FUNCTION_FAILED;
  std::free(label_);
  label_ = Dup(label);
  if (label_ == nullptr) return CKR_HOST_MEMORY;
  PadCopy(tokenInfo_.label, sizeof tokenInfo_.label, label_);
  PadCopy(tokenInfo_.manufacturerID, sizeof tokenInfo_.manufacturerID, manufacturer);
  PadCopy(tokenInfo_.model, sizeof tokenInfo_.model, "CSP");
  // A token that holds keys and logs in is an initialised one: clients
  // show an uninitialised token without its label and offer to set it up.
  tokenInfo_.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  if (modes_ & kCspModePinPad) tokenInfo_.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  // The version comes in two layouts. A value above 0xFFFF carries major and minor in its top two
  // bytes, so 0x02050000 becomes 2.5; a smaller one carries them in the low two, so 0x0100 becomes
  // 1.0.
  if (providerVersion_ > 0xFFFF) {
    tokenInfo_.hardwareVersion = {static_cast<u8>(providerVersion_ >> 24), static_cast<u8>(providerVersion_ >> 16)};
  } else {
    tokenInfo_.hardwareVersion = {static_cast<u8>(providerVersion_ >> 8), static_cast<u8>(providerVersion_)};
  }
  // Must be set before InitSerialNumber, which builds the first four digits of a new serial number
  // from it.
  tokenInfo_.firmwareVersion = {1, 4};
  tokenInfo_.ulMinPinLen = ReadNumber(config, "PinMinLen", 4);
  tokenInfo_.ulMaxPinLen = ReadNumber(config, "PinMaxLen", 8);
  return InitSerialNumber(false) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Besides answering the question, this sets providerType_, which AcquireContext passes on, so it
// must run before a context is opened. The type stays 1 when the lookup reports none.
bool CTokenCSP::IsProviderInstalled() {
  providerType_ = 1;
  u32 type = 0;
  if (providerName_ == nullptr || !CapiProviderRegistered(providerName_, &type)) return false;
  if (type != 0) providerType_ = type;
  return true;
}

CK_RV CTokenCSP::ConnectProvider() {
  if (!IsProviderInstalled()) {
    TraceMessage("TokenCSP - Module missing '%s'", providerName_ != nullptr ? providerName_ : "");
    return CKR_FUNCTION_FAILED;
  }
  // A repeated connect gives up the earlier handle first, as AcquireContext below overwrites
  // context_ without releasing it.
  ReleaseContext();
  if (AcquireContext(&context_, nullptr, 0) != CKR_OK) {
    TraceMessage("TokenCSP - Unable to connect '%s'", providerName_);
    return CKR_FUNCTION_FAILED;
  }
  u32 version = 0;
  u32 length = sizeof version;
  // A provider that doesn't answer the version query is taken as 0x100, version 1.0. One that
  // answers with version 0 is treated as a failed connection.
  providerVersion_ = LoadAdvapi32().CryptGetProvParam(context_, kPpVersion, reinterpret_cast<u8*>(&version),
                                                      &length, 0)
                         ? version
                         : 0x100;
  return providerVersion_ == 0 ? CKR_FUNCTION_FAILED : CKR_OK;
}

void CTokenCSP::AddMachineFlag(u32* flags) {
  if (modes_ & kCspModeMachine) *flags |= kCryptMachineKeyset;
}

// Opens a context on the prefix followed by the container name. On failure *context is 0; on
// success the caller must release the handle.
CK_RV CTokenCSP::AcquireContext(uintptr_t* context, const char* container, u32 flags) {
  *context = 0;
  std::string name = containerPrefix_ != nullptr ? containerPrefix_ : "";
  if (container != nullptr) name += container;
  // With neither prefix nor container there is no key set to open, so a verify-only context with a
  // null name is requested. That is enough for provider queries such as the version and the
  // container list.
  if (name.empty()) flags |= kWinCryptVerifyContext;
  AddMachineFlag(&flags);
  WinCryptProv handle = 0;
  if (!LoadAdvapi32().CryptAcquireContextW(&handle, name.empty() ? nullptr : name.c_str(), providerName_,
                                           providerType_, flags))
    return CKR_FUNCTION_FAILED;
  *context = handle;
  return CKR_OK;
}

void CTokenCSP::ReleaseContext() {
  if (context_ != 0) LoadAdvapi32().CryptReleaseContext(context_, 0);
  // Zeroing the handle makes a second call harmless and tells LoadObjects there is no provider to
  // enumerate.
  context_ = 0;
}

// ---- serial number and named values ----

CK_RV CTokenCSP::InitSerialNumber(bool regenerate) {
  std::memset(tokenInfo_.serialNumber, ' ', sizeof tokenInfo_.serialNumber);
  char serial[kSerialLength + 1] = {};
  bool found = false;
  if (!regenerate) {
    char* name = MakeStorageName("number", 0);
    char* stored = name != nullptr ? HelperCacheGet(name) : nullptr;
    if (stored != nullptr && std::strlen(stored) <= kSerialLength) {
      std::strcpy(serial, stored);
      PadCopy(tokenInfo_.serialNumber, sizeof tokenInfo_.serialNumber, serial);
      found = true;
    }
    std::free(stored);
    std::free(name);
  }
  if (!found) {
    u8 random[12];
    if (GenerateRandomBytes(random, sizeof random) != CKR_OK) return CKR_FUNCTION_FAILED;
    // Four version digits and twelve random ones fill the 16 characters exactly: firmware 1.4
    // gives 0104 followed by the random part.
    std::snprintf(serial, sizeof serial, "%02u%02u", tokenInfo_.firmwareVersion.major % 100,
                  tokenInfo_.firmwareVersion.minor % 100);
    for (u32 i = 0; i < sizeof random; ++i) serial[4 + i] = static_cast<char>('0' + random[i] % 10);
    serial[kSerialLength] = 0;
    const CK_RV rv = StoreSerialNumber(serial);
    if (rv != CKR_OK) return rv;
  }
  u32 end = static_cast<u32>(std::strlen(serial));
  while (end > 0 && serial[end - 1] == ' ') serial[--end] = 0;
  return AddNamedValue(kSerialLabel, serial);
}

// tokenInfo_ changes only after the cache has accepted the text, so a failed store doesn't show a
// number that would be lost on the next load.
CK_RV CTokenCSP::StoreSerialNumber(const char* text) {
  if (text == nullptr || std::strlen(text) > kSerialLength) return CKR_ATTRIBUTE_VALUE_INVALID;
  char* name = MakeStorageName("number", 0);
  if (name == nullptr) return CKR_HOST_MEMORY;
  const u32 stored = HelperCacheSet(name, text);
  std::free(name);
  if (stored != 0) return CKR_FUNCTION_FAILED;
  PadCopy(tokenInfo_.serialNumber, sizeof tokenInfo_.serialNumber, text);
  return CKR_OK;
}

// Builds the cache key, for example csp|Card|number for the serial number of a token labelled
// Card. A nonzero spec adds the algorithm name as a further part. Changing this format would leave
// existing serial numbers and certificates unreachable. The caller frees the result.
char* CTokenCSP::MakeStorageName(const char* container, u32 spec) {
  std::string name = "csp|";
  name += label_ != nullptr ? label_ : "";
  if (container != nullptr) {
    name += "|";
    name += container;
    if (spec != 0) {
      name += "|";
      name += CapiAlgName(spec);
    }
  }
  return Dup(name.c_str());
}

// The rv chain stops at the first failing attribute, so an incomplete template never reaches
// AddUnique. An empty value is refused before anything is built.
CK_RV CTokenCSP::AddDataObject(bool isPrivate, const CBuffer& application, const CBuffer& label,
                               const CBuffer& objectId, const CBuffer& value, u32 position) {
  if (value.GetLength() == 0) return CKR_TEMPLATE_INCOMPLETE;
  CAttributes templ;
  CK_RV rv = templ.Allocate(12, 256 + value.GetLength());
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_CLASS, CKO_DATA);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_TOKEN, true);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_DATA_TYPE, 0x80000001);
  if (rv == CKR_OK) rv = templ.SetBuffer(CKA_OBJECT_ID, objectId);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_PRIVATE, isPrivate);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_MODIFIABLE, true);
  if (rv == CKR_OK) rv = templ.SetBuffer(CKA_APPLICATION, application);
  if (rv == CKR_OK) rv = templ.SetBuffer(CKA_LABEL, label);
  if (rv == CKR_OK) rv = templ.SetBuffer(CKA_VALUE, value);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_POSITION, position);
  if (rv == CKR_OK) rv = AddUnique(templ, true, nullptr);
  return rv;
}

CK_RV CTokenCSP::AddDataObjectFromBlob(bool isPrivate, const CBuffer& blob, u32 position) {
  CBuffer application, label, objectId, value;
  if (!TokenCspDecodeDataObject(blob.GetData(), blob.GetLength(), application, label, objectId, value)) {
    // Bytes that don't decode are kept whole as the value of an unnamed object. The other fields
    // are cleared because the decoder may have filled some of them before it gave up.
    application.Clear();
    label.Clear();
    objectId.Clear();
    if (value.Assign(blob) != CKR_OK) return CKR_HOST_MEMORY;
  }
  return AddDataObject(isPrivate, application, label, objectId, value, position);
}

// Publishes a public data object whose application is the token label. Without a label there is
// nothing to file it under, and the call succeeds without adding anything.
CK_RV CTokenCSP::AddNamedValue(const char* label, const char* value) {
  if (label_ == nullptr) return CKR_OK;
  CBuffer application, labelBuffer, objectId, valueBuffer;
  CK_RV rv = application.SetText(label_);
  if (rv == CKR_OK) rv = labelBuffer.SetText(label);
  if (rv == CKR_OK) rv = valueBuffer.SetText(value);
  if (rv != CKR_OK) return rv;
  // A value already there (a reload) takes the new text.
  CAttributes search;
  search.Allocate(4, 128);
  search.SetUlong(CKA_CLASS, CKO_DATA);
  search.SetBuffer(CKA_LABEL, labelBuffer);
  search.SetBuffer(CKA_APPLICATION, application);
  u32 handles[4];
  u32 count = 4;
  objects_.FindObjects(search, handles, &count, 0, true);
  // The second bound keeps the index inside handles whatever count comes back.
  for (u32 i = 0; i < count && i < 4; ++i) objects_.Remove(handles[i]);
  return AddDataObject(false, application, labelBuffer, objectId, valueBuffer, 0xFFFFFFFF);
}

// ---- containers and their objects ----

CK_RV CTokenCSP::LoadObjects() {
  LockGuard guard(*this);
  // The early return applies only once a scan has run while logged in. A scan before login yields
  // no private keys, so a later call after login must walk the containers again.
  if (loadedLoggedIn_) return CKR_OK;
  loadedLoggedIn_ = loggedIn_;
  objectsLoaded_ = true;
  if (context_ == 0) return CKR_OK;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  char name[kMaxContainerName + 1];
  u32 flags = kCryptFirst;
  for (;;) {
    // The call overwrites length with the size it returned, so it is set back to the full capacity
    // for each container.
    u32 length = kMaxContainerName;
    std::memset(name, 0, sizeof name);
    // Any failure ends the walk, including the one the provider reports when no containers are
    // left.
    if (!advapi.CryptGetProvParam(context_, kPpEnumContainers, reinterpret_cast<u8*>(name), &length, flags)) break;
    flags = kCryptNext;
    name[length < kMaxContainerName ? length : kMaxContainerName] = 0;
    if ((modes_ & kCspModeAllContainers) || TokenCspIsOwnContainerName(name)) {
      // The result is ignored on purpose of the loop: one container that can't be opened or
      // exported doesn't keep the rest from loading.
      LoadContainer(name, true);
    } else {
      TraceMessage("TokenCSP - Load container '%s' IGNORED", name);
    }
  }
  return CKR_OK;
}

// Opens the container, exports the public half of its keySpec_ key and adds the objects. The
// certificate is optional and doesn't affect the result. Every path runs to the cleanup at the
// end, so new steps should set rv rather than return.
CK_RV CTokenCSP::LoadContainer(const char* name, bool withCertificate) {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  const char* specName = CapiAlgShortName(keySpec_);
  uintptr_t context = 0;
  WinCryptKey key = 0;
  CK_RV rv = AcquireContext(&context, name, 0);
  if (rv != CKR_OK) {
    TraceMessage("TokenCSP - Failed to open container (%s)", OsGetErrorText(OsGetLastError()));
  } else if (!advapi.CryptGetUserKey(context, keySpec_, &key)) {
    TraceMessage("TokenCSP - Failed to get %s key (%s)", specName, OsGetErrorText(OsGetLastError()));
    rv = CKR_FUNCTION_FAILED;
  }
  CBuffer blob;
  if (rv == CKR_OK) {
    u32 size = 0;
    // The first export asks only for the size, which is bounded before memory is reserved; the
    // second fetches the bytes.
    if (!advapi.CryptExportKey(key, 0, kPublicKeyBlob, 0, nullptr, &size) || size == 0 || size > 0x10000 ||
        blob.SetLength(size) != CKR_OK || !advapi.CryptExportKey(key, 0, kPublicKeyBlob, 0, blob.GetData(), &size)) {
      TraceMessage("TokenCSP - Failed to export %s key (%s)", specName, OsGetErrorText(OsGetLastError()));
      rv = CKR_FUNCTION_FAILED;
    } else {
      // Trims the buffer to what was actually written, which may be less than the size first
      // announced.
      blob.SetLength(size);
    }
  }
  if (rv == CKR_OK) rv = AddKeyObjects(name, blob);
  if (rv == CKR_OK && withCertificate) {
    CBuffer certificate;
    // In this mode the certificate comes from the helper cache, where StoreCertificate puts it,
    // and the provider isn't asked for one.
    if (modes_ & kCspModeExternalCertificate) {
      if (!ReadStoredCertificate(name, certificate)) TraceMessage("TokenCSP - Stored certificate not found");
    } else {
      u32 size = 0;
      if (!advapi.CryptGetKeyParam(key, kKpCertificate, nullptr, &size, 0) || size == 0 || size > 0x100000 ||
          certificate.SetLength(size) != CKR_OK ||
          !advapi.CryptGetKeyParam(key, kKpCertificate, certificate.GetData(), &size, 0)) {
        // A container without a certificate is no failure of the container.
        TraceMessage("TokenCSP - Failed to get %s certificate (%s)", specName, OsGetErrorText(OsGetLastError()));
        certificate.Clear();
      } else {
        certificate.SetLength(size);
      }
    }
    if (certificate.GetLength() != 0) AddCertificateObject(name, certificate);
  }
  // The key handle belongs to the context, so it is destroyed before the context is released.
  if (key != 0) advapi.CryptDestroyKey(key);
  if (context != 0) advapi.CryptReleaseContext(context, 0);
  TraceMessage("TokenCSP - Load container '%s' %s", name != nullptr ? name : "", rv == CKR_OK ? "OK" : "FAILED");
  return rv;
}

// Adds a private key object, only when logged in, and then a public one. The private object
// carries just the public numbers and is marked sensitive and not extractable, as the secret stays
// in the provider. If the public one fails, a private one already added remains.
CK_RV CTokenCSP::AddKeyObjects(const char* container, const CBuffer& blob) {
  CBuffer modulus, exponent;
  u32 bits = 0;
  if (!TokenCspParsePublicKeyBlob(blob.GetData(), blob.GetLength(), modulus, exponent, &bits))
    return CKR_FUNCTION_FAILED;
  const u32 idLength = static_cast<u32>(std::strlen(container));
  for (const bool isPrivate : {true, false}) {
    if (isPrivate && !loggedIn_) continue;
    CAttributes templ;
    CK_RV rv = templ.Allocate(16, 512 + 2 * modulus.GetLength());
    if (rv == CKR_OK) rv = templ.SetUlong(CKA_CLASS, isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_TOKEN, true);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_PRIVATE, isPrivate);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_MODIFIABLE, false);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_LOCAL, true);
    if (rv == CKR_OK && isPrivate) rv = templ.SetBool(CKA_EXTRACTABLE, false);
    if (rv == CKR_OK && isPrivate) rv = templ.SetBool(CKA_SENSITIVE, true);
    if (rv == CKR_OK) rv = templ.SetUlong(CKA_KEY_TYPE, CKK_RSA);
    // The ID is the container name without its terminating zero. GetContainerName reads it back to
    // find the container, and the certificate object uses the same bytes.
    if (rv == CKR_OK) rv = templ.SetValue(CKA_ID, container, idLength);
    if (rv == CKR_OK) rv = templ.SetBuffer(CKA_MODULUS, modulus);
    if (rv == CKR_OK) rv = templ.SetBuffer(CKA_PUBLIC_EXPONENT, exponent);
    if (rv == CKR_OK && !isPrivate) rv = templ.SetUlong(CKA_MODULUS_BITS, bits);
    if (rv == CKR_OK) rv = AddUnique(templ, false, nullptr);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CTokenCSP::AddCertificateObject(const char* container, const CBuffer& certificate) {
  char friendly[256] = {};
  CspGetCertificateFriendlyName(certificate.GetData(), certificate.GetLength(), friendly, sizeof friendly);
  CAttributes templ;
  CK_RV rv = templ.Allocate(12, 512 + certificate.GetLength());
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_TOKEN, true);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_PRIVATE, false);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_MODIFIABLE, false);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  if (rv == CKR_OK) rv = templ.SetValue(CKA_ID, container, static_cast<u32>(std::strlen(container)));
  if (rv == CKR_OK) rv = templ.SetBuffer(CKA_VALUE, certificate);
  if (rv == CKR_OK) rv = templ.SetString(CKA_LABEL, friendly);
  if (rv == CKR_OK) rv = AddUnique(templ, false, nullptr);
  // Registration in the certificate store is an extra: its result is dropped, and the object
  // counts as added either way.
  if (rv == CKR_OK) RegisterCertificate(container, certificate);
  return rv;
}

// ---- stored and registered certificates ----

CK_RV CTokenCSP::StoreCertificate(const char* container, const CBuffer& certificate) {
  char* name = MakeStorageName(container, keySpec_);
  char* text = Base64Encode(certificate.GetData(), certificate.GetLength());
  const u32 stored = name != nullptr && text != nullptr ? HelperCacheSet(name, text) : 1;
  std::free(text);
  std::free(name);
  return stored == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool CTokenCSP::ReadStoredCertificate(const char* container, CBuffer& certificate) {
  certificate.Clear();
  // The key depends on label_ and keySpec_, so both must be the same as when the certificate was
  // stored.
  char* name = MakeStorageName(container, keySpec_);
  if (name == nullptr) return false;
  // The users' stores hold their copies sealed to their owners; the
  // system account's own database is the one it reads.
  char* text = HelperCacheGet(name);
  std::free(name);
  if (text == nullptr) return false;
  u8* bytes = nullptr;
  const int n = Base64Decode(&bytes, text, static_cast<u32>(std::strlen(text)));
  std::free(text);
  const bool found = n > 0 && certificate.SetData(bytes, static_cast<u32>(n)) == CKR_OK;
  std::free(bytes);
  return found;
}

// Having no entry counts as deleted. The certificate is unregistered even if removing the entry
// fails, so the result speaks only for the stored copy.
bool CTokenCSP::DeleteStoredCertificate(const char* container, const CBuffer& certificate) {
  char* name = MakeStorageName(container, keySpec_);
  const bool deleted = name != nullptr && (!StorageHasEntry(name) || HelperCacheSet(name, nullptr) == 0);
  std::free(name);
  UnregisterCertificate(certificate);
  return deleted;
}

bool CTokenCSP::RegisterCertificate(const char* container, const CBuffer& certificate) {
  // The pointer is loaded once, so the checks and the call see the same table even if another one
  // is registered meanwhile.
  const TokenCspStoreCalls* calls = g_storeCalls.load();
  if (OsIsSystemAccount() || providerName_ == nullptr || (modes_ & kCspModeRegisterCertificate) == 0 ||
      calls == nullptr || calls->add == nullptr)
    return false;
  char friendly[256] = {};
  CspGetCertificateFriendlyName(certificate.GetData(), certificate.GetLength(), friendly, sizeof friendly);
  // Joins prefix and container as AcquireContext does, so the registered certificate points to the
  // container that this class opens.
  std::string full = containerPrefix_ != nullptr ? containerPrefix_ : "";
  full += container;
  return calls->add((modes_ & kCspModeMachine) != 0, certificate.GetData(), certificate.GetLength(), providerName_,
                    providerType_, full.c_str(), keySpec_, friendly, number_);
}

// Unlike RegisterCertificate this doesn't test kCspModeRegisterCertificate, so entries can be
// removed even when the mode is off. The friendly name is derived from the same bytes as at
// registration.
void CTokenCSP::UnregisterCertificate(const CBuffer& certificate) {
  const TokenCspStoreCalls* calls = g_storeCalls.load();
  if (providerName_ == nullptr || calls == nullptr || calls->remove == nullptr) return;
  char friendly[256] = {};
  CspGetCertificateFriendlyName(certificate.GetData(), certificate.GetLength(), friendly, sizeof friendly);
  calls->remove((modes_ & kCspModeMachine) != 0, certificate.GetData(), certificate.GetLength(), providerName_,
                friendly);
}

// Walks the handles from 0 until NextHandle returns 0. Only the store entries go; the objects
// themselves stay in objects_.
void CTokenCSP::UnregisterAllCertificates() {
  u32 handle = 0;
  while ((handle = objects_.NextHandle(handle)) != 0) {
    CObject* object = objects_.AcquireObject(handle);
    if (object == nullptr) continue;
    CBuffer value;
    if (object->EqualsUlong(CKA_CLASS, CKO_CERTIFICATE) && object->GetBuffer(CKA_VALUE, value) == CKR_OK)
      UnregisterCertificate(value);
    objects_.Release(handle);
  }
}

// ---- container names ----

char* CTokenCSP::MakeContainerName(const void* bytes, u32 length) {
  if (bytes == nullptr || length == 0) return nullptr;
  const u8* view = static_cast<const u8*>(bytes);
  for (u32 i = 0; i < length; ++i) {
    if (view[i] < 0x20) return nullptr;
  }
  char* name = static_cast<char*>(std::malloc(length + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, view, length);
  name[length] = 0;
  return name;
}

char* CTokenCSP::GetContainerName(CK_OBJECT_HANDLE handle) {
  CObject* object = objects_.AcquireObject(handle);
  if (object == nullptr) return nullptr;
  char* name = nullptr;
  const void* value = nullptr;
  u32 length = 0;
  if (object->EqualsUlong(CKA_CLASS, CKO_DATA)) {
    // For data objects the value itself is taken as the container name. The serial number object
    // is left out, since its printable digits would otherwise pass as one.
    if (!object->EqualsString(CKA_LABEL, kSerialLabel) && object->GetValueRef(CKA_VALUE, &value, &length) == CKR_OK)
      name = MakeContainerName(value, length);
  } else if (object->GetValueRef(CKA_ID, &value, &length) == CKR_OK) {
    name = MakeContainerName(value, length);
  }
  // value refers to memory of the object, so the name has to be copied before this release.
  objects_.Release(handle);
  return name;
}

// A usable CKA_ID in the template decides the container name; a missing or binary one leads to a
// generated name. The caller frees the result.
char* CTokenCSP::GetContainerNameForTemplate(const CAttributes& templ) {
  const void* value = nullptr;
  u32 length = 0;
  if (templ.GetValueRef(CKA_ID, &value, &length) == CKR_OK) {
    if (char* name = MakeContainerName(value, length)) return name;
  }
  return NewContainerName();
}

// The search holds nothing but the ID, so an object of any class with that ID counts as a match.
bool CTokenCSP::IsIdInUse(const char* id) {
  CAttributes search;
  search.Allocate(2, 64 + static_cast<u32>(std::strlen(id)));
  search.SetValue(CKA_ID, id, static_cast<u32>(std::strlen(id)));
  return objects_.HasMatch(search);
}

// Builds a 36-character name in 8-4-4-4-12 form from the formatted version, the hardware version
// and the UTC time. With hardware 1.0 at 14:07:09 on 5 March 2024 the part after the first eight
// characters is -0100-2024-0305-140709000000.
char* CTokenCSP::NewContainerName() {
  char version[16] = {};
  HelperFormatVersion(4, false, version, sizeof version);
  std::string packed = version;
  // Fills a short version with zeros up to eight characters, which keeps the dashes at the places
  // TokenCspIsOwnContainerName checks.
  packed.resize(8, '0');
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[64];
  std::snprintf(name, sizeof name, "%.8s-%02u%02u-%04d-%02d%02d-%02d%02d%02d000000", packed.c_str(),
                tokenInfo_.hardwareVersion.major % 100u, tokenInfo_.hardwareVersion.minor % 100u,
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return Dup(name);
}

// Produces the blob that AddDataObjectFromBlob reads. Only application, label, object ID and value
// are carried; the private flag and position must be supplied again on loading. An object without
// a value gives CKR_TEMPLATE_INCOMPLETE.
CK_RV CTokenCSP::EncodeDataObjectFromObject(CK_OBJECT_HANDLE handle, CBuffer& out) {
  CObject* object = objects_.AcquireObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  CBuffer application, label, objectId, value;
  CK_RV rv = ValueOf(*object, CKA_APPLICATION, application);
  if (rv == CKR_OK) rv = ValueOf(*object, CKA_LABEL, label);
  if (rv == CKR_OK) rv = ValueOf(*object, CKA_OBJECT_ID, objectId);
  if (rv == CKR_OK) rv = ValueOf(*object, CKA_VALUE, value);
  // The four values are copies by now, so the object can be released before encoding.
  objects_.Release(handle);
  if (rv == CKR_OK) rv = TokenCspEncodeDataObject(application, label, objectId, value, out);
  return rv;
}

// Rebuilds modes_ from the named section, using a key's fallback where it isn't set. With no
// settings at all only kCspModeAllContainers and kCspModeSingleSignOn are on. LoadProviderInfo
// also assigns modes_ from its argument, so the later of the two calls decides.
void CTokenCSP::ReadModes(CConfig* config, const char* section) {
  struct Mode {
    u32 bit;
    const char* key;
    bool fallback;
  };
  static const Mode kModes[] = {
      {kCspModePinPad, "ModePinPad", false},
      {kCspModeExternalCertificate, "ModeExternalCertificate", false},
      {kCspModeMachine, "ModeMachine", false},
      {kCspModeForcePinPad, "ModeForcePinPad", false},
      {kCspModeRegisterCertificate, "ModeRegisterCertificate", false},
      {kCspModeDeleteAtNew, "ModeDeleteAtNew", false},
      {kCspModeAllContainers, "ModeAllContainers", true},
      {kCspModeReadOnly, "ModeReadOnly", false},
      {kCspModeSingleSignOn, "SingleSignOn", true},
  };
  modes_ = 0;
  for (const Mode& mode : kModes) {
    bool on = mode.fallback;
    if (config != nullptr) {
      on = config->GetBoolDefault(section, mode.key, mode.fallback);
    } else if (!GetConfigBool(section, mode.key, &on, false)) {
      // The fallback is put back in case the failed lookup has written to on.
      on = mode.fallback;
    }
    if (on) modes_ |= mode.bit;
  }
}
