// The minidriver's key operations and the administrator's response as
// Windows' smart-card base CSP makes them, from a vemox-md-harness process
// on the simulated PIV card behind pcscd, with the openssl command as the
// other side: it verifies the signatures, makes what the card decrypts and
// derives the secret the card agrees on.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "pcsc/MiniDriverPivSupport.h"

namespace {

constexpr char kOk[] = "rv 00000000";
constexpr char kOpenSsl[] = "/usr/bin/openssl";
// The simulator's factory management key.
constexpr char kManagementKey[] = "010203040506070801020304050607080102030405060708";

std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

std::string FromHex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes += static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16));
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last word of an answer: the hexadecimal bytes of "rv R len L HEX".
std::string LastWord(const std::string& answer) { return answer.substr(answer.rfind(' ') + 1); }

class MiniDriverKeysHarness : public MiniDriverPiv {
 protected:
  void SetUp() override {
    MiniDriverPiv::SetUp();
    if (HasFatalFailure()) return;
    // The default objects and the first retired key's certificate, whose
    // key agrees.
    WriteConfig("[SmartCard PIV]\nShowObjects=0x1797\n");
    harness_ = std::make_unique<HarnessProcess>(reader_.Name());
    ASSERT_TRUE(harness_->Started());
    ASSERT_EQ(harness_->Send("connect 0"), "ok");
    ASSERT_EQ(harness_->Send("acquire 0").substr(0, 11), kOk);
    // "keys I:S,..."
    const std::string keys = harness_->Send("keys 0");
    std::istringstream list(keys.substr(5));
    std::string entry;
    while (std::getline(list, entry, ',')) {
      const size_t colon = entry.find(':');
      if (colon == std::string::npos) continue;
      const u32 spec = static_cast<u32>(std::stoul(entry.substr(colon + 1)));
      if (!containers_.count(spec)) containers_[spec] = static_cast<u32>(std::stoul(entry.substr(0, colon)));
    }
  }
  void TearDown() override {
    harness_.reset();
    MiniDriverPiv::TearDown();
  }

  std::string Send(const std::string& command) { return harness_->Send(command); }

  // The index of the first container of the key spec; fails the test
  // without one.
  std::string Index(u32 spec) {
    EXPECT_TRUE(containers_.count(spec)) << "no container of key spec " << spec;
    return std::to_string(containers_.count(spec) ? containers_[spec] : 99);
  }

  // The container's certificate from the card file system, as the CSP reads
  // it, in a file of its own.
  std::string Certificate(u32 spec) {
    const std::string index = Index(spec);
    const std::string path = Path("cert" + std::to_string(spec) + ".der");
    const bool exchange = spec == 1 || spec >= 6;
    const std::string name = std::string(exchange ? "kxc" : "ksc") + (index.size() < 2 ? "0" : "") + index;
    EXPECT_EQ(Send("readto 0 mscp " + name + " " + path).substr(0, 11), kOk);
    return path;
  }

  std::unique_ptr<HarnessProcess> harness_;
  std::map<u32, u32> containers_;
};

TEST_F(MiniDriverKeysHarness, RsaAndEcdsaSignaturesVerifyWithOpenSsl) {
  ASSERT_EQ(Send("auth 0 123456").substr(0, 11), kOk);
  const std::string digest(32, '\x3C');
  WriteFile(Path("digest"), digest);
  const std::string rsa = Certificate(1);
  const std::string signature = Path("signature");
  const std::string verified = "Signature Verified Successfully\n";

  // SHA-256 with the DigestInfo the minidriver builds.
  ASSERT_EQ(Send("sign 0 " + Index(1) + " 1 32780 " + HexOf(digest) + " " + signature), kOk + std::string(" len 256"));
  EXPECT_EQ(RunProgram({kOpenSsl, "pkeyutl", "-verify", "-certin", "-inkey", rsa, "-pkeyopt", "digest:sha256",
                        "-in", Path("digest"), "-sigfile", signature}),
            verified);
  // PSS: the caller's callback pads, the card signs the block raw.
  ASSERT_EQ(Send("sign 0 " + Index(1) + " 1 32780 " + HexOf(digest) + " " + signature + " pss"),
            kOk + std::string(" len 256"));
  EXPECT_EQ(RunProgram({kOpenSsl, "pkeyutl", "-verify", "-certin", "-inkey", rsa, "-pkeyopt", "digest:sha256",
                        "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32", "-in",
                        Path("digest"), "-sigfile", signature}),
            verified);

  // ECDSA P-256: r || s as the card gives them, DER for OpenSSL.
  ASSERT_EQ(Send("sign 0 " + Index(3) + " 3 32780 " + HexOf(digest) + " " + signature), kOk + std::string(" len 64"));
  const std::string rs = ReadFile(signature);
  ASSERT_EQ(rs.size(), 64u);
  auto integer = [](std::string value) {
    while (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80)) value.erase(0, 1);
    if (value[0] & 0x80) value.insert(0, 1, '\0');
    return std::string{'\x02', static_cast<char>(value.size())} + value;
  };
  const std::string body = integer(rs.substr(0, 32)) + integer(rs.substr(32));
  WriteFile(Path("signature.der"), std::string{'\x30', static_cast<char>(body.size())} + body);
  EXPECT_EQ(RunProgram({kOpenSsl, "pkeyutl", "-verify", "-certin", "-inkey", Certificate(3), "-in", Path("digest"),
                        "-sigfile", Path("signature.der")}),
            verified);
}

TEST_F(MiniDriverKeysHarness, WhatOpenSslEncryptsTheCardDecryptsWithPkcs1AndOaep) {
  const std::string rsa = Certificate(1);
  const std::string message = "the session key of a mail";
  WriteFile(Path("message"), message);
  const std::string pkcs1 = RunProgram({kOpenSsl, "pkeyutl", "-encrypt", "-certin", "-inkey", rsa, "-in", Path("message")});
  ASSERT_EQ(pkcs1.size(), 256u);
  WriteFile(Path("pkcs1"), pkcs1);
  const std::string oaep =
      RunProgram({kOpenSsl, "pkeyutl", "-encrypt", "-certin", "-inkey", rsa, "-pkeyopt", "rsa_padding_mode:oaep",
                  "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256", "-in", Path("message")});
  ASSERT_EQ(oaep.size(), 256u);
  WriteFile(Path("oaep"), oaep);
  const std::string index = Index(1);

  // Without the user's login the key is not used.
  EXPECT_EQ(Send("decrypt 0 " + index + " 1 2 - " + Path("pkcs1")).substr(0, 11), "rv 8010006A");
  ASSERT_EQ(Send("auth 0 123456").substr(0, 11), kOk);
  const std::string plain = " len " + std::to_string(message.size()) + " " + HexOf(message);
  EXPECT_EQ(Send("decrypt 0 " + index + " 1 2 - " + Path("pkcs1")), kOk + plain);
  EXPECT_EQ(Send("decrypt 0 " + index + " 1 8 SHA256 " + Path("oaep")), kOk + plain);

  // One answer for every flaw of a padding: the wrong padding, the wrong
  // OAEP hash, a changed byte.
  EXPECT_EQ(Send("decrypt 0 " + index + " 1 8 SHA256 " + Path("pkcs1")).substr(0, 11), "rv 80100004");
  EXPECT_EQ(Send("decrypt 0 " + index + " 1 8 SHA1 " + Path("oaep")).substr(0, 11), "rv 80100004");
  // A block that is no PKCS#1 block of this message still carries a valid
  // PKCS#1 padding about one time in 400 by chance; then the answer is
  // another message, never this one.
  auto refusedAsPkcs1 = [&](const std::string& file) {
    const std::string answer = Send("decrypt 0 " + index + " 1 2 - " + Path(file));
    if (answer.substr(0, 11) == kOk)
      EXPECT_NE(answer, kOk + plain) << file;
    else
      EXPECT_EQ(answer.substr(0, 11), "rv 80100004") << file;
  };
  refusedAsPkcs1("oaep");
  std::string changed = pkcs1;
  changed[100] ^= 1;
  WriteFile(Path("changed"), changed);
  refusedAsPkcs1("changed");
  // Hostile records: an unknown hash, an unknown padding type, a buffer
  // short of the key, another key spec, no container.
  EXPECT_EQ(Send("decrypt 0 " + index + " 1 8 MD5 " + Path("oaep")).substr(0, 11), "rv 80100004");
  EXPECT_EQ(Send("decrypt 0 " + index + " 1 16 - " + Path("oaep")).substr(0, 11), "rv 80100022");
  WriteFile(Path("short"), pkcs1.substr(1));
  EXPECT_EQ(Send("decrypt 0 " + index + " 1 2 - " + Path("short")).substr(0, 11), "rv 80100008");
  EXPECT_EQ(Send("decrypt 0 " + index + " 2 2 - " + Path("pkcs1")).substr(0, 11), "rv 80100004");
  EXPECT_EQ(Send("decrypt 0 77 1 2 - " + Path("pkcs1")).substr(0, 11), "rv 80100030");
  // Padding type none hands back the whole block, 00 02 and all.
  const std::string raw = LastWord(Send("decrypt 0 " + index + " 1 1 - " + Path("pkcs1")));
  ASSERT_EQ(raw.size(), 512u);
  EXPECT_EQ(raw.substr(0, 4), "0002");
  EXPECT_EQ(raw.substr(raw.size() - message.size() * 2), HexOf(message));
}

TEST_F(MiniDriverKeysHarness, TheDerivedKeyIsTheHashOfPrependSecretAndAppendAsOpenSslComputesIt) {
  ASSERT_EQ(RunProgram({kOpenSsl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        Path("peer.pem")}),
            "");
  ASSERT_FALSE(ReadFile(Path("peer.pem")).empty());
  const std::string spki = RunProgram({kOpenSsl, "pkey", "-in", Path("peer.pem"), "-pubout", "-outform", "DER"});
  ASSERT_GT(spki.size(), 65u);
  const std::string point = HexOf(spki.substr(spki.size() - 65));
  const std::string card = RunProgram({kOpenSsl, "x509", "-inform", "DER", "-in", Certificate(6), "-pubkey", "-noout"});
  ASSERT_FALSE(card.empty());
  WriteFile(Path("card.pem"), card);
  const std::string z = RunProgram({kOpenSsl, "pkeyutl", "-derive", "-inkey", Path("peer.pem"), "-peerkey", Path("card.pem")});
  ASSERT_EQ(z.size(), 32u);
  const std::string prepend = "\x01\x02\x03";
  const std::string append = "appended";
  WriteFile(Path("kdf-input"), prepend + z + append);
  const std::string expected = RunProgram({kOpenSsl, "dgst", "-sha256", "-binary", Path("kdf-input")});
  ASSERT_EQ(expected.size(), 32u);
  const std::string index = Index(6);

  EXPECT_EQ(Send("agree 0 " + index + " " + point), "rv 8010006A slot 255");
  ASSERT_EQ(Send("auth 0 123456").substr(0, 11), kOk);
  ASSERT_EQ(Send("agree 0 " + index + " " + point), kOk + std::string(" slot 0"));
  EXPECT_EQ(Send("derive 0 0 HASH SHA256 " + HexOf(prepend) + " " + HexOf(append) + " 0"),
            kOk + std::string(" len 32 ") + HexOf(expected));
  // A shorter buffer takes the first bytes; without a hash buffer SHA-1.
  EXPECT_EQ(Send("derive 0 0 HASH SHA256 " + HexOf(prepend) + " " + HexOf(append) + " 16"),
            kOk + std::string(" len 16 ") + HexOf(expected.substr(0, 16)));
  WriteFile(Path("kdf-input"), z);
  const std::string sha1 = RunProgram({kOpenSsl, "dgst", "-sha1", "-binary", Path("kdf-input")});
  EXPECT_EQ(Send("derive 0 0 HASH - - - 0"), kOk + std::string(" len 20 ") + HexOf(sha1));

  // Hostile callers: another function, an unknown hash, a slot out of range
  // or free, a key that does not agree, a bad point.
  EXPECT_EQ(Send("derive 0 0 TLS_PRF SHA256 - - 0").substr(0, 11), "rv 80100004");
  EXPECT_EQ(harness_->Count("MD - Unsupported KDF type (TLS_PRF)"), 1);
  EXPECT_EQ(Send("derive 0 0 HASH MD5 - - 0").substr(0, 11), "rv 80100004");
  EXPECT_EQ(Send("derive 0 8 HASH SHA256 - - 0").substr(0, 11), "rv 80100004");
  EXPECT_EQ(Send("derive 0 1 HASH SHA256 - - 0").substr(0, 11), "rv 80100004");
  EXPECT_EQ(Send("destroy 0 200"), "rv 80100004");
  EXPECT_EQ(Send("agree 0 " + Index(1) + " " + point).substr(0, 11), "rv 80100004");
  EXPECT_EQ(Send("agree 0 " + index + " 04" + point.substr(4)).substr(0, 11), "rv 80100004");
  // Eight slots, and the ninth agreement finds none free.
  for (int slot = 1; slot < 8; ++slot)
    EXPECT_EQ(Send("agree 0 " + index + " " + point), kOk + std::string(" slot ") + std::to_string(slot));
  EXPECT_EQ(Send("agree 0 " + index + " " + point), "rv 80100006 slot 255");
  EXPECT_EQ(Send("destroy 0 3"), kOk);
  EXPECT_EQ(Send("derive 0 3 HASH SHA256 - - 0").substr(0, 11), "rv 80100004");
  EXPECT_EQ(Send("agree 0 " + index + " " + point), kOk + std::string(" slot 3"));
}

TEST_F(MiniDriverKeysHarness, TheAdministratorsResponseToAFreshChallengeLogsIn) {
  auto response = [&](const std::string& challenge, const std::string& key) {
    WriteFile(Path("challenge"), FromHex(challenge));
    return HexOf(RunProgram({kOpenSsl, "enc", "-des-ede3", "-K", key, "-nopad", "-in", Path("challenge")}));
  };
  // A response with no challenge before it.
  EXPECT_EQ(Send("response 0 0011223344556677").substr(0, 11), "rv 8010006B");
  EXPECT_EQ(harness_->Count("MD - No challenge generated"), 1);
  // A response under another key, to a fresh challenge.
  std::string answer = Send("challenge 0");
  ASSERT_EQ(answer.substr(0, 11), kOk);
  ASSERT_EQ(LastWord(answer).size(), 16u);
  EXPECT_EQ(Send("response 0 " + response(LastWord(answer), std::string(48, 'A'))).substr(0, 11), "rv 8010006B");
  // The right response, but another call came between.
  answer = Send("challenge 0");
  const std::string late = response(LastWord(answer), kManagementKey);
  EXPECT_EQ(Send("keys 0").substr(0, 4), "keys");
  EXPECT_EQ(Send("response 0 " + late).substr(0, 11), "rv 8010006B");
  // The right response at once.
  answer = Send("challenge 0");
  ASSERT_EQ(answer.substr(0, 11), kOk);
  EXPECT_EQ(Send("response 0 " + response(LastWord(answer), kManagementKey)).substr(0, 11), kOk);
  EXPECT_EQ(harness_->Count("MiniDriver - CardAuthenticateChallenge ... 0x00000000"), 1);
  // The answered challenge does not open a second time.
  EXPECT_EQ(Send("response 0 " + response(LastWord(answer), kManagementKey)).substr(0, 11), "rv 8010006B");
}

}  // namespace
