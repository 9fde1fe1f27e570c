// The OpenSSL loader against the system's libcrypto (never linked: the
// loader binds it at run time) and with the library refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/BigInt.h"
#include "pki/Der.h"
#include "system/LoadOpenSSL.h"
#include "system/LoadTestSupport.h"

namespace {

using load_test::LoadFixture;

// The output of a fixed command, "" when it cannot run.
std::string RunCommand(const std::string& command, int* status = nullptr) {
  // The command goes through a shell, so a program that does not exist still opens a pipe. Callers
  // notice it by the empty output or by the shell's message. The status is the raw one of pclose,
  // 0 when the command ended with code 0.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[512];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

// A number of a key as big-endian bytes.
std::vector<u8> Bytes(CLoadOpenSSL& ssl, const OpenSslBigNum* number) {
  // A null number gives an empty vector, which the key test then reports as a missing part.
  if (!number) return {};
  // Bits are rounded up to whole bytes: 65537 has 17 bits, and (17 + 7) / 8 = 3 bytes.
  int bits = ssl.BN_num_bits(number);
  std::vector<u8> out(static_cast<size_t>((bits + 7) / 8));
  int written = ssl.BN_bn2bin(number, out.data());
  out.resize(static_cast<size_t>(written > 0 ? written : 0));
  return out;
}

// A number of fixed width. All words start at zero, so setting w[0] alone gives a small value, and
// comparisons over kWords words never meet stale data.
struct Big {
  BnWord w[kBnMaxWords] = {};
};
constexpr u32 kWords = 64;  // 4096 bits: room for the product of the two primes

Big Decode(const std::vector<u8>& bytes) {
  Big b;
  BnDecode(b.w, kWords, bytes.data(), static_cast<u32>(bytes.size()));
  return b;
}

bool IsOne(const Big& b) {
  Big one;
  one.w[0] = 1;
  return BnCmp(b.w, one.w, kWords) == 0;
}

class LoadOpenSSLTest : public LoadFixture {};

TEST_F(LoadOpenSSLTest, VersionTextEqualsTheCommandsVersion) {
  CLoadOpenSSL ssl;
  char text[256];
  if (!ssl.GetVersionText(text, sizeof text)) GTEST_SKIP() << "no libcrypto on this system";
  // The shell's complaint about a missing program is thrown away, so empty output means that there
  // is no command to compare with.
  std::string command = RunCommand("openssl version 2>/dev/null");
  if (command.empty()) GTEST_SKIP() << "no openssl command";
  // "OpenSSL 3.0.x dd Mon yyyy (Library: ...)": the version part.
  std::string expected = command.substr(0, command.find_first_of("(\n"));
  while (!expected.empty() && expected.back() == ' ') expected.pop_back();
  EXPECT_EQ(std::string(text), expected);
  // No FIPS provider is installed here, so the text carries no mark.
  EXPECT_EQ(std::string(text).find("FIPS"), std::string::npos);
  // A null buffer of size 0 asks only whether the library can be used; the other tests open with
  // this form or with IsAvailable.
  EXPECT_TRUE(ssl.GetVersionText(nullptr, 0));
  EXPECT_TRUE(ssl.IsLoaded());
}

TEST_F(LoadOpenSSLTest, VersionTextNeedsRoomForItsTerminator) {
  CLoadOpenSSL ssl;
  if (!ssl.GetVersionText(nullptr, 0)) GTEST_SKIP() << "no libcrypto on this system";
  char full[256];
  ASSERT_TRUE(ssl.GetVersionText(full, sizeof full));
  u32 length = static_cast<u32>(std::strlen(full));
  // The fill with 'x' shows that the failed call writes: it must leave an empty string, not a cut
  // text. For a text of 30 characters, a size of 30 fails and 31 succeeds.
  std::vector<char> buffer(length + 1, 'x');
  EXPECT_FALSE(ssl.GetVersionText(buffer.data(), length));
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(ssl.GetVersionText(buffer.data(), length + 1));
  EXPECT_STREQ(buffer.data(), full);
}

TEST_F(LoadOpenSSLTest, RandomBytes) {
  CLoadOpenSSL ssl;
  if (!ssl.IsAvailable()) GTEST_SKIP() << "no libcrypto on this system";
  u8 seed[32] = {1, 2, 3};
  ssl.RAND_seed(seed, sizeof seed);
  u8 a[32] = {}, b[32] = {};
  ASSERT_EQ(ssl.RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(ssl.RAND_bytes(b, sizeof b), 1);
  // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256, so equal buffers mean that
  // nothing was drawn.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// The generated key comes back whole and consistent, and OpenSSL's own key
// check accepts it written as a PKCS#1 private key.
TEST_F(LoadOpenSSLTest, GeneratedRsaKeyIsCompleteAndPassesTheKeyCheck) {
  CLoadOpenSSL ssl;
  if (!ssl.IsAvailable()) GTEST_SKIP() << "no libcrypto on this system";
  OpenSslRsa* key = ssl.RSA_generate_key(2048, 65537, nullptr);
  ASSERT_NE(key, nullptr);
  // These pointers are borrowed from the key and die with it, so the numbers are copied out as
  // bytes before RSA_free.
  const OpenSslBigNum *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  const OpenSslBigNum *dp = nullptr, *dq = nullptr, *qinv = nullptr;
  ASSERT_TRUE(ssl.RSA_get0_key(key, &n, &e, &d));
  ASSERT_TRUE(ssl.RSA_get0_factors(key, &p, &q));
  ASSERT_TRUE(ssl.RSA_get0_crt_params(key, &dp, &dq, &qinv));
  std::vector<std::vector<u8>> parts;
  // The order matters twice: the indices below rely on it, and it is the order in which a PKCS#1
  // private key lists its numbers.
  for (const OpenSslBigNum* number : {n, e, d, p, q, dp, dq, qinv}) parts.push_back(Bytes(ssl, number));
  ssl.RSA_free(key);
  for (const auto& part : parts) ASSERT_FALSE(part.empty());
  // 2048 bits are 256 bytes, and 65537 is 0x010001.
  EXPECT_EQ(parts[0].size(), 256u);
  EXPECT_EQ(parts[1], (std::vector<u8>{0x01, 0x00, 0x01}));

  Big bn = Decode(parts[0]), be = Decode(parts[1]), bd = Decode(parts[2]), bp = Decode(parts[3]),
      bq = Decode(parts[4]), bdp = Decode(parts[5]), bdq = Decode(parts[6]), bqi = Decode(parts[7]);
  Big one;
  one.w[0] = 1;
  Big product, pm1, qm1, r, t;
  // Two factors of 32 words fill the 64 words of the product, so the comparison with n covers the
  // whole result.
  BnMult(product.w, bp.w, bq.w, kWords / 2);
  EXPECT_EQ(BnCmp(product.w, bn.w, kWords), 0) << "n = p q";
  BnSub(pm1.w, bp.w, one.w, kWords);
  BnSub(qm1.w, bq.w, one.w, kWords);
  BnMod(r.w, bd.w, kWords, pm1.w, kWords);
  EXPECT_EQ(BnCmp(r.w, bdp.w, kWords), 0) << "dp = d mod (p-1)";
  BnMod(r.w, bd.w, kWords, qm1.w, kWords);
  EXPECT_EQ(BnCmp(r.w, bdq.w, kWords), 0) << "dq = d mod (q-1)";
  // Checking e d against p-1 and q-1 one at a time holds whether d was derived from their product
  // or from their least common multiple.
  BnModMult(t.w, bd.w, be.w, pm1.w, kWords);
  EXPECT_TRUE(IsOne(t)) << "e d = 1 mod (p-1)";
  BnModMult(t.w, bd.w, be.w, qm1.w, kWords);
  EXPECT_TRUE(IsOne(t)) << "e d = 1 mod (q-1)";
  BnModMult(t.w, bqi.w, bq.w, bp.w, kWords);
  EXPECT_TRUE(IsOne(t)) << "qinv q = 1 mod p";

  // RSAPrivateKey: version 0 and the eight numbers.
  std::vector<u8> der(4096);
  // For each encode call room goes in as the free space and comes back as the bytes written, so
  // used grows by it and marks where the next number starts.
  u32 used = 0;
  u32 room = static_cast<u32>(der.size());
  ASSERT_EQ(DerEncodeUInt32(0x02, 0, der.data(), &room), kDerOk);
  used += room;
  for (const auto& part : parts) {
    room = static_cast<u32>(der.size()) - used;
    ASSERT_EQ(DerEncodeUnsigned(0x02, part.data(), static_cast<u32>(part.size()), der.data() + used, &room),
              kDerOk);
    used += room;
  }
  // The wrap works in place: used goes in as the length of the contents and comes back as the
  // length with the sequence header, which is what the file must hold.
  ASSERT_EQ(DerWrap(0x30, der.data(), &used, static_cast<u32>(der.size())), kDerOk);
  der.resize(used);
  std::string file = root_.Path("key.der");
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(der.data(), 1, der.size(), out), der.size());
  // The file must be closed before the command runs, or buffered bytes could still be missing from
  // it.
  std::fclose(out);
  // It starts at -1 so that a command which never ran cannot pass for a success.
  int status = -1;
  std::string answer = RunCommand("openssl rsa -inform DER -in '" + file + "' -check -noout 2>&1", &status);
  // Here the error stream is part of the output, so a missing program shows up as the shell's "not
  // found" text.
  if (answer.find("not found") != std::string::npos) GTEST_SKIP() << "no openssl command";
  EXPECT_EQ(status, 0) << answer;
  EXPECT_NE(answer.find("RSA key ok"), std::string::npos) << answer;
}

// A refused library: every caller gets the failure answer.
TEST_F(LoadOpenSSLTest, RefusedLibraryAnswersNotAvailable) {
  WriteLoad("1=OpenSSL,none\n");
  CLoadOpenSSL ssl;
  // The text starts non-empty, so the empty string below proves that the failed call cleared it.
  char text[64] = "x";
  EXPECT_FALSE(ssl.GetVersionText(text, sizeof text));
  EXPECT_EQ(text[0], 0);
  EXPECT_FALSE(ssl.GetVersionText(nullptr, 0));
  EXPECT_EQ(ssl.GetVersion(0), nullptr);
  u8 bytes[8] = {};
  EXPECT_EQ(ssl.RAND_bytes(bytes, sizeof bytes), 0);
  ssl.RAND_seed(bytes, sizeof bytes);
  EXPECT_EQ(ssl.RSA_generate_key(1024, 65537, nullptr), nullptr);
  ssl.RSA_free(nullptr);
  EXPECT_EQ(ssl.FIPS_mode_set(1), 0);
  EXPECT_EQ(ssl.BN_num_bits(nullptr), 0);
  // The values 1 and 8 are markers, not addresses of objects. The refused call must not follow the
  // key pointer, must overwrite n with null and must accept null for the outputs that are not
  // wanted.
  const OpenSslBigNum* n = reinterpret_cast<const OpenSslBigNum*>(1);
  EXPECT_FALSE(ssl.RSA_get0_key(reinterpret_cast<const OpenSslRsa*>(8), &n, nullptr, nullptr));
  EXPECT_EQ(n, nullptr);
  EXPECT_TRUE(ssl.IsUnavailable());
  EXPECT_TRUE(Logged("Load - Library 'OpenSSL' not available [missing]"));
}

// A library that lacks the mandatory functions (here the loader test's own
// small library) is released and stays unavailable until the reset.
TEST_F(LoadOpenSSLTest, IncompleteLibraryIsReleased) {
  WriteLoad(std::string("1=OpenSSL,") + VEMOX_FAKE_LOAD + "\n");
  CLoadOpenSSL ssl;
  EXPECT_FALSE(ssl.GetVersionText(nullptr, 0));
  EXPECT_FALSE(ssl.IsLoaded());
  EXPECT_FALSE(ssl.IsAvailable());
  EXPECT_TRUE(Logged("Load - Library 'OpenSSL' not available [incomplete]"));
  // The failure is remembered, so without the reset the new entry would not be looked at. The next
  // attempt then fails for its own reason.
  ssl.ResetFailed();
  WriteLoad("1=OpenSSL,none\n");
  EXPECT_FALSE(ssl.IsAvailable());
  EXPECT_TRUE(ssl.IsUnavailable());
}

}  // namespace
