// Settings for the Gemplus cards against the IDPrime simulator: the
// "SmartCard Keys" entry of each secure-messaging method for the card's
// ATR, and the terminal credential of the ECC method in its masked,
// machine-protected record form.
#pragma once

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "sim/IdPrimeSim.h"
#include "system/Protect.h"

namespace gemplustest {

using Bytes = std::vector<u8>;

inline std::string HexOf(const Bytes& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (u8 b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The test master keys of the simulator.
inline Bytes DesMaster() {
  return {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
}
inline Bytes AesMaster() {
  Bytes key;
  for (u8 i = 0; i < 32; ++i) key.push_back(static_cast<u8>(0xA0 + i));
  return key;
}

// The private value masked by SHA-1 of the certificate text and a counter.
inline Bytes Mask(Bytes key, const std::string& certificate) {
  size_t done = 0;
  for (u32 i = 1; done < key.size(); ++i) {
    std::string input = certificate;
    for (int k = 0; k < 4; ++k) input.push_back(static_cast<char>((i >> (8 * k)) & 0xFF));
    u8 mask[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const u8*>(input.data()), input.size(), mask);
    for (size_t k = 0; k < 20 && done < key.size(); ++k) key[done++] ^= mask[k];
  }
  return key;
}

// The terminal record, protected the way the machine stores it.
inline std::string ProtectedTerminalRecord(const IdPrimeSim::TerminalIssue& issue, bool withPublicKey,
                                           const std::string& curve = "secp256r1") {
  std::string record =
      curve + ";" + issue.certificateHex + ";01;" + HexOf(Mask(issue.privateKey, issue.certificateHex));
  if (withPublicKey) record += ";" + HexOf(issue.publicKey);
  std::vector<char> buffer(record.size() * 2 + 256, 0);
  std::copy(record.begin(), record.end(), buffer.begin());
  if (!ProtectText(true, "SmartCard Keys", buffer.data(), static_cast<u32>(buffer.size()), true)) return {};
  return buffer.data();
}

enum class Method { Des, Aes, Ecc };

// The configuration text of the method for the ATR (upper-case hex).
inline std::string KeySettings(Method method, const std::string& atrHex, IdPrimeSim* sim, bool mdCard,
                               bool trustedTerminal = true, bool withCardKey = true,
                               const std::string& curve = "secp256r1") {
  switch (method) {
    case Method::Des:
      return "[SmartCard Keys]\n1=clear," + HexOf(DesMaster()) + " " + atrHex + "\n";
    case Method::Aes:
      return "[SmartCard Keys]\n1=AES,clear," + HexOf(AesMaster()) + " " + atrHex + "\n";
    case Method::Ecc: {
      const IdPrimeSim::TerminalIssue issue = sim->IssueTerminal(trustedTerminal);
      std::string text = "[SmartCard Keys]\n1=ECC,01," + curve;
      if (withCardKey) text += "," + sim->ChipKeyHex();
      text += " " + atrHex + "\n";
      const char* record = !mdCard                ? "Terminal256="
                           : curve == "secp521r1" ? "TerminalMd521="
                                                  : "TerminalMd256=";
      text += record + ProtectedTerminalRecord(issue, !mdCard, curve) + "\n";
      return text;
    }
  }
  return {};
}

}  // namespace gemplustest
