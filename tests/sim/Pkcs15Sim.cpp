/*
 * Simulates smart cards that keep RSA keys in a tree of directories and files, in several card
 * families chosen by mode. The constructor picks the ATR and registers a handler for each
 * instruction; proprietary classes arrive through HandleProprietary and partly reach the same
 * methods. A private-key operation depends on earlier commands: a file is selected or named in a
 * security environment, its PIN is verified, and then the key is applied. File attributes and keys
 * live in maps beside the tree, indexed by file address, so whatever removes a file must clear
 * them too. Answers longer than the reader asked for wait in one shared buffer for GET RESPONSE.
 */
#include "sim/Pkcs15Sim.h"

#include "sim/Pkcs15SimKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using Bytes = std::vector<u8>;

constexpr u8 kInsEraseBinary = 0x0E;
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsManageEnvironment = 0x22;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsPerformOperation = 0x2A;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsActivateFile = 0x44;
constexpr u8 kInsKey = 0x46;
constexpr u8 kInsExternalAuthenticate = 0x82;
constexpr u8 kInsGetChallenge = 0x84;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsList = 0xAA;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsPutData = 0xDA;
constexpr u8 kInsCreateFile = 0xE0;
constexpr u8 kInsDeleteFile = 0xE4;
// These three reuse the bytes of CHANGE REFERENCE DATA, MANAGE SECURITY ENVIRONMENT and PUT DATA.
// They do not clash because HandleProprietary matches them, and there only in class 80.
constexpr u8 kInsCosmoChange = 0x24;
constexpr u8 kInsCosmoUnblock = 0x22;
constexpr u8 kInsCosmoRsa = 0xDA;

constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwConditions = 0x6985;
constexpr u16 kSwFileExists = 0x6A89;
constexpr u16 kSwNoMemory = 0x6A84;
// Answers a reference that names no PIN, no unblocking value, no external key or no key file.
constexpr u16 kSwReferenceNotFound = 0x6A88;

// File descriptors of the control parameters.
constexpr u8 kDescriptorEf = 0x01;
constexpr u8 kDescriptorDf = 0x38;
// Descriptor 08 is treated as a key file too, wherever this one is tested.
constexpr u8 kDescriptorKeyFile = 0x11;

// CREATE FILE starts a file at 01 unless its template says otherwise; ACTIVATE FILE moves it to
// 05.
constexpr u8 kLifeCreated = 0x01;
constexpr u8 kLifeActivated = 0x05;

// The size of key files made during set-up. Their content is just zeros, as the key itself is held
// in keys_.
constexpr size_t kKeyFileSize = 512;

// The left side is taken by value, so it can grow while the caller's operands stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes a single length byte and no long form, so a value must stay below 128 bytes.
void PutTlv(Bytes* out, u8 tag, const Bytes& value) {
  out->push_back(tag);
  out->push_back(static_cast<u8>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}

// Keeps the low 16 bits: 2048 gives 08 00.
Bytes Be16(size_t n) { return {static_cast<u8>(n >> 8), static_cast<u8>(n)}; }

// A PIN without its padding (FF or 00 bytes at the end).
Bytes Trimmed(const Bytes& value) {
  // Applied to both sides of a comparison, so 31 32 33 34 FF FF equals 31 32 33 34 00 00, whatever
  // padding each side used.
  Bytes out = value;
  while (!out.empty() && (out.back() == 0xFF || out.back() == 0x00)) out.pop_back();
  return out;
}

// Takes keys of 8, 16 or 24 bytes and fails for other lengths. Padding is off and no final step is
// run, so the input must be whole 8-byte blocks; the output is then as long as the input.
bool DesCbcEncrypt(const Bytes& given, const Bytes& in, Bytes* out) {
  // Single DES is triple DES with three equal keys: OpenSSL 3 offers plain
  // DES only through its legacy provider.
  Bytes key = given;
  if (key.size() == 8) key = Bytes{given.begin(), given.end()} + given + given;
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_des_ede_cbc() : key.size() == 24 ? EVP_des_ede3_cbc() : nullptr;
  if (!cipher) return false;
  const u8 iv[8] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for a spare block, cut back below to what was really written, or to nothing on failure.
  out->assign(in.size() + 16, 0);
  int n = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(n) : 0);
  return ok;
}

// An RSA key from its primes and public exponent.
EVP_PKEY* RsaFromPrimes(const Bytes& e, const Bytes& p, const Bytes& q) {
  // Derives the other numbers from e, p and q. With e = 3, p = 11, q = 5: n = 55, phi = 40, d =
  // 27, dp = 7, dq = 3, and the coefficient is 9, since 5 * 9 = 45 = 1 mod 11. If e shares a
  // factor with phi it has no inverse, and the result is null. The caller owns the key.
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
  bool ok = BN_mul(N, P, Q, bn) && BN_sub(P1, P, BN_value_one()) && BN_sub(Q1, Q, BN_value_one()) &&
            BN_mul(Phi, P1, Q1, bn) && BN_mod_inverse(D, E, Phi, bn) && BN_mod(DP, D, P1, bn) &&
            BN_mod(DQ, D, Q1, bn) && BN_mod_inverse(QI, Q, P, bn);
  if (ok) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    // The builder refers to these numbers until OSSL_PARAM_BLD_to_param runs, so they are freed
    // only at the end.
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
  // The primes and all that follows from them are wiped when freed; the public e and n need no
  // wiping.
  for (BIGNUM* b : {P, Q, D, P1, Q1, Phi, DP, DQ, QI}) BN_clear_free(b);
  BN_CTX_free(bn);
  return key;
}

// Returns a key the caller owns, or null on failure.
EVP_PKEY* RsaGenerate(u32 bits, const Bytes& exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    key = nullptr;
  }
  // The context took its own copy of the exponent (set1), so this one can go.
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

}  // namespace

std::vector<u8> Pkcs15Sim::SetCos44Atr() {
  // TS T0 TA1 TD1 TD2 TA3, 15 historical bytes, TCK.
  Bytes atr = {0x3B, 0x9F, 0x94, 0x80, 0x1F, 0xC3, 0x00, 0x68, 0x10, 0x44, 0x05,
               0x01, 0x46, 0x49, 0x53, 0x45, 0x31, 0xC8, 0x07, 0x90, 0x00};
  u8 check = 0;
  // Starts at 1 because the check byte covers everything after TS.
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

std::vector<u8> Pkcs15Sim::CosmopolIcAtr() {
  return {0x3B, 0x1E, 0x96, 0x80, 0x69, 0x77, 0xE3, 0x03, 0x01,
          0x02, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x90, 0x00};
}

std::vector<u8> Pkcs15Sim::SetCos441Atr() {
  Bytes atr = SetCos44Atr();
  // The mask version byte of the plain card, and the check byte again.
  atr[8] = 0x11;
  // Takes the old byte out of the XOR and puts the new one in: 10 ^ 11 = 01, so just the lowest
  // bit of the check byte flips.
  atr.back() ^= 0x10 ^ 0x11;
  return atr;
}

// Called while the base class is being built, when mode_ is not yet set; that is why the mode is a
// parameter.
std::vector<u8> Pkcs15Sim::AtrOf(Mode mode) {
  switch (mode) {
    case Mode::SetCos44:
      return SetCos44Atr();
    case Mode::CosmopolIC:
      return CosmopolIcAtr();
    case Mode::CardOs43:
      return CardOs43Atr();
    case Mode::CardOs5:
      return CardOs5Atr();
  }
  return SetCos44Atr();
}

// Handlers shared by all modes come first, then those of the family. Both CardOS modes take the
// last branch.
Pkcs15Sim::Pkcs15Sim(Mode mode) : CardSim(AtrOf(mode)), mode_(mode) {
  serial_ = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0};
  SetChaining(true);
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectCommand(a); });
  SetHandler(kInsUpdateBinary, [this](const SimApdu& a) { return UpdateBinary(a); });
  SetHandler(kInsReadBinary, [this](const SimApdu& a) { return ReadBinaryCommand(a); });
  SetHandler(kInsVerify, [this](const SimApdu& a) { return Verify(a); });
  SetHandler(kInsGetResponse, [this](const SimApdu& a) { return GetResponse(a); });
  if (mode == Mode::SetCos44) {
    InstallSetCos();
  } else if (mode == Mode::CosmopolIC) {
    InstallCosmopolIc();
  } else {
    InstallCardOs();
  }
}

Pkcs15Sim::~Pkcs15Sim() = default;

void Pkcs15Sim::InstallSetCos() {
  SetHandler(kInsChangeReference, [this](const SimApdu& a) { return ChangeReference(a); });
  SetHandler(kInsResetRetryCounter, [this](const SimApdu& a) { return ResetRetryCounter(a); });
  SetHandler(kInsExternalAuthenticate, [this](const SimApdu& a) { return ExternalAuthenticate(a); });
  SetHandler(kInsGetChallenge, [this](const SimApdu& a) { return Challenge(a); });
  SetHandler(kInsManageEnvironment, [this](const SimApdu& a) { return ManageEnvironment(a); });
  SetHandler(kInsPerformOperation, [this](const SimApdu& a) { return SecurityOperation(a); });
  SetHandler(kInsGetData, [this](const SimApdu& a) { return GetDataCommand(a); });
  SetHandler(kInsPutData, [this](const SimApdu& a) { return PutDataCommand(a); });
  SetHandler(kInsCreateFile, [this](const SimApdu& a) { return CreateFileCommand(a); });
  SetHandler(kInsActivateFile, [this](const SimApdu& a) { return ActivateFile(a); });
  SetHandler(kInsDeleteFile, [this](const SimApdu& a) { return DeleteFileCommand(a); });
  SetHandler(kInsEraseBinary, [this](const SimApdu& a) { return EraseBinary(a); });
  // LIST is also reached in class 80, through HandleProprietary.
  SetHandler(kInsList, [this](const SimApdu& a) { return ListCommand(a); });
  SetHandler(kInsKey, [this](const SimApdu& a) { return KeyCommand(a); });
}

// CosmopolIC: the interindustry commands it shares, the rest in class 80.
void Pkcs15Sim::InstallCosmopolIc() {
  // No environment commands are added for this mode: its RSA operation takes the key of the
  // currently selected file, see CosmopolIcRsa.
  SetHandler(kInsGetChallenge, [this](const SimApdu& a) { return Challenge(a); });
}

// Forgets what was proven or left half done: verified PINs, external authentication, the
// challenge, the environment, a waiting answer and a first RSA part. PIN values, retry counters,
// files and keys stay, so a blocked PIN is still blocked after a reset.
void Pkcs15Sim::ClearSecurity() {
  for (auto& [reference, pin] : pins_) pin->verified = false;
  externalVerified_ = false;
  challenge_.clear();
  environment_ = Environment{};
  pending_.clear();
  rsaFirstPart_.clear();
}

void Pkcs15Sim::PowerOn() {
  CardSim::PowerOn();
  ClearSecurity();
}

void Pkcs15Sim::Reset() {
  CardSim::Reset();
  ClearSecurity();
}

void Pkcs15Sim::PowerOff() {
  CardSim::PowerOff();
  ClearSecurity();
}

// ---- set-up and inspection ----

Pkcs15Sim::FileInfo& Pkcs15Sim::Info(const SimFile* file) { return info_[file]; }

// Accepts directories alone; FindByAid then finds the directory by this name.
bool Pkcs15Sim::SetAid(std::span<const u16> dfPath, std::vector<u8> aid) {
  SimFile* df = Files().Find(dfPath);
  if (!df || !df->dedicated) return false;
  Info(df).aid = std::move(aid);
  return true;
}

// The condition is read by ReadBinaryCommand: 00 free, 21 external authentication, FF refused, any
// other value a PIN reference.
bool Pkcs15Sim::SetReadCondition(std::span<const u16> path, u8 condition) {
  SimFile* file = Files().Find(path);
  if (!file || file->dedicated) return false;
  Info(file).readCondition = condition;
  return true;
}

// Bit 8 of the reference is dropped, so 81 and 01 name the same PIN. The unblocking value shares
// the entry and survives a new PIN, so SetPin and SetPuk may come in either order.
void Pkcs15Sim::SetPin(u8 reference, std::vector<u8> value, u32 tries) {
  auto& pin = pins_[reference & 0x7F];
  if (!pin) pin = std::make_shared<Pin>();
  pin->value = std::move(value);
  pin->tries = pin->maxTries = tries;
  pin->verified = false;
}

void Pkcs15Sim::SetPuk(u8 pinReference, std::vector<u8> value, u32 tries) {
  auto& pin = pins_[pinReference & 0x7F];
  if (!pin) pin = std::make_shared<Pin>();
  pin->puk = std::move(value);
  pin->pukTries = pin->pukMaxTries = tries;
}

void Pkcs15Sim::SetExternalKey(std::vector<u8> key) { externalKey_ = std::move(key); }

// Used by Verify in CosmopolIC mode. An officer reference of 0 switches the rule off.
void Pkcs15Sim::RequireUserPinFirst(u8 officerReference, u8 userReference) {
  officerReference_ = officerReference & 0x7F;
  userReference_ = userReference & 0x7F;
}

// Creation reports just success, so the new file is looked up again by its path. Null means the
// file system refused it. The size counts for elementary files and is ignored for directories.
SimFile* Pkcs15Sim::AddFile(SimFile* df, u16 id, bool dedicated, size_t size) {
  std::vector<u16> path = SimFileSystem::PathOf(df);
  path.push_back(id);
  const bool ok = dedicated ? Files().AddDf(path) : Files().AddEf(path, Bytes(size, 0));
  return ok ? Files().Find(path) : nullptr;
}

// Puts a fresh key with exponent 65537 into the file, replacing an earlier one. A missing file is
// created, but its directory must exist. PIN reference 0 means a key usable without a PIN.
bool Pkcs15Sim::GenerateKey(std::span<const u16> path, u32 bits, u8 pinReference) {
  if (path.empty()) return false;
  SimFile* file = Files().Find(path);
  if (!file) {
    SimFile* df = Files().Find(path.first(path.size() - 1));
    if (!df) return false;
    file = AddFile(df, path.back(), false, kKeyFileSize);
  }
  if (!file || file->dedicated) return false;
  auto key = std::make_shared<Key>();
  key->pkey = RsaGenerate(bits, {0x01, 0x00, 0x01});
  key->pinReference = pinReference & 0x7F;
  if (!key->pkey) return false;
  Info(file).descriptor = kDescriptorKeyFile;
  keys_[file] = key;
  return true;
}

// Takes RSA private keys in a DER form that OpenSSL recognises. Parsing and the type check come
// before any file is created, so a refused key leaves the tree as it was.
bool Pkcs15Sim::ImportKey(std::span<const u16> path, std::span<const u8> der, u8 pinReference) {
  if (path.empty()) return false;
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!pkey) return false;
  auto key = std::make_shared<Key>();
  key->pkey = pkey;
  key->pinReference = pinReference & 0x7F;
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return false;
  SimFile* file = Files().Find(path);
  if (!file) {
    SimFile* df = Files().Find(path.first(path.size() - 1));
    if (!df) return false;
    file = AddFile(df, path.back(), false, kKeyFileSize);
  }
  if (!file || file->dedicated) return false;
  Info(file).descriptor = kDescriptorKeyFile;
  keys_[file] = key;
  return true;
}

// The pointer belongs to pins_ and dies when the master file is deleted, so look it up anew for
// each command.
Pkcs15Sim::Pin* Pkcs15Sim::FindPin(u8 reference) {
  auto it = pins_.find(reference & 0x7F);
  return it == pins_.end() ? nullptr : it->second.get();
}

const Pkcs15Sim::Pin* Pkcs15Sim::FindPin(u8 reference) const {
  auto it = pins_.find(reference & 0x7F);
  return it == pins_.end() ? nullptr : it->second.get();
}

// 0 stands for a blocked PIN as well as an unknown one; HasPin tells them apart.
u32 Pkcs15Sim::PinTries(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin ? pin->tries : 0;
}

u32 Pkcs15Sim::PukTries(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin ? pin->pukTries : 0;
}

bool Pkcs15Sim::PinVerified(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin && pin->verified;
}

bool Pkcs15Sim::HasPin(u8 reference) const { return FindPin(reference) != nullptr; }

std::vector<u8> Pkcs15Sim::PinValue(u8 reference) const {
  const Pin* pin = FindPin(reference);
  return pin ? pin->value : Bytes{};
}

// A null file finds no key, so callers can pass the result of a failed lookup straight in.
Pkcs15Sim::Key* Pkcs15Sim::KeyOf(const SimFile* file) const {
  auto it = keys_.find(file);
  return it == keys_.end() ? nullptr : it->second.get();
}

bool Pkcs15Sim::HasKey(std::span<const u16> path) const { return KeyOf(Tree().Find(path)) != nullptr; }

// 0 means there is no such file; one without recorded attributes counts as activated.
u8 Pkcs15Sim::LifeCycle(std::span<const u16> path) const {
  const SimFile* file = Tree().Find(path);
  if (!file) return 0;
  auto it = info_.find(file);
  return it == info_.end() ? kLifeActivated : it->second.lifeCycle;
}

std::vector<u8> Pkcs15Sim::Modulus(std::span<const u16> path) const {
  const Key* key = KeyOf(Tree().Find(path));
  return key ? key->Component(OSSL_PKEY_PARAM_RSA_N) : Bytes{};
}

std::vector<u8> Pkcs15Sim::PublicExponent(std::span<const u16> path) const {
  const Key* key = KeyOf(Tree().Find(path));
  return key ? key->Component(OSSL_PKEY_PARAM_RSA_E) : Bytes{};
}

// A SubjectPublicKeyInfo. OpenSSL allocates the buffer, which is copied and released here.
std::vector<u8> Pkcs15Sim::PublicKeyDer(std::span<const u16> path) const {
  const Key* key = KeyOf(Tree().Find(path));
  if (!key) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key->pkey, &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The public operation without any padding step: applied to a signature it returns the padded
// block, which a test can compare.
std::vector<u8> Pkcs15Sim::PublicRaw(std::span<const u16> path, const std::vector<u8>& block) const {
  const Key* key = KeyOf(Tree().Find(path));
  Bytes out;
  if (!key || !key->Raw(false, block, &out)) return {};
  return out;
}

std::vector<u8> Pkcs15Sim::EncryptPkcs1(std::span<const u16> path, const std::vector<u8>& data) const {
  const Key* key = KeyOf(Tree().Find(path));
  if (!key) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
  Bytes out(key->Bytes());
  // On input the buffer's capacity, after the call the ciphertext's length.
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, data.data(), data.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

// ---- the file system ----

const SimFile* Pkcs15Sim::FindByAid(const SimFile* df, const std::vector<u8>& aid) const {
  auto it = info_.find(df);
  // The directory itself is tested before its children, depth first, so with duplicate names the
  // first one met wins. A directory without a name does not match even an empty request.
  if (it != info_.end() && !it->second.aid.empty() && it->second.aid == aid) return df;
  for (const auto& child : df->children) {
    if (!child->dedicated) continue;
    if (const SimFile* found = FindByAid(child.get(), aid)) return found;
  }
  return nullptr;
}

// The file must have a parent, so the master file cannot be passed here; DeleteFileCommand empties
// it child by child instead.
void Pkcs15Sim::RemoveFile(SimFile* file) {
  std::function<void(const SimFile*)> forget = [&](const SimFile* f) {
    for (const auto& child : f->children) forget(child.get());
    // The maps are indexed by address. An entry left behind could attach itself to a later file
    // allocated at the same place, which would inherit the old key or read condition.
    info_.erase(f);
    keys_.erase(f);
    if (environment_.key == f) environment_ = Environment{};
  };
  forget(file);
  // Read before the erase below, which destroys the file and everything under it.
  SimFile* parent = file->parent;
  const std::vector<u16> parentPath = SimFileSystem::PathOf(parent);
  auto& siblings = parent->children;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [file](const std::unique_ptr<SimFile>& f) { return f.get() == file; }),
                 siblings.end());
  // The parent stays the current directory.
  if (parentPath.empty()) {
    // An empty path means the parent is the master file, which is selected by a reset of the
    // selection.
    Files().ResetSelection();
  } else {
    Files().SelectPath(parentPath, true);
  }
}

// FCP template: size, descriptor, file id, AID of a DF, life cycle last.
std::vector<u8> Pkcs15Sim::FileControl(const SimFile& file) {
  // An activated plain file 4401 of 256 bytes gives 62 0E 80 02 01 00 82 01 01 83 02 44 01 8A 01
  // 05.
  const FileInfo& info = Info(&file);
  Bytes body;
  const size_t size = file.dedicated ? info.dfSize : file.content.size();
  PutTlv(&body, 0x80, Be16(size));
  // 0 means no descriptor was recorded, so the file's kind decides.
  u8 descriptor = info.descriptor;
  if (!descriptor) descriptor = file.dedicated ? kDescriptorDf : kDescriptorEf;
  PutTlv(&body, 0x82, {descriptor});
  PutTlv(&body, 0x83, Be16(file.id));
  if (file.dedicated && !info.aid.empty()) PutTlv(&body, 0x84, info.aid);
  PutTlv(&body, 0x8A, {info.lifeCycle});
  Bytes out;
  PutTlv(&out, 0x62, body);
  return out;
}

// Sends what fits in Le and keeps the rest in pending_, with 61xx telling how much waits. 300
// bytes with Le 256 give 256 bytes and 612C, for the 44 left. 256 or more waiting bytes are shown
// as 6100.
SimResponse Pkcs15Sim::Answer(std::vector<u8> data, const SimApdu& apdu) {
  const size_t le = apdu.hasLe ? apdu.le : 0;
  // Everything fits, or there is nothing to send: the command ends with 9000 and pending_ is not
  // touched.
  if (data.size() <= le || (le == 0 && data.empty())) return SimResponse{std::move(data), kSwOk};
  if (le == 0 && data.size() > 0) {
    // No Le: the answer waits for GET RESPONSE.
    pending_ = std::move(data);
    const size_t n = pending_.size();
    return SimResponse::Status(static_cast<u16>(0x6100 | (n >= 256 ? 0 : n)));
  }
  SimResponse response;
  response.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(le));
  pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(le), data.end());
  const size_t n = pending_.size();
  response.sw = static_cast<u16>(0x6100 | (n >= 256 ? 0 : n));
  return response;
}

// Passes the waiting bytes through Answer again, so a long answer shrinks step by step. 600 bytes
// read in parts of 256 give 6100 (344 left), 6158 (88 left), then 9000.
SimResponse Pkcs15Sim::GetResponse(const SimApdu& apdu) {
  if (pending_.empty()) return SimResponse::Status(kSwConditions);
  const size_t le = apdu.hasLe ? apdu.le : 256;
  // Taken out first, because Answer may fill pending_ with the new remainder. The explicit clear
  // is needed since a moved-from vector has no promised content.
  Bytes data = std::move(pending_);
  pending_.clear();
  SimApdu asked = apdu;
  asked.hasLe = true;
  asked.le = static_cast<u32>(le);
  return Answer(std::move(data), asked);
}

SimResponse Pkcs15Sim::SelectCommand(const SimApdu& apdu) {
  // Drops an older answer, so that GET RESPONSE cannot deliver data of the file selected before.
  pending_.clear();
  if (apdu.p2 != 0x00 && apdu.p2 != 0x04 && apdu.p2 != 0x0C) return SimResponse::Status(kSwWrongP1P2);
  // A name is searched from the master file down, whatever directory is current. An unknown name
  // stays null and is left to the selection to judge.
  const SimFile* named = apdu.p1 == 0x04 ? FindByAid(Files().Find({}), apdu.data) : nullptr;
  const u16 sw = Files().SelectByCommand(apdu.p1, apdu.data, named);
  if (sw != kSwOk) return SimResponse::Status(sw);
  if (apdu.p2 == 0x0C) return SimResponse::Status(kSwOk);
  return Answer(FileControl(*Files().Selected()), apdu);
}

// A key never leaves its file, and a file read under a condition needs it.
SimResponse Pkcs15Sim::ReadBinaryCommand(const SimApdu& apdu) {
  // With no file selected the checks are skipped and ReadBinary decides on the answer.
  const SimFile* ef = Files().CurrentEf();
  if (ef) {
    const FileInfo& info = Info(ef);
    if (KeyOf(ef) || info.descriptor == kDescriptorKeyFile || info.descriptor == 0x08)
      return SimResponse::Status(kSwSecurity);
    const u8 condition = info.readCondition;
    // Starts true for condition 00 alone. FF matches no branch below, so such a file cannot be
    // read.
    bool met = condition == 0x00;
    if (condition == 0x21) {
      met = externalVerified_;
    } else if (condition != 0x00 && condition != 0xFF) {
      // The low seven bits name the PIN: condition 81 needs PIN 1 verified. A reference without a
      // stored PIN refuses the read.
      const Pin* pin = FindPin(condition & 0x7F);
      met = pin && pin->verified;
    }
    if (!met) return SimResponse::Status(kSwSecurity);
  }
  return ReadBinary(apdu);
}

SimResponse Pkcs15Sim::UpdateBinary(const SimApdu& apdu) {
  // With bit 8 set, P1 would name a file by its short identifier, which this command does not
  // support. The offset therefore has 15 bits: P1 01, P2 00 is 256.
  if (apdu.p1 & 0x80) return SimResponse::Status(kSwFunctionNotSupported);
  SimFile* ef = const_cast<SimFile*>(Files().CurrentEf());
  // Key files cannot be written as data; their keys come through KeyCommand.
  if (!ef || KeyOf(ef)) return SimResponse::Status(kSwNoCurrentEf);
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  // The whole write must fit: a file does not grow, and a refused command changes no byte.
  if (offset + apdu.data.size() > ef->content.size()) return SimResponse::Status(kSwWrongOffset);
  std::copy(apdu.data.begin(), apdu.data.end(), ef->content.begin() + static_cast<std::ptrdiff_t>(offset));
  return SimResponse::Status(kSwOk);
}

SimResponse Pkcs15Sim::EraseBinary(const SimApdu& apdu) {
  SimFile* ef = const_cast<SimFile*>(Files().CurrentEf());
  if (!ef) return SimResponse::Status(kSwNoCurrentEf);
  // P1 bit 8 with SFI 0 names the current EF from offset 0.
  const size_t offset = (apdu.p1 & 0x80) ? 0 : (size_t{apdu.p1} << 8) | apdu.p2;
  if (offset > ef->content.size()) return SimResponse::Status(kSwWrongOffset);
  // Zeroes from the offset to the end; the size stays the same.
  std::fill(ef->content.begin() + static_cast<std::ptrdiff_t>(offset), ef->content.end(), 0);
  // A key goes as a whole at any offset, and an environment naming it is dropped with it. The file
  // keeps its descriptor, so KeyCommand can fill it again.
  if (keys_.erase(ef) && environment_.key == ef) environment_ = Environment{};
  return SimResponse::Status(kSwOk);
}

// ---- PINs ----

SimResponse Pkcs15Sim::Verify(const SimApdu& apdu) {
  if (apdu.p1 != 0) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  if (!pin) return SimResponse::Status(kSwReferenceNotFound);
  // Without data the command asks for the retry counter and costs no try. Three tries left answer
  // 63C3; the status has room for 15 at most.
  if (apdu.data.empty()) {
    if (!pin->tries) return SimResponse::Status(kSwBlocked);
    return SimResponse::Status(static_cast<u16>(0x63C0 | std::min<u32>(pin->tries, 15)));
  }
  // Tested before the comparison, so a blocked PIN refuses even the right value.
  if (!pin->tries) return SimResponse::Status(kSwBlocked);
  // The officer PIN waits for the user PIN. The refusal comes before the comparison and so uses up
  // no try.
  if (mode_ == Mode::CosmopolIC && (apdu.p2 & 0x7F) == officerReference_ && officerReference_ &&
      !PinVerified(userReference_)) {
    return SimResponse::Status(kSwConditions);
  }
  // A wrong value also withdraws an earlier verification; a right one restores the full number of
  // tries.
  if (Trimmed(apdu.data) != Trimmed(pin->value)) {
    --pin->tries;
    pin->verified = false;
    return SimResponse::Status(static_cast<u16>(0x63C0 | std::min<u32>(pin->tries, 15)));
  }
  pin->tries = pin->maxTries;
  pin->verified = true;
  return SimResponse::Status(kSwOk);
}

SimResponse Pkcs15Sim::ChangeReference(const SimApdu& apdu) {
  if (apdu.p1 != 0) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  if (!pin) return SimResponse::Status(kSwReferenceNotFound);
  if (!pin->tries) return SimResponse::Status(kSwBlocked);
  // Old and new value arrive joined without a separator, and the stored length marks the split.
  // With 8 bytes stored, 16 bytes of data are 8 old and 8 new. The new value's length becomes the
  // split for the next change.
  const size_t oldLength = pin->value.size();
  if (apdu.data.size() <= oldLength) return SimResponse::Status(kSwWrongLength);
  const Bytes old(apdu.data.begin(), apdu.data.begin() + static_cast<std::ptrdiff_t>(oldLength));
  if (Trimmed(old) != Trimmed(pin->value)) {
    --pin->tries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | std::min<u32>(pin->tries, 15)));
  }
  // Success restores the tries and counts as a verification, so no VERIFY is needed after it.
  pin->value.assign(apdu.data.begin() + static_cast<std::ptrdiff_t>(oldLength), apdu.data.end());
  pin->tries = pin->maxTries;
  pin->verified = true;
  return SimResponse::Status(kSwOk);
}

SimResponse Pkcs15Sim::ResetRetryCounter(const SimApdu& apdu) {
  if (apdu.p1 != 0) return SimResponse::Status(kSwWrongP1P2);
  Pin* pin = FindPin(apdu.p2);
  // A PIN set up without an unblocking value answers as if the reference did not exist.
  if (!pin || pin->puk.empty()) return SimResponse::Status(kSwReferenceNotFound);
  // The PIN must be blocked before it can be unblocked.
  if (pin->tries) return SimResponse::Status(kSwConditions);
  if (!pin->pukTries) return SimResponse::Status(kSwBlocked);
  // Same layout as in ChangeReference: the unblocking value, then the new PIN, split at the stored
  // length.
  const size_t pukLength = pin->puk.size();
  if (apdu.data.size() <= pukLength) return SimResponse::Status(kSwWrongData);
  const Bytes puk(apdu.data.begin(), apdu.data.begin() + static_cast<std::ptrdiff_t>(pukLength));
  if (Trimmed(puk) != Trimmed(pin->puk)) {
    // The unblocking value has its own counter; at 0 this command can no longer free the PIN.
    --pin->pukTries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | std::min<u32>(pin->pukTries, 15)));
  }
  pin->pukTries = pin->pukMaxTries;
  pin->value.assign(apdu.data.begin() + static_cast<std::ptrdiff_t>(pukLength), apdu.data.end());
  // The new PIN gets its full tries, but this command does not mark it verified.
  pin->tries = pin->maxTries;
  return SimResponse::Status(kSwOk);
}

// Keeps a copy of the random bytes for ExternalAuthenticate. A failed request leaves the previous
// challenge in place.
SimResponse Pkcs15Sim::Challenge(const SimApdu& apdu) {
  SimResponse response = CardSim::GetChallenge(apdu);
  if (response.sw == kSwOk) challenge_ = response.data;
  return response;
}

// The host proves the external key by enciphering the first 8 bytes of the last challenge. As this
// is one block under a zero IV, the chaining has no effect.
SimResponse Pkcs15Sim::ExternalAuthenticate(const SimApdu& apdu) {
  if (externalKey_.empty()) return SimResponse::Status(kSwReferenceNotFound);
  if (challenge_.size() < 8) return SimResponse::Status(kSwConditions);
  Bytes cryptogram = apdu.data;
  // Type 0300 sends the cryptogram with P2 01; the others a 00 before it.
  if (cryptogram.size() == 9 && cryptogram[0] == 0) cryptogram.erase(cryptogram.begin());
  Bytes expected;
  const Bytes challenge(challenge_.begin(), challenge_.begin() + 8);
  // Cleared before the comparison, so each attempt, right or wrong, uses up its challenge and the
  // next needs GET CHALLENGE first.
  challenge_.clear();
  if (!DesCbcEncrypt(externalKey_, challenge, &expected)) return SimResponse::Status(kSwConditions);
  if (cryptogram != expected) {
    // A wrong cryptogram also withdraws an earlier success.
    externalVerified_ = false;
    return SimResponse::Status(0x6300);
  }
  externalVerified_ = true;
  return SimResponse::Status(kSwOk);
}

// ---- keys ----

bool Pkcs15Sim::KeyUsable(const Key& key) const {
  // Reference 0 marks a key that needs no PIN. For the others the verified flag of their PIN
  // decides.
  if (!key.pinReference) return true;
  const Pin* pin = FindPin(key.pinReference);
  return !pin || pin->verified;
}

// Chooses the key and algorithm for the following SecurityOperation. For example 80 01 02 81 02 4B
// 01 sets algorithm 02 and the file 4B01 of the current directory.
SimResponse Pkcs15Sim::ManageEnvironment(const SimApdu& apdu) {
  // Restoring an environment is accepted and forgets the current one.
  if (apdu.p1 == 0xF3) {
    environment_ = Environment{};
    return SimResponse::Status(kSwOk);
  }
  // Computation environments in their usual P1 forms.
  const bool setP1 = apdu.p1 == 0x41 || apdu.p1 == 0x81 || apdu.p1 == 0xC1 || apdu.p1 == 0xF1;
  // B6 is the template for signing, B8 the one for deciphering; SecurityOperation requires the
  // matching one.
  if (!setP1 || (apdu.p2 != 0xB6 && apdu.p2 != 0xB8)) return SimResponse::Status(kSwWrongP1P2);
  // Built apart and stored at the end, so a rejected command leaves the previous environment in
  // force.
  Environment env;
  env.operation = apdu.p2;
  const Bytes& d = apdu.data;
  const SimFile* df = Files().CurrentDf();
  for (size_t at = 0; at < d.size();) {
    // The first test guards the read of the length byte in the second. Tags other than 80 and 81
    // are stepped over.
    if (at + 2 > d.size() || at + 2 + d[at + 1] > d.size()) return SimResponse::Status(kSwWrongData);
    const u8 tag = d[at];
    const Bytes value(d.begin() + static_cast<std::ptrdiff_t>(at + 2),
                      d.begin() + static_cast<std::ptrdiff_t>(at + 2 + d[at + 1]));
    at += 2 + value.size();
    if (tag == 0x80) {
      if (value.size() != 1) return SimResponse::Status(kSwWrongData);
      env.algorithm = value[0];
    } else if (tag == 0x81) {
      if (value.size() < 2 || value.size() % 2) return SimResponse::Status(kSwWrongData);
      std::vector<u16> ids;
      for (size_t i = 0; i < value.size(); i += 2)
        ids.push_back(static_cast<u16>((value[i] << 8) | value[i + 1]));
      // A single identifier names a child of the current directory. A longer list is a path from
      // the master file, whose own identifier is dropped from the front.
      if (ids.size() == 1) {
        env.key = df->Child(ids[0]);
      } else {
        if (ids.front() == kSimMasterFileId) ids.erase(ids.begin());
        env.key = Files().Find(ids);
      }
      if (!env.key || !KeyOf(env.key)) return SimResponse::Status(kSwReferenceNotFound);
    }
  }
  // With no file named, the selected file is taken if it holds a key. Otherwise the environment is
  // stored without one, and the operation itself will be refused.
  if (!env.key && Files().CurrentEf() && KeyOf(Files().CurrentEf())) env.key = Files().CurrentEf();
  environment_ = env;
  return SimResponse::Status(kSwOk);
}

// Signs or deciphers with the environment's key. The input is brought to exactly the modulus
// length, the raw private operation is applied, and for deciphering the padding is taken off.
SimResponse Pkcs15Sim::SecurityOperation(const SimApdu& apdu) {
  const bool sign = apdu.p1 == 0x9E && apdu.p2 == 0x9A;
  const bool decipher = apdu.p1 == 0x80 && apdu.p2 == 0x86;
  if (!sign && !decipher) return SimResponse::Status(kSwWrongP1P2);
  if (environment_.operation != (sign ? 0xB6 : 0xB8) || !environment_.key)
    return SimResponse::Status(kSwConditions);
  // The environment stores the file, not the key, so the key is looked up for each operation.
  const Key* key = KeyOf(environment_.key);
  if (!key) return SimResponse::Status(kSwConditions);
  if (!KeyUsable(*key)) return SimResponse::Status(kSwSecurity);
  const size_t size = key->Bytes();
  Bytes block;
  if (sign) {
    Bytes input = apdu.data;
    if (environment_.algorithm == 0x12) {
      // The card puts the SHA-1 DigestInfo before the hash, then pads.
      if (input.size() != 20) return SimResponse::Status(kSwWrongLength);
      static const u8 kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
      input.insert(input.begin(), std::begin(kSha1Info), std::end(kSha1Info));
    }
    if (environment_.algorithm != 0x00) {
      // The card pads: PKCS#1 v1.5 type 1.
      if (input.size() + 11 > size) return SimResponse::Status(kSwWrongLength);
      // With a 1024-bit key and 35 bytes of input the 128-byte block is 00 01, 90 times FF, 00,
      // then the input.
      block.assign(size, 0xFF);
      block[0] = 0x00;
      block[1] = 0x01;
      block[size - input.size() - 1] = 0x00;
      std::copy(input.begin(), input.end(), block.end() - static_cast<std::ptrdiff_t>(input.size()));
    } else {
      // A raw input shorter than the modulus is the same number.
      if (apdu.data.size() > size) return SimResponse::Status(kSwWrongLength);
      block.assign(size - apdu.data.size(), 0x00);
      block.insert(block.end(), apdu.data.begin(), apdu.data.end());
    }
  } else {
    // A padding indicator byte leads the cryptogram.
    if (apdu.data.empty() || apdu.data[0] != 0x00) return SimResponse::Status(kSwWrongData);
    // Without the indicator byte the cryptogram must be exactly the modulus length, so a 2048-bit
    // key takes 257 bytes of command data.
    block.assign(apdu.data.begin() + 1, apdu.data.end());
  }
  if (block.size() != size) return SimResponse::Status(kSwWrongLength);
  Bytes result;
  if (!key->Raw(true, block, &result)) return SimResponse::Status(kSwWrongData);
  if (decipher && environment_.algorithm != 0x00) {
    // The card removes PKCS#1 v1.5 type 2 padding.
    if (result.size() < 11 || result[0] != 0x00 || result[1] != 0x02)
      return SimResponse::Status(kSwWrongData);
    // The search starts after 00 02. A zero before index 10 would mean fewer than eight padding
    // bytes and is refused; otherwise everything up to and including the zero is removed.
    auto zero = std::find(result.begin() + 2, result.end(), 0x00);
    if (zero == result.end() || zero - result.begin() < 10) return SimResponse::Status(kSwWrongData);
    result.erase(result.begin(), zero + 1);
  }
  return Answer(std::move(result), apdu);
}

SimResponse Pkcs15Sim::GetDataCommand(const SimApdu& apdu) {
  // The serial number does not depend on the selected file; the other forms describe the key in
  // it.
  if (apdu.p1 == 0x00 && apdu.p2 == 0xCF) return Answer(serial_, apdu);
  if (apdu.p1 != 0x01 || apdu.p2 > 2) return SimResponse::Status(kSwWrongP1P2);
  const Key* key = KeyOf(Files().CurrentEf());
  if (!key) return SimResponse::Status(kSwConditions);
  const Bytes n = key->Component(OSSL_PKEY_PARAM_RSA_N);
  const Bytes e = key->Component(OSSL_PKEY_PARAM_RSA_E);
  const size_t modulusBits = static_cast<size_t>(EVP_PKEY_get_bits(key->pkey));
  size_t exponentBits = e.size() * 8;
  // Counts the exponent's real bits by taking one off for each leading zero bit: 01 00 01 starts
  // at 24, loses 7 and gives 17.
  for (u8 top = e.empty() ? 0 : e[0]; exponentBits && !(top & 0x80); top = static_cast<u8>(top << 1))
    --exponentBits;
  Bytes out;
  switch (apdu.p2) {
    case 0:
      // Sizes alone: a 2048-bit key with exponent 65537 gives 00 20 08 00 00 11.
      out = Be16(32);
      for (u8 b : Be16(modulusBits)) out.push_back(b);
      for (u8 b : Be16(exponentBits)) out.push_back(b);
      break;
    case 1:
      // A 2048-bit modulus makes 258 bytes with its length, so with Le 256 the last 2 wait for GET
      // RESPONSE (6102).
      out = Be16(modulusBits);
      out.insert(out.end(), n.begin(), n.end());
      break;
    default:
      out = Be16(exponentBits);
      out.insert(out.end(), e.begin(), e.end());
      break;
  }
  return Answer(std::move(out), apdu);
}

// ---- file creation and the rest of the administration ----

SimResponse Pkcs15Sim::CreateFileCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  const Bytes& d = apdu.data;
  // The template has a single length byte, which must cover exactly the rest of the data.
  if (d.size() < 2 || (d[0] != 0x62 && d[0] != 0x6F) || d[1] != d.size() - 2)
    return SimResponse::Status(kSwWrongData);
  size_t size = 0;
  u8 descriptor = 0;
  u16 id = 0;
  bool haveId = false;
  Bytes aid;
  Bytes security;
  u8 lifeCycle = kLifeCreated;
  for (size_t at = 2; at < d.size();) {
    if (at + 2 > d.size() || at + 2 + d[at + 1] > d.size()) return SimResponse::Status(kSwWrongData);
    const u8 tag = d[at];
    const Bytes value(d.begin() + static_cast<std::ptrdiff_t>(at + 2),
                      d.begin() + static_cast<std::ptrdiff_t>(at + 2 + d[at + 1]));
    at += 2 + value.size();
    if ((tag == 0x80 || tag == 0x81) && value.size() == 2)
      size = static_cast<size_t>(value[0] << 8 | value[1]);
    if (tag == 0x82 && !value.empty()) descriptor = value[0];
    if (tag == 0x83 && value.size() == 2) {
      id = static_cast<u16>(value[0] << 8 | value[1]);
      haveId = true;
    }
    if (tag == 0x84) aid = value;
    if (tag == 0x86) security = value;
    if (tag == 0x8A && value.size() == 1) lifeCycle = value[0];
  }
  // An identifier and a non-zero descriptor are required, and the master file's identifier is
  // refused for a new file.
  if (!haveId || !descriptor || id == kSimMasterFileId) return SimResponse::Status(kSwWrongData);
  SimFile* df = const_cast<SimFile*>(Files().CurrentDf());
  // Identifiers are unique within a directory.
  if (df->Child(id)) return SimResponse::Status(kSwFileExists);
  const bool dedicated = descriptor == kDescriptorDf;
  const bool keyFile = descriptor == kDescriptorKeyFile || descriptor == 0x08;
  // Read and write offsets have 15 bits, so a larger file would have bytes that no offset reaches.
  if (!dedicated && size > 0x7FFF) return SimResponse::Status(kSwNoMemory);
  SimFile* file = AddFile(df, id, dedicated, dedicated ? 0 : size);
  if (!file) return SimResponse::Status(kSwNoMemory);
  FileInfo& info = Info(file);
  info.descriptor = descriptor;
  info.lifeCycle = lifeCycle;
  info.aid = aid;
  // For a directory the size is only recorded, for the control parameters; no space is set aside.
  if (dedicated && size) info.dfSize = static_cast<u32>(size);
  if (!dedicated && !keyFile && IsCardOs() && !security.empty()) {
    // 86: the access rule list, its first byte the condition of reading.
    info.readCondition = security[0];
  } else if (!dedicated && !keyFile && mode_ == Mode::SetCos44) {
    // 86: elements of a count byte (low nibble: the bytes that follow), the
    // access mode byte and its condition; none for reading means never.
    info.readCondition = 0xFF;
    for (size_t at = 0; at + 1 < security.size();) {
      const size_t count = security[at] & 0x0F;
      // An element that is empty or runs past the end stops the scan, and what was found before it
      // stands.
      if (!count || at + 1 + count > security.size()) break;
      const u8 mode = security[at + 1];
      // 02 01 81 lets reading wait for PIN 1, while 01 01, without a condition byte, leaves it
      // free. If several elements cover reading, the last one counts.
      if (mode & 0x01) info.readCondition = count >= 2 ? security[at + 2] : 0x00;
      at += 1 + count;
    }
    // No tag 86 at all means free reading, unlike a list that does not mention reading.
    if (security.empty()) info.readCondition = 0x00;
  }
  if (keyFile) {
    // 84 02 46 2A c: the condition of key use names the PIN.
    const u8 use[] = {0x84, 0x02, 0x46, 0x2A};
    auto found = std::search(security.begin(), security.end(), std::begin(use), std::end(use));
    // With 84 02 46 2A 81 the file's key will need PIN 1. The reference is kept with the file, and
    // KeyCommand copies it into the key.
    if (found != security.end() && found + 4 < security.end()) info.keyPin = static_cast<u8>(found[4] & 0x7F);
  }
  std::vector<u16> path = SimFileSystem::PathOf(file);
  // The new file becomes the selected one, so its content or key can follow without a SELECT.
  Files().SelectPath(path, true);
  return SimResponse::Status(kSwOk);
}

SimResponse Pkcs15Sim::ActivateFile(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  // Works on whatever is selected, directory or file; the new state shows in the control
  // parameters.
  Info(Files().Selected()).lifeCycle = kLifeActivated;
  return SimResponse::Status(kSwOk);
}

SimResponse Pkcs15Sim::DeleteFileCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  SimFile* df = const_cast<SimFile*>(Files().CurrentDf());
  // Without data the current directory goes with all it holds, and its parent becomes current.
  if (apdu.data.empty()) {
    if (df->parent) {
      RemoveFile(df);
      return SimResponse::Status(kSwOk);
    }
    // The master file: everything goes, the card is blank.
    while (!df->children.empty()) RemoveFile(df->children.back().get());
    info_.clear();
    pins_.clear();
    // The selection returns to the master file, which itself remains.
    Files().ResetSelection();
    return SimResponse::Status(kSwOk);
  }
  if (apdu.data.size() != 2) return SimResponse::Status(kSwWrongData);
  // Two bytes name a file or directory directly below the current one.
  SimFile* file = df->Child(static_cast<u16>(apdu.data[0] << 8 | apdu.data[1]));
  if (!file) return SimResponse::Status(kSwFileNotFound);
  RemoveFile(file);
  return SimResponse::Status(kSwOk);
}

// Returns two bytes for each child's identifier: P2 01 lists directories, 00 and 02 the other
// files. An empty directory answers 9000 without data.
SimResponse Pkcs15Sim::ListCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 > 2) return SimResponse::Status(kSwWrongP1P2);
  const bool directories = apdu.p2 == 1;
  Bytes out;
  for (const auto& child : Files().CurrentDf()->children) {
    if (child->dedicated != directories) continue;
    out.push_back(static_cast<u8>(child->id >> 8));
    out.push_back(static_cast<u8>(child->id));
  }
  return Answer(std::move(out), apdu);
}

// Key import (9A 00) and generation (92 00) into the current key file.
SimResponse Pkcs15Sim::KeyCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  SimFile* file = const_cast<SimFile*>(Files().CurrentEf());
  if (!file) return SimResponse::Status(kSwNoCurrentEf);
  FileInfo& info = Info(file);
  // The file must have been created as a key file; a plain data file cannot take a key.
  if (info.descriptor != kDescriptorKeyFile && info.descriptor != 0x08)
    return SimResponse::Status(kSwConditions);
  const Bytes& d = apdu.data;
  size_t at = 2;
  // Bit-length-prefixed numbers, big-endian.
  auto number = [&](Bytes* out) {
    // Reads a two-byte bit count and as many whole bytes as it needs: 00 11 01 00 01 is 17 bits in
    // 3 bytes. A zero count or one that runs past the data fails.
    if (at + 2 > d.size()) return false;
    const size_t bits = static_cast<size_t>(d[at] << 8 | d[at + 1]);
    const size_t n = (bits + 7) / 8;
    at += 2;
    if (!n || at + n > d.size()) return false;
    out->assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  // The data start with the operation, 00 and the modulus size in bits; the exponent follows, and
  // for an import p and q.
  if (d.size() < 4 || d[1] != 0x00 || (d[0] != 0x9A && d[0] != 0x92))
    return SimResponse::Status(kSwWrongData);
  const u32 bits = static_cast<u32>(d[2] << 8 | d[3]);
  at = 4;
  Bytes e;
  if (!number(&e) || e.size() > 4) return SimResponse::Status(kSwWrongData);
  auto key = std::make_shared<Key>();
  key->pinReference = info.keyPin;
  if (d[0] == 0x92) {
    if (bits != 512 && bits != 768 && bits != 1024 && bits != 2048) return SimResponse::Status(kSwWrongData);
    key->pkey = RsaGenerate(bits, e);
  } else {
    Bytes p;
    Bytes q;
    if (!number(&p) || !number(&q) || at != d.size()) return SimResponse::Status(kSwWrongData);
    key->pkey = RsaFromPrimes(e, p, q);
    // The primes are wiped from these copies once the key is built.
    std::fill(p.begin(), p.end(), 0);
    std::fill(q.begin(), q.end(), 0);
    // The product can be shorter than announced: two 512-bit primes may give a modulus of 1023
    // bits, which is refused for 1024.
    if (key->pkey && static_cast<u32>(EVP_PKEY_get_bits(key->pkey)) != bits)
      return SimResponse::Status(kSwWrongData);
  }
  if (!key->pkey) return SimResponse::Status(kSwWrongData);
  // Stored after all checks have passed, so a failed command keeps the file's earlier key.
  keys_[file] = key;
  // An environment set for the old key must be set again.
  if (environment_.key == file) environment_ = Environment{};
  return SimResponse::Status(kSwOk);
}

// PIN objects: class 1 a PIN with its unblocking value, class 2 the key of
// EXTERNAL AUTHENTICATE; other classes are kept by no one.
SimResponse Pkcs15Sim::PutDataCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0x01) return SimResponse::Status(kSwWrongP1P2);
  const Bytes& d = apdu.data;
  if (apdu.p2 == 0x01) {
    // One byte of reference, 8 of PIN and 8 of unblocking value make 17. Two optional bytes give
    // the tries for each; a missing or zero one means 3.
    if (d.size() < 17) return SimResponse::Status(kSwWrongLength);
    SetPin(d[0], Bytes(d.begin() + 1, d.begin() + 9), d.size() > 17 && d[17] ? d[17] : 3);
    SetPuk(d[0], Bytes(d.begin() + 9, d.begin() + 17), d.size() > 18 && d[18] ? d[18] : 3);
  } else if (apdu.p2 == 0x02) {
    if (d.size() < 17) return SimResponse::Status(kSwWrongLength);
    // The first byte is skipped. The 16 bytes after it select two-key triple DES in DesCbcEncrypt.
    SetExternalKey(Bytes(d.begin() + 1, d.begin() + 17));
  }
  return SimResponse::Status(kSwOk);
}

// 80 DA 01 P2: the raw private-key operation on the selected key, the input
// in one command (P2 00) or two (01, then 02); the result waits for GET
// RESPONSE.
SimResponse Pkcs15Sim::CosmopolIcRsa(const SimApdu& apdu) {
  if (apdu.p1 != 0x01 || apdu.p2 > 2) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.p2 == 0x01) {
    // A 2048-bit input of 256 bytes exceeds the 255 a short command can carry, hence the two
    // parts. The first waits here until P2 02 or a reset.
    rsaFirstPart_ = apdu.data;
    return SimResponse::Status(kSwOk);
  }
  Bytes input = apdu.data;
  if (apdu.p2 == 0x02) {
    input.insert(input.begin(), rsaFirstPart_.begin(), rsaFirstPart_.end());
    rsaFirstPart_.clear();
  }
  const Key* key = KeyOf(Files().CurrentEf());
  if (!key) return SimResponse::Status(kSwConditions);
  if (!KeyUsable(*key)) return SimResponse::Status(kSwSecurity);
  if (input.size() > key->Bytes()) return SimResponse::Status(kSwWrongLength);
  // Leading zeros bring a short input to the modulus length without changing its value.
  input.insert(input.begin(), key->Bytes() - input.size(), 0);
  Bytes result;
  if (!key->Raw(true, input, &result)) return SimResponse::Status(kSwWrongData);
  SimApdu noLe = apdu;
  // Without Le the result is held back whole: 128 bytes answer 6180, 256 bytes 6100.
  noLe.hasLe = false;
  return Answer(std::move(result), noLe);
}

// Sends commands outside the registered handlers to the family's own set. The CardOS modes take
// all of them, whatever the class; the others accept class 80 alone.
SimResponse Pkcs15Sim::HandleProprietary(const SimApdu& apdu) {
  if (IsCardOs()) return CardOsSecured(apdu);
  if (apdu.cla != 0x80) return SimResponse::Status(kSwClaNotSupported);
  if (mode_ == Mode::SetCos44) {
    if (apdu.ins == kInsList) return ListCommand(apdu);
    return SimResponse::Status(kSwInsNotSupported);
  }
  switch (apdu.ins) {
    case kInsCosmoChange:
      // Same data layout and counters as the interindustry command, so both share one method.
      return ChangeReference(apdu);
    case kInsCosmoUnblock:
      return ResetRetryCounter(apdu);
    case kInsCosmoRsa:
      return CosmopolIcRsa(apdu);
    default:
      return SimResponse::Status(kSwInsNotSupported);
  }
}
