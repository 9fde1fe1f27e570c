// The library's protected texts, the process memory key, the host
// protector route and the DES/AES mode routines. The known answers were
// computed independently from the key derivation's definition (SHA-256,
// HMAC-SHA-256 chain) and a reference 3DES-CBC.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/Bytes.h"
#include "core/ConfigTestRoot.h"
#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/SoftCryptoTestUtil.h"
#include "system/Protect.h"

namespace {

using testbytes::Hex;
using testbytes::ToHex;

class ProtectTest : public ConfigTestRoot {
 protected:
  void TearDown() override {
    ProtectSetExternalProtector(nullptr, nullptr);
    ConfigTestRoot::TearDown();
  }

  // Protects a text in a buffer of the capacity; the result or "<failed>".
  static std::string Protect(const char* name, const std::string& text, bool device = false,
                             u32 capacity = 256) {
    std::vector<char> buffer(capacity + 1, 0);
    std::memcpy(buffer.data(), text.data(), text.size());
    if (!ProtectText(true, name, buffer.data(), capacity, device)) return "<failed>";
    return buffer.data();
  }
  static std::string Restore(const char* name, const std::string& text, bool device = false) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.resize(text.size() + 16, 0);
    if (!ProtectText(false, name, buffer.data(), static_cast<u32>(buffer.size()), device)) return "<failed>";
    return buffer.data();
  }
};

TEST_F(ProtectTest, DeriveKeyMaterialKnownAnswer) {
  u8 out[40];
  ASSERT_TRUE(DeriveKeyMaterial(reinterpret_cast<const u8*>("name"), 4, "vPkLb", "*", out, sizeof out));
  EXPECT_EQ(ToHex(out, sizeof out),
            "1b9331ff8eaf8803e46ace8234f9dcff96159301fab2053404e85e0e67e10e95d481ea84fb4884fe");
  // A shorter output is the prefix: the chain does not depend on the length.
  u8 shorter[8];
  DeriveKeyMaterial(reinterpret_cast<const u8*>("name"), 4, "vPkLb", "*", shorter, sizeof shorter);
  EXPECT_EQ(ToHex(shorter, 8), ToHex(out, 8));
}

TEST_F(ProtectTest, ProtectedTextKnownAnswersAndRoundTrip) {
  struct Case {
    const char* name;
    const char* text;
    const char* form;
  } cases[] = {{"cache", "secret", "0UgCgpxfjMQ="},
               {nullptr, "Hello, world", "z1kefrDMx0Idc3/O4gWHMg=="},
               {"", "Hello, world", "z1kefrDMx0Idc3/O4gWHMg=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Protect(c.name, c.text), c.form);
    EXPECT_EQ(Restore(c.name, c.form), c.text);
  }
  // Another name restores to something else (or fails), never the text.
  EXPECT_NE(Restore("cachf", "0UgCgpxfjMQ="), "secret");
}

TEST_F(ProtectTest, ProtectedTextLengths) {
  struct Case {
    size_t length;
    size_t formLength;
  } cases[] = {{0, 12}, {7, 12}, {8, 24}, {15, 24}, {16, 32}};
  for (const Case& c : cases) {
    std::string text(c.length, 'x');
    std::string form = Protect("n", text);
    EXPECT_EQ(form.size(), c.formLength) << c.length;
    EXPECT_EQ(Restore("n", form), text);
  }
}

TEST_F(ProtectTest, CapacityMustExceedTheEncodedText) {
  // "secret" pads to 8 bytes, which encode to 12 characters.
  char buffer[13] = "secret";
  EXPECT_FALSE(ProtectText(true, "cache", buffer, 12, false));
  EXPECT_STREQ(buffer, "secret");  // nothing lost
  EXPECT_TRUE(ProtectText(true, "cache", buffer, 13, false));
  EXPECT_STREQ(buffer, "0UgCgpxfjMQ=");
  // A capacity below the padded length sets the length to 0.
  char small[8] = "secret";
  u32 length = 6;
  EXPECT_FALSE(ProtectTextBuffer(true, "cache", small, &length, 7, false));
  EXPECT_EQ(length, 0u);
}

TEST_F(ProtectTest, RestoringBadTextsFails) {
  const char* bad[] = {"not base64!", "QUJD", "QUJDREVGRw==", "", "0UgCgpxfjMQ"};
  for (const char* text : bad) {
    std::string original = text;
    char buffer[64] = {};
    std::strcpy(buffer, text);
    EXPECT_FALSE(ProtectText(false, "cache", buffer, sizeof buffer, false)) << text;
    EXPECT_EQ(std::string(buffer), original) << "a failed restore keeps the text";
  }
}

TEST_F(ProtectTest, ProtectBufferLengthRules) {
  u8 data[16] = {1, 2, 3};
  const std::vector<u8> before(data, data + 16);
  EXPECT_TRUE(ProtectBuffer(true, reinterpret_cast<const u8*>("k"), 1, data, 0, false));
  EXPECT_EQ(std::vector<u8>(data, data + 16), before);
  EXPECT_FALSE(ProtectBuffer(true, reinterpret_cast<const u8*>("k"), 1, data, 12, false));
  EXPECT_FALSE(ProtectBuffer(true, reinterpret_cast<const u8*>("k"), 1, data, 4, false));
  EXPECT_TRUE(ProtectBuffer(true, reinterpret_cast<const u8*>("k"), 1, data, 16, false));
  EXPECT_TRUE(ProtectBuffer(false, reinterpret_cast<const u8*>("k"), 1, data, 16, false));
  EXPECT_EQ(std::vector<u8>(data, data + 16), before);
}

TEST_F(ProtectTest, DeviceBindingSeparatesDevices) {
  char* saved = ctx_->deviceId;
  ctx_->deviceId = strdup("DEVICE-ONE");
  std::string bound = Protect("cache", "secret", true);
  EXPECT_NE(bound, "0UgCgpxfjMQ=");
  EXPECT_EQ(Restore("cache", bound, true), "secret");
  std::free(ctx_->deviceId);
  ctx_->deviceId = strdup("DEVICE-TWO");
  EXPECT_NE(Restore("cache", bound, true), "secret");
  // An identifier of one character counts as none: the placeholder is used.
  std::free(ctx_->deviceId);
  ctx_->deviceId = strdup("-");
  EXPECT_EQ(Protect("cache", "secret", true), "0UgCgpxfjMQ=");
  std::free(ctx_->deviceId);
  ctx_->deviceId = saved;
}

TEST_F(ProtectTest, FixedInputsComeFromTheConfiguration) {
  Write(MainPath(), "[Protection]\nLabel=other\n");
  EXPECT_EQ(Protect("cache", "secret"), "fXOe8fCnaEc=");
  EXPECT_EQ(Restore("cache", "fXOe8fCnaEc="), "secret");
  Write(MainPath(), "[Protection]\nLabel=\n");  // empty: the built-in value
  EXPECT_EQ(Protect("cache", "secret"), "0UgCgpxfjMQ=");
}

TEST_F(ProtectTest, MemoryKnownAnswerAndRestore) {
  u8 buffer[32] = {};
  std::memcpy(buffer, "pin-1234", 8);
  u32 length = 8;
  ASSERT_TRUE(ProtectMemory(true, buffer, &length, sizeof buffer));
  ASSERT_EQ(length, 16u);
  EXPECT_EQ(ToHex(buffer, 16), "a691ef69fd033588d48b27359b0bb626");
  ASSERT_TRUE(ProtectMemory(false, buffer, &length, sizeof buffer));
  EXPECT_EQ(length, 8u);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "pin-1234");
}

TEST_F(ProtectTest, MemoryRefusals) {
  u8 buffer[16] = "abcdefgh";
  u32 length = 8;
  EXPECT_FALSE(ProtectMemory(true, buffer, &length, 15));  // padded to 16
  EXPECT_EQ(length, 0u);
  length = 0;
  EXPECT_FALSE(ProtectMemory(false, buffer, &length, sizeof buffer));
  length = 7;
  EXPECT_FALSE(ProtectMemory(false, buffer, &length, sizeof buffer));
  length = 12;
  EXPECT_FALSE(ProtectMemory(false, buffer, &length, sizeof buffer));
  // Deciphered garbage with a last byte above 8 fails.
  u8 garbage[24] = {};
  for (u32 i = 0; i < 16; ++i) garbage[i] = static_cast<u8>(i * 37 + 1);
  length = 16;
  u8 copy[24];
  bool anyFailed = false;
  for (int round = 0; round < 8 && !anyFailed; ++round) {
    std::memcpy(copy, garbage, sizeof copy);
    copy[0] = static_cast<u8>(round);
    length = 16;
    anyFailed = !ProtectMemory(false, copy, &length, sizeof copy);
  }
  EXPECT_TRUE(anyFailed);
}

// The first use from many threads at once: every thread must encipher under
// the one derived key. Runs in a process of its own under ctest, where this
// is the first use.
TEST_F(ProtectTest, ConcurrentFirstUseOfMemoryKey) {
  constexpr int kThreads = 16;
  std::atomic<int> waiting{kThreads};
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      u8 buffer[16] = {};
      std::memcpy(buffer, "pin-1234", 8);
      u32 length = 8;
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      results[i] = ProtectMemory(true, buffer, &length, sizeof buffer) ? ToHex(buffer, length) : "<failed>";
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "a691ef69fd033588d48b27359b0bb626");
}

// ---- host protector ----

u32 XorProtect(const u8* in, u32 n, u8* out, u32* outLength) {
  if (*outLength < n + 1) {
    *outLength = n + 1;
    return kProtectMoreData;
  }
  out[0] = 0xA5;
  for (u32 i = 0; i < n; ++i) out[i + 1] = in[i] ^ 0x5A;
  *outLength = n + 1;
  return 0;
}

u32 XorUnprotect(const u8* in, u32 n, u8* out, u32* outLength) {
  if (n < 1 || in[0] != 0xA5) return 13;
  for (u32 i = 1; i < n; ++i) out[i - 1] = in[i] ^ 0x5A;
  *outLength = n - 1;
  return 0;
}

std::atomic<u32> gCalls{0};
// Always asks for more than it was offered the first time.
u32 GreedyProtect(const u8* in, u32 n, u8* out, u32* outLength) {
  ++gCalls;
  const u32 need = 2 * n + 1000;
  if (*outLength < need) {
    *outLength = need;
    return kProtectMoreData;
  }
  return XorProtect(in, n, out, outLength);
}

u32 FailingProtect(const u8*, u32, u8*, u32*) { return 1; }

TEST_F(ProtectTest, ExternalProtectorRoundTrip) {
  EXPECT_EQ(ProtectExternal(true, "secret"), nullptr);
  ProtectSetExternalProtector(XorProtect, nullptr);
  EXPECT_FALSE(ProtectHasExternalProtector());
  EXPECT_EQ(ProtectExternal(true, "secret"), nullptr);
  ProtectSetExternalProtector(XorProtect, XorUnprotect);
  char* form = ProtectExternal(true, "secret");
  ASSERT_NE(form, nullptr);
  EXPECT_STREQ(form, "pSk/OSg/Lg==");  // Base64 of A5 and "secret" xor 5A
  char* back = ProtectExternal(false, form);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, "secret");
  std::free(form);
  std::free(back);
  EXPECT_EQ(ProtectExternal(true, ""), nullptr);
  EXPECT_EQ(ProtectExternal(false, "AAAA"), nullptr);  // the callback refuses
}

TEST_F(ProtectTest, ExternalProtectorRetriesOnceWithTheAskedSize) {
  gCalls = 0;
  ProtectSetExternalProtector(GreedyProtect, XorUnprotect);
  char* form = ProtectExternal(true, "abc");
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(gCalls.load(), 2u);
  std::free(form);
  ProtectSetExternalProtector(FailingProtect, XorUnprotect);
  EXPECT_EQ(ProtectExternal(true, "abc"), nullptr);
}

// ---- mode routines ----

TEST_F(ProtectTest, DesCryptKeySizes) {
  // Single DES of the classic example: key 133457799BBCDFF1.
  std::vector<u8> block = Hex("0123456789abcdef");
  std::vector<u8> key8 = Hex("133457799bbcdff1");
  ASSERT_EQ(DesCrypt(block.data(), 8, key8.data(), 8, true, false, nullptr), 0u);
  EXPECT_EQ(ToHex(block), "85e813540f0ab405");
  // Two-key 3DES equals three-key 3DES with K3 = K1.
  std::vector<u8> k16 = Hex("0123456789abcdeffedcba9876543210");
  std::vector<u8> k24 = Hex("0123456789abcdeffedcba98765432100123456789abcdef");
  std::vector<u8> a(32, 0x33), b(32, 0x33);
  ASSERT_EQ(DesCrypt(a.data(), 32, k16.data(), 16, true, true, nullptr), 0u);
  ASSERT_EQ(DesCrypt(b.data(), 32, k24.data(), 24, true, true, nullptr), 0u);
  EXPECT_EQ(ToHex(a), ToHex(b));
  ASSERT_EQ(DesDecryptCbc(a.data(), 32, k16.data(), 16), 0u);
  EXPECT_EQ(a, std::vector<u8>(32, 0x33));
  std::vector<u8> k32(32, 1), data(16, 0);
  const u32 bad[][2] = {{16, 32}, {16, 7}, {16, 0}, {12, 8}, {7, 24}};
  for (const auto& c : bad) EXPECT_EQ(DesCrypt(data.data(), c[0], k32.data(), c[1], true, true, nullptr), 6u);
  EXPECT_EQ(DesCrypt(data.data(), 0, k24.data(), 24, true, true, nullptr), 0u);
}

TEST_F(ProtectTest, AesCryptKeySizes) {
  // FIPS 197 appendix C.2: AES-192 (12 rounds).
  std::vector<u8> block = Hex("00112233445566778899aabbccddeeff");
  std::vector<u8> key = Hex("000102030405060708090a0b0c0d0e0f1011121314151617");
  ASSERT_EQ(AesCrypt(block.data(), 16, key.data(), 24, true, false, nullptr), 0u);
  EXPECT_EQ(ToHex(block), "dda97ca4864cdfe06eaf70a0ec0d7191");
  ASSERT_EQ(AesCrypt(block.data(), 16, key.data(), 24, false, false, nullptr), 0u);
  EXPECT_EQ(ToHex(block), "00112233445566778899aabbccddeeff");
  std::vector<u8> k40(40, 1), data(32, 0);
  EXPECT_EQ(AesCrypt(data.data(), 32, k40.data(), 40, true, true, nullptr), 6u);
  EXPECT_EQ(AesCrypt(data.data(), 20, k40.data(), 16, true, true, nullptr), 6u);
  EXPECT_EQ(AesCrypt(data.data(), 8, k40.data(), 16, true, true, nullptr), 6u);
  EXPECT_EQ(AesEncryptCbc(data.data(), 32, k40.data(), 32), 0u);
}

// Two CBC calls that share the IV buffer continue one chain, both ways.
TEST_F(ProtectTest, ChainedCallsEqualOneCall) {
  struct Mode {
    u32 (*crypt)(u8*, u32, const u8*, u32, bool, bool, u8*);
    u32 block;
    u32 keyLength;
  } modes[] = {{DesCrypt, 8, 24}, {AesCrypt, 16, 16}, {AesCrypt, 16, 32}};
  for (const Mode& m : modes) {
    std::vector<u8> key(m.keyLength);
    for (u32 i = 0; i < m.keyLength; ++i) key[i] = static_cast<u8>(i * 7 + 3);
    std::vector<u8> plain(4 * m.block);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<u8>(i);
    std::vector<u8> whole = plain, parts = plain;
    std::vector<u8> iv1(m.block, 0x42), iv2(m.block, 0x42);
    ASSERT_EQ(m.crypt(whole.data(), 4 * m.block, key.data(), m.keyLength, true, true, iv1.data()), 0u);
    ASSERT_EQ(m.crypt(parts.data(), m.block, key.data(), m.keyLength, true, true, iv2.data()), 0u);
    ASSERT_EQ(m.crypt(parts.data() + m.block, 3 * m.block, key.data(), m.keyLength, true, true, iv2.data()),
              0u);
    EXPECT_EQ(ToHex(whole), ToHex(parts));
    EXPECT_EQ(ToHex(iv1), ToHex(iv2));
    EXPECT_EQ(ToHex(iv1), ToHex(whole.data() + 3 * m.block, m.block));  // the last ciphertext block
    std::vector<u8> back(m.block, 0x42);
    ASSERT_EQ(m.crypt(parts.data(), 2 * m.block, key.data(), m.keyLength, false, true, back.data()), 0u);
    ASSERT_EQ(
        m.crypt(parts.data() + 2 * m.block, 2 * m.block, key.data(), m.keyLength, false, true, back.data()),
        0u);
    EXPECT_EQ(parts, plain);
  }
}

}  // namespace
