// The card operations of the .NET card, each made of card-module calls:
// PIN roles, the administrator's challenge-response, files with access
// rules, the card identifier, key containers with their cache, on-card key
// generation with the host fallback, and raw RSA.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cards/CardDotNet.h"
#include "core/Compress.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Trace.h"
#include "crypto/Rsa.h"
#include "crypto/SoftDigest.h"
#include "system/Protect.h"

namespace {

constexpr u8 kRoleUser = 1;
constexpr u8 kRoleAdmin = 2;
constexpr u8 kRoleEveryone = 3;
constexpr u32 kChallengeLength = 8;
constexpr u32 kCardIdLength = 16;
constexpr u32 kContainerRoom = 1046;
constexpr u32 kModulusMax = kKeyValueLarge;
constexpr u32 kCmapLength = 86;
constexpr u32 kEraseNameLimit = 32;
constexpr u32 kNewPinMax = 64;
constexpr u32 kMechanismKeyGen = 0x0000;
constexpr u32 kMechanismRawRsa = 0x0003;
constexpr u32 kObjectPinGuarded = 0x170000;
constexpr u32 kObjectExchangeUse = 0x3C000000;
constexpr u32 kObjectSignatureUse = 0x18000000;
constexpr u32 kObjectSensitiveKey = kObjectAlwaysSensitive | kObjectNeverExtractable;
constexpr const char* kDirectory = "mscp";
constexpr const char* kContainerMap = "mscp\\cmapfile";
constexpr const char* kCardIdFile = "cardid";

struct KindRole {
  u8 kind;
  u8 role;
};
const KindRole kKindRoles[] = {{0x01, 1}, {0x80, 2}, {0xFF, 3}, {0x02, 4}, {0x04, 8}, {0x08, 16}};

// Wipes a block when the scope ends.
class Wiped {
 public:
  Wiped(void* block, u32 size) : block_(block), size_(size) {}
  ~Wiped() { SecureWipe(block_, size_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  void* block_;
  u32 size_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool MayBeCompressed(const char* path) {
  const size_t n = std::strlen(path);
  if (n == 10 && std::strncmp(path, "mscp\\", 5) == 0 &&
      (std::strncmp(path + 5, "kxc", 3) == 0 || std::strncmp(path + 5, "ksc", 3) == 0)) {
    TraceMessage("CardDotNet - Certificate file may be compressed");
    return true;
  }
  if (n == 10 && std::strncmp(path, "mscp\\vmq", 8) == 0 && IsDigit(path[8])) {
    TraceMessage("CardDotNet - Internal data file may be compressed");
    return true;
  }
  return false;
}

// The PIN is presented when the operation names one.
bool NeedsPin(const PinRef* pin) { return pin && pin->kind != kPinKindNone; }

// Right-aligns a key component into `width` bytes of the blob; false when
// it is longer.
bool PutComponent(std::vector<u8>* blob, const u8* value, u32 length, u32 width) {
  while (length > width && *value == 0) {
    ++value;
    --length;
  }
  if (length > width) return false;
  blob->insert(blob->end(), width - length, 0);
  blob->insert(blob->end(), value, value + length);
  return true;
}

void CopyValue(CardKeyValue256* out, const u8* value, u32 length) {
  out->length = std::min<u32>(length, kKeyValueSmall);
  if (value && out->length) std::memcpy(out->value, value, out->length);
}

}  // namespace

u8 DotNetPinKindToRole(u8 kind) {
  for (const KindRole& row : kKindRoles) {
    if (row.kind == kind) return row.role;
  }
  return 0;
}

u8 DotNetRoleToPinKind(u8 role) {
  for (const KindRole& row : kKindRoles) {
    if (row.role == role) return row.kind;
  }
  return 0;
}

void DotNetAccessRules(const u8* conditions, u8 rules[3]) {
  const u8 roles[3] = {kRoleAdmin, kRoleUser, kRoleEveryone};
  const u8 bits[3] = {0x04, 0x02, 0x01};
  for (u32 r = 0; r < 3; ++r) {
    rules[r] = 0;
    for (u32 c = 0; c < 3 && conditions; ++c) {
      const u8 granted = DotNetPinKindToRole(conditions[c]);
      if (granted == kRoleEveryone || granted == roles[r] || (roles[r] == kRoleAdmin && granted != 0)) {
        rules[r] |= bits[c];
      }
    }
  }
}

void CCardDotNet::GetDirectoryPath(char* buffer, u32 room) {
  if (buffer && room > std::strlen(kDirectory)) std::strcpy(buffer, kDirectory);
}

void CCardDotNet::GetDataFilePath(i32 index, char* buffer, u32 room) {
  if (!buffer || room == 0) return;
  buffer[0] = 0;
  if (room <= 13) return;
  if (index == -1) {
    std::snprintf(buffer, room, "mscp\\vmqinfo");
  } else {
    const u32 digits = static_cast<u32>(index < 0 ? -index : index) % 100;
    std::snprintf(buffer, room, "mscp\\vmq%02u", digits);
  }
}

void CCardDotNet::PathText(const CardPath* path, char (&text)[kDotNetPathMax + 1]) {
  text[0] = 0;
  if (!path || !path->value) return;
  u32 n = path->length;
  while (n && path->value[n - 1] == 0) --n;
  if (n > kDotNetPathMax) return;
  std::memcpy(text, path->value, n);
  text[n] = 0;
}

bool CCardDotNet::PathEquals(const CardPath* path, const char* text) {
  if (!text) return false;
  char own[kDotNetPathMax + 1];
  PathText(path, own);
  return std::strcmp(own, text) == 0;
}

// ---- mechanisms and identity ----

CK_RV CCardDotNet::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  const u32 given = *count;
  *count = 2;
  if (!mechanisms) return CKR_OK;
  if (given < 2) return CKR_BUFFER_TOO_SMALL;
  mechanisms[0] = kMechanismKeyGen;
  mechanisms[1] = kMechanismRawRsa;
  return CKR_OK;
}

CK_RV CCardDotNet::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (mechanism != kMechanismKeyGen && mechanism != kMechanismRawRsa) return CKR_MECHANISM_INVALID;
  if (keyMin_ == 0) {
    i32 value = 0;
    u32 minimum = keyMin_;
    u32 maximum = keyMax_;
    if (GetSettingInt("MiniDriver", "KeyMinSize", 0, &value) && value > 0) minimum = static_cast<u32>(value);
    if (GetSettingInt("MiniDriver", "KeyMaxSize", 0, &value) && value > 0) maximum = static_cast<u32>(value);
    keyMin_ = minimum;
    keyMax_ = maximum;
    if (keyMin_ == 0) {
      u32 sizes[4] = {};
      if (QueryKeySizes(sizes, 4) == CKR_OK && sizes[0] != 0) {
        keyMin_ = sizes[0];
        keyMax_ = sizes[1];
        keyIncrement_ = sizes[2];
        keyDefault_ = sizes[3];
      } else {
        keyMin_ = 1024;
        keyMax_ = 2048;
      }
    }
  }
  if (info) {
    info->flags = mechanism == kMechanismKeyGen ? 0x10001 : 0x67B01;
    info->minKeySize = keyMin_;
    info->maxKeySize = keyMax_;
  }
  return CKR_OK;
}

CK_RV CCardDotNet::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_FUNCTION_FAILED;
  u8 bytes[kCardIdLength] = {};
  u32 n = 0;
  CK_RV rv;
  if (atrFlags_ & 1) {
    n = 12;
    rv = GetCardProperty(6, 0, bytes, &n);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to get card number property");
      return rv;
    }
    if (n == 12 && bytes[10] == 0xFF && bytes[11] == 0xFF) n = 10;
  } else {
    n = kCardIdLength;
    rv = ReadCardFile(kCardIdFile, bytes, &n);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to read cardid file");
      return rv;
    }
  }
  char digits[2 * kCardIdLength + 1] = {};
  if (BcdDecodeDigits(bytes, n, digits, sizeof digits) <= 0 &&
      HexEncode(bytes, n, digits, sizeof digits) < 0) {
    TraceMessage("CardDotNet - Failed to convert cardid file");
    return CKR_FUNCTION_FAILED;
  }
  for (char* c = digits; *c; ++c) {
    if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
  }
  const u32 have = static_cast<u32>(std::strlen(digits));
  if (have == 0) {
    TraceMessage("CardDotNet - Failed to convert cardid file");
    return CKR_FUNCTION_FAILED;
  }
  const u32 give = std::min(have, *length);
  std::memcpy(text, digits + (have - give), give);
  if (give < *length) text[give] = 0;
  *length = give;
  return CKR_OK;
}

CK_RV CCardDotNet::WriteCardId(const char* text, u32 length, PinRef* pin) {
  if (!text) return CKR_FUNCTION_FAILED;
  u8 bytes[kCardIdLength];
  std::memset(bytes, 0xFF, sizeof bytes);
  if (BcdEncodeDigits(text, length, bytes, sizeof bytes) == 0) {
    TraceMessage("CardDotNet - Card serial number BCD coded");
  } else {
    std::string hex(text, length);
    if (hex.size() % 2) hex += 'F';
    std::memset(bytes, 0xFF, sizeof bytes);
    if (hex.size() / 2 > kCardIdLength || HexDecode(hex.c_str(), static_cast<u32>(hex.size()), bytes,
                                                    sizeof bytes) != static_cast<int>(hex.size() / 2)) {
      TraceMessage("CardDotNet - Card serial number convert failed");
      return CKR_FUNCTION_FAILED;
    }
    TraceMessage("CardDotNet - Card serial number binary coded");
  }
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to verify pin before write");
      return rv;
    }
  }
  CK_RV rv = WriteCardFile(kCardIdFile, bytes, sizeof bytes);
  if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to write cardid file");
  return rv;
}

// ---- PINs ----

u32 CCardDotNet::GetPinTries(const PinRef* pin, bool queryCard) {
  if (!pin) return kPinTriesUnknown;
  PinTries* entry = nullptr;
  for (PinTries& e : pinTries_) {
    if (e.kind == pin->kind) {
      entry = &e;
      break;
    }
  }
  if (!queryCard) return entry ? entry->tries : kPinTriesUnknown;
  u32 tries = kPinTriesUnknown;
  if (GetTriesRemaining(pin->reference, &tries) != CKR_OK) tries = kPinTriesUnknown;
  if (!entry) {
    // A PIN not cached yet takes a free entry, never another PIN's.
    for (PinTries& e : pinTries_) {
      if (e.kind == 0xFF && e.reference == 0xFF) {
        entry = &e;
        break;
      }
    }
  }
  if (entry) {
    entry->kind = pin->kind;
    entry->reference = pin->reference;
    entry->tries = tries;
  }
  return tries;
}

void CCardDotNet::SetPinTries(const PinRef* pin, u32) {
  if (!pin) return;
  for (PinTries& e : pinTries_) {
    if (e.kind == pin->kind && !(e.kind == 0xFF && e.reference == 0xFF)) e.tries = kPinTriesUnknown;
  }
}

void CCardDotNet::TriesAfterFailure(PinRef* pin, CK_RV* rv) {
  const u32 tries = GetPinTries(pin, true);
  *rv = tries == 0 ? CKR_PIN_LOCKED_CARD : CKR_PIN_INCORRECT_CARD;
}

CK_RV CCardDotNet::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  const u8 role = pin->reference;
  if (role == 0) return CKR_OK;
  CK_RV rv;
  if (role == kRoleAdmin) {
    u8 challenge[kChallengeLength];
    Wiped wipe(challenge, sizeof challenge);
    rv = ModuleGetChallenge(challenge, sizeof challenge);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to generate challenge");
    } else if (DesEncryptCbc(challenge, sizeof challenge, pin->value, pin->length) != 0) {
      TraceMessage("CardDotNet - Failed to encrypt challenge");
      rv = CKR_FUNCTION_FAILED;
    } else {
      ByteString response{sizeof challenge, challenge};
      rv = ExternalAuthenticateRecord(&response);
      if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to verify challenge");
    }
  } else if (role == kRoleUser) {
    rv = ModuleVerifyPin(role, pin->value, pin->length);
    if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to verify user pin");
  } else {
    rv = Authenticate(0, role, pin->value, pin->length, nullptr, nullptr);
    if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to verify role pin");
  }
  if (rv != CKR_OK) {
    TriesAfterFailure(pin, &rv);
    return rv;
  }
  if (GetPinTries(pin, false) < 3) GetPinTries(pin, true);
  return CKR_OK;
}

CK_RV CCardDotNet::ExternalAuthenticateRecord(const ByteString* cryptogram) {
  SecretScope secret(this);
  if (!cryptogram) return CKR_FUNCTION_FAILED;
  CK_RV rv = ModuleExternalAuthenticate(cryptogram->value, cryptogram->length);
  if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to external authenticate");
  return rv;
}

CK_RV CCardDotNet::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin) return CKR_FUNCTION_FAILED;
  const u8 role = oldPin->reference;
  CK_RV rv;
  if (role == kRoleUser) {
    rv = ChangeReferenceData(0, role, oldPin->value, oldPin->length, newPin->value, newPin->length);
    if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to change pin");
  } else if (role == kRoleAdmin) {
    u8 response[kChallengeLength];
    Wiped wipe(response, sizeof response);
    rv = CKR_OK;
    if (oldPin->length == kChallengeLength) {
      std::memcpy(response, oldPin->value, kChallengeLength);
    } else {
      rv = ModuleGetChallenge(response, sizeof response);
      if (rv != CKR_OK) {
        TraceMessage("CardDotNet - Failed to generate change key challenge");
      } else if (DesEncryptCbc(response, sizeof response, oldPin->value, oldPin->length) != 0) {
        TraceMessage("CardDotNet - Failed to encrypt change key challenge");
        rv = CKR_FUNCTION_FAILED;
      }
    }
    if (rv != CKR_OK) return rv;
    rv = ChangeReferenceData(0, role, response, sizeof response, newPin->value, newPin->length);
    if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to change key");
  } else {
    u8 sessionKey[24] = {};
    u8 random[kChallengeLength];
    u8 authenticator[kSha1Length];
    u8 padded[kNewPinMax + kChallengeLength];
    Wiped wipeKey(sessionKey, sizeof sessionKey);
    Wiped wipeRandom(random, sizeof random);
    Wiped wipeAuthenticator(authenticator, sizeof authenticator);
    Wiped wipePadded(padded, sizeof padded);
    Sha1State sha;
    Sha1Init(&sha);
    Sha1Update(&sha, oldPin->value, std::min(oldPin->length, kPinValueSize));
    Sha1Final(&sha, sessionKey);
    u32 got = sizeof random;
    rv = Authenticate(1, role, nullptr, 0, random, &got);
    if (rv == CKR_OK && got != sizeof random) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to get session pin random");
    } else if (DesDecryptCbc(random, sizeof random, sessionKey, sizeof sessionKey) != 0) {
      TraceMessage("CardDotNet - Failed to decrypt session pin random");
      rv = CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK) {
      Sha1Init(&sha);
      Sha1Update(&sha, random, sizeof random);
      Sha1Update(&sha, oldPin->value, std::min(oldPin->length, kPinValueSize));
      Sha1Final(&sha, authenticator);
      std::memcpy(oldPin->value, authenticator, kSha1Length);
      oldPin->length = kSha1Length;
      const u32 n = std::min(newPin->length, kPinValueSize);
      const u32 pad = kChallengeLength - n % kChallengeLength;
      if (n + pad > kNewPinMax) {
        TraceMessage("CardDotNet - New pin too big");
        rv = CKR_FUNCTION_FAILED;
      } else {
        std::memcpy(padded, newPin->value, n);
        std::memset(padded + n, static_cast<int>(pad), pad);
        std::memcpy(newPin->value, padded, n + pad);
        newPin->length = n + pad;
        if (DesEncryptCbc(padded, n + pad, sessionKey, sizeof sessionKey) != 0) {
          TraceMessage("CardDotNet - Failed to encrypt new pin");
          rv = CKR_FUNCTION_FAILED;
        } else {
          rv = ChangeAuthenticator(2, role, authenticator, kSha1Length, role, padded, n + pad, -1);
          if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to change key");
        }
      }
    }
    SecureWipe(&sha, sizeof sha);
  }
  const u32 tries = GetPinTries(oldPin, true);
  if (tries == 0) return CKR_PIN_LOCKED_CARD;
  if (rv != CKR_OK) return CKR_PIN_INCORRECT_CARD;
  if (Deauthenticate(role) == CKR_OK) {
    TraceMessage("CardDotNet - Deauthenticate successful");
  } else {
    TraceMessage("CardDotNet - Failed to deauthenticate");
  }
  return CKR_OK;
}

CK_RV CCardDotNet::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin) return CKR_FUNCTION_FAILED;
  if (newPin->reference == kRoleAdmin) {
    TraceMessage("CardDotNet - Unlock admin key not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  const bool userPin = newPin->reference == kRoleUser;
  u8 response[kChallengeLength];
  Wiped wipe(response, sizeof response);
  CK_RV rv = CKR_OK;
  if (unblock->length == kChallengeLength) {
    std::memcpy(response, unblock->value, kChallengeLength);
  } else {
    rv = userPin ? ModuleGetChallenge(response, sizeof response)
                 : GetRoleChallenge(kRoleAdmin, response, sizeof response);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to generate unlock pin challenge");
      return rv;
    }
    if (DesEncryptCbc(response, sizeof response, unblock->value, unblock->length) != 0) {
      TraceMessage("CardDotNet - Failed to encrypt unlock pin challenge");
      return CKR_FUNCTION_FAILED;
    }
  }
  if (userPin) {
    rv = ChangeReferenceData(1, kRoleUser, response, sizeof response, newPin->value, newPin->length);
  } else {
    rv = ChangeAuthenticator(1, kRoleAdmin, response, sizeof response, newPin->reference, newPin->value,
                             newPin->length, -1);
  }
  if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to unlock pin");
  if (GetPinTries(newPin, true) == 0) {
    TraceMessage("CardDotNet - Pin still locked");
    return CKR_PIN_INCORRECT_CARD;
  }
  return rv;
}

CK_RV CCardDotNet::GetChallenge(u32 kind, ByteString* out) {
  if (!out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 wanted = out->length;
  u32 have = 0;
  while (have < wanted) {
    u8 step[kChallengeLength];
    CK_RV rv =
        kind == 1 ? ModuleGetChallenge(step, sizeof step) : GetRoleChallenge(kRoleAdmin, step, sizeof step);
    if (rv != CKR_OK) {
      out->length = have;
      return rv;
    }
    const u32 n = std::min(kChallengeLength, wanted - have);
    std::memcpy(out->value + have, step, n);
    have += n;
  }
  out->length = have;
  if (wanted == kChallengeLength) SetChallengeMode(true);
  return CKR_OK;
}

CK_RV CCardDotNet::PresentPin(PinRef* pin, const char* failed) {
  if (!NeedsPin(pin)) return CKR_OK;
  CK_RV rv = VerifyPinChecked(pin);
  if (rv != CKR_OK) TraceMessage("%s", failed);
  return rv;
}

// ---- files ----

CK_RV CCardDotNet::ReadFile(const char* path, u8* buffer, u32* length) {
  if (!path || !length || (*length && !buffer)) return CKR_FUNCTION_FAILED;
  const u32 room = *length;
  TraceMessage("CardDotNet - Read file '%s'", path);
  CK_RV rv = ReadCardFile(path, buffer, length);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to read file value");
    *length = 0;
    return rv;
  }
  if (MayBeCompressed(path) && DecompressData(buffer, length, room)) {
    TraceMessage("CardDotNet - Uncompressed data (%u bytes)", *length);
  }
  return CKR_OK;
}

CK_RV CCardDotNet::WriteFile(const char* path, const u8* data, u32 size) {
  if (!path || (size && !data)) return CKR_FUNCTION_FAILED;
  std::vector<u8> copy;
  const u8* bytes = data;
  u32 length = size;
  if (size && MayBeCompressed(path)) {
    copy.assign(data, data + size);
    u32 packed = size;
    if (CompressData(copy.data(), &packed, kCompressOwn)) {
      TraceMessage("CardDotNet - Compressed data (%u bytes)", packed);
      bytes = copy.data();
      length = packed;
    }
  }
  TraceMessage("CardDotNet - Write file '%s'", path);
  CK_RV rv = WriteCardFile(path, bytes, length);
  if (!copy.empty()) SecureWipe(copy.data(), static_cast<u32>(copy.size()));
  if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to write file value");
  return rv;
}

CK_RV CCardDotNet::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32) {
  if (!path || !out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  char text[kDotNetPathMax + 1];
  PathText(path, text);
  CK_RV rv = PresentPin(pin, "CardDotNet - Failed to verify pin before read");
  if (rv != CKR_OK) return rv;
  return ReadFile(text, out->value, &out->length);
}

CK_RV CCardDotNet::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data || (data->length && !data->value)) return CKR_FUNCTION_FAILED;
  char text[kDotNetPathMax + 1];
  PathText(path, text);
  CK_RV rv = PresentPin(pin, "CardDotNet - Failed to verify pin before write");
  if (rv != CKR_OK) return rv;
  return WriteFile(text, data->value, data->length);
}

CK_RV CCardDotNet::CreateDirectory(u32, const ByteString*, const u8*, PinRef* pin, CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  char text[kDotNetPathMax + 1];
  PathText(path, text);
  CK_RV rv = PresentPin(pin, "CardDotNet - Failed to verify pin before create");
  if (rv != CKR_OK) return rv;
  const u8 rules[3] = {0x06, 0x06, 0x04};
  rv = ModuleCreateDirectory(text, rules, sizeof rules);
  if (rv == CKR_OK) {
    TraceMessage("CardDotNet - Directory '%s' created", text);
  } else {
    TraceMessage("CardDotNet - Failed to create directory");
  }
  return rv;
}

CK_RV CCardDotNet::CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin,
                              CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  char text[kDotNetPathMax + 1];
  PathText(path, text);
  CK_RV rv = PresentPin(pin, "CardDotNet - Failed to verify pin before create");
  if (rv != CKR_OK) return rv;
  u8 rules[3];
  DotNetAccessRules(access, rules);
  const bool hasData = data && data->length && data->value;
  rv = ModuleCreateFile(text, rules, sizeof rules, size ? size : (hasData ? data->length : 0));
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to create file");
    return rv;
  }
  TraceMessage("CardDotNet - File '%s' created", text);
  if (!hasData) return CKR_OK;
  rv = WriteFile(path, data, nullptr);
  if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to write file");
  return rv;
}

CK_RV CCardDotNet::DeleteFile(const CardPath* path, PinRef* pin) {
  if (!path) return CKR_FUNCTION_FAILED;
  char text[kDotNetPathMax + 1];
  PathText(path, text);
  CK_RV rv = PresentPin(pin, "CardDotNet - Failed to verify pin before delete");
  if (rv != CKR_OK) return rv;
  if (std::strchr(text, '\\')) {
    rv = ModuleDeleteFile(text);
    if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to delete file");
  } else {
    rv = ModuleDeleteDirectory(text);
    if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to delete directory");
  }
  return rv;
}

bool CCardDotNet::FileExists(const char* path) {
  if (!path) return false;
  const char* slash = std::strrchr(path, '\\');
  std::string directory = slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string();
  const char* name = slash ? slash + 1 : path;
  std::vector<char> list(kDotNetListRoom);
  if (GetFiles(directory.c_str(), list.data(), kDotNetListRoom) != CKR_OK) return false;
  for (const char* entry = list.data(); *entry && entry < list.data() + kDotNetListRoom;
       entry += std::strlen(entry) + 1) {
    TraceMessage("CardDotNet - Found '\\%s\\%s'", directory.c_str(), entry);
    if (std::strcmp(entry, name) == 0) return true;
  }
  return false;
}

CK_RV CCardDotNet::EraseCard(PinRef* pin) {
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to verify pin before delete");
      return rv;
    }
  }
  std::vector<char> list(kDotNetListRoom);
  for (u32 pass = 0; pass < 2; ++pass) {
    if (GetFiles(kDirectory, list.data(), kDotNetListRoom) != CKR_OK) continue;
    for (const char* entry = list.data(); *entry && entry < list.data() + kDotNetListRoom;
         entry += std::strlen(entry) + 1) {
      const std::string full = std::string(kDirectory) + "\\" + entry;
      if (full == kContainerMap) continue;
      if (pass == 0 && full.size() >= kEraseNameLimit) continue;
      if (ModuleDeleteFile(full.c_str()) != CKR_OK) {
        TraceMessage("CardDotNet - Failed to delete file '%s'", full.c_str());
      }
    }
  }
  const u8 zeros[kCmapLength] = {};
  if (WriteCardFile(kContainerMap, zeros, sizeof zeros) != CKR_OK) {
    TraceMessage("CardDotNet - Failed to reset file '%s'", kContainerMap);
  }
  return CKR_OK;
}

// ---- keys ----

CK_RV CCardDotNet::LoadContainer(u8 container) {
  ContainerCache& entry = containers_[container];
  if (entry.loaded) return CKR_OK;
  SecureWipe(&entry, sizeof entry);
  entry.role = 1;
  entry.loaded = 1;
  std::vector<u8> value(kContainerRoom);
  u32 length = kContainerRoom;
  CK_RV rv = GetCapiContainer(container, value.data(), &length);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to get container value");
    // Read again next time rather than keep an empty entry.
    entry.loaded = 0;
    return rv;
  }
  u32 at = 0;
  while (length - at >= 15) {
    const u8* r = value.data() + at;
    if (r[0] != 0x03 || r[1] != 0x01 || (r[2] != 1 && r[2] != 2) || r[3] != 0x01) break;
    const u32 e = r[4];
    if (e > 4 || at + 5 + e + 2 > length) break;
    if (r[5 + e] != 0x02) break;
    const u32 m = r[6 + e];
    const u32 modulusLength = 16 * m;
    if (at + 7 + e + modulusLength > length) break;
    // The cache holds what a key of the card can be; a longer one is
    // refused rather than cut.
    if (modulusLength == 0 || modulusLength > kModulusMax) break;
    KeyCache& key = entry.keys[r[2] - 1];
    const u8* exponent = r + 5;
    u32 en = e;
    while (en && *exponent == 0) {
      ++exponent;
      --en;
    }
    std::memcpy(key.exponent, exponent, en);
    key.exponentLength = en;
    key.bits = 128 * m;
    std::memcpy(key.modulus, r + 7 + e, modulusLength);
    at += 7 + e + modulusLength;
  }
  if (versionMajor_ >= 6) {
    u8 role = 1;
    u32 n = 1;
    if (GetContainerProperty(container, 1, 0, &role, &n) == CKR_OK && n >= 1) entry.role = role;
  }
  if (versionMajor_ >= 7) {
    u8 flags[2] = {1, 1};
    u32 n = 2;
    if (GetContainerProperty(container, 0x80, 0, flags, &n) == CKR_OK && n >= 2) {
      if (flags[1] == 0) entry.keys[0].flag = 1;
      if (flags[0] == 0) entry.keys[1].flag = 1;
    }
  }
  return CKR_OK;
}

CK_RV CCardDotNet::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!path || !key || !containers_) return CKR_FUNCTION_FAILED;
  const u32 container = GetContainerIndex(path);
  const u8 spec = static_cast<u8>(path->reference & 0xFF);
  TraceMessage("CardDotNet - Read key %u (%u)", container, spec);
  if (container >= kDotNetContainers || (spec != 1 && spec != 2)) {
    TraceMessage("CardDotNet - Bad key information");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = LoadContainer(static_cast<u8>(container));
  if (rv != CKR_OK) return rv;
  const ContainerCache& entry = containers_[container];
  const KeyCache& cached = entry.keys[spec - 1];
  if (cached.bits == 0 || cached.exponentLength == 0) {
    TraceMessage("CardDotNet - Key not available");
    return CKR_FUNCTION_FAILED;
  }
  key->keyType = kCardKeyRsa;
  key->modulusBits = cached.bits;
  key->modulus.length = cached.bits / 8;
  std::memcpy(key->modulus.value, cached.modulus, key->modulus.length);
  key->publicExponent.length = cached.exponentLength;
  std::memcpy(key->publicExponent.value, cached.exponent, cached.exponentLength);
  key->objectFlags |= DotNetRoleToPinKind(entry.role) | kObjectPinGuarded |
                      (spec == 1 ? kObjectExchangeUse : kObjectSignatureUse);
  if (!cached.flag) key->objectFlags |= kObjectSensitiveKey;
  key->valid = 1;
  return CKR_OK;
}

CK_RV CCardDotNet::GenerateSoftwareKey(CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->publicExponent.length == 0) {
    const u8 f4[] = {0x01, 0x00, 0x01};
    std::memcpy(key->publicExponent.value, f4, sizeof f4);
    key->publicExponent.length = sizeof f4;
  }
  RsaKey rsa;
  RsaKeyInit(&rsa);
  CK_RV rv = RsaGenerateKey(key->modulusBits, key->publicExponent.value, key->publicExponent.length, &rsa);
  if (rv == CKR_OK) {
    key->modulus.length = std::min<u32>(rsa.lengths[kRsaModulus], kKeyValueLarge);
    std::memcpy(key->modulus.value, rsa.values[kRsaModulus], key->modulus.length);
    key->privateExponent.length = std::min<u32>(rsa.lengths[kRsaPrivateExponent], kKeyValueLarge);
    std::memcpy(key->privateExponent.value, rsa.values[kRsaPrivateExponent], key->privateExponent.length);
    CopyValue(&key->prime1, rsa.values[kRsaPrime1], rsa.lengths[kRsaPrime1]);
    CopyValue(&key->prime2, rsa.values[kRsaPrime2], rsa.lengths[kRsaPrime2]);
    CopyValue(&key->exponent1, rsa.values[kRsaExponent1], rsa.lengths[kRsaExponent1]);
    CopyValue(&key->exponent2, rsa.values[kRsaExponent2], rsa.lengths[kRsaExponent2]);
    CopyValue(&key->coefficient, rsa.values[kRsaCoefficient], rsa.lengths[kRsaCoefficient]);
    key->form = 2;
  }
  RsaKeyFree(&rsa);
  return rv;
}

CK_RV CCardDotNet::GenerateKeyPair(CardKeyPair* key, const u8*, PinRef* pin, CardPath* path) {
  if (!key || !path || !containers_) return CKR_FUNCTION_FAILED;
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("CardDotNet - Only RSA keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u32 container = GetContainerIndex(path);
  const u8 spec = static_cast<u8>(path->reference & 0xFF);
  if (container >= kDotNetContainers || (spec != 1 && spec != 2)) {
    TraceMessage("CardDotNet - Bad key information");
    return CKR_FUNCTION_FAILED;
  }
  const u8 role = pin && pin->reference ? pin->reference : kRoleUser;
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to verify pin before create key");
      return rv;
    }
  }
  // Containers of other roles are a property of major version 6 on.
  if (role != kRoleUser && versionMajor_ < 6) {
    TraceMessage("CardDotNet - Only user role supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  bool imported = false;
  bool blobFailed = false;
  CK_RV rv = CKR_OK;
  for (u32 attempt = 0; attempt < 2; ++attempt) {
    // An import carries the private key (also one made here when the card
    // could not generate); a generation only the public part.
    SecretScope secret(key->generate ? nullptr : this);
    std::vector<u8> blob;
    rv = CKR_OK;
    if (!key->generate) {
      const u32 size = (key->modulusBits / 8) * 9 / 2 + 4;
      const u32 half = key->modulusBits / 16;
      const u32 full = key->modulusBits / 8;
      blob.reserve(size);
      if (key->publicExponent.length > 4) {
        TraceMessage("CardDotNet - Public exponent too big");
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
      } else if (!PutComponent(&blob, key->prime1.value, key->prime1.length, half) ||
                 !PutComponent(&blob, key->prime2.value, key->prime2.length, half) ||
                 !PutComponent(&blob, key->coefficient.value, key->coefficient.length, half) ||
                 !PutComponent(&blob, key->exponent1.value, key->exponent1.length, half) ||
                 !PutComponent(&blob, key->exponent2.value, key->exponent2.length, half) ||
                 !PutComponent(&blob, key->privateExponent.value, key->privateExponent.length, full) ||
                 !PutComponent(&blob, key->modulus.value, key->modulus.length, full) ||
                 !PutComponent(&blob, key->publicExponent.value, key->publicExponent.length, 4) ||
                 blob.size() != size) {
        TraceMessage("CardDotNet - Buffer too small");
        rv = CKR_BUFFER_TOO_SMALL;
      }
      if (rv != CKR_OK) {
        TraceMessage("CardDotNet - Failed to create key blob");
        if (!blob.empty()) SecureWipe(blob.data(), static_cast<u32>(blob.size()));
        blobFailed = true;
        break;
      }
    }
    SecureWipe(&containers_[container], sizeof(ContainerCache));
    containers_[container].role = 1;
    TraceMessage("CardDotNet - Create CAPI container index %u (%u)", container, spec);
    rv = CreateCapiContainer(static_cast<u8>(container), !key->generate, spec, key->modulusBits,
                             key->generate ? nullptr : blob.data(), static_cast<u32>(blob.size()));
    if (!blob.empty()) SecureWipe(blob.data(), static_cast<u32>(blob.size()));
    if (rv == CKR_OK) {
      TraceMessage("CardDotNet - Create CAPI container successful");
      imported = !key->generate;
      break;
    }
    if (!key->generate) break;
    key->generate = 0;
    if (GenerateSoftwareKey(key) != CKR_OK) break;
    TraceMessage("CardDotNet - Generated import key");
  }
  // The host's copy of an imported key's private parts is not kept.
  SecureWipe(&key->privateExponent, sizeof key->privateExponent);
  SecureWipe(&key->prime1, sizeof key->prime1);
  SecureWipe(&key->prime2, sizeof key->prime2);
  SecureWipe(&key->exponent1, sizeof key->exponent1);
  SecureWipe(&key->exponent2, sizeof key->exponent2);
  SecureWipe(&key->coefficient, sizeof key->coefficient);
  if (rv == CKR_OK && role != kRoleUser) {
    u8 value = role;
    rv = SetContainerProperty(static_cast<u8>(container), 1, &value, 1, 0, nullptr);
    if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to change container role");
  }
  if (rv == CKR_OK) {
    rv = ReadPublicKey(path, key);
    if (rv != CKR_OK) TraceMessage("CardDotNet - Failed to read created key");
  }
  if (rv == CKR_OK && imported) {
    // A key that was on the host was never only on the card.
    containers_[container].keys[spec - 1].flag = 1;
    key->objectFlags &= ~kObjectSensitiveKey;
  }
  if (rv != CKR_OK) {
    DeleteCapiContainer(static_cast<u8>(container));
    SecureWipe(&containers_[container], sizeof(ContainerCache));
    containers_[container].role = 1;
    if (!blobFailed && rv != CKR_DEVICE_ERROR && rv != CKR_DEVICE_MEMORY_CARD) rv = CKR_FUNCTION_FAILED;
  }
  return rv;
}

CK_RV CCardDotNet::Decrypt(u32 mechanism, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                           ByteString* output) {
  SecretScope secret(this);
  if (!key || !input || !output || (output->length && !output->value)) return CKR_FUNCTION_FAILED;
  if (mechanism != kMechanismRawRsa) {
    TraceMessage("CardDotNet - Mechanism not supported");
    return CKR_MECHANISM_INVALID;
  }
  const u8 container = static_cast<u8>(GetContainerIndex(key));
  const u8 spec = static_cast<u8>(key->reference & 0xFF);
  const u32 room = output->length;
  u32 length = room;
  CK_RV rv = PrivateKeyDecrypt(container, spec, input->value, input->length, output->value, &length);
  if (rv != CKR_OK && pin) {
    length = room;
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to verify pin before decrypt");
      output->length = 0;
      return rv;
    }
    rv = PrivateKeyDecrypt(container, spec, input->value, input->length, output->value, &length);
  }
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to decrypt");
    output->length = 0;
    return rv;
  }
  output->length = length;
  return CKR_OK;
}

CK_RV CCardDotNet::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                        ByteString* output) {
  if (!input || !output || (output->length && !output->value)) return CKR_FUNCTION_FAILED;
  if (input->length > output->length) return CKR_DATA_LEN_RANGE_CARD;
  std::vector<u8> block(output->length, 0);
  if (input->length) std::memcpy(block.data() + (block.size() - input->length), input->value, input->length);
  ByteString in{static_cast<u32>(block.size()), block.data()};
  CK_RV rv = Decrypt(mechanism, nullptr, key, pin, &in, output);
  SecureWipe(block.data(), static_cast<u32>(block.size()));
  return rv;
}
