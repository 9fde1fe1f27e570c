#include "sim/IdPrimeSim.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "sim/IdPrimeSimKeySlot.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwConditions = 0x6985;
constexpr u16 kSwBadMac = 0x6988;
constexpr u16 kSwNoSession = 0x6882;

Bytes Random(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

void PutLength(Bytes* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<u8>(length));
  } else if (length < 0x100) {
    out->push_back(0x81);
    out->push_back(static_cast<u8>(length));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<u8>(length >> 8));
    out->push_back(static_cast<u8>(length));
  }
}

void PutTlv(Bytes* out, u32 tag, const Bytes& value) {
  if (tag > 0xFF) out->push_back(static_cast<u8>(tag >> 8));
  out->push_back(static_cast<u8>(tag));
  PutLength(out, value.size());
  Append(out, value);
}

// One TLV at *at: tag, value start and length; false past the end.
bool ReadTlv(const Bytes& in, size_t end, size_t* at, u32* tag, size_t* value, size_t* length) {
  if (*at >= end) return false;
  u32 t = in[(*at)++];
  if ((t & 0x1F) == 0x1F) {
    if (*at >= end) return false;
    t = t << 8 | in[(*at)++];
  }
  if (*at >= end) return false;
  size_t n = in[(*at)++];
  if (n == 0x81 || n == 0x82) {
    const size_t bytes = n - 0x80;
    if (*at + bytes > end) return false;
    n = bytes == 1 ? in[*at] : (size_t{in[*at]} << 8 | in[*at + 1]);
    *at += bytes;
  } else if (n > 0x80) {
    return false;
  }
  if (n > end - *at) return false;
  *tag = t;
  *value = *at;
  *length = n;
  *at += n;
  return true;
}

Bytes Pad(Bytes data, u32 block) {
  data.push_back(0x80);
  while (data.size() % block) data.push_back(0);
  return data;
}

bool Unpad(Bytes* data) {
  while (!data->empty() && data->back() == 0) data->pop_back();
  if (data->empty() || data->back() != 0x80) return false;
  data->pop_back();
  return true;
}

Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

const EVP_MD* DigestForSize(size_t n) {
  if (n >= 64) return EVP_sha512();
  if (n >= 48) return EVP_sha384();
  return EVP_sha256();
}

// ECB or CBC (zero or given IV), no padding.
Bytes Crypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  Bytes out(in.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Bytes Des1(const Bytes& key8, const Bytes& block, bool encrypt) {
  Bytes key(key8);
  Append(&key, key8);
  return Crypt(EVP_des_ede_ecb(), key, {}, block, encrypt);
}

Bytes Cmac(const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[16];
  std::strcpy(cipher, key.size() == 32 ? "AES-256-CBC" : "AES-128-CBC");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  Bytes out(16);
  size_t n = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// ISO/IEC 9797-1 MAC algorithm 3 over whole blocks.
Bytes RetailMac(const Bytes& key, const Bytes& data) {
  const Bytes k1(key.begin(), key.begin() + 8);
  const Bytes k2(key.begin() + 8, key.begin() + 16);
  Bytes chain(8, 0);
  for (size_t at = 0; at < data.size(); at += 8) {
    for (size_t i = 0; i < 8; ++i) chain[i] ^= data[at + i];
    chain = Des1(k1, chain, true);
  }
  return Des1(k1, Des1(k2, chain, false), true);
}

Bytes Reverse(Bytes in) {
  std::reverse(in.begin(), in.end());
  return in;
}

// ---- EC with OpenSSL --------------------------------------------------------------

struct PKey {
  EVP_PKEY* key = nullptr;
  PKey() = default;
  explicit PKey(EVP_PKEY* k) : key(k) {}
  ~PKey() { EVP_PKEY_free(key); }
  PKey(const PKey&) = delete;
  PKey& operator=(const PKey&) = delete;
  void Reset(EVP_PKEY* k) {
    EVP_PKEY_free(key);
    key = k;
  }
};

EVP_PKEY* Generate(const std::string& curve) { return EVP_EC_gen(curve.c_str()); }

Bytes PublicPoint(EVP_PKEY* key) {
  Bytes out(200);
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n);
  out.resize(n);
  return out;
}

Bytes PrivateValue(EVP_PKEY* key, size_t width) {
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  Bytes out(width);
  BN_bn2binpad(d, out.data(), static_cast<int>(width));
  BN_clear_free(d);
  return out;
}

EVP_PKEY* FromPoint(const std::string& curve, const Bytes& point) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(make) != 1 || EVP_PKEY_fromdata(make, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(make);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return key;
}

Bytes Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t n = 0;
  Bytes out;
  if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &n) == 1) {
    out.resize(n);
    if (EVP_PKEY_derive(ctx, out.data(), &n) != 1) out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Bytes SignRaw(EVP_PKEY* key, const Bytes& message, size_t width) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes der;
  if (EVP_DigestSignInit(ctx, nullptr, DigestForSize(width), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, message.data(), message.size()) == 1) {
    der.resize(n);
    EVP_DigestSign(ctx, der.data(), &n, message.data(), message.size());
    der.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  const u8* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Bytes out(2 * width);
  if (sig) {
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(width));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + width, static_cast<int>(width));
    ECDSA_SIG_free(sig);
  }
  return out;
}

bool VerifyRaw(EVP_PKEY* key, const Bytes& message, const u8* signature, size_t width) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature, static_cast<int>(width), nullptr),
                 BN_bin2bn(signature + width, static_cast<int>(width), nullptr));
  u8* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      derLength > 0 && EVP_DigestVerifyInit(ctx, nullptr, DigestForSize(width), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, der, static_cast<size_t>(derLength), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// p, a, b, 04 Gx Gy and the order, each of the byte size.
Bytes Domain(const std::string& curve, size_t width) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve.c_str()));
  BIGNUM* p = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  EC_GROUP_get_curve(group, p, a, b, nullptr);
  Bytes out;
  for (BIGNUM* number : {p, a, b}) {
    Bytes value(width);
    BN_bn2binpad(number, value.data(), static_cast<int>(width));
    Append(&out, value);
  }
  Bytes g(1 + 2 * width);
  EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, g.data(), g.size(),
                     nullptr);
  Append(&out, g);
  Bytes order(width);
  BN_bn2binpad(EC_GROUP_get0_order(group), order.data(), static_cast<int>(width));
  Append(&out, order);
  BN_free(p);
  BN_free(a);
  BN_free(b);
  EC_GROUP_free(group);
  return out;
}

Bytes CurveOid(const std::string& curve) {
  ASN1_OBJECT* object = OBJ_nid2obj(OBJ_sn2nid(curve.c_str()));
  Bytes out(static_cast<size_t>(OBJ_length(object)));
  std::memcpy(out.data(), OBJ_get0_data(object), out.size());
  return out;
}

}  // namespace

struct IdPrimeSim::Ec {
  std::string curve = "prime256v1";
  size_t width = 32;
  PKey ca;
  PKey stranger;
  PKey chip;
  PKey ephemeral;
  Bytes hostEphemeralX;
  Bytes cardEphemeralX;
  PKey terminal;
  Bytes terminalId;
  bool terminalAuthenticated = false;
  u32 issued = 0;
  Bytes authority = {'S', 'I', 'M', 'C', 'A', '0', '0', '1'};
};

// ---- identity -------------------------------------------------------------------------

IdPrimeSim::Bytes IdPrimeSim::MdAtr() {
  return {0x3B, 0xFF, 0x96, 0x00, 0x00, 0x81, 0x31, 0x80, 0x43, 0x80, 0x31, 0x80, 0x65,
          0xB0, 0x84, 0x56, 0x51, 0x10, 0x12, 0x0F, 0xFE, 0x82, 0x90, 0x00, 0x9C};
}

IdPrimeSim::Bytes IdPrimeSim::Md830Atr() {
  return {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
          0x84, 0x56, 0x51, 0x10, 0x12, 0x0F, 0xFE, 0x82, 0x90, 0x00};
}

IdPrimeSim::Bytes IdPrimeSim::SisAtr() {
  Bytes atr = {0x3B, 0xFF, 0x96, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x43, 0x80, 0x31, 0x80,
               0x65, 0xB0, 0x85, 0x03, 0x00, 0x11, 0x12, 0x02, 0xF0, 0x82, 0x90, 0x00};
  u8 check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

IdPrimeSim::Bytes IdPrimeSim::MdAid() {
  return {0xA0, 0x00, 0x00, 0x00, 0x18, 0x80, 0x00, 0x00, 0x00, 0x06, 0x62, 0x41, 0x51};
}
IdPrimeSim::Bytes IdPrimeSim::MdAlternativeAid() {
  return {0xA0, 0x00, 0x00, 0x00, 0x18, 0x80, 0x00, 0x00, 0x00, 0x06, 0x62, 0x40, 0x51};
}
IdPrimeSim::Bytes IdPrimeSim::SisAid() {
  return {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0C, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
}

IdPrimeSim::IdPrimeSim(Bytes atr) : CardSim(atr), ec_(std::make_unique<Ec>()) {
  isSis_ = atr == SisAtr();
  isP15_ = atr == P15Atr();
  chipSerial_ = {0x47, 0x91, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  cardSerial_ = {0x02, 0x31, 0x75, 0x00, 0x1A, 0x2B, 0x3C, 0x4D};
  files_[0x0001] = File{cardSerial_, 0x00, 0xFF};
  // The serial number file (its last 8 bytes) and the model entries.
  Bytes serialFile(8, 0x00);
  Append(&serialFile, cardSerial_);
  files_[0x0201] = File{serialFile, 0x00, 0xFF};
  Bytes models = {0x01, 0x80, 0x00, 0x11, 0x02, 0x03, 'N', '/', 'A', 0x80, 0x00, 0x11, 0x01, 0x0E};
  for (char c : std::string("IDPrime MD 840")) models.push_back(static_cast<u8>(c));
  files_[0x0025] = File{models, 0x00, 0xFF};
  SetCurve("prime256v1");
  for (u8 ins : {0xA4, 0xB0, 0xD6, 0xCA, 0xCB, 0x20, 0x24, 0x2C, 0x22, 0x84, 0x86, 0x2A, 0x82, 0x88, 0xC0, 0xDB, 0x46, 0xEB, 0xED, 0xE0, 0xE4}) {
    SetHandler(ins, [this](const SimApdu& apdu) { return Inner(apdu, false); });
  }
}

IdPrimeSim::~IdPrimeSim() = default;

void IdPrimeSim::AddFile(u16 fid, Bytes content, u8 readCondition, u8 updateCondition) {
  files_[fid] = File{std::move(content), readCondition, updateCondition};
}

void IdPrimeSim::SetPin(u8 reference, const std::string& value, const std::string& puk, u8 tries) {
  pins_[reference] = Pin{value, puk, tries, 3, false};
}

void IdPrimeSim::SetCurve(const std::string& curve) {
  ec_->curve = curve;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve.c_str()));
  ec_->width = static_cast<size_t>((EC_GROUP_get_degree(group) + 7) / 8);
  EC_GROUP_free(group);
  ec_->ca.Reset(Generate(curve));
  ec_->stranger.Reset(Generate(curve));
  ec_->chip.Reset(Generate(curve));
}

std::string IdPrimeSim::ChipKeyHex() const {
  const Bytes point = PublicPoint(ec_->chip.key);
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 1; i < point.size(); ++i) {
    out.push_back(kDigits[point[i] >> 4]);
    out.push_back(kDigits[point[i] & 15]);
  }
  return out;
}

void IdPrimeSim::SetAuthorityReference(const Bytes& reference) { ec_->authority = reference; }

IdPrimeSim::TerminalIssue IdPrimeSim::IssueTerminal(bool trusted) {
  PKey terminal(Generate(ec_->curve));
  const Bytes point = PublicPoint(terminal.key);
  Bytes keyBody;
  PutTlv(&keyBody, 0x06, CurveOid(ec_->curve));
  PutTlv(&keyBody, 0x86, point);
  Bytes holder = {'T', 'E', 'R', 'M', 'I', 'N', 'A', 'L',
                  'I', 'D', 'P', 'R', 'S', 'I', 'M', static_cast<u8>('0' + (++ec_->issued % 10))};
  Bytes body;
  PutTlv(&body, 0x5F29, {0x00});
  PutTlv(&body, 0x42, ec_->authority);
  PutTlv(&body, 0x7F49, keyBody);
  PutTlv(&body, 0x5F20, holder);
  PutTlv(&body, 0x5F25, {0x02, 0x06, 0x01, 0x02, 0x00, 0x01});
  PutTlv(&body, 0x5F24, {0x03, 0x06, 0x01, 0x02, 0x00, 0x01});
  Bytes signedPart;
  PutTlv(&signedPart, 0x7F4E, body);
  const Bytes signature = SignRaw(trusted ? ec_->ca.key : ec_->stranger.key, signedPart, ec_->width);
  Bytes inner = signedPart;
  PutTlv(&inner, 0x5F37, signature);
  Bytes certificate;
  PutTlv(&certificate, 0x7F21, inner);
  TerminalIssue issue;
  static const char* kDigits = "0123456789ABCDEF";
  for (u8 b : certificate) {
    issue.certificateHex.push_back(kDigits[b >> 4]);
    issue.certificateHex.push_back(kDigits[b & 15]);
  }
  issue.privateKey = PrivateValue(terminal.key, ec_->width);
  issue.publicKey.assign(point.begin() + 1, point.end());
  return issue;
}

IdPrimeSim::Bytes IdPrimeSim::Cplc() const {
  Bytes cplc = {0x9F, 0x7F, 0x2A};
  Bytes data(42, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(0x40 + i);
  // Answer bytes 13 to 20: the chip serial.
  std::copy(chipSerial_.begin(), chipSerial_.end(), data.begin() + 10);
  if (osReleaseLevel_ >= 0) {
    data[8] = static_cast<u8>(osReleaseLevel_ >> 8);
    data[9] = static_cast<u8>(osReleaseLevel_);
  }
  Append(&cplc, data);
  return cplc;
}

void IdPrimeSim::PowerOn() {
  CardSim::PowerOn();
  EndSession();
  applicationSelected_ = false;
  for (auto& pin : pins_) pin.second.verified = false;
}

void IdPrimeSim::Reset() {
  CardSim::Reset();
  EndSession();
  applicationSelected_ = false;
  for (auto& pin : pins_) pin.second.verified = false;
}

void IdPrimeSim::EndSession() {
  session_ = Session::None;
  pending_ = Session::None;
  encKey_.clear();
  macKey_.clear();
  counter_.clear();
  ec_->terminalAuthenticated = false;
}

// ---- secure messaging -----------------------------------------------------------------

void IdPrimeSim::Increment() {
  const size_t block = Block();
  for (size_t i = block; i-- > 0;) {
    if (++counter_[i] != 0) break;
  }
}

IdPrimeSim::Bytes IdPrimeSim::Mac(const Bytes& key, const Bytes& input) const {
  const Bytes padded = Pad(input, Block());
  if (Block() == 16) return Cmac(key, padded);
  return RetailMac(key, padded);
}

IdPrimeSim::Bytes IdPrimeSim::AuthMac(const Bytes& key, const Bytes& input) const {
  if (!isP15_) return Mac(key, input);
  const Bytes whole(input.begin(),
                    input.begin() + static_cast<std::ptrdiff_t>(input.size() / Block() * Block()));
  return Block() == 16 ? Cmac(key, whole) : RetailMac(key, whole);
}

bool IdPrimeSim::Cipher(const Bytes& key, Bytes* data, bool encrypt) const {
  if (data->size() % Block()) return false;
  if (Block() == 16) {
    const EVP_CIPHER* ecb = key.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
    const EVP_CIPHER* cbc = key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    const Bytes iv = Crypt(ecb, key, {}, Bytes(counter_.begin(), counter_.begin() + 16), true);
    *data = Crypt(cbc, key, iv, *data, encrypt);
  } else {
    *data = Crypt(EVP_des_ede_cbc(), key, Bytes(8, 0), *data, encrypt);
  }
  return true;
}

SimResponse IdPrimeSim::HandleProprietary(const SimApdu& apdu) {
  if ((apdu.cla & 0x0C) == 0x0C) return HandleSecureMessaging(apdu);
  return Inner(apdu, false);
}

SimResponse IdPrimeSim::HandleSecureMessaging(const SimApdu& apdu) {
  if (session_ == Session::None || counter_.empty()) return SimResponse::Status(kSwNoSession);
  const u32 block = Block();
  Increment();
  const Bytes& in = apdu.data;
  const u8* cryptogram = nullptr;
  size_t cryptogramLength = 0;
  bool odd = false;
  u32 le = 0;
  bool hasLe = false;
  size_t macAt = 0;
  const u8* mac = nullptr;
  for (size_t at = 0; at < in.size();) {
    const size_t start = at;
    u32 tag = 0;
    size_t value = 0;
    size_t length = 0;
    if (!ReadTlv(in, in.size(), &at, &tag, &value, &length)) break;
    if (tag == 0x8E && length == block && at == in.size()) {
      macAt = start;
      mac = in.data() + value;
    } else if (tag == 0x87 && length > 1 && in[value] == 0x01) {
      cryptogram = in.data() + value + 1;
      cryptogramLength = length - 1;
    } else if (tag == 0x85) {
      cryptogram = in.data() + value;
      cryptogramLength = length;
      odd = true;
    } else if (tag == 0x97 && length == 1) {
      hasLe = true;
      le = in[value] ? in[value] : 256;
    }
  }
  Bytes header = {static_cast<u8>(apdu.cla & ~0x10), apdu.ins, apdu.p1, apdu.p2, 0x80};
  header.resize(block, 0);
  Bytes input = counter_;
  input.resize(block);
  Append(&input, header);
  input.insert(input.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(macAt));
  if (!mac || Mac(macKey_, input) != Bytes(mac, mac + block)) {
    ++badMacs_;
    EndSession();
    return SimResponse::Status(kSwBadMac);
  }
  (void)odd;
  SimApdu plain = apdu;
  plain.cla = static_cast<u8>(apdu.cla & ~0x0C);
  plain.data.clear();
  if (cryptogram) {
    Bytes data(cryptogram, cryptogram + cryptogramLength);
    if (!Cipher(encKey_, &data, false) || !Unpad(&data)) {
      EndSession();
      return SimResponse::Status(kSwWrongData);
    }
    plain.data = data;
  }
  plain.hasLe = hasLe;
  plain.le = le;
  lastPlain_ = {plain.cla, plain.ins, plain.p1, plain.p2};
  Append(&lastPlain_, plain.data);
  Bytes nextCounter;
  SimResponse answer = Inner(plain, true);
  if (session_ == Session::None) return answer;
  if (answer.sw == kSwOk && plain.ins == 0x88 && ec_->terminalAuthenticated) {
    // After chip authentication the counter starts from both randoms.
    nextCounter = challenge_;
    Append(&nextCounter, plain.data);
  }
  Increment();
  Bytes objects;
  if (!answer.data.empty()) {
    Bytes data = Pad(answer.data, block);
    Cipher(encKey_, &data, true);
    Bytes value = {0x01};
    Append(&value, data);
    PutTlv(&objects, 0x87, value);
  }
  PutTlv(&objects, 0x99, {static_cast<u8>(answer.sw >> 8), static_cast<u8>(answer.sw)});
  Bytes macInput = counter_;
  macInput.resize(block);
  Append(&macInput, objects);
  PutTlv(&objects, 0x8E, Mac(macKey_, macInput));
  if (!nextCounter.empty()) counter_ = nextCounter;
  if (objects.size() > 256) {
    // The protected answer in parts, the rest behind GET RESPONSE.
    pendingAnswer_.assign(objects.begin() + 256, objects.end());
    objects.resize(256);
    const size_t rest = pendingAnswer_.size();
    return SimResponse{objects, static_cast<u16>(0x6100 | (rest >= 256 ? 0 : rest))};
  }
  return SimResponse{objects, answer.sw};
}

// ---- commands -----------------------------------------------------------------------------

SimResponse IdPrimeSim::Inner(const SimApdu& apdu, bool wasProtected) {
  currentProtected_ = wasProtected;
  switch (apdu.ins) {
    case 0xA4:
      return Select(apdu);
    case 0xB0:
      return ReadBinary(apdu, wasProtected);
    case 0xD6:
      return UpdateBinary(apdu, wasProtected);
    case 0xCA:
      return GetData(apdu);
    case 0xCB:
      return GetDataObject(apdu);
    case 0x20:
      return Verify(apdu);
    case 0x24:
      return ChangeReference(apdu);
    case 0x2C:
      return ResetRetryCounter(apdu);
    case 0x84:
      return Challenge();
    case 0x22:
      if (apdu.p1 == 0x41 && (apdu.p2 == 0xB6 || apdu.p2 == 0xB8) && apdu.data.size() == 6 &&
          apdu.data[0] == 0x80 && apdu.data[3] == 0x84)
        return KeyEnvironment(apdu);
      return ManageEnvironment(apdu);
    case 0xDB:
      return PutKeyData(apdu, wasProtected);
    case 0xE0:
      return CreateFile(apdu);
    case 0xE4:
      return DeleteFile();
    case 0x46:
      return GenerateKey(apdu);
    case 0xEB:
    case 0xED:
      return EraseKey(apdu);
    case 0x86:
      return GeneralAuthenticate(apdu);
    case 0x2A:
      if ((apdu.p1 == 0x90 && apdu.p2 == 0xA0) || (apdu.p1 == 0x9E && apdu.p2 == 0x9A) ||
          (apdu.p1 == 0x80 && (apdu.p2 == 0x86 || apdu.p2 == 0x84)))
        return KeyOperation(apdu);
      return wasProtected ? VerifyCertificate(apdu) : SimResponse::Status(kSwConditions);
    case 0x82:
      if (apdu.cla & 0x80) return MutualExternal(apdu);
      if (apdu.p1 == 0x00 && apdu.p2 == 0x31) return AdminExternal(apdu);
      return wasProtected ? TerminalExternal(apdu) : SimResponse::Status(kSwConditions);
    case 0x88:
      return wasProtected ? InternalAuthenticate(apdu) : SimResponse::Status(kSwConditions);
    case 0xC0: {
      if (pendingAnswer_.empty()) return SimResponse::Status(kSwConditions);
      Bytes part = std::move(pendingAnswer_);
      pendingAnswer_.clear();
      const size_t n = std::min<size_t>(apdu.hasLe && apdu.le ? apdu.le : 256, part.size());
      if (n < part.size()) pendingAnswer_.assign(part.begin() + static_cast<std::ptrdiff_t>(n), part.end());
      part.resize(n);
      const size_t rest = pendingAnswer_.size();
      return SimResponse{part, rest ? static_cast<u16>(0x6100 | (rest >= 256 ? 0 : rest)) : kSwOk};
    }
    default:
      return SimResponse::Status(kSwInsNotSupported);
  }
}

SimResponse IdPrimeSim::Select(const SimApdu& apdu) {
  if (apdu.p1 == 0x04) {
    const Bytes& aid = apdu.data;
    // A partial name (at least the 11 bytes every MD AID shares) selects
    // the MD application too, as the card answers it.
    const Bytes full = MdAid();
    const Bytes md11(full.begin(), full.begin() + 11);
    const bool partial = aid == md11 && !alternativeOnly_;
    const bool md = !isSis_ && !isP15_ &&
                    ((aid == MdAid() && !alternativeOnly_) || aid == MdAlternativeAid() || partial);
    const bool sis = (isSis_ && aid == SisAid()) || (isP15_ && aid == P15Aid());
    const Bytes manager = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x43, 0x4D, 0x00};
    if (aid == manager) {
      applicationSelected_ = false;
      return SimResponse::Status(kSwOk);
    }
    if (!md && !sis) return SimResponse::Status(kSwFileNotFound);
    applicationSelected_ = true;
    current_ = 0;
    return SimResponse::Status(kSwOk);
  }
  if (apdu.data.size() < 2 || apdu.data.size() % 2) return SimResponse::Status(kSwWrongP1P2);
  const u16 fid = static_cast<u16>(apdu.data[apdu.data.size() - 2] << 8 | apdu.data.back());
  if (fid == 0x3F00) {
    current_ = 0;
    return SimResponse::Status(kSwOk);
  }
  auto file = files_.find(fid);
  if (file == files_.end() || !applicationSelected_) return SimResponse::Status(kSwFileNotFound);
  current_ = fid;
  const u16 size = static_cast<u16>(file->second.content.size());
  Bytes body;
  PutTlv(&body, 0x80, {static_cast<u8>(size >> 8), static_cast<u8>(size)});
  PutTlv(&body, 0x81, {static_cast<u8>(size >> 8), static_cast<u8>(size)});
  PutTlv(&body, 0x82, {0x01});
  PutTlv(&body, 0x83, {static_cast<u8>(fid >> 8), static_cast<u8>(fid)});
  PutTlv(&body, 0x8C, {0x03, file->second.updateCondition, file->second.readCondition});
  Bytes fcp;
  PutTlv(&fcp, 0x62, body);
  return SimResponse{fcp, kSwOk};
}

bool IdPrimeSim::Allowed(u8 condition, bool wasProtected, bool update) const {
  if (condition == 0x00) return true;
  if (condition == 0xFF) return false;
  if (condition & 0x40) {
    if (session_ == Session::None) return false;
    if (session_ == Session::Ecc && !ec_->terminalAuthenticated) return false;
    if (update && !wasProtected) return false;
  }
  if (condition & 0x10) {
    bool verified = false;
    for (const auto& pin : pins_)
      verified = verified || ((pin.first & 0x0F) == (condition & 0x0F) && pin.second.verified);
    if (!verified) return false;
  }
  return true;
}

SimResponse IdPrimeSim::ReadBinary(const SimApdu& apdu, bool wasProtected) {
  auto file = files_.find(current_);
  if (!current_ || file == files_.end()) return SimResponse::Status(kSwNoCurrentEf);
  if (!Allowed(file->second.readCondition, wasProtected, false)) return SimResponse::Status(kSwSecurity);
  const size_t offset = static_cast<size_t>(apdu.p1 << 8 | apdu.p2);
  const Bytes& content = file->second.content;
  if (offset > content.size()) return SimResponse::Status(kSwWrongOffset);
  const size_t n = std::min<size_t>(apdu.hasLe ? apdu.le : 256, content.size() - offset);
  SimResponse out;
  out.data.assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                  content.begin() + static_cast<std::ptrdiff_t>(offset + n));
  out.sw = apdu.hasLe && n < apdu.le && apdu.le != 256 ? kSwEndOfFile : kSwOk;
  return out;
}

SimResponse IdPrimeSim::UpdateBinary(const SimApdu& apdu, bool wasProtected) {
  auto file = files_.find(current_);
  if (!current_ || file == files_.end()) return SimResponse::Status(kSwNoCurrentEf);
  if (!Allowed(file->second.updateCondition, wasProtected, true)) return SimResponse::Status(kSwSecurity);
  const size_t offset = static_cast<size_t>(apdu.p1 << 8 | apdu.p2);
  Bytes& content = file->second.content;
  if (offset + apdu.data.size() > content.size()) return SimResponse::Status(kSwWrongLength);
  std::copy(apdu.data.begin(), apdu.data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::GetData(const SimApdu& apdu) {
  const u16 tag = static_cast<u16>(apdu.p1 << 8 | apdu.p2);
  if (tag == 0x9F7F) return SimResponse{Cplc(), kSwOk};
  if (tag == 0xDF30) {
    Bytes out = {0xDF, 0x30, static_cast<u8>(versionText_.size())};
    out.insert(out.end(), versionText_.begin(), versionText_.end());
    return SimResponse{out, kSwOk};
  }
  return AppletData(tag);
}

SimResponse IdPrimeSim::GetDataObject(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (apdu.p1 != 0x00 || apdu.p2 != 0xFF) return SimResponse::Status(kSwWrongP1P2);
  if (d.size() == 5 && d[0] == 0x7B && d[2] == 0x80) {
    // The PIN of a number: its reference.
    const u8 reference = static_cast<u8>(0x10 + (d[4] & 0x0F));
    if (!pins_.count(reference)) return SimResponse::Status(0x6A88);
    return SimResponse{{0x7B, 0x08, 0xA4, 0x06, 0x83, 0x01, reference, 0x95, 0x01, 0x08}, kSwOk};
  }
  if (d.size() >= 8 && d[0] == 0xB6 && d[1] == 0x03 && d[2] == 0x83 && d[3] == 0x01) return GetKeyData(apdu);
  if (d.size() == 10 && d[0] == 0xA6 && d[1] == 0x03 && d[2] == 0x83 && d[3] == 0x01)
    return KeyCurveComponent(apdu);
  if (d.size() >= 5 && d[0] == 0xA0 && d[2] == 0x83 && d[3] == 0x01) {
    auto pin = pins_.find(d[4]);
    if (pin == pins_.end()) return SimResponse::Status(0x6A88);
    Bytes out = {0xA0,
                 0x14,
                 0x83,
                 0x01,
                 d[4],
                 0x8C,
                 0x04,
                 0x01,
                 0x02,
                 0x03,
                 0x04,
                 0xDF,
                 0x21,
                 0x04,
                 pin->second.tries,
                 pin->second.maximum,
                 0x00,
                 0x00,
                 0xDF,
                 0x27,
                 0x01,
                 0x01};
    return SimResponse{out, kSwOk};
  }
  return SimResponse::Status(kSwWrongData);
}

SimResponse IdPrimeSim::Verify(const SimApdu& apdu) {
  auto pin = pins_.find(apdu.p2);
  if (pin == pins_.end()) return SimResponse::Status(0x6A88);
  Pin& p = pin->second;
  if (p.tries == 0) return SimResponse::Status(kSwBlocked);
  if (apdu.data.empty()) return SimResponse::Status(static_cast<u16>(0x63C0 | p.tries));
  if (std::string(apdu.data.begin(), apdu.data.end()) != p.value) {
    p.verified = false;
    --p.tries;
    return SimResponse::Status(p.tries ? static_cast<u16>(0x63C0 | p.tries) : kSwBlocked);
  }
  p.tries = p.maximum;
  p.verified = true;
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::ChangeReference(const SimApdu& apdu) {
  auto pin = pins_.find(apdu.p2);
  if (pin == pins_.end()) return SimResponse::Status(0x6A88);
  Pin& p = pin->second;
  if (p.tries == 0) return SimResponse::Status(kSwBlocked);
  const Bytes& d = apdu.data;
  size_t oldLength = p.value.size();
  size_t at = 0;
  if (apdu.cla & 0x80) {
    if (d.empty()) return SimResponse::Status(kSwWrongData);
    oldLength = d[0];
    at = 1;
  }
  if (d.size() < at + oldLength + 1) return SimResponse::Status(kSwWrongData);
  const std::string old(d.begin() + static_cast<std::ptrdiff_t>(at),
                        d.begin() + static_cast<std::ptrdiff_t>(at + oldLength));
  if (old != p.value) {
    --p.tries;
    return SimResponse::Status(p.tries ? static_cast<u16>(0x63C0 | p.tries) : kSwBlocked);
  }
  p.value.assign(d.begin() + static_cast<std::ptrdiff_t>(at + oldLength), d.end());
  p.tries = p.maximum;
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::ResetRetryCounter(const SimApdu& apdu) {
  if (apdu.p1 == 0x10) return AdminResetRetryCounter(apdu);
  auto pin = pins_.find(apdu.p2);
  if (pin == pins_.end()) return SimResponse::Status(0x6A88);
  Pin& p = pin->second;
  const Bytes& d = apdu.data;
  size_t pukLength = p.puk.size();
  size_t at = 0;
  if (apdu.cla & 0x80) {
    if (d.empty()) return SimResponse::Status(kSwWrongData);
    pukLength = d[0];
    at = 1;
  }
  if (d.size() < at + pukLength + 1) return SimResponse::Status(kSwWrongData);
  const std::string puk(d.begin() + static_cast<std::ptrdiff_t>(at),
                        d.begin() + static_cast<std::ptrdiff_t>(at + pukLength));
  if (puk != p.puk) return SimResponse::Status(0x63C2);
  p.value.assign(d.begin() + static_cast<std::ptrdiff_t>(at + pukLength), d.end());
  p.tries = p.maximum;
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::Challenge() {
  challenge_ = Random(8);
  return SimResponse{challenge_, kSwOk};
}

SimResponse IdPrimeSim::ManageEnvironment(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (apdu.p1 == 0x41 && apdu.p2 == 0xA4 && d.size() >= 6) {
    if (d[0] == 0x83 && d[2] == 0x02) environment_ = 2;
    if (d[0] == 0x83 && d[2] == 0x01) environment_ = 1;
    if (d[0] == 0x80 && d[2] == 0x4F) environment_ = 0x4F;
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 == 0x41 && apdu.p2 == 0xB6) return SimResponse::Status(kSwOk);
  if (apdu.p1 == 0x81 && apdu.p2 == 0xA4) {
    if (d.size() < 2 || d[0] != 0x83 || d.size() < 2u + d[1]) return SimResponse::Status(kSwWrongData);
    const Bytes id(d.begin() + 2, d.begin() + 2 + d[1]);
    return SimResponse::Status(id == ec_->terminalId && !id.empty() ? kSwOk : 0x6A88);
  }
  return SimResponse::Status(kSwWrongP1P2);
}

SimResponse IdPrimeSim::MutualExternal(const SimApdu& apdu) {
  const bool aes = environment_ == 1;
  if (environment_ != 1 && environment_ != 2) return SimResponse::Status(kSwConditions);
  const u32 block = aes ? 16 : 8;
  const size_t keyLength = aes ? 32 : 16;
  if (masterKey_.size() != keyLength || challenge_.size() != 8 || apdu.data.size() != 64 + block) {
    ++mutualFailures_;
    return SimResponse::Status(kSwSecurity);
  }
  // Static keys from the master key and the card serial: the first 8 bytes
  // of file 0001, which the host reads for them.
  Bytes s = cardSerial_;
  auto serialFile = files_.find(0x0001);
  if (serialFile != files_.end() && serialFile->second.content.size() >= 8)
    s.assign(serialFile->second.content.begin(), serialFile->second.content.begin() + 8);
  const Bytes r = Reverse(s);
  Bytes enc;
  Bytes mac;
  if (aes) {
    Bytes ss = s;
    Append(&ss, s);
    Bytes rr = r;
    Append(&rr, r);
    Bytes rs = r;
    Append(&rs, s);
    enc = Cmac(masterKey_, ss);
    Append(&enc, Cmac(masterKey_, rr));
    mac = Cmac(masterKey_, rs);
    Append(&mac, mac);
  } else {
    const Bytes m = masterKey_;
    const Bytes mr = Reverse(masterKey_);
    enc = Crypt(EVP_des_ede_ecb(), m, {}, s, true);
    Append(&enc, Crypt(EVP_des_ede_ecb(), mr, {}, s, true));
    mac = Crypt(EVP_des_ede_ecb(), m, {}, r, true);
    Append(&mac, Crypt(EVP_des_ede_ecb(), mr, {}, r, true));
  }
  const Session kind = aes ? Session::Aes : Session::Des;
  const Session saved = session_;
  session_ = kind;  // for the block size of Mac
  Bytes message(apdu.data.begin(), apdu.data.begin() + 64);
  Bytes macInput(block, 0);
  Append(&macInput, message);
  const Bytes expected = AuthMac(mac, macInput);
  session_ = saved;
  if (expected != Bytes(apdu.data.begin() + 64, apdu.data.end())) {
    ++mutualFailures_;
    return SimResponse::Status(kSwSecurity);
  }
  const Bytes plain = aes ? Crypt(EVP_aes_256_cbc(), enc, Bytes(16, 0), message, false)
                          : Crypt(EVP_des_ede_cbc(), enc, Bytes(8, 0), message, false);
  if (!std::equal(challenge_.begin(), challenge_.end(), plain.begin() + 16) ||
      !std::equal(chipSerial_.begin(), chipSerial_.end(), plain.begin() + 24)) {
    ++mutualFailures_;
    return SimResponse::Status(kSwSecurity);
  }
  const Bytes hostRandom(plain.begin(), plain.begin() + 8);
  const Bytes hostSerial(plain.begin() + 8, plain.begin() + 16);
  const Bytes hostShare(plain.begin() + 32, plain.begin() + 64);
  const Bytes cardShare = Random(32);
  Bytes answer = challenge_;
  Append(&answer, chipSerial_);
  Append(&answer, hostRandom);
  Append(&answer, hostSerial);
  Append(&answer, cardShare);
  answer = aes ? Crypt(EVP_aes_256_cbc(), enc, Bytes(16, 0), answer, true)
               : Crypt(EVP_des_ede_cbc(), enc, Bytes(8, 0), answer, true);
  session_ = kind;
  Bytes answerMac(block, 0);
  Append(&answerMac, answer);
  Append(&answer, AuthMac(mac, answerMac));
  // Session keys and counter.
  Bytes k(32);
  for (size_t i = 0; i < 32; ++i) k[i] = hostShare[i] ^ cardShare[i];
  const EVP_MD* md = aes ? EVP_sha256() : EVP_sha1();
  Bytes one = k;
  Append(&one, {0, 0, 0, 1});
  Bytes two = k;
  Append(&two, {0, 0, 0, 2});
  encKey_ = Digest(md, one);
  encKey_.resize(16);
  macKey_ = Digest(md, two);
  macKey_.resize(16);
  if (aes) {
    counter_ = challenge_;
    Append(&counter_, hostRandom);
  } else {
    counter_ = Bytes(challenge_.begin() + 4, challenge_.end());
    counter_.insert(counter_.end(), hostRandom.begin() + 4, hostRandom.end());
    counter_.resize(16, 0);
  }
  pendingAnswer_ = answer;
  return SimResponse::Status(static_cast<u16>(0x6100 | answer.size()));
}

SimResponse IdPrimeSim::GeneralAuthenticate(const SimApdu& apdu) {
  if (environment_ != 0x4F) return SimResponse::Status(kSwConditions);
  const Bytes& d = apdu.data;
  size_t at = 0;
  u32 tag = 0;
  size_t value = 0;
  size_t length = 0;
  if (!ReadTlv(d, d.size(), &at, &tag, &value, &length) || tag != 0x7C)
    return SimResponse::Status(kSwWrongData);
  size_t inner = value;
  size_t pointAt = 0;
  size_t pointLength = 0;
  if (!ReadTlv(d, value + length, &inner, &tag, &pointAt, &pointLength) || tag != 0x85) {
    return SimResponse::Status(kSwWrongData);
  }
  const Bytes point(d.begin() + static_cast<std::ptrdiff_t>(pointAt),
                    d.begin() + static_cast<std::ptrdiff_t>(pointAt + pointLength));
  const size_t n = ec_->width;
  PKey peer(point.size() == 1 + 2 * n ? FromPoint(ec_->curve, point) : nullptr);
  if (!peer.key) return SimResponse::Status(kSwWrongData);
  ec_->ephemeral.Reset(Generate(ec_->curve));
  const Bytes z = Derive(ec_->ephemeral.key, peer.key);
  if (z.size() != n) return SimResponse::Status(kSwWrongData);
  const Bytes own = PublicPoint(ec_->ephemeral.key);
  ec_->hostEphemeralX.assign(point.begin() + 1, point.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  ec_->cardEphemeralX.assign(own.begin() + 1, own.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  const size_t keyLength = n > 32 ? 32 : 16;
  Bytes one;
  Bytes two;
  if (n <= 32) {
    one = z;
    Append(&one, {0, 0, 0, 1});
    two = z;
    Append(&two, {0, 0, 0, 2});
  } else {
    one = {0, 0, 0, 1};
    Append(&one, z);
    one.push_back(0x20);
    two = {0, 0, 0, 2};
    Append(&two, z);
    two.push_back(0x20);
  }
  encKey_ = Digest(EVP_sha256(), one);
  encKey_.resize(keyLength);
  macKey_ = Digest(EVP_sha256(), two);
  macKey_.resize(keyLength);
  counter_ = Bytes(16, 0);
  counter_[15] = 1;
  session_ = Session::Ecc;
  ec_->terminalAuthenticated = false;
  ec_->terminalId.clear();
  Bytes body;
  PutTlv(&body, 0x85, own);
  Bytes out;
  PutTlv(&out, 0x7C, body);
  return SimResponse{out, kSwOk};
}

SimResponse IdPrimeSim::VerifyCertificate(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  size_t at = 0;
  u32 tag = 0;
  size_t value = 0;
  size_t length = 0;
  auto refuse = [&] {
    ++refusedCertificates_;
    return SimResponse::Status(0x6A80);
  };
  if (!ReadTlv(d, d.size(), &at, &tag, &value, &length) || tag != 0x7F21) return refuse();
  const size_t end = value + length;
  size_t pos = value;
  const size_t bodyStart = pos;
  size_t bodyValue = 0;
  size_t bodyLength = 0;
  if (!ReadTlv(d, end, &pos, &tag, &bodyValue, &bodyLength) || tag != 0x7F4E) return refuse();
  const Bytes signedPart(d.begin() + static_cast<std::ptrdiff_t>(bodyStart),
                         d.begin() + static_cast<std::ptrdiff_t>(pos));
  size_t sigAt = 0;
  size_t sigLength = 0;
  if (!ReadTlv(d, end, &pos, &tag, &sigAt, &sigLength) || tag != 0x5F37 || sigLength != 2 * ec_->width) {
    return refuse();
  }
  if (!VerifyRaw(ec_->ca.key, signedPart, d.data() + sigAt, ec_->width)) return refuse();
  Bytes point;
  Bytes holder;
  for (size_t q = bodyValue; q < bodyValue + bodyLength;) {
    size_t v = 0;
    size_t l = 0;
    if (!ReadTlv(d, bodyValue + bodyLength, &q, &tag, &v, &l)) return refuse();
    if (tag == 0x5F20)
      holder.assign(d.begin() + static_cast<std::ptrdiff_t>(v),
                    d.begin() + static_cast<std::ptrdiff_t>(v + l));
    if (tag == 0x7F49) {
      for (size_t k = v; k < v + l;) {
        size_t kv = 0;
        size_t kl = 0;
        if (!ReadTlv(d, v + l, &k, &tag, &kv, &kl)) return refuse();
        if (tag == 0x86)
          point.assign(d.begin() + static_cast<std::ptrdiff_t>(kv),
                       d.begin() + static_cast<std::ptrdiff_t>(kv + kl));
      }
    }
  }
  if (holder.size() < 8 || point.empty()) return refuse();
  ec_->terminal.Reset(FromPoint(ec_->curve, point));
  if (!ec_->terminal.key) return refuse();
  ec_->terminalId.assign(holder.end() - 8, holder.end());
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::TerminalExternal(const SimApdu& apdu) {
  const size_t n = ec_->width;
  const Bytes& d = apdu.data;
  if (!ec_->terminal.key || challenge_.size() != 8 || d.size() != 8 + 2 * n ||
      !std::equal(ec_->terminalId.begin(), ec_->terminalId.end(), d.begin())) {
    return SimResponse::Status(kSwSecurity);
  }
  Bytes message = ec_->hostEphemeralX;
  Append(&message, ec_->terminalId);
  Append(&message, challenge_);
  Append(&message, ec_->cardEphemeralX);
  Append(&message, Domain(ec_->curve, n));
  if (!VerifyRaw(ec_->terminal.key, message, d.data() + 8, n)) return SimResponse::Status(kSwSecurity);
  ec_->terminalAuthenticated = true;
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::InternalAuthenticate(const SimApdu& apdu) {
  if (!ec_->terminalAuthenticated || apdu.data.size() != 8) return SimResponse::Status(kSwConditions);
  const size_t n = ec_->width;
  const Bytes nonce = Random(8);
  Bytes message = ec_->cardEphemeralX;
  Append(&message, nonce);
  Append(&message, apdu.data);
  Append(&message, ec_->hostEphemeralX);
  Append(&message, Domain(ec_->curve, n));
  Bytes out = nonce;
  Append(&out, SignRaw(ec_->chip.key, message, n));
  return SimResponse{out, kSwOk};
}
