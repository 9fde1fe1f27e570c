// The minidriver's padding removal after a raw decryption, without a
// token: the three padding types with their flaws as a table, and the fuzz
// corpora of the padding removal and of the session PINs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/MiniDriverKeysFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

using Bytes = std::vector<u8>;

// A PKCS#1 type-2 block of 64 bytes around the message.
Bytes TypeTwo(const std::string& message) {
  Bytes block(64, 0x33);
  block[0] = 0;
  block[1] = 2;
  block[64 - message.size() - 1] = 0;
  std::copy(message.begin(), message.end(), block.end() - static_cast<long>(message.size()));
  return block;
}

Bytes Oaep(const std::string& message, const Bytes& label) {
  CBuffer data;
  data.SetData(message.data(), static_cast<u32>(message.size()));
  EnginePaddingParameters parameters{};
  parameters.padding = kPaddingOaep;
  parameters.hashAlg = CKM_SHA256;
  parameters.mgf = CKG_MGF1_SHA256;
  parameters.source = CKZ_DATA_SPECIFIED;
  parameters.label = const_cast<u8*>(label.data());
  parameters.labelLength = static_cast<u32>(label.size());
  EXPECT_EQ(EngineAddPadding(kPaddingOaep, kBlockEncryption, data, 128, &parameters, 1024), CKR_OK);
  return Bytes(data.GetData(), data.GetData() + data.GetLength());
}

TEST(MiniDriverPadding, EachTypeGivesTheMessageAndEveryFlawTheSameAnswer) {
  const std::string message = "secret";
  const Bytes label = {'l', 'a', 'b'};
  Bytes noSeparator = TypeTwo(message);
  noSeparator[64 - message.size() - 1] = 0x44;
  Bytes typeOne = TypeTwo(message);
  typeOne[1] = 1;
  Bytes shortFiller = TypeTwo(message);
  shortFiller[5] = 0;
  Bytes changed = Oaep(message, label);
  changed[40] ^= 0x80;
  KspOaepPaddingInfo sha256{u"SHA256", const_cast<u8*>(label.data()), 3};
  KspOaepPaddingInfo noLabel{u"SHA256", nullptr, 0};
  KspOaepPaddingInfo sha1{u"SHA1", const_cast<u8*>(label.data()), 3};
  KspOaepPaddingInfo md5{u"MD5", nullptr, 0};
  KspOaepPaddingInfo labelless{u"SHA256", nullptr, 3};
  struct Case {
    const char* name;
    u32 type;
    const void* information;
    Bytes block;
    u32 rv;
    std::string plain;  // for success
  };
  const Case cases[] = {
      {"pkcs1", kMdPaddingPkcs1, nullptr, TypeTwo(message), SCARD_S_SUCCESS, message},
      {"pkcs1 without separator", kMdPaddingPkcs1, nullptr, noSeparator, SCARD_E_INVALID_PARAMETER, ""},
      {"pkcs1 of type one", kMdPaddingPkcs1, nullptr, typeOne, SCARD_E_INVALID_PARAMETER, ""},
      {"pkcs1 with a short filler", kMdPaddingPkcs1, nullptr, shortFiller, SCARD_E_INVALID_PARAMETER, ""},
      {"oaep", kMdPaddingOaep, &sha256, Oaep(message, label), SCARD_S_SUCCESS, message},
      {"oaep of another label", kMdPaddingOaep, &noLabel, Oaep(message, label), SCARD_E_INVALID_PARAMETER, ""},
      {"oaep of another hash", kMdPaddingOaep, &sha1, Oaep(message, label), SCARD_E_INVALID_PARAMETER, ""},
      {"oaep changed", kMdPaddingOaep, &sha256, changed, SCARD_E_INVALID_PARAMETER, ""},
      {"oaep of MD5", kMdPaddingOaep, &md5, Oaep(message, label), SCARD_E_INVALID_PARAMETER, ""},
      {"oaep without information", kMdPaddingOaep, nullptr, Oaep(message, label), SCARD_E_INVALID_PARAMETER, ""},
      {"oaep with a length but no label", kMdPaddingOaep, &labelless, Oaep(message, label),
       SCARD_E_INVALID_PARAMETER, ""},
      {"pss is no decryption padding", kMdPaddingPss, nullptr, TypeTwo(message), SCARD_E_UNSUPPORTED_FEATURE, ""},
      {"none", kMdPaddingNone, nullptr, Bytes{0, 2, 'x'}, SCARD_S_SUCCESS, std::string("\0\2x", 3)},
      {"empty pkcs1", kMdPaddingPkcs1, nullptr, Bytes{}, SCARD_E_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = c.block;
    u32 length = static_cast<u32>(block.size());
    u8 none = 0;
    EXPECT_EQ(MiniDriverRemovePadding(c.type, c.information, block.empty() ? &none : block.data(), &length), c.rv);
    if (c.rv == SCARD_S_SUCCESS) {
      EXPECT_EQ(std::string(block.begin(), block.begin() + length), c.plain);
    } else {
      // The block is left as it was.
      EXPECT_EQ(block, c.block);
    }
  }
  u32 length = 4;
  EXPECT_EQ(MiniDriverRemovePadding(kMdPaddingNone, nullptr, nullptr, &length), SCARD_E_INVALID_PARAMETER);
}

TEST(MiniDriverPadding, FuzzCorpusReplays) { testcorpus::Replay("mdpadding", fuzz::MiniDriverPaddingFuzzOne); }

TEST(MiniDriverSessionPin, FuzzCorpusReplays) { testcorpus::Replay("mdsessionpin", fuzz::MiniDriverSessionPinFuzzOne); }

}  // namespace
