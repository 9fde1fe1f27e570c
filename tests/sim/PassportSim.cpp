#include "sim/PassportSim.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

namespace {

using Bytes = std::vector<u8>;

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
const Bytes kAid = {0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};
const char kSpecimenMrz[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

void PutLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<u8>(n));
  } else if (n <= 0xFF) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
}

Bytes Tlv(std::initializer_list<u8> tag, const Bytes& value) {
  Bytes out(tag);
  PutLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return digest;
}

// LDSSecurityObject: version 0, SHA-256, the hashes of the data groups.
Bytes SecurityObject(const Bytes& dg1, const Bytes& dg2) {
  const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  const auto hash = [](u8 number, const Bytes& group) {
    return Tlv({0x30}, Join({{0x02, 0x01, number}, Tlv({0x04}, Sha256(group))}));
  };
  return Tlv({0x30}, Join({{0x02, 0x01, 0x00}, Tlv({0x30}, sha256), Tlv({0x30}, Join({hash(1, dg1), hash(2, dg2)}))}));
}

// The document signer: an EC key of the simulator's own and its
// self-signed certificate; the signed data is wrapped in tag 77.
Bytes SignedSecurityObject(const Bytes& content) {
  Bytes out;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  CMS_ContentInfo* cms = nullptr;
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  if (key && cert && in) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const u8*>("UT"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>("Document Signer"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    cms = CMS_sign(cert, key, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL);
  }
  ASN1_OBJECT* type = OBJ_txt2obj("2.23.136.1.1.1", 1);
  if (cms && type && CMS_set1_eContentType(cms, type) && CMS_final(cms, in, nullptr, CMS_BINARY)) {
    u8* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms, &der);
    if (n > 0) out = Tlv({0x77}, Bytes(der, der + n));
    OPENSSL_free(der);
  }
  ASN1_OBJECT_free(type);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// A biometric information template with a facial record header and image
// bytes that stand in for the JPEG.
Bytes FacialDataGroup(u32 imageBytes) {
  Bytes image = Text("FAC");
  image.push_back(0x00);
  image.insert(image.end(), {'0', '1', '0', 0x00});
  for (u32 i = 0; i < imageBytes; ++i) image.push_back(static_cast<u8>(i * 131 + 7));
  const Bytes header = Tlv({0xA1}, Join({Tlv({0x80}, {0x01, 0x01}), Tlv({0x87}, {0x01, 0x01}),
                                           Tlv({0x88}, {0x00, 0x08})}));
  const Bytes biometric = Tlv({0x7F, 0x60}, Join({header, Tlv({0x5F, 0x2E}, image)}));
  return Tlv({0x75}, Tlv({0x7F, 0x61}, Join({Tlv({0x02}, {0x01}), biometric})));
}

}  // namespace

std::vector<u8> PassportSim::DefaultAtr() {
  return {0x3B, 0x88, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x77, 0x81, 0x81, 0x00, 0x7E};
}

PassportSim::PassportSim(std::string mrz, u32 imageBytes) : CardSim(DefaultAtr()) {
  if (mrz.empty()) mrz = kSpecimenMrz;
  const Bytes dg1 = Tlv({0x61}, Tlv({0x5F, 0x1F}, Text(mrz)));
  const Bytes dg2 = FacialDataGroup(imageBytes);
  const Bytes com = Tlv({0x60}, Join({Tlv({0x5F, 0x01}, Text("0107")), Tlv({0x5F, 0x36}, Text("040000")),
                                      Tlv({0x5C}, {0x61, 0x75})}));
  files_[kEfCom] = com;
  files_[kEfDg1] = dg1;
  files_[kEfDg2] = dg2;
  files_[kEfSod] = SignedSecurityObject(SecurityObject(dg1, dg2));
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectCommand(a); });
  SetHandler(kInsReadBinary, [this](const SimApdu& a) { return ReadBinaryCommand(a); });
}

std::vector<u8> PassportSim::File(u16 id) const {
  std::lock_guard<std::mutex> guard(state_);
  auto it = files_.find(id);
  return it == files_.end() ? Bytes{} : it->second;
}

void PassportSim::SetFile(u16 id, std::vector<u8> content) {
  std::lock_guard<std::mutex> guard(state_);
  if (content.empty()) {
    files_.erase(id);
  } else {
    files_[id] = std::move(content);
  }
}

void PassportSim::PowerOn() {
  CardSim::PowerOn();
  std::lock_guard<std::mutex> guard(state_);
  applicationSelected_ = false;
  current_ = 0;
}

void PassportSim::Reset() {
  CardSim::Reset();
  std::lock_guard<std::mutex> guard(state_);
  applicationSelected_ = false;
  current_ = 0;
}

SimResponse PassportSim::SelectCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p2 != 0x0C && apdu.p2 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  switch (apdu.p1) {
    case 0x04:
      if (apdu.data != kAid) return SimResponse::Status(kSwFileNotFound);
      applicationSelected_ = true;
      current_ = 0;
      return SimResponse::Status(kSwOk);
    case 0x00:
    case 0x02: {
      if (apdu.data.size() != 2) return SimResponse::Status(kSwWrongLength);
      const u16 id = static_cast<u16>(apdu.data[0] << 8 | apdu.data[1]);
      if (apdu.p1 == 0x00 && id == 0x3F00) {
        applicationSelected_ = false;
        current_ = 0;
        return SimResponse::Status(kSwOk);
      }
      if (!applicationSelected_ || !files_.count(id)) return SimResponse::Status(kSwFileNotFound);
      current_ = id;
      return SimResponse::Status(kSwOk);
    }
    default:
      return SimResponse::Status(kSwWrongP1P2);
  }
}

SimResponse PassportSim::ReadBinaryCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (!apdu.hasLe || !apdu.data.empty()) return SimResponse::Status(kSwWrongLength);
  size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  if (apdu.p1 & 0x80) {
    // A short EF identifier in P1 selects the file; P2 is the offset.
    const u16 id = static_cast<u16>(0x0100 | (apdu.p1 & 0x1F));
    if (!applicationSelected_ || !files_.count(id)) return SimResponse::Status(kSwFileNotFound);
    current_ = id;
    offset = apdu.p2;
  }
  auto it = files_.find(current_);
  if (!applicationSelected_ || it == files_.end()) return SimResponse::Status(kSwNoCurrentEf);
  const Bytes& content = it->second;
  if (offset > content.size()) return SimResponse::Status(kSwWrongOffset);
  const size_t count = std::min<size_t>(apdu.le, content.size() - offset);
  SimResponse response;
  response.data.assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                       content.begin() + static_cast<std::ptrdiff_t>(offset + count));
  response.sw = count < apdu.le ? kSwEndOfFile : kSwOk;
  return response;
}
