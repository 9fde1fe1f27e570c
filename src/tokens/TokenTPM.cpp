// CTokenTPM: connection, minidriver calls, card files, token information,
// login, PIN handling and the administration of the card's instance.
#include "tokens/TokenTPM.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/NameTables.h"
#include "system/LoadPCSC.h"
#include "system/OsError.h"
#include "system/OsModule.h"
#include "system/Protect.h"
#include "tokens/TpmAdmin.h"
#include "tokens/VscAdmin.h"

namespace {

constexpr const char* kSection = "TokenTPM";
constexpr char kProvider[] = "Microsoft Smart Card Key Storage Provider";
constexpr u32 kNteFail = 0x80090020;
constexpr u32 kAdminKeyLength = 24;
constexpr u32 kChangePin = 2;            // PIN_CHANGE_FLAG_CHANGEPIN
constexpr u32 kChallengeResponse = 1;    // CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE
constexpr u32 kSerialLength = 16;
constexpr CK_FLAGS kMechanismHardware = 0x1;  // CKF_HW

void* CardAlloc(size_t size) { return std::calloc(1, size ? size : 1); }
void* CardRealloc(void* address, size_t size) { return std::realloc(address, size ? size : 1); }
void CardFree(void* address) { std::free(address); }

void PadCopy(u8* field, u32 size, const char* text) {
  std::memset(field, ' ', size);
  const u32 n = text ? static_cast<u32>(std::strlen(text)) : 0;
  std::memcpy(field, text, n < size ? n : size);
}

const char* StatusText(u32 status) { return status == 0 ? "OK" : OsGetErrorText(status); }

u32 ReadNumber(CConfig* config, const char* key, u32 fallback) {
  if (config) return config->GetDwordDefault(kSection, key, fallback);
  u32 value = 0;
  return GetConfigNumber(kSection, key, &value, false) ? value : fallback;
}

bool ReadBool(CConfig* config, const char* key, bool fallback) {
  if (config) return config->GetBoolDefault(kSection, key, fallback);
  bool value = fallback;
  return GetConfigBool(kSection, key, &value, false) ? value : fallback;
}

std::string ReadText(CConfig* config, const char* key) {
  char* text = config ? config->GetStringDup(kSection, key, nullptr, false) : GetConfigStringDup(kSection, key, false);
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

// A secret setting, plain when `plain` says so, else in the configuration's
// protected form. Neither form reaches a trace.
std::string ReadSecretSetting(const char* key, bool (*plain)(const std::string&)) {
  std::string value = ReadText(nullptr, key);
  if (value.empty() || plain(value)) return value;
  std::string buffer(value.size() + 64, '\0');
  std::memcpy(buffer.data(), value.data(), value.size());
  std::fill(value.begin(), value.end(), '\0');
  value.clear();
  if (ProtectText(false, kSection, buffer.data(), static_cast<u32>(buffer.size()), true)) value = buffer.c_str();
  SecureWipe(buffer.data(), static_cast<u32>(buffer.size()));
  return value;
}

bool IsHexKey(const std::string& text) {
  return text.size() == 48 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool IsDigits(const std::string& text) {
  return text.size() <= 8 && text.find_first_not_of("0123456789") == std::string::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool DecodeHex(const std::string& text, CBuffer& out) {
  out.Clear();
  if (text.size() % 2) return false;
  if (out.SetLength(static_cast<u32>(text.size() / 2)) != CKR_OK) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.GetData()[i / 2] = static_cast<u8>(high << 4 | low);
  }
  return true;
}

// Reverses the GUID's first three fields (4, 2 and 2 bytes) in place.
void SwapGuidFields(u8 id[16]) {
  auto reverse = [](u8* at, u32 n) {
    for (u32 i = 0; i < n / 2; ++i) std::swap(at[i], at[n - 1 - i]);
  };
  reverse(id, 4);
  reverse(id + 4, 2);
  reverse(id + 6, 2);
}

}  // namespace

// ---- card identifier and container map ----

std::string TpmFormatCardIdentifier(const u8 identifier[16]) {
  u8 id[16];
  std::memcpy(id, identifier, 16);
  SwapGuidFields(id);
  char text[33];
  for (u32 i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[i]);
  u32 zeros = 0;
  while (zeros < 32 && text[zeros] == '0') ++zeros;
  if (zeros >= 13) return std::string(text + (zeros > 28 ? 28 : zeros));
  return std::string(text);
}

bool TpmParseCardIdentifier(const char* text, u8 identifier[16]) {
  if (!text) return false;
  const size_t n = std::strlen(text);
  if (n == 0 || n > 32) return false;
  char padded[33];
  std::memset(padded, '0', 32);
  padded[32] = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    padded[32 - n + i] = c;
  }
  for (u32 i = 0; i < 16; ++i) identifier[i] = static_cast<u8>(HexValue(padded[2 * i]) << 4 | HexValue(padded[2 * i + 1]));
  SwapGuidFields(identifier);
  return true;
}

bool TpmNextContainerKey(const u8* map, u32 length, u32* iterator, TpmContainerKey* key) {
  for (;;) {
    const u32 index = *iterator >> 1;
    const bool signature = (*iterator & 1) != 0;
    if (map == nullptr || static_cast<u64>(index + 1) * kMdContainerRecordSize > length) return false;
    ++*iterator;
    MdContainerRecord record;
    record.Parse(map + index * kMdContainerRecordSize, kMdContainerRecordSize);
    const u32 bits = record.KeyBits(signature ? kMdKeySpecSignature : kMdKeySpecExchange);
    if (bits == 0) continue;
    key->index = index;
    key->bits = bits;
    const u32 curve = bits == 256 ? 0 : bits == 384 ? 1 : bits == 521 ? 2 : 3;
    if (signature) {
      key->spec = curve < 3 ? 3 + curve : 2;
    } else {
      key->spec = curve < 3 ? 6 + curve : 1;
    }
    key->valid = record.IsValid();
    key->name = record.NameBytes();
    return true;
  }
}

// ---- lifecycle ----

CTokenTPM::CTokenTPM() {
  section_ = kSection;
  appliesMechanismParameters_ = true;
  modes_ = 0;
}

CTokenTPM::~CTokenTPM() { CTokenTPM::Finalize(); }

CK_RV CTokenTPM::Finalize() {
  LockGuard guard(*this);
  Disconnect();
  ssoPassword_.Erase();
  return CTokenCSP::Finalize();
}

CK_RV CTokenTPM::Reinitialize(CConfig* config) {
  LockGuard guard(*this);
  char* labels = TpmListReaderLabels(config);
  const std::string label = label_ ? label_ : "";
  const std::string wrapped = std::string(";") + (labels ? labels : "") + ";";
  std::free(labels);
  if (label.empty() || wrapped.find(";" + label + ";") == std::string::npos) return CKR_DEVICE_REMOVED;
  const u32 slot = number_;
  Finalize();
  return Load(config, slot, label.c_str(), nullptr);
}

CK_RV CTokenTPM::GetTokenInfo(CK_TOKEN_INFO* info) { return CToken::GetTokenInfo(info); }

CK_RV CTokenTPM::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) {
  const CK_RV rv = CToken::GetMechanismInfo(mechanism, info);
  if (rv != CKR_OK || !info) return rv;
  const char* name = Pkcs11MechanismName(static_cast<u32>(mechanism));
  if (name && std::strstr(name, "_RSA")) {
    if (rsaSizes_.dwMinimumBitlen) info->ulMinKeySize = rsaSizes_.dwMinimumBitlen;
    if (rsaSizes_.dwMaximumBitlen) info->ulMaxKeySize = rsaSizes_.dwMaximumBitlen;
    info->flags |= kMechanismHardware;
  } else if (name && std::strstr(name, "_EC")) {
    if (eccMinimum_) info->ulMinKeySize = eccMinimum_;
    if (eccMaximum_) info->ulMaxKeySize = eccMaximum_;
    info->flags |= kMechanismHardware;
  }
  return rv;
}

bool CTokenTPM::IsUserLoggedIn() { return loginState_ == 1; }

char* CTokenTPM::MakeContainerName(const void* bytes, u32 length) {
  if (!bytes || length == 0) return nullptr;
  char* name = static_cast<char*>(std::malloc(length + 1));
  if (!name) return nullptr;
  std::memcpy(name, bytes, length);
  name[length] = 0;
  return name;
}

// ---- connection ----

bool CTokenTPM::FindInstance() {
  TpmReaderInfo info;
  if (!label_ || !TpmFindReader(label_, &info)) return false;
  reader_ = info.reader;
  deviceId_ = info.deviceId;
  modulePath_ = info.module;
  atr_ = info.atr;
  char* wide = nullptr;
  cardName_.clear();
  char16_t* units = nullptr;
  Utf8ToWide(info.cardName.c_str(), &units);
  if (units) cardName_ = units;
  std::free(units);
  std::free(wide);
  std::free(containerPrefix_);
  const std::string prefix = "\\\\.\\" + reader_ + "\\";
  containerPrefix_ = strdup(prefix.c_str());
  return true;
}

bool CTokenTPM::Connect() {
  if (label_ && reader_.empty()) FindInstance();
  if (reader_.empty()) return false;
  CLoadPCSC& pcsc = LoadPcsc();
  if (!pcscContext_ &&
      pcsc.SCardEstablishContext(nullptr, SCARD_SCOPE_USER, nullptr, nullptr, &pcscContext_) != SCARD_S_SUCCESS)
    pcscContext_ = 0;
  if (pcscContext_ && !card_) {
    PcscDword protocol = 0;
    if (pcsc.SCardConnect(nullptr, pcscContext_, reader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &card_,
                          &protocol) != SCARD_S_SUCCESS)
      card_ = 0;
  }
  if (!library_ && !modulePath_.empty() && pcscContext_ && card_) {
    library_ = OsLoadLibrary(modulePath_.c_str());
    auto acquire = library_ ? reinterpret_cast<u32 (*)(CARD_DATA*, u32)>(OsGetProcAddress(library_, "CardAcquireContext"))
                            : nullptr;
    std::memset(&cardData_, 0, sizeof cardData_);
    cardData_.dwVersion = kCardDataVersionSeven;
    cardData_.pbAtr = reinterpret_cast<u8*>(atr_.data());
    cardData_.cbAtr = static_cast<u32>(atr_.size());
    cardData_.pwszCardName = cardName_.data();
    cardData_.pfnCspAlloc = CardAlloc;
    cardData_.pfnCspReAlloc = CardRealloc;
    cardData_.pfnCspFree = CardFree;
    cardData_.hSCardCtx = pcscContext_;
    cardData_.hScard = card_;
    const u32 status = acquire ? acquire(&cardData_, 0) : kNteFail;
    if (status != 0) {
      if (library_) OsFreeLibrary(library_);
      library_ = nullptr;
      modulePath_.clear();
      std::memset(&cardData_, 0, sizeof cardData_);
    }
    TraceMessage("TokenTPM - Connect '%s' %s", reader_.c_str(), status == 0 ? "OK" : "FAILED");
    if (status == 0) DumpCardFiles();
  }
  return pcscContext_ && card_ && library_;
}

void CTokenTPM::Disconnect() {
  ClearObjects(true);
  CLoadPCSC& pcsc = LoadPcsc();
  if (library_ && cardData_.pfnCardDeleteContext) cardData_.pfnCardDeleteContext(&cardData_);
  if (card_) pcsc.SCardDisconnect(nullptr, card_, SCARD_LEAVE_CARD);
  if (pcscContext_) pcsc.SCardReleaseContext(nullptr, pcscContext_);
  card_ = 0;
  pcscContext_ = 0;
  std::memset(&cardData_, 0, sizeof cardData_);
  cardcf_ = MdCacheFile();
  cardcfRead_ = false;
  std::memset(&rsaSizes_, 0, sizeof rsaSizes_);
  if (library_) {
    TraceMessage("TokenTPM - Closed '%s'", reader_.c_str());
    OsFreeLibrary(library_);
  }
  library_ = nullptr;
  deviceId_.clear();
  reader_.clear();
  modulePath_.clear();
  atr_.clear();
  cardName_.clear();
}

void CTokenTPM::ClearObjects(bool resetLogin) {
  if (resetLogin) {
    loginState_ = 0;
    loggedIn_ = false;
    ssoPassword_.Erase();
  }
  objects_.RemoveAllObjects();
  objectsLoaded_ = false;
  loadedLoggedIn_ = false;
}

CK_RV CTokenTPM::MapCardError(u32 status) {
  lastStatus_ = status;
  switch (status) {
    case 0: return CKR_OK;
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_W_REMOVED_CARD:
      Disconnect();
      return CKR_FUNCTION_FAILED;
    case SCARD_W_WRONG_CHV: return CKR_PIN_INCORRECT;
    case SCARD_W_CHV_BLOCKED: return CKR_PIN_LOCKED;
    default: return CKR_FUNCTION_FAILED;
  }
}

bool CTokenTPM::CheckWritable() {
  if (modes_ & kCspModeReadOnly) {
    TraceMessage("TokenTPM - Access is read-only");
    return false;
  }
  return true;
}

// ---- card files ----

CK_RV CTokenTPM::ReadFile(const char* directory, const char* file, CBuffer& data) {
  data.Clear();
  if (!cardData_.pfnCardReadFile) return MapCardError(kNteFail);
  TraceMessage("TokenTPM - CardReadFile '/%s%s%s' ...", directory ? directory : "", directory ? "/" : "", file);
  u8* bytes = nullptr;
  u32 length = 0;
  const u32 status = cardData_.pfnCardReadFile(&cardData_, const_cast<char*>(directory), const_cast<char*>(file), 0,
                                               &bytes, &length);
  TraceMessage("TokenTPM - CardReadFile '/%s%s%s' ... %s", directory ? directory : "", directory ? "/" : "", file,
               StatusText(status));
  CK_RV rv = MapCardError(status);
  if (rv == CKR_OK && data.SetData(bytes, bytes ? length : 0) != CKR_OK) rv = CKR_HOST_MEMORY;
  std::free(bytes);
  return rv;
}

CK_RV CTokenTPM::WriteFile(const char* directory, const char* file, const CBuffer& data) {
  if (!cardData_.pfnCardWriteFile) return MapCardError(kNteFail);
  TraceMessage("TokenTPM - CardWriteFile '/%s%s%s' ...", directory ? directory : "", directory ? "/" : "", file);
  const u32 status = cardData_.pfnCardWriteFile(&cardData_, const_cast<char*>(directory), const_cast<char*>(file), 0,
                                                const_cast<u8*>(data.GetData()), data.GetLength());
  TraceMessage("TokenTPM - CardWriteFile '/%s%s%s' ... %s", directory ? directory : "", directory ? "/" : "", file,
               StatusText(status));
  return MapCardError(status);
}

CK_RV CTokenTPM::ReadContainerMap(CBuffer& map) { return ReadFile("mscp", "cmapfile", map); }
CK_RV CTokenTPM::WriteContainerMap(const CBuffer& map) { return WriteFile("mscp", "cmapfile", map); }

bool CTokenTPM::CheckUpdateCounter() {
  if (challengeOutstanding_) return false;
  CBuffer file;
  MdCacheFile read;
  if (ReadFile(nullptr, "cardcf", file) != CKR_OK || !read.Parse(file.GetData(), file.GetLength())) {
    TraceMessage("TokenTPM - Unable to read update counter");
    ClearObjects(false);
    return true;
  }
  bool changed = false;
  if (!cardcfRead_ || read != cardcf_) {
    changed = cardcfRead_;
    cardcf_ = read;
    cardcfRead_ = true;
    TraceMessage("TokenTPM - Get update counter %.2X %.4X %.4X", cardcf_.pinsFreshness, cardcf_.containersFreshness,
                 cardcf_.filesFreshness);
  }
  UpdateCounterObject();
  if (changed) ClearObjects(false);
  return changed;
}

void CTokenTPM::BumpUpdateCounter(bool pins, bool containers, bool files) {
  CBuffer file;
  MdCacheFile counter;
  if (ReadFile(nullptr, "cardcf", file) != CKR_OK || !counter.Parse(file.GetData(), file.GetLength())) return;
  counter.Bump(pins, containers, files);
  counter.Serialize(file.GetData());
  if (WriteFile(nullptr, "cardcf", file) != CKR_OK) return;
  cardcf_ = counter;
  cardcfRead_ = true;
  TraceMessage("TokenTPM - Set update counter %.2X %.4X %.4X", counter.pinsFreshness, counter.containersFreshness,
               counter.filesFreshness);
  UpdateCounterObject();
}

void CTokenTPM::UpdateCounterObject() {
  if (!cardcfRead_) return;
  u8 bytes[kMdCacheFileSize];
  cardcf_.Serialize(bytes);
  char hex[2 * kMdCacheFileSize + 1];
  for (u32 i = 0; i < kMdCacheFileSize; ++i) std::snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
  AddNamedValue("UpdateCount", hex);
}

bool CTokenTPM::PollChange() {
  LockGuard guard(*this);
  if (!Connect()) return false;
  return CheckUpdateCounter();
}

// ---- token information ----

CK_RV CTokenTPM::Load(CConfig* config, u32 slotId, const char* name, const SoftTokenRequest* request) {
  LockGuard guard(*this);
  TraceMessage("TokenTPM - Load '%s' ...", name ? name : "");
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (name && VscIsValidTokenLabel(name, true) && std::strlen(name) < 32) {
    std::free(label_);
    label_ = strdup(name);
    rv = label_ ? CToken::Initialize(config, slotId) : CKR_HOST_MEMORY;
    if (rv == CKR_OK) PadCopy(tokenInfo_.label, sizeof tokenInfo_.label, label_);
    if (rv == CKR_OK && FindInstance()) {
      std::free(providerName_);
      providerName_ = strdup(kProvider);
      const char* file = std::strrchr(modulePath_.c_str(), '/');
      TraceMessage("TokenTPM - Found '%s' '%s' '%s'", deviceId_.c_str(), reader_.c_str(),
                   file ? file + 1 : modulePath_.c_str());
      rv = LoadTpmTokenInfo(config);
      if (rv == CKR_OK) LoadSingleSignOn(kSection, config);
    } else if (rv == CKR_OK && !request) {
      rv = CKR_FUNCTION_FAILED;
    }
    if (request) rv = CreateInstance(request, name);
  }
  TraceMessage("TokenTPM - Load '%s' %s", name ? name : "", rv == CKR_OK ? "OK" : "FAILED");
  return rv;
}

CK_RV CTokenTPM::LoadTpmTokenInfo(CConfig* config) {
  PadCopy(tokenInfo_.model, sizeof tokenInfo_.model, "TPM");
  PadCopy(tokenInfo_.manufacturerID, sizeof tokenInfo_.manufacturerID, "");
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  ReadSerialNumber();
  ReadVendorInfo();
  CheckUpdateCounter();
  tokenInfo_.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  tokenInfo_.ulMinPinLen = ReadNumber(config, "PinMinLen", 2);
  tokenInfo_.ulMaxPinLen = ReadNumber(config, "PinMaxLen", 64);
  ReadModes(config, kSection);
  allowManageSend_ = ReadBool(config, "AllowManageSend", true);
  ReadKeySizes();
  return CKR_OK;
}

void CTokenTPM::ReadVendorInfo() {
  CLoadPCSC& pcsc = LoadPcsc();
  u8 buffer[64] = {};
  PcscDword length = sizeof buffer;
  if (card_ && pcsc.SCardGetAttrib(nullptr, card_, 0x10100, buffer, &length) == SCARD_S_SUCCESS && length <= 32) {
    TraceMessage("TokenTPM - Vendor name '%.*s'", static_cast<int>(length), buffer);
    std::string name(reinterpret_cast<const char*>(buffer), length);
    PadCopy(tokenInfo_.manufacturerID, sizeof tokenInfo_.manufacturerID, name.c_str());
  }
  length = sizeof buffer;
  if (card_ && pcsc.SCardGetAttrib(nullptr, card_, 0x10101, buffer, &length) == SCARD_S_SUCCESS &&
      length <= sizeof buffer)
    TraceMessage("TokenTPM - Vendor type '%.*s'", static_cast<int>(length), buffer);
  length = 4;
  u8 version[4] = {};
  if (card_ && pcsc.SCardGetAttrib(nullptr, card_, 0x10102, version, &length) == SCARD_S_SUCCESS && length == 4) {
    const u32 value = version[0] | version[1] << 8 | version[2] << 16 | static_cast<u32>(version[3]) << 24;
    TraceMessage("TokenTPM - Vendor version %.2u.%.2u.%.4u", value >> 24, (value >> 16) & 0xFF, value & 0xFFFF);
    tokenInfo_.hardwareVersion = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16)};
  } else {
    tokenInfo_.hardwareVersion = {static_cast<u8>(cardData_.dwVersion), 0};
  }
}

void CTokenTPM::ReadSerialNumber() {
  std::memset(tokenInfo_.serialNumber, ' ', sizeof tokenInfo_.serialNumber);
  u8 id[16] = {};
  u32 length = 0;
  u32 status = kNteFail;
  if (cardData_.pfnCardGetProperty) {
    TraceMessage("TokenTPM - CardGetProperty 'Card Identifier' ...");
    status = cardData_.pfnCardGetProperty(&cardData_, u"Card Identifier", id, sizeof id, &length, 0);
    TraceMessage("TokenTPM - CardGetProperty 'Card Identifier' ... %s", StatusText(status));
  }
  if (MapCardError(status) != CKR_OK || length != sizeof id) {
    tokenInfo_.serialNumber[0] = '0';
    return;
  }
  const std::string text = TpmFormatCardIdentifier(id);
  AddNamedValue("TokenSerialNumber", text.c_str());
  const std::string tail = text.size() > kSerialLength ? text.substr(text.size() - kSerialLength) : text;
  PadCopy(tokenInfo_.serialNumber, sizeof tokenInfo_.serialNumber, tail.c_str());
}

CK_RV CTokenTPM::SetCardIdentifier(const char* text) {
  u8 id[16];
  if (!text || !TpmParseCardIdentifier(text, id)) return CKR_ARGUMENTS_BAD;
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  u32 status = kNteFail;
  TraceMessage("TokenTPM - CardSetProperty 'Card Identifier' ...");
  if (cardData_.pfnCardSetProperty)
    status = cardData_.pfnCardSetProperty(&cardData_, u"Card Identifier", id, sizeof id, 0);
  TraceMessage("TokenTPM - CardSetProperty 'Card Identifier' ... %s", StatusText(status));
  const CK_RV rv = MapCardError(status);
  if (rv == CKR_OK) {
    const std::string shown(text, std::min<size_t>(std::strlen(text), kSerialLength));
    PadCopy(tokenInfo_.serialNumber, sizeof tokenInfo_.serialNumber, shown.c_str());
  }
  return rv;
}

const char* CTokenTPM::GetDescription() const { return reader_.empty() ? nullptr : reader_.c_str(); }

void CTokenTPM::DumpCardFiles() {
  // Every file's bytes reach the trace: only when diagnosing.
  if (!DiagnosticMode() || !TraceIsMessageOn()) return;
  DumpFiles(nullptr);
  DumpFiles("mscp");
}

void CTokenTPM::DumpFiles(const char* directory) {
  if (!cardData_.pfnCardEnumFiles) return;
  char* names = nullptr;
  u32 length = 0;
  TraceMessage("TokenTPM - CardEnumFiles '/%s' ...", directory ? directory : "");
  const u32 status = cardData_.pfnCardEnumFiles(&cardData_, const_cast<char*>(directory), &names, &length, 0);
  TraceMessage("TokenTPM - CardEnumFiles '/%s' ... %s", directory ? directory : "", StatusText(status));
  if (MapCardError(status) != CKR_OK || !names) {
    std::free(names);
    return;
  }
  // A list of NUL-ended names ending in an empty one; a list without its
  // last NUL stops at its end.
  for (u32 at = 0; at < length && names[at];) {
    const u32 size = static_cast<u32>(strnlen(names + at, length - at));
    const std::string file(names + at, size);
    at += size + 1;
    CBuffer data;
    if (ReadFile(directory, file.c_str(), data) != CKR_OK) continue;
    if (directory) {
      TraceMessage("TokenTPM - File /%s/%s %u bytes", directory, file.c_str(), data.GetLength());
    } else {
      TraceMessage("TokenTPM - File /%s %u bytes", file.c_str(), data.GetLength());
    }
    const std::string dump = std::string("tpm_") + (directory ? std::string(directory) + "_" : "") + file + ".bin";
    if (data.GetLength() != 0 && dump.size() < 32) TraceDumpData(dump.c_str(), data.GetData(), data.GetLength());
  }
  std::free(names);
}

void CTokenTPM::ReadKeySizes() {
  std::memset(&rsaSizes_, 0, sizeof rsaSizes_);
  eccMinimum_ = eccMaximum_ = 0;
  auto sizes = [this](u32 spec, CARD_KEY_SIZES* out) {
    if (!cardData_.pfnCardGetProperty) return false;
    u32 length = 0;
    out->dwVersion = CARD_KEY_SIZES_CURRENT_VERSION;
    const u32 status = cardData_.pfnCardGetProperty(&cardData_, u"Key Sizes", reinterpret_cast<u8*>(out), sizeof *out,
                                                    &length, spec);
    return status == 0 && length == sizeof *out;
  };
  if (!sizes(2, &rsaSizes_)) std::memset(&rsaSizes_, 0, sizeof rsaSizes_);
  if (rsaSizes_.dwMinimumBitlen || rsaSizes_.dwMaximumBitlen) {
    TraceMessage("TokenTPM - Algortihm RSA available (%u - %u bits)", rsaSizes_.dwMinimumBitlen,
                 rsaSizes_.dwMaximumBitlen);
  } else {
    RemoveMechanisms("_RSA");
    TraceMessage("TokenTPM - Algortihm RSA missing");
  }
  CARD_KEY_SIZES ecc{};
  if (cardData_.pfnCardConstructDHAgreement && sizes(3, &ecc)) {
    eccMinimum_ = eccMaximum_ = 256;
    if (sizes(4, &ecc)) eccMaximum_ = 384;
    if (sizes(5, &ecc)) eccMaximum_ = 521;
  }
  if (eccMinimum_) {
    TraceMessage("TokenTPM - Algortihm ECC available (%u - %u bits)", eccMinimum_, eccMaximum_);
  } else {
    RemoveMechanisms("_EC");
    TraceMessage("TokenTPM - Algortihm ECC missing");
  }
}

// ---- login ----

bool CTokenTPM::CheckPinFormat(u32 userType, const CBuffer& pin, CBuffer& value) {
  if (value.Assign(pin) != CKR_OK) return false;
  if (userType != CKU_SO) return true;
  if (pin.GetLength() == 2 + 2 * kAdminKeyLength && pin.GetData()[0] == '0' &&
      (pin.GetData()[1] == 'x' || pin.GetData()[1] == 'X')) {
    const std::string hex(reinterpret_cast<const char*>(pin.GetData()) + 2, 2 * kAdminKeyLength);
    if (!DecodeHex(hex, value)) value.Assign(pin);
  }
  if (value.GetLength() != kAdminKeyLength) {
    TraceMessage("TokenTPM - Value for SO PIN must be a 3DES key (current %u bytes)", value.GetLength());
    value.Erase();
    return false;
  }
  return true;
}

void CTokenTPM::UpdatePinFlags(CK_RV result, bool user, u32 attempts) {
  const CK_FLAGS finalTry = user ? CKF_USER_PIN_FINAL_TRY : CKF_SO_PIN_FINAL_TRY;
  const CK_FLAGS countLow = user ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
  const CK_FLAGS locked = user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
  CK_FLAGS flags = 0;
  if (result == CKR_OK || result == CKR_PIN_INCORRECT) {
    if (attempts == 1) flags = finalTry;
    if (attempts == 2) flags = countLow;
  } else if (result == CKR_PIN_LOCKED) {
    flags = locked;
  } else {
    return;
  }
  tokenInfo_.flags = (tokenInfo_.flags & ~(finalTry | countLow | locked)) | flags;
}

CK_RV CTokenTPM::AdminChallengeResponse(const CBuffer& key, CBuffer& response) {
  if (!cardData_.pfnCardGetChallenge) return MapCardError(kNteFail);
  u8* challenge = nullptr;
  u32 length = 0;
  TraceMessage("TokenTPM - CardGetChallenge ...");
  const u32 status = cardData_.pfnCardGetChallenge(&cardData_, &challenge, &length);
  TraceMessage("TokenTPM - CardGetChallenge ... %s", StatusText(status));
  CK_RV rv = MapCardError(status);
  if (rv != CKR_OK || !challenge || length == 0 || length % 8) {
    TraceMessage("TokenTPM - Generate challenge failed");
    std::free(challenge);
    return rv == CKR_OK ? CKR_FUNCTION_FAILED : rv;
  }
  u8 iv[8] = {};
  if (DesCrypt(challenge, length, key.GetData(), kAdminKeyLength, true, true, iv) != 0 ||
      response.SetData(challenge, length) != CKR_OK) {
    TraceMessage("TokenTPM - Encrypt challenge failed");
    rv = CKR_FUNCTION_FAILED;
  }
  std::free(challenge);
  return rv;
}

CK_RV CTokenTPM::Login(CK_USER_TYPE userType, const CBuffer& pin) {
  LockGuard guard(*this);
  if (userType >= 2) {
    TraceMessage("TokenTPM - User type not supported");
    return CKR_USER_TYPE_INVALID;
  }
  CBuffer value;
  if (!CheckPinFormat(static_cast<u32>(userType), pin, value)) return CKR_PIN_INVALID;
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = CKR_FUNCTION_FAILED;
  u32 attempts = 0xFFFFFFFF;
  if (userType == CKU_USER) {
    u32 status = kNteFail;
    if (cardData_.pfnCardAuthenticateEx) {
      TraceMessage("TokenTPM - CardAuthenticateEx ...");
      status = cardData_.pfnCardAuthenticateEx(&cardData_, ROLE_USER, 0, value.GetData(), value.GetLength(), nullptr,
                                               nullptr, &attempts);
      TraceMessage("TokenTPM - CardAuthenticateEx ... %s", StatusText(status));
    }
    rv = MapCardError(status);
    if (rv == CKR_PIN_INCORRECT && attempts == 0) rv = CKR_PIN_LOCKED;
    if (rv == CKR_OK) {
      loginState_ = 1;
      loggedIn_ = true;
      loginUser_ = CKU_USER;
      if (IsSsoEnabled()) StoreSsoPassword(&value);
      ssoPassword_.Assign(value);
    }
    UpdatePinFlags(rv, true, attempts);
  } else {
    CBuffer response;
    rv = AdminChallengeResponse(value, response);
    if (rv == CKR_OK) {
      u32 status = kNteFail;
      if (cardData_.pfnCardAuthenticateChallenge) {
        TraceMessage("TokenTPM - CardAuthenticateChallenge ...");
        status = cardData_.pfnCardAuthenticateChallenge(&cardData_, response.GetData(), response.GetLength(),
                                                        &attempts);
        TraceMessage("TokenTPM - CardAuthenticateChallenge ... %s", StatusText(status));
      }
      rv = MapCardError(status);
      if (rv != CKR_OK) TraceMessage("TokenTPM - Authenticate challenge failed");
      if (rv == CKR_PIN_INCORRECT && attempts == 0) rv = CKR_PIN_LOCKED;
    }
    if (rv == CKR_OK) {
      loginState_ = 2;
      loginUser_ = CKU_SO;
    }
    UpdatePinFlags(rv, false, attempts);
    response.Erase();
  }
  value.Erase();
  if (rv == CKR_OK) LoadObjects();
  return rv;
}

CK_RV CTokenTPM::Logout() {
  CTokenCSP::Logout();
  LockGuard guard(*this);
  if (loginState_ != 0 && library_ && cardData_.pfnCardDeauthenticateEx) {
    TraceMessage("TokenTPM - CardDeauthenticateEx ...");
    const u32 status = cardData_.pfnCardDeauthenticateEx(&cardData_, PinSetOf(loginState_ == 2 ? ROLE_ADMIN : ROLE_USER), 0);
    TraceMessage("TokenTPM - CardDeauthenticateEx ... %s", StatusText(status));
    if (MapCardError(status) != CKR_OK) TraceMessage("TokenTPM - Deauthenticate failed");
  }
  loginState_ = 0;
  ssoPassword_.Erase();
  return CKR_OK;
}

bool CTokenTPM::IsSsoEnabled() { return (modes_ & kCspModeSingleSignOn) != 0 && ssoActive_; }

bool CTokenTPM::TrySsoLogin(const CBuffer* pin) {
  CBuffer password;
  if (!GetSsoPassword(password) || password.GetLength() == 0) return false;
  if (pin && pin->GetLength() != 0 && !pin->IsEqual(password)) return false;
  const bool ok = Login(CKU_USER, password) == CKR_OK;
  password.Erase();
  return ok;
}

bool CTokenTPM::IsLoggedIn(u32 userType, const CBuffer* pin) {
  LockGuard guard(*this);
  if (Connect()) CheckUpdateCounter();
  if (userType == kNoUser) userType = loginState_ == 2 ? CKU_SO : CKU_USER;
  if (userType == CKU_SO) return loginState_ == 2;
  if (loginState_ == 2) return false;
  if (IsSsoEnabled() && loginState_ != 1) {
    if (TrySsoLogin(pin)) return true;
    loginState_ = 0;
    loggedIn_ = false;
    objects_.RemoveMatchingBool(CKA_PRIVATE, 1);
    loadedLoggedIn_ = false;
    return false;
  }
  return loginState_ == 1;
}

CK_RV CTokenTPM::SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  if (userType == kNoUser) userType = loginState_ == 2 ? CKU_SO : CKU_USER;
  if (userType >= 2) {
    TraceMessage("TokenTPM - User type not supported");
    return CKR_USER_TYPE_INVALID;
  }
  CBuffer oldValue, newValue;
  if (!CheckPinFormat(static_cast<u32>(userType), oldPin, oldValue) ||
      !CheckPinFormat(static_cast<u32>(userType), newPin, newValue))
    return CKR_PIN_INVALID;
  if (userType == CKU_USER) {
    const CK_RV policy = CheckPinPolicy(kSection, newValue, &oldValue, false);
    if (policy != CKR_OK) return policy;
  }
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  u32 attempts = 0xFFFFFFFF;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (userType == CKU_USER) {
    u32 status = kNteFail;
    if (cardData_.pfnCardChangeAuthenticatorEx) {
      TraceMessage("TokenTPM - CardChangeAuthenticatorEx ...");
      status = cardData_.pfnCardChangeAuthenticatorEx(&cardData_, kChangePin, ROLE_USER, oldValue.GetData(),
                                                      oldValue.GetLength(), ROLE_USER, newValue.GetData(),
                                                      newValue.GetLength(), 0, &attempts);
      TraceMessage("TokenTPM - CardChangeAuthenticatorEx ... %s", StatusText(status));
    }
    rv = status == SCARD_E_INVALID_PARAMETER ? CKR_PIN_INVALID : MapCardError(status);
    if (rv != CKR_OK) TraceMessage("TokenTPM - Change authenticator failed");
    if (rv == CKR_OK) {
      BumpUpdateCounter(true, false, false);
      if (loginState_ == 1) {
        ssoPassword_.Assign(newValue);
        if (IsSsoEnabled()) StoreSsoPassword(&newValue);
      }
      UpdatePinHistory(&oldValue, newValue);
    }
    UpdatePinFlags(rv, true, attempts);
  } else {
    CBuffer response;
    rv = AdminChallengeResponse(oldValue, response);
    if (rv == CKR_OK) {
      u32 status = kNteFail;
      if (cardData_.pfnCardChangeAuthenticator) {
        TraceMessage("TokenTPM - CardChangeAuthenticator ...");
        status = cardData_.pfnCardChangeAuthenticator(&cardData_, const_cast<char16_t*>(kCardUserAdmin),
                                                      response.GetData(), response.GetLength(), newValue.GetData(),
                                                      newValue.GetLength(), 0, kChallengeResponse, &attempts);
        TraceMessage("TokenTPM - CardChangeAuthenticator ... %s", StatusText(status));
      }
      rv = status == SCARD_E_INVALID_PARAMETER ? CKR_PIN_INVALID : MapCardError(status);
      if (rv != CKR_OK) TraceMessage("TokenTPM - Change authenticator failed");
    }
    if (rv == CKR_OK) loginState_ = 2;
    UpdatePinFlags(rv, false, attempts);
  }
  oldValue.Erase();
  newValue.Erase();
  return rv;
}

CK_RV CTokenTPM::UnlockPin(const CBuffer& response, const CBuffer& newPin) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  CBuffer value;
  if (!CheckPinFormat(CKU_USER, newPin, value)) return CKR_PIN_INVALID;
  const CK_RV policy = CheckPinPolicy(kSection, value, nullptr, false);
  if (policy != CKR_OK) return policy;
  challengeOutstanding_ = false;
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  u32 status = kNteFail;
  if (cardData_.pfnCardUnblockPin) {
    TraceMessage("TokenTPM - CardUnblockPin ...");
    status = cardData_.pfnCardUnblockPin(&cardData_, const_cast<char16_t*>(kCardUserUser),
                                         const_cast<u8*>(response.GetData()), response.GetLength(), value.GetData(),
                                         value.GetLength(), 0, kChallengeResponse);
    TraceMessage("TokenTPM - CardUnblockPin ... %s", StatusText(status));
  }
  const CK_RV rv = status == SCARD_E_INVALID_PARAMETER ? CKR_PIN_INVALID : MapCardError(status);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Unblock pin failed");
  } else {
    tokenInfo_.flags &= ~(CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED);
    BumpUpdateCounter(true, false, false);
    ResetPinHistory(value);
  }
  value.Erase();
  return rv;
}

bool CTokenTPM::GetChallengeInfo(u32* challengeLength, u32* responseLength) {
  const std::string text = ReadText(nullptr, "UseChallengeResponse");
  const u32 mode = static_cast<u32>(std::strtoul(text.c_str(), nullptr, 0));
  if (mode == 0) return false;
  const size_t colon = text.find(':');
  const u32 size = colon == std::string::npos ? 8 : static_cast<u32>(std::strtoul(text.c_str() + colon + 1, nullptr, 0));
  if (challengeLength) *challengeLength = size;
  if (responseLength) *responseLength = size;
  return size != 0;
}

CK_RV CTokenTPM::GenerateRandom(CBuffer& buffer) {
  LockGuard guard(*this);
  u32 size = 0;
  if (!GetChallengeInfo(&size, nullptr) || buffer.GetLength() != size) return CToken::GenerateRandom(buffer);
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  u8* challenge = nullptr;
  u32 length = 0;
  u32 status = kNteFail;
  if (cardData_.pfnCardGetChallenge) {
    TraceMessage("TokenTPM - CardGetChallenge ...");
    status = cardData_.pfnCardGetChallenge(&cardData_, &challenge, &length);
    TraceMessage("TokenTPM - CardGetChallenge ... %s", StatusText(status));
  }
  CK_RV rv = MapCardError(status);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Generate challenge failed");
  } else if (length != size || !challenge) {
    TraceMessage("TokenTPM - Unexpected challenge size (%u bytes)", length);
    rv = CKR_FUNCTION_FAILED;
  } else {
    std::memcpy(buffer.GetData(), challenge, size);
    TraceMessage("TokenTPM - Generated %u bytes challenge", size);
    challengeOutstanding_ = true;
  }
  std::free(challenge);
  return rv;
}

CK_RV CTokenTPM::SetTokenTimeout(u32 seconds) {
  if (seconds == 0 && challengeOutstanding_) {
    challengeOutstanding_ = false;
    TraceMessage("TokenTPM - Challenge discarded");
  }
  return CKR_OK;
}

// ---- PIN policy ----

bool CTokenTPM::ValidatePinPolicy() {
  u32 required = 0;
  bool options = true;
  for (u32 i = 3; i < 8; ++i) {
    if (policy_[i] == 1) ++required;
    if (policy_[i] > 2) options = false;
  }
  const u32 minimum = policy_[1];
  const u32 maximum = policy_[2];
  bool ok = true;
  if (minimum > 8 || minimum > maximum) {
    TraceMessage("TokenTPM - Bad pin policy (min length %u too high)", minimum);
    ok = false;
  } else if (maximum < required) {
    TraceMessage("TokenTPM - Bad pin policy (max length %u too low)", maximum);
    ok = false;
  } else if (maximum > 64) {
    TraceMessage("TokenTPM - Bad pin policy (max length %u too high)", maximum);
    ok = false;
  } else if (tokenInfo_.ulMinPinLen && tokenInfo_.ulMinPinLen > minimum) {
    TraceMessage("TokenTPM - Bad pin policy (min length %u less than config min %u)", minimum,
                 static_cast<u32>(tokenInfo_.ulMinPinLen));
    ok = false;
  } else if (tokenInfo_.ulMaxPinLen && tokenInfo_.ulMaxPinLen < maximum) {
    TraceMessage("TokenTPM - Bad pin policy (max length %u more than config max %u)", maximum,
                 static_cast<u32>(tokenInfo_.ulMaxPinLen));
    ok = false;
  } else if (!options) {
    TraceMessage("TokenTPM - Bad pin policy (option 0/1/2 supported)");
    ok = false;
  }
  if (!ok) std::memset(policy_, 0, sizeof policy_);
  return ok;
}

bool CTokenTPM::SetPinPolicyFromText(const char* text) {
  CBuffer bytes;
  if (!text || std::strlen(text) != 64 || !DecodeHex(text, bytes) || bytes.GetLength() != 32) return false;
  u32 words[8];
  for (u32 i = 0; i < 8; ++i) {
    const u8* at = bytes.GetData() + 4 * i;
    words[i] = at[0] | at[1] << 8 | at[2] << 16 | static_cast<u32>(at[3]) << 24;
  }
  if (words[0] != 1) {
    std::memset(policy_, 0, sizeof policy_);
    return true;
  }
  std::memcpy(policy_, words, sizeof policy_);
  return ValidatePinPolicy();
}

bool CTokenTPM::SetPinPolicyFromRequest(const SoftTokenRequest* request) {
  if (request->policy && request->policy[0]) return SetPinPolicyFromText(request->policy);
  if (request->pinType >= 1 && request->pinType <= 254) {
    TraceMessage("TokenTPM - Bad pin policy (pin type not supported)");
    return false;
  }
  if (request->pinMin == 255 || request->pinMax == 255) return true;
  const u32 policy[8] = {1, request->pinMin, request->pinMax, 0, 0, 0, 0, 0};
  std::memcpy(policy_, policy, sizeof policy_);
  return ValidatePinPolicy();
}

bool CTokenTPM::GetPinPolicy(u8 blob[32]) {
  if (!HasPinPolicy()) {
    char text[512] = {};
    std::string policy;
    if (HelperPkcs11GetVariable("policy", text, sizeof text) == CKR_OK && text[0]) {
      policy = text;
    } else if (HelperPkcs11GetVariable("init", text, sizeof text) == CKR_OK && text[0]) {
      const std::string init = std::string(";") + text;
      const size_t at = init.find(";PinPolicy=");
      if (at != std::string::npos) {
        policy = init.substr(at + 11);
        policy = policy.substr(0, policy.find(';'));
      }
    }
    if (policy.empty()) policy = ReadText(nullptr, "PinPolicy");
    if (!policy.empty()) SetPinPolicyFromText(policy.c_str());
  }
  if (!HasPinPolicy() || !ValidatePinPolicy()) return false;
  for (u32 i = 0; i < 8; ++i) {
    for (u32 b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<u8>(policy_[i] >> (8 * b));
  }
  return true;
}

// ---- instances ----

CK_RV CTokenTPM::InitToken(const CBuffer& soPin, const char* label) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  CBuffer key;
  if (!CheckPinFormat(CKU_SO, soPin, key)) return CKR_PIN_INVALID;
  // The label comes blank-padded to its 32 characters.
  std::string name = label ? label : "";
  while (!name.empty() && name.back() == ' ') name.pop_back();
  const bool removing = name == "REMOVE";
  if (!deviceId_.empty()) {
    // A known instance goes (removed or made anew) only once its
    // administration key is proven on the card: a well-formed key alone
    // destroys nothing.
    if (!Connect()) {
      TraceMessage("TokenTPM - Unable to connect instance");
      return CKR_FUNCTION_FAILED;
    }
    CBuffer response;
    CK_RV rv = AdminChallengeResponse(key, response);
    u32 attempts = 0xFFFFFFFF;
    if (rv == CKR_OK) {
      u32 status = kNteFail;
      if (cardData_.pfnCardAuthenticateChallenge)
        status = cardData_.pfnCardAuthenticateChallenge(&cardData_, response.GetData(), response.GetLength(),
                                                        &attempts);
      rv = MapCardError(status);
      if (rv == CKR_PIN_INCORRECT && attempts == 0) rv = CKR_PIN_LOCKED;
      UpdatePinFlags(rv, false, attempts);
    }
    response.Erase();
    if (rv != CKR_OK) {
      TraceMessage("TokenTPM - Authenticate challenge failed");
      key.Erase();
      return rv;
    }
  }
  if (removing) {
    key.Erase();
    return RemoveInstance();
  }
  UnregisterAllCertificates();
  ClearObjects(true);
  char puk[256] = {};
  const bool hasPuk = HelperPkcs11GetVariable("puk", puk, sizeof puk) == CKR_OK && puk[0];
  // The first PIN of a new card, for its owner to change.
  std::string initial = ReadSecretSetting("InitialPin", IsDigits);
  if (initial.empty()) initial = "12345678";
  u8 policy[32];
  const bool hasPolicy = GetPinPolicy(policy);
  size_t length = hasPolicy ? policy_[2] : 8;
  if (length > 8) length = 8;
  initial = initial.substr(0, length);
  const std::string oldId = deviceId_;
  char* created = nullptr;
  const u32 rv = TpmRequest(
      allowManageSend_, oldId.empty() ? nullptr : oldId.c_str(), label_, {key.GetData(), key.GetLength()},
      hasPuk ? TpmBytes{reinterpret_cast<const u8*>(puk), static_cast<u32>(std::strlen(puk))} : TpmBytes{},
      {reinterpret_cast<const u8*>(initial.data()), static_cast<u32>(initial.size())},
      hasPolicy ? TpmBytes{policy, sizeof policy} : TpmBytes{}, &created);
  std::free(created);
  SecureWipe(puk, sizeof puk);
  std::fill(initial.begin(), initial.end(), '\0');
  key.Erase();
  if (rv != 0) return CKR_FUNCTION_FAILED;
  Disconnect();
  if (FindInstance() && Connect()) {
    ReadVendorInfo();
    ReadSerialNumber();
  }
  return CKR_OK;
}

CK_RV CTokenTPM::RemoveInstance() {
  LockGuard guard(*this);
  UnregisterAllCertificates();
  ClearObjects(true);
  if (deviceId_.empty()) return CKR_OK;
  const std::string id = deviceId_;
  if (TpmRequest(allowManageSend_, id.c_str(), nullptr, {}, {}, {}, {}, nullptr) != 0) return CKR_FUNCTION_FAILED;
  Disconnect();
  return CKR_OK;
}

CK_RV CTokenTPM::CreateInstance(const SoftTokenRequest* request, const char* label) {
  if (request->mode == 1 && !deviceId_.empty()) {
    TraceMessage("TokenTPM - Old '%s' instance '%s' reused", label, deviceId_.c_str());
    return CKR_OK;
  }
  if (!SetPinPolicyFromRequest(request)) return CKR_FUNCTION_FAILED;
  modes_ &= ~kCspModeReadOnly;
  std::string adminKey = ReadSecretSetting("AdminKey", IsHexKey);
  CBuffer key;
  // The default administration key of a new card: the well-known one of the
  // system's own tools, to be changed by the administrator.
  const bool decoded = DecodeHex(adminKey.empty() ? "010203040506070801020304050607080102030405060708" : adminKey, key);
  std::fill(adminKey.begin(), adminKey.end(), '\0');
  if (!decoded || key.GetLength() != kAdminKeyLength) {
    TraceMessage("TokenTPM - Setting 'AdminKey' is no 3DES key");
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv = InitToken(key, "TPM");
  key.Erase();
  return rv;
}

CK_RV CTokenTPM::ResetToken(const CBuffer& pin) {
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  if (pin.GetLength() != 0) {
    const CK_RV rv = Login(CKU_USER, pin);
    if (rv != CKR_OK) return rv;
  } else if (loginState_ != 1) {
    return CKR_TOKEN_WRITE_PROTECTED;
  }
  LockGuard guard(*this);
  LoadObjects();
  for (const u32 objectClass : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_DATA}) {
    u32 handle = 0;
    while ((handle = objects_.NextHandle(handle)) != 0) {
      CObject* object = objects_.AcquireObject(handle);
      if (!object) continue;
      const bool match = object->EqualsUlong(CKA_CLASS, objectClass);
      const bool position = object->Has(CKA_POSITION);
      objects_.Release(handle);
      if (!match) continue;
      if (objectClass == CKO_CERTIFICATE) DeleteCertificate(handle);
      if (objectClass == CKO_PRIVATE_KEY) DeleteKeyContainer(handle);
      if (objectClass == CKO_DATA && position) DeleteDataObject(handle);
    }
  }
  ClearObjects(false);
  CConfig* config = GetConfig();
  Reinitialize(config);
  if (config) ReleaseConfig(config);
  return CKR_OK;
}

namespace {
std::atomic<TpmSlotReserver> gSlotReserver{nullptr};
}  // namespace

void TpmRegisterSlotReserver(TpmSlotReserver reserver) { gSlotReserver.store(reserver); }

bool TpmMayLoadLabel(const char* label) {
  CConfig* config = GetConfig();
  bool may = true;
  if (config && !config->GetBoolDefault(kSection, "LoadFromPCSC", true)) {
    char* labels = TpmListReaderLabels(config);
    const std::string wrapped = std::string(";") + (labels ? labels : "") + ";";
    std::free(labels);
    may = label && wrapped.find(std::string(";") + label + ";") != std::string::npos;
    if (may) {
      const TpmSlotReserver reserve = gSlotReserver.load();
      u32 slotId = 0;
      may = reserve && reserve(&slotId);
      if (!may) TraceMessage("TokenTPM - No free slot id available");
    } else {
      TraceMessage("TokenTPM - Load from PC/SC disabled (use label in configuration)");
    }
  }
  if (config) ReleaseConfig(config);
  return may;
}

bool TpmCreateToken(const SoftTokenRequest* request) {
  if (!request || !request->label) return false;
  if (request->mode == 2) {
    TraceMessage("TokenTPM - Create mode 'backup' not supported");
    return false;
  }
  if (!TpmMayLoadLabel(request->label)) return false;
  CTokenTPM* token = new (std::nothrow) CTokenTPM();
  if (!token) return false;
  CConfig* config = GetConfig();
  const bool created = token->Load(config, 91, request->label, request) == CKR_OK;
  if (config) ReleaseConfig(config);
  if (created) TraceMessage("TokenTPM - Created '%s'", request->label);
  delete token;
  return created;
}

bool TpmRemoveToken(const char* label) {
  CTokenTPM* token = new (std::nothrow) CTokenTPM();
  if (!token) return false;
  CConfig* config = GetConfig();
  bool removed = token->Load(config, 91, label, nullptr) == CKR_OK;
  if (config) ReleaseConfig(config);
  // A removal by variable is the administration tool's request; it needs
  // no administration key (C_InitToken's "REMOVE" does).
  if (removed) removed = token->RemoveInstance() == CKR_OK;
  if (removed) TraceMessage("TokenTPM - Removed '%s'", label);
  delete token;
  return removed;
}
