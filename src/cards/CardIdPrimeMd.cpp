#include "cards/CardIdPrimeMd.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cards/CardSettings.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Config.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Des.h"
#include "crypto/Ecc.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

const char kContactlessAtr[] = "3B8F8001804F0CA0000003060300020000000069";
const char kSection[] = "SmartCard PrimeMD";
const u8 kAccessKinds[kSecurityEnvironments] = {0x01, 0x02, 0x04, 0x08, 0x40, 0x80, 0x81};
const u8 kEnvironmentsMd[kSecurityEnvironments] = {0x11, 0x13, 0x14, 0x15, 0xFF, 0x12, 0x18};
constexpr u8 kKindAdministrator = 0x80;
constexpr u32 kAdministratorKeyLength = 24;

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Up to 16 characters as they are; a longer name is cut to 16 and loses
// trailing characters that are no letter or digit, down to 10.
std::string ShortModelName(const std::string& name) {
  if (name.size() <= 16) return name;
  std::string cut = name.substr(0, 16);
  size_t end = 16;
  while (end > 10 && !IsAlnum(cut[end - 1])) --end;
  if (end == 10 && !IsAlnum(cut[9])) return cut;
  return cut.substr(0, end);
}

}  // namespace

CCardIdPrimeMd::CCardIdPrimeMd(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row)
    : CCardGemplus(reader, atr, atrLength) {
  cardType_ = kCardTypeIdPrimeMd;
  if (row) {
    SetVendorModel(row->vendor, row->model);
  } else {
    SetVendorModel("Gemalto", "IDPrime MD");
  }
  if (row && row->pattern && std::strcmp(row->pattern, kContactlessAtr) == 0) {
    // The reader is asked for ISO/IEC 14443 type B, layer 4.
    const u8 data[] = {0x8F, 0x02, 0x01, 0x04};
    u8 answer[256];
    u32 got = sizeof answer;
    u16 sw = 0;
    if (CCard::SendCommand(0xFF, 0xC2, 0x00, 0x02, data, sizeof data, answer, &got, &sw) == CKR_OK &&
        sw == 0x9000)
      TraceMessage("CardGemplus - Contactless Type B detected, switching protocols");
  }
}

CCardIdPrimeMd::~CCardIdPrimeMd() {
  selectedApplication_.Erase();
  serialText_.clear();
}

// ---- applications and identity ------------------------------------------------------

CK_RV CCardIdPrimeMd::SelectApplication(const u8* aid, u32 length, PinRef* pin) {
  if (aid && length && selectedApplication_.GetLength() == length &&
      std::memcmp(selectedApplication_.GetData(), aid, length) == 0) {
    // Selected by SelectDefaultApplication, which leaves the version to
    // the first selection; once read it is not read again.
    if (!sm_.on) ReadCardVersion();
    return CKR_OK;
  }
  // The caller's bytes may be the cache itself.
  std::vector<u8> copy(aid, aid + (aid ? length : 0));
  const CK_RV rv = CCardGemplus::SelectApplication(copy.data(), length, pin);
  if (rv != CKR_OK) {
    selectedApplication_.Erase();
  } else if (length) {
    RecordSelected(copy.data(), length);
  }
  return rv;
}

void CCardIdPrimeMd::RecordSelected(const u8* aid, u32 length) {
  if (selectedApplication_.SetData(aid, length) != CKR_OK) selectedApplication_.Erase();
  // A reader that let the card go after the command keeps nothing.
  selectedHeld_ = reader_ && reader_->IsConnected();
  selectedHold_ = reader_ ? reader_->HoldCount() : 0;
}

void CCardIdPrimeMd::ClearSessionCache() {
  if (!reader_ || !selectedHeld_ || reader_->HoldCount() != selectedHold_) selectedApplication_.Erase();
}

CK_RV CCardIdPrimeMd::SelectDefaultApplication(CBuffer* out) {
  const CK_RV rv = CCardGemplus::SelectDefaultApplication(out);
  // A selection like any other: the profile's own selection of the same
  // application that follows sends nothing.
  if (rv == CKR_OK && homeApplication_.GetLength()) {
    RecordSelected(homeApplication_.GetData(), homeApplication_.GetLength());
  } else if (rv != CKR_OK) {
    selectedApplication_.Erase();
  }
  return rv;
}

void CCardIdPrimeMd::ForgetSelectedApplication() { selectedApplication_.Erase(); }

CK_RV CCardIdPrimeMd::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_FUNCTION_FAILED;
  if (serialText_.empty()) {
    char model[64] = {};
    GetModel(model, sizeof model - 1);  // blank-padded, not terminated
    const bool sis = std::strstr(model, "SIS") != nullptr;
    if (IsVersionAtLeast(4, 40)) {
      const u8 bytes[] = {0x3F, 0x00, 0x00, 0x25};
      CardPath path{};
      path.value = path.inlineStorage;
      CardPathSet(&path, bytes, sizeof bytes);
      u8 content[64] = {};
      ByteString out{sizeof content, content};
      if (ReadFile(&path, &out, nullptr, 0) == CKR_OK && out.length > 1) {
        // Entries of a 4-byte tag, a length byte and the value.
        std::string name;
        for (const u32 tag : {0x80001102u, 0x80001101u}) {
          for (u32 at = 1; at + 5 <= out.length;) {
            const u32 t = static_cast<u32>(content[at] << 24 | content[at + 1] << 16 | content[at + 2] << 8 |
                                           content[at + 3]);
            const u32 n = content[at + 4];
            if (at + 5 + n > out.length) break;
            if (t == tag) {
              name.assign(reinterpret_cast<const char*>(content + at + 5), n);
              break;
            }
            at += 5 + n;
          }
          if (!name.empty() && name != "N/A") break;
          name.clear();
        }
        if (!name.empty()) {
          const std::string shortName = ShortModelName(name);
          if (shortName.size() == name.size()) {
            TraceMessage("CardGemplus - Dynamic model name '%.*s'", static_cast<int>(name.size()),
                         name.c_str());
          } else {
            TraceMessage("CardGemplus - Dynamic model name '%.*s' too long, using '%.*s'",
                         static_cast<int>(name.size()), name.c_str(), static_cast<int>(shortName.size()),
                         shortName.c_str());
          }
          modelText_ = shortName;
          SetVendorModel(nullptr, modelText_.c_str());
        }
      }
      if (sis) {
        const u8 serialPath[] = {0x3F, 0x00, 0x00, 0x27};
        CardPathSet(&path, serialPath, sizeof serialPath);
        u8 serial[19] = {};
        ByteString serialOut{sizeof serial, serial};
        if (ReadFile(&path, &serialOut, nullptr, 0) == CKR_OK)
          serialText_.assign(reinterpret_cast<const char*>(serial),
                             strnlen(reinterpret_cast<const char*>(serial), serialOut.length));
      } else {
        const u8 serialPath[] = {0x3F, 0x00, 0x02, 0x01};
        CardPathSet(&path, serialPath, sizeof serialPath);
        u8 serial[16] = {};
        ByteString serialOut{sizeof serial, serial};
        if (ReadFile(&path, &serialOut, nullptr, 0) == CKR_OK && serialOut.length >= 8) {
          static const char kDigits[] = "0123456789ABCDEF";
          for (u32 i = serialOut.length - 8; i < serialOut.length; ++i) {
            serialText_.push_back(kDigits[serial[i] >> 4]);
            serialText_.push_back(kDigits[serial[i] & 15]);
          }
        }
      }
    } else {
      // The home application selected already (the profile's first
      // selection just before) is not selected again.
      if (!homeApplication_.GetLength() || selectedApplication_.IsDifferent(homeApplication_))
        SelectDefaultApplication(nullptr);
      u8 answer[64];
      u32 got = 0;
      if (GetDataExact(0x9F, 0x7F, answer, &got, 0x2D, sizeof answer) && got >= 21) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (u32 i = 13; i <= 20; ++i) {
          serialText_.push_back(kDigits[answer[i] >> 4]);
          serialText_.push_back(kDigits[answer[i] & 15]);
        }
      }
    }
    if (!serialText_.empty()) ReadCardVersion();
  }
  if (serialText_.empty() || *length < serialText_.size()) return CKR_FUNCTION_FAILED;
  std::memcpy(text, serialText_.data(), serialText_.size());
  if (*length > serialText_.size()) text[serialText_.size()] = 0;
  *length = static_cast<u32>(serialText_.size());
  TraceMessage("CardGemplus - Serial number '%.*s'", static_cast<int>(serialText_.size()),
               serialText_.c_str());
  return CKR_OK;
}

void CCardIdPrimeMd::ReadCardVersion() {
  if (versionMajor_) return;
  CCardGemplus::ReadCardVersion();
  u8 answer[64];
  u32 got = 0;
  // 7F 30 L, C0 label, C1 version text.
  if (GetDataExact(0x7F, 0x30, answer, &got, 0x1C, sizeof answer) && got > 5 && answer[2] + 3u == got &&
      answer[3] == 0xC0) {
    const u32 labelLength = answer[4];
    const u32 at = 5 + labelLength;
    if (at + 2 <= got && answer[at] == 0xC1 && at + 2 + answer[at + 1] <= got) {
      TraceMessage("CardGemplus - Applet label:   '%.*s'", static_cast<int>(labelLength),
                   reinterpret_cast<const char*>(answer + 5));
      TraceMessage("CardGemplus - Applet version: '%.*s'", static_cast<int>(answer[at + 1]),
                   reinterpret_cast<const char*>(answer + at + 2));
    }
  }
  if (GetDataExact(0xDF, 0x35, answer, &got, 0x05, sizeof answer) && got == 5 && answer[0] == 0xDF &&
      answer[1] == 0x35 && answer[2] == 0x02) {
    const u32 memory = static_cast<u32>(answer[3] << 8 | answer[4]);
    TraceMessage("CardGemplus - Applet memory:  %u bytes %s", memory, memory >= 32767 ? "(or more)" : "");
  }
  GetDataExact(0xDF, 0x31, answer, &got, 0x0C, sizeof answer);
  GetDataExact(0xDF, 0xA5, answer, &got, 0x12, sizeof answer);
}

// ---- security environments and access rules ---------------------------------------

const u8* CCardIdPrimeMd::SecurityEnvironmentTable() const { return kEnvironmentsMd; }

u8 CCardIdPrimeMd::LookupSecurityEnvironment(u8 kind, const u8 table[kSecurityEnvironments]) {
  if (kind == 0xFF) return 0;
  for (u32 i = 0; i < kSecurityEnvironments; ++i)
    if (kAccessKinds[i] == kind) return table[i];
  return 0xFF;
}

u8 CCardIdPrimeMd::GetSecurityEnvironment(u8 kind) {
  u8 table[kSecurityEnvironments];
  std::memcpy(table, SecurityEnvironmentTable(), sizeof table);
  char text[256] = {};
  bool found = GetSettingText(kSection, "CurrentSE", 0, text, sizeof text);
  if (!found) {
    // The per-card list form takes its first comma for a selector, so the
    // comma-separated numbers are also taken as the plain value.
    CardConfigHold hold(GetConfig());
    const char* value = nullptr;
    if (hold.config && hold.config->GetString(kSection, "CurrentSE", &value, nullptr) && value) {
      std::strncpy(text, value, sizeof text - 1);
      found = true;
    }
  }
  if (found) {
    const char* at = text;
    for (u32 i = 0; i < kSecurityEnvironments && *at; ++i) {
      char* end = nullptr;
      const long value = std::strtol(at, &end, 0);
      if (end != at && value >= 0 && value <= 0xFF) table[i] = static_cast<u8>(value);
      at = std::strchr(at, ',');
      if (!at) break;
      ++at;
    }
  }
  return LookupSecurityEnvironment(kind, table);
}

u8 CCardIdPrimeMd::GetAdminSecurityEnvironment() { return GetSecurityEnvironment(0x81); }

bool CCardIdPrimeMd::BuildDfAccessRules(const u8* access, u8 rules[4]) {
  if (!access) return false;
  rules[0] = 0x46;
  rules[1] = GetAdminSecurityEnvironment();
  rules[2] = GetSecurityEnvironment(access[3]);
  rules[3] = rules[2];
  return true;
}

bool CCardIdPrimeMd::BuildEfAccessRules(const u8* access, u8 rules[4]) {
  if (!access) return false;
  rules[0] = 0x43;
  rules[1] = GetAdminSecurityEnvironment();
  rules[2] = GetSecurityEnvironment(access[1]);
  rules[3] = GetSecurityEnvironment(access[0]);
  return true;
}

bool CCardIdPrimeMd::BuildPinAccessRules(const u8* access, u8 rules[5]) {
  if (!access) return false;
  const u8 key = GetSecurityEnvironment(access[2]);
  rules[0] = 0xF0;
  rules[1] = key;
  rules[2] = GetSecurityEnvironment(0x80);
  rules[3] = key;
  rules[4] = key;
  return true;
}

bool CCardIdPrimeMd::BuildKeyAccessRules(const u8* access, u8 rules[8]) {
  if (!access) return false;
  const u8 admin = GetAdminSecurityEnvironment();
  const u8 key = GetSecurityEnvironment(access[2]);
  const u8 bytes[8] = {0xEF, 0x00, admin, key, key, admin, key, 0x00};
  std::memcpy(rules, bytes, sizeof bytes);
  return true;
}

// ---- PINs and the administrator key ----------------------------------------------------

u8 CCardIdPrimeMd::GetPinReference(u8 kind) {
  if (kind & 0x40) return GetUnblockReference(kind & 0x0F, 0x84);
  switch (kind) {
    case 0x01:
      return 0x11;
    case 0x02:
      return 0x83;
    case 0x04:
      return 0x84;
    case 0x08:
      return 0x85;
    case kKindAdministrator:
      return 0x12;
    default:
      return 0;
  }
}

bool CCardIdPrimeMd::ReadSecurityDataObject(u8 reference, u8 tag, u8* out, u32 length) {
  if (!reference || !out) return false;
  const u8 request[] = {0xA0, 0x03, 0x83, 0x01, reference};
  u8 answer[512];
  u32 got = 256;
  u16 sw = 0;
  if (Command(0x00, 0xCB, 0x00, 0xFF, request, sizeof request, answer, &got, &sw) != CKR_OK) return false;
  if (sw != 0x9000 && (sw & 0xFF00) != 0x6100) return false;
  if (got < 2 || answer[0] != 0xA0 || answer[1] + 2u != got) return false;
  for (u32 at = 2; at < got;) {
    u32 t = answer[at++];
    if (t == 0xDF) {
      if (at >= got) return false;
      t = t << 8 | answer[at++];
    }
    if (at >= got) return false;
    const u32 n = answer[at++];
    if (at + n > got) return false;
    if (t == (0xDF00u | tag) && n >= length) {
      std::memcpy(out, answer + at, length);
      return true;
    }
    at += n;
  }
  return false;
}

u8 CCardIdPrimeMd::GetUnblockReference(u8 kind, u8 fallback) {
  if (IsChallengeMode()) return fallback;
  u8 value[4] = {};
  if (!ReadSecurityDataObject(GetPinReference(kind), 0x21, value, sizeof value)) return fallback;
  if (value[3] != 0xFF && (value[3] & 0x3F) != 0) return static_cast<u8>((value[3] & 0x3F) | 0x80);
  return fallback;
}

u32 CCardIdPrimeMd::GetPinTries(const PinRef* pin, bool force) {
  if (!pin) return 3;
  if (UsePinPad() || (pin->kind & kPinKindUnblock)) return 3;
  const u32 known = CCard::GetPinTries(pin, false);
  if (known != kPinTriesUnknown && !force) return known;
  if (known == kPinTriesUnknown && IsChallengeMode() && !force) return 3;
  const u8 reference =
      pin->reference == pin->kind || pin->reference == 0 ? GetPinReference(pin->kind) : pin->reference;
  u8 value[4] = {};
  u32 tries = 3;
  if (ReadSecurityDataObject(reference, 0x21, value, sizeof value) && value[0] != 0xFF) tries = value[0];
  SetPinTries(pin, tries);
  return tries;
}

CK_RV CCardIdPrimeMd::GetChallenge(u32 kind, ByteString* out) {
  if (!out) return CKR_FUNCTION_FAILED;
  const bool eight = out->length == 8;
  if (!sm_.on) SelectDefaultApplication(nullptr);
  const CK_RV rv = CCard::GetChallenge(kind, out);
  if (rv == CKR_OK && eight) SetChallengeMode(true);
  return rv;
}

CK_RV CCardIdPrimeMd::UnblockByResponse(const u8 response[8], PinRef* newPin) {
  SecretScope secret(this);
  u8 copy[8];
  std::memcpy(copy, response, sizeof copy);
  ByteString cryptogram{sizeof copy, copy};
  // The response authenticates the administrator key, as VerifyPin does.
  administratorAuthenticated_ = false;
  CK_RV rv = ExternalAuthenticateRecord(&cryptogram);
  SecureWipe(copy, sizeof copy);
  administratorAuthenticated_ = rv == CKR_OK;
  // A refused response ends here: an earlier authentication must not let
  // the counter be reset on a wrong value.
  if (rv == CKR_OK) {
    u16 sw = 0;
    rv = SendCommand(HasExtendedCommands() ? 0x80 : 0x00, 0x2C, 0x10, newPin->reference, newPin->value,
                     newPin->length, nullptr, nullptr, &sw);
    if (rv == CKR_OK) {
      lastSw_ = sw;
      rv = MapStatusWord(sw);
    }
  }
  SetChallengeMode(false);
  return rv;
}

CK_RV CCardIdPrimeMd::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin || unblock->length > kPinValueSize || newPin->length > kPinValueSize)
    return CKR_FUNCTION_FAILED;
  if (newPin->reference == newPin->kind) newPin->reference = GetPinReference(newPin->kind);
  if (unblock->length == 8 && IsChallengeMode()) return UnblockByResponse(unblock->value, newPin);
  if (unblock->length != kAdministratorKeyLength || GetUnblockReference(newPin->kind, 0) != 0)
    return CCardGemplus::UnblockPin(unblock, newPin);
  // An unblocking key: its answer to a fresh challenge.
  u8 challenge[8] = {};
  ByteString out{sizeof challenge, challenge};
  CK_RV rv = GetChallenge(0, &out);
  if (rv != CKR_OK || out.length != sizeof challenge) {
    SetChallengeMode(false);
    TraceMessage("CardGemplus - Failed to generate challenge");
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  Des3Key key;
  Des3SetKey(&key, unblock->value, kAdministratorKeyLength);
  u8 response[8];
  Des3Block(&key, 0, response, challenge);
  SecureWipe(&key, sizeof key);
  rv = UnblockByResponse(response, newPin);
  SecureWipe(response, sizeof response);
  return rv;
}

CK_RV CCardIdPrimeMd::ExternalAuthenticateRecord(const ByteString* cryptogram) {
  SecretScope secret(this);
  if (!cryptogram || !cryptogram->value) return CKR_FUNCTION_FAILED;
  u16 sw = 0;
  const CK_RV rv =
      SendCommand(0x00, 0x82, 0x00, 0x31, cryptogram->value, cryptogram->length, nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  return MapStatusWord(sw);
}

CK_RV CCardIdPrimeMd::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->reference == pin->kind) pin->reference = GetPinReference(pin->kind);
  if (pin->kind != kKindAdministrator) {
    if (!(UsePinPad() && OddMinorTens() && pin->length == 16)) return CCardGemplus::VerifyPin(pin);
    u16 sw = 0;
    const CK_RV rv =
        SendCommand(0x00, 0x20, 0xFA, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw);
    if (rv != CKR_OK) return rv;
    lastSw_ = sw;
    if (MapStatusWord(sw) != CKR_OK) TraceMessage("CardGemplus - Failed to verify pin");
    return MapStatusWord(sw);
  }
  if (!pin->length) {
    // Without a value only an authentication of this session counts.
    if (administratorAuthenticated_) {
      TraceMessage("CardGemplus - No SO key specified (assume verified already)");
      return CKR_OK;
    }
    TraceMessage("CardGemplus - No SO key specified");
    return CKR_PIN_INCORRECT;
  }
  if (pin->length != kAdministratorKeyLength) {
    TraceMessage("CardGemplus - Bad SO key length (%u bytes)", pin->length);
    return CKR_PIN_LEN_RANGE;
  }
  administratorAuthenticated_ = false;
  CK_RV rv = SelectDefaultApplication(nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select root");
    return rv;
  }
  u8 challenge[8];
  u32 got = sizeof challenge;
  rv = Command(0x00, 0x84, 0x00, 0x00, nullptr, 0, challenge, &got);
  if (rv != CKR_OK || got != sizeof challenge) {
    TraceMessage("CardGemplus - Failed to generate challenge");
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  Des3Key key;
  Des3SetKey(&key, pin->value, kAdministratorKeyLength);
  u8 response[8];
  Des3Block(&key, 0, response, challenge);
  SecureWipe(&key, sizeof key);
  ByteString cryptogram{sizeof response, response};
  rv = ExternalAuthenticateRecord(&cryptogram);
  SecureWipe(response, sizeof response);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to verify challenge");
    return rv;
  }
  administratorAuthenticated_ = true;
  return CKR_OK;
}

CK_RV CCardIdPrimeMd::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin) return CKR_FUNCTION_FAILED;
  if (oldPin->reference == oldPin->kind) oldPin->reference = GetPinReference(oldPin->kind);
  if (newPin->reference == newPin->kind) newPin->reference = GetPinReference(newPin->kind);
  if (oldPin->kind != kKindAdministrator) {
    if (!(UsePinPad() && OddMinorTens())) return CCardGemplus::ChangePin(oldPin, newPin);
    const u8* policy = newPin->lengthPolicy;
    if (oldPin->length != 16 || newPin->length != 16 || !policy || policy[0] != policy[1] || policy[0] > 16) {
      TraceMessage("CardGemplus - Unable to change pin (bad length policy)");
      return CKR_FUNCTION_FAILED;
    }
    const u8 d = policy[0];
    if (reader_) reader_->SetPinLengthLimits(static_cast<u16>(d << 8 | d));
    u8 data[33];
    data[0] = d;
    std::memcpy(data + 1, oldPin->value, 16);
    std::memcpy(data + 17, newPin->value, 16);
    u16 sw = 0;
    CK_RV rv = SendCommand(0x80, 0x24, 0x40, newPin->reference, data, sizeof data, nullptr, nullptr, &sw);
    SecureWipe(data, sizeof data);
    if (rv == CKR_OK) {
      lastSw_ = sw;
      rv = MapStatusWord(sw);
    }
    if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to change pin");
    return rv;
  }
  if (newPin->length != kAdministratorKeyLength) {
    TraceMessage("CardGemplus - Bad new SO key length (%u bytes)", newPin->length);
    return CKR_PIN_LEN_RANGE;
  }
  CK_RV rv;
  if (oldPin->length) {
    rv = VerifyPin(oldPin);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to verify old SO key");
      return rv;
    }
  }
  rv = PutDataObject(0xDF29, newPin->value, newPin->length);
  if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to store new SO key");
  return rv;
}

// ---- files and directories ----------------------------------------------------------------

CK_RV CCardIdPrimeMd::CreateFileObject(CardPath* path, PinRef* administrator, const u8* fcp, u32 length) {
  if (!path || path->length < 4 || !fcp) return CKR_FUNCTION_FAILED;
  CK_RV rv;
  if (administrator && administrator->kind) {
    rv = VerifyPin(administrator);
    if (rv != CKR_OK) return rv;
  }
  CardPath parent{};
  parent.value = parent.inlineStorage;
  CardPathSet(&parent, path->value, path->length - 2);
  rv = SelectPath(&parent);
  if (rv != CKR_OK) return rv;
  rv = Command(0x00, 0xE0, 0x00, 0x00, fcp, length, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to create file");
  return rv;
}

CK_RV CCardIdPrimeMd::CreateDirectory(u32, const ByteString* name, const u8* access, PinRef* pin,
                                      CardPath* path) {
  if (!path || path->length != 4 || path->value[0] != 0x3F || path->value[1] != 0x00)
    return CKR_FUNCTION_FAILED;
  CardPath existing = *path;
  existing.value = existing.inlineStorage;
  CardPathSet(&existing, path->value, path->length);
  if (SelectPath(&existing) == CKR_OK) DeleteFile(&existing, pin);
  const u32 aidLength = name && name->value ? name->length : 0;
  u8 rules[4];
  if (aidLength > 16 || !BuildDfAccessRules(access, rules)) return CKR_FUNCTION_FAILED;
  std::vector<u8> fcp = {0x62, 0x00,           0x82,           0x01, 0x38, 0x83,
                         0x02, path->value[2], path->value[3], 0x8C, 0x04};
  fcp.insert(fcp.end(), rules, rules + 4);
  fcp.insert(fcp.end(), {0x9C, 0x04});
  fcp.insert(fcp.end(), rules, rules + 4);
  if (aidLength) {
    fcp.push_back(0x84);
    fcp.push_back(static_cast<u8>(aidLength));
    fcp.insert(fcp.end(), name->value, name->value + aidLength);
  }
  fcp[1] = static_cast<u8>(fcp.size() - 2);
  const CK_RV rv = CreateFileObject(path, pin, fcp.data(), static_cast<u32>(fcp.size()));
  if (rv != CKR_OK) return rv;
  if (!sm_.on && aidLength) {
    if (SelectApplication(name->value, aidLength, nullptr) != CKR_OK)
      TraceMessage("CardGemplus - WARNING: Failed to select new DF by AID");
    if (SelectPath(path) != CKR_OK)
      TraceMessage("CardGemplus - WARNING: Failed to select new DF by file path");
  }
  return CKR_OK;
}

CK_RV CCardIdPrimeMd::CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin,
                                 CardPath* path) {
  if (!path || path->length < 4 || path->value[0] != 0x3F || path->value[1] != 0x00)
    return CKR_FUNCTION_FAILED;
  CardPath existing{};
  existing.value = existing.inlineStorage;
  CardPathSet(&existing, path->value, path->length);
  if (SelectPath(&existing) == CKR_OK) DeleteFile(&existing, pin);
  const u32 length = size ? size : (data ? data->length : 0);
  u8 rules[4];
  if (length < 1 || length > 32767 || !BuildEfAccessRules(access, rules)) return CKR_FUNCTION_FAILED;
  const u8* id = path->value + path->length - 2;
  std::vector<u8> fcp = {0x62,
                         0x00,
                         0x81,
                         0x02,
                         static_cast<u8>(length >> 8),
                         static_cast<u8>(length),
                         0x82,
                         0x01,
                         0x01,
                         0x83,
                         0x02,
                         id[0],
                         id[1],
                         0x8A,
                         0x01,
                         0x05,
                         0x8C,
                         0x04};
  fcp.insert(fcp.end(), rules, rules + 4);
  fcp.insert(fcp.end(), {0x9C, 0x04});
  fcp.insert(fcp.end(), rules, rules + 4);
  fcp[1] = static_cast<u8>(fcp.size() - 2);
  CK_RV rv = CreateFileObject(path, pin, fcp.data(), static_cast<u32>(fcp.size()));
  if (rv != CKR_OK) return rv;
  if (data && data->length) {
    // The administrator was verified for the creation; verifying again
    // would select the root and lose the new file.
    rv = WriteFile(path, data, nullptr);
    if (rv != CKR_OK) return rv;
  }
  if (SelectPath(path) != CKR_OK) TraceMessage("CardGemplus - WARNING: Failed to select new EF");
  return rv;
}

CK_RV CCardIdPrimeMd::CreatePinObject(u32, const ByteString*, const u8*, PinRef*, CardPath*, const char*) {
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardIdPrimeMd::DeleteFile(const CardPath* path, PinRef* pin) {
  if (!path) return CKR_FUNCTION_FAILED;
  if (!path->length) {
    const u8 reference = GetKeyReference(path);
    if (!reference) return CKR_FUNCTION_FAILED;
    return DeleteKey(reference, path->maxLength, pin);
  }
  CK_RV rv;
  if (pin && pin->kind) {
    rv = VerifyPin(pin);
    if (rv != CKR_OK) return rv;
  }
  CardPath copy{};
  copy.value = copy.inlineStorage;
  CardPathSet(&copy, path->value, path->length);
  rv = SelectPath(&copy);
  if (rv != CKR_OK) return rv;
  u8 answer[256];
  u32 got = sizeof answer;
  rv = Command(0x00, 0xE4, 0x00, 0x00, nullptr, 0, answer, &got);
  if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to delete file");
  return rv;
}

// ---- keys -----------------------------------------------------------------------------------

CK_RV CCardIdPrimeMd::WriteKeyHeader(const CardKeyPair* key, const u8* access) {
  if (((versionMinor_ / 10) & 1) == 0) {
    TraceMessage("CardGemplus - Skip write key header (keys are pregenerated)");
    return CKR_OK;
  }
  u8 rules[8];
  if (!key || !BuildKeyAccessRules(access, rules)) return CKR_DEVICE_ERROR;
  u8 sizeTag = 0;
  u32 bits = 0;
  if (key->keyType == 1) {
    sizeTag = 0x25;
    bits = key->modulusBits;
  } else if (key->keyType == 2) {
    sizeTag = 0x34;
    if (!EccGetCurveBitsByOid(key->curve, key->curveLength, &bits)) bits = 0;
  } else {
    return CKR_DEVICE_ERROR;
  }
  std::vector<u8> data = {0xB6,
                          0x03,
                          0x84,
                          0x01,
                          key->keyId,
                          0xDF,
                          sizeTag,
                          0x02,
                          static_cast<u8>(bits >> 8),
                          static_cast<u8>(bits),
                          0xDF,
                          0x26,
                          0x01,
                          0x03,
                          0x8C,
                          0x08};
  data.insert(data.end(), rules, rules + 8);
  data.insert(data.end(), {0x9C, 0x08});
  data.insert(data.end(), rules, rules + 8);
  data.insert(data.end(), {0xDF, 0x30, 0x01, 0x03, 0xDF, 0x31, 0x01, 0x00, 0xDF, 0x33, 0x01, 0xAA});
  if (Command(0x00, 0xDB, 0x00, 0xFF, data.data(), static_cast<u32>(data.size()), nullptr, nullptr) !=
      CKR_OK) {
    std::vector<u8> shorter = {0xB6, 0x03, 0x84, 0x01, key->keyId, 0x8C, 0x08};
    shorter.insert(shorter.end(), rules, rules + 8);
    shorter.insert(shorter.end(), {0x9C, 0x08});
    shorter.insert(shorter.end(), rules, rules + 8);
    if (Command(0x00, 0xDB, 0x00, 0xFF, shorter.data(), static_cast<u32>(shorter.size()), nullptr, nullptr) !=
        CKR_OK)
      TraceMessage("CardGemplus - Failed to write key header (ignored - will try to continue)");
  }
  return CKR_OK;
}

CK_RV CCardIdPrimeMd::GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key) return CKR_FUNCTION_FAILED;
  CK_RV rv = pin ? VerifyPinChecked(pin) : CKR_OK;
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to verify pin");
    return rv;
  }
  if (!key->valid && path && GetKeyReference(path)) {
    key->keyId = GetKeyReference(path);
    key->valid = 1;
  }
  rv = WriteKeyHeader(key, access);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to write key header");
    return rv;
  }
  if (key->generate) {
    rv = GenerateKeyOnCard(key);
    if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to generate key");
  } else {
    rv = WriteKey(key);
    if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to write key");
  }
  return rv;
}

CK_RV CCardIdPrimeMd::GenerateKeyOnCard(CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->keyType == 2) return CCardGemplus::GenerateEcKeyOnCard(key);
  if (key->keyType != 1) return CKR_FUNCTION_FAILED;
  CK_RV rv = GenerateRsaKeyOnCard(key);
  if (rv != CKR_OK) return rv;
  bool skip = false;
  if (!GetSettingBool(kSection, "UseBadNoWritePublicKey", 0, &skip))
    skip = IsVersionAtLeast(5, 0) || !IsVersionAtLeast(4, 20);
  if (!skip) rv = WriteRsaKey(key, true);
  return rv;
}

CK_RV CCardIdPrimeMd::DeleteKey(u8 reference, u32 bits, PinRef* pin) {
  if (!HasExtendedCommands()) return EraseKeyByOverwrite(reference, bits, pin);
  const u8 data[] = {0xB6, 0x03, 0x84, 0x01, reference};
  CK_RV rv = Command(0x00, 0xEB, 0x00, 0x00, data, sizeof data, nullptr, nullptr);
  if (rv != CKR_OK) rv = Command(0x00, 0xED, 0x00, 0x00, data, sizeof data, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to delete key");
  RememberPublicKey(nullptr);
  return rv;
}

CK_RV CCardIdPrimeMd::EraseKeyByOverwrite(u8 reference, u32 bits, PinRef* pin) {
  // The family's deletion writes the all-zero key when there is no erase
  // command.
  return CCardGemplus::DeleteKey(reference, bits, pin);
}
