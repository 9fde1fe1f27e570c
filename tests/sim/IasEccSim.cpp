#include "sim/IasEccSim.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>

using Bytes = std::vector<u8>;

namespace {

constexpr u8 kInsResize = 0x01;
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsExternalAuthenticate = 0x82;
constexpr u8 kInsGenerateKeyPair = 0x47;
constexpr u8 kInsGetChallenge = 0x84;
constexpr u8 kInsInternalAuthenticate = 0x88;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsGetDataOdd = 0xCB;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u8 kInsPutData = 0xDB;
constexpr u8 kInsCreateFile = 0xE0;
constexpr u8 kInsDeleteFile = 0xE4;

constexpr u16 kSwSecurityNotSatisfied = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwConditionsNotSatisfied = 0x6985;
constexpr u16 kSwDataNotFound = 0x6A88;
constexpr u16 kSwFileExists = 0x6A89;
constexpr u16 kSwNotEnoughMemory = 0x6A84;
constexpr u16 kSwSmObjectsIncorrect = 0x6988;
constexpr u16 kSwAuthenticationFailed = 0x6300;

const u8 kAid[] = {0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xF2, 0x50, 0x4F, 0x54, 0x20, 0x41, 0x57, 0x50};

void PutLength(Bytes* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<u8>(n));
  } else if (n < 0x100) {
    out->push_back(0x81);
    out->push_back(static_cast<u8>(n));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<u8>(n >> 8));
    out->push_back(static_cast<u8>(n));
  }
}

Bytes Tlv(std::initializer_list<u8> tag, const Bytes& value) {
  Bytes out(tag);
  PutLength(&out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The TLV elements of a flat list: tag (one byte) to value; false when a
// length runs past the end.
bool ParseFlat(const Bytes& data, size_t from, size_t to, std::map<u8, Bytes>* out) {
  size_t at = from;
  while (at < to) {
    if (at + 2 > to) return false;
    const u8 tag = data[at];
    size_t n = data[at + 1];
    size_t h = 2;
    if (n == 0x81) {
      if (at + 3 > to) return false;
      n = data[at + 2];
      h = 3;
    } else if (n == 0x82) {
      if (at + 4 > to) return false;
      n = (size_t{data[at + 2]} << 8) | data[at + 3];
      h = 4;
    } else if (n > 0x80) {
      return false;
    }
    if (at + h + n > to) return false;
    (*out)[tag] = Bytes(data.begin() + static_cast<std::ptrdiff_t>(at + h),
                        data.begin() + static_cast<std::ptrdiff_t>(at + h + n));
    at += h + n;
  }
  return true;
}

const EVP_MD* DigestOfLength(size_t n) {
  switch (n) {
    case 20: return EVP_sha1();
    case 28: return EVP_sha224();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
  }
}

// A DigestInfo's hash: its last bytes.
Bytes PlainHash(const Bytes& data) {
  static const size_t kInfo[][2] = {{35, 20}, {47, 28}, {51, 32}, {67, 48}, {83, 64}};
  for (const auto& row : kInfo) {
    if (data.size() == row[0]) return Bytes(data.end() - static_cast<std::ptrdiff_t>(row[1]), data.end());
  }
  return data;
}

bool TripleDesCbc(const Bytes& key, const Bytes& in, Bytes* out) {
  if (key.size() != 16 || in.size() % 8) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const u8 iv[8] = {};
  out->assign(in.size() + 8, 0);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key.data(), iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(n) : 0);
  return ok;
}

// Two-key triple DES, ECB or CBC with a zero IV; a key whose halves are
// equal is single DES.
Bytes DesEde(const Bytes& key, const Bytes& in, bool encrypt, bool cbc) {
  if (key.size() != 16 || in.size() % 8) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const u8 iv[8] = {};
  Bytes out(in.size() + 8);
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key.data(), cbc ? iv : nullptr,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n) : 0);
  return out;
}

Bytes Pad(Bytes data) {
  data.push_back(0x80);
  while (data.size() % 8) data.push_back(0x00);
  return data;
}

// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2.
Bytes RetailMac(const Bytes& key, const Bytes& data) {
  if (key.size() != 16) return {};
  const Bytes k1 = Join({Bytes(key.begin(), key.begin() + 8), Bytes(key.begin(), key.begin() + 8)});
  const Bytes k2 = Join({Bytes(key.begin() + 8, key.end()), Bytes(key.begin() + 8, key.end())});
  Bytes chain = DesEde(k1, Pad(data), true, true);
  if (chain.size() < 8) return {};
  Bytes last(chain.end() - 8, chain.end());
  return DesEde(k1, DesEde(k2, last, false, false), true, false);
}

void Increment(Bytes* counter) {
  for (size_t i = counter->size(); i-- > 0;) {
    if (++(*counter)[i] != 0) break;
  }
}

Bytes Random(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

Bytes BigNumBytes(const BIGNUM* bn, size_t width = 0) {
  const size_t n = width ? width : static_cast<size_t>(BN_num_bytes(bn));
  Bytes out(n);
  BN_bn2binpad(bn, out.data(), static_cast<int>(n));
  return out;
}

}  // namespace

struct IasEccSim::Key {
  EVP_PKEY* pkey = nullptr;
  bool ec = false;
  u8 usage = 0;
  u8 condition = 0;
  u32 bits = 0;
  std::string curve;
  bool hasPublic = true;
  bool hasPrivate = true;
  // Parts written by PUT DATA (81, 82 and 92 to 96), until they make a key.
  std::map<u8, Bytes> parts;
  ~Key() { EVP_PKEY_free(pkey); }
  size_t Coordinate() const { return (bits + 7) / 8; }
};

std::vector<u8> IasEccSim::AtrOf(const char* hex) {
  Bytes out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    out.push_back(static_cast<u8>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<u8> IasEccSim::ApplicationAid() { return Bytes(std::begin(kAid), std::end(kAid)); }

IasEccSim::IasEccSim(std::vector<u8> atr, Model model) : CardSim(std::move(atr)), model_(model) {
  SetChaining(true);
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectCommand(a); });
  SetHandler(kInsReadBinary, [this](const SimApdu& a) { return ReadBinaryCommand(a); });
  SetHandler(kInsUpdateBinary, [this](const SimApdu& a) { return UpdateBinary(a); });
  SetHandler(kInsCreateFile, [this](const SimApdu& a) { return CreateFileCommand(a); });
  SetHandler(kInsDeleteFile, [this](const SimApdu& a) { return DeleteFileCommand(a); });
  SetHandler(kInsResize, [this](const SimApdu& a) { return ResizeCommand(a); });
  SetHandler(kInsGetDataOdd, [this](const SimApdu& a) { return GetDataCommand(a); });
  SetHandler(kInsGetData, [this](const SimApdu& a) { return GetDataPlain(a); });
  SetHandler(kInsPutData, [this](const SimApdu& a) { return PutDataCommand(a); });
  SetHandler(kInsVerify, [this](const SimApdu& a) { return Verify(a); });
  SetHandler(kInsChangeReference, [this](const SimApdu& a) { return ChangeReference(a); });
  SetHandler(kInsResetRetryCounter, [this](const SimApdu& a) { return ResetRetryCounter(a); });
  SetHandler(kInsMse, [this](const SimApdu& a) { return ManageEnvironment(a); });
  SetHandler(kInsPso, [this](const SimApdu& a) { return SecurityOperation(a); });
  SetHandler(kInsInternalAuthenticate, [this](const SimApdu& a) { return InternalAuthenticate(a); });
  SetHandler(kInsGetChallenge, [this](const SimApdu& a) { return Challenge(a); });
  SetHandler(kInsExternalAuthenticate, [this](const SimApdu& a) { return ExternalAuthenticate(a); });
  SetHandler(kInsGetResponse, [this](const SimApdu& a) { return GetResponse(a); });
  SetHandler(kInsGenerateKeyPair, [this](const SimApdu& a) { return GenerateCommand(a); });

  // MF: files and DFs may be created freely; the application DF likewise.
  Security& mf = SecurityOf(Files().Find(std::vector<u16>{}));
  mf.am = 0x7E;
  mf.conditions = {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  const u16 app[] = {kApplicationDf};
  Files().AddDf(app);
  Security& df = SecurityOf(Files().Find(app));
  df.am = 0x7E;
  df.conditions = {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  df.aid = ApplicationAid();
  SetSerial({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xFF});
}

IasEccSim::~IasEccSim() = default;

void IasEccSim::ForgetSession() {
  for (auto& [reference, pin] : pins_) pin.verified = false;
  adminAuthenticated_ = false;
  challenge_.clear();
  environments_.clear();
  hashed_.clear();
  pending_.clear();
  CloseSession();
}

void IasEccSim::CloseSession() {
  smActive_ = false;
  smCommand_ = false;
  ksEnc_.clear();
  ksMac_.clear();
  ssc_.clear();
}

void IasEccSim::SetDeviceKeys(std::vector<u8> encryption, std::vector<u8> mac) {
  deviceEnc_ = std::move(encryption);
  deviceMac_ = std::move(mac);
}

bool IasEccSim::SetConditions(std::vector<u16> path, u8 am, std::vector<u8> conditions) {
  SimFile* file = Files().Find(path);
  if (!file) return false;
  Security& s = SecurityOf(file);
  s.am = am;
  s.conditions = std::move(conditions);
  return true;
}

bool IasEccSim::AddEmptySlot(u8 reference, u32 bits, u8 usage, u8 condition) {
  auto key = std::make_shared<Key>();
  key->bits = bits;
  key->usage = usage;
  key->condition = condition;
  key->parts[0x81] = Bytes(bits / 8, 0xA5);
  key->parts[0x82] = {0x01, 0x00, 0x01};
  keys_[reference & 0x7F] = key;
  return true;
}

std::vector<u8> IasEccSim::Modulus(u8 reference) const {
  Key* key = FindKey(reference);
  if (!key || key->ec) return {};
  if (key->pkey) {
    BIGNUM* n = nullptr;
    if (!EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_N, &n)) return {};
    Bytes out = BigNumBytes(n);
    BN_free(n);
    return out;
  }
  auto it = key->parts.find(0x81);
  return it == key->parts.end() ? Bytes{} : it->second;
}

void IasEccSim::PowerOn() {
  CardSim::PowerOn();
  ForgetSession();
}
void IasEccSim::Reset() {
  CardSim::Reset();
  ForgetSession();
}
void IasEccSim::PowerOff() {
  CardSim::PowerOff();
  ForgetSession();
}

void IasEccSim::SetSerial(std::vector<u8> serial) {
  Bytes content = {0x5A, static_cast<u8>(serial.size())};
  content.insert(content.end(), serial.begin(), serial.end());
  const u16 id[] = {0xD003};
  if (SimFile* file = Files().Find(id)) {
    file->content = content;
  } else {
    Files().AddEf(id, content);
  }
}

void IasEccSim::SetPin(u8 reference, std::string value, u32 tries, u8 unblockedBy) {
  Pin pin;
  pin.value.assign(value.begin(), value.end());
  pin.tries = tries;
  pin.maxTries = tries;
  pin.unblockedBy = static_cast<u8>(unblockedBy & 0x7F);
  pin.minLength = static_cast<u8>(std::min<size_t>(pin.minLength, pin.value.size()));
  pin.maxLength = static_cast<u8>(std::max<size_t>(pin.maxLength, pin.value.size()));
  pins_[reference & 0x7F] = pin;
}

void IasEccSim::SetAdminKey(std::vector<u8> key) { adminKey_ = std::move(key); }

bool IasEccSim::GenerateRsaKey(u8 reference, u32 bits, u8 usage, u8 condition) {
  auto key = std::make_shared<Key>();
  key->pkey = EVP_RSA_gen(bits);
  if (!key->pkey) return false;
  key->bits = bits;
  key->usage = usage;
  key->condition = condition;
  keys_[reference & 0x7F] = key;
  return true;
}

bool IasEccSim::ImportRsaKey(u8 reference, std::span<const u8> der, u8 usage, u8 condition) {
  const unsigned char* at = der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size()));
  if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return false;
  }
  auto key = std::make_shared<Key>();
  key->pkey = pkey;
  key->bits = static_cast<u32>(EVP_PKEY_get_bits(pkey));
  key->usage = usage;
  key->condition = condition;
  keys_[reference & 0x7F] = key;
  return true;
}

bool IasEccSim::GenerateEcKey(u8 reference, const char* curve, u8 usage, u8 condition) {
  auto key = std::make_shared<Key>();
  key->pkey = EVP_EC_gen(curve);
  if (!key->pkey) return false;
  key->ec = true;
  key->curve = curve;
  key->bits = static_cast<u32>(EVP_PKEY_get_bits(key->pkey));
  key->usage = usage;
  key->condition = condition;
  keys_[reference & 0x7F] = key;
  return true;
}

bool IasEccSim::AddFile(std::vector<u16> path, std::vector<u8> content, u8 readCondition, u8 updateCondition) {
  if (!Files().AddEf(path, std::move(content))) return false;
  Security& s = SecurityOf(Files().Find(path));
  s.am = 0x7B;
  s.conditions = {0x00, 0xFF, 0xFF, 0xFF, updateCondition, readCondition};
  return true;
}

bool IasEccSim::AddDirectory(std::vector<u16> path, std::vector<u8> aid) {
  if (!Files().AddDf(path)) return false;
  SecurityOf(Files().Find(path)).aid = std::move(aid);
  return true;
}

u32 IasEccSim::PinTries(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin ? pin->tries : 0;
}
bool IasEccSim::PinVerified(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin && pin->verified;
}
std::vector<u8> IasEccSim::PinValue(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin ? pin->value : Bytes{};
}

std::vector<u8> IasEccSim::PublicKeyDer(u8 reference) const {
  Key* key = FindKey(reference);
  if (!key) return {};
  u8* der = nullptr;
  const int n = i2d_PUBKEY(key->pkey, &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::vector<u8> IasEccSim::FileContent(std::vector<u16> path) const {
  SimFile* file = const_cast<IasEccSim*>(this)->Files().Find(path);
  return file && !file->dedicated ? file->content : Bytes{};
}

bool IasEccSim::HasFile(std::vector<u16> path) const {
  return const_cast<IasEccSim*>(this)->Files().Find(path) != nullptr;
}

IasEccSim::Key* IasEccSim::FindKey(u8 reference) const {
  auto it = keys_.find(reference & 0x7F);
  return it == keys_.end() ? nullptr : it->second.get();
}

IasEccSim::Pin* IasEccSim::FindPin(u8 reference) {
  auto it = pins_.find(reference & 0x7F);
  return it == pins_.end() ? nullptr : &it->second;
}

const IasEccSim::Pin* IasEccSim::FindPin(u8 reference) const {
  auto it = pins_.find(reference & 0x7F);
  return it == pins_.end() ? nullptr : &it->second;
}

IasEccSim::Security& IasEccSim::SecurityOf(const SimFile* file) {
  auto [it, fresh] = security_.try_emplace(file);
  if (fresh && file) {
    it->second.am = file->dedicated ? 0x7E : 0x7B;
    it->second.conditions = {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  }
  return it->second;
}

u8 IasEccSim::ConditionOf(const SimFile* file, u8 bit) {
  const Security& s = SecurityOf(file);
  if (!(s.am & bit)) return 0xFF;
  size_t index = 0;
  for (u8 b = 0x40; b > bit; b >>= 1) {
    if (s.am & b) ++index;
  }
  return index < s.conditions.size() ? s.conditions[index] : 0xFF;
}

bool IasEccSim::Satisfied(u8 condition, bool secure) const {
  if (condition == 0x00) return true;
  if (condition == 0xFF) return false;
  if (condition & 0x40) {
    if (!secure) return false;
    condition &= static_cast<u8>(~0x40);
    if (condition == 0x00) return true;
  }
  switch (condition) {
    case 0x12:
    case 0x13:
      return PinVerified(0x01);
    case 0x14:
    case 0x16:
      return PinVerified(0x02);
    case 0x33:
    case 0x34:
      return adminAuthenticated_;
    default:
      return false;
  }
}

SimFile* IasEccSim::SelectedFile() { return const_cast<SimFile*>(Files().Selected()); }

void IasEccSim::SetT0(bool on) {
  t0_ = on;
  SetT0Behaviour(on);
}

SimResponse IasEccSim::Answer(std::vector<u8> data, const SimApdu& apdu) {
  // T=0 hands long answers out itself; a protected answer is cut after
  // wrapping.
  if (t0_ || smCommand_) return SimResponse{std::move(data), kSwOk};
  const size_t room = std::min<size_t>(apdu.hasLe ? apdu.le : 256, answerPart_);
  SimResponse response;
  if (data.size() <= room) {
    response.data = std::move(data);
    return response;
  }
  response.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
  pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(room), data.end());
  response.sw = static_cast<u16>(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size()));
  return response;
}

SimResponse IasEccSim::GetResponse(const SimApdu& apdu) {
  if (endlessResponse_) return SimResponse{Bytes(0x10, 0x5A), 0x6110};
  if (pending_.empty()) return SimResponse::Status(kSwConditionsNotSatisfied);
  Bytes rest;
  rest.swap(pending_);
  return Answer(std::move(rest), apdu);
}

// ---- files ----

std::vector<u8> IasEccSim::FileControl(const SimFile& file) {
  const Security& s = SecurityOf(&file);
  Bytes body;
  if (!file.dedicated) {
    const size_t size = file.content.size();
    body = Join({body, Tlv({0x80}, {static_cast<u8>(size >> 8), static_cast<u8>(size)})});
  }
  body = Join({body, Tlv({0x82}, {static_cast<u8>(file.dedicated ? 0x38 : 0x01)}),
               Tlv({0x83}, {static_cast<u8>(file.id >> 8), static_cast<u8>(file.id)})});
  if (!s.aid.empty()) body = Join({body, Tlv({0x84}, s.aid)});
  Bytes compact = {s.am};
  compact.insert(compact.end(), s.conditions.begin(), s.conditions.end());
  body = Join({body, Tlv({0x8C}, compact), Tlv({0x8A}, {0x05})});
  return Tlv({0x62}, body);
}

SimResponse IasEccSim::SelectCommand(const SimApdu& apdu) {
  if (apdu.p2 != 0x04 && apdu.p2 != 0x0C && apdu.p2 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  std::vector<u16> ids;
  if (apdu.p1 != 0x04) {
    if (apdu.data.size() % 2) return SimResponse::Status(kSwWrongData);
    for (size_t i = 0; i < apdu.data.size(); i += 2) {
      ids.push_back(static_cast<u16>((apdu.data[i] << 8) | apdu.data[i + 1]));
    }
  }
  u16 sw = kSwFileNotFound;
  switch (apdu.p1) {
    case 0x00:
    case 0x01:
    case 0x02:
      if (ids.empty()) {
        sw = apdu.p1 == 0x00 ? Files().SelectById(kSimMasterFileId) : kSwWrongData;
      } else if (ids.size() == 1) {
        sw = Files().SelectById(ids[0]);
      } else {
        sw = Files().SelectPath(ids, false);
      }
      break;
    case 0x04: {
      std::function<const SimFile*(const SimFile*)> find = [&](const SimFile* f) -> const SimFile* {
        auto it = security_.find(f);
        if (it != security_.end() && f->dedicated && !it->second.aid.empty() && it->second.aid == apdu.data) return f;
        for (const auto& child : f->children) {
          if (const SimFile* hit = find(child.get())) return hit;
        }
        return nullptr;
      };
      const SimFile* df = find(Files().Find(std::vector<u16>{}));
      if (df) sw = Files().SelectPath(SimFileSystem::PathOf(df), true);
      break;
    }
    case 0x08:
    case 0x09:
      // A path that names the MF first starts there, whatever P1 says.
      sw = Files().SelectPath(ids, apdu.p1 == 0x08 || (!ids.empty() && ids[0] == kSimMasterFileId));
      break;
    default:
      return SimResponse::Status(kSwWrongP1P2);
  }
  if (sw != kSwOk) return SimResponse::Status(sw);
  // On T=0 a case 4 command comes without Le and its answer waits for GET
  // RESPONSE.
  if (apdu.p2 == 0x0C || (!apdu.hasLe && !t0_)) return SimResponse::Status(kSwOk);
  return Answer(FileControl(*Files().Selected()), apdu);
}

SimResponse IasEccSim::ReadBinaryCommand(const SimApdu& apdu) {
  const SimFile* ef = Files().CurrentEf();
  if (!ef) return SimResponse::Status(kSwNoCurrentEf);
  if (!Satisfied(ConditionOf(ef, 0x01))) return SimResponse::Status(kSwSecurityNotSatisfied);
  return ReadBinary(apdu);
}

SimResponse IasEccSim::UpdateBinary(const SimApdu& apdu) {
  SimFile* ef = const_cast<SimFile*>(Files().CurrentEf());
  if (!ef) return SimResponse::Status(kSwNoCurrentEf);
  if (apdu.p1 & 0x80) return SimResponse::Status(kSwFunctionNotSupported);
  if (!Satisfied(ConditionOf(ef, 0x02), SecureSatisfied(apdu))) return SimResponse::Status(kSwSecurityNotSatisfied);
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  if (offset + apdu.data.size() > ef->content.size()) return SimResponse::Status(kSwWrongLength);
  std::copy(apdu.data.begin(), apdu.data.end(), ef->content.begin() + static_cast<std::ptrdiff_t>(offset));
  return SimResponse::Status(kSwOk);
}

SimResponse IasEccSim::ResizeCommand(const SimApdu& apdu) {
  SimFile* ef = const_cast<SimFile*>(Files().CurrentEf());
  if (!ef) return SimResponse::Status(kSwNoCurrentEf);
  if (apdu.p1 || apdu.p2 || apdu.data.size() != 2) return SimResponse::Status(kSwWrongData);
  if (!Satisfied(ConditionOf(ef, 0x02))) return SimResponse::Status(kSwSecurityNotSatisfied);
  ef->content.resize((size_t{apdu.data[0]} << 8) | apdu.data[1], 0);
  return SimResponse::Status(kSwOk);
}

SimResponse IasEccSim::CreateFileCommand(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (d.size() < 2 || d[0] != 0x62 || size_t{d[1]} + 2 != d.size()) return SimResponse::Status(kSwWrongData);
  std::map<u8, Bytes> fcp;
  if (!ParseFlat(d, 2, d.size(), &fcp)) return SimResponse::Status(kSwWrongData);
  if (fcp[0x82].size() != 1 || fcp[0x83].size() != 2) return SimResponse::Status(kSwWrongData);
  const bool dedicated = fcp[0x82][0] == 0x38;
  if (!dedicated && fcp[0x80].size() != 2) return SimResponse::Status(kSwWrongData);
  SimFile* parent = const_cast<SimFile*>(Files().CurrentDf());
  if (!Satisfied(ConditionOf(parent, dedicated ? 0x04 : 0x02), SecureSatisfied(apdu))) {
    return SimResponse::Status(kSwSecurityNotSatisfied);
  }
  const u16 id = static_cast<u16>((fcp[0x83][0] << 8) | fcp[0x83][1]);
  if (parent->Child(id)) return SimResponse::Status(kSwFileExists);
  std::vector<u16> path = SimFileSystem::PathOf(parent);
  path.push_back(id);
  const size_t size = dedicated ? 0 : (size_t{fcp[0x80][0]} << 8) | fcp[0x80][1];
  if (size > 0x7FFF) return SimResponse::Status(kSwNotEnoughMemory);
  const bool ok = dedicated ? Files().AddDf(path) : Files().AddEf(path, Bytes(size, 0));
  if (!ok) return SimResponse::Status(kSwNotEnoughMemory);
  Security& s = SecurityOf(Files().Find(path));
  std::map<u8, Bytes> access;
  if (fcp.count(0xA1) && ParseFlat(fcp[0xA1], 0, fcp[0xA1].size(), &access) && !access[0x8C].empty()) {
    s.am = access[0x8C][0];
    s.conditions.assign(access[0x8C].begin() + 1, access[0x8C].end());
  }
  if (dedicated) s.aid = fcp[0x84];
  Files().SelectPath(path, true);
  return SimResponse::Status(kSwOk);
}

SimResponse IasEccSim::DeleteFileCommand(const SimApdu& apdu) {
  SimFile* file = SelectedFile();
  if (!file || !file->parent) return SimResponse::Status(kSwConditionsNotSatisfied);
  if (!Satisfied(ConditionOf(file, 0x40), SecureSatisfied(apdu))) return SimResponse::Status(kSwSecurityNotSatisfied);
  std::function<void(const SimFile*)> forget = [&](const SimFile* f) {
    for (const auto& child : f->children) forget(child.get());
    security_.erase(f);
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
  return SimResponse::Status(kSwOk);
}

// ---- data objects ----

SimResponse IasEccSim::GetDataCommand(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (apdu.p1 != 0x3F || apdu.p2 != 0xFF) return SimResponse::Status(kSwWrongP1P2);
  if (d.size() < 5 || d[0] != 0x4D || size_t{d[1]} + 2 != d.size() || d[2] != 0x70) {
    return SimResponse::Status(kSwWrongData);
  }
  if (d[4] == 0xC3) {
    if (versionText_.empty() || (model_ != Model::IdMe && model_ != Model::IdA)) {
      return SimResponse::Status(kSwDataNotFound);
    }
    return Answer(Bytes(versionText_.begin(), versionText_.end()), apdu);
  }
  if (d.size() < 7 || d[4] != 0xBF) return SimResponse::Status(kSwWrongData);
  const u8 cls = d[5];
  const u8 ref = d[6];
  if (cls == 0x81) return GetPinSdo(ref, d, apdu);
  if (cls == 0x8A && ref == 0x03) {
    // The device-authentication key set's information, for GET RESPONSE.
    if (deviceEnc_.empty()) return SimResponse::Status(kSwDataNotFound);
    const Bytes info = Tlv({0x70}, Tlv({0xBF, 0x8A, 0x03}, Tlv({0xA2}, {0x80, 0x01, static_cast<u8>(sha256_ ? 0x8C : 0x0C)})));
    if (!apdu.hasLe && !t0_) return Later(info);
    return Answer(info, apdu);
  }
  Key* key = FindKey(ref);
  if (!key) return SimResponse::Status(kSwDataNotFound);
  Bytes sdo;
  if (cls == 0x90 && key->hasPrivate) {
    const u32 bytes = (key->bits + 7) / 8;
    auto sc = [&](u8 bit) { return static_cast<u8>(key->usage & bit ? key->condition : 0xFF); };
    const Bytes header = Join({Tlv({0x9E}, {0xFF}), Tlv({0x80}, {static_cast<u8>(bytes >> 8), static_cast<u8>(bytes)}),
                               Tlv({0xA1}, Tlv({0x8C}, {0x7E, sc(kUsageSign), sc(kUsageInternalAuthenticate),
                                                        sc(kUsageDecipher), 0xFF, 0xFF, 0xFF}))});
    sdo = Tlv({0xBF, 0x90, ref}, Tlv({0xA0}, header));
  } else if (cls == 0xA0 && !key->ec && key->hasPublic && !key->pkey) {
    auto n = key->parts.find(0x81);
    auto e = key->parts.find(0x82);
    if (n == key->parts.end() || e == key->parts.end()) return SimResponse::Status(kSwDataNotFound);
    sdo = Tlv({0xBF, 0xA0, ref}, Tlv({0x7F, 0x49}, Join({Tlv({0x81}, n->second), Tlv({0x82}, e->second)})));
  } else if (cls == 0xA0 && !key->ec && key->hasPublic) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    if (!n || !e) {
      BN_free(n);
      BN_free(e);
      return SimResponse::Status(kSwWrongData);
    }
    sdo = Tlv({0xBF, 0xA0, ref}, Tlv({0x7F, 0x49}, Join({Tlv({0x81}, BigNumBytes(n)), Tlv({0x82}, BigNumBytes(e))})));
    BN_free(n);
    BN_free(e);
  } else if (cls == 0xA2 && key->ec && key->hasPublic && key->pkey) {
    u8 point[200];
    size_t n = 0;
    if (!EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n)) {
      return SimResponse::Status(kSwWrongData);
    }
    const int nid = OBJ_sn2nid(key->curve.c_str()) != NID_undef ? OBJ_sn2nid(key->curve.c_str())
                                                                : EC_curve_nist2nid(key->curve.c_str());
    ASN1_OBJECT* object = OBJ_nid2obj(nid);
    u8* der = nullptr;
    const int oidLength = i2d_ASN1_OBJECT(object, &der);
    Bytes oid(der, der + (oidLength > 0 ? oidLength : 0));
    OPENSSL_free(der);
    sdo = Tlv({0xBF, 0xA2, ref}, Tlv({0x7F, 0x49}, Join({oid, Tlv({0x86}, Bytes(point, point + n))})));
  } else {
    return SimResponse::Status(kSwDataNotFound);
  }
  return Answer(Tlv({0x70}, sdo), apdu);
}

// The PIN object BF 81 ref: its control parameters (A0: tries, access
// rules of change, verify, reset, PUT DATA and GET DATA) and its lengths
// (7F41: largest 80, smallest 81; the value 82 never leaves the card), the
// parts the header list names, or both when it names the whole object.
SimResponse IasEccSim::GetPinSdo(u8 ref, const std::vector<u8>& d, const SimApdu& apdu) {
  const Pin* pin = FindPin(ref);
  if (!pin) return SimResponse::Status(kSwDataNotFound);
  bool control = false;
  bool lengths = false;
  if (d.size() == 8 && d[7] == 0x80) {
    control = lengths = true;
  } else if (d.size() < 8 || size_t{d[7]} + 8 != d.size()) {
    return SimResponse::Status(kSwWrongData);
  }
  for (size_t at = 8; at < d.size();) {
    const bool twoBytes = (d[at] & 0x1F) == 0x1F;
    const size_t tagEnd = at + (twoBytes ? 2 : 1);
    if (tagEnd >= d.size()) return SimResponse::Status(kSwWrongData);
    const u16 tag = twoBytes ? static_cast<u16>((d[at] << 8) | d[at + 1]) : d[at];
    if (tag == 0xA0) {
      control = true;
    } else if (tag == 0x7F41) {
      lengths = true;
    } else {
      return SimResponse::Status(kSwDataNotFound);
    }
    at = tagEnd + 1;
  }
  const u8 reset = pin->unblockedBy ? static_cast<u8>(0x10 | pin->unblockedBy) : 0xFF;
  Bytes body;
  if (control) {
    body = Tlv({0xA0}, Join({Tlv({0x9A}, {static_cast<u8>(pin->maxTries)}), Tlv({0x9B}, {static_cast<u8>(pin->tries)}),
                             Tlv({0xA1}, Tlv({0x8C}, {0x73, 0x00, 0x00, reset, 0xFF, 0x00}))}));
  }
  if (lengths) {
    body = Join({body, Tlv({0x7F, 0x41}, Join({Tlv({0x80}, {pin->maxLength}), Tlv({0x81}, {pin->minLength})}))});
  }
  return Answer(Tlv({0x70}, Tlv({0xBF, 0x81, ref}, body)), apdu);
}

SimResponse IasEccSim::GetDataPlain(const SimApdu& apdu) {
  if (apdu.p1 == 0xDF && apdu.p2 == 0x67 && model_ == Model::IdA && !versionBytes_.empty()) {
    return Answer(versionBytes_, apdu);
  }
  return SimResponse::Status(kSwDataNotFound);
}

SimResponse IasEccSim::PutDataCommand(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (apdu.p1 != 0x3F || apdu.p2 != 0xFF) return SimResponse::Status(kSwWrongP1P2);
  if (d.size() >= 5 && d[0] == 0x70 && d[2 + (d[1] == 0x81 ? 1 : d[1] == 0x82 ? 2 : 0)] == 0xBF) {
    const size_t at = 2 + (d[1] == 0x81 ? 1 : d[1] == 0x82 ? 2 : 0);
    if (d.size() > at + 1 && (d[at + 1] & 0xF0) >= 0x90 && d[at + 1] != 0x8A) return PutSdo(apdu);
  }
  // 70 { BF 8A 01 { A2 { 91 key, 90 key } } }: key set 1, the administrator.
  if (d.size() != 44 || d[0] != 0x70 || d[2] != 0xBF || d[3] != 0x8A || d[4] != 0x01 || d[6] != 0xA2 ||
      d[8] != 0x91 || d[9] != 0x10 || d[26] != 0x90 || d[27] != 0x10) {
    return SimResponse::Status(kSwWrongData);
  }
  if (!adminAuthenticated_) return SimResponse::Status(kSwSecurityNotSatisfied);
  adminKey_.assign(d.begin() + 10, d.begin() + 26);
  return SimResponse::Status(kSwOk);
}

// ---- PINs and authentication ----

SimResponse IasEccSim::Verify(const SimApdu& apdu) {
  if (apdu.p1 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  if (!pin) return SimResponse::Status(kSwDataNotFound);
  if (apdu.data.empty()) {
    if (pin->verified) return SimResponse::Status(kSwOk);
    return SimResponse::Status(pin->tries ? static_cast<u16>(0x63C0 | pin->tries) : kSwBlocked);
  }
  if (!pin->tries) return SimResponse::Status(kSwBlocked);
  if (apdu.data == pin->value) {
    pin->tries = pin->maxTries;
    pin->verified = true;
    return SimResponse::Status(kSwOk);
  }
  pin->verified = false;
  --pin->tries;
  return SimResponse::Status(static_cast<u16>(0x63C0 | pin->tries));
}

SimResponse IasEccSim::ChangeReference(const SimApdu& apdu) {
  if (apdu.p1 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  if (!pin) return SimResponse::Status(kSwDataNotFound);
  if (!pin->tries) return SimResponse::Status(kSwBlocked);
  const size_t n = pin->value.size();
  if (apdu.data.size() <= n || !std::equal(pin->value.begin(), pin->value.end(), apdu.data.begin())) {
    pin->verified = false;
    --pin->tries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pin->tries));
  }
  pin->value.assign(apdu.data.begin() + static_cast<std::ptrdiff_t>(n), apdu.data.end());
  pin->tries = pin->maxTries;
  pin->verified = true;
  return SimResponse::Status(kSwOk);
}

SimResponse IasEccSim::ResetRetryCounter(const SimApdu& apdu) {
  if (apdu.p1 != 0x02) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  if (!pin || apdu.data.empty()) return SimResponse::Status(kSwDataNotFound);
  if (!pin->unblockedBy || !PinVerified(pin->unblockedBy)) return SimResponse::Status(kSwSecurityNotSatisfied);
  pin->value = apdu.data;
  pin->tries = pin->maxTries;
  pin->verified = false;
  return SimResponse::Status(kSwOk);
}

SimResponse IasEccSim::Challenge(const SimApdu& apdu) {
  SimResponse response = GetChallenge(apdu);
  if (response.sw == kSwOk) challenge_ = response.data;
  return response;
}

SimResponse IasEccSim::ExternalAuthenticate(const SimApdu& apdu) {
  if (apdu.data.size() == 72) return MutualAuthenticate(apdu);
  const Environment& env = environments_[0xA4];
  Bytes expected;
  const bool ready = env.keySet == 0x01 && challenge_.size() == 8 && adminKey_.size() == 16 &&
                     TripleDesCbc(adminKey_, challenge_, &expected);
  challenge_.clear();
  if (!ready) return SimResponse::Status(kSwConditionsNotSatisfied);
  if (apdu.data != expected) {
    adminAuthenticated_ = false;
    return SimResponse::Status(0x6300);
  }
  adminAuthenticated_ = true;
  return SimResponse::Status(kSwOk);
}

// ---- security environment and operations ----

SimResponse IasEccSim::ManageEnvironment(const SimApdu& apdu) {
  if (apdu.p1 == 0xF3) {
    environments_.clear();
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 != 0x41 && apdu.p1 != 0x81 && apdu.p1 != 0xC1) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.p2 != 0xB6 && apdu.p2 != 0xA4 && apdu.p2 != 0xB8 && apdu.p2 != 0xAA) {
    return SimResponse::Status(kSwWrongP1P2);
  }
  std::map<u8, Bytes> items;
  if (!ParseFlat(apdu.data, 0, apdu.data.size(), &items)) return SimResponse::Status(kSwWrongData);
  Environment env;
  env.template_ = apdu.p2;
  if (items.count(0x84)) {
    if (items[0x84].size() != 1) return SimResponse::Status(kSwWrongData);
    env.key = items[0x84][0];
    if (apdu.p2 != 0xAA && !FindKey(env.key)) return SimResponse::Status(kSwDataNotFound);
  }
  if (items.count(0x83) && items[0x83].size() == 1) env.keySet = items[0x83][0];
  env.algorithm = items[0x80];
  environments_[apdu.p2] = env;
  return SimResponse::Status(kSwOk);
}

SimResponse IasEccSim::Sign(const Key& key, const std::vector<u8>& hash, u8 algorithm) {
  const bool rsa = algorithm == 0x12 || algorithm == 0x32 || algorithm == 0x42 || algorithm == 0x52 ||
                   algorithm == 0x62;
  const bool ecdsa = !rsa && ((algorithm & 0x0F) == 0x04 || (algorithm >= 0x11 && algorithm <= 0x16));
  if (rsa == key.ec || (!rsa && !ecdsa) || (ecdsa && !key.ec)) return SimResponse::Status(kSwWrongData);
  const EVP_MD* md = DigestOfLength(hash.size());
  if (rsa && !md) return SimResponse::Status(kSwWrongLength);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  size_t n = 0;
  bool ok = EVP_PKEY_sign_init(ctx) == 1;
  if (ok && rsa) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  ok = ok && EVP_PKEY_sign(ctx, nullptr, &n, hash.data(), hash.size()) == 1;
  Bytes signature(n);
  ok = ok && EVP_PKEY_sign(ctx, signature.data(), &n, hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return SimResponse::Status(kSwConditionsNotSatisfied);
  signature.resize(n);
  if (ecdsa) {
    // The card answers r and s of the curve's size, not DER.
    const u8* p = signature.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    if (!sig) return SimResponse::Status(kSwConditionsNotSatisfied);
    const size_t width = key.Coordinate();
    signature = Join({BigNumBytes(ECDSA_SIG_get0_r(sig), width), BigNumBytes(ECDSA_SIG_get0_s(sig), width)});
    ECDSA_SIG_free(sig);
  }
  SimResponse response;
  response.data = std::move(signature);
  return response;
}

SimResponse IasEccSim::Decipher(const Key& key, const std::vector<u8>& data) {
  const Environment& env = environments_[0xB8];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  Bytes out;
  bool ok = false;
  if (!key.ec) {
    const bool oaep = env.algorithm == Bytes{0x2A};
    if (data.empty() || data[0] != 0x81 || (!oaep && env.algorithm != Bytes{0x1A})) {
      EVP_PKEY_CTX_free(ctx);
      return SimResponse::Status(kSwWrongData);
    }
    size_t n = 0;
    ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_decrypt(ctx, nullptr, &n, data.data() + 1, data.size() - 1) == 1;
    out.resize(n);
    ok = ok && EVP_PKEY_decrypt(ctx, out.data(), &n, data.data() + 1, data.size() - 1) == 1;
    out.resize(ok ? n : 0);
  } else {
    if (env.algorithm != Bytes{0x0B} && env.algorithm != Bytes{0xFF, 0x30, 0x04, 0x00}) {
      EVP_PKEY_CTX_free(ctx);
      return SimResponse::Status(kSwWrongData);
    }
    const size_t skip = !data.empty() && data[0] == 0x00 ? 1 : 0;
    Bytes point(data.begin() + static_cast<std::ptrdiff_t>(skip), data.end());
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, key.curve.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    if (EVP_PKEY_fromdata_init(make) != 1 || EVP_PKEY_fromdata(make, &peer, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      peer = nullptr;
    }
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
  SimResponse response;
  response.data = std::move(out);
  return response;
}

SimResponse IasEccSim::SecurityOperation(const SimApdu& apdu) {
  const u16 op = static_cast<u16>((apdu.p1 << 8) | apdu.p2);
  if (op == 0x90A0) {
    // 90 (hash and the 8-byte bit count) 80 00: the final block is empty, so
    // the value handed over is the hash itself.
    const Bytes& d = apdu.data;
    if (d.size() < 12 || d[0] != 0x90 || size_t{d[1]} + 4 != d.size() || d[d.size() - 2] != 0x80 ||
        d[d.size() - 1] != 0x00 || d[1] < 8) {
      return SimResponse::Status(kSwWrongData);
    }
    hashed_.assign(d.begin() + 2, d.begin() + 2 + (d[1] - 8));
    return SimResponse::Status(kSwOk);
  }
  if (op == 0x9E9A) {
    auto it = environments_.find(0xB6);
    if (it == environments_.end()) return SimResponse::Status(kSwConditionsNotSatisfied);
    Key* key = FindKey(it->second.key);
    if (!key || !key->pkey || !key->hasPrivate) return SimResponse::Status(kSwDataNotFound);
    if (!(key->usage & kUsageSign) || !Satisfied(key->condition)) return SimResponse::Status(kSwSecurityNotSatisfied);
    Bytes hash = apdu.data.empty() ? hashed_ : apdu.data;
    hashed_.clear();
    if (hash.empty()) return SimResponse::Status(kSwConditionsNotSatisfied);
    const Bytes& a = it->second.algorithm;
    u8 algorithm = 0;
    if (a.size() == 1) {
      algorithm = a[0];
    } else if (a.size() == 4 && a[0] == 0xFF && a[2] == 0x08 && a[3] == 0x00) {
      algorithm = a[1];
    } else {
      return SimResponse::Status(kSwWrongData);
    }
    SimResponse signature = Sign(*key, hash, algorithm);
    if (signature.sw != kSwOk) return signature;
    return Answer(std::move(signature.data), apdu);
  }
  if (op == 0x8086) {
    auto it = environments_.find(0xB8);
    if (it == environments_.end()) return SimResponse::Status(kSwConditionsNotSatisfied);
    Key* key = FindKey(it->second.key);
    if (!key || !key->pkey || !key->hasPrivate) return SimResponse::Status(kSwDataNotFound);
    if (!(key->usage & kUsageDecipher) || !Satisfied(key->condition)) {
      return SimResponse::Status(kSwSecurityNotSatisfied);
    }
    SimResponse plain = Decipher(*key, apdu.data);
    if (plain.sw != kSwOk) return plain;
    return Answer(std::move(plain.data), apdu);
  }
  return SimResponse::Status(kSwWrongP1P2);
}

SimResponse IasEccSim::InternalAuthenticate(const SimApdu& apdu) {
  auto it = environments_.find(0xA4);
  if (it == environments_.end()) return SimResponse::Status(kSwConditionsNotSatisfied);
  Key* key = FindKey(it->second.key);
  if (!key || key->ec || !key->pkey || !key->hasPrivate) return SimResponse::Status(kSwDataNotFound);
  if (!(key->usage & kUsageInternalAuthenticate) || !Satisfied(key->condition)) {
    return SimResponse::Status(kSwSecurityNotSatisfied);
  }
  const Bytes& a = it->second.algorithm;
  const size_t modulus = (key->bits + 7) / 8;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
  bool ok = EVP_PKEY_sign_init(ctx) == 1;
  Bytes input = apdu.data;
  if (a == Bytes{0x02}) {
    // A block of the modulus size is the caller's own encoding.
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, input.size() == modulus ? RSA_NO_PADDING : RSA_PKCS1_PADDING) == 1;
  } else {
    u8 hashByte = 0;
    if (a == Bytes{0x03}) {
      input = PlainHash(input);
    } else if (a.size() == 4 && a[0] == 0xFF && a[2] == 0x03 && a[3] == 0x00) {
      hashByte = a[1];
      input = PlainHash(input);
    } else {
      EVP_PKEY_CTX_free(ctx);
      return SimResponse::Status(kSwWrongData);
    }
    const EVP_MD* md = DigestOfLength(input.size());
    const EVP_MD* named = hashByte == 0x21 ? EVP_sha1()
                          : hashByte == 0x24 ? EVP_sha256()
                          : hashByte == 0x25 ? EVP_sha384()
                          : hashByte == 0x26 ? EVP_sha512()
                                             : md;
    if (!md || named != md) {
      EVP_PKEY_CTX_free(ctx);
      return SimResponse::Status(kSwWrongData);
    }
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t n = 0;
  ok = ok && EVP_PKEY_sign(ctx, nullptr, &n, input.data(), input.size()) == 1;
  Bytes signature(n);
  ok = ok && EVP_PKEY_sign(ctx, signature.data(), &n, input.data(), input.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return SimResponse::Status(kSwWrongData);
  signature.resize(n);
  return Answer(std::move(signature), apdu);
}

// ---- secure messaging ----

SimResponse IasEccSim::Later(std::vector<u8> data) {
  pending_ = std::move(data);
  return SimResponse::Status(static_cast<u16>(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size())));
}

SimResponse IasEccSim::MutualAuthenticate(const SimApdu& apdu) {
  const Environment& env = environments_[0xA4];
  const Bytes challenge = challenge_;
  challenge_.clear();
  CloseSession();
  if (env.keySet != 0x83 || challenge.size() != 8 || deviceEnc_.size() != 16 || deviceMac_.size() != 16) {
    return SimResponse::Status(kSwConditionsNotSatisfied);
  }
  const Bytes cryptogram(apdu.data.begin(), apdu.data.begin() + 64);
  const Bytes mac(apdu.data.begin() + 64, apdu.data.end());
  if (RetailMac(deviceMac_, cryptogram) != mac) return SimResponse::Status(kSwAuthenticationFailed);
  const Bytes plain = DesEde(deviceEnc_, cryptogram, false, true);
  const u16 snId[] = {0xD003};
  const SimFile* snFile = Files().Find(snId);
  const Bytes serial = snFile && snFile->content.size() >= 8 ? Bytes(snFile->content.end() - 8, snFile->content.end())
                                                             : Bytes(8, 0);
  if (plain.size() != 64 || !std::equal(challenge.begin(), challenge.end(), plain.begin() + 16) ||
      !std::equal(serial.begin(), serial.end(), plain.begin() + 24)) {
    return SimResponse::Status(kSwAuthenticationFailed);
  }
  const Bytes rndIfd(plain.begin(), plain.begin() + 8);
  const Bytes snIfd(plain.begin() + 8, plain.begin() + 16);
  const Bytes kIfd(plain.begin() + 32, plain.end());
  const Bytes kIcc = Random(32);
  const Bytes answer = DesEde(deviceEnc_, Join({challenge, serial, rndIfd, snIfd, kIcc}), true, true);
  Bytes seed(32);
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<u8>(kIfd[i] ^ kIcc[i]);
  auto derive = [&](u8 counter) {
    const Bytes input = Join({seed, Bytes{0, 0, 0, counter}});
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &n, sha256_ ? EVP_sha256() : EVP_sha1(), nullptr);
    return Bytes(digest.begin(), digest.begin() + 16);
  };
  ksEnc_ = derive(1);
  ksMac_ = derive(2);
  ssc_ = Join({Bytes(challenge.begin() + 4, challenge.end()), Bytes(rndIfd.begin() + 4, rndIfd.end())});
  smActive_ = true;
  const Bytes response = Join({answer, RetailMac(deviceMac_, answer)});
  if (t0_) return SimResponse{response, kSwOk};
  return Later(response);
}

bool IasEccSim::UnwrapCommand(SimApdu* apdu, SimResponse* refusal) {
  smCommand_ = false;
  if (!smActive_) {
    *refusal = SimResponse::Status(kSwSmObjectsIncorrect);
    ++smRefused_;
    return false;
  }
  Increment(&ssc_);
  const Bytes& d = apdu->data;
  Bytes cryptogram;
  bool odd = false;
  bool haveLe = false;
  u32 le = 0;
  size_t macAt = 0;
  Bytes mac;
  for (size_t at = 0; at < d.size();) {
    size_t n = 0;
    size_t h = 2;
    if (at + 2 > d.size()) break;
    n = d[at + 1];
    if (n == 0x81 && at + 3 <= d.size()) {
      n = d[at + 2];
      h = 3;
    } else if (n == 0x82 && at + 4 <= d.size()) {
      n = (size_t{d[at + 2]} << 8) | d[at + 3];
      h = 4;
    } else if (n > 0x80) {
      break;
    }
    if (at + h + n > d.size()) break;
    const Bytes value(d.begin() + static_cast<std::ptrdiff_t>(at + h), d.begin() + static_cast<std::ptrdiff_t>(at + h + n));
    const u8 tag = d[at];
    if (tag == 0x8E) {
      if (at + h + n == d.size() && n == 8) {
        macAt = at;
        mac = value;
      }
      break;
    }
    if (tag == 0x87 && !value.empty() && value[0] == 0x01) {
      cryptogram.assign(value.begin() + 1, value.end());
    } else if (tag == 0x85) {
      cryptogram = value;
      odd = true;
    } else if (tag == 0x97 && n == 1) {
      haveLe = true;
      le = value[0] ? value[0] : 256;
    } else {
      break;
    }
    at += h + n;
  }
  const Bytes header = {apdu->cla, apdu->ins, apdu->p1, apdu->p2, 0x80, 0x00, 0x00, 0x00};
  const bool macOk = !mac.empty() &&
                     RetailMac(ksMac_, Join({ssc_, header, Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(macAt))})) == mac;
  Bytes plain;
  bool ok = macOk && odd == ((apdu->ins & 1) != 0 && !cryptogram.empty());
  if (ok && !cryptogram.empty()) {
    plain = DesEde(ksEnc_, cryptogram, false, true);
    while (!plain.empty() && plain.back() == 0x00) plain.pop_back();
    ok = !plain.empty() && plain.back() == 0x80;
    if (ok) plain.pop_back();
  }
  if (!ok) {
    ++smRefused_;
    CloseSession();
    *refusal = SimResponse::Status(kSwSmObjectsIncorrect);
    return false;
  }
  apdu->data = std::move(plain);
  apdu->hasLe = haveLe;
  apdu->le = le;
  apdu->cla = static_cast<u8>(apdu->cla & ~0x0C);
  smCommand_ = true;
  ++smTaken_;
  return true;
}

SimResponse IasEccSim::WrapAnswer(SimResponse response) {
  if (!smCommand_ || !smActive_) return response;
  smCommand_ = false;
  Increment(&ssc_);
  Bytes objects;
  if (!response.data.empty()) {
    objects = Tlv({0x87}, Join({Bytes{0x01}, DesEde(ksEnc_, Pad(response.data), true, true)}));
  }
  objects = Join({objects, Tlv({0x99}, {static_cast<u8>(response.sw >> 8), static_cast<u8>(response.sw)})});
  objects = Join({objects, Tlv({0x8E}, RetailMac(ksMac_, Join({ssc_, objects})))});
  if (t0_ || objects.size() <= answerPart_) return SimResponse{std::move(objects), kSwOk};
  SimResponse first;
  first.data.assign(objects.begin(), objects.begin() + static_cast<std::ptrdiff_t>(answerPart_));
  pending_.assign(objects.begin() + static_cast<std::ptrdiff_t>(answerPart_), objects.end());
  first.sw = static_cast<u16>(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size()));
  return first;
}

// ---- key objects ----

SimResponse IasEccSim::PutSdo(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  // 70 { BF cls r { body } }
  size_t h = d[1] == 0x81 ? 3 : d[1] == 0x82 ? 4 : 2;
  const Bytes inner(d.begin() + static_cast<std::ptrdiff_t>(h), d.end());
  if (inner.size() < 4) return SimResponse::Status(kSwWrongData);
  const u8 cls = inner[1];
  const u8 ref = static_cast<u8>(inner[2] & 0x7F);
  // r L body read as one element whose tag is r.
  const Bytes shifted(inner.begin() + 2, inner.end());
  std::map<u8, Bytes> one;
  if (!ParseFlat(shifted, 0, shifted.size(), &one) || one.size() != 1) return SimResponse::Status(kSwWrongData);
  const Bytes value = one.begin()->second;
  if (!Satisfied(ConditionOf(Files().CurrentDf(), 0x02), SecureSatisfied(apdu))) {
    return SimResponse::Status(kSwSecurityNotSatisfied);
  }
  const bool isPublic = cls == 0xA0 || cls == 0xA2;
  if (cls != 0x90 && cls != 0x92 && !isPublic) return SimResponse::Status(kSwWrongData);
  Key* key = FindKey(ref);
  if (value.empty()) {
    // An empty SDO: the key part is gone.
    if (!key) return SimResponse::Status(kSwDataNotFound);
    (isPublic ? key->hasPublic : key->hasPrivate) = false;
    if (!key->hasPublic && !key->hasPrivate) keys_.erase(ref);
    return SimResponse::Status(kSwOk);
  }
  std::map<u8, Bytes> items;
  if (value[0] == 0xA0) {
    if (!ParseFlat(value, 0, value.size(), &items) || !items.count(0xA0)) return SimResponse::Status(kSwWrongData);
    std::map<u8, Bytes> header;
    if (!ParseFlat(items[0xA0], 0, items[0xA0].size(), &header) || header[0x80].size() != 2) {
      return SimResponse::Status(kSwWrongData);
    }
    if (key && (isPublic ? key->hasPublic : key->hasPrivate)) return SimResponse::Status(kSwFileExists);
    if (!key) {
      auto fresh = std::make_shared<Key>();
      fresh->hasPublic = false;
      fresh->hasPrivate = false;
      keys_[ref] = fresh;
      key = fresh.get();
    }
    key->ec = cls == 0x92 || cls == 0xA2;
    const u32 size = (u32{header[0x80][0]} << 8) | header[0x80][1];
    key->bits = key->ec ? size : size * 8;
    if (isPublic) {
      key->hasPublic = true;
    } else {
      key->hasPrivate = true;
      std::map<u8, Bytes> rules;
      if (header.count(0xA1) && ParseFlat(header[0xA1], 0, header[0xA1].size(), &rules) && rules[0x8C].size() >= 4) {
        // SCs of AM FB: sign, internal authenticate, decipher first.
        const Bytes& rule = rules[0x8C];
        key->usage = 0;
        key->condition = 0xFF;
        const u8 bits[] = {kUsageSign, kUsageInternalAuthenticate, kUsageDecipher};
        for (size_t i = 0; i < 3 && 1 + i < rule.size(); ++i) {
          if (rule[1 + i] == 0xFF) continue;
          key->usage |= bits[i];
          if (key->condition == 0xFF) key->condition = rule[1 + i];
        }
      }
    }
    return SimResponse::Status(kSwOk);
  }
  if (!key) return SimResponse::Status(kSwDataNotFound);
  if (value.size() < 3 || value[0] != 0x7F || (value[1] != 0x48 && value[1] != 0x49)) {
    return SimResponse::Status(kSwWrongData);
  }
  size_t th = value[2] == 0x81 ? 4 : value[2] == 0x82 ? 5 : 3;
  if (th > value.size()) return SimResponse::Status(kSwWrongData);
  std::map<u8, Bytes> parts;
  if (!ParseFlat(value, th, value.size(), &parts)) return SimResponse::Status(kSwWrongData);
  for (auto& [tag, part] : parts) {
    if (tag == 0x80) continue;
    key->parts[tag] = part;
  }
  if (isPublic) key->hasPublic = true;
  // Complete RSA components make the key.
  static const u8 kNeeded[] = {0x81, 0x82, 0x92, 0x93, 0x94, 0x95, 0x96};
  bool complete = !key->ec;
  for (u8 tag : kNeeded) complete = complete && key->parts.count(tag);
  if (complete) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(key->parts[0x81].data(), static_cast<int>(key->parts[0x81].size()), nullptr);
    BIGNUM* e = BN_bin2bn(key->parts[0x82].data(), static_cast<int>(key->parts[0x82].size()), nullptr);
    BIGNUM* p = BN_bin2bn(key->parts[0x92].data(), static_cast<int>(key->parts[0x92].size()), nullptr);
    BIGNUM* q = BN_bin2bn(key->parts[0x93].data(), static_cast<int>(key->parts[0x93].size()), nullptr);
    BIGNUM* qinv = BN_bin2bn(key->parts[0x94].data(), static_cast<int>(key->parts[0x94].size()), nullptr);
    BIGNUM* dp = BN_bin2bn(key->parts[0x95].data(), static_cast<int>(key->parts[0x95].size()), nullptr);
    BIGNUM* dq = BN_bin2bn(key->parts[0x96].data(), static_cast<int>(key->parts[0x96].size()), nullptr);
    BIGNUM* pm = BN_dup(p);
    BIGNUM* qm = BN_dup(q);
    BIGNUM* phi = BN_new();
    BN_sub_word(pm, 1);
    BN_sub_word(qm, 1);
    BN_mul(phi, pm, qm, ctx);
    BIGNUM* dd = BN_mod_inverse(nullptr, e, phi, ctx);
    EVP_PKEY* made = nullptr;
    if (dd) {
      OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, dd);
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
      EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      if (EVP_PKEY_fromdata_init(make) != 1 || EVP_PKEY_fromdata(make, &made, EVP_PKEY_KEYPAIR, params) != 1) {
        made = nullptr;
      }
      EVP_PKEY_CTX_free(make);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(build);
    }
    for (BIGNUM* b : {n, e, p, q, qinv, dp, dq, pm, qm, phi, dd}) BN_clear_free(b);
    BN_CTX_free(ctx);
    EVP_PKEY_free(key->pkey);
    key->pkey = made;
    if (made) {
      key->bits = static_cast<u32>(EVP_PKEY_get_bits(made));
      key->parts.clear();
    }
  }
  return SimResponse::Status(kSwOk);
}

SimResponse IasEccSim::GenerateCommand(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (apdu.p1 || apdu.p2 || d.size() != 5 || d[0] != 0x70 || d[1] != 0x03 || d[2] != 0xBF) {
    return SimResponse::Status(kSwWrongData);
  }
  if (!Satisfied(ConditionOf(Files().CurrentDf(), 0x02), SecureSatisfied(apdu))) {
    return SimResponse::Status(kSwSecurityNotSatisfied);
  }
  Key* key = FindKey(d[4]);
  if (!key || !key->hasPrivate || d[3] != (key->ec ? 0x92 : 0x90)) return SimResponse::Status(kSwDataNotFound);
  if (key->ec) return SimResponse::Status(kSwFunctionNotSupported);
  const Bytes exponent = key->parts.count(0x82) ? key->parts[0x82] : Bytes{0x01, 0x00, 0x01};
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* made = nullptr;
  const bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(key->bits)) == 1 &&
                  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &made) == 1;
  EVP_PKEY_CTX_free(ctx);
  BN_free(e);
  if (!ok) return SimResponse::Status(kSwConditionsNotSatisfied);
  EVP_PKEY_free(key->pkey);
  key->pkey = made;
  key->parts.clear();
  key->hasPublic = true;
  return SimResponse::Status(kSwOk);
}
