#include "sim/Pkcs15SimProvision.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <utility>

#include "sim/Pkcs15Sim.h"

namespace {

using Bytes = std::vector<u8>;
using Path = std::vector<u16>;

// ---- DER, written by hand so that the card side shares no code with the
// library's PKCS#15 writers ----

Bytes Tlv(u8 tag, const Bytes& value) {
  Bytes out{tag};
  const size_t n = value.size();
  if (n < 128) {
    out.push_back(static_cast<u8>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
Bytes Text(u8 tag, const std::string& text) { return Tlv(tag, Bytes(text.begin(), text.end())); }
Bytes Utf8(const std::string& text) { return Text(0x0C, text); }
Bytes Octets(const Bytes& value) { return Tlv(0x04, value); }

// A non-negative INTEGER in its shortest form (a leading 00 where the high
// bit would make it negative), under the tag given.
Bytes Int(u32 value, u8 tag = 0x02) {
  Bytes digits;
  do {
    digits.insert(digits.begin(), static_cast<u8>(value));
    value >>= 8;
  } while (value);
  if (digits[0] & 0x80) digits.insert(digits.begin(), 0x00);
  return Tlv(tag, digits);
}

// A BIT STRING of up to 16 named bits, bit 0 the first.
Bytes Bits(const std::vector<int>& bits) {
  int highest = -1;
  u16 word = 0;
  for (int bit : bits) {
    word |= static_cast<u16>(0x8000 >> bit);
    if (bit > highest) highest = bit;
  }
  const int bytes = highest / 8 + 1;
  Bytes value{static_cast<u8>(bytes * 8 - highest - 1), static_cast<u8>(word >> 8)};
  if (bytes == 2) value.push_back(static_cast<u8>(word));
  return Tlv(0x03, value);
}

Bytes IdBytes(const Path& path) {
  Bytes out;
  for (u16 id : path) out.insert(out.end(), {static_cast<u8>(id >> 8), static_cast<u8>(id)});
  return out;
}

// A PKCS#15 Path: from the master file for a full path, else the file
// identifiers as given (relative to the application).
Bytes PathOf(const Path& path, bool fromMaster) {
  Bytes ids = fromMaster ? Bytes{0x3F, 0x00} : Bytes{};
  const Bytes rest = IdBytes(path);
  ids.insert(ids.end(), rest.begin(), rest.end());
  return Seq({Octets(ids)});
}

// CommonObjectFlags: private(0), modifiable(1).
constexpr int kPrivate = 0;
constexpr int kModifiable = 1;

// ---- the card's objects ----

struct PinSpec {
  const char* label;
  u8 ownId;
  u8 pukId;  // 0: none
  u8 reference;
  bool local;
  bool unblocking;
  bool so;
  u32 minLength;
  u32 maxLength;
};

Bytes PinEntry(const PinSpec& pin, bool withPath) {
  // PinFlags: local(1), initialized(4), unblockingPin(6), soPin(7).
  std::vector<int> flags = {4};
  if (pin.local) flags.push_back(1);
  if (pin.unblocking) flags.push_back(6);
  if (pin.so) flags.push_back(7);
  const Bytes bits = Bits(flags);
  Bytes common = Cat({Utf8(pin.label), Bits({kModifiable})});
  if (pin.pukId) common = Cat({common, Octets({pin.pukId})});
  Bytes attributes = Cat({bits, Tlv(0x0A, {0x01}) /* ascii-numeric */, Int(pin.minLength), Int(pin.maxLength),
                          Int(pin.maxLength), Int(pin.reference, 0x80)});
  if (withPath) attributes = Cat({attributes, PathOf({kPkcs15SimApplication}, true)});
  return Seq({Tlv(0x30, common), Seq({Octets({pin.ownId})}), Tlv(0xA1, Seq({attributes}))});
}

Bytes Der(X509* cert) {
  u8* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension) X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate of ten years, issued by the authority (or by itself when
// issuer is null).
X509* MakeCertificate(EVP_PKEY* key, const char* subject, X509* issuer, EVP_PKEY* issuerKey, long serial,
                      const char* keyUsage) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const u8*>("vemox test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>(subject), -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509_NAME_free(name);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509_set_pubkey(cert, key);
  AddExtension(cert, issuer ? issuer : cert, NID_key_usage, keyUsage);
  if (!issuer) AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

bool WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// One RSA key of the card with its certificate.
struct CardKey {
  const char* subject;
  const char* file;
  Bytes privateKey;   // PKCS#1
  Bytes modulusHash;  // SHA-1 of the modulus: the 20-byte key identifier
  Bytes certificate;
};

bool MakeKeys(CardKey* keys, size_t count, Bytes* authority) {
  EVP_PKEY* caKey = EVP_RSA_gen(2048);
  X509* ca =
      caKey ? MakeCertificate(caKey, "vemox test PKCS15 authority", nullptr, caKey, 1, "critical,keyCertSign")
            : nullptr;
  bool ok = ca != nullptr;
  if (ok) *authority = Der(ca);
  for (size_t i = 0; ok && i < count; ++i) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* cert = key ? MakeCertificate(key, keys[i].subject, ca, caKey, static_cast<long>(i + 2),
                                       "critical,digitalSignature,keyEncipherment")
                     : nullptr;
    ok = cert != nullptr;
    if (ok) {
      keys[i].certificate = Der(cert);
      u8* der = nullptr;
      const int n = i2d_PrivateKey(key, &der);
      ok = n > 0;
      if (ok) keys[i].privateKey.assign(der, der + n);
      OPENSSL_clear_free(der, n > 0 ? n : 0);
      BIGNUM* modulus = nullptr;
      ok = ok && EVP_PKEY_get_bn_param(key, "n", &modulus) == 1;
      if (ok) {
        Bytes bytes(static_cast<size_t>(BN_num_bytes(modulus)));
        BN_bn2bin(modulus, bytes.data());
        keys[i].modulusHash.resize(20);
        unsigned int length = 0;
        ok = EVP_Digest(bytes.data(), bytes.size(), keys[i].modulusHash.data(), &length, EVP_sha1(),
                        nullptr) == 1;
      }
      BN_free(modulus);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  X509_free(ca);
  EVP_PKEY_free(caKey);
  return ok;
}

// Sixteen random decimal digits as a counted BCD serial number.
bool MakeSerial(Bytes* serial) {
  Bytes random(8);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return false;
  *serial = {0x16};
  for (u8 b : random) serial->push_back(static_cast<u8>((b % 10) << 4 | (b / 10) % 10));
  return true;
}

std::string TimeText(u64 time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
  return text;
}

void AddFile(Pkcs15SimImage* image, const Path& path, const Bytes& content) {
  image->files.push_back({path, false, {}, content});
}

const Bytes kPkcs15Aid = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const Bytes kIso7816Aid = {0xE8, 0x28, 0xBD, 0x08, 0x0F};

// EF(DIR), the application DF, EF(TokenInfo) and EF(ODF) with the
// directory files at the identifiers given (AODF, PrKDF, CDF, DODF).
void AddStructure(Pkcs15SimImage* image, const Pkcs15SimOptions& options, const Bytes& serial, bool fullPaths,
                  const u16 (&directories)[4]) {
  const u16 app = kPkcs15SimApplication;
  const Bytes& aid = options.iso7816 ? kIso7816Aid : kPkcs15Aid;
  const Bytes dir =
      Tlv(0x61, Cat({Tlv(0x4F, aid), Text(0x50, kPkcs15SimTokenLabel),
                     Tlv(0x51, {0x3F, 0x00, static_cast<u8>(app >> 8), static_cast<u8>(app)})}));
  AddFile(image, {0x2F00}, dir);
  image->files.push_back({{app}, true, aid, {}});

  // tokenflags: loginRequired(1).
  Bytes info = Cat({Int(0), Octets(serial), Utf8("vemox test"), Text(0x80, kPkcs15SimTokenLabel), Bits({1})});
  if (!options.algorithms.empty()) {
    // supportedAlgorithms [2]: reference, mechanism, parameters (NULL),
    // operations, card reference.
    Bytes list;
    for (const Pkcs15SimAlgorithm& a : options.algorithms) {
      list = Cat({list, Seq({Int(a.reference), Int(a.mechanism), Tlv(0x05, {}), Bits(a.operations),
                             Int(a.cardReference)})});
    }
    info = Cat({info, Tlv(0xA2, list)});
  }
  if (options.lastUpdateFile) {
    info = Cat({info, Tlv(0xA5, PathOf({app, kPkcs15SimLastUpdate}, true))});
    AddFile(image, {app, kPkcs15SimLastUpdate},
            Pkcs15SimLastUpdateValue(static_cast<u64>(std::time(nullptr)), 32));
  }
  AddFile(image, {app, 0x5032}, Seq({info}));

  const u8 tags[4] = {0xA8, 0xA0, 0xA4, 0xA7};
  Bytes odf;
  for (int i = 0; i < 4; ++i) {
    const Path path = fullPaths ? Path{app, directories[i]} : Path{directories[i]};
    odf = Cat({odf, Tlv(tags[i], PathOf(path, fullPaths))});
  }
  AddFile(image, {app, 0x5031}, odf);
}

Bytes CertificateEntry(const char* label, const Bytes& id, bool authority, const Bytes& path) {
  Bytes common = Octets(id);
  if (authority) common = Cat({common, Tlv(0x01, {0xFF})});
  return Seq({Seq({Utf8(label)}), Tlv(0x30, common), Tlv(0xA1, Seq({path}))});
}

Bytes DataEntry(const char* label, const char* application, u8 authId, bool modifiable, const Bytes& path) {
  Bytes common = Utf8(label);
  if (authId) common = Cat({common, Bits({kPrivate}), Octets({authId})});
  if (modifiable) common = Cat({common, Bits({kModifiable})});
  return Seq({Tlv(0x30, common), Seq({Utf8(application)}), Tlv(0xA1, path)});
}

const char kPublicData[] = "public data of the simulated PKCS#15 card";
const char kPrivateData[] = "private data, for the user PIN only";

bool WriteFolder(const Pkcs15SimOptions& options, const CardKey* keys, size_t count, const Bytes& authority) {
  if (options.certFolder.empty()) return true;
  const std::string& folder = options.certFolder;
  bool ok = WriteFile(folder + "/ca.der", authority);
  for (size_t i = 0; i < count; ++i) ok = ok && WriteFile(folder + "/" + keys[i].file, keys[i].certificate);
  ok = ok && WriteFile(folder + "/public.bin", Bytes(kPublicData, kPublicData + sizeof kPublicData - 1));
  return ok &&
         WriteFile(folder + "/private.bin", Bytes(kPrivateData, kPrivateData + sizeof kPrivateData - 1));
}

constexpr size_t kDirectorySlack = 2048;

Bytes Padded(const Bytes& content, size_t extra) {
  Bytes out = content;
  out.resize(content.size() + extra, 0x00);
  return out;
}

bool MakeSetCos(const Pkcs15SimOptions& options, Pkcs15SimImage* image) {
  CardKey keys[2] = {{"User key", "user.der", {}, {}, {}}, {"Sign key", "sign.der", {}, {}, {}}};
  Bytes authority;
  Bytes serial;
  if (!MakeKeys(keys, 2, &authority) || !MakeSerial(&serial)) return false;
  const u16 app = kPkcs15SimApplication;
  const u16 aodf = 0x4401, prkdf = 0x4402, cdf = 0x4403, dodf = 0x4404;
  AddStructure(image, options, serial, true, {aodf, prkdf, cdf, dodf});

  const Pkcs15SimSecrets& s = options.secrets;
  const PinSpec pins[] = {
      {kPkcs15SimUserPinLabel, 0x01, 0x11, 0x81, true, false, false, 4, 8},
      {"User PUK", 0x11, 0, 0x83, true, true, false, 4, 8},
      {kPkcs15SimSignPinLabel, 0x02, 0x12, 0x82, true, false, false, 4, 8},
      {"Sign PUK", 0x12, 0, 0x84, true, true, false, 4, 8},
      {"SO PIN", 0x03, 0, 0x85, true, false, true, 8, 8},
  };
  const std::string* values[] = {&s.userPin, &s.userPuk, &s.signPin, &s.signPuk, &s.soPin};
  const u8 unblockedBy[] = {0x83, 0, 0x84, 0, 0};
  Bytes aodfContent;
  for (size_t i = 0; i < 5; ++i) {
    aodfContent = Cat({aodfContent, PinEntry(pins[i], true)});
    image->pins.push_back({pins[i].reference, *values[i], unblockedBy[i], pins[i].label});
  }
  AddFile(image, {app, aodf}, aodfContent);

  // Both keys decrypt, sign, sign with recovery and unwrap; the second also
  // signs for non-repudiation. Imported: sensitive, always sensitive,
  // never extractable.
  Bytes prkdfContent;
  Bytes cdfContent;
  const u16 keyFiles[2] = {0x4B01, 0x4B02};
  const u16 certFiles[2] = {0x4331, 0x4332};
  for (u8 i = 0; i < 2; ++i) {
    const Bytes id = {0x45, static_cast<u8>(i + 1)};
    const Bytes usage = i == 0 ? Bits({1, 2, 3, 5}) : Bits({1, 2, 3, 5, 9});
    const Bytes common = Seq({Utf8(keys[i].subject), Bits({kPrivate}), Octets({static_cast<u8>(i + 1)})});
    if (options.keysByReference) {
      prkdfContent = Cat({prkdfContent, Seq({common, Seq({Octets(id), usage, Bits({0, 2, 3}), Int(i + 1)}),
                                             Tlv(0xA1, Seq({PathOf({app}, true), Int(1024)}))})});
      image->referencedKeys.push_back({static_cast<u8>(i + 1), keys[i].privateKey, pins[2 * i].reference});
    } else {
      prkdfContent = Cat({prkdfContent, Seq({common, Seq({Octets(id), usage, Bits({0, 2, 3})}),
                                             Tlv(0xA1, Seq({PathOf({app, keyFiles[i]}, true), Int(1024)}))})});
      image->keys.push_back({{app, keyFiles[i]}, keys[i].privateKey, pins[2 * i].reference});
    }
    const char* label = i == 0 ? "User certificate" : "Sign certificate";
    cdfContent = Cat({cdfContent, CertificateEntry(label, id, false, PathOf({app, certFiles[i]}, true))});
    AddFile(image, {app, certFiles[i]}, keys[i].certificate);
  }
  cdfContent =
      Cat({cdfContent, CertificateEntry("Test authority", {0x45, 0x0A}, true, PathOf({app, 0x4333}, true))});
  AddFile(image, {app, 0x4333}, authority);
  Bytes ecCertificate;
  if (options.ecKey) {
    // Used by reference in the application: sign and derive.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = key ? MakeCertificate(key, "EC key", nullptr, key, 9, "critical,digitalSignature,keyAgreement")
                     : nullptr;
    u8* der = nullptr;
    const int n = cert ? i2d_PrivateKey(key, &der) : 0;
    const bool ok = n > 0;
    if (ok) {
      image->referencedKeys.push_back({0x03, Bytes(der, der + n), pins[0].reference});
      ecCertificate = Der(cert);
    }
    OPENSSL_clear_free(der, n > 0 ? n : 0);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return false;
    const Bytes id = {0x45, 0x03};
    prkdfContent = Cat({prkdfContent, Tlv(0xA0, Cat({Seq({Utf8("EC key"), Bits({kPrivate}), Octets({0x01})}),
                                                     Seq({Octets(id), Bits({2, 8}), Bits({0, 2, 3}), Int(3)}),
                                                     Tlv(0xA1, Seq({PathOf({app}, true)}))}))});
    cdfContent = Cat({cdfContent, CertificateEntry("EC certificate", id, false, PathOf({app, 0x4334}, true))});
    AddFile(image, {app, 0x4334}, ecCertificate);
  }
  // The directories have room for new objects behind their 00 padding.
  AddFile(image, {app, prkdf}, Padded(prkdfContent, kDirectorySlack));
  AddFile(image, {app, cdf}, Padded(cdfContent, kDirectorySlack));

  const u32 now = static_cast<u32>(std::time(nullptr));
  const Bytes dodfContent =
      Cat({DataEntry("Public data", "vemox test", 0, false, PathOf({app, 0x4341}, true)),
           DataEntry("Private data", "vemox test", 0x01, false, PathOf({app, 0x4342}, true)),
           DataEntry("UpdateCount", "Vemox", 0, true, PathOf({app, kPkcs15SimUpdateCount}, true))});
  AddFile(image, {app, dodf}, Padded(dodfContent, kDirectorySlack));
  AddFile(image, {app, 0x4341}, Bytes(kPublicData, kPublicData + sizeof kPublicData - 1));
  AddFile(image, {app, 0x4342}, Bytes(kPrivateData, kPrivateData + sizeof kPrivateData - 1));
  image->files.back().readPin = pins[0].reference;
  AddFile(image, {app, kPkcs15SimUpdateCount}, Pkcs15SimUpdateCountValue(now, now));

  // Free room for new objects: one area of 4 KB behind the application.
  AddFile(image, {app, 0x4D01}, Bytes(4096, 0x00));
  const Bytes unused = Seq({Seq({Octets({0x3F, 0x00, 0x50, 0x15, 0x4D, 0x01}), Int(0), Int(4096, 0x80)})});
  AddFile(image, {app, 0x5033}, Padded(unused, 256));
  if (!ecCertificate.empty() && !options.certFolder.empty() &&
      !WriteFile(options.certFolder + "/ec.der", ecCertificate))
    return false;
  return WriteFolder(options, keys, 2, authority);
}

// The private-key directory as these cards hold it in 44 01: 164 bytes
// with the two key identifiers at offsets 30 and 121 (a key reference and
// an empty algorithm list more than the corrected form the driver puts in
// its place).
Bytes CosmopolicPrkdf(const Bytes& firstId, const Bytes& secondId) {
  const Bytes first =
      Seq({Seq({Utf8("key aut + enc"), Bits({kPrivate}), Octets({0x01})}),
           Seq({Octets(firstId), Bits({1, 2, 3, 5}), Bits({0, 2, 3, 4}), Int(1), Tlv(0xA1, {})}),
           Tlv(0xA1, Seq({PathOf({0x4B01}, false), Int(1024)}))});
  const Bytes rule = Seq({Bits({2}), Tlv(0xA2, Cat({Octets({0x02}), Octets({0x04}), Octets({0x05})}))});
  const Bytes second = Seq({Seq({Utf8("key sign"), Bits({kPrivate}), Int(1), Seq({rule})}),
                            Seq({Octets(secondId), Bits({9}), Bits({0, 2, 3, 4})}),
                            Tlv(0xA1, Seq({PathOf({0x4B02}, false), Int(1024)}))});
  return Cat({first, second});
}

bool MakeCosmopolic(const Pkcs15SimOptions& options, Pkcs15SimImage* image) {
  CardKey keys[2] = {{"User key", "user.der", {}, {}, {}}, {"Sign key", "sign.der", {}, {}, {}}};
  Bytes authority;
  Bytes serial;
  if (!MakeKeys(keys, 2, &authority) || !MakeSerial(&serial)) return false;
  const u16 app = kPkcs15SimApplication;
  const u16 aodf = 0x4402, prkdf = 0x4401, cdf = 0x4403, dodf = 0x4404;
  AddStructure(image, options, serial, false, {aodf, prkdf, cdf, dodf});

  // The second PIN is the one these cards take only after the first.
  const PinSpec pins[] = {
      {kPkcs15SimUserPinLabel, 0x01, 0, 0x01, false, false, false, 4, 8},
      {kPkcs15SimSignPinLabel, 0x02, 0, 0x02, false, false, false, 4, 8},
  };
  AddFile(image, {app, aodf}, Cat({PinEntry(pins[0], false), PinEntry(pins[1], false)}));
  image->pins.push_back({0x01, options.secrets.userPin, 0, pins[0].label});
  image->pins.push_back({0x02, options.secrets.signPin, 0, pins[1].label});

  AddFile(image, {app, prkdf}, CosmopolicPrkdf(keys[0].modulusHash, keys[1].modulusHash));
  const u16 keyFiles[2] = {0x4B01, 0x4B02};
  const u16 certFiles[2] = {0x4331, 0x4332};
  Bytes cdfContent;
  for (int i = 0; i < 2; ++i) {
    image->keys.push_back({{app, keyFiles[i]}, keys[i].privateKey, pins[i].reference});
    const char* label = i == 0 ? "User certificate" : "Sign certificate";
    cdfContent =
        Cat({cdfContent, CertificateEntry(label, keys[i].modulusHash, false, PathOf({certFiles[i]}, false))});
    AddFile(image, {app, certFiles[i]}, keys[i].certificate);
  }
  AddFile(image, {app, cdf}, cdfContent);
  const u32 now = static_cast<u32>(std::time(nullptr));
  AddFile(image, {app, dodf},
          Cat({DataEntry("Public data", "vemox test", 0, false, PathOf({0x4341}, false)),
               DataEntry("UpdateCount", "Vemox", 0, true, PathOf({kPkcs15SimUpdateCount}, false))}));
  AddFile(image, {app, 0x4341}, Bytes(kPublicData, kPublicData + sizeof kPublicData - 1));
  AddFile(image, {app, kPkcs15SimUpdateCount}, Pkcs15SimUpdateCountValue(now, now));
  return WriteFolder(options, keys, 2, authority);
}

std::string Hex(const Bytes& data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (u8 b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

std::string Pkcs15SimInitScript(const Pkcs15SimSecrets& secrets, bool cardOs) {
  const u16 app = kPkcs15SimApplication;
  const Bytes dir =
      Tlv(0x61, Cat({Tlv(0x4F, kPkcs15Aid), Text(0x50, kPkcs15SimInitLabel),
                     Tlv(0x51, {0x3F, 0x00, static_cast<u8>(app >> 8), static_cast<u8>(app)})}));
  Bytes serial;
  MakeSerial(&serial);
  const Bytes info =
      Seq({Int(0), Octets(serial), Utf8("vemox test"), Text(0x80, kPkcs15SimInitLabel), Bits({1})});
  const u8 tags[4] = {0xA8, 0xA0, 0xA4, 0xA7};
  const u16 files[4] = {0x4401, 0x4402, 0x4403, 0x4404};
  // The card allocates files of 64n + 32 bytes and the rest stays zero,
  // which an EF(ODF) may not hold: four entries of relative paths fill 32
  // bytes exactly.
  Bytes odf;
  for (int i = 0; i < 4; ++i) odf = Cat({odf, Tlv(tags[i], PathOf({files[i]}, false))});
  const PinSpec pin = {kPkcs15SimUserPinLabel, 0x01, 0x11, 0x81, true, false, false, 4, 8};
  const PinSpec puk = {"User PUK", 0x11, 0, 0x81, true, true, false, 4, 8};
  const Bytes aodf = Cat({PinEntry(pin, true), PinEntry(puk, true)});
  const Bytes dodf = DataEntry("Init data", "vemox test", 0, false, PathOf({app, 0x4341}, true));
  // The card's PIN object: reference, the PIN and its unblocking value of
  // eight bytes each (FF-padded; all FF takes the script's PUK), tries.
  Bytes pinObject = {0x81};
  Bytes value(secrets.userPin.begin(), secrets.userPin.end());
  value.resize(8, 0xFF);
  pinObject.insert(pinObject.end(), value.begin(), value.end());
  pinObject.insert(pinObject.end(), 8, 0xFF);
  pinObject.insert(pinObject.end(), {0x03, 0x03});
  if (cardOs) pinObject = value;

  const std::string open = ":ALW:ALW:ALW:ALW:";
  const std::string base = "3F00" + Hex({static_cast<u8>(app >> 8), static_cast<u8>(app)});
  const Bytes data(kPkcs15SimInitData, kPkcs15SimInitData + std::strlen(kPkcs15SimInitData));
  const std::pair<std::string, std::string> entries[] = {
      {base, "DF:auto" + open + Hex(kPkcs15Aid)},
      {"3F002F00", "EF:auto" + open + Hex(dir)},
      {base + "0001", "SEC:auto" + open + Hex(pinObject)},
      {base + "5031", "EF:auto" + open + Hex(odf)},
      {base + "5032", "EF:auto" + open + Hex(info)},
      {base + "4401", "EF:auto" + open + Hex(aodf)},
      {base + "4402", "EF:32" + open + "00"},
      {base + "4403", "EF:32" + open + "00"},
      {base + "4404", "EF:auto" + open + Hex(dodf)},
      {base + "4341", "EF:auto" + open + Hex(data)},
  };
  std::string script;
  if (cardOs) script = "3F00=DF:auto" + open + ";";
  for (const auto& [key, value] : entries) script += key + "=" + value + ";";
  return script;
}

std::vector<u8> Pkcs15SimUpdateCountValue(u32 objectTime, u32 pinTime) {
  Bytes value;
  for (u32 time : {objectTime, pinTime}) {
    value.insert(value.end(), {0x02, 0x04, static_cast<u8>(time >> 24), static_cast<u8>(time >> 16),
                               static_cast<u8>(time >> 8), static_cast<u8>(time)});
  }
  return value;
}

std::vector<u8> Pkcs15SimLastUpdateValue(u64 time, size_t size) {
  Bytes value = Text(0x18, TimeText(time));
  if (value.size() < size) value.resize(size, 0x00);
  return value;
}

bool ProvisionPkcs15Sim(Pkcs15Sim* card, const Pkcs15SimOptions& options) {
  Pkcs15SimImage image;
  if (!MakePkcs15SimImage(options, &image)) return false;
  for (const auto& file : image.files) {
    const bool made =
        file.dedicated ? card->Files().AddDf(file.path) : card->Files().AddEf(file.path, file.content);
    if (!made || (!file.aid.empty() && !card->SetAid(file.path, file.aid))) return false;
    if (file.readPin && !card->SetReadCondition(file.path, file.readPin)) return false;
  }
  for (const auto& pin : image.pins) {
    card->SetPin(pin.reference, Pkcs15Sim::Text(pin.value));
    for (const auto& puk : image.pins) {
      if (pin.unblockedBy && puk.reference == pin.unblockedBy)
        card->SetPuk(pin.reference, Pkcs15Sim::Text(puk.value));
    }
  }
  if (options.layout == Pkcs15SimLayout::CosmopolIC) {
    card->RequireUserPinFirst(image.pins.at(1).reference, image.pins.at(0).reference);
  } else {
    // SetCOS authenticates its officer by a DES key, the officer's PIN.
    card->SetExternalKey(Pkcs15Sim::Text(options.secrets.soPin));
  }
  for (const auto& key : image.keys) {
    if (!card->ImportKey(key.path, key.rsaPrivateKey, key.pin)) return false;
  }
  for (const auto& key : image.referencedKeys) {
    if (!card->AddKey(key.reference, key.privateKey, key.pin)) return false;
  }
  return true;
}

bool MakePkcs15SimImage(const Pkcs15SimOptions& options, Pkcs15SimImage* image) {
  *image = Pkcs15SimImage{};
  switch (options.layout) {
    case Pkcs15SimLayout::SetCos:
      return MakeSetCos(options, image);
    case Pkcs15SimLayout::CosmopolIC:
      return MakeCosmopolic(options, image);
    case Pkcs15SimLayout::Blank:
      return true;
  }
  return false;
}
