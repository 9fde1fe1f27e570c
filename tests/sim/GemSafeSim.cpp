#include "sim/GemSafeSim.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

namespace {

using Bytes = std::vector<u8>;

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsGetData = 0xCA;
constexpr u16 kDf = 0x1600;
constexpr u8 kPinReference = 1;
constexpr size_t kPinStored = 8;

const Bytes kAids[] = {
    {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0A, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00},
    {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0A, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00, 0x00},
    {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00, 0x00, 0x01, 0x63, 0x00, 0x01},
    {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00, 0x01, 0x63, 0x00, 0x01},
};

// Descriptor flags: the attributes present and the key's use.
constexpr u16 kId = 0x0004;
constexpr u16 kLabel = 0x0010;
constexpr u16 kValue = 0x0100;
constexpr u16 kSignKey = 0x1000;

Bytes Chunk(u8 index, const Bytes& data) {
  Bytes out;
  if (data.size() < 0x80) {
    out.push_back(static_cast<u8>(data.size()));
  } else {
    out.push_back(static_cast<u8>(0x80 | data.size() >> 8));
    out.push_back(static_cast<u8>(data.size()));
  }
  out.push_back(index);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void Record(Bytes& out, u8 type, u16 flags, u8 second, u8 key) {
  out.insert(out.end(), {type, static_cast<u8>(flags >> 8), static_cast<u8>(flags), second, key});
}

// The list behind its 2-byte length: the key container (01) and its key
// slot record (03, without attributes), then the certificate (05) and the
// key (03) descriptors, the end marker and the attribute chunks.
Bytes ObjectList(const Bytes& certificate, bool withCertificate, bool withKey) {
  Bytes body;
  if (withCertificate) {
    Record(body, 0x01, 0xFE14, 0x00, GemSafeSim::kKeyNumber);
    body.insert(body.end(), {0x03, 0xB0, 0x00, GemSafeSim::kKeyNumber});
    Record(body, 0x05, kId | kLabel | kValue | kSignKey, 0x00, GemSafeSim::kKeyNumber);
  }
  if (withKey) Record(body, 0x03, kId | kLabel | kSignKey, 0x00, GemSafeSim::kKeyNumber);
  body.push_back(0x00);
  const Bytes id = {0x45};
  const Bytes label = {'D', 'S', ' ', 'k', 'e', 'y'};
  if (withCertificate) {
    for (const Bytes& a : {id, label, certificate}) {
      const Bytes c = Chunk(1, a);
      body.insert(body.end(), c.begin(), c.end());
    }
  }
  if (withKey) {
    const u8 index = withCertificate ? 2 : 0;
    for (const Bytes& a : {id, label}) {
      const Bytes c = Chunk(index, a);
      body.insert(body.end(), c.begin(), c.end());
    }
  }
  const size_t total = body.size() + 2;
  Bytes out = {static_cast<u8>(total >> 8), static_cast<u8>(total)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes MakeCertificate(EVP_PKEY* key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x45);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>("GemSAFE Holder"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,digitalSignature");
  X509_add_ext(cert, usage, -1);
  X509_EXTENSION_free(usage);
  X509_sign(cert, key, EVP_sha256());
  u8* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

}  // namespace

std::vector<u8> GemSafeSim::DefaultAtr() {
  // A GemSAFE V1 card as it answers: OpenSC's gemsafeV1 driver knows it;
  // the card families share it with SetCOS Xpresso, so vemox is told the
  // card by an ATR assignment.
  return {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x83, 0x11, 0x48, 0xC8, 0x83, 0x00, 0x90, 0x00};
}

GemSafeSim::GemSafeSim(bool privateKey) : CardSim(DefaultAtr()) {
  // The ATR offers T=0 only.
  SetT0Behaviour(true);
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  certificate_ = MakeCertificate(key_);
  publicList_ = ObjectList(certificate_, true, !privateKey);
  const u16 df[] = {kDf};
  Files().AddDf(df);
  const u16 publicFile[] = {kDf, 0x0004};
  const u16 privateFile[] = {kDf, 0x0002};
  const u16 optionsFile[] = {kDf, 0x0003};
  Files().AddEf(publicFile, publicList_);
  Files().AddEf(privateFile, privateKey ? ObjectList(certificate_, false, true) : ObjectList({}, false, false));
  Bytes options(32, ' ');
  std::memcpy(options.data(), "GemSAFE Sim", 11);
  options.insert(options.end(), {0x02, 0x07, 0x00, 0x00});
  Files().AddEf(optionsFile, options);
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectCommand(a); });
  SetHandler(kInsVerify, [this](const SimApdu& a) { return VerifyCommand(a); });
  SetHandler(kInsMse, [this](const SimApdu& a) { return MseCommand(a); });
  SetHandler(kInsPso, [this](const SimApdu& a) { return PsoCommand(a); });
}

GemSafeSim::~GemSafeSim() { EVP_PKEY_free(key_); }

void GemSafeSim::PowerOn() {
  CardSim::PowerOn();
  std::lock_guard<std::mutex> guard(state_);
  verified_ = false;
}

void GemSafeSim::Reset() {
  CardSim::Reset();
  std::lock_guard<std::mutex> guard(state_);
  verified_ = false;
}

u8 GemSafeSim::Tries() const {
  std::lock_guard<std::mutex> guard(state_);
  return tries_;
}

SimResponse GemSafeSim::SelectCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0x04) {
    // On T=0 the file control information is asked for by P2 alone.
    SimApdu asked = apdu;
    if (apdu.p2 != 0x0C && !apdu.hasLe) {
      asked.hasLe = true;
      asked.le = 256;
    }
    SimResponse response = Select(asked);
    // The Gemalto cards give an EF's size under tag 81 as well.
    const SimFile* file = Files().Selected();
    if (response.sw == kSwOk && response.data.size() >= 2 && response.data[0] == 0x62 && file && !file->dedicated &&
        response.data.size() + 4 <= asked.le) {
      const size_t size = file->content.size();
      response.data.insert(response.data.end(), {0x81, 0x02, static_cast<u8>(size >> 8), static_cast<u8>(size)});
      response.data[1] = static_cast<u8>(response.data.size() - 2);
    }
    return response;
  }
  for (const Bytes& aid : kAids) {
    if (apdu.data != aid) continue;
    const u16 df[] = {kDf};
    return SimResponse::Status(Files().SelectPath(df, true));
  }
  return SimResponse::Status(kSwFileNotFound);
}

SimResponse GemSafeSim::VerifyCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00 || (apdu.p2 != kPinReference && apdu.p2 != 0x00)) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.data.empty()) return SimResponse::Status(static_cast<u16>(0x63C0 | tries_));
  if (tries_ == 0) return SimResponse::Status(0x6983);
  // The PIN comes padded to 8 bytes with zeros or 0xFF, as characters or
  // as BCD digits.
  Bytes given = apdu.data;
  while (!given.empty() && (given.back() == 0x00 || given.back() == 0xFF)) given.pop_back();
  Bytes bcd;
  for (size_t i = 0; i < pin_.size(); i += 2) {
    const u8 low = i + 1 < pin_.size() ? static_cast<u8>(pin_[i + 1] - '0') : 0x0F;
    bcd.push_back(static_cast<u8>((pin_[i] - '0') << 4 | low));
  }
  while (!bcd.empty() && bcd.back() == 0xFF) bcd.pop_back();
  const bool match = std::string(given.begin(), given.end()) == pin_ || given == bcd;
  if (apdu.data.size() > kPinStored || !match) {
    --tries_;
    verified_ = false;
    return SimResponse::Status(static_cast<u16>(0x63C0 | tries_));
  }
  tries_ = 3;
  verified_ = true;
  return SimResponse::Status(kSwOk);
}

// OpenSC's gemsafeV1 driver sets its environment in a form of its own,
// taken as it comes; the Gemplus family's SET for signing (41 B6) names
// the algorithm (80) and the key (84).
SimResponse GemSafeSim::MseCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 == 0x41 && apdu.p2 == 0xB6) {
    algorithm_ = 0;
    hash_.clear();
    for (size_t at = 0; at + 2 <= apdu.data.size(); at += 2 + apdu.data[at + 1]) {
      const u8 tag = apdu.data[at];
      const size_t length = apdu.data[at + 1];
      if (at + 2 + length > apdu.data.size()) return SimResponse::Status(kSwWrongData);
      if (tag == 0x80 && length == 1) algorithm_ = apdu.data[at + 2];
      if (tag == 0x84 && (length != 1 || apdu.data[at + 2] != kKeyNumber)) return SimResponse::Status(0x6A88);
    }
  }
  return SimResponse::Status(kSwOk);
}

// The digest the signing algorithm names, behind its DigestInfo prefix;
// algorithm 02 signs the block as it comes.
SimResponse GemSafeSim::PsoCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 == 0x90 && apdu.p2 == 0xA0) {
    if (apdu.data.size() < 2 || apdu.data[0] != 0x90 || apdu.data[1] != apdu.data.size() - 2) {
      return SimResponse::Status(kSwWrongData);
    }
    hash_.assign(apdu.data.begin() + 2, apdu.data.end());
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 != 0x9E || apdu.p2 != 0x9A) return SimResponse::Status(kSwWrongP1P2);
  if (!verified_) return SimResponse::Status(0x6982);
  struct Prefix {
    u8 algorithm;
    size_t digest;
    const char* hex;
  };
  static const Prefix kPrefixes[] = {
      {0x11, 16, "3020300c06082a864886f70d020505000410"},
      {0x12, 20, "3021300906052b0e03021a05000414"},
      {0x32, 28, "302d300d06096086480165030402040500041c"},
      {0x42, 32, "3031300d060960864801650304020105000420"},
      {0x52, 48, "3041300d060960864801650304020205000430"},
      {0x62, 64, "3051300d060960864801650304020305000440"},
  };
  Bytes block;
  if (algorithm_ == 0x02) {
    block = hash_;
  } else {
    for (const Prefix& prefix : kPrefixes) {
      if (prefix.algorithm != algorithm_ || prefix.digest != hash_.size()) continue;
      for (size_t i = 0; prefix.hex[i] && prefix.hex[i + 1]; i += 2) {
        block.push_back(static_cast<u8>(std::stoi(std::string(prefix.hex + i, 2), nullptr, 16)));
      }
      block.insert(block.end(), hash_.begin(), hash_.end());
    }
  }
  hash_.clear();
  if (block.empty()) return SimResponse::Status(0x6985);
  SimResponse response;
  if (!SignBlock(block, &response.data)) return SimResponse::Status(0x6F00);
  return response;
}

bool GemSafeSim::SignBlock(const std::vector<u8>& block, std::vector<u8>* signature) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  size_t length = 0;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_sign(ctx, nullptr, &length, block.data(), block.size()) > 0;
  if (ok) {
    signature->resize(length);
    ok = EVP_PKEY_sign(ctx, signature->data(), &length, block.data(), block.size()) > 0;
    signature->resize(ok ? length : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

SimResponse GemSafeSim::HandleProprietary(const SimApdu& apdu) {
  // The card production life cycle data of the GemXpresso platform: its
  // first bytes are the card's serial number to the Gemplus family.
  if (apdu.ins == kInsGetData && apdu.p1 == 0x9F && apdu.p2 == 0x7F) {
    SimResponse response;
    response.data = {0x9F, 0x7F, 0x2A};
    for (u8 i = 0; i < 0x2A; ++i) response.data.push_back(static_cast<u8>(0x40 + i));
    if (apdu.hasLe && apdu.le < response.data.size()) response.data.resize(apdu.le);
    return response;
  }
  if (apdu.ins == kInsGetData && apdu.p1 == 0xDF && apdu.p2 == 0x03) {
    SimResponse response;
    response.data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    if (apdu.hasLe && apdu.le < response.data.size()) response.data.resize(apdu.le);
    return response;
  }
  if (apdu.ins == kInsPso && apdu.p1 == 0x9E && apdu.p2 == 0xAC) {
    std::lock_guard<std::mutex> guard(state_);
    if (!verified_) return SimResponse::Status(0x6982);
    if (apdu.data.size() < 2 || apdu.data[0] != 0x90 || apdu.data[1] != apdu.data.size() - 2) {
      return SimResponse::Status(kSwWrongData);
    }
    SimResponse response;
    if (!SignBlock(Bytes(apdu.data.begin() + 2, apdu.data.end()), &response.data)) return SimResponse::Status(0x6F00);
    return response;
  }
  return SimResponse::Status(kSwInsNotSupported);
}

bool GemSafeSim::CheckSignature(const std::vector<u8>& data, const std::vector<u8>& signature) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_verify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool GemSafeSim::WriteCertificate(const std::string& file) const {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(certificate_.data(), 1, certificate_.size(), out) == certificate_.size();
  return std::fclose(out) == 0 && ok;
}
