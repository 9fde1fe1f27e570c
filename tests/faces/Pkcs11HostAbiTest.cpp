// The host-ABI conversions: scalars, records, templates with the two-call
// rule, mechanism parameters and initialisation arguments, both ways.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "common/DerWriter.h"
#include "faces/Pkcs11HostAbi.h"

namespace {

using HUL = host::CK_ULONG;
constexpr HUL kAll = ~0UL;

TEST(Pkcs11HostAbi, LayoutIsTheHostsNaturalOne) {
  EXPECT_EQ(sizeof(host::CK_ATTRIBUTE), 24u);
  EXPECT_EQ(sizeof(host::CK_MECHANISM), 24u);
  EXPECT_EQ(sizeof(host::CK_INFO), 88u);
  EXPECT_EQ(sizeof(host::CK_SLOT_INFO), 112u);
  EXPECT_EQ(sizeof(host::CK_TOKEN_INFO), 208u);
  EXPECT_EQ(offsetof(host::CK_TOKEN_INFO, flags), 96u);
  EXPECT_EQ(sizeof(host::CK_C_INITIALIZE_ARGS), 48u);
  EXPECT_EQ(sizeof(host::CK_RSA_PKCS_OAEP_PARAMS), 40u);
  EXPECT_EQ(sizeof(host::CK_ECDH1_DERIVE_PARAMS), 40u);
  EXPECT_EQ(offsetof(host::CK_FUNCTION_LIST, C_Initialize), 8u);
  EXPECT_EQ(offsetof(host::CK_FUNCTION_LIST, C_UnblockPIN), 8u + 8 * 74);
  EXPECT_EQ(offsetof(host::CK_FUNCTION_LIST, PingPong), 8u + 8 * 84);
}

TEST(Pkcs11HostAbi, ScalarsRefuseWideValuesAndKeepUnavailable) {
  struct Case {
    HUL host;
    CK_RV rv;
    u32 internal;
  } cases[] = {
      {0, CKR_OK, 0},
      {0xFFFFFFFEUL, CKR_OK, 0xFFFFFFFE},
      {0xFFFFFFFFUL, CKR_OK, 0xFFFFFFFF},
      {kAll, CKR_OK, 0xFFFFFFFF},
      {0x100000000UL, CKR_ARGUMENTS_BAD, 0},
      {0xFFFFFFFFFFFFFFFEUL, CKR_ARGUMENTS_BAD, 0},
  };
  for (const Case& c : cases) {
    u32 out = 0;
    EXPECT_EQ(HostUlongToInternal(c.host, &out), c.rv) << std::hex << c.host;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(out, c.internal) << std::hex << c.host;
    }
  }
  EXPECT_EQ(HostUlongFromInternal(0xFFFFFFFF), kAll);
  EXPECT_EQ(HostUlongFromInternal(7), 7u);

  const HUL wide[] = {1, 2, 0x1FFFFFFFFUL};
  u32 narrow[3] = {};
  EXPECT_EQ(HostArrayToInternal(wide, narrow, 2), CKR_OK);
  EXPECT_EQ(HostArrayToInternal(wide, narrow, 3), CKR_ARGUMENTS_BAD);
  const u32 back[] = {5, 0xFFFFFFFF};
  HUL widened[2] = {};
  HostArrayFromInternal(back, widened, 2);
  EXPECT_EQ(widened[0], 5u);
  EXPECT_EQ(widened[1], kAll);
}

TEST(Pkcs11HostAbi, TokenInfoBothWays) {
  ::CK_TOKEN_INFO in{};
  std::memcpy(in.label, "Label", 5);
  in.flags = CKF_TOKEN_INITIALIZED;
  in.ulMaxSessionCount = 0xFFFFFFFF;
  in.ulMaxPinLen = 16;
  in.firmwareVersion = {3, 4};
  in.utcTime[15] = '9';
  host::CK_TOKEN_INFO out{};
  HostFromInternal(in, &out);
  EXPECT_EQ(std::memcmp(out.label, "Label", 5), 0);
  EXPECT_EQ(out.flags, CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(out.ulMaxSessionCount, kAll);
  EXPECT_EQ(out.ulMaxPinLen, 16u);
  EXPECT_EQ(out.firmwareVersion.minor, 4);
  EXPECT_EQ(out.utcTime[15], '9');

  ::CK_TOKEN_INFO again{};
  ASSERT_EQ(HostToInternal(out, &again), CKR_OK);
  EXPECT_EQ(std::memcmp(&again, &in, sizeof in), 0);
  out.ulFreePrivateMemory = 0x100000000UL;
  EXPECT_EQ(HostToInternal(out, &again), CKR_ARGUMENTS_BAD);

  host::CK_MECHANISM_INFO wide{1024, 0x100000000UL, CKF_SIGN};
  ::CK_MECHANISM_INFO narrow{};
  EXPECT_EQ(HostToInternal(wide, &narrow), CKR_ARGUMENTS_BAD);
  host::CK_SESSION_INFO session{};
  HostFromInternal(::CK_SESSION_INFO{7, CKS_RW_USER_FUNCTIONS, CKF_RW_SESSION | CKF_SERIAL_SESSION, 0},
                   &session);
  EXPECT_EQ(session.slotID, 7u);
  EXPECT_EQ(session.state, CKS_RW_USER_FUNCTIONS);
}

TEST(Pkcs11HostAbi, InputTemplateNarrowsUlongValuesAndPassesBytes) {
  HUL cls = CKO_PRIVATE_KEY, bits = 2048;
  u8 yes = 1;
  char label[] = "key";
  HUL mechanisms[] = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS};
  host::CK_ATTRIBUTE templ[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_MODULUS_BITS, &bits, sizeof bits},      {CKA_TOKEN, &yes, 1},
      {CKA_LABEL, label, 3},         {0x40000600, mechanisms, sizeof mechanisms},
  };
  CHostTemplate t;
  ASSERT_EQ(t.FromHost(templ, 5, false), CKR_OK);
  ASSERT_EQ(t.InternalCount(), 5u);
  const ::CK_ATTRIBUTE* in = t.Internal();
  EXPECT_EQ(in[0].ulValueLen, 4u);
  EXPECT_EQ(*static_cast<const u32*>(in[0].pValue), CKO_PRIVATE_KEY);
  EXPECT_EQ(*static_cast<const u32*>(in[1].pValue), 2048u);
  EXPECT_EQ(static_cast<const void*>(in[2].pValue), &yes);
  EXPECT_EQ(static_cast<const void*>(in[3].pValue), label);
  EXPECT_EQ(in[3].ulValueLen, 3u);
  ASSERT_EQ(in[4].ulValueLen, 8u);
  EXPECT_EQ(static_cast<const u32*>(in[4].pValue)[1], CKM_SHA256_RSA_PKCS);
}

TEST(Pkcs11HostAbi, InputTemplateRefusals) {
  HUL wide = 0x100000000UL;
  u32 narrow = 1;
  HUL fine = 1;
  struct Case {
    host::CK_ATTRIBUTE attribute;
    CK_RV rv;
  } cases[] = {
      {{CKA_CLASS, &wide, sizeof wide}, CKR_ATTRIBUTE_VALUE_INVALID},
      {{CKA_KEY_TYPE, &narrow, sizeof narrow}, CKR_ATTRIBUTE_VALUE_INVALID},
      {{0x100000000UL, &fine, sizeof fine}, CKR_ATTRIBUTE_TYPE_INVALID},
      {{CKA_LABEL, &fine, 0x100000000UL}, CKR_ARGUMENTS_BAD},
      {{0x40000600, &fine, 5}, CKR_ATTRIBUTE_VALUE_INVALID},
      {{0x40000600, &wide, sizeof wide}, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    CHostTemplate t;
    EXPECT_EQ(t.FromHost(&c.attribute, 1, false), c.rv) << std::hex << c.attribute.type;
  }
  CHostTemplate t;
  EXPECT_EQ(t.FromHost(nullptr, 1, false), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(t.FromHost(nullptr, 0, false), CKR_OK);
  EXPECT_EQ(t.Internal(), nullptr);
  host::CK_ATTRIBUTE one{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(t.FromHost(&one, 0x100000000UL, false), CKR_ARGUMENTS_BAD);
}

// The provider's side of a get-attribute call, as the built-in list answers.
void AnswerLikeProvider(::CK_ATTRIBUTE* templ, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    ::CK_ATTRIBUTE& a = templ[i];
    if (a.type == CKA_KEY_TYPE) {
      if (a.pValue == nullptr) {
        a.ulValueLen = 4;
      } else if (a.ulValueLen < 4) {
        a.ulValueLen = 0xFFFFFFFF;
      } else {
        const u32 rsa = CKK_RSA;
        std::memcpy(a.pValue, &rsa, 4);
        a.ulValueLen = 4;
      }
    } else if (a.type == CKA_VALUE_LEN) {
      a.ulValueLen = 0xFFFFFFFF;  // sensitive or absent
    } else if (a.type == CKA_LABEL) {
      if (a.pValue != nullptr && a.ulValueLen >= 3) std::memcpy(a.pValue, "abc", 3);
      a.ulValueLen = a.pValue == nullptr || a.ulValueLen >= 3 ? 3 : 0xFFFFFFFF;
    }
  }
}

TEST(Pkcs11HostAbi, OutputTemplateFollowsTheTwoCallRule) {
  host::CK_ATTRIBUTE ask[] = {
      {CKA_KEY_TYPE, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_VALUE_LEN, nullptr, 0}};
  CHostTemplate first;
  ASSERT_EQ(first.FromHost(ask, 3, true), CKR_OK);
  AnswerLikeProvider(first.Internal(), first.InternalCount());
  first.ResultsToHost(ask);
  EXPECT_EQ(ask[0].ulValueLen, sizeof(HUL));
  EXPECT_EQ(ask[1].ulValueLen, 3u);
  EXPECT_EQ(ask[2].ulValueLen, kAll);

  HUL keyType = 0x5555555555555555UL;
  char label[3] = {};
  ask[0].pValue = &keyType;
  ask[1].pValue = label;
  CHostTemplate second;
  ASSERT_EQ(second.FromHost(ask, 2, true), CKR_OK);
  AnswerLikeProvider(second.Internal(), second.InternalCount());
  second.ResultsToHost(ask);
  EXPECT_EQ(keyType, CKK_RSA) << "all eight bytes written";
  EXPECT_EQ(ask[0].ulValueLen, sizeof(HUL));
  EXPECT_EQ(std::memcmp(label, "abc", 3), 0);

  // A host buffer too small for a CK_ULONG is reported, never overrun.
  u32 small = 0x77777777;
  host::CK_ATTRIBUTE tooSmall{CKA_KEY_TYPE, &small, sizeof small};
  CHostTemplate third;
  ASSERT_EQ(third.FromHost(&tooSmall, 1, true), CKR_OK);
  AnswerLikeProvider(third.Internal(), third.InternalCount());
  third.ResultsToHost(&tooSmall);
  EXPECT_EQ(tooSmall.ulValueLen, kAll);
  EXPECT_EQ(small, 0x77777777u);
}

// The library keeps an EC point as OCTET STRING(X || Y); callers and
// external libraries use OCTET STRING(04 || X || Y).
TEST(Pkcs11HostAbi, EcPointsChangeFormAtTheBoundary) {
  for (size_t half : {32u, 66u}) {  // P-256, and P-521 whose header grows
    SCOPED_TRACE(half);
    std::vector<u8> xy(2 * half);
    for (size_t i = 0; i < xy.size(); ++i) xy[i] = u8(i + 1);
    std::vector<u8> withFormat{0x04};
    withFormat.insert(withFormat.end(), xy.begin(), xy.end());
    const std::vector<u8> system = derwriter::Tlv(0x04, xy);
    const std::vector<u8> standard = derwriter::Tlv(0x04, withFormat);

    // In from a caller: the library's form.
    host::CK_ATTRIBUTE in{CKA_EC_POINT, const_cast<u8*>(standard.data()), standard.size()};
    CHostTemplate input;
    ASSERT_EQ(input.FromHost(&in, 1, false), CKR_OK);
    EXPECT_EQ(std::vector<u8>(static_cast<u8*>(input.Internal()[0].pValue),
                              static_cast<u8*>(input.Internal()[0].pValue) + input.Internal()[0].ulValueLen),
              system);

    // Out to a caller: the length query, then the value; one byte short is too small.
    auto answer = [&](CHostTemplate& t) {
      ::CK_ATTRIBUTE& a = t.Internal()[0];
      if (a.pValue != nullptr && a.ulValueLen >= system.size()) std::memcpy(a.pValue, system.data(), system.size());
      a.ulValueLen = a.pValue == nullptr || a.ulValueLen >= system.size() ? u32(system.size()) : 0xFFFFFFFF;
    };
    host::CK_ATTRIBUTE ask{CKA_EC_POINT, nullptr, 0};
    CHostTemplate query;
    ASSERT_EQ(query.FromHost(&ask, 1, true), CKR_OK);
    answer(query);
    EXPECT_EQ(query.ResultsToHost(&ask), CKR_OK);
    EXPECT_EQ(ask.ulValueLen, standard.size());
    std::vector<u8> buffer(standard.size());
    ask = {CKA_EC_POINT, buffer.data(), buffer.size()};
    CHostTemplate read;
    ASSERT_EQ(read.FromHost(&ask, 1, true), CKR_OK);
    answer(read);
    EXPECT_EQ(read.ResultsToHost(&ask), CKR_OK);
    EXPECT_EQ(buffer, standard);
    std::vector<u8> shorter(standard.size() - 1, 0xEE);
    ask = {CKA_EC_POINT, shorter.data(), shorter.size()};
    CHostTemplate tight;
    ASSERT_EQ(tight.FromHost(&ask, 1, true), CKR_OK);
    answer(tight);
    EXPECT_EQ(tight.ResultsToHost(&ask), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ask.ulValueLen, kAll);
    EXPECT_EQ(shorter, std::vector<u8>(standard.size() - 1, 0xEE)) << "nothing written";

    // Toward an external library: the standard form out, the library's form back.
    ::CK_ATTRIBUTE mine{CKA_EC_POINT, const_cast<u8*>(system.data()), u32(system.size())};
    CHostTemplate out;
    ASSERT_EQ(out.FromInternal(&mine, 1, false), CKR_OK);
    EXPECT_EQ(std::vector<u8>(static_cast<u8*>(out.Host()[0].pValue),
                              static_cast<u8*>(out.Host()[0].pValue) + out.Host()[0].ulValueLen),
              standard);
    std::vector<u8> back(system.size());
    ::CK_ATTRIBUTE result{CKA_EC_POINT, back.data(), u32(back.size())};
    CHostTemplate fromLibrary;
    ASSERT_EQ(fromLibrary.FromInternal(&result, 1, true), CKR_OK);
    host::CK_ATTRIBUTE& h = fromLibrary.Host()[0];
    ASSERT_GE(h.ulValueLen, standard.size());
    std::memcpy(h.pValue, standard.data(), standard.size());
    h.ulValueLen = standard.size();
    EXPECT_EQ(fromLibrary.ResultsToInternal(&result), CKR_OK);
    EXPECT_EQ(back, system);
  }

  // Values in neither form pass unchanged.
  const std::vector<u8> odd = {0x30, 0x03, 0x01, 0x02, 0x03};
  host::CK_ATTRIBUTE other{CKA_EC_POINT, const_cast<u8*>(odd.data()), odd.size()};
  CHostTemplate plain;
  ASSERT_EQ(plain.FromHost(&other, 1, false), CKR_OK);
  // Copied out: the packed internal record holds its pointer unaligned.
  const void* passed = plain.Internal()[0].pValue;
  const u32 passedLength = plain.Internal()[0].ulValueLen;
  EXPECT_EQ(passed, odd.data());
  EXPECT_EQ(passedLength, odd.size());
}

TEST(Pkcs11HostAbi, InternalTemplateToHostAndBack) {
  u32 cls = CKO_CERTIFICATE;
  ::CK_ATTRIBUTE in[] = {{CKA_CLASS, &cls, 4}, {CKA_LABEL, const_cast<char*>("x"), 1}};
  CHostTemplate t;
  ASSERT_EQ(t.FromInternal(in, 2, false), CKR_OK);
  ASSERT_EQ(t.HostCount(), 2u);
  EXPECT_EQ(t.Host()[0].ulValueLen, sizeof(HUL));
  EXPECT_EQ(*static_cast<HUL*>(t.Host()[0].pValue), CKO_CERTIFICATE);
  u32 bad = 1;
  ::CK_ATTRIBUTE wrongSize{CKA_CLASS, &bad, 2};
  EXPECT_EQ(t.FromInternal(&wrongSize, 1, false), CKR_ATTRIBUTE_VALUE_INVALID);

  // Output: the external library answers in the host form.
  u32 type = 0xAAAAAAAA;
  ::CK_ATTRIBUTE out[] = {{CKA_KEY_TYPE, &type, 4}, {CKA_MODULUS_BITS, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  CHostTemplate o;
  ASSERT_EQ(o.FromInternal(out, 3, true), CKR_OK);
  host::CK_ATTRIBUTE* h = o.Host();
  ASSERT_EQ(h[0].ulValueLen, sizeof(HUL));
  const HUL ec = CKK_EC;
  std::memcpy(h[0].pValue, &ec, sizeof ec);
  h[1].ulValueLen = sizeof(HUL);
  h[2].ulValueLen = kAll;
  EXPECT_EQ(o.ResultsToInternal(out), CKR_OK);
  EXPECT_EQ(type, CKK_EC);
  EXPECT_EQ(out[0].ulValueLen, 4u);
  EXPECT_EQ(out[1].ulValueLen, 4u);
  EXPECT_EQ(out[2].ulValueLen, 0xFFFFFFFFu);

  // A value the internal form cannot carry.
  CHostTemplate w;
  ASSERT_EQ(w.FromInternal(out, 1, true), CKR_OK);
  const HUL wide = 0x100000000UL;
  std::memcpy(w.Host()[0].pValue, &wide, sizeof wide);
  w.Host()[0].ulValueLen = sizeof wide;
  EXPECT_EQ(w.ResultsToInternal(out), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(out[0].ulValueLen, 0xFFFFFFFFu);
}

TEST(Pkcs11HostAbi, NestedTemplatesConvertOneLevel) {
  HUL cls = CKO_SECRET_KEY;
  host::CK_ATTRIBUTE inner[] = {{CKA_CLASS, &cls, sizeof cls}};
  host::CK_ATTRIBUTE outer[] = {{0x40000211, inner, sizeof inner}};
  CHostTemplate t;
  ASSERT_EQ(t.FromHost(outer, 1, false), CKR_OK);
  const ::CK_ATTRIBUTE& wrap = t.Internal()[0];
  ASSERT_EQ(wrap.ulValueLen, sizeof(::CK_ATTRIBUTE));
  const auto* nested = static_cast<const ::CK_ATTRIBUTE*>(wrap.pValue);
  EXPECT_EQ(nested[0].ulValueLen, 4u);
  EXPECT_EQ(*static_cast<const u32*>(nested[0].pValue), CKO_SECRET_KEY);

  host::CK_ATTRIBUTE deeper[] = {{0x40000212, outer, sizeof outer}};
  EXPECT_EQ(t.FromHost(deeper, 1, false), CKR_ATTRIBUTE_VALUE_INVALID);
  host::CK_ATTRIBUTE ragged[] = {{0x40000211, inner, 5}};
  EXPECT_EQ(t.FromHost(ragged, 1, false), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(Pkcs11HostAbi, MechanismParametersChangeLayout) {
  u8 label[] = {1, 2, 3};
  host::CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, 3};
  host::CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  CHostMechanism c;
  ASSERT_EQ(c.FromHost(&m), CKR_OK);
  const ::CK_MECHANISM* in = c.Internal();
  ASSERT_EQ(in->ulParameterLen, 24u);
  const u8* p = static_cast<const u8*>(in->pParameter);
  u32 hash = 0, length = 0;
  void* data = nullptr;
  std::memcpy(&hash, p, 4);
  std::memcpy(&data, p + 12, 8);
  std::memcpy(&length, p + 20, 4);
  EXPECT_EQ(hash, CKM_SHA256);
  EXPECT_EQ(data, label);
  EXPECT_EQ(length, 3u);

  // And back to the host form for an external library.
  CHostMechanism back;
  ASSERT_EQ(back.FromInternal(in), CKR_OK);
  ASSERT_EQ(back.Host()->ulParameterLen, sizeof oaep);
  EXPECT_EQ(std::memcmp(back.Host()->pParameter, &oaep, sizeof oaep), 0);

  host::CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  host::CK_MECHANISM pm{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
  ASSERT_EQ(c.FromHost(&pm), CKR_OK);
  EXPECT_EQ(c.Internal()->ulParameterLen, 12u);

  u8 point[65] = {4};
  host::CK_ECDH1_DERIVE_PARAMS ecdh{CKD_NULL, 0, nullptr, sizeof point, point};
  host::CK_MECHANISM em{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
  ASSERT_EQ(c.FromHost(&em), CKR_OK);
  ASSERT_EQ(c.Internal()->ulParameterLen, 28u);
  std::memcpy(&length, static_cast<const u8*>(c.Internal()->pParameter) + 16, 4);
  std::memcpy(&data, static_cast<const u8*>(c.Internal()->pParameter) + 20, 8);
  EXPECT_EQ(length, 65u);
  EXPECT_EQ(data, point);

  // PBKDF2: the host record points at the password length.
  u8 salt[8] = {}, password[] = {'p', 'w'};
  HUL passwordLength = sizeof password;
  HUL pbkd2[9] = {CKZ_SALT_SPECIFIED,
                  reinterpret_cast<HUL>(salt),
                  sizeof salt,
                  1000,
                  CKP_PKCS5_PBKD2_HMAC_SHA1,
                  0,
                  0,
                  reinterpret_cast<HUL>(password),
                  reinterpret_cast<HUL>(&passwordLength)};
  host::CK_MECHANISM km{CKM_PKCS5_PBKD2, pbkd2, sizeof pbkd2};
  ASSERT_EQ(c.FromHost(&km), CKR_OK);
  ASSERT_EQ(c.Internal()->ulParameterLen, 48u);
  std::memcpy(&length, static_cast<const u8*>(c.Internal()->pParameter) + 16, 4);
  EXPECT_EQ(length, 1000u);
  std::memcpy(&length, static_cast<const u8*>(c.Internal()->pParameter) + 44, 4);
  EXPECT_EQ(length, 2u);
  ASSERT_EQ(back.FromInternal(c.Internal()), CKR_OK);
  ASSERT_EQ(back.Host()->ulParameterLen, sizeof pbkd2);
  const HUL* hostRecord = static_cast<const HUL*>(back.Host()->pParameter);
  EXPECT_EQ(hostRecord[3], 1000u);
  EXPECT_EQ(*reinterpret_cast<const HUL*>(hostRecord[8]), 2u);
  pbkd2[8] = 0;
  EXPECT_EQ(c.FromHost(&km), CKR_MECHANISM_PARAM_INVALID);

  // The PKCS#12 derivation: the IV pointer goes through, for the token to
  // write the IV where the caller waits for it.
  u8 out[8] = {};
  HUL pbe[6] = {reinterpret_cast<HUL>(out),
                reinterpret_cast<HUL>(password),
                sizeof password,
                reinterpret_cast<HUL>(salt),
                sizeof salt,
                2048};
  host::CK_MECHANISM pbeMechanism{CKM_PBE_SHA1_DES3_EDE_CBC, pbe, sizeof pbe};
  ASSERT_EQ(c.FromHost(&pbeMechanism), CKR_OK);
  ASSERT_EQ(c.Internal()->ulParameterLen, 36u);
  const u8* internalPbe = static_cast<const u8*>(c.Internal()->pParameter);
  std::memcpy(&data, internalPbe, 8);
  EXPECT_EQ(data, out);
  std::memcpy(&length, internalPbe + 16, 4);
  EXPECT_EQ(length, 2u);
  std::memcpy(&length, internalPbe + 32, 4);
  EXPECT_EQ(length, 2048u);
  ASSERT_EQ(back.FromInternal(c.Internal()), CKR_OK);
  ASSERT_EQ(back.Host()->ulParameterLen, sizeof pbe);
  EXPECT_EQ(std::memcmp(back.Host()->pParameter, pbe, sizeof pbe), 0);
  pbe[5] = 0x100000000UL;
  EXPECT_EQ(c.FromHost(&pbeMechanism), CKR_MECHANISM_PARAM_INVALID);
  pbeMechanism.ulParameterLen = 40;
  EXPECT_EQ(c.FromHost(&pbeMechanism), CKR_MECHANISM_PARAM_INVALID);

  u8 iv[16] = {};
  host::CK_MECHANISM bytes{CKM_AES_CBC, iv, sizeof iv};
  ASSERT_EQ(c.FromHost(&bytes), CKR_OK);
  EXPECT_EQ(static_cast<const void*>(c.Internal()->pParameter), iv);
  EXPECT_EQ(c.Internal()->ulParameterLen, 16u);

  ASSERT_EQ(c.FromHost(nullptr), CKR_OK);
  EXPECT_EQ(c.Internal(), nullptr);
}

TEST(Pkcs11HostAbi, MechanismRefusals) {
  host::CK_RSA_PKCS_OAEP_PARAMS wideOaep{0x100000000UL, CKG_MGF1_SHA1, 0, nullptr, 0};
  host::CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  host::CK_ECDH1_DERIVE_PARAMS ecdh{CKD_NULL, 0, nullptr, 0x100000000UL, nullptr};
  struct Case {
    host::CK_MECHANISM mechanism;
    CK_RV rv;
  } cases[] = {
      {{CKM_RSA_PKCS_OAEP, &wideOaep, sizeof wideOaep}, CKR_MECHANISM_PARAM_INVALID},
      {{CKM_RSA_PKCS_OAEP, &wideOaep, 24}, CKR_MECHANISM_PARAM_INVALID},
      {{CKM_RSA_PKCS_PSS, &pss, 12}, CKR_MECHANISM_PARAM_INVALID},
      {{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh}, CKR_MECHANISM_PARAM_INVALID},
      {{0x100000001UL, nullptr, 0}, CKR_ARGUMENTS_BAD},
      // A parameter no buffer holds.
      {{CKM_AES_CBC, &pss, 0x100000000UL}, CKR_MECHANISM_PARAM_INVALID},
      {{CKM_AES_CBC, &pss, 0x10001UL}, CKR_MECHANISM_PARAM_INVALID},
      {{CKM_AES_CBC, nullptr, 16}, CKR_MECHANISM_PARAM_INVALID},
  };
  for (const Case& c : cases) {
    CHostMechanism m;
    EXPECT_EQ(m.FromHost(&c.mechanism), c.rv) << std::hex << c.mechanism.mechanism;
  }
  CHostMechanism m;
  ::CK_MECHANISM shortOaep{CKM_RSA_PKCS_OAEP, &pss, 12};
  EXPECT_EQ(m.FromInternal(&shortOaep), CKR_MECHANISM_PARAM_INVALID);
}

host::CK_RV HostCreate(void** mutex) {
  *mutex = reinterpret_cast<void*>(0x1234);
  return 0x100000000UL;  // no code the internal form knows
}

TEST(Pkcs11HostAbi, InitializeArgumentsReachTheCallbacksThroughThunks) {
  void* result = &result;
  ::CK_C_INITIALIZE_ARGS storage{};
  EXPECT_EQ(HostInitArgsToInternal(nullptr, &storage, &result), CKR_OK);
  EXPECT_EQ(result, nullptr);

  host::CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(HostInitArgsToInternal(&args, &storage, &result), CKR_OK);
  EXPECT_EQ(result, &storage);
  EXPECT_EQ(storage.flags, CKF_OS_LOCKING_OK);
  EXPECT_EQ(storage.CreateMutex, nullptr);

  args.CreateMutex = &HostCreate;
  ASSERT_EQ(HostInitArgsToInternal(&args, &storage, &result), CKR_OK);
  ASSERT_NE(storage.CreateMutex, nullptr);
  void* mutex = nullptr;
  EXPECT_EQ(storage.CreateMutex(&mutex), CKR_GENERAL_ERROR);
  EXPECT_EQ(mutex, reinterpret_cast<void*>(0x1234));

  args.flags = 0x100000002UL;
  EXPECT_EQ(HostInitArgsToInternal(&args, &storage, &result), CKR_ARGUMENTS_BAD);

  ::CK_C_INITIALIZE_ARGS internal{};
  internal.flags = 0x80000002;
  host::CK_C_INITIALIZE_ARGS hostStorage{};
  ASSERT_EQ(HostInitArgsFromInternal(&internal, &hostStorage, &result), CKR_OK);
  EXPECT_EQ(result, &hostStorage);
  EXPECT_EQ(hostStorage.flags, 0x80000002u);
}

}  // namespace
