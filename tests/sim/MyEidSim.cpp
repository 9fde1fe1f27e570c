#include "sim/MyEidSim.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using Bytes = std::vector<u8>;

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsLogout = 0x2E;
constexpr u8 kInsActivate = 0x44;
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u8 kInsPutData = 0xDA;
constexpr u8 kInsCreateFile = 0xE0;
constexpr u8 kInsDeleteFile = 0xE4;

constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwConditions = 0x6985;
constexpr u16 kSwFileExists = 0x6A89;
constexpr u16 kSwReferenceNotFound = 0x6A88;

constexpr u8 kDescriptorEf = 0x01;
constexpr u8 kDescriptorDf = 0x38;
constexpr u8 kDescriptorRsaKey = 0x11;
constexpr u8 kDescriptorEcKey = 0x22;
constexpr u8 kNever = 0x0F;
constexpr u32 kMasterSize = 0x7FFF;
constexpr u8 kMaxPinReference = 14;

const u8 kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

void PutTlv(Bytes* out, u8 tag, const Bytes& value) {
  out->push_back(tag);
  out->push_back(static_cast<u8>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}

Bytes Be16(size_t n) { return {static_cast<u8>(n >> 8), static_cast<u8>(n)}; }

Bytes Trimmed(const Bytes& value) {
  Bytes out = value;
  while (!out.empty() && (out.back() == 0xFF || out.back() == 0x00)) out.pop_back();
  return out;
}

Bytes Unpadded(Bytes value) {
  while (!value.empty() && value.front() == 0x00) value.erase(value.begin());
  return value;
}

Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

EVP_PKEY* RsaFromPrimes(const Bytes& e, const Bytes& p, const Bytes& q) {
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* E = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM* P = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
  BIGNUM* Q = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
  BIGNUM* N = BN_new();
  BIGNUM* D = BN_new();
  BIGNUM* P1 = BN_new();
  BIGNUM* Q1 = BN_new();
  BIGNUM* Phi = BN_new();
  BIGNUM* DP = BN_new();
  BIGNUM* DQ = BN_new();
  BIGNUM* QI = BN_new();
  EVP_PKEY* key = nullptr;
  const bool ok = BN_mul(N, P, Q, bn) && BN_sub(P1, P, BN_value_one()) && BN_sub(Q1, Q, BN_value_one()) &&
                  BN_mul(Phi, P1, Q1, bn) && BN_mod_inverse(D, E, Phi, bn) && BN_mod(DP, D, P1, bn) &&
                  BN_mod(DQ, D, Q1, bn) && BN_mod_inverse(QI, Q, P, bn);
  if (ok) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, N);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, E);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, D);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, P);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, Q);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, DP);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, DQ);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, QI);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
      key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
  }
  for (BIGNUM* b : {E, N}) BN_free(b);
  for (BIGNUM* b : {P, Q, D, P1, Q1, Phi, DP, DQ, QI}) BN_clear_free(b);
  BN_CTX_free(bn);
  return key;
}

EVP_PKEY* RsaGenerate(u32 bits, const Bytes& exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    key = nullptr;
  }
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

EVP_PKEY* EcGenerate(const char* curve) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_group_name(ctx, curve) != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

const char* CurveOfBits(u32 bits) {
  switch (bits) {
    case 192:
      return "prime192v1";
    case 384:
      return "secp384r1";
    case 521:
      return "secp521r1";
    default:
      return "prime256v1";
  }
}

const EVP_MD* DigestOfLength(size_t n) {
  switch (n) {
    case 16:
      return EVP_md5();
    case 20:
      return EVP_sha1();
    case 28:
      return EVP_sha224();
    case 32:
      return EVP_sha256();
    case 48:
      return EVP_sha384();
    case 64:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

const EVP_MD* DigestOfNibble(u8 nibble) {
  switch (nibble) {
    case 1:
      return EVP_sha1();
    case 3:
      return EVP_sha224();
    case 4:
      return EVP_sha256();
    case 5:
      return EVP_sha384();
    case 6:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

}  // namespace

struct MyEidSim::Key {
  EVP_PKEY* pkey = nullptr;
  u8 reference = 0;
  // Imported components by tag until the key can be made.
  std::map<u8, Bytes> parts;
  ~Key() { EVP_PKEY_free(pkey); }
  bool IsEc() const { return pkey && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC; }
  size_t Length() const { return pkey ? static_cast<size_t>(EVP_PKEY_get_size(pkey)) : 0; }
  std::vector<u8> Component(const char* name) const {
    BIGNUM* bn = nullptr;
    if (!pkey || !EVP_PKEY_get_bn_param(pkey, name, &bn)) return {};
    std::vector<u8> out = BnBytes(bn);
    BN_free(bn);
    return out;
  }
  std::vector<u8> Point() const {
    std::vector<u8> out(200);
    size_t n = 0;
    if (!pkey || !EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n))
      return {};
    out.resize(n);
    return out;
  }
  bool RawPrivate(const std::vector<u8>& in, std::vector<u8>* out) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    out->assign(Length(), 0);
    size_t n = out->size();
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, out->data(), &n, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out->resize(ok ? n : 0);
    return ok;
  }
};

struct MyEidSim::Pin {
  Bytes value;
  Bytes puk;
  u32 tries = 3;
  u32 maxTries = 3;
  u32 pukTries = 3;
  u32 pukMaxTries = 3;
  bool verified = false;
};

std::vector<u8> MyEidSim::MyEidAtr() {
  // TS T0 TA1 TB1 TC1 TD1 TD2 TA3, the historical bytes "MyEID", TCK.
  Bytes atr = {0x3B, 0xF5, 0x18, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 'M', 'y', 'E', 'I', 'D'};
  u8 check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

std::vector<u8> MyEidSim::FineidV3Atr() {
  return {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0xB8, 0x65, 0xB0,
          0x85, 0x03, 0x00, 0xEF, 0x12, 0x00, 0xF6, 0x82, 0x90, 0x00};
}

std::vector<u8> MyEidSim::FineidV1Atr() {
  return {0x3B, 0x7B, 0x18, 0x00, 0x00, 0x80, 0x62, 0x01, 0x54, 0x56, 0x46, 0x69, 0x6E, 0x45, 0x49, 0x44};
}

MyEidSim::MyEidSim(Mode mode)
    : CardSim(mode == Mode::MyEid      ? MyEidAtr()
              : mode == Mode::FineidV3 ? FineidV3Atr()
                                       : FineidV1Atr()),
      mode_(mode) {
  serial_ = {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  using namespace std::placeholders;
  SetHandler(kInsSelect, std::bind(&MyEidSim::SelectCommand, this, _1));
  SetHandler(kInsReadBinary, std::bind(&MyEidSim::ReadBinaryCommand, this, _1));
  SetHandler(kInsUpdateBinary, std::bind(&MyEidSim::UpdateBinary, this, _1));
  SetHandler(kInsGetResponse, std::bind(&MyEidSim::GetResponse, this, _1));
  SetHandler(kInsVerify, std::bind(&MyEidSim::Verify, this, _1));
  SetHandler(kInsChangeReference, std::bind(&MyEidSim::ChangeReference, this, _1));
  SetHandler(kInsResetRetryCounter, std::bind(&MyEidSim::ResetRetryCounter, this, _1));
  SetHandler(kInsLogout, std::bind(&MyEidSim::Logout, this, _1));
  SetHandler(kInsMse, std::bind(&MyEidSim::ManageEnvironment, this, _1));
  SetHandler(kInsPso, std::bind(&MyEidSim::SecurityOperation, this, _1));
  SetHandler(kInsGetData, std::bind(&MyEidSim::GetDataCommand, this, _1));
  SetHandler(kInsPutData, std::bind(&MyEidSim::PutDataCommand, this, _1));
  SetHandler(kInsGenerate, std::bind(&MyEidSim::GenerateKey, this, _1));
  SetHandler(kInsCreateFile, std::bind(&MyEidSim::CreateFileCommand, this, _1));
  SetHandler(kInsDeleteFile, std::bind(&MyEidSim::DeleteFileCommand, this, _1));
  SetHandler(kInsActivate, std::bind(&MyEidSim::ActivateCommand, this, _1));
  Format(kMasterSize);
  // A FINEID card leaves the factory operational.
  activated_ = mode_ != Mode::MyEid;
}

MyEidSim::~MyEidSim() = default;

void MyEidSim::SetT0(bool on) {
  t0_ = on;
  SetT0Behaviour(on);
}

void MyEidSim::Format(u32 size) {
  SimFile* master = Files().Find({});
  for (auto& child : master->children) {
    std::function<void(const SimFile*)> forget = [&](const SimFile* f) {
      for (const auto& c : f->children) forget(c.get());
      info_.erase(f);
      keys_.erase(f);
    };
    forget(child.get());
  }
  master->children.clear();
  Files().ResetSelection();
  FileInfo& info = Info(master);
  info.descriptor = kDescriptorDf;
  info.size = size;
  info.access = {0x00, 0x0F, 0xFF};
  info.aid.assign(kPkcs15Aid, kPkcs15Aid + sizeof kPkcs15Aid);
  pins_.clear();
  environment_ = Environment{};
  activated_ = false;
}

void MyEidSim::ClearSecurity() {
  for (auto& entry : pins_) entry.second->verified = false;
  environment_ = Environment{};
  hash_.clear();
  firstHalf_.clear();
  pending_.clear();
}

void MyEidSim::PowerOn() {
  CardSim::PowerOn();
  ClearSecurity();
}

void MyEidSim::Reset() {
  CardSim::Reset();
  ClearSecurity();
}

void MyEidSim::PowerOff() {
  CardSim::PowerOff();
  ClearSecurity();
}

MyEidSim::FileInfo& MyEidSim::Info(const SimFile* file) { return info_[file]; }

const MyEidSim::FileInfo* MyEidSim::InfoOf(const SimFile* file) const {
  auto it = info_.find(file);
  return it == info_.end() ? nullptr : &it->second;
}

void MyEidSim::SetPin(u8 reference, std::string pin, std::string puk, u32 tries) {
  auto entry = std::make_shared<Pin>();
  entry->value.assign(pin.begin(), pin.end());
  entry->puk.assign(puk.begin(), puk.end());
  entry->tries = entry->maxTries = tries;
  entry->pukTries = entry->pukMaxTries = tries;
  pins_[reference] = entry;
}

bool MyEidSim::AddEcKey(std::vector<u16> path, const char* curve, u8 keyReference, u8 pinReference) {
  if (path.empty()) return false;
  SimFile* file = Files().Find(path);
  if (!file) {
    if (!Files().AddEf(path, {})) return false;
    file = Files().Find(path);
  }
  auto key = std::make_shared<Key>();
  key->pkey = EcGenerate(curve);
  if (!key->pkey) return false;
  key->reference = keyReference;
  FileInfo& info = Info(file);
  info.descriptor = kDescriptorEcKey;
  info.size = static_cast<u32>(EVP_PKEY_get_bits(key->pkey));
  const u8 use = static_cast<u8>((pinReference << 4) | pinReference);
  info.access = {use, static_cast<u8>((pinReference << 4) | pinReference), 0xFF};
  keys_[file] = key;
  return true;
}

bool MyEidSim::AddDirectory(std::vector<u16> path, std::vector<u8> aid) {
  if (path.empty() || !Files().AddDf(path)) return false;
  FileInfo& info = Info(Files().Find(path));
  info.descriptor = kDescriptorDf;
  info.aid = std::move(aid);
  return true;
}

bool MyEidSim::AddFile(std::vector<u16> path, std::vector<u8> content) {
  const u32 size = static_cast<u32>(content.size());
  if (path.empty() || !Files().AddEf(path, std::move(content))) return false;
  Info(Files().Find(path)).size = size;
  return true;
}

// ---- inspection ----

MyEidSim::Pin* MyEidSim::FindPin(u8 reference) {
  auto it = pins_.find(reference);
  return it == pins_.end() ? nullptr : it->second.get();
}

const MyEidSim::Pin* MyEidSim::FindPin(u8 reference) const {
  auto it = pins_.find(reference);
  return it == pins_.end() ? nullptr : it->second.get();
}

u32 MyEidSim::PinTries(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin ? pin->tries : 0;
}

bool MyEidSim::PinVerified(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin && pin->verified;
}

std::vector<u8> MyEidSim::PinValue(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin ? pin->value : Bytes{};
}

std::vector<u8> MyEidSim::PukValue(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin ? pin->puk : Bytes{};
}

bool MyEidSim::HasFile(std::vector<u16> path) const { return Tree().Find(path) != nullptr; }

u8 MyEidSim::LifeCycle(std::vector<u16> path) const { return HasFile(path) ? CurrentLifeCycle() : 0; }

std::vector<u8> MyEidSim::Access(std::vector<u16> path) const {
  const FileInfo* info = InfoOf(Tree().Find(path));
  return info ? info->access : Bytes{};
}

std::vector<u8> MyEidSim::Content(std::vector<u16> path) const {
  const SimFile* file = Tree().Find(path);
  return file ? file->content : Bytes{};
}

MyEidSim::Key* MyEidSim::KeyOf(const SimFile* file) const {
  auto it = keys_.find(file);
  return it == keys_.end() ? nullptr : it->second.get();
}

bool MyEidSim::HasKey(std::vector<u16> path) const {
  const Key* key = KeyOf(Tree().Find(path));
  return key && key->pkey;
}

std::vector<u8> MyEidSim::PublicKeyDer(std::vector<u16> path) const {
  const Key* key = KeyOf(Tree().Find(path));
  if (!key || !key->pkey) return {};
  u8* der = nullptr;
  const int n = i2d_PUBKEY(key->pkey, &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// ---- files ----

const SimFile* MyEidSim::FindByAid(const SimFile* df, const std::vector<u8>& aid) const {
  const FileInfo* info = InfoOf(df);
  if (info && !info->aid.empty() && info->aid == aid) return df;
  for (const auto& child : df->children) {
    if (!child->dedicated) continue;
    if (const SimFile* found = FindByAid(child.get(), aid)) return found;
  }
  return nullptr;
}

const SimFile* MyEidSim::FindByKeyReference(const SimFile* df, u8 reference) const {
  for (const auto& child : df->children) {
    const Key* key = KeyOf(child.get());
    if (key && key->reference == reference) return child.get();
    if (child->dedicated) {
      if (const SimFile* found = FindByKeyReference(child.get(), reference)) return found;
    }
  }
  return nullptr;
}

bool MyEidSim::Allowed(u8 nibble) const {
  if (!activated_ || nibble == 0) return true;
  if (nibble == kNever) return false;
  return PinVerified(nibble);
}

std::vector<u8> MyEidSim::FileControl(const SimFile& file) const {
  const FileInfo* info = InfoOf(&file);
  const FileInfo fallback;
  if (!info) info = &fallback;
  Bytes body;
  const bool ef = !file.dedicated && info->descriptor == kDescriptorEf;
  PutTlv(&body, ef ? 0x80 : 0x81, Be16(ef ? file.content.size() : info->size));
  PutTlv(&body, 0x82, {file.dedicated ? kDescriptorDf : info->descriptor});
  PutTlv(&body, 0x83, Be16(file.id));
  if (file.dedicated && !info->aid.empty()) PutTlv(&body, 0x84, info->aid);
  PutTlv(&body, 0x86, info->access);
  PutTlv(&body, 0x85, {0x00, 0x00});
  PutTlv(&body, 0x8A, {CurrentLifeCycle()});
  Bytes out;
  PutTlv(&out, 0x62, body);
  return out;
}

void MyEidSim::RemoveFile(SimFile* file) {
  std::function<void(const SimFile*)> forget = [&](const SimFile* f) {
    for (const auto& child : f->children) forget(child.get());
    info_.erase(f);
    keys_.erase(f);
    if (environment_.key == f) environment_ = Environment{};
  };
  forget(file);
  SimFile* parent = file->parent;
  const std::vector<u16> parentPath = SimFileSystem::PathOf(parent);
  auto& siblings = parent->children;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [file](const std::unique_ptr<SimFile>& f) { return f.get() == file; }),
                 siblings.end());
  if (parentPath.empty()) {
    Files().ResetSelection();
  } else {
    Files().SelectPath(parentPath, true);
  }
}

SimResponse MyEidSim::Answer(std::vector<u8> data, const SimApdu& apdu) {
  // Under T=0 the base keeps what does not fit.
  if (t0_) return SimResponse{std::move(data), kSwOk};
  const size_t le = apdu.hasLe ? apdu.le : 0;
  if (data.size() <= le || data.empty()) return SimResponse{std::move(data), kSwOk};
  SimResponse response;
  const size_t now = std::min(le, data.size());
  response.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(now));
  pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(now), data.end());
  const size_t n = pending_.size();
  response.sw = static_cast<u16>(0x6100 | (n >= 256 ? 0 : n));
  return response;
}

SimResponse MyEidSim::GetResponse(const SimApdu& apdu) {
  if (pending_.empty()) return SimResponse::Status(kSwConditions);
  Bytes data = std::move(pending_);
  pending_.clear();
  SimApdu asked = apdu;
  asked.hasLe = true;
  asked.le = apdu.hasLe ? apdu.le : 256;
  return Answer(std::move(data), asked);
}

SimResponse MyEidSim::SelectCommand(const SimApdu& apdu) {
  pending_.clear();
  const SimFile* named = apdu.p1 == 0x04 ? FindByAid(Files().Find({}), apdu.data) : nullptr;
  const u16 sw = Files().SelectByCommand(apdu.p1, apdu.data, named);
  if (sw != kSwOk) return SimResponse::Status(sw);
  if (apdu.p2 == 0x0C) return SimResponse::Status(kSwOk);
  return Answer(FileControl(*Files().Selected()), apdu);
}

SimResponse MyEidSim::ReadBinaryCommand(const SimApdu& apdu) {
  const SimFile* ef = Files().CurrentEf();
  if (!ef) return SimResponse::Status(kSwNoCurrentEf);
  const FileInfo* info = InfoOf(ef);
  if (KeyOf(ef) || (info && info->descriptor != kDescriptorEf)) return SimResponse::Status(kSwSecurity);
  if (info && !Allowed(static_cast<u8>(info->access[0] >> 4))) return SimResponse::Status(kSwSecurity);
  const size_t offset = (static_cast<size_t>(apdu.p1 & 0x7F) << 8) | apdu.p2;
  if (offset > ef->content.size()) return SimResponse::Status(kSwWrongOffset);
  const size_t want = apdu.hasLe ? apdu.le : 256;
  const size_t n = std::min(want, ef->content.size() - offset);
  SimResponse response{Bytes(ef->content.begin() + static_cast<std::ptrdiff_t>(offset),
                             ef->content.begin() + static_cast<std::ptrdiff_t>(offset + n)),
                       kSwOk};
  if (n < want) response.sw = kSwEndOfFile;
  return response;
}

SimResponse MyEidSim::UpdateBinary(const SimApdu& apdu) {
  SimFile* ef = const_cast<SimFile*>(Files().CurrentEf());
  if (!ef || KeyOf(ef)) return SimResponse::Status(kSwNoCurrentEf);
  const FileInfo* info = InfoOf(ef);
  if (info && !Allowed(static_cast<u8>(info->access[0] & 0x0F))) return SimResponse::Status(kSwSecurity);
  const size_t offset = (static_cast<size_t>(apdu.p1 & 0x7F) << 8) | apdu.p2;
  if (offset + apdu.data.size() > ef->content.size()) return SimResponse::Status(kSwWrongOffset);
  std::copy(apdu.data.begin(), apdu.data.end(), ef->content.begin() + static_cast<std::ptrdiff_t>(offset));
  return SimResponse::Status(kSwOk);
}

SimResponse MyEidSim::CreateFileCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  const Bytes& d = apdu.data;
  if (d.size() < 2 || d[0] != 0x62 || d[1] != d.size() - 2) return SimResponse::Status(kSwWrongData);
  SimFile* df = const_cast<SimFile*>(Files().CurrentDf());
  const FileInfo* parentInfo = InfoOf(df);
  if (parentInfo && !Allowed(static_cast<u8>(parentInfo->access[0] >> 4)))
    return SimResponse::Status(kSwSecurity);
  FileInfo info;
  size_t size = 0;
  u16 id = 0;
  bool haveId = false;
  bool haveDescriptor = false;
  for (size_t at = 2; at < d.size();) {
    if (at + 2 > d.size() || at + 2 + d[at + 1] > d.size()) return SimResponse::Status(kSwWrongData);
    const u8 tag = d[at];
    const Bytes value(d.begin() + static_cast<std::ptrdiff_t>(at + 2),
                      d.begin() + static_cast<std::ptrdiff_t>(at + 2 + d[at + 1]));
    at += 2 + value.size();
    switch (tag) {
      case 0x80:
      case 0x81:
        if (value.size() != 2) return SimResponse::Status(kSwWrongData);
        size = (size_t{value[0]} << 8) | value[1];
        break;
      case 0x82:
        if (value.empty()) return SimResponse::Status(kSwWrongData);
        info.descriptor = value[0];
        haveDescriptor = true;
        break;
      case 0x83:
        if (value.size() != 2) return SimResponse::Status(kSwWrongData);
        id = static_cast<u16>((value[0] << 8) | value[1]);
        haveId = true;
        break;
      case 0x84:
        if (value.size() > 16) return SimResponse::Status(kSwWrongData);
        info.aid = value;
        break;
      case 0x86:
        if (value.size() != 3) return SimResponse::Status(kSwWrongData);
        info.access = value;
        break;
      default:
        break;
    }
  }
  if (!haveId || !haveDescriptor || id == kSimMasterFileId || id == 0xFFFF)
    return SimResponse::Status(kSwWrongData);
  if (info.descriptor != kDescriptorEf && info.descriptor != kDescriptorDf &&
      info.descriptor != kDescriptorRsaKey && info.descriptor != kDescriptorEcKey) {
    return SimResponse::Status(kSwWrongData);
  }
  if (df->Child(id)) return SimResponse::Status(kSwFileExists);
  std::vector<u16> path = SimFileSystem::PathOf(df);
  path.push_back(id);
  const bool dedicated = info.descriptor == kDescriptorDf;
  const bool made = dedicated ? Files().AddDf(path)
                              : Files().AddEf(path, Bytes(info.descriptor == kDescriptorEf ? size : 0, 0));
  if (!made) return SimResponse::Status(kSwFileExists);
  const SimFile* file = Files().Find(path);
  info.size = static_cast<u32>(size);
  Info(file) = info;
  if (info.descriptor == kDescriptorRsaKey || info.descriptor == kDescriptorEcKey) {
    auto key = std::make_shared<Key>();
    key->reference = static_cast<u8>(id & 0xFF);
    keys_[file] = key;
  }
  // The new file is the current one.
  Files().SelectPath(path, true);
  return SimResponse::Status(kSwOk);
}

SimResponse MyEidSim::DeleteFileCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  SimFile* file = const_cast<SimFile*>(Files().Selected());
  if (!file || !file->parent) {
    // The master file goes as a whole: the applet starts over.
    if (mode_ != Mode::MyEid) {
      Format(kMasterSize);
      return SimResponse::Status(kSwOk);
    }
    return SimResponse::Status(kSwConditions);
  }
  const FileInfo* info = InfoOf(file);
  if (info && !Allowed(static_cast<u8>(info->access[1] >> 4))) return SimResponse::Status(kSwSecurity);
  RemoveFile(file);
  return SimResponse::Status(kSwOk);
}

SimResponse MyEidSim::ActivateCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0x04 || apdu.p2 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  if (!FindByAid(Files().Find({}), apdu.data)) return SimResponse::Status(kSwFileNotFound);
  activated_ = true;
  return SimResponse::Status(kSwOk);
}

// ---- PINs ----

SimResponse MyEidSim::Verify(const SimApdu& apdu) {
  if (apdu.p1 != 0) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  if (!pin) return SimResponse::Status(kSwReferenceNotFound);
  if (!pin->tries) return SimResponse::Status(kSwBlocked);
  if (apdu.data.empty()) {
    if (pin->verified) return SimResponse::Status(kSwOk);
    return SimResponse::Status(static_cast<u16>(0x63C0 | std::min<u32>(pin->tries, 15)));
  }
  if (apdu.data.size() > 8 || Trimmed(apdu.data) != Trimmed(pin->value)) {
    --pin->tries;
    pin->verified = false;
    if (!pin->tries) return SimResponse::Status(kSwBlocked);
    return SimResponse::Status(static_cast<u16>(0x63C0 | std::min<u32>(pin->tries, 15)));
  }
  pin->tries = pin->maxTries;
  pin->verified = true;
  return SimResponse::Status(kSwOk);
}

SimResponse MyEidSim::ChangeReference(const SimApdu& apdu) {
  if (apdu.p1 != 0) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  if (!pin) return SimResponse::Status(kSwReferenceNotFound);
  if (!pin->tries) return SimResponse::Status(kSwBlocked);
  if (apdu.data.size() != 16) return SimResponse::Status(kSwWrongLength);
  const Bytes old(apdu.data.begin(), apdu.data.begin() + 8);
  if (Trimmed(old) != Trimmed(pin->value)) {
    --pin->tries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | std::min<u32>(pin->tries, 15)));
  }
  pin->value = Trimmed(Bytes(apdu.data.begin() + 8, apdu.data.end()));
  pin->tries = pin->maxTries;
  pin->verified = true;
  return SimResponse::Status(kSwOk);
}

SimResponse MyEidSim::ResetRetryCounter(const SimApdu& apdu) {
  if (apdu.p1 != 0) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  if (!pin) return SimResponse::Status(kSwReferenceNotFound);
  if (!pin->pukTries) return SimResponse::Status(kSwBlocked);
  if (apdu.data.size() != 16) return SimResponse::Status(kSwWrongLength);
  const Bytes puk(apdu.data.begin(), apdu.data.begin() + 8);
  if (Trimmed(puk) != Trimmed(pin->puk)) {
    --pin->pukTries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | std::min<u32>(pin->pukTries, 15)));
  }
  pin->pukTries = pin->pukMaxTries;
  pin->value = Trimmed(Bytes(apdu.data.begin() + 8, apdu.data.end()));
  pin->tries = pin->maxTries;
  return SimResponse::Status(kSwOk);
}

SimResponse MyEidSim::Logout(const SimApdu& apdu) {
  for (auto& entry : pins_) {
    if (apdu.p2 == 0 || entry.first == apdu.p2) entry.second->verified = false;
  }
  return SimResponse::Status(kSwOk);
}

// ---- data objects ----

SimResponse MyEidSim::GetDataCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0x01) return SimResponse::Status(kSwWrongP1P2);
  switch (apdu.p2) {
    case 0xA0: {
      // Card information: the applet version 3.5.0 and the chip serial.
      Bytes info(20, 0);
      info[0] = 0x01;
      info[5] = 3;
      info[6] = 5;
      info[7] = 0;
      std::copy(serial_.begin(),
                serial_.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(serial_.size(), 10)),
                info.begin() + 8);
      return Answer(std::move(info), apdu);
    }
    case 0xA1: {
      Bytes list;
      for (const auto& child : Files().CurrentDf()->children) {
        list.push_back(static_cast<u8>(child->id >> 8));
        list.push_back(static_cast<u8>(child->id));
      }
      return Answer(std::move(list), apdu);
    }
    case 0x01:
    case 0x02:
    case 0x86: {
      const Key* key = KeyOf(Files().CurrentEf());
      if (!key || !key->pkey) return SimResponse::Status(kSwConditions);
      if (apdu.p2 == 0x86) {
        if (!key->IsEc()) return SimResponse::Status(kSwConditions);
        // The point as a DER OCTET STRING.
        const Bytes point = key->Point();
        Bytes wrapped = {0x04};
        if (point.size() > 127) wrapped.push_back(0x81);
        wrapped.push_back(static_cast<u8>(point.size()));
        wrapped.insert(wrapped.end(), point.begin(), point.end());
        return Answer(std::move(wrapped), apdu);
      }
      if (key->IsEc()) return SimResponse::Status(kSwConditions);
      return Answer(key->Component(apdu.p2 == 0x01 ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_RSA_E), apdu);
    }
    default:
      return SimResponse::Status(kSwReferenceNotFound);
  }
}

SimResponse MyEidSim::PutDataCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0x01) return SimResponse::Status(kSwWrongP1P2);
  const Bytes& d = apdu.data;
  if (apdu.p2 == 0xE0) {
    // INITIALIZE APPLET: the file system and the PINs start over.
    if (d.size() != 8) return SimResponse::Status(kSwWrongLength);
    appletData_ = d;
    Format((u32{d[0]} << 8) | d[1]);
    FileInfo& master = Info(Files().Find({}));
    master.access = {d[2], d[3], d[4]};
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p2 >= 1 && apdu.p2 <= kMaxPinReference) {
    if (d.size() < 16) return SimResponse::Status(kSwWrongLength);
    if (activated_ && FindPin(apdu.p2)) return SimResponse::Status(kSwConditions);
    auto pin = std::make_shared<Pin>();
    pin->value = Trimmed(Bytes(d.begin(), d.begin() + 8));
    pin->puk = Trimmed(Bytes(d.begin() + 8, d.begin() + 16));
    if (d.size() > 16 && d[16] && d[16] < 15) pin->tries = pin->maxTries = d[16];
    if (d.size() > 17 && d[17] && d[17] < 15) pin->pukTries = pin->pukMaxTries = d[17];
    pins_[apdu.p2] = pin;
    return SimResponse::Status(kSwOk);
  }
  return PutKeyComponent(apdu.p2, d);
}

SimResponse MyEidSim::PutKeyComponent(u8 tag, const std::vector<u8>& value) {
  const SimFile* file = Files().CurrentEf();
  Key* key = KeyOf(file);
  if (!key) return SimResponse::Status(kSwConditions);
  const FileInfo* info = InfoOf(file);
  if (info && !Allowed(static_cast<u8>(info->access[0] & 0x0F))) return SimResponse::Status(kSwSecurity);
  if (info && info->descriptor == kDescriptorEcKey) return SimResponse::Status(kSwFunctionNotSupported);
  switch (tag) {
    case 0x80:
    case 0x81:
    case 0x83:
    case 0x84:
    case 0x85:
    case 0x86:
    case 0x87:
      key->parts[tag] = Unpadded(value);
      break;
    case 0x88:
      key->parts[0x80] = value.size() == 129 && value[0] == 0 ? Bytes(value.begin() + 1, value.end()) : value;
      break;
    case 0x89:
      key->parts[0x80].insert(key->parts[0x80].end(), value.begin(), value.end());
      break;
    default:
      return SimResponse::Status(kSwReferenceNotFound);
  }
  if (key->parts.count(0x81) && key->parts.count(0x83) && key->parts.count(0x84)) {
    EVP_PKEY* made = RsaFromPrimes(key->parts[0x81], key->parts[0x83], key->parts[0x84]);
    if (!made) return SimResponse::Status(kSwWrongData);
    EVP_PKEY_free(key->pkey);
    key->pkey = made;
  }
  return SimResponse::Status(kSwOk);
}

SimResponse MyEidSim::GenerateKey(const SimApdu& apdu) {
  const SimFile* file = Files().CurrentEf();
  Key* key = KeyOf(file);
  if (!key) return SimResponse::Status(kSwConditions);
  const FileInfo* info = InfoOf(file);
  if (info && !Allowed(static_cast<u8>(info->access[1] & 0x0F))) return SimResponse::Status(kSwSecurity);
  if (info && info->descriptor == kDescriptorEcKey) {
    EVP_PKEY* made = EcGenerate(CurveOfBits(info->size));
    if (!made) return SimResponse::Status(kSwWrongData);
    EVP_PKEY_free(key->pkey);
    key->pkey = made;
    return SimResponse::Status(kSwOk);
  }
  // 30 L (02|81) n exponent, or nothing for 65537.
  Bytes exponent = {0x01, 0x00, 0x01};
  const Bytes& d = apdu.data;
  if (!d.empty()) {
    if (d.size() < 4 || d[0] != 0x30 || d[1] != d.size() - 2 || (d[2] != 0x02 && d[2] != 0x81) ||
        d[3] != d.size() - 4 || d[3] == 0) {
      return SimResponse::Status(kSwWrongData);
    }
    exponent.assign(d.begin() + 4, d.end());
  }
  const u32 bits = info ? info->size : 0;
  if (bits < 512 || bits > 2048 || bits % 8) return SimResponse::Status(kSwWrongData);
  EVP_PKEY* made = RsaGenerate(bits, exponent);
  if (!made) return SimResponse::Status(kSwWrongData);
  EVP_PKEY_free(key->pkey);
  key->pkey = made;
  key->parts.clear();
  // The modulus comes back when asked for.
  if (apdu.hasLe || t0_) return Answer(key->Component(OSSL_PKEY_PARAM_RSA_N), apdu);
  return SimResponse::Status(kSwOk);
}

// ---- security operations ----

SimResponse MyEidSim::ManageEnvironment(const SimApdu& apdu) {
  if ((apdu.p1 != 0x41 && apdu.p1 != 0x81) || (apdu.p2 != 0xB6 && apdu.p2 != 0xB8 && apdu.p2 != 0xA4))
    return SimResponse::Status(kSwWrongP1P2);
  Environment env;
  env.operation = apdu.p2;
  const Bytes& d = apdu.data;
  const SimFile* df = Files().CurrentDf();
  bool named = false;
  for (size_t at = 0; at < d.size();) {
    if (at + 2 > d.size() || at + 2 + d[at + 1] > d.size()) return SimResponse::Status(kSwWrongData);
    const u8 tag = d[at];
    const Bytes value(d.begin() + static_cast<std::ptrdiff_t>(at + 2),
                      d.begin() + static_cast<std::ptrdiff_t>(at + 2 + d[at + 1]));
    at += 2 + value.size();
    if (tag == 0x80) {
      if (value.size() != 1) return SimResponse::Status(kSwWrongData);
      env.algorithm = value[0];
    } else if (tag == 0x81) {
      if (value.size() != 2) return SimResponse::Status(kSwWrongData);
      env.key = df->Child(static_cast<u16>((value[0] << 8) | value[1]));
      if (!env.key && Files().CurrentEf() && Files().CurrentEf()->id == ((value[0] << 8) | value[1]))
        env.key = Files().CurrentEf();
      if (!env.key || !KeyOf(env.key)) return SimResponse::Status(kSwReferenceNotFound);
      named = true;
    } else if (tag == 0x84) {
      if (value.size() != 1) return SimResponse::Status(kSwWrongData);
      if (value[0] && !named) {
        env.key = FindByKeyReference(Files().Find({}), value[0]);
        if (!env.key) return SimResponse::Status(kSwReferenceNotFound);
        named = true;
      }
    }
  }
  if (!env.key && Files().CurrentEf() && KeyOf(Files().CurrentEf())) env.key = Files().CurrentEf();
  environment_ = env;
  hash_.clear();
  firstHalf_.clear();
  return SimResponse::Status(kSwOk);
}

SimResponse MyEidSim::SecurityOperation(const SimApdu& apdu) {
  if (apdu.p1 == 0x90 && apdu.p2 == 0xA0) {
    // PSO HASH: 90 L hash.
    const Bytes& d = apdu.data;
    if (d.size() < 2 || d[0] != 0x90 || d[1] != d.size() - 2) return SimResponse::Status(kSwWrongData);
    hash_.assign(d.begin() + 2, d.end());
    return SimResponse::Status(kSwOk);
  }
  const bool sign = apdu.p1 == 0x9E && apdu.p2 == 0x9A;
  const bool decipher = apdu.p1 == 0x80 && apdu.p2 == 0x86;
  if (!sign && !decipher) return SimResponse::Status(kSwWrongP1P2);
  if (!environment_.key) return SimResponse::Status(kSwConditions);
  const Key* key = KeyOf(environment_.key);
  if (!key || !key->pkey) return SimResponse::Status(kSwConditions);
  const FileInfo* info = InfoOf(environment_.key);
  if (info && !Allowed(static_cast<u8>(info->access[0] >> 4))) return SimResponse::Status(kSwSecurity);
  if (sign) {
    SimResponse response = Sign(*key, apdu.data.empty() ? hash_ : apdu.data);
    if (response.sw != kSwOk) return response;
    return Answer(std::move(response.data), apdu);
  }
  if (key->IsEc()) return SimResponse::Status(kSwConditions);
  if (apdu.data.empty()) return SimResponse::Status(kSwWrongData);
  const u8 indicator = apdu.data[0];
  const Bytes rest(apdu.data.begin() + 1, apdu.data.end());
  switch (indicator) {
    case 0x00:
      firstHalf_.clear();
      return Decipher(*key, rest, apdu);
    case 0x81:
      // The first half waits; FINEID takes a whole cryptogram behind 81.
      if (rest.size() == key->Length()) return Decipher(*key, rest, apdu);
      firstHalf_ = rest;
      return SimResponse::Status(kSwOk);
    case 0x82: {
      if (firstHalf_.empty()) return SimResponse::Status(kSwConditions);
      Bytes whole = std::move(firstHalf_);
      firstHalf_.clear();
      whole.insert(whole.end(), rest.begin(), rest.end());
      return Decipher(*key, whole, apdu);
    }
    default:
      return SimResponse::Status(kSwWrongData);
  }
}

SimResponse MyEidSim::Sign(const Key& key, const std::vector<u8>& data) {
  const u8 algorithm = environment_.algorithm;
  if (key.IsEc()) {
    if ((algorithm & 0x0F) != 0x04 || data.empty()) return SimResponse::Status(kSwConditions);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    Bytes out(200);
    size_t n = out.size();
    const bool ok =
        EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, out.data(), &n, data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SimResponse::Status(kSwWrongData);
    out.resize(n);
    return SimResponse{out, kSwOk};
  }
  const size_t size = key.Length();
  if (mode_ == Mode::FineidV3 && algorithm != 0x02 && algorithm != 0x00) {
    const EVP_MD* md = DigestOfLength(data.size());
    if (!md) return SimResponse::Status(kSwWrongLength);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    const bool pss = (algorithm & 0x0F) == 0x05;
    Bytes out(size);
    size_t n = out.size();
    bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    if (ok && pss) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    ok = ok && EVP_PKEY_sign(ctx, out.data(), &n, data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SimResponse::Status(kSwWrongData);
    out.resize(n);
    return SimResponse{out, kSwOk};
  }
  Bytes block;
  if ((algorithm & 0x0F) == 0x02) {
    // The card pads: PKCS#1 v1.5 type 1.
    if (data.size() + 11 > size) return SimResponse::Status(kSwWrongLength);
    block.assign(size, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[size - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - static_cast<std::ptrdiff_t>(data.size()));
  } else if (algorithm == 0x00) {
    if (data.size() > size) return SimResponse::Status(kSwWrongLength);
    block.assign(size - data.size(), 0x00);
    block.insert(block.end(), data.begin(), data.end());
  } else {
    return SimResponse::Status(kSwConditions);
  }
  Bytes out;
  if (!key.RawPrivate(block, &out)) return SimResponse::Status(kSwWrongData);
  return SimResponse{out, kSwOk};
}

SimResponse MyEidSim::Decipher(const Key& key, const std::vector<u8>& cryptogram, const SimApdu& apdu) {
  const size_t size = key.Length();
  if (cryptogram.size() != size) return SimResponse::Status(kSwWrongLength);
  const u8 algorithm = environment_.algorithm;
  Bytes out;
  if ((algorithm & 0x0F) == 0x0D) {
    const EVP_MD* md = DigestOfNibble(static_cast<u8>(algorithm >> 4));
    if (!md) return SimResponse::Status(kSwConditions);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    out.assign(size, 0);
    size_t n = out.size();
    const bool ok =
        EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 &&
        EVP_PKEY_decrypt(ctx, out.data(), &n, cryptogram.data(), cryptogram.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SimResponse::Status(kSwWrongData);
    out.resize(n);
    return Answer(std::move(out), apdu);
  }
  if (!key.RawPrivate(cryptogram, &out)) return SimResponse::Status(kSwWrongData);
  if (algorithm == 0x02 || algorithm == 0x1A) {
    if (out.size() < 11 || out[0] != 0x00 || out[1] != 0x02) return SimResponse::Status(kSwWrongData);
    auto zero = std::find(out.begin() + 2, out.end(), 0x00);
    if (zero == out.end() || zero - out.begin() < 10) return SimResponse::Status(kSwWrongData);
    out.erase(out.begin(), zero + 1);
  } else if (algorithm != 0x00) {
    return SimResponse::Status(kSwConditions);
  }
  return Answer(std::move(out), apdu);
}
