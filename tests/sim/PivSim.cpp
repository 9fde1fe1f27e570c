/*
 * Simulates a PIV smart card for tests, with extra commands when the ATR is that of a YubiKey or a
 * Crescendo. The constructor registers one handler per instruction byte. Each handler checks the
 * selected application, the parameters and the PIN or management key state, then answers from
 * in-memory objects and OpenSSL keys. SELECT sets the flags the other commands test, VERIFY and
 * the management key exchange unlock guarded work, and long answers wait in pending_ for GET
 * RESPONSE. PowerOn and Reset drop this session state but keep PIN, counters, keys and objects.
 * The public helpers let a test prepare the card and check its results from the host's side.
 */
#include "sim/PivSim.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsExternalAuthenticate = 0x82;
constexpr u8 kInsGetChallenge = 0x84;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsGenerate = 0x47;
constexpr u8 kInsGeneralAuthenticate = 0x87;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetDataCplc = 0xCA;
constexpr u8 kInsGetData = 0xCB;
constexpr u8 kInsPutData = 0xDB;
constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwConditions = 0x6985;
constexpr u16 kSwNotFound = 0x6A82;
constexpr u16 kSwReferenceNotFound = 0x6A88;

const u8 kPivAidPrefix[] = {0xA0, 0x00, 0x00, 0x03, 0x08};
const u8 kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
const u8 kYubiManagementAid[] = {0xA0, 0x00, 0x00, 0x05, 0x27, 0x47, 0x11, 0x17};
const u8 kCrescendoResetAid[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};
// One AES block, so ResetAuthenticate can encrypt the challenge in a single ECB step without
// padding.
constexpr size_t kResetChallengeLength = 16;
constexpr u16 kSwInsUnknown = 0x6D00;

using Bytes = std::vector<u8>;

// Writes a BER length in its shortest form: 100 becomes 64, 200 becomes 81 C8 and 300 becomes 82
// 01 2C. Two length bytes hold at most 65535, so callers must stay below that.
void PutLength(Bytes* out, size_t n) {
  if (n < 128) {
    out->push_back(static_cast<u8>(n));
  } else if (n < 256) {
    out->push_back(0x81);
    out->push_back(static_cast<u8>(n));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<u8>(n >> 8));
    out->push_back(static_cast<u8>(n));
  }
}

// Appends one element to out. The tag is a byte list so that two-byte tags such as 7F 49 go
// through the same path. Nested templates are built from the inside out, because the length of the
// inner value has to be known first.
void PutTlv(Bytes* out, std::initializer_list<u8> tag, const Bytes& value) {
  out->insert(out->end(), tag.begin(), tag.end());
  PutLength(out, value.size());
  out->insert(out->end(), value.begin(), value.end());
}

// One BER element at data[at]: its tag (one or two bytes), value offset and
// length; false when it does not fit.
bool ReadTlv(const Bytes& data, size_t at, u32* tag, size_t* value, size_t* length) {
  if (at >= data.size()) return false;
  size_t p = at;
  *tag = data[p++];
  // Low five bits all set mean that the tag goes on in a second byte. For 7F 49 82 01 05 the tag
  // becomes 0x7F49, the length 0x0105 = 261 and the value starts at offset 5.
  if ((*tag & 0x1F) == 0x1F) {
    if (p >= data.size()) return false;
    *tag = (*tag << 8) | data[p++];
  }
  if (p >= data.size()) return false;
  size_t n = data[p++];
  if (n == 0x81) {
    if (p >= data.size()) return false;
    n = data[p++];
  } else if (n == 0x82) {
    if (p + 1 >= data.size()) return false;
    n = (size_t{data[p]} << 8) | data[p + 1];
    p += 2;
  } else if (n > 0x82) {
    return false;
  }
  // The offset and length are set just when the whole value lies inside data, so callers may slice
  // with them after a true result without checking again. The tag may already have been written
  // when the result is false.
  if (p + n > data.size()) return false;
  *value = p;
  *length = n;
  return true;
}

// Gives a PIN or PUK the form it has on the wire: "123456" becomes 31 32 33 34 35 36 FF FF. Text
// of eight or more characters is kept as it is, not cut.
Bytes Padded(const std::string& text) {
  Bytes value(text.begin(), text.end());
  while (value.size() < 8) value.push_back(0xFF);
  return value;
}

// With a width, the number is padded with zeros on the left, which keeps a modulus at its full key
// length even when its top bytes are zero. Without one, the shortest form is used, so 65537 gives
// 01 00 01.
Bytes BnBytes(const BIGNUM* bn, size_t width = 0) {
  Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  return out;
}

// Encrypts whole blocks in ECB mode with a management key. The input must be a multiple of the
// cipher's block size, since padding is off. False, with out unchanged, for an unknown algorithm
// or a key whose length does not fit it.
bool BlockEncrypt(u8 algorithm, const Bytes& key, const Bytes& in, Bytes* out) {
  const EVP_CIPHER* cipher = nullptr;
  if (algorithm == 0x03 || algorithm == 0x00) {
    cipher = key.size() == 24 ? EVP_des_ede3_ecb() : EVP_des_ede_ecb();
  } else if (algorithm == 0x08) {
    cipher = EVP_aes_128_ecb();
  } else if (algorithm == 0x0A) {
    cipher = EVP_aes_192_ecb();
  } else if (algorithm == 0x0C) {
    cipher = EVP_aes_256_ecb();
  }
  if (!cipher || static_cast<int>(key.size()) != EVP_CIPHER_get_key_length(cipher)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 32 spare bytes give EncryptUpdate room. With padding off it writes all full blocks at
  // once, so no final call is needed and n is the size of the input.
  out->assign(in.size() + 32, 0);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(n) : 0);
  return ok;
}

const char* CurveName(u32 bits) { return bits == 384 ? "P-384" : "P-256"; }

}  // namespace

// Owns its EVP_PKEY and frees it, null included. A copy would free the same pkey twice, so keys
// live behind shared pointers in keys_ and are passed on by reference.
struct PivSim::Key {
  EVP_PKEY* pkey = nullptr;
  bool ec = false;
  u32 bits = 0;
  ~Key() { EVP_PKEY_free(pkey); }
};

std::vector<u8> PivSim::PivAtr() {
  return {0x3B, 0x88, 0x80, 0x01, 0x76, 0x61, 0x75, 0x6C, 0x74, 0x69, 0x74, 0x32, 0x5C};
}

// The constructor compares its ATR with these bytes as a whole, and a full match is what turns on
// the YubiKey commands and factory state.
std::vector<u8> PivSim::YubiKeyAtr() {
  return {0x3B, 0xFD, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x15, 0x80, 0x73, 0xC0,
          0x21, 0xC0, 0x57, 0x59, 0x75, 0x62, 0x69, 0x4B, 0x65, 0x79, 0x40};
}

std::vector<u8> PivSim::CrescendoAtr() {
  return {0x3B, 0xD9, 0x96, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3, 0x43,
          0x32, 0x33, 0x30, 0x30, 0x2D, 0x4B, 0x45, 0x59, 0xBA};
}

// Sets up a card with default PIN, PUK and a triple DES management key, then routes each
// instruction to its method. The handlers capture this, so the object must stay at its address for
// as long as they can be called. For a YubiKey, FactoryState runs last and may replace the default
// management algorithm according to the firmware.
PivSim::PivSim(std::vector<u8> atr) : CardSim(std::move(atr)) {
  yubiKey_ = Atr() == YubiKeyAtr();
  SetChaining(true);
  SetPin("123456");
  SetPuk("12345678");
  SetManagementKey({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04,
                    0x05, 0x06, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                   0x03);
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectAid(a); });
  SetHandler(kInsGetData, [this](const SimApdu& a) { return GetDataCommand(a); });
  SetHandler(kInsGetDataCplc, [this](const SimApdu& a) { return GetCplc(a); });
  SetHandler(kInsPutData, [this](const SimApdu& a) { return PutDataCommand(a); });
  SetHandler(kInsVerify, [this](const SimApdu& a) { return Verify(a); });
  SetHandler(kInsChangeReference, [this](const SimApdu& a) { return ChangeReference(a); });
  SetHandler(kInsResetRetryCounter, [this](const SimApdu& a) { return ResetRetryCounter(a); });
  SetHandler(kInsGeneralAuthenticate, [this](const SimApdu& a) { return GeneralAuthenticate(a); });
  SetHandler(kInsGenerate, [this](const SimApdu& a) { return GenerateKeyPairCommand(a); });
  SetHandler(kInsGetResponse, [this](const SimApdu& a) { return GetResponse(a); });
  // Under the Crescendo ATR (which may be set after construction) the
  // reset application's.
  SetHandler(kInsGetChallenge, [this](const SimApdu& a) { return ResetChallenge(a); });
  SetHandler(kInsExternalAuthenticate, [this](const SimApdu& a) { return ResetAuthenticate(a); });
  if (yubiKey_) {
    InstallYubiKeyCommands();
    FactoryState();
  }
}

PivSim::~PivSim() = default;

// Forgets what a card loses with its power: selections, verified PIN and management key, open
// challenges and the unread rest of an answer. Retry counters are left alone on purpose of the
// rule that a blocked PIN stays blocked across a reset.
void PivSim::ClearSecurity() {
  managementAppSelected_ = false;
  pinVerified_ = false;
  managementVerified_ = false;
  pivSelected_ = false;
  managerSelected_ = false;
  challenge_.clear();
  pending_.clear();
  resetChallenge_.clear();
  resetProven_ = false;
}

void PivSim::PowerOn() {
  CardSim::PowerOn();
  ClearSecurity();
}

void PivSim::Reset() {
  CardSim::Reset();
  ClearSecurity();
}

// Sets both the tries left and the value the counter returns to after a correct PIN, so it also
// unblocks a blocked PIN. It does not touch pinVerified_; FactoryState has to clear that itself.
void PivSim::SetPin(const std::string& pin, u32 tries) {
  pin_ = Padded(pin);
  pinTries_ = pinTriesMax_ = tries;
}

void PivSim::SetPuk(const std::string& puk, u32 tries) {
  puk_ = Padded(puk);
  pukTries_ = pukTriesMax_ = tries;
}

void PivSim::SetManagementKey(std::vector<u8> key, u8 algorithm) {
  managementKey_ = std::move(key);
  managementAlgorithm_ = algorithm;
}

void PivSim::SetObject(u32 tag, std::vector<u8> content) { objects_[tag] = std::move(content); }

std::vector<u8> PivSim::Object(u32 tag) const {
  auto it = objects_.find(tag);
  return it == objects_.end() ? Bytes{} : it->second;
}

// Makes a fresh key pair and puts it into the slot, without checks of PIN or management key, so
// tests can call it directly. An existing key is replaced only after generation has succeeded. For
// EC, a size other than 384 selects P-256.
bool PivSim::GenerateKey(u8 reference, bool ec, u32 bits) {
  auto key = std::make_shared<Key>();
  key->ec = ec;
  key->bits = bits;
  key->pkey = ec ? EVP_EC_gen(CurveName(bits)) : EVP_RSA_gen(bits);
  if (!key->pkey) return false;
  keys_[reference] = key;
  return true;
}

// Returns X||Y for an EC key, 64 bytes on P-256 and 96 on P-384, or the modulus for RSA, 256 bytes
// for 2048 bits. Empty when the slot has no key or OpenSSL cannot give the value.
std::vector<u8> PivSim::PublicKey(u8 reference) const {
  auto it = keys_.find(reference);
  if (it == keys_.end()) return {};
  const Key& key = *it->second;
  if (key.ec) {
    u8 point[160];
    size_t n = 0;
    if (!EVP_PKEY_get_octet_string_param(key.pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n) ||
        n < 1) {
      return {};
    }
    // Skips the leading 04 that marks an uncompressed point, so the caller gets bare coordinates.
    return Bytes(point + 1, point + n);
  }
  BIGNUM* modulus = nullptr;
  if (!EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_N, &modulus)) return {};
  Bytes out = BnBytes(modulus, key.bits / 8);
  BN_free(modulus);
  return out;
}

// Builds the 7F49 answer to key generation: 86 with the point, its 04 kept, or 81 modulus and 82
// exponent. On P-256 the body is 2 + 65 = 67 bytes and the whole is 70. For RSA 2048 the body is
// 260 + 5 = 265 and the whole is 270, which is more than one short answer holds.
std::vector<u8> PivSim::PublicKeyTemplate(const Key& key) const {
  Bytes body;
  if (key.ec) {
    u8 point[160];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key.pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
    PutTlv(&body, {0x86}, Bytes(point, point + n));
  } else {
    BIGNUM* modulus = nullptr;
    BIGNUM* exponent = nullptr;
    EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_N, &modulus);
    EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_E, &exponent);
    PutTlv(&body, {0x81}, BnBytes(modulus, key.bits / 8));
    PutTlv(&body, {0x82}, BnBytes(exponent));
    BN_free(modulus);
    BN_free(exponent);
  }
  Bytes out;
  PutTlv(&out, {0x7F, 0x49}, body);
  return out;
}

// Checks a signature as a host would, with the slot's public key. For EC, input is the digest and
// signature is r||s, whereas the card itself answers GENERAL AUTHENTICATE in DER. For RSA, input
// is the complete padded block, not the digest.
bool PivSim::VerifySignature(u8 reference, const std::vector<u8>& input,
                             const std::vector<u8>& signature) const {
  auto it = keys_.find(reference);
  if (it == keys_.end()) return false;
  const Key& key = *it->second;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  bool ok = false;
  if (key.ec) {
    // r||s to DER for OpenSSL.
    const size_t half = signature.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so ECDSA_SIG_free below releases them and they
    // must not be freed here.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    u8* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ok = derLength > 0 && EVP_PKEY_verify_init(ctx) == 1 &&
         EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), input.data(), input.size()) == 1;
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  } else {
    // Undoes the RSA operation without looking at padding and compares the full block. The
    // recovered block has the length of the modulus, so input must carry its leading zero bytes
    // too.
    Bytes recovered(signature.size() + 16);
    size_t n = recovered.size();
    ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
         EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), signature.size()) == 1;
    recovered.resize(ok ? n : 0);
    ok = ok && recovered == input;
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// The host's half of a decryption test: raw RSA with the public key, whose result the card turns
// back when it comes in under tag 81. The block must already be padded to the length of the
// modulus. Empty for a missing key, an EC key or a failed operation.
std::vector<u8> PivSim::EncryptRaw(u8 reference, const std::vector<u8>& block) const {
  auto it = keys_.find(reference);
  if (it == keys_.end() || it->second->ec) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(it->second->pkey, nullptr);
  Bytes out(block.size() + 16);
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

namespace {

// The public EC key of a point 04 X Y on the named curve.
EVP_PKEY* PeerKey(const char* curve, const Bytes& point) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder refers to the curve name and point until this call copies them, so both have to
  // stay alive up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // Bytes that are not a point on the curve fail here and give null, which GeneralAuthenticate
  // answers with kSwWrongData. Otherwise the caller owns the key.
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return key;
}

// Computes the ECDH secret, the X coordinate of the shared point: 32 bytes on P-256, 48 on P-384.
// The first derive call asks for the size and the second fills the buffer. Keys on different
// curves fail when the peer is set.
bool Derive(EVP_PKEY* own, EVP_PKEY* peer, Bytes* secret) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t n = 0;
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &n) == 1;
  if (ok) {
    secret->assign(n, 0);
    ok = EVP_PKEY_derive(ctx, secret->data(), &n) == 1;
    secret->resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

// Plays the other party of an ECDH exchange: makes a throwaway key on the slot's curve and derives
// the secret the card should also reach. The point comes back without its 04, which the caller
// must put in front again before sending it under tag 85. The point may be filled even when the
// derivation fails.
bool PivSim::MakePeer(u8 reference, std::vector<u8>* peerPoint, std::vector<u8>* secret) const {
  auto it = keys_.find(reference);
  if (it == keys_.end() || !it->second->ec) return false;
  EVP_PKEY* peer = EVP_EC_gen(CurveName(it->second->bits));
  if (!peer) return false;
  u8 point[160];
  size_t n = 0;
  bool ok =
      EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n) == 1 && n > 1;
  if (ok) peerPoint->assign(point + 1, point + n);
  ok = ok && Derive(peer, it->second->pkey, secret);
  EVP_PKEY_free(peer);
  return ok;
}

// ---- the commands ----

// At most Ne bytes (256 without an Le); the rest waits behind 61xx.
SimResponse PivSim::Answer(std::vector<u8> data, const SimApdu& apdu) {
  // For a 270-byte answer without Le, 256 bytes go out, 14 wait in pending_ and the status is
  // 610E. A remainder of 256 or more does not fit in the low byte and is reported as 6100.
  const size_t part = apdu.hasLe ? apdu.le : 256;
  if (data.size() <= part) return SimResponse{std::move(data), kSwOk};
  pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(part), data.end());
  data.resize(part);
  const size_t left = pending_.size();
  return SimResponse{std::move(data), static_cast<u16>(0x6100 | (left >= 256 ? 0 : left))};
}

// Takes the next piece from the front of pending_. A 600-byte answer read in steps of 256 gives
// 6100 with 344 left, then 6158 with 88 left, then kSwOk with the last 88. With nothing waiting it
// answers 6985.
SimResponse PivSim::GetResponse(const SimApdu& apdu) {
  if (pending_.empty()) return SimResponse::Status(kSwConditions);
  const size_t n = std::min<size_t>(apdu.hasLe ? apdu.le : 256, pending_.size());
  SimResponse response;
  response.data.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  const size_t left = pending_.size();
  response.sw = left ? static_cast<u16>(0x6100 | (left >= 256 ? 0 : left)) : kSwOk;
  return response;
}

// Compares the AID with the known applications and sets the selection flags so that at most one of
// them is true. The unread rest of an earlier answer is dropped first, even if the SELECT then
// fails. An unknown AID leaves an existing PIV or card manager selection in place.
SimResponse PivSim::SelectAid(const SimApdu& apdu) {
  pending_.clear();
  if (apdu.p1 != 0x04) return SimResponse::Status(kSwWrongP1P2);
  const Bytes& aid = apdu.data;
  managementAppSelected_ = false;
  if (aid.size() == sizeof kCardManagerAid && std::equal(aid.begin(), aid.end(), kCardManagerAid)) {
    managerSelected_ = true;
    pivSelected_ = false;
    return SimResponse::Status(kSwOk);
  }
  if (IsCrescendo() && aid.size() == sizeof kCrescendoResetAid &&
      std::equal(aid.begin(), aid.end(), kCrescendoResetAid)) {
    managerSelected_ = false;
    pivSelected_ = false;
    return SimResponse::Status(kSwOk);
  }
  // The management application answers with its firmware version as text, so 5, 7, 1 is sent as
  // the five characters 5.7.1.
  if (yubiKey_ && aid.size() == sizeof kYubiManagementAid &&
      std::equal(aid.begin(), aid.end(), kYubiManagementAid)) {
    managementAppSelected_ = true;
    managerSelected_ = false;
    pivSelected_ = false;
    const std::string version = std::to_string(firmware_[0]) + "." + std::to_string(firmware_[1]) + "." +
                                std::to_string(firmware_[2]);
    return SimResponse{Bytes(version.begin(), version.end()), kSwOk};
  }
  // Five bytes are enough to match, so both the short form and a full AID with version bytes
  // select PIV. The size test comes first because the comparison reads five bytes from aid.
  if (aid.size() < sizeof kPivAidPrefix || !std::equal(kPivAidPrefix, kPivAidPrefix + 5, aid.begin())) {
    return SimResponse::Status(kSwFileNotFound);
  }
  pivSelected_ = true;
  managerSelected_ = false;
  // The application property template: identifier, authority, label and
  // the algorithms the card offers.
  Bytes body;
  PutTlv(&body, {0x4F}, {0x00, 0x00, 0x10, 0x00, 0x01, 0x00});
  Bytes authority;
  PutTlv(&authority, {0x4F}, {0xA0, 0x00, 0x00, 0x03, 0x08});
  PutTlv(&body, {0x79}, authority);
  const std::string label = "vemox PIV sim";
  PutTlv(&body, {0x50}, Bytes(label.begin(), label.end()));
  Bytes algorithms;
  for (u8 id : {0x07, 0x11, 0x14, 0x03, 0x08, 0x0A, 0x0C}) PutTlv(&algorithms, {0x80}, {id});
  PutTlv(&algorithms, {0x06}, {0x00});
  PutTlv(&body, {0xAC}, algorithms);
  Bytes out;
  PutTlv(&out, {0x61}, body);
  return Answer(std::move(out), apdu);
}

// Answers with the 9F7F header and 42 filler bytes counting from 10 to 39 (hex), 45 bytes in all.
// The pattern is fixed, so a test can predict each byte. The card manager must have been selected
// before.
SimResponse PivSim::GetCplc(const SimApdu& apdu) {
  if (apdu.p1 != 0x9F || apdu.p2 != 0x7F) return SimResponse::Status(kSwReferenceNotFound);
  if (!managerSelected_) return SimResponse::Status(kSwConditions);
  Bytes cplc = {0x9F, 0x7F, 0x2A};
  for (u8 i = 0; i < 0x2A; ++i) cplc.push_back(static_cast<u8>(0x10 + i));
  return SimResponse{cplc, kSwOk};
}

namespace {

// The object tag that 5C names in GET DATA and PUT DATA, and where its
// element ends.
bool ObjectTag(const Bytes& data, u32* tag, size_t* end) {
  // Accepts a tag of one or three bytes. 5C 03 5F C1 02 gives tag 0x5FC102 and end 5, and 5C 01 7E
  // gives tag 0x7E and end 3. PUT DATA goes on reading at end, while GET DATA demands that nothing
  // follows.
  if (data.size() < 3 || data[0] != 0x5C || (data[1] != 1 && data[1] != 3) ||
      data.size() < size_t{2} + data[1]) {
    return false;
  }
  *tag = 0;
  for (u8 i = 0; i < data[1]; ++i) *tag = (*tag << 8) | data[2 + i];
  *end = 2 + data[1];
  return true;
}

// Objects read only after the PIN: the biometric and printed ones.
bool IsPinGuarded(u32 tag) {
  return tag == 0x5FC103 || tag == 0x5FC108 || tag == 0x5FC109 || tag == 0x5FC121;
}

}  // namespace

SimResponse PivSim::GetDataCommand(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (apdu.p1 != 0x3F || apdu.p2 != 0xFF) return SimResponse::Status(kSwWrongP1P2);
  u32 tag = 0;
  size_t end = 0;
  if (!ObjectTag(apdu.data, &tag, &end) || end != apdu.data.size()) return SimResponse::Status(kSwWrongData);
  // Tested before the lookup, so without the PIN a guarded tag answers 6982 whether or not the
  // object exists.
  if (IsPinGuarded(tag) && !pinVerified_) return SimResponse::Status(kSwSecurity);
  auto it = objects_.find(tag);
  if (it == objects_.end()) return SimResponse::Status(kSwNotFound);
  Bytes out;
  // Object 7E is stored with its own tag and length and goes out as it is. The others are stored
  // as bare content and get their 53 wrapper here, so SetObject must follow the same rule.
  if (tag == 0x7E) {
    out = it->second;
  } else {
    PutTlv(&out, {0x53}, it->second);
  }
  return Answer(std::move(out), apdu);
}

// Stores an object once the management key has been proven. The usual form is 5C with the tag,
// then 53 with the content, and the 53 element must end exactly where the data ends.
SimResponse PivSim::PutDataCommand(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (apdu.p1 != 0x3F || apdu.p2 != 0xFF) return SimResponse::Status(kSwWrongP1P2);
  if (!managementVerified_) return SimResponse::Status(kSwSecurity);
  const Bytes& data = apdu.data;
  // This object comes without a 5C tag list. The whole element is kept, header included, because
  // GetDataCommand returns it unwrapped.
  if (!data.empty() && data[0] == 0x7E) {
    u32 t = 0;
    size_t v = 0;
    size_t n = 0;
    if (!ReadTlv(data, 0, &t, &v, &n) || v + n != data.size()) return SimResponse::Status(kSwWrongData);
    objects_[0x7E] = data;
    return SimResponse::Status(kSwOk);
  }
  u32 tag = 0;
  size_t end = 0;
  if (!ObjectTag(data, &tag, &end)) return SimResponse::Status(kSwWrongData);
  u32 t = 0;
  size_t value = 0;
  size_t length = 0;
  if (!ReadTlv(data, end, &t, &value, &length) || t != 0x53 || value + length != data.size()) {
    return SimResponse::Status(kSwWrongData);
  }
  // Only the content is kept, without the 53 header. An empty 53 leaves an entry with no content,
  // so a later GET DATA answers 53 00 and not 6A82.
  objects_[tag] = Bytes(data.begin() + static_cast<std::ptrdiff_t>(value), data.end());
  return SimResponse::Status(kSwOk);
}

// Handles logout (P1 FF), a status query (no data) and a PIN check. With three tries, wrong PINs
// give 63C2, 63C1 and then 6983. A correct PIN restores the full count.
SimResponse PivSim::Verify(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (apdu.p1 == 0xFF && apdu.p2 == 0x80) {
    pinVerified_ = false;
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 != 0x00 || apdu.p2 != 0x80) return SimResponse::Status(kSwReferenceNotFound);
  // An empty VERIFY only asks for the state: kSwOk when verified, else 63Cx with the tries left.
  // It costs no try.
  if (apdu.data.empty()) {
    if (pinVerified_) return SimResponse::Status(kSwOk);
    return SimResponse::Status(static_cast<u16>(0x63C0 | pinTries_));
  }
  // Comes before the comparison, so that a blocked PIN is refused even when the right one is sent.
  // The length test that follows costs no try either.
  if (pinTries_ == 0) return SimResponse::Status(kSwBlocked);
  if (apdu.data.size() != 8) return SimResponse::Status(kSwWrongData);
  if (apdu.data != pin_) {
    pinVerified_ = false;
    --pinTries_;
    return SimResponse::Status(pinTries_ ? static_cast<u16>(0x63C0 | pinTries_) : kSwBlocked);
  }
  pinTries_ = pinTriesMax_;
  pinVerified_ = true;
  return SimResponse::Status(kSwOk);
}

// Changes the PIN (P2 80) or PUK (P2 81) from 16 bytes: the old value, then the new one, each 8
// bytes long with its padding. The references value and tries let one path serve both, and a wrong
// old value counts against the same tries as other checks of that reference.
SimResponse PivSim::ChangeReference(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (apdu.p1 != 0x00 || (apdu.p2 != 0x80 && apdu.p2 != 0x81))
    return SimResponse::Status(kSwReferenceNotFound);
  const bool puk = apdu.p2 == 0x81;
  Bytes& value = puk ? puk_ : pin_;
  u32& tries = puk ? pukTries_ : pinTries_;
  if (tries == 0) return SimResponse::Status(kSwBlocked);
  if (apdu.data.size() != 16) return SimResponse::Status(kSwWrongData);
  if (!std::equal(value.begin(), value.end(), apdu.data.begin())) {
    --tries;
    if (!puk) pinVerified_ = false;
    return SimResponse::Status(tries ? static_cast<u16>(0x63C0 | tries) : kSwBlocked);
  }
  value.assign(apdu.data.begin() + 8, apdu.data.end());
  tries = puk ? pukTriesMax_ : pinTriesMax_;
  // Knowing the old PIN counts as verification, so after a PIN change the host needs no separate
  // VERIFY. A change of the PUK leaves the PIN state alone.
  if (!puk) pinVerified_ = true;
  return SimResponse::Status(kSwOk);
}

// Sets a new PIN with the help of the PUK: 8 bytes of PUK, then 8 of the new PIN. Success restores
// both counters but leaves pinVerified_ as it was, so a host that was not verified still has to
// send VERIFY.
SimResponse PivSim::ResetRetryCounter(const SimApdu& apdu) {
  // The Crescendo form has to branch off before the PIV test, since selecting the reset
  // application clears pivSelected_.
  if (IsCrescendo() && apdu.p1 == 0x02 && apdu.p2 == 0x00) return ResetPinByProof(apdu);
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (apdu.p1 != 0x00 || apdu.p2 != 0x80) return SimResponse::Status(kSwReferenceNotFound);
  if (pukTries_ == 0) return SimResponse::Status(kSwBlocked);
  if (apdu.data.size() != 16) return SimResponse::Status(kSwWrongData);
  if (!std::equal(puk_.begin(), puk_.end(), apdu.data.begin())) {
    --pukTries_;
    return SimResponse::Status(pukTries_ ? static_cast<u16>(0x63C0 | pukTries_) : kSwBlocked);
  }
  pukTries_ = pukTriesMax_;
  pin_.assign(apdu.data.begin() + 8, apdu.data.end());
  pinTries_ = pinTriesMax_;
  return SimResponse::Status(kSwOk);
}

// First step of the Crescendo PIN reset; other cards get the base class's GET CHALLENGE. The order
// is challenge, then ResetAuthenticate, then ResetPinByProof. A new challenge cancels a proof that
// was not yet used.
SimResponse PivSim::ResetChallenge(const SimApdu& apdu) {
  if (!IsCrescendo()) return GetChallenge(apdu);
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  resetChallenge_.resize(kResetChallengeLength);
  for (auto& b : resetChallenge_) b = static_cast<u8>(std::rand());
  resetProven_ = false;
  return SimResponse{resetChallenge_, kSwOk};
}

// The challenge is used up by one attempt, right or wrong.
SimResponse PivSim::ResetAuthenticate(const SimApdu& apdu) {
  if (!IsCrescendo()) return SimResponse::Status(kSwInsUnknown);
  if (apdu.p1 != 0x00 || apdu.p2 != 0x01) return SimResponse::Status(kSwWrongP1P2);
  const Bytes challenge = std::move(resetChallenge_);
  // A moved-from vector has no guaranteed content, so it is cleared explicitly. A second attempt
  // without a new challenge then fails the length test below.
  resetChallenge_.clear();
  Bytes expected;
  // The proof is the challenge encrypted with the management key, and it works only under
  // algorithm 0x08, a 16-byte AES key. With the constructor's default key of algorithm 0x03 the
  // answer is 6982.
  resetProven_ = challenge.size() == kResetChallengeLength && managementAlgorithm_ == 0x08 &&
                 BlockEncrypt(managementAlgorithm_, managementKey_, challenge, &expected) &&
                 expected == apdu.data;
  return SimResponse::Status(resetProven_ ? kSwOk : kSwSecurity);
}

// The new PIN as typed or padded to 8 bytes; one proof sets one PIN.
SimResponse PivSim::ResetPinByProof(const SimApdu& apdu) {
  if (!resetProven_) return SimResponse::Status(kSwSecurity);
  // Cleared before the length is looked at, so a PIN of the wrong length uses up the proof as well
  // and the host must start again with a challenge.
  resetProven_ = false;
  if (apdu.data.size() < 4 || apdu.data.size() > 8) return SimResponse::Status(kSwWrongData);
  pin_ = Padded(std::string(apdu.data.begin(), apdu.data.end()));
  pinTries_ = pinTriesMax_;
  return SimResponse::Status(kSwOk);
}

// Proves the management key in two rounds. 81 00 asks for a challenge, and 82 with the encrypted
// challenge answers it. Just the first element of the template is read, and P1 must name the
// algorithm of the current key, with 00 standing for 03.
SimResponse PivSim::ManagementKeyStep(const SimApdu& apdu, const Bytes& templ) {
  const u8 algorithm = apdu.p1 == 0x00 ? 0x03 : apdu.p1;
  if (algorithm != managementAlgorithm_) return SimResponse::Status(kSwReferenceNotFound);
  // The challenge is one cipher block: 8 bytes for triple DES, 16 for AES.
  const size_t block = algorithm == 0x03 ? 8 : 16;
  u32 tag = 0;
  size_t value = 0;
  size_t length = 0;
  if (!ReadTlv(templ, 0, &tag, &value, &length)) return SimResponse::Status(kSwWrongData);
  if (tag == 0x81 && length == 0) {
    challenge_.resize(block);
    for (auto& b : challenge_) b = static_cast<u8>(std::rand());
    // Asking for a new challenge gives up an earlier proof until the new one has been answered.
    managementVerified_ = false;
    Bytes inner;
    PutTlv(&inner, {0x81}, challenge_);
    Bytes out;
    PutTlv(&out, {0x7C}, inner);
    return Answer(std::move(out), apdu);
  }
  if (tag == 0x82 && length == block && !challenge_.empty()) {
    Bytes expected;
    const bool ok =
        BlockEncrypt(algorithm, managementKey_, challenge_, &expected) &&
        std::equal(expected.begin(), expected.end(), templ.begin() + static_cast<std::ptrdiff_t>(value));
    // One challenge allows one answer. After a wrong one challenge_ is empty, so another 82 falls
    // through to kSwWrongData until a new challenge is requested.
    challenge_.clear();
    managementVerified_ = ok;
    return SimResponse::Status(ok ? kSwOk : kSwSecurity);
  }
  challenge_.clear();
  return SimResponse::Status(kSwWrongData);
}

// Uses a private key, or passes on to the management key exchange when P2 is 9B. The data must be
// a single 7C template. Inside it an empty 82 asks for the result and 81 or 85 brings the input.
// The result goes back as 82 inside 7C.
SimResponse PivSim::GeneralAuthenticate(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  u32 tag = 0;
  size_t value = 0;
  size_t length = 0;
  if (!ReadTlv(apdu.data, 0, &tag, &value, &length) || tag != 0x7C || value + length != apdu.data.size()) {
    return SimResponse::Status(kSwWrongData);
  }
  const Bytes templ(apdu.data.begin() + static_cast<std::ptrdiff_t>(value), apdu.data.end());
  if (apdu.p2 == 0x9B) return ManagementKeyStep(apdu, templ);
  auto it = keys_.find(apdu.p2);
  if (it == keys_.end()) return SimResponse::Status(kSwReferenceNotFound);
  const Key& key = *it->second;
  // P1 must name the very type and size of the key in the slot: a 2048-bit RSA key answers to 07
  // and a P-384 key to 14. Sizes other than those tested fall to 16, the value YubiImport maps to
  // 4096 bits.
  const u8 expectedAlgorithm = key.ec ? (key.bits == 384 ? 0x14 : 0x11)
                                      : (key.bits == 1024   ? 0x06
                                         : key.bits == 2048 ? 0x07
                                         : key.bits == 3072 ? 0x05
                                                            : 0x16);
  if (apdu.p1 != expectedAlgorithm) return SimResponse::Status(kSwReferenceNotFound);
  // Slot 9E works without a PIN; the other slots need one verified in this session.
  if (apdu.p2 != 0x9E && !pinVerified_) return SimResponse::Status(kSwSecurity);
  // 82 00 then 81 (challenge) or 85 (exponentiation).
  size_t at = 0;
  Bytes input;
  u32 inputTag = 0;
  bool response = false;
  // The elements may come in either order and unknown tags are skipped. If several inputs are
  // sent, the last one counts. inputTag stays 0 when there was none, which is refused after the
  // loop.
  while (at < templ.size()) {
    u32 t = 0;
    size_t v = 0;
    size_t n = 0;
    if (!ReadTlv(templ, at, &t, &v, &n)) return SimResponse::Status(kSwWrongData);
    if (t == 0x82 && n == 0) response = true;
    if (t == 0x81 || t == 0x85) {
      inputTag = t;
      input.assign(templ.begin() + static_cast<std::ptrdiff_t>(v),
                   templ.begin() + static_cast<std::ptrdiff_t>(v + n));
    }
    at = v + n;
  }
  if (!response || !inputTag) return SimResponse::Status(kSwWrongData);
  Bytes result;
  if (inputTag == 0x85) {
    if (!key.ec) return SimResponse::Status(kSwWrongData);
    // The peer's point must come with its leading 04. A null peer is fine for the free below, so
    // both failures share one path.
    EVP_PKEY* peer = PeerKey(CurveName(key.bits), input);
    const bool ok = peer && Derive(key.pkey, peer, &result);
    EVP_PKEY_free(peer);
    if (!ok) return SimResponse::Status(kSwWrongData);
  } else {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    bool ok;
    // Larger than any result of the key sizes used here: RSA 4096 gives 512 bytes. n goes in as
    // the room available and comes back as the length written.
    result.assign(1024, 0);
    size_t n = result.size();
    if (key.ec) {
      ok = EVP_PKEY_sign_init(ctx) == 1 &&
           EVP_PKEY_sign(ctx, result.data(), &n, input.data(), input.size()) == 1;
    } else {
      // Decryption without padding is the bare private key operation, so one path serves both
      // signing and deciphering and the host handles the padding. The input must be as long as the
      // modulus, 256 bytes for 2048 bits.
      ok = input.size() == key.bits / 8 && EVP_PKEY_decrypt_init(ctx) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
           EVP_PKEY_decrypt(ctx, result.data(), &n, input.data(), input.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SimResponse::Status(kSwWrongData);
    result.resize(n);
  }
  Bytes inner;
  PutTlv(&inner, {0x82}, result);
  Bytes out;
  PutTlv(&out, {0x7C}, inner);
  return Answer(std::move(out), apdu);
}

// Makes a key in the slot named by P2 once the management key has been proven, and answers with
// the public half. The data is an AC template whose 80 element names the algorithm: AC 03 80 01 11
// asks for P-256.
SimResponse PivSim::GenerateKeyPairCommand(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (!managementVerified_) return SimResponse::Status(kSwSecurity);
  const u8 reference = apdu.p2;
  // The slots 82 to 95 (hex) are twenty in number; together with the four named ones they are all
  // that can hold a key made here.
  const bool known = reference == 0x9A || reference == 0x9C || reference == 0x9D || reference == 0x9E ||
                     (reference >= 0x82 && reference <= 0x95);
  if (apdu.p1 != 0x00 || !known) return SimResponse::Status(kSwReferenceNotFound);
  u32 tag = 0;
  size_t value = 0;
  size_t length = 0;
  if (!ReadTlv(apdu.data, 0, &tag, &value, &length) || tag != 0xAC || value + length != apdu.data.size()) {
    return SimResponse::Status(kSwWrongData);
  }
  u8 algorithm = 0;
  size_t at = value;
  while (at < apdu.data.size()) {
    u32 t = 0;
    size_t v = 0;
    size_t n = 0;
    if (!ReadTlv(apdu.data, at, &t, &v, &n)) return SimResponse::Status(kSwWrongData);
    if (t == 0x80 && n == 1) algorithm = apdu.data[v];
    // Only the usual exponent is offered.
    if (t == 0x81 && !(n == 3 && apdu.data[v] == 1 && apdu.data[v + 1] == 0 && apdu.data[v + 2] == 1)) {
      return SimResponse::Status(kSwWrongData);
    }
    at = v + n;
  }
  bool ec = false;
  u32 bits = 0;
  switch (algorithm) {
    case 0x06:
      bits = 1024;
      break;
    case 0x07:
      bits = 2048;
      break;
    case 0x11:
      ec = true;
      bits = 256;
      break;
    case 0x14:
      ec = true;
      bits = 384;
      break;
    default:
      return SimResponse::Status(kSwWrongData);
  }
  if (!GenerateKey(reference, ec, bits)) return SimResponse::Status(0x6F00);
  // A 2048-bit RSA answer is 270 bytes, so without a larger Le the host must fetch the last 14
  // with GET RESPONSE.
  return Answer(PublicKeyTemplate(*keys_[reference]), apdu);
}

// ---- the YubiKey's own commands ----

namespace {

constexpr u8 kInsYubiVersion = 0xFD;
constexpr u8 kInsYubiSerial = 0xF8;
constexpr u8 kInsYubiImport = 0xFE;
constexpr u8 kInsYubiSetManagementKey = 0xFF;
constexpr u8 kInsYubiReset = 0xFB;
constexpr u8 kInsYubiDeleteKey = 0xF6;
constexpr u8 kInsYubiReadConfig = 0x1D;
// Versions take one byte per part, so they compare as plain numbers: 5.7.0 is 0x050700 and lies
// above 5.4.2, 0x050402.
constexpr u32 kFirmware5 = 0x050000;
constexpr u32 kFirmware57 = 0x050700;

BIGNUM* Bn(const Bytes& value) { return BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr); }

// An RSA key from its CRT parts and the usual public exponent.
EVP_PKEY* RsaFromCrt(const Bytes parts[5]) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = Bn(parts[0]);
  BIGNUM* q = Bn(parts[1]);
  BIGNUM* dp = Bn(parts[2]);
  BIGNUM* dq = Bn(parts[3]);
  BIGNUM* qinv = Bn(parts[4]);
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  BIGNUM* d = BN_new();
  BIGNUM* phi = BN_new();
  // Copies, because BN_sub_word changes its operand and p and q are still needed unchanged for the
  // key.
  BIGNUM* p1 = BN_dup(p);
  BIGNUM* q1 = BN_dup(q);
  BN_set_word(e, 65537);
  bool ok = BN_mul(n, p, q, ctx) == 1 && BN_sub_word(p1, 1) == 1 && BN_sub_word(q1, 1) == 1 &&
            BN_mul(phi, p1, q1, ctx) == 1 && BN_mod_inverse(d, e, phi, ctx) != nullptr;
  EVP_PKEY* key = nullptr;
  if (ok) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (EVP_PKEY_fromdata_init(pctx) != 1 || EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
      key = nullptr;
    }
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
  }
  // Most of these numbers reveal the private key, so they are wiped as they are freed. This has to
  // wait until the parameters have been built, as the builder refers to them until then.
  for (BIGNUM* bn : {p, q, dp, dq, qinv, n, e, d, phi, p1, q1}) BN_clear_free(bn);
  BN_CTX_free(ctx);
  return key;
}

// An EC key from its private scalar: the public point is computed.
EVP_PKEY* EcFromScalar(u32 bits, const Bytes& scalar) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(bits == 384 ? NID_secp384r1 : NID_X9_62_prime256v1);
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  BIGNUM* priv = Bn(scalar);
  // Room for 04, X and Y: 65 bytes on P-256 and 97 on P-384. A zero scalar gives the point at
  // infinity, whose encoding is a single byte, so the length comparison below rejects it.
  Bytes pub(1 + 2 * (bits / 8));
  bool ok = point && EC_POINT_mul(group, point, priv, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) ==
                pub.size();
  EVP_PKEY* key = nullptr;
  if (ok) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, CurveName(bits), 0);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (EVP_PKEY_fromdata_init(pctx) != 1 || EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
      key = nullptr;
    }
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
  }
  BN_clear_free(priv);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return key;
}

}  // namespace

void PivSim::InstallYubiKeyCommands() {
  SetHandler(kInsYubiVersion, [this](const SimApdu& a) { return YubiVersion(a); });
  SetHandler(kInsYubiSerial, [this](const SimApdu& a) { return YubiSerial(a); });
  SetHandler(kInsYubiImport, [this](const SimApdu& a) { return YubiImport(a); });
  SetHandler(kInsYubiSetManagementKey, [this](const SimApdu& a) { return YubiSetManagementKey(a); });
  SetHandler(kInsYubiReset, [this](const SimApdu& a) { return YubiReset(a); });
  SetHandler(kInsYubiDeleteKey, [this](const SimApdu& a) { return YubiDeleteKey(a); });
  SetHandler(kInsYubiReadConfig, [this](const SimApdu& a) { return YubiReadConfig(a); });
}

// The default management algorithm depends on the firmware, so on a YubiKey this goes back to
// factory state and discards keys, objects, PIN and PUK. Call it before preparing the card's
// content.
void PivSim::SetFirmwareVersion(u8 major, u8 minor, u8 patch) {
  firmware_[0] = major;
  firmware_[1] = minor;
  firmware_[2] = patch;
  if (yubiKey_) FactoryState();
}

// Restores what a new card holds: default PIN and PUK, default management key, no keys and no
// objects. The selection, serial number and firmware stay as they are, so the host can go on in
// the PIV application.
void PivSim::FactoryState() {
  SetPin("123456");
  SetPuk("12345678");
  Bytes key(24);
  // i % 8 + 1 yields 01 to 08 three times over, the same 24 bytes the constructor sets. Both
  // algorithms chosen below take 24 bytes, so one default value serves either firmware.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i % 8 + 1);
  SetManagementKey(key, FirmwareValue() >= kFirmware57 ? 0x0A : 0x03);
  objects_.clear();
  keys_.clear();
  pinVerified_ = false;
  managementVerified_ = false;
  challenge_.clear();
}

SimResponse PivSim::YubiVersion(const SimApdu&) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  return SimResponse{Bytes(firmware_, firmware_ + 3), kSwOk};
}

SimResponse PivSim::YubiSerial(const SimApdu&) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (FirmwareValue() < kFirmware5) return SimResponse::Status(kSwInsUnknown);
  // Four bytes, highest first: 12345678 is sent as 00 BC 61 4E.
  return SimResponse{{static_cast<u8>(serial_ >> 24), static_cast<u8>(serial_ >> 16), static_cast<u8>(serial_ >> 8),
                      static_cast<u8>(serial_)},
                     kSwOk};
}

// Loads a private key into a slot once the management key has been proven. P1 names the algorithm.
// RSA parts come as tags 01 to 05 in the order RsaFromCrt expects, an EC scalar as tag 06. The
// slot is written last, so a refused import leaves the old key in place.
SimResponse PivSim::YubiImport(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (!managementVerified_) return SimResponse::Status(kSwSecurity);
  const u8 reference = apdu.p2;
  const bool known = reference == 0x9A || reference == 0x9C || reference == 0x9D || reference == 0x9E ||
                     (reference >= 0x82 && reference <= 0x95);
  if (!known) return SimResponse::Status(kSwReferenceNotFound);
  const u8 algorithm = apdu.p1;
  const bool ec = algorithm == 0x11 || algorithm == 0x14;
  const u32 bits = algorithm == 0x06   ? 1024
                   : algorithm == 0x07 ? 2048
                   : algorithm == 0x05 ? 3072
                   : algorithm == 0x16 ? 4096
                   : algorithm == 0x11 ? 256
                   : algorithm == 0x14 ? 384
                                       : 0;
  if (!bits) return SimResponse::Status(kSwWrongP1P2);
  Bytes parts[5];
  size_t at = 0;
  while (at < apdu.data.size()) {
    u32 t = 0;
    size_t v = 0;
    size_t n = 0;
    if (!ReadTlv(apdu.data, at, &t, &v, &n)) return SimResponse::Status(kSwWrongData);
    const Bytes value(apdu.data.begin() + static_cast<std::ptrdiff_t>(v),
                      apdu.data.begin() + static_cast<std::ptrdiff_t>(v + n));
    if (!ec && t >= 0x01 && t <= 0x05) parts[t - 1] = value;
    if (ec && t == 0x06) parts[0] = value;
    // Tags 0xAA and 0xAB (PIN and touch policy) would follow; this card has none.
    at = v + n;
  }
  auto key = std::make_shared<Key>();
  key->ec = ec;
  key->bits = bits;
  if (ec) {
    // The scalar must have its full width, 32 or 48 bytes, with leading zeros sent rather than
    // dropped.
    if (parts[0].size() != bits / 8) return SimResponse::Status(kSwWrongData);
    key->pkey = EcFromScalar(bits, parts[0]);
  } else {
    for (const Bytes& part : parts) {
      // Each RSA part is at most half the modulus long, 128 bytes for 2048 bits. An empty one
      // means that its tag was missing. Shorter parts pass, as leading zeros may have been left
      // off.
      if (part.empty() || part.size() > bits / 16) return SimResponse::Status(kSwWrongData);
    }
    key->pkey = RsaFromCrt(parts);
    // The parts may be short enough to give a smaller modulus than P1 promised. Such a key is
    // refused, because key.bits later sets the input length and the expected algorithm.
    if (key->pkey && static_cast<u32>(EVP_PKEY_get_bits(key->pkey)) != bits) return SimResponse::Status(kSwWrongData);
  }
  for (Bytes& part : parts) std::fill(part.begin(), part.end(), 0);
  if (!key->pkey) return SimResponse::Status(kSwWrongData);
  keys_[reference] = key;
  return SimResponse::Status(kSwOk);
}

// Replaces the management key after the old one has been proven. The data is algorithm, 9B, length
// and key: 0A 9B 18 and 24 bytes for AES-192, 27 in all. P2 FF and FE are treated alike.
SimResponse PivSim::YubiSetManagementKey(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (apdu.p1 != 0xFF || (apdu.p2 != 0xFF && apdu.p2 != 0xFE)) return SimResponse::Status(kSwWrongP1P2);
  if (!managementVerified_) return SimResponse::Status(kSwSecurity);
  const Bytes& d = apdu.data;
  if (d.size() < 3 || d[1] != 0x9B || d[2] != d.size() - 3) return SimResponse::Status(kSwWrongData);
  const u8 algorithm = d[0];
  // Zero marks an unknown algorithm. Otherwise the key must have exactly this many bytes, which is
  // what BlockEncrypt later demands of it.
  const size_t wanted = algorithm == 0x03 ? 24 : algorithm == 0x08 ? 16 : algorithm == 0x0A ? 24 : algorithm == 0x0C ? 32 : 0;
  if (!wanted || d.size() - 3 != wanted) return SimResponse::Status(kSwWrongData);
  if (algorithm != 0x03 && FirmwareValue() < 0x050402) return SimResponse::Status(kSwWrongData);
  SetManagementKey(Bytes(d.begin() + 3, d.end()), algorithm);
  return SimResponse::Status(kSwOk);
}

// Needs both PIN and PUK blocked but no management key, so a host first uses up the tries of each
// with wrong values. FactoryState then restores the counters, so a second reset needs them blocked
// again.
SimResponse PivSim::YubiReset(const SimApdu&) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (pinTries_ != 0 || pukTries_ != 0) return SimResponse::Status(kSwConditions);
  FactoryState();
  ++resets_;
  return SimResponse::Status(kSwOk);
}

// Empties a slot, on firmware 5.7 and later. Erasing a slot that holds no key also succeeds.
SimResponse PivSim::YubiDeleteKey(const SimApdu& apdu) {
  if (!pivSelected_) return SimResponse::Status(kSwConditions);
  if (FirmwareValue() < kFirmware57) return SimResponse::Status(kSwInsUnknown);
  if (apdu.p1 != 0xFF) return SimResponse::Status(kSwWrongP1P2);
  if (!managementVerified_) return SimResponse::Status(kSwSecurity);
  keys_.erase(apdu.p2);
  return SimResponse::Status(kSwOk);
}

SimResponse PivSim::YubiReadConfig(const SimApdu&) {
  if (!managementAppSelected_) return SimResponse::Status(kSwConditions);
  Bytes list;
  PutTlv(&list, {0x01}, {0x02, 0x3B});
  PutTlv(&list, {0x02}, {static_cast<u8>(serial_ >> 24), static_cast<u8>(serial_ >> 16),
                         static_cast<u8>(serial_ >> 8), static_cast<u8>(serial_)});
  PutTlv(&list, {0x04}, {formFactor_});
  PutTlv(&list, {0x05}, Bytes(firmware_, firmware_ + 3));
  // One length byte precedes the list and is enough here: the entries take 4 + 6 + 3 + 5 = 18
  // bytes, so the answer is 12 (hex) and then the list, 19 bytes in all.
  Bytes out = {static_cast<u8>(list.size())};
  out.insert(out.end(), list.begin(), list.end());
  return SimResponse{out, kSwOk};
}
