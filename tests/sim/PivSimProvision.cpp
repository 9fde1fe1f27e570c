/*
 * Fills a simulated PIV card with a matching set of keys, certificates and data objects. It first
 * makes a self-signed authority; then, slot by slot, the card generates a key, its public half is
 * read back and certified by the authority, and the certificate is stored under the slot's object
 * tag. The CHUID, CCC, key history and discovery objects follow once every slot has succeeded. The
 * card's PIN, PUK and management key stay as the caller left them. A small reader does the reverse
 * for one object and takes the certificate out of its content.
 */
#include "sim/PivSimProvision.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>

#include "sim/PivSim.h"

namespace {

using Bytes = std::vector<u8>;

// Ties a key reference to the object tag that holds its certificate. The flag picks P-256 over
// RSA-2048, and the subject becomes the certificate's CN.
struct Slot {
  u8 reference;
  u32 objectTag;
  bool ec;
  const char* subject;
  const char* file;
};
const Slot kSlots[] = {
    {0x9A, 0x5FC105, false, "PIV Authentication", "9a.der"},
    {0x9C, 0x5FC10A, true, "Digital Signature", "9c.der"},
    {0x9D, 0x5FC10B, false, "Key Management", "9d.der"},
    {0x9E, 0x5FC101, true, "Card Authentication", "9e.der"},
    {0x82, 0x5FC10D, true, "Retired Key Management 1", "82.der"},
};

// Writes the shortest BER length: 5 gives 05, 200 gives 81 C8, 784 gives 82 03 10. Two length
// bytes are the most it writes, so a value must stay below 65536 bytes.
void PutTlv(Bytes* out, u8 tag, const Bytes& value) {
  out->push_back(tag);
  const size_t n = value.size();
  if (n < 128) {
    out->push_back(static_cast<u8>(n));
  } else if (n < 256) {
    out->insert(out->end(), {0x81, static_cast<u8>(n)});
  } else {
    out->insert(out->end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out->insert(out->end(), value.begin(), value.end());
}

// The card key's public half as OpenSSL's key, read from its DER form: a
// P-256 SubjectPublicKeyInfo, or an RSA public key with the usual exponent
// (the simulator's).
EVP_PKEY* PublicOf(const PivSim& card, u8 reference, bool ec) {
  const Bytes pub = card.PublicKey(reference);
  if (pub.empty()) return nullptr;
  Bytes der;
  if (ec) {
    // The fixed header up to the uncompressed point's 04. Its lengths hold for a 64-byte X||Y: the
    // bit string is 1 + 1 + 64 = 66 (42), the whole 21 + 68 = 89 (59). A key on another curve
    // needs another header.
    der = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
           0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    der.insert(der.end(), pub.begin(), pub.end());
    const u8* p = der.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  }
  // DER integers are signed, so the leading 00 keeps a modulus with its top bit set positive. A
  // 2048-bit modulus thus takes 257 bytes.
  Bytes modulus = {0x00};
  modulus.insert(modulus.end(), pub.begin(), pub.end());
  Bytes fields;
  PutTlv(&fields, 0x02, modulus);
  PutTlv(&fields, 0x02, {0x01, 0x00, 0x01});
  PutTlv(&der, 0x30, fields);
  const u8* p = der.data();
  return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the certificates from which the values "hash" and "keyid" are computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, so the extension is freed here in either case. A value that does
  // not parse adds nothing.
  if (extension) X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate of ten years for the key, issued by the authority (or by
// itself when issuer is null).
X509* MakeCertificate(EVP_PKEY* key, const char* subject, X509* issuer, EVP_PKEY* issuerKey, long serial,
                      const char* keyUsage) {
  X509* cert = X509_new();
  // The field counts from 0: 2 stands for X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // An hour back, so that a verifier whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const u8*>("vemox test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>(subject), -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509_NAME_free(name);
  // A self-signed certificate copies its own subject here, so the subject must be set before.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509_set_pubkey(cert, key);
  AddExtension(cert, issuer ? issuer : cert, NID_key_usage, keyUsage);
  // Key identifiers as issuing authorities write them: chains are built
  // by them.
  AddExtension(cert, issuer ? issuer : cert, NID_subject_key_identifier, "hash");
  // For the authority this reads the identifier just added to the same certificate, which in turn
  // hashes the public key set above; the order matters.
  AddExtension(cert, issuer ? issuer : cert, NID_authority_key_identifier, "keyid:always");
  if (!issuer) AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  // Signed last, since the signature covers everything set before. The caller frees the
  // certificate returned.
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

Bytes Der(X509* cert) {
  u8* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

bool WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

// On failure the keys and objects already stored stay on the card, so a false result means a card
// to discard.
bool ProvisionPivSim(PivSim* card, const std::string& certs, u8 freeReference, u8 nonRepudiationReference) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  X509* ca =
      caKey ? MakeCertificate(caKey, "vemox test PIV authority", nullptr, caKey, 1, "critical,keyCertSign")
            : nullptr;
  bool ok = ca != nullptr;
  if (ok && !certs.empty()) ok = WriteFile(certs + "/ca.der", Der(ca));
  long serial = 2;
  for (const Slot& slot : kSlots) {
    if (!ok) break;
    if (slot.reference == freeReference) continue;
    ok = card->GenerateKey(slot.reference, slot.ec, slot.ec ? 256 : 2048);
    // A failed step leaves a null key, hence a null certificate and ok false; the loop then still
    // frees what it made and ends at the next slot.
    EVP_PKEY* key = ok ? PublicOf(*card, slot.reference, slot.ec) : nullptr;
    const char* usage = "critical,digitalSignature";
    if (slot.reference == 0x9D) usage = "critical,keyEncipherment";
    if (slot.reference == 0x82) usage = "critical,keyAgreement";
    // Tested last, so it replaces the usage chosen for 9D or 82 as well.
    if (slot.reference == nonRepudiationReference) usage = "critical,digitalSignature,nonRepudiation";
    X509* cert = key ? MakeCertificate(key, slot.subject, ca, caKey, serial++, usage) : nullptr;
    ok = cert != nullptr;
    if (ok) {
      const Bytes der = Der(cert);
      Bytes content;
      // The layout PivCertificateOfObject expects: the certificate element comes first.
      PutTlv(&content, 0x70, der);
      PutTlv(&content, 0x71, {0x00});
      PutTlv(&content, 0xFE, {});
      card->SetObject(slot.objectTag, content);
      if (!certs.empty()) ok = WriteFile(certs + "/" + slot.file, der);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  X509_free(ca);
  EVP_PKEY_free(caKey);
  if (!ok) return false;

  // CHUID: FASC-N, GUID, expiry, an empty issuer signature.
  Bytes chuid;
  Bytes fascn(25, 0);
  fascn[0] = 0xD4;
  fascn[24] = 0x5A;
  PutTlv(&chuid, 0x30, fascn);
  // Every simulated card names itself apart, as real cards do: two cards
  // of one identity would share the module's PIN and cache state.
  Bytes guid(16);
  if (RAND_bytes(guid.data(), static_cast<int>(guid.size())) != 1) return false;
  PutTlv(&chuid, 0x34, guid);
  PutTlv(&chuid, 0x35, {'2', '0', '3', '9', '1', '2', '3', '1'});
  PutTlv(&chuid, 0x3E, {});
  PutTlv(&chuid, 0xFE, {});
  card->SetObject(0x5FC102, chuid);

  // CCC: the card identifier (registered application provider, type and a
  // random number), versions and the empty elements.
  Bytes ccc;
  Bytes identifier = {0xA0, 0x00, 0x00, 0x01, 0x16, 0xFF, 0x02};
  Bytes number(14);
  if (RAND_bytes(number.data(), static_cast<int>(number.size())) != 1) return false;
  identifier.insert(identifier.end(), number.begin(), number.end());
  // 7 fixed and 14 random bytes: 21 in all.
  PutTlv(&ccc, 0xF0, identifier);
  PutTlv(&ccc, 0xF1, {0x21});
  PutTlv(&ccc, 0xF2, {0x21});
  PutTlv(&ccc, 0xF3, {});
  PutTlv(&ccc, 0xF4, {0x00});
  PutTlv(&ccc, 0xF5, {0x10});
  for (u8 tag : {0xF6, 0xF7, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE}) PutTlv(&ccc, tag, {});
  card->SetObject(0x5FC107, ccc);

  // Key history: one retired key, with its certificate on the card.
  Bytes history;
  PutTlv(&history, 0xC1, {0x01});
  PutTlv(&history, 0xC2, {0x00});
  PutTlv(&history, 0xFE, {});
  card->SetObject(0x5FC10C, history);

  // Discovery: the application identifier and the PIN usage policy (the
  // application PIN only).
  Bytes discovery;
  PutTlv(&discovery, 0x4F, {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00});
  // Appended by hand because PutTlv takes one-byte tags and 5F 2F is two.
  discovery.insert(discovery.end(), {0x5F, 0x2F, 0x02, 0x40, 0x00});
  Bytes object;
  // This object keeps its own outer tag: 7E 12, then 13 bytes of identifier and 5 of policy.
  PutTlv(&object, 0x7E, discovery);
  card->SetObject(0x7E, object);
  return true;
}

std::vector<u8> PivCertificateOfObject(const std::vector<u8>& content) {
  // Four bytes cover the longest header read below, 70 82 hi lo, so the length bytes can be read
  // without further checks. With 70 82 03 10 the certificate is 784 bytes from offset 4.
  if (content.size() < 4 || content[0] != 0x70) return {};
  size_t at = 1;
  size_t length = content[at++];
  if (length == 0x81) {
    length = content[at++];
  } else if (length == 0x82) {
    length = (size_t{content[at]} << 8) | content[at + 1];
    at += 2;
  }
  // A length running past the content yields an empty result, not a shortened certificate.
  if (at + length > content.size()) return {};
  return std::vector<u8>(content.begin() + static_cast<std::ptrdiff_t>(at),
                         content.begin() + static_cast<std::ptrdiff_t>(at + length));
}
