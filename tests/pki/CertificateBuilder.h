// Certificates for the filter, store and provider tests, written field by
// field: names, validity, key type, key usage, basic constraints, extended
// key usage and authority key id as a test needs them. The signature is
// filler: nothing here checks it.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "common/DerWriter.h"

namespace testcert {

using derwriter::Bytes;
using derwriter::Cat;
using derwriter::Tlv;

inline Bytes Oid(const std::string& text) {
  std::vector<unsigned long> arcs;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('.', start), text.size());
    arcs.push_back(std::strtoul(text.substr(start, end - start).c_str(), nullptr, 10));
    start = end + 1;
  }
  Bytes body{static_cast<u8>(arcs[0] * 40 + arcs[1])};
  for (size_t i = 2; i < arcs.size(); ++i) {
    Bytes arc{static_cast<u8>(arcs[i] & 0x7F)};
    for (unsigned long rest = arcs[i] >> 7; rest; rest >>= 7) arc.insert(arc.begin(), 0x80 | (rest & 0x7F));
    body.insert(body.end(), arc.begin(), arc.end());
  }
  return Tlv(0x06, body);
}

inline Bytes Name(const std::string& commonName) {
  return Tlv(
      0x30,
      Tlv(0x31, Tlv(0x30, Cat({Oid("2.5.4.3"), Tlv(0x0C, Bytes(commonName.begin(), commonName.end()))}))));
}

inline Bytes Extension(const std::string& oid, bool critical, const Bytes& value) {
  return Tlv(0x30, Cat({Oid(oid), critical ? Tlv(0x01, {0xFF}) : Bytes{}, Tlv(0x04, value)}));
}

struct Spec {
  std::string subject = "Alice";
  std::string issuer = "Test CA";
  std::string notBefore = "200101000000Z";  // UTCTime
  std::string notAfter = "300101000000Z";
  bool rsa = false;
  bool ca = false;
  int keyUsage = 0x80;  // the first byte; -1: no extension
  std::vector<std::string> extendedKeyUsage;
  Bytes authorityKeyId;
  u8 serial = 1;
  Bytes point;    // the EC point (04 X Y) of a real key; empty: filler
  Bytes modulus;  // the RSA modulus of a real key (big-endian, exponent 65537); empty: filler
};

inline Bytes PublicKey(bool rsa, u8 serial, const Bytes& realPoint = {}, const Bytes& realModulus = {}) {
  if (rsa) {
    Bytes modulus(257, 0xC5);
    modulus[0] = 0x00;
    modulus[256] = serial | 1;
    if (!realModulus.empty()) {
      modulus = realModulus;
      if (modulus[0] & 0x80) modulus.insert(modulus.begin(), 0x00);
    }
    const Bytes key = Tlv(0x30, Cat({Tlv(0x02, modulus), Tlv(0x02, {0x01, 0x00, 0x01})}));
    return Tlv(0x30, Cat({Tlv(0x30, Cat({Oid("1.2.840.113549.1.1.1"), Tlv(0x05, {})})),
                          Tlv(0x03, Cat({{0x00}, key}))}));
  }
  Bytes point(65, 0x5A);
  point[0] = 0x04;
  point[64] = serial;
  if (!realPoint.empty()) point = realPoint;
  return Tlv(0x30, Cat({Tlv(0x30, Cat({Oid("1.2.840.10045.2.1"), Oid("1.2.840.10045.3.1.7")})),
                        Tlv(0x03, Cat({{0x00}, point}))}));
}

inline Bytes Build(const Spec& s) {
  Bytes extensions;
  if (s.keyUsage >= 0)
    extensions =
        Cat({extensions, Extension("2.5.29.15", true, Tlv(0x03, {0x00, static_cast<u8>(s.keyUsage)}))});
  if (s.ca) extensions = Cat({extensions, Extension("2.5.29.19", true, Tlv(0x30, Tlv(0x01, {0xFF})))});
  if (!s.extendedKeyUsage.empty()) {
    Bytes oids;
    for (const std::string& oid : s.extendedKeyUsage) oids = Cat({oids, Oid(oid)});
    extensions = Cat({extensions, Extension("2.5.29.37", false, Tlv(0x30, oids))});
  }
  if (!s.authorityKeyId.empty())
    extensions = Cat({extensions, Extension("2.5.29.35", false, Tlv(0x30, Tlv(0x80, s.authorityKeyId)))});
  const Bytes algorithm =
      Tlv(0x30, s.rsa ? Cat({Oid("1.2.840.113549.1.1.11"), Tlv(0x05, {})}) : Oid("1.2.840.10045.4.3.2"));
  const Bytes validity = Tlv(0x30, Cat({Tlv(0x17, Bytes(s.notBefore.begin(), s.notBefore.end())),
                                        Tlv(0x17, Bytes(s.notAfter.begin(), s.notAfter.end()))}));
  const Bytes tbs =
      Tlv(0x30, Cat({Tlv(0xA0, Tlv(0x02, {0x02})), Tlv(0x02, {s.serial}), algorithm, Name(s.issuer), validity,
                     Name(s.subject), PublicKey(s.rsa, s.serial, s.point, s.modulus),
                     extensions.empty() ? Bytes{} : Tlv(0xA3, Tlv(0x30, extensions))}));
  return Tlv(0x30, Cat({tbs, algorithm, Tlv(0x03, {0x00, 0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01})}));
}

}  // namespace testcert
