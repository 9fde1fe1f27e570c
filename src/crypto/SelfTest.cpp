#include "crypto/SelfTest.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/Trace.h"
#include "crypto/EngineKeyGenRsa.h"
#include "crypto/Random.h"
#include "crypto/SecretCipherSelfTest.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

// ---- Helpers ------------------------------------------------------------------

struct CurveDeleter {
  void operator()(EccCurveParams* curve) const { EccFreeCurve(curve); }
};
struct PointDeleter {
  void operator()(EcPoint* point) const { EcPointFree(point); }
};
using CurvePtr = std::unique_ptr<EccCurveParams, CurveDeleter>;
using PointPtr = std::unique_ptr<EcPoint, PointDeleter>;

// A number of the curve's byte size; frees itself.
class Scalar {
 public:
  Scalar(const u8* bytes, u32 byteSize)
      : byteSize_(byteSize), number_(bytes ? EccNumberNew(bytes, byteSize) : EccNumberNewZero(byteSize)) {}
  ~Scalar() { EccNumberFree(number_, byteSize_); }
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;
  BnWord* Get() const { return number_; }

 private:
  u32 byteSize_;
  BnWord* number_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A hexadecimal text of exactly twice the length.
bool HexToBytes(const char* hex, u8* out, u32 length) {
  if (std::strlen(hex) != 2 * static_cast<size_t>(length)) return false;
  for (u32 i = 0; i < length; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<u8>(high << 4 | low);
  }
  return true;
}

// A decimal text into a big-endian number of the length; false when it does
// not fit or holds anything but digits.
bool DecimalToBytes(const char* text, u8* out, u32 length) {
  std::memset(out, 0, length);
  if (*text == 0) return false;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    u32 carry = static_cast<u32>(*c - '0');
    for (u32 i = length; i-- > 0;) {
      const u32 value = out[i] * 10u + carry;
      out[i] = static_cast<u8>(value);
      carry = value >> 8;
    }
    if (carry != 0) return false;
  }
  return true;
}

// ---- Digests ------------------------------------------------------------------

// 13 bytes: the text and its terminator.
constexpr char kDigestInput[] = "testtesttest";

struct DigestAnswer {
  u32 mechanism;
  const char* name;
  const char* digest;
};

constexpr DigestAnswer kDigestAnswers[] = {
    {CKM_MD5, "MD5", "39094DB511ACB734979E9C5D252E2E4B"},
    {CKM_SHA_1, "SHA-1", "6070C8CB77A7999B9BEC45C7D3B845A54545FE76"},
    {CKM_SHA224, "SHA-224", "EF40B3444050E97FB6043C3992F855F9A7CCB0ED38C831561720E905"},
    {CKM_SHA256, "SHA-256", "8C4D4F210034EEE766A77C0A7516B25BD6E62841F0CDF07BDEE1659DA4EDE997"},
    {CKM_SHA384, "SHA-384",
     "F8631DA659F71E93123AF72EF69C14B8373B3187AE196A28FBED07E724D79E0DBEB2A675E54E3107AE0FC002A681BEC7"},
    {CKM_SHA512, "SHA-512",
     "91A7FC53B29D8EC19D0C3D9E07949877902EEDE225E8B9B21A8C5443B39B42AB"
     "63E0F83C1976C2224ABE0078516198FE66785A0C6F4F94A6636DEEEFD75BD383"},
};

CK_RV SoftDigestOnce(u32 mechanism, const u8* data, u32 length, u8* output, u32* outputLength) {
  CSoftDigest context;
  CK_RV rv = CSoftDigest::Init(&context, mechanism, nullptr, 0);
  if (rv == CKR_OK) rv = context.Update(data, length);
  if (rv == CKR_OK) rv = context.Final(output, outputLength);
  return rv;
}

// ---- F17 ----------------------------------------------------------------------

struct F17Multiple {
  u32 k;
  u32 x;
  u32 y;
};

// k times the base point (5, 1); 19 is the order, so its multiple is the
// point at infinity (0, 0).
constexpr F17Multiple kF17Multiples[] = {
    {2, 6, 3},  {3, 10, 6},  {4, 3, 1},    {5, 9, 16},   {6, 16, 13}, {7, 0, 6},
    {8, 13, 7}, {9, 7, 6},   {10, 7, 11},  {11, 13, 10}, {12, 0, 11}, {13, 16, 4},
    {14, 9, 1}, {15, 3, 16}, {16, 10, 11}, {17, 6, 14},  {18, 5, 16}, {19, 0, 0},
};
constexpr u32 kF17Order = 19;

// A coordinate of the small curve as a number; ~0 when it needs more than
// the first word (a value no coordinate of the curve can have).
u32 SmallCoordinate(const BnWord* number, u32 words) {
  for (u32 i = 1; i < words; ++i)
    if (number[i] != 0) return ~0u;
  return number[0] > 0xFFFFFFFFu ? ~0u : static_cast<u32>(number[0]);
}

// ---- Published examples -------------------------------------------------------

// A secp160r1 key pair of the SEC 1 test vectors (GEC 2).
constexpr const char* kSecp160Private = "971761939728640320549601132085879836204587084162";
constexpr const char* kSecp160PublicX = "466448783855397898016055842232266600516272889280";
constexpr const char* kSecp160PublicY = "1110706324081757720403272427311003102474457754220";

// The ECDSA examples of RFC 4754 (message "abc"); for secp521r1 the SHA-512
// digest is padded in front to the curve's 66 bytes.
struct EcdsaExample {
  const char* curve;
  const char* d;
  const char* k;
  const char* digest;
  const char* rx;
  const char* ry;
  const char* r;
  const char* s;
};

constexpr EcdsaExample kEcdsaExamples[] = {
    {"secp256r1", "DC51D3866A15BACDE33D96F992FCA99DA7E6EF0934E7097559C27F1614C88A7F",
     "9E56F509196784D963D1C0A401510EE7ADA3DCC5DEE04B154BF61AF1D5A6DECE",
     "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
     "CB28E0999B9C7715FD0A80D8E47A77079716CBBF917DD72E97566EA1C066957C",
     "2B57C0235FB7489768D058FF4911C20FDBE71E3699D91339AFBB903EE17255DC",
     "CB28E0999B9C7715FD0A80D8E47A77079716CBBF917DD72E97566EA1C066957C",
     "86FA3BB4E26CAD5BF90B7F81899256CE7594BB1EA0C89212748BFF3B3D5B0315"},
    {"secp384r1",
     "0BEB646634BA87735D77AE4809A0EBEA865535DE4C1E1DCB692E84708E81A5AF62E528C38B2A81B35309668D73524D9F",
     "B4B74E44D71A13D568003D7489908D564C7761E229C58CBFA18950096EB7463B854D7FA992F934D927376285E63414FA",
     "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7",
     "FB017B914E29149432D8BAC29A514640B46F53DDAB2C69948084E2930F1C8F7E08E07C9C63F2D21A07DCB56A6AF56EB3",
     "2C73582248686C418485E7B74E707625A1832769F7F56E817CF83B1E4690E78265B7AD37BC2F865FDC290DB615CDF17F",
     "FB017B914E29149432D8BAC29A514640B46F53DDAB2C69948084E2930F1C8F7E08E07C9C63F2D21A07DCB56A6AF56EB3",
     "B263A1305E057F984D38726A1B46874109F417BCA112674C528262A40A629AF1CBB9F516CE0FA7D2FF630863A00E8B9F"},
    {"secp521r1",
     "0065FDA3409451DCAB0A0EAD45495112A3D813C17BFD34BDF8C1209D7DF5849120597779060A7FF9D704ADF78B570FFAD6"
     "F062E95C7E0C5D5481C5B153B48B375FA1",
     "00C1C2B305419F5A41344D7E4359933D734096F556197A9B244342B8B62F46F9373778F9DE6B6497B1EF825FF24F42F9B4"
     "A4BD7382CFC3378A540B1B7F0C1B956C2F",
     "0000DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FE"
     "EBBD454D4423643CE80E2A9AC94FA54CA49F",
     "0154FD3836AF92D0DCA57DD5341D3053988534FDE8318FC6AAAAB68E2E6F4339B19F2F281A7E0B22C269D93CF8794A92"
     "78880ED7DBB8D9362CAEACEE544320552251",
     "006D073D72B272EA86388D868EF64D4C300A67AC2981C0F8E6710AEFA2FCF8458117B05EB91BA11C68BCFC1BC24587E3A1"
     "D0CA2AFE398CDBCFD79CB30B36B218B437",
     "0154FD3836AF92D0DCA57DD5341D3053988534FDE8318FC6AAAAB68E2E6F4339B19F2F281A7E0B22C269D93CF8794A92"
     "78880ED7DBB8D9362CAEACEE544320552251",
     "017705A7030290D1CEB605A9A1BB03FF9CDD521E87A696EC926C8C10C8362DF4975367101F67D1CF9BCCBF2F3D239534FA"
     "509E70AAC851AE01AAC68D62F866472660"},
};

constexpr u32 kMaxCurveBytes = 66;

bool RunEcdsaExample(const EcdsaExample& example) {
  CurvePtr curve(EccFindCurve(example.curve));
  if (!curve || curve->bytes > kMaxCurveBytes || !EccCurveValidate(curve.get())) return false;
  const u32 bytes = curve->bytes;
  const u32 digestLength = static_cast<u32>(std::strlen(example.digest) / 2);
  std::array<u8, kMaxCurveBytes> d{}, k{}, digest{};
  std::array<u8, 2 * kMaxCurveBytes> expectedPoint{}, point{}, publicPoint{}, expectedSignature{},
      signature{};
  if (digestLength > digest.size() || !HexToBytes(example.d, d.data(), bytes) ||
      !HexToBytes(example.k, k.data(), bytes) || !HexToBytes(example.digest, digest.data(), digestLength) ||
      !HexToBytes(example.rx, expectedPoint.data(), bytes) ||
      !HexToBytes(example.ry, expectedPoint.data() + bytes, bytes) ||
      !HexToBytes(example.r, expectedSignature.data(), bytes) ||
      !HexToBytes(example.s, expectedSignature.data() + bytes, bytes)) {
    return false;
  }
  bool passed = EcMultiply(point.data(), curve->g, k.data(), curve.get()) &&
                std::memcmp(point.data(), expectedPoint.data(), 2 * bytes) == 0 &&
                EcMultiply(publicPoint.data(), curve->g, d.data(), curve.get()) &&
                EcdsaSign(signature.data(), d.data(), k.data(), digest.data(), digestLength, curve.get()) &&
                std::memcmp(signature.data(), expectedSignature.data(), 2 * bytes) == 0 &&
                EcdsaVerify(expectedSignature.data(), publicPoint.data(), publicPoint.data() + bytes,
                            digest.data(), digestLength, curve.get());
  std::memset(d.data(), 0, d.size());
  return passed;
}

}  // namespace

// ---- Digests --------------------------------------------------------------------

bool EngineDigestSelfTestWith(SelfTestDigestFunction digest) {
  if (digest == nullptr) return false;
  bool passed = true;
  for (const DigestAnswer& answer : kDigestAnswers) {
    u8 output[kDigestMaxLength] = {};
    u32 outputLength = sizeof output;
    u8 expected[kDigestMaxLength] = {};
    const u32 expectedLength = static_cast<u32>(std::strlen(answer.digest) / 2);
    HexToBytes(answer.digest, expected, expectedLength);
    if (digest(answer.mechanism, reinterpret_cast<const u8*>(kDigestInput), sizeof kDigestInput, output,
               &outputLength) != CKR_OK) {
      TraceMessage("EngineDigest - %s implementation not available", answer.name);
      continue;
    }
    if (outputLength != expectedLength || std::memcmp(output, expected, expectedLength) != 0) {
      TraceMessage("EngineDigest - Test of %s implementation failed", answer.name);
      passed = false;
    }
  }
  return passed;
}

bool EngineDigestSelfTest() {
  try {
    return EngineDigestSelfTestWith(SoftDigestOnce);
  } catch (...) {
    return false;
  }
}

// ---- Random distribution ----------------------------------------------------------

bool RandomDistributionTest(u32 draws) {
  try {
    if (draws == 0) draws = 1024;
    std::array<u64, 256> counts{};
    u8 block[256];
    for (u32 draw = 0; draw < draws; ++draw) {
      RandomBytes(block, sizeof block);
      for (u8 value : block) ++counts[value];
    }
    std::memset(block, 0, sizeof block);
    for (u32 row = 0; row < 16; ++row) {
      std::string line;
      u64 smallest = ~u64{0};
      u64 largest = 0;
      for (u32 column = 0; column < 16; ++column) {
        const u64 number = counts[16 * row + column] * 100 / draws;
        char cell[8];
        std::snprintf(cell, sizeof cell, "%.3u ", static_cast<unsigned>(number % 1000));
        line += cell;
        if (number < smallest) smallest = number;
        if (number > largest) largest = number;
      }
      TraceMessage("Random - %s (%.3d > %.3d)", line.c_str(), static_cast<int>(smallest),
                   static_cast<int>(largest));
    }
  } catch (...) {
    // Only a log: nothing to fail.
  }
  return true;
}

// ---- RSA key generation -------------------------------------------------------------

bool RsaKeyGenSelfTest() {
  try {
    static constexpr u8 kExponent[] = {0x01, 0x00, 0x01};
    CAttributes publicAttributes;
    CAttributes privateAttributes;
    if (publicAttributes.Allocate(2, 16) != CKR_OK || privateAttributes.Allocate(0, 0) != CKR_OK ||
        publicAttributes.SetUlong(CKA_MODULUS_BITS, 512) != CKR_OK ||
        publicAttributes.SetValue(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent) != CKR_OK) {
      return false;
    }
    CEngineKeyGenRsa engine(nullptr, 0);
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    return engine.GenerateKeyPair(publicAttributes, privateAttributes, &publicKey, &privateKey) == CKR_OK;
  } catch (...) {
    return false;
  }
}

// ---- Elliptic curves ------------------------------------------------------------------

bool EccF17MultiplyTestWith(SelfTestMultiplyFunction multiply) {
  if (multiply == nullptr) return false;
  CurvePtr curve(EccFindCurve("F17"));
  if (!curve) return false;
  bool passed = true;
  for (const F17Multiple& multiple : kF17Multiples) {
    Scalar scalar(nullptr, curve->bytes);
    PointPtr result(EcPointNewEmpty(curve->bytes));
    if (!scalar.Get() || !result) return false;
    scalar.Get()[0] = multiple.k;
    const bool finite = multiply(result.get(), curve->g, scalar.Get(), curve.get());
    const u32 x = SmallCoordinate(result->x, result->words);
    const u32 y = SmallCoordinate(result->y, result->words);
    if (finite != (multiple.k < kF17Order)) {
      TraceMessage("EngineECC - F17 multiply point %u failed", multiple.k);
      passed = false;
    } else if (x != multiple.x || y != multiple.y) {
      TraceMessage("EngineECC - F17 multiply point %u failed (%u,%u)", multiple.k, x, y);
      passed = false;
    }
  }
  return passed;
}

bool EccF17MultiplyTest() {
  try {
    return EccF17MultiplyTestWith(EcPointMultiply);
  } catch (...) {
    return false;
  }
}

bool EccSecp160KeyTest() {
  try {
    CurvePtr curve(EccFindCurve("secp160r1"));
    if (!curve || curve->bytes > kMaxCurveBytes) return false;
    const u32 bytes = curve->bytes;
    std::array<u8, kMaxCurveBytes> d{}, x{}, y{}, gotX{}, gotY{};
    if (!DecimalToBytes(kSecp160Private, d.data(), bytes) ||
        !DecimalToBytes(kSecp160PublicX, x.data(), bytes) ||
        !DecimalToBytes(kSecp160PublicY, y.data(), bytes)) {
      return false;
    }
    Scalar scalar(d.data(), bytes);
    PointPtr result(EcPointNewEmpty(bytes));
    if (!scalar.Get() || !result) return false;
    return EcPointMultiply(result.get(), curve->g, scalar.Get(), curve.get()) &&
           EcPointToBytes(result.get(), bytes, gotX.data(), gotY.data()) &&
           std::memcmp(gotX.data(), x.data(), bytes) == 0 && std::memcmp(gotY.data(), y.data(), bytes) == 0;
  } catch (...) {
    return false;
  }
}

bool EcdsaKnownAnswerTest() {
  try {
    for (const EcdsaExample& example : kEcdsaExamples) {
      if (!RunEcdsaExample(example)) {
        TraceMessage("Test - Curve %s failed", example.curve);
        return false;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool EccSelfTest() { return EccF17MultiplyTest() && EccSecp160KeyTest() && EcdsaKnownAnswerTest(); }

bool EngineAlgorithmSelfTest() {
  return EngineDigestSelfTest() && SecretCipherSelfTest() && RandomDistributionTest(0) &&
         RsaKeyGenSelfTest() && EccSelfTest();
}
