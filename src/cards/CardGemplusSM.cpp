// Secure messaging of the Gemplus family: opening (3DES and AES key
// exchange here, ECDH in CardGemplusEcc.cpp), the MAC and cipher rules and
// the two protected transmit routines.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cards/CardGemplus.h"
#include "cards/CardSettings.h"
#include "cards/Reader.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/RandomText.h"
#include "crypto/SoftDigest.h"
#include "system/Protect.h"

namespace {

constexpr const char* kKeysSection = "SmartCard Keys";
constexpr u32 kKeyInfoCapacity = 16384;
constexpr u32 kSmChunkMax = 176;
constexpr u8 kClaSecure = 0x0C;
constexpr u8 kClaChain = 0x10;
// The printable default of the Comda issuer key, kept as a setting.
constexpr const char* kComdaDefault = "VELKO_DEMOTOKENS";

// Bytes that are wiped when they go out of scope.
struct WipedVector {
  std::vector<u8> bytes;
  explicit WipedVector(size_t n) : bytes(n, 0) {}
  ~WipedVector() {
    if (!bytes.empty()) SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
  }
  u8* data() { return bytes.data(); }
  u32 size() const { return static_cast<u32>(bytes.size()); }
};

u32 PutLength(u32 length, u8* out) {
  if (length < 0x80) {
    out[0] = static_cast<u8>(length);
    return 1;
  }
  if (length < 0x100) {
    out[0] = 0x81;
    out[1] = static_cast<u8>(length);
    return 2;
  }
  out[0] = 0x82;
  out[1] = static_cast<u8>(length >> 8);
  out[2] = static_cast<u8>(length);
  return 3;
}

// A DER length at buffer[*at]; false when it runs past the end.
bool GetLength(const u8* buffer, u32 end, u32* at, u32* length) {
  if (*at >= end) return false;
  const u8 first = buffer[(*at)++];
  if (first < 0x80) {
    *length = first;
  } else if (first == 0x81 && *at + 1 <= end) {
    *length = buffer[(*at)++];
  } else if (first == 0x82 && *at + 2 <= end) {
    *length = static_cast<u32>(buffer[*at] << 8 | buffer[*at + 1]);
    *at += 2;
  } else {
    return false;
  }
  return *length <= end - *at;
}

}  // namespace

// A value of section "SmartCard Keys" that only the machine can restore;
// a plain one is refused, as is an absent one.
bool GemplusProtectedSetting(const char* key, std::string* out) {
  CardConfigHold hold(GetConfig());
  if (!hold.config) return false;
  const char* value = nullptr;
  if (!hold.config->GetString(kKeysSection, key, &value, nullptr) || !value || !*value) return false;
  std::string buffer(std::strlen(value) + 64, '\0');
  std::memcpy(buffer.data(), value, std::strlen(value));
  const bool ok = ProtectText(false, kKeysSection, buffer.data(), static_cast<u32>(buffer.size()), true);
  if (ok) *out = buffer.c_str();
  SecureWipe(buffer.data(), static_cast<u32>(buffer.size()));
  if (!ok) TraceMessage("CardGemplus - Setting '%s' is not in protected form", key);
  return ok;
}

// ---- opening and closing ----------------------------------------------------------

bool CCardGemplus::OpenSecureMessaging() {
  if (!sm_.on && !establishing_) {
    establishing_ = 1;
    inEstablishment_ = true;
    const bool t1 = reader_ && reader_->GetProtocol() == kProtocolT1;
    if (t1) SetNoChaining(true);
    std::vector<char> info(kKeyInfoCapacity, 0);
    if (GetSecureMessagingKeyInfo(info.data(), kKeyInfoCapacity)) {
      const char* key = ContextText(&ProcessContext::key);
      std::memset(sm_.hostSerial, 0, sizeof sm_.hostSerial);
      for (u32 i = 0; i < 6 && key[i]; ++i) sm_.hostSerial[i] = static_cast<u8>(key[i]);
      sm_.hostSerial[6] = '1';
      sm_.hostSerial[7] = '0';
      const bool random = GenerateRandomText(0xFE, sm_.hostRandom, sizeof sm_.hostRandom) == CKR_OK &&
                          GenerateRandomText(0xFE, sm_.hostKeyShare, sizeof sm_.hostKeyShare) == CKR_OK;
      if (random) {
        if (std::strncmp(info.data(), "ECC", 3) == 0) {
          OpenSecureMessagingEcc(info.data());
        } else if (std::strncmp(info.data(), "AES,", 4) == 0) {
          OpenSecureMessagingAes(info.data() + 4);
        } else {
          OpenSecureMessaging3Des(info.data());
        }
      }
    }
    SecureWipe(info.data(), kKeyInfoCapacity);
    // A failed attempt keeps no keys.
    if (!sm_.on) ReleaseSecureMessaging();
    if (sm_.on) {
      const u32 block = sm_.blockSize ? sm_.blockSize : 8;
      readChunk_ = block * (std::min(readChunk_, kSmChunkMax) / block);
      writeChunk_ = block * (std::min(writeChunk_, kSmChunkMax) / block);
      transmitVariant_ = cardType_ == kCardTypeIdPrimeMd || cardType_ == kCardTypeIdPrime940P15
                             ? kGemplusTransmitMd
                             : kGemplusTransmitGeneric;
    }
    SetNoChaining(false);
    inEstablishment_ = false;
    if (sm_.on || secureMessagingResult_) establishing_ = 0;
  }
  TraceMessage("CardGemplus - Secure messaging %s", establishing_ ? "BUSY" : sm_.on ? "ON" : "OFF");
  return sm_.on != 0;
}

void CCardGemplus::CloseSecureMessaging(bool force) {
  if (!sm_.on) {
    // A failed opening may have left its objects behind.
    if (force) ReleaseSecureMessaging();
    return;
  }
  if (!(force || !secureMessagingResult_)) return;
  ReleaseSecureMessaging();
  TraceMessage("CardGemplus - Secure messaging cleared");
}

void CCardGemplus::ReleaseSecureMessaging() {
  if (sm_.curve) EccFreeCurve(sm_.curve);
  std::free(sm_.hostEphemeralX);
  std::free(sm_.cardEphemeralX);
  if (sm_.cardKeyList) {
    SecureWipe(sm_.cardKeyList, static_cast<u32>(std::strlen(sm_.cardKeyList)));
    std::free(sm_.cardKeyList);
  }
  FreeTerminalCredential();
  SecureWipe(&sm_, sizeof sm_);
}

bool CCardGemplus::GetMasterKey(const char* name, u8* key, u32 length) {
  if (!name || !key) return false;
  if (std::strncmp(name, "clear,", 6) == 0) {
    const char* hex = name + 6;
    if (std::strlen(hex) == 2 * size_t{length} &&
        HexDecode(hex, 2 * length, key, length) == static_cast<int>(length)) {
      return true;
    }
  } else if (std::strcmp(name, "RPS") == 0 && length == 16) {
    std::string value;
    const bool ok = GemplusProtectedSetting("IssuerKeyRPS", &value) && value.size() == 32 &&
                    HexDecode(value.c_str(), 32, key, 16) == 16;
    SecureWipe(value.data(), static_cast<u32>(value.size()));
    if (ok) {
      TraceMessage("CardGemplus - Secure messaging key for RPS");
      return true;
    }
  } else if (std::strcmp(name, "Comda") == 0 && length == 16) {
    CardConfigHold hold(GetConfig());
    const char* value = nullptr;
    if (!hold.config || !hold.config->GetString(kKeysSection, "IssuerKeyComda", &value, kComdaDefault) ||
        !value) {
      value = kComdaDefault;
    }
    if (std::strlen(value) == 16) {
      std::memcpy(key, value, 16);
      TraceMessage("CardGemplus - Secure messaging key for Comda");
      return true;
    }
  }
  TraceMessage("CardGemplus - No secure messaging key");
  return false;
}

bool CCardGemplus::DeriveCardKeys(const char* name, const u8* serial, u8* macKey, u8* encKey, u32 length) {
  u8 master[32] = {};
  u8 reversed[8];
  for (u32 i = 0; i < 8; ++i) reversed[i] = serial[7 - i];
  bool ok = false;
  if (sm_.blockSize == 8 && length == 16 && GetMasterKey(name, master, 16)) {
    u8 masterReversed[16];
    for (u32 i = 0; i < 16; ++i) masterReversed[i] = master[15 - i];
    const u8* inputs[2] = {serial, reversed};
    u8* outputs[2] = {encKey, macKey};
    ok = true;
    for (u32 k = 0; k < 2 && ok; ++k) {
      std::memcpy(outputs[k], inputs[k], 8);
      std::memcpy(outputs[k] + 8, inputs[k], 8);
      ok = DesEncryptCbc(outputs[k], 8, master, 16) == 0 &&
           DesEncryptCbc(outputs[k] + 8, 8, masterReversed, 16) == 0;
    }
    SecureWipe(masterReversed, sizeof masterReversed);
  } else if (sm_.blockSize == 16 && length == 32 && GetMasterKey(name, master, 32)) {
    u8 block[16];
    std::memcpy(block, serial, 8);
    std::memcpy(block + 8, serial, 8);
    ok = AesCmac(block, 16, master, 32, encKey);
    std::memcpy(block, reversed, 8);
    std::memcpy(block + 8, reversed, 8);
    ok = ok && AesCmac(block, 16, master, 32, encKey + 16);
    std::memcpy(block + 8, serial, 8);
    ok = ok && AesCmac(block, 16, master, 32, macKey);
    if (ok) std::memcpy(macKey + 16, macKey, 16);
    SecureWipe(block, sizeof block);
  }
  SecureWipe(master, sizeof master);
  return ok;
}

bool CCardGemplus::DeriveExchangeSessionKeys(const u8* hostShare, const u8* cardShare, u32 keyLength) {
  u8 secret[32];
  for (u32 i = 0; i < 32; ++i) secret[i] = hostShare[i] ^ cardShare[i];
  const u32 digest = sm_.blockSize == 16 ? 0x250 /* CKM_SHA256 */ : 0x220 /* CKM_SHA_1 */;
  const bool ok =
      DeriveSessionKeys(digest, secret, sizeof secret, sm_.sessionMacKey, sm_.sessionEncKey, keyLength);
  SecureWipe(secret, sizeof secret);
  return ok;
}

bool CCardGemplus::OpenSecureMessaging3Des(const char* info) {
  sm_.keyLength = 16;
  sm_.blockSize = 8;
  if (ReadChipSerial(sm_.chipSerial, 8) != CKR_OK || ReadCardSerial(sm_.cardSerial, 8) != CKR_OK)
    return false;
  if (!DeriveCardKeys(info, sm_.cardSerial, sm_.staticMacKey, sm_.staticEncKey, 16)) return false;
  if (!homeApplication_.GetLength()) {
    static const u8 kMd[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x80, 0x00, 0x00, 0x00, 0x06, 0x62, 0x41, 0x51};
    static const u8 kP15[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x40, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
    static const u8 kXpresso[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0C, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
    static const u8 kManager[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x43, 0x4D, 0x00};
    if (cardType_ == kCardTypeIdPrimeMd) {
      homeApplication_.SetData(kMd, sizeof kMd);
    } else if (cardType_ == kCardTypeIdPrime940P15) {
      homeApplication_.SetData(kP15, sizeof kP15);
    } else if (cardType_ == kCardTypeGemXpresso) {
      homeApplication_.SetData(kXpresso, sizeof kXpresso);
    } else {
      homeApplication_.SetData(kManager, sizeof kManager);
    }
  }
  if (SelectAid(homeApplication_.GetData(), homeApplication_.GetLength()) != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select application");
    return false;
  }
  ReadCardVersion();
  if (MutualAuthenticate3Des(sm_.staticMacKey, sm_.staticEncKey, 16) != CKR_OK) return false;
  sm_.on = 1;
  return true;
}

bool CCardGemplus::OpenSecureMessagingAes(const char* name) {
  sm_.keyLength = 32;
  sm_.blockSize = 16;
  if (ReadChipSerial(sm_.chipSerial, 8) != CKR_OK || ReadCardSerial(sm_.cardSerial, 8) != CKR_OK)
    return false;
  if (!DeriveCardKeys(name, sm_.cardSerial, sm_.staticMacKey, sm_.staticEncKey, 32)) return false;
  if (MutualAuthenticateAes(sm_.staticMacKey, sm_.staticEncKey, 32) != CKR_OK) return false;
  sm_.on = 1;
  return true;
}

CK_RV CCardGemplus::MutualAuthenticate3Des(const u8* macKey, const u8* encKey, u32 keyLength) {
  return MutualAuthenticate(false, macKey, encKey, keyLength);
}

CK_RV CCardGemplus::MutualAuthenticateAes(const u8* macKey, const u8* encKey, u32 keyLength) {
  return MutualAuthenticate(true, macKey, encKey, keyLength);
}

CK_RV CCardGemplus::MutualAuthenticate(bool aes, const u8* macKey, const u8* encKey, u32 keyLength) {
  static const u8 kEnv3Des[] = {0x83, 0x01, 0x02, 0x95, 0x01, 0x80};
  static const u8 kEnvAes[] = {0x83, 0x01, 0x01, 0x95, 0x01, 0x80, 0x80, 0x01, 0x8C};
  CK_RV rv = Command(0x00, 0x22, 0x41, 0xA4, aes ? kEnvAes : kEnv3Des, aes ? sizeof kEnvAes : sizeof kEnv3Des,
                     nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to set security environment");
    return rv;
  }
  u32 got = 8;
  rv = Command(0x80, 0x84, 0x00, 0x00, nullptr, 0, sm_.cardChallenge, &got);
  if (rv != CKR_OK || got != 8) {
    TraceMessage("CardGemplus - Failed to generate challenge");
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  const u32 block = aes ? 16 : 8;
  WipedVector message(64 + 16);
  u8* m = message.data();
  std::memcpy(m, sm_.hostRandom, 8);
  std::memcpy(m + 8, sm_.hostSerial, 8);
  std::memcpy(m + 16, sm_.cardChallenge, 8);
  std::memcpy(m + 24, sm_.chipSerial, 8);
  std::memcpy(m + 32, sm_.hostKeyShare, 32);
  const bool encrypted =
      aes ? AesEncryptCbc(m, 64, encKey, keyLength) == 0 : SmCipher(m, 64, encKey, keyLength, true, false);
  if (!encrypted) {
    TraceMessage("CardGemplus - Failed to encrypt");
    return CKR_FUNCTION_FAILED;
  }
  if (!SmComputeMac(macKey, keyLength, nullptr, m, 64, m + 64)) {
    TraceMessage("CardGemplus - Failed to generate mac");
    return CKR_FUNCTION_FAILED;
  }
  u16 sw = 0;
  rv = SendCommand(0x80, 0x82, 0x00, 0x00, m, 64 + block, nullptr, nullptr, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to external authenticate");
    return rv;
  }
  WipedVector answer(256 + 16);
  got = sw & 0xFF ? sw & 0xFF : 256;
  sw = 0;
  rv = SendCommand(0x80, 0xC0, 0x00, 0x00, nullptr, 0, answer.data(), &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to get external authenticate response");
    return rv;
  }
  if (got <= block || !SmVerifyMac(macKey, keyLength, nullptr, answer.data(), got)) {
    TraceMessage("CardGemplus - Bad mac for response");
    return CKR_DEVICE_ERROR;
  }
  const u32 plainLength = got - block;
  u8 zeroVector[16] = {};
  const bool decrypted =
      plainLength % block == 0 &&
      (aes ? AesCrypt(answer.data(), plainLength, encKey, keyLength, false, true, zeroVector) == 0
           : SmCipher(answer.data(), plainLength, encKey, keyLength, false, false));
  if (!decrypted) {
    TraceMessage("CardGemplus - Failed to decrypt");
    return CKR_DEVICE_ERROR;
  }
  const u8* p = answer.data();
  if (plainLength < 64 || std::memcmp(p, sm_.cardChallenge, 8) != 0 ||
      std::memcmp(p + 8, sm_.chipSerial, 8) != 0 || std::memcmp(p + 16, sm_.hostRandom, 8) != 0 ||
      std::memcmp(p + 24, sm_.hostSerial, 8) != 0) {
    TraceMessage("CardGemplus - Bad response");
    return CKR_DEVICE_ERROR;
  }
  std::memcpy(sm_.cardKeyShare, p + 32, 32);
  if (aes) sm_.keyLength = 16;
  if (!DeriveExchangeSessionKeys(sm_.hostKeyShare, sm_.cardKeyShare, sm_.keyLength)) {
    TraceMessage("CardGemplus - Derive session keys failed");
    return CKR_FUNCTION_FAILED;
  }
  std::memset(sm_.counter, 0, sizeof sm_.counter);
  if (aes) {
    std::memcpy(sm_.counter, sm_.cardChallenge, 8);
    std::memcpy(sm_.counter + 8, sm_.hostRandom, 8);
  } else {
    std::memcpy(sm_.counter, sm_.cardChallenge + 4, 4);
    std::memcpy(sm_.counter + 4, sm_.hostRandom + 4, 4);
  }
  return CKR_OK;
}

// ---- MAC, cipher and counter ----------------------------------------------------------

bool CCardGemplus::SmCipher(u8* data, u32 length, const u8* key, u32 keyLength, bool encrypt, bool) {
  if (!data || !key || length == 0) return false;
  if (sm_.blockSize == 16) {
    u8 iv[16];
    std::memcpy(iv, sm_.counter, 16);
    bool ok = AesCrypt(iv, 16, key, keyLength, true, false, nullptr) == 0 &&
              AesCrypt(data, length, key, keyLength, encrypt, true, iv) == 0;
    SecureWipe(iv, sizeof iv);
    return ok;
  }
  u8 iv[8] = {};
  return DesCrypt(data, length, key, keyLength, encrypt, true, iv) == 0;
}

bool CCardGemplus::SmComputeMac(const u8* key, u32 keyLength, const u8* counter, const u8* data, u32 length,
                                u8* mac) {
  const u32 block = sm_.blockSize == 16 ? 16 : 8;
  if (!key || !mac || (length && !data)) return false;
  const u32 padded = (block + length + 1 + block - 1) / block * block;
  WipedVector input(padded);
  u8* in = input.data();
  if (counter) std::memcpy(in, counter, block);
  if (length) std::memcpy(in + block, data, length);
  in[block + length] = 0x80;
  if (block == 16) {
    // A whole number of blocks: CMAC with its first subkey. The counter
    // block and one more are the least there is; an answer of only its
    // status object pads to exactly that and is still verified.
    if (padded < 32) return false;
    return AesCmac(in, padded, key, keyLength, mac);
  }
  if (keyLength < 16) return false;
  u8 iv[8] = {};
  if (DesCrypt(in, padded, key, 8, true, true, iv) != 0) return false;
  std::memcpy(mac, iv, 8);
  const bool ok = DesCrypt(mac, 8, key + 8, 8, false, false, nullptr) == 0 &&
                  DesCrypt(mac, 8, key, 8, true, false, nullptr) == 0;
  SecureWipe(iv, sizeof iv);
  return ok;
}

bool CCardGemplus::SmVerifyMac(const u8* key, u32 keyLength, const u8* counter, const u8* buffer,
                               u32 length) {
  const u32 block = sm_.blockSize == 16 ? 16 : 8;
  if (!buffer || length <= block) return false;
  u8 mac[16];
  if (!SmComputeMac(key, keyLength, counter, buffer, length - block, mac)) return false;
  const bool same = MemEqualConstantTime(mac, buffer + length - block, block);
  SecureWipe(mac, sizeof mac);
  return same;
}

void CCardGemplus::IncrementSendSequenceCounter() {
  const u32 block = sm_.blockSize == 16 ? 16 : 8;
  for (u32 i = block; i-- > 0;) {
    if (++sm_.counter[i] != 0) break;
  }
}

// ---- transmit ----------------------------------------------------------------------------

bool CCardGemplus::MustRefusePlain(u8 cla, u8 ins, const u8* data, u32 length) const {
  if (sm_.on || inEstablishment_) return false;
  const bool cardWants = secureMessagingResult_ != 0;
  const bool fileWants =
      (ins == 0xB0 && (readCondition_ & 0x40) != 0) || (ins == 0xD6 && (updateCondition_ & 0x40) != 0);
  if (!cardWants && !fileWants) return false;
  if (fileWants) return true;
  return (cla & kClaSecure) == kClaSecure || (data && length && ins != 0xA4);
}

CK_RV CCardGemplus::SendCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                                u32* responseLength, u16* sw, u32 timeoutMs) {
  if (secureMessagingResult_ && !sm_.on && !establishing_ && !(ins == 0xA4 && p1 == 0x04))
    OpenSecureMessaging();
  if (MustRefusePlain(cla, ins, data, length)) {
    TraceMessage("CardGemplus - Secure messaging required but not on");
    return CKR_DEVICE_ERROR;
  }
  if (transmitVariant_ == kGemplusTransmitMd) {
    return TransmitSecureMd(cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);
  }
  return TransmitSecureGeneric(cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);
}

CK_RV CCardGemplus::TransmitSecureMd(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                                     u32* responseLength, u16* sw, u32 timeoutMs) {
  return TransmitSecure(true, cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);
}

CK_RV CCardGemplus::TransmitSecureGeneric(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length,
                                          u8* response, u32* responseLength, u16* sw, u32 timeoutMs) {
  return TransmitSecure(false, cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);
}

CK_RV CCardGemplus::TransmitSecure(bool md, u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length,
                                   u8* response, u32* responseLength, u16* sw, u32 timeoutMs) {
  if (length && !data) return CKR_FUNCTION_FAILED;
  const u32 block = sm_.blockSize == 16 ? 16 : 8;
  const bool hasData = data && length;
  const bool protect =
      sm_.on && ((cla & kClaSecure) == kClaSecure || block == 16 || (hasData && ins != 0xA4));
  if (!protect)
    return CCard::SendCommand(cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);

  const u8 header[4] = {cla, ins, p1, p2};
  if (hasData && MayLogCommandData(header, sizeof header)) {
    char* hex = HexEncodeDup(data, length);
    if (hex) {
      TraceMessage("              *** %s", hex);
      std::free(hex);
    }
  }
  IncrementSendSequenceCounter();
  const u8 secureCla = static_cast<u8>(cla | kClaSecure);
  const u32 capacity = response && responseLength ? *responseLength : 0;
  const u32 encKeyLength = md ? sm_.keyLength : 16;
  const u32 paddedData = hasData ? (length + 1 + block - 1) / block * block : 0;
  // Header block, data objects and MAC object.
  WipedVector command(block + 5 + paddedData + 3 + 3 + 2 + block);
  u8* c = command.data();
  c[0] = secureCla;
  c[1] = ins;
  c[2] = p1;
  c[3] = p2;
  c[4] = 0x80;
  u32 n = block;
  if (hasData) {
    WipedVector cipher(paddedData);
    std::memcpy(cipher.data(), data, length);
    cipher.data()[length] = 0x80;
    if (!SmCipher(cipher.data(), paddedData, sm_.sessionEncKey, encKeyLength, true, false))
      return CKR_FUNCTION_FAILED;
    const bool plainTag = (ins & 1) && versionMajor_ != 3;
    c[n++] = plainTag ? 0x85 : 0x87;
    n += PutLength(paddedData + (plainTag ? 0 : 1), c + n);
    if (!plainTag) c[n++] = 0x01;
    std::memcpy(c + n, cipher.data(), paddedData);
    n += paddedData;
  }
  const bool leObject = md ? capacity > 0 : (!hasData && response && responseLength);
  if (leObject) {
    c[n++] = 0x97;
    c[n++] = 0x01;
    c[n++] = static_cast<u8>(capacity);
  }
  u8 mac[16];
  if (!SmComputeMac(sm_.sessionMacKey, sm_.keyLength, sm_.counter, c, n, mac)) return CKR_FUNCTION_FAILED;
  c[n++] = 0x8E;
  c[n++] = static_cast<u8>(block);
  std::memcpy(c + n, mac, block);
  n += block;
  const u8* body = c + block;
  const u32 bodyLength = n - block;

  // The answer: objects of the cryptogram, status and MAC.
  const bool t1 = reader_ && reader_->GetProtocol() == kProtocolT1;
  const u32 answerRoom = md ? (t1 ? 4096 : 2048) : 1024;
  WipedVector answer(answerRoom);
  u32 got = std::min<u32>(answerRoom, 256);
  u16 status = 0;
  CK_RV rv = CKR_OK;
  const bool split = bodyLength >= 256 && !(md && noChaining_);
  u32 offset = 0;
  const u32 part = writeChunk_ ? writeChunk_ : kSmChunkMax;
  if (split) {
    while (bodyLength - offset > part) {
      u16 ignored = 0;
      rv = CCard::SendCommand(static_cast<u8>(secureCla | kClaChain), ins, p1, p2, body + offset, part,
                              nullptr, nullptr, &ignored, timeoutMs);
      if (rv != CKR_OK) return rv;
      const CK_RV mapped = MapStatusWord(ignored);
      if (mapped != CKR_OK) {
        if (sw) *sw = ignored;
        return mapped;
      }
      offset += part;
    }
  }
  rv = CCard::SendCommand(secureCla, ins, p1, p2, body + offset, bodyLength - offset, answer.data(), &got,
                          &status, timeoutMs);
  if (rv != CKR_OK) return rv;
  IncrementSendSequenceCounter();
  while ((status & 0xFF00) == 0x6100) {
    u32 more = status & 0xFF ? status & 0xFF : 256;
    if (got + more > answerRoom) return CKR_DEVICE_ERROR;
    status = 0;
    rv = CCard::SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer.data() + got, &more, &status,
                            timeoutMs);
    if (rv != CKR_OK) return rv;
    if (more == 0) return CKR_DEVICE_ERROR;
    got += more;
  }
  const u32 cipherRoom = std::max(capacity + block, paddedData);
  return UnwrapAnswer(answer.data(), got, status, cipherRoom, !MayLogAnswerData(header, sizeof header), response,
                      responseLength, sw);
}

CK_RV CCardGemplus::UnwrapAnswer(u8* answer, u32 answerLength, u16 transmitted, u32 cipherRoom, bool secret,
                                 u8* response, u32* responseLength, u16* sw) {
  const u32 block = sm_.blockSize == 16 ? 16 : 8;
  const u32 capacity = response && responseLength ? *responseLength : 0;
  if (responseLength) *responseLength = 0;
  u16 status = transmitted;
  // A bare status word to a protected command is refused like a wrong MAC:
  // anyone between card and host could have put it there, a 9000 for a
  // wrong PIN among them.
  const u8* cryptogram = nullptr;
  u32 cryptogramLength = 0;
  bool statusObject = false;
  u32 macAt = 0;
  bool macFound = false;
  for (u32 at = 0; at < answerLength;) {
    const u32 start = at;
    const u8 tag = answer[at++];
    u32 length = 0;
    if (!GetLength(answer, answerLength, &at, &length)) break;
    if (tag == 0x8E) {
      if (length == block && at + length == answerLength) {
        macAt = start;
        macFound = true;
      }
      break;
    }
    if ((tag == 0x87 || tag == 0x85) && !cryptogram) {
      const u32 skip = tag == 0x87 ? 1 : 0;
      if (length < skip + block || (tag == 0x87 && answer[at] != 0x01)) break;
      cryptogram = answer + at + skip;
      cryptogramLength = length - skip;
    } else if (tag == 0x99 && length == 2) {
      if (!cryptogram) status = static_cast<u16>(answer[at] << 8 | answer[at + 1]);
      statusObject = true;
    }
    at += length;
  }
  bool macOk = false;
  if (macFound) {
    // The objects before the MAC object, followed by the MAC itself.
    WipedVector checked(macAt + block);
    std::memcpy(checked.data(), answer, macAt);
    std::memcpy(checked.data() + macAt, answer + macAt + 2, block);
    macOk = SmVerifyMac(sm_.sessionMacKey, sm_.keyLength, sm_.counter, checked.data(), checked.size());
  }
  if (!macOk) {
    TraceMessage("CardGemplus - Bad mac for response");
    // The status word of a refused answer is nobody's to act on.
    lastSw_ = 0;
    return CKR_DEVICE_ERROR;
  }
  (void)statusObject;
  if (sw) *sw = status;
  lastSw_ = status;
  if (!cryptogram) return CKR_OK;
  cryptogramLength = std::min(cryptogramLength, cipherRoom);
  if (cryptogramLength % block != 0) return CKR_DEVICE_ERROR;
  WipedVector plain(cryptogramLength);
  std::memcpy(plain.data(), cryptogram, cryptogramLength);
  const u32 encKeyLength = transmitVariant_ == kGemplusTransmitMd ? sm_.keyLength : 16;
  if (!SmCipher(plain.data(), cryptogramLength, sm_.sessionEncKey, encKeyLength, false, false)) {
    return CKR_DEVICE_ERROR;
  }
  u32 plainLength = cryptogramLength;
  while (plainLength > 0 && plain.data()[plainLength - 1] != 0x80) --plainLength;
  if (plainLength == 0) return CKR_DEVICE_ERROR;
  --plainLength;
  const u32 copied = std::min(plainLength, capacity);
  if (copied) std::memcpy(response, plain.data(), copied);
  if (responseLength) *responseLength = copied;
  if (!secret && copied && MayLogApduData()) {
    char* hex = HexEncodeDup(plain.data(), copied);
    if (hex) {
      TraceMessage("              --- %s", hex);
      std::free(hex);
    }
  }
  return CKR_OK;
}
