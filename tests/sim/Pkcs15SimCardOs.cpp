// The CardOS modes of the PKCS#15 simulator: the secured administrative
// commands with their MAC check, the administration key's states, the
// card's GET DATA facts, PIN and key objects by PUT DATA, key generation,
// RSA by reference and, on CardOS 5, ECDSA and ECDH.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "sim/Pkcs15Sim.h"
#include "sim/Pkcs15SimKey.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwConditions = 0x6985;
constexpr u16 kSwSmObjects = 0x6988;
constexpr u16 kSwReferenceNotFound = 0x6A88;

constexpr u8 kInsEraseFiles = 0x06;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsFormat = 0x40;

// The maker's transport values of the two generations.
const u8 kChange43[32] = {0x3c, 0x71, 0xa9, 0xe0, 0x5b, 0x2d, 0x84, 0xf6, 0x0e, 0x93, 0xc7,
                          0xa1, 0x6d, 0x58, 0xf0, 0x2b, 0x97, 0xe4, 0x1a, 0x3c, 0x58, 0xb6,
                          0x0d, 0xf2, 0x7a, 0xc9, 0xe3, 0x15, 0x4b, 0x86, 0x2f, 0x09};
const u8 kDefault43[16] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                           0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
const u8 kChange5[32] = {0xe2, 0x6b, 0x0f, 0x93, 0x8d, 0xc1, 0x47, 0xa5, 0x0b, 0x7e, 0x9c,
                         0x2d, 0x36, 0xf1, 0x8a, 0x44, 0x19, 0xd5, 0xbb, 0x02, 0x73, 0xce,
                         0x6f, 0x48, 0xa1, 0x0d, 0x5e, 0x97, 0xc3, 0x2b, 0x86, 0xf1};
const u8 kDefault5[16] = {0x9e, 0x07, 0xc3, 0xd1, 0x48, 0xb2, 0x5a, 0xf6,
                          0xe0, 0x19, 0x7d, 0x3c, 0x86, 0xa4, 0xb2, 0x5f};
// CardOS 5 derives its channel encryption key from this value.
const u8 kChannelConstant5[16] = {0x43, 0x61, 0x72, 0x64, 0x4F, 0x53, 0x20, 0x35,
                                  0x20, 0x63, 0x68, 0x61, 0x6E, 0x6E, 0x65, 0x6C};

bool Cipher(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in,
            Bytes* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out->assign(in.size() + 32, 0);
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(n) : 0);
  return ok;
}

// Triple DES of a 16- or 24-byte key (the administration key has 16).
const EVP_CIPHER* DesCipher(size_t keyLength) {
  return keyLength == 16 ? EVP_des_ede_cbc() : keyLength == 24 ? EVP_des_ede3_cbc() : nullptr;
}

Bytes AesBlock(const Bytes& key, const Bytes& block) {
  Bytes out;
  Cipher(EVP_aes_128_ecb(), true, key, {}, block, &out);
  return out;
}

Bytes Cmac(const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t n = 0;
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 && EVP_MAC_final(ctx, out.data(), &n, 16) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  out.resize(ok ? n : 0);
  return out;
}

Bytes BigNumBytes(const BIGNUM* bn, size_t width) {
  Bytes out(width, 0);
  BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  return out;
}

// TLVs with one-byte tags and lengths: tag -> value, first one wins.
bool SimpleTlvs(const Bytes& d, size_t at, std::vector<std::pair<u8, Bytes>>* out) {
  while (at < d.size()) {
    if (at + 2 > d.size() || at + 2 + d[at + 1] > d.size()) return false;
    out->emplace_back(d[at], Bytes(d.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                   d.begin() + static_cast<std::ptrdiff_t>(at + 2 + d[at + 1])));
    at += 2 + d[at + 1];
  }
  return true;
}

const Bytes* Find(const std::vector<std::pair<u8, Bytes>>& tlvs, u8 tag) {
  for (const auto& [t, v] : tlvs) {
    if (t == tag) return &v;
  }
  return nullptr;
}

bool IsEc(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

}  // namespace

std::vector<u8> Pkcs15Sim::CardOs43Atr() {
  return {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x08, 0x74};
}

std::vector<u8> Pkcs15Sim::CardOs5Atr() { return {0x3B, 0xD2, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x01, 0x14}; }

std::vector<u8> Pkcs15Sim::FactoryChangeBlock() const {
  return mode_ == Mode::CardOs5 ? Bytes(std::begin(kChange5), std::end(kChange5))
                                : Bytes(std::begin(kChange43), std::end(kChange43));
}

std::vector<u8> Pkcs15Sim::DefaultAdminKey() const {
  return mode_ == Mode::CardOs5 ? Bytes(std::begin(kDefault5), std::end(kDefault5))
                                : Bytes(std::begin(kDefault43), std::end(kDefault43));
}

void Pkcs15Sim::SetFactoryState() {
  // No file system and no administration key yet.
  CardOsErase();
  adminKey_.clear();
}
void Pkcs15Sim::SetAdminKey(std::vector<u8> key) { adminKey_ = std::move(key); }

void Pkcs15Sim::InstallCardOs() {
  serial_.assign(32, 0);
  // Chip production data: the serial in bytes 10-15.
  const u8 serial[] = {0x04, 0xD2, 0x00, 0x01, 0xE2, 0x40};
  std::copy(std::begin(serial), std::end(serial), serial_.begin() + 10);
  SetHandler(0xA4, [this](const SimApdu& a) { return CardOsSelect(a); });
  SetHandler(0x24, [this](const SimApdu& a) { return ChangeReference(a); });
  SetHandler(0x2C, [this](const SimApdu& a) { return ResetRetryCounter(a); });
  SetHandler(0x22, [this](const SimApdu& a) { return CardOsEnvironment(a); });
  SetHandler(0x2A, [this](const SimApdu& a) { return CardOsOperation(a); });
  SetHandler(0xCA, [this](const SimApdu& a) { return CardOsGetData(a); });
  SetHandler(0xDA, [this](const SimApdu& a) { return CardOsPutData(a); });
  SetHandler(0xE0, [this](const SimApdu& a) { return CardOsCreate(a); });
  SetHandler(0xE4, [this](const SimApdu& a) { return DeleteFileCommand(a); });
  SetHandler(0x46, [this](const SimApdu& a) { return CardOsGenerate(a); });
  SetHandler(0x84, [this](const SimApdu& a) { return Challenge(a); });
  SetAdminKey(DefaultAdminKey());
}

bool Pkcs15Sim::AddKey(u8 reference, std::span<const u8> der, u8 pinReference) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!pkey) return false;
  auto key = std::make_shared<Key>();
  key->pkey = pkey;
  key->pinReference = pinReference & 0x7F;
  keysByReference_[reference] = key;
  return true;
}

bool Pkcs15Sim::GenerateEcKey(u8 reference, u8 pinReference) {
  auto key = std::make_shared<Key>();
  key->pkey = EVP_EC_gen("P-256");
  key->pinReference = pinReference & 0x7F;
  if (!key->pkey) return false;
  keysByReference_[reference] = key;
  return true;
}

bool Pkcs15Sim::HasKeyReference(u8 reference) const { return keysByReference_.count(reference) != 0; }

std::vector<u8> Pkcs15Sim::KeyPublicDer(u8 reference) const {
  auto it = keysByReference_.find(reference);
  if (it == keysByReference_.end()) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(it->second->pkey, &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// ---- the secured channel ----

std::vector<u8> Pkcs15Sim::CardOsEncryptionKey() const {
  if (mode_ != Mode::CardOs5) return adminKey_;
  Bytes block = AesBlock(adminKey_, Bytes(16, 0));
  for (size_t i = 0; i < 16; ++i) block[i] ^= kChannelConstant5[i];
  return AesBlock(adminKey_, block);
}

bool Pkcs15Sim::CardOsUnwrap(const SimApdu& apdu, std::vector<u8>* inner) {
  const size_t block = mode_ == Mode::CardOs5 ? 16 : 8;
  const Bytes& d = apdu.data;
  if (d.empty() || d.size() % block) return false;
  const Bytes key = CardOsEncryptionKey();
  Bytes plain;
  if (mode_ == Mode::CardOs5) {
    const Bytes iv = AesBlock(key, Bytes(16, 0));
    if (!Cipher(EVP_aes_128_cbc(), false, key, iv, d, &plain)) return false;
  } else {
    const EVP_CIPHER* cipher = DesCipher(key.size());
    if (!cipher || !Cipher(cipher, false, key, Bytes(8, 0), d, &plain)) return false;
  }
  // Data, MAC, then 80 and zero bytes.
  size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0x00) --end;
  if (end == 0 || plain[end - 1] != 0x80 || plain.size() - end >= block) return false;
  --end;
  if (end < 8) return false;
  const Bytes mac(plain.begin() + static_cast<std::ptrdiff_t>(end - 8), plain.begin() + static_cast<std::ptrdiff_t>(end));
  Bytes data(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(end - 8));
  Bytes input = {apdu.ins, apdu.p1, apdu.p2, static_cast<u8>(data.size() + 8)};
  input.insert(input.end(), data.begin(), data.end());
  Bytes expected;
  if (mode_ == Mode::CardOs5) {
    expected = Cmac(adminKey_, input);
    expected.resize(std::min<size_t>(expected.size(), 8));
  } else {
    input.resize((input.size() + 7) / 8 * 8, 0x00);
    Bytes out;
    const EVP_CIPHER* cipher = DesCipher(adminKey_.size());
    if (!cipher || !Cipher(cipher, true, adminKey_, Bytes(8, 0), input, &out) || out.size() < 8) return false;
    expected.assign(out.end() - 8, out.end());
  }
  if (expected != mac) return false;
  *inner = std::move(data);
  return true;
}

SimResponse Pkcs15Sim::CardOsSecured(const SimApdu& apdu) {
  if (apdu.cla != 0x84) return SimResponse::Status(kSwClaNotSupported);
  Bytes inner;
  if (adminKey_.empty()) {
    // Factory state: the maker's change block alone, in the clear.
    if (apdu.ins != kInsChangeReference || apdu.data != FactoryChangeBlock()) return SimResponse::Status(kSwSecurity);
    adminKey_ = DefaultAdminKey();
    return SimResponse::Status(kSwOk);
  }
  if (!CardOsUnwrap(apdu, &inner)) {
    ++refusedMacs_;
    return SimResponse::Status(kSwSmObjects);
  }
  ++securedCommands_;
  switch (apdu.ins) {
    case kInsChangeReference:
      if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
      if (inner.size() != 16) return SimResponse::Status(kSwWrongLength);
      adminKey_ = std::move(inner);
      return SimResponse::Status(kSwOk);
    case kInsFormat:
      if (masterFile_) return SimResponse::Status(kSwConditions);
      masterFile_ = true;
      Files().ResetSelection();
      return SimResponse::Status(kSwOk);
    case kInsEraseFiles:
      return CardOsErase();
    default:
      return SimResponse::Status(kSwInsNotSupported);
  }
}

SimResponse Pkcs15Sim::CardOsErase() {
  SimFile* mf = const_cast<SimFile*>(Files().Find({}));
  while (!mf->children.empty()) RemoveFile(mf->children.back().get());
  info_.clear();
  pins_.clear();
  keysByReference_.clear();
  keyBits_.clear();
  keyPins_.clear();
  pukSecret_.clear();
  masterFile_ = false;
  Files().ResetSelection();
  return SimResponse::Status(kSwOk);
}

// ---- files and facts ----

SimResponse Pkcs15Sim::CardOsSelect(const SimApdu& apdu) {
  if (!masterFile_) return SimResponse::Status(kSwFileNotFound);
  return SelectCommand(apdu);
}

SimResponse Pkcs15Sim::CardOsGetData(const SimApdu& apdu) {
  if (apdu.p1 != 0x01) return SimResponse::Status(kSwWrongP1P2);
  switch (apdu.p2) {
    case 0x80: {
      const char* text = mode_ == Mode::CardOs5 ? "CardOS V5.0 sim" : "CardOS M4.3 sim";
      return Answer(Bytes(text, text + std::strlen(text)), apdu);
    }
    case 0x81:
      return Answer(serial_, apdu);
    case 0x82:
      // The operating system's version bytes.
      return Answer(mode_ == Mode::CardOs5 ? Bytes{0xC9, 0x01} : Bytes{0xC8, 0x08}, apdu);
    case 0x83:
      return Answer({lifeCycle_}, apdu);
    case 0x87: {
      Bytes path;
      for (u16 id : SimFileSystem::PathOf(Files().CurrentDf())) {
        path.push_back(static_cast<u8>(id >> 8));
        path.push_back(static_cast<u8>(id));
      }
      return Answer(path, apdu);
    }
    case 0x88:
      // The ROM's own check data (OpenSC's driver asks for it).
      return Answer(Bytes(8, 0x55), apdu);
    case 0x8A:
      return Answer({0x7F, 0x00}, apdu);
    case 0x8D:
      // The card's features: bit 0 of the first byte, extended lengths.
      return Answer({0x01, 0x00}, apdu);
    default:
      return SimResponse::Status(kSwReferenceNotFound);
  }
}

SimResponse Pkcs15Sim::CardOsCreate(const SimApdu& apdu) {
  if (!masterFile_) return SimResponse::Status(kSwFileNotFound);
  return CreateFileCommand(apdu);
}

SimResponse Pkcs15Sim::CardOsPutData(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (apdu.p1 == 0x02 && apdu.p2 == 0xC0) {
    if (d.size() != 12) return SimResponse::Status(kSwWrongLength);
    atrWrites_.push_back(d);
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 != 0x01) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.p2 == 0x6D || apdu.p2 == 0x6F) return SimResponse::Status(kSwOk);
  if (apdu.p2 != 0x6E) return SimResponse::Status(kSwWrongP1P2);
  std::vector<std::pair<u8, Bytes>> tlvs;
  if (!SimpleTlvs(d, 0, &tlvs)) return SimResponse::Status(kSwWrongData);
  const Bytes* id = Find(tlvs, 0x83);
  const Bytes* secret = Find(tlvs, 0x8F);
  const Bytes* conditions = Find(tlvs, 0x86);
  if (!id || id->size() != 2 || !secret) return SimResponse::Status(kSwWrongData);
  if ((*id)[0] == 0x00) {
    // A PIN object: its reference, its secret and who unblocks it.
    if (secret->size() != 8 || !conditions || conditions->size() != 9) return SimResponse::Status(kSwWrongData);
    const u8 reference = (*id)[1];
    if (reference == 0x40) {
      pukSecret_ = *secret;
      return SimResponse::Status(kSwOk);
    }
    SetPin(reference, *secret);
    if ((*conditions)[2] == 0x40 && !pukSecret_.empty()) SetPuk(reference, pukSecret_);
    return SimResponse::Status(kSwOk);
  }
  // A key object of a key to come: the first names its size.
  if (((*id)[0] & 0xF0) != 0x20) return SimResponse::Status(kSwWrongData);
  const u8 reference = (*id)[1];
  if ((*id)[0] == 0x20) {
    const u32 n = static_cast<u32>(secret->size());
    keyBits_[reference] = n * 16 == 1024 ? 1024 : (n - 1) * 16;
    keyPins_[reference] = conditions && !conditions->empty() ? static_cast<u8>((*conditions)[0] & 0x7F) : 0;
  }
  return SimResponse::Status(kSwOk);
}

SimResponse Pkcs15Sim::CardOsGenerate(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  if (d.size() < 9 || d[0] != 0x20) return SimResponse::Status(kSwWrongData);
  const u8 reference = d[1];
  const u16 publicId = static_cast<u16>(d[2] << 8 | d[3]);
  auto bits = keyBits_.find(reference);
  if (bits == keyBits_.end()) return SimResponse::Status(kSwReferenceNotFound);
  SimFile* file = const_cast<SimFile*>(Files().CurrentDf())->Child(publicId);
  if (!file || file->dedicated) return SimResponse::Status(kSwFileNotFound);
  const Bytes exponent(d.begin() + 8, d.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits->second)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 || EVP_PKEY_keygen(ctx, &pkey) != 1) {
    pkey = nullptr;
  }
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!pkey) return SimResponse::Status(kSwWrongData);
  auto key = std::make_shared<Key>();
  key->pkey = pkey;
  key->pinReference = keyPins_[reference];
  keysByReference_[reference] = key;
  // The public key in the card's own layout: 7F49, modulus 81, exponent 82.
  const Bytes n = key->Component(OSSL_PKEY_PARAM_RSA_N);
  const Bytes pe = key->Component(OSSL_PKEY_PARAM_RSA_E);
  Bytes body = {0x81, 0x82, static_cast<u8>(n.size() >> 8), static_cast<u8>(n.size())};
  body.insert(body.end(), n.begin(), n.end());
  body.push_back(0x82);
  body.push_back(static_cast<u8>(pe.size()));
  body.insert(body.end(), pe.begin(), pe.end());
  Bytes content = {0x7F, 0x49, 0x82, static_cast<u8>(body.size() >> 8), static_cast<u8>(body.size())};
  content.insert(content.end(), body.begin(), body.end());
  if (content.size() > file->content.size()) return SimResponse::Status(0x6A84);
  std::fill(file->content.begin(), file->content.end(), 0);
  std::copy(content.begin(), content.end(), file->content.begin());
  return SimResponse::Status(kSwOk);
}

// ---- keys by reference ----

SimResponse Pkcs15Sim::CardOsEnvironment(const SimApdu& apdu) {
  if ((apdu.p1 != 0x41 && apdu.p1 != 0x01) || (apdu.p2 != 0xB6 && apdu.p2 != 0xB8))
    return SimResponse::Status(kSwWrongP1P2);
  std::vector<std::pair<u8, Bytes>> tlvs;
  if (!SimpleTlvs(apdu.data, 0, &tlvs)) return SimResponse::Status(kSwWrongData);
  const Bytes* ref = Find(tlvs, mode_ == Mode::CardOs5 ? 0x84 : 0x83);
  const Bytes* algorithm = Find(tlvs, 0x80);
  if (!ref || ref->size() != 1) return SimResponse::Status(kSwWrongData);
  Environment env;
  env.operation = apdu.p2;
  env.algorithm = algorithm && algorithm->size() == 1 ? (*algorithm)[0] : 0;
  // CardOS names its key objects by reference only.
  if (!keysByReference_.count((*ref)[0]) || !keysByReference_[(*ref)[0]]) {
    keysByReference_.erase((*ref)[0]);
    return SimResponse::Status(kSwReferenceNotFound);
  }
  environment_ = env;
  environmentReference_ = (*ref)[0];
  return SimResponse::Status(kSwOk);
}

SimResponse Pkcs15Sim::CardOsOperation(const SimApdu& apdu) {
  const bool sign = apdu.p1 == 0x9E && apdu.p2 == 0x9A;
  const bool decipher = apdu.p1 == 0x80 && apdu.p2 == 0x86;
  if (!sign && !decipher) return SimResponse::Status(kSwWrongP1P2);
  if (environment_.operation != (sign ? 0xB6 : 0xB8)) {
    // CardOS 4 deciphers raw blocks through its signature environment too.
    if (!(mode_ == Mode::CardOs43 && sign && environment_.operation == 0xB8)) return SimResponse::Status(kSwConditions);
  }
  Key* key = environment_.key ? KeyOf(environment_.key) : nullptr;
  if (!key) {
    auto it = keysByReference_.find(environmentReference_);
    if (it != keysByReference_.end()) key = it->second.get();
  }
  if (!key || !key->pkey) return SimResponse::Status(kSwConditions);
  if (!KeyUsable(*key)) return SimResponse::Status(kSwSecurity);
  if (IsEc(key->pkey)) {
    if (mode_ != Mode::CardOs5) return SimResponse::Status(kSwConditions);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
    Bytes out;
    bool ok = false;
    if (sign) {
      size_t n = 0;
      ok = EVP_PKEY_sign_init(ctx) == 1 &&
           EVP_PKEY_sign(ctx, nullptr, &n, apdu.data.data(), apdu.data.size()) == 1;
      Bytes der(n);
      ok = ok && EVP_PKEY_sign(ctx, der.data(), &n, apdu.data.data(), apdu.data.size()) == 1;
      if (ok) {
        // r and s of the curve's size.
        const u8* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
        ok = sig != nullptr;
        if (ok) {
          out = BigNumBytes(ECDSA_SIG_get0_r(sig), 32);
          const Bytes s = BigNumBytes(ECDSA_SIG_get0_s(sig), 32);
          out.insert(out.end(), s.begin(), s.end());
        }
        ECDSA_SIG_free(sig);
      }
    } else {
      if (environment_.algorithm != 0x0B || apdu.data.size() < 2 || apdu.data[0] != 0x00) {
        EVP_PKEY_CTX_free(ctx);
        return SimResponse::Status(kSwWrongData);
      }
      const Bytes point(apdu.data.begin() + 1, apdu.data.end());
      char group[] = "P-256";
      OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
      OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
      EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
      EVP_PKEY* peer = nullptr;
      if (EVP_PKEY_fromdata_init(make) != 1 || EVP_PKEY_fromdata(make, &peer, EVP_PKEY_PUBLIC_KEY, params) != 1)
        peer = nullptr;
      EVP_PKEY_CTX_free(make);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(build);
      size_t n = 0;
      ok = peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
           EVP_PKEY_derive(ctx, nullptr, &n) == 1;
      out.resize(n);
      ok = ok && EVP_PKEY_derive(ctx, out.data(), &n) == 1;
      out.resize(ok ? n : 0);
      EVP_PKEY_free(peer);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SimResponse::Status(kSwWrongData);
    return Answer(std::move(out), apdu);
  }
  const size_t size = key->Bytes();
  Bytes block;
  if (sign) {
    if (apdu.data.size() == size) {
      block = apdu.data;
    } else {
      // The card pads: PKCS#1 v1.5 type 1.
      if (apdu.data.size() + 11 > size) return SimResponse::Status(kSwWrongLength);
      block.assign(size, 0xFF);
      block[0] = 0x00;
      block[1] = 0x01;
      block[size - apdu.data.size() - 1] = 0x00;
      std::copy(apdu.data.begin(), apdu.data.end(), block.end() - static_cast<std::ptrdiff_t>(apdu.data.size()));
    }
  } else {
    if (apdu.data.empty() || apdu.data[0] != 0x00) return SimResponse::Status(kSwWrongData);
    block.assign(apdu.data.begin() + 1, apdu.data.end());
  }
  if (block.size() != size) return SimResponse::Status(kSwWrongLength);
  Bytes result;
  if (!key->Raw(true, block, &result)) return SimResponse::Status(kSwWrongData);
  return Answer(std::move(result), apdu);
}
