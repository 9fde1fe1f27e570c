// Protected connections: the setting, the labelled derivation, the key
// agreement against OpenSSL, and PKCS#11 calls over protected payloads with
// a peer between client and server that replays, reorders, cuts and flips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CountingFunctionList.h"
#include "common/RunProgram.h"
#include "core/Config.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pkcs11/Session.h"
#include "rpc/SerializePKCS11.h"
#include "rpc/SerializeProtection.h"

namespace {

using Bytes = std::vector<u8>;

constexpr char kP256[] = "1.2.840.10045.3.1.7";
constexpr char kAes256[] = "2.16.840.1.101.3.4.1.42";
constexpr char kAes128[] = "2.16.840.1.101.3.4.1.2";

u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

Bytes FromHex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(SerializeProtection, TheSettingNamesAnAgreementAndAnAesCipher) {
  struct Case {
    const char* value;
    bool ok;
    const char* agreement;
    const char* cipher;
    bool skip;
  };
  const Case cases[] = {
      {"none", true, "none", "none", false},
      {"skip", true, "none", "none", true},
      {"secp256r1,aes-256-cbc", true, kP256, kAes256, false},
      {"1.2.840.10045.3.1.7,2.16.840.1.101.3.4.1.2", true, kP256, kAes128, false},
      {"none,aes-128-cbc", true, "none", kAes128, false},
      // An agreement without a cipher, and ciphers too weak to protect.
      {"secp256r1", false, "", "", false},
      {"secp256r1,none", false, "", "", false},
      {"secp256r1,des3-cbc", false, "", "", false},
      {"secp256r1,des-cbc", false, "", "", false},
      {"secp256r1,rc2-128-cbc", false, "", "", false},
      {"secp256r1,rc4-128-cbc", false, "", "", false},
      {"nocurve,aes-128-cbc", false, "", "", false},
      {"secp256r1,aes-999-cbc", false, "", "", false},
      {"secp256r1,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, "", "", false},
  };
  for (const Case& c : cases) {
    CSerializeProtection protection;
    EXPECT_EQ(protection.ReadProtectAlgorithm(c.value), c.ok) << c.value;
    if (!c.ok) continue;
    const char *agreement = nullptr, *cipher = nullptr;
    protection.GetProtectAlgorithms(&agreement, &cipher);
    EXPECT_STREQ(agreement, c.agreement) << c.value;
    EXPECT_STREQ(cipher, c.cipher) << c.value;
    EXPECT_EQ(protection.IsSkipped(), c.skip) << c.value;
  }
}

// The derivation's first block is HMAC-SHA-256 keyed with the label: the
// RFC 4231 vectors with their key as the label and their data as input.
TEST(SerializeProtection, TheLabelledDerivationMatchesRfc4231) {
  struct Vector {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string want = "what do ya want for nothing?";
  const std::string larger =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
      "to be hashed before being used by the HMAC algorithm.";
  const Vector vectors[] = {
      {Bytes(20, 0x0b), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, Bytes(want.begin(), want.end()),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), Bytes(large.begin(), large.end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa), Bytes(larger.begin(), larger.end()),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Vector& v : vectors) {
    u8 out[64];
    DeriveLabeledBytes(v.data.data(), static_cast<u32>(v.data.size()), v.key.data(),
                       static_cast<u32>(v.key.size()), out, sizeof out);
    EXPECT_EQ(Bytes(out, out + 32), FromHex(v.mac)) << v.mac;
    // The next block chains on the first.
    u8 second[32];
    HmacSha256(out, 32, v.key.data(), static_cast<u32>(v.key.size()), second);
    EXPECT_EQ(Bytes(out + 32, out + 64), Bytes(second, second + 32));
    // A cut output is the head of the long one.
    u8 cut[5];
    DeriveLabeledBytes(v.data.data(), static_cast<u32>(v.data.size()), v.key.data(),
                       static_cast<u32>(v.key.size()), cut, sizeof cut);
    EXPECT_EQ(Bytes(cut, cut + 5), Bytes(out, out + 5));
  }
}

// A temporary folder of OpenSSL key files.
class OpenSslKeys {
 public:
  OpenSslKeys() {
    char pattern[] = "/tmp/vemox-protect-XXXXXX";
    const char* made = mkdtemp(pattern);
    folder_ = made ? made : "";
  }
  ~OpenSslKeys() {
    if (!folder_.empty()) RunProgram({"/bin/rm", "-rf", folder_});
  }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // A P-256 key: its private scalar and its uncompressed public point.
  bool Make(const std::string& name, Bytes* scalar, Bytes* point) {
    if (RunProgram(
            {Openssl(), "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", Path(name + ".pem")})
            .empty() &&
        access(Path(name + ".pem").c_str(), R_OK) != 0)
      return false;
    if (RunProgram({Openssl(), "ec", "-in", Path(name + ".pem"), "-pubout", "-out", Path(name + ".pub")})
            .empty() &&
        access(Path(name + ".pub").c_str(), R_OK) != 0)
      return false;
    const std::string text = RunProgram({Openssl(), "ec", "-in", Path(name + ".pem"), "-text", "-noout"});
    *scalar = HexBlock(text, "priv:");
    *point = HexBlock(text, "pub:");
    while (scalar->size() > 32 && (*scalar)[0] == 0) scalar->erase(scalar->begin());
    return scalar->size() >= 31 && point->size() == 65;
  }
  Bytes Derive(const std::string& own, const std::string& peer) {
    const std::string out = Path(own + "-" + peer + ".bin");
    RunProgram({Openssl(), "pkeyutl", "-derive", "-inkey", Path(own + ".pem"), "-peerkey",
                Path(peer + ".pub"), "-out", out});
    FILE* file = std::fopen(out.c_str(), "rb");
    if (!file) return {};
    Bytes bytes(256);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    return bytes;
  }
  static std::string Openssl() { return access("/usr/bin/openssl", X_OK) == 0 ? "/usr/bin/openssl" : ""; }

 private:
  // The hex bytes after a heading in "openssl ec -text" output.
  static Bytes HexBlock(const std::string& text, const std::string& heading) {
    size_t at = text.find(heading);
    if (at == std::string::npos) return {};
    Bytes bytes;
    for (at += heading.size(); at < text.size(); ++at) {
      const char c = text[at];
      if (std::isxdigit(static_cast<unsigned char>(c)) && at + 1 < text.size() &&
          std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
        bytes.push_back(static_cast<u8>(std::stoul(text.substr(at, 2), nullptr, 16)));
        ++at;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        break;
      }
    }
    return bytes;
  }
  std::string folder_;
};

// The ANSI X9.63 step the agreement's derive mechanism applies to the
// shared X coordinate.
Bytes X963Sha256(const Bytes& z, const u8* shared, u32 sharedLength, u32 length) {
  Bytes out;
  for (u32 counter = 1; out.size() < length; ++counter) {
    Sha256State state;
    Sha256Init(&state);
    Sha256Update(&state, z.data(), static_cast<u32>(z.size()));
    const u8 word[4] = {u8(counter >> 24), u8(counter >> 16), u8(counter >> 8), u8(counter)};
    Sha256Update(&state, word, 4);
    Sha256Update(&state, shared, sharedLength);
    u8 digest[32];
    Sha256Final(&state, digest);
    out.insert(out.end(), digest, digest + 32);
  }
  out.resize(length);
  return out;
}

// A point as CKA_EC_POINT holds it here: an OCTET STRING of X || Y.
Bytes PointValue(const Bytes& uncompressed) {
  Bytes value{0x04, static_cast<u8>(uncompressed.size() - 1)};
  value.insert(value.end(), uncompressed.begin() + 1, uncompressed.end());
  return value;
}

class SerializeProtectionKeys : public softtoken::SoftTokenFixture {};

TEST_F(SerializeProtectionKeys, TheAgreedSecretIsOpensslsAndTheKeysDeriveFromIt) {
  if (OpenSslKeys::Openssl().empty()) GTEST_SKIP() << "no openssl";
  OpenSslKeys keys;
  Bytes ownScalar, ownPoint, peerScalar, peerPoint;
  ASSERT_TRUE(keys.Make("own", &ownScalar, &ownPoint));
  ASSERT_TRUE(keys.Make("peer", &peerScalar, &peerPoint));
  const Bytes z = keys.Derive("own", "peer");
  ASSERT_EQ(z.size(), 32u);
  EXPECT_EQ(keys.Derive("peer", "own"), z);

  CSerializeProtection protection;
  ASSERT_TRUE(protection.ReadProtectAlgorithm("secp256r1,aes-256-cbc"));
  ASSERT_TRUE(protection.SetupSession());
  // OpenSSL's private key as an object of the private session.
  const u8 params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CAttributes key;
  key.Allocate(8, 128);
  key.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  key.SetUlong(CKA_KEY_TYPE, CKK_EC);
  key.SetBool(CKA_TOKEN, false);
  key.SetBool(CKA_DERIVE, true);
  key.SetBool(CKA_PRIVATE, false);
  key.SetValue(CKA_EC_PARAMS, params, sizeof params);
  key.SetValue(CKA_VALUE, ownScalar.data(), static_cast<u32>(ownScalar.size()));
  const u8 id[] = {0x11, 0x22};
  key.SetValue(CKA_ID, id, sizeof id);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(protection.GetSession()->CreateObject(key, &handle), CKR_OK);
  // Its public half, found by the identifier.
  CAttributes half;
  half.Allocate(8, 160);
  half.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  half.SetUlong(CKA_KEY_TYPE, CKK_EC);
  half.SetBool(CKA_TOKEN, false);
  half.SetValue(CKA_EC_PARAMS, params, sizeof params);
  const Bytes ownEncoded = PointValue(ownPoint);
  half.SetValue(CKA_EC_POINT, ownEncoded.data(), static_cast<u32>(ownEncoded.size()));
  half.SetValue(CKA_ID, id, sizeof id);
  CK_OBJECT_HANDLE publicHandle = 0;
  ASSERT_EQ(protection.GetSession()->CreateObject(half, &publicHandle), CKR_OK);
  const Bytes peer = PointValue(peerPoint);
  SerializeProtection record;
  ASSERT_TRUE(protection.DeriveAgreementKeys(handle, publicHandle, peer.data(), static_cast<u32>(peer.size()),
                                             &record));

  u8 identity[20];
  ASSERT_TRUE(CSerializeProtection::HashIdentity("VXPC", identity, sizeof identity));
  const Bytes secret = X963Sha256(z, identity, sizeof identity, 32);
  u8 expectKey[32], expectIv[32];
  DeriveLabeledBytes(secret.data(), 32, reinterpret_cast<const u8*>("KEY"), 3, expectKey, 32);
  DeriveLabeledBytes(secret.data(), 32, reinterpret_cast<const u8*>("IV"), 2, expectIv, 32);
  ASSERT_EQ(record.keyLength, 32u);
  ASSERT_EQ(record.ivLength, 32u);
  EXPECT_EQ(Bytes(record.key, record.key + 32), Bytes(expectKey, expectKey + 32));
  EXPECT_EQ(Bytes(record.iv, record.iv + 32), Bytes(expectIv, expectIv + 32));
  // The private key and the derived key object are gone.
  EXPECT_EQ(protection.CountSessionObjects(), 0u);
  CSerializeProtection::ClearRecord(&record);
}

TEST(SerializeProtection, StaticMaterialTakesAes128UnlessACipherIsSet) {
  const u8 material[] = "shared key material of the transport";
  struct Case {
    const char* setting;
    u32 keyLength;
  };
  for (const Case& c : {Case{"none", 16}, Case{"none,aes-256-cbc", 32}}) {
    CSerializeProtection protection;
    ASSERT_TRUE(protection.ReadProtectAlgorithm(c.setting));
    ASSERT_TRUE(protection.SetStaticProtection(material, sizeof material));
    const char *agreement = nullptr, *cipher = nullptr;
    protection.GetProtectAlgorithms(&agreement, &cipher);
    EXPECT_STREQ(agreement, "static");
    EXPECT_EQ(protection.Own()->keyLength, c.keyLength) << c.setting;
    u8 expect[32];
    DeriveLabeledBytes(material, sizeof material, reinterpret_cast<const u8*>("KEY"), 3, expect, c.keyLength);
    EXPECT_EQ(Bytes(protection.Own()->key, protection.Own()->key + c.keyLength),
              Bytes(expect, expect + c.keyLength));
  }
  // Skipped protection ignores the material.
  CSerializeProtection skipped;
  ASSERT_TRUE(skipped.ReadProtectAlgorithm("skip"));
  EXPECT_TRUE(skipped.SetStaticProtection(material, sizeof material));
  EXPECT_FALSE(skipped.HoldsKey());
}

// Payloads between two records of the same keys: every one, the empty one
// too, carries counter and tag; a changed header, counter, cipher text or
// tag, a cut payload and a replayed one are refused.
TEST(SerializeProtection, PayloadsAreAuthenticatedAndCountersRiseStrictly) {
  const u8 material[] = "0123456789abcdef0123456789abcdef";
  CSerializeProtection sender, receiver;
  ASSERT_TRUE(sender.ReadProtectAlgorithm("none,aes-256-cbc"));
  ASSERT_TRUE(receiver.ReadProtectAlgorithm("none,aes-256-cbc"));
  ASSERT_TRUE(sender.SetStaticProtection(material, sizeof material));
  ASSERT_TRUE(receiver.SetStaticProtection(material, sizeof material));
  const u8 header[] = "header of the frame";
  auto protect = [&](const Bytes& plain) {
    Bytes buffer(plain.size() + kProtectOverhead);
    std::memcpy(buffer.data(), plain.data(), plain.size());
    u32 length = static_cast<u32>(plain.size());
    EXPECT_TRUE(sender.ProtectData(true, sender.Own(), header, sizeof header, buffer.data(), &length,
                                   static_cast<u32>(buffer.size())));
    buffer.resize(length);
    return buffer;
  };
  auto unprotect = [&](Bytes payload, const u8* head, u32 headLength, Bytes* plain) {
    u32 length = static_cast<u32>(payload.size());
    const bool ok = receiver.ProtectData(false, receiver.Own(), head, headLength, payload.data(), &length,
                                         static_cast<u32>(payload.size()));
    if (ok && plain) plain->assign(payload.begin(), payload.begin() + length);
    return ok;
  };

  const Bytes empty = protect({});
  ASSERT_EQ(empty.size(), 4u + 16u + 32u);
  EXPECT_EQ(Le32(empty.data()), 1u);
  Bytes plain;
  EXPECT_TRUE(unprotect(empty, header, sizeof header, &plain));
  EXPECT_TRUE(plain.empty());

  // A request keeps the counter after its own for its reply.
  const Bytes items(100, 0x42);
  const Bytes payload = protect(items);
  EXPECT_EQ(Le32(payload.data()), 3u);
  EXPECT_EQ((payload.size() - 36) % 16, 0u);
  struct Change {
    const char* what;
    std::function<Bytes(Bytes)> apply;
  };
  const Change changes[] = {
      {"counter",
       [](Bytes p) {
         p[0] ^= 1;
         return p;
       }},
      {"cipher text",
       [](Bytes p) {
         p[20] ^= 0x80;
         return p;
       }},
      {"tag",
       [](Bytes p) {
         p.back() ^= 1;
         return p;
       }},
      {"cut by a block",
       [](Bytes p) {
         p.erase(p.begin() + 4, p.begin() + 20);
         return p;
       }},
      {"cut to the counter",
       [](Bytes p) {
         p.resize(3);
         return p;
       }},
      {"cut tag",
       [](Bytes p) {
         p.resize(p.size() - 1);
         return p;
       }},
  };
  for (const Change& change : changes)
    EXPECT_FALSE(unprotect(change.apply(payload), header, sizeof header, nullptr)) << change.what;
  const u8 otherHeader[] = "header of the frame!";
  EXPECT_FALSE(unprotect(payload, otherHeader, sizeof otherHeader, nullptr));
  ASSERT_TRUE(unprotect(payload, header, sizeof header, &plain));
  EXPECT_EQ(plain, items);
  // Once taken, a payload and every older one are replays.
  EXPECT_FALSE(unprotect(payload, header, sizeof header, nullptr));
  EXPECT_FALSE(unprotect(empty, header, sizeof header, nullptr));
  // A later one after a gap is taken.
  protect(items);
  EXPECT_TRUE(unprotect(protect(items), header, sizeof header, &plain));
}

// ---- end to end on the PKCS#11 serializer ----

class CProtectServer : public CSerializePKCS11 {
 public:
  SerializeConnection* RecordOf(const CSerialize& client) {
    void* record = nullptr;
    if (!FindConnection(client.GetConnectionId(), &record)) return nullptr;
    ReleaseConnection(record);
    return static_cast<SerializeConnection*>(record);
  }
};

// A client whose frames pass a peer that may change them on the way.
class CProtectClient : public CSerializePKCS11 {
 public:
  explicit CProtectClient(CSerialize* server) : server_(server) {}
  u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32) override {
    Bytes request(frame, frame + length);
    if (onRequest) onRequest(request);
    requests.push_back(request);
    u32 received = *replyLength;
    if (request.empty() ||
        !server_->OnReceive(request.data(), static_cast<u32>(request.size()), reply, &received) ||
        received < kReplyHeadSize) {
      *replyLength = 0;
      return kSerializeFailed;
    }
    Bytes answer(reply, reply + received);
    if (onReply) onReply(answer);
    std::memcpy(reply, answer.data(), answer.size());
    received = static_cast<u32>(answer.size());
    if (received < kReplyHeadSize) {
      *replyLength = 0;
      return kSerializeFailed;
    }
    const u32 result = Le32(reply + 4);
    std::memmove(reply, reply + kReplyHeadSize, received - kReplyHeadSize);
    *replyLength = received - kReplyHeadSize;
    return result;
  }
  // Sends a frame again as it was first sent.
  u32 Resend(const Bytes& frame) {
    u8 reply[4096];
    u32 length = sizeof reply;
    if (!server_->OnReceive(frame.data(), static_cast<u32>(frame.size()), reply, &length) || length < 8)
      return kSerializeFailed;
    return Le32(reply + 4);
  }
  void MarkHelloDone() { helloDone_ = true; }
  std::function<void(Bytes&)> onRequest, onReply;
  std::vector<Bytes> requests;

 private:
  CSerialize* server_;
};

class SerializeProtectionTest : public HelperPkcs11SoftFixture {
 protected:
  SerializeProtectionTest() : HelperPkcs11SoftFixture("Guarded") {}
  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    counting_ = std::make_unique<CountingFunctionList>(fl_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    counting_.reset();
    HelperPkcs11SoftFixture::TearDown();
  }
  static std::string Settings(const char* protect) {
    return std::string("[Service PKCS11]\nProtectAlgorithm=") + protect + "\n";
  }
  bool StartServer(const char* protect, const u8* material = nullptr, u32 length = 0) {
    serverText_ = Settings(protect);
    serverConfig_.OpenMemory(serverText_.c_str(), static_cast<u32>(serverText_.size()), true);
    server_ = std::make_unique<CProtectServer>();
    if (!server_->Initialize(&serverConfig_, true, true)) return false;
    server_->SetFunctionList(counting_->List());
    return !material || server_->GetProtection()->SetStaticProtection(material, length);
  }
  // The client's Hello result.
  u32 StartClient(const char* protect, const u8* material = nullptr, u32 length = 0) {
    clientText_ = Settings(protect);
    clientConfig_.OpenMemory(clientText_.c_str(), static_cast<u32>(clientText_.size()), true);
    client_ = std::make_unique<CProtectClient>(server_.get());
    if (!client_->Initialize(&clientConfig_, false, true)) return 0xFFFF;
    if (material && !client_->GetProtection()->SetStaticProtection(material, length)) return 0xFFFE;
    return client_->SendHello();
  }
  CK_SESSION_HANDLE OpenLoggedIn() {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(client_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    u8 pin[4];
    std::memcpy(pin, kPin, 4);
    const CK_RV login = client_->C_Login(session, CKU_USER, pin, 4);
    EXPECT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
    return session;
  }
  // Signs with a fresh P-256 key; the signature verifies.
  void SignAndVerify(CK_SESSION_HANDLE session) {
    CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL no = 0, yes = 1;
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &no, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(
        client_->C_GenerateKeyPair(session, &generate, publicTemplate, 3, privateTemplate, 2, &pub, &priv),
        CKR_OK);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    u8 digest[32];
    std::memset(digest, 0x5A, sizeof digest);
    ASSERT_EQ(client_->C_SignInit(session, &ecdsa, priv), CKR_OK);
    u8 signature[64];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(client_->C_Sign(session, digest, sizeof digest, signature, &length), CKR_OK);
    ASSERT_EQ(client_->C_VerifyInit(session, &ecdsa, pub), CKR_OK);
    EXPECT_EQ(client_->C_Verify(session, digest, sizeof digest, signature, 64), CKR_OK);
  }
  // A data object made through the client.
  CK_RV CreateData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = 0;
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, 4}, {CKA_TOKEN, &no, 1}};
    return client_->C_CreateObject(session, data, 2, handle);
  }

  std::unique_ptr<CountingFunctionList> counting_;
  std::string serverText_, clientText_;
  CConfig serverConfig_, clientConfig_;
  std::unique_ptr<CProtectServer> server_;
  std::unique_ptr<CProtectClient> client_;
};

TEST_F(SerializeProtectionTest, AnAgreedConnectionCarriesCallsAsCounterCipherTextAndTag) {
  ASSERT_TRUE(StartServer("secp256r1,aes-256-cbc"));
  ASSERT_EQ(StartClient("secp256r1,aes-256-cbc"), CKR_OK);
  const SerializeConnection* record = server_->RecordOf(*client_);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->protection.key, nullptr);
  EXPECT_EQ(record->protection.keyLength, 32u);
  // Both ends hold the same keys, and no key object stays in either store.
  EXPECT_EQ(Bytes(record->protection.key, record->protection.key + 32),
            Bytes(client_->GetProtection()->Own()->key, client_->GetProtection()->Own()->key + 32));
  EXPECT_EQ(client_->GetProtection()->CountSessionObjects(), 0u);
  EXPECT_EQ(server_->GetProtection()->CountSessionObjects(), 0u);

  const CK_SESSION_HANDLE session = OpenLoggedIn();
  SignAndVerify(session);
  // After the Hello every request is [counter][whole blocks][tag], the
  // counters running 1, 3, 5, ... and the server's replies one above.
  u32 expected = 1;
  for (size_t i = 1; i < client_->requests.size(); ++i) {
    const Bytes& frame = client_->requests[i];
    ASSERT_GE(frame.size(), kConnectionHeaderSize + 52u);
    const u32 payload = static_cast<u32>(frame.size()) - kConnectionHeaderSize;
    EXPECT_EQ((payload - 36) % 16, 0u);
    EXPECT_EQ(Le32(frame.data() + kConnectionHeaderSize), expected);
    expected += 2;
  }
  // The server keeps the last request's counter, the client the last reply's.
  EXPECT_EQ(record->protection.counter, expected - 2);
  EXPECT_EQ(client_->GetProtection()->Own()->counter, expected - 1);
  // What the serving side adds to a reply it adds to the deciphered items.
  char description[1024] = {};
  CSerializePKCS11::PrependSystemInfo(description, sizeof description);
  ASSERT_GT(std::strlen(description), 1u);
  char remote[1024] = {};
  ASSERT_EQ(client_->C_GetVariable("vemox-system-info", remote, sizeof remote), CKR_OK);
  EXPECT_EQ(std::string(remote).rfind(std::string(description, std::strlen(description) - 1), 0), 0u)
      << remote;
  // The PIN never travels in the clear.
  for (const Bytes& frame : client_->requests)
    EXPECT_EQ(std::search(frame.begin(), frame.end(), kPin, kPin + 4), frame.end());
}

TEST_F(SerializeProtectionTest, StaticMaterialOnBothEndsProtectsWithoutAnAgreement) {
  const u8 material[] = "material of the proxy start";
  ASSERT_TRUE(StartServer("none", material, sizeof material));
  ASSERT_EQ(StartClient("none", material, sizeof material), CKR_OK);
  // The Hello offers no agreement; the record takes the server's copies.
  const SerializeConnection* record = server_->RecordOf(*client_);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->protection.keyLength, 16u);
  SignAndVerify(OpenLoggedIn());
  EXPECT_EQ(Le32(client_->requests.back().data() + kConnectionHeaderSize) % 2, 1u);

  // Other material on the client: every call fails, nothing reaches the list.
  const u8 other[] = "some other material";
  ASSERT_EQ(StartClient("none", other, sizeof other), CKR_OK);
  counting_->Reset();
  CK_INFO info{};
  EXPECT_EQ(client_->C_GetInfo(&info), kSerializeFailed);
  EXPECT_EQ(counting_->Count("C_GetInfo"), 0u);
}

// Which Hellos a server takes: no downgrade to the clear unless the server
// skips protection itself.
TEST_F(SerializeProtectionTest, AHelloThatWouldDowngradeIsRefused) {
  struct Case {
    const char* server;
    const char* client;
    u32 hello;
    bool protectedRecord;
  };
  const Case cases[] = {
      {"secp256r1,aes-256-cbc", "none", CKR_FUNCTION_FAILED, false},
      {"secp256r1,aes-256-cbc", "skip", CKR_FUNCTION_FAILED, false},
      {"secp256r1,aes-256-cbc", "secp256r1,aes-128-cbc", CKR_FUNCTION_FAILED, false},
      {"secp256r1,aes-256-cbc", "secp384r1,aes-256-cbc", CKR_FUNCTION_FAILED, false},
      {"none", "secp256r1,aes-256-cbc", CKR_FUNCTION_FAILED, false},
      // A skipping server answers without a point: the client gives up.
      {"skip", "secp256r1,aes-256-cbc", CKR_GENERAL_ERROR, false},
      {"skip", "none", CKR_OK, false},
      {"none", "none", CKR_OK, false},
      {"secp384r1,aes-128-cbc", "secp384r1,aes-128-cbc", CKR_OK, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(StartServer(c.server)) << c.server;
    EXPECT_EQ(StartClient(c.client), c.hello) << c.server << " / " << c.client;
    const SerializeConnection* record = server_->RecordOf(*client_);
    // A server that took the Hello keeps a record, also when the client then gave up.
    EXPECT_EQ(record != nullptr, c.hello != CKR_FUNCTION_FAILED) << c.server << " / " << c.client;
    if (record) {
      EXPECT_EQ(record->protection.key != nullptr, c.protectedRecord);
    }
    if (c.hello == CKR_OK) {
      CK_INFO info{};
      EXPECT_EQ(client_->C_GetInfo(&info), CKR_OK) << c.server << " / " << c.client;
    }
    EXPECT_EQ(server_->GetProtection()->CountSessionObjects(), 0u);
    client_.reset();
  }
}

// A peer between the two ends changes one protected frame; the call fails
// with 0x80FFFFFF, the token never sees it, and the connection still works
// for the next honest call.
TEST_F(SerializeProtectionTest, ATamperingPeerMakesTheCallFailAndLeavesTheTokenUntouched) {
  ASSERT_TRUE(StartServer("secp256r1,aes-256-cbc"));
  ASSERT_EQ(StartClient("secp256r1,aes-256-cbc"), CKR_OK);
  const CK_SESSION_HANDLE session = OpenLoggedIn();
  CK_OBJECT_HANDLE first = 0;
  ASSERT_EQ(CreateData(session, &first), CKR_OK);
  const Bytes createFrame = client_->requests.back();
  struct Tamper {
    const char* what;
    bool onReply;
    std::function<void(Bytes&)> apply;
  };
  const Tamper tampers[] = {
      {"flip a byte of the cipher text", false, [](Bytes& f) { f[kConnectionHeaderSize + 8] ^= 0x01; }},
      {"flip a byte of the tag", false, [](Bytes& f) { f.back() ^= 0x10; }},
      {"flip the counter", false, [](Bytes& f) { f[kConnectionHeaderSize] ^= 0x04; }},
      {"flip the call number", false, [](Bytes& f) { f[0] ^= 0x01; }},
      {"truncate by one block", false, [](Bytes& f) { f.resize(f.size() - 16); }},
      {"truncate to the header", false, [](Bytes& f) { f.resize(kConnectionHeaderSize + 2); }},
      {"replay the earlier create", false, [&](Bytes& f) { f = createFrame; }},
      {"flip a byte of the reply", true, [](Bytes& f) { f[12] ^= 0x01; }},
      {"change the reply's result", true, [](Bytes& f) { f[4] ^= 0x01; }},
      {"truncate the reply", true, [](Bytes& f) { f.resize(f.size() - 1); }},
      {"strip the reply's payload", true, [](Bytes& f) { f.resize(kReplyHeadSize); }},
  };
  for (const Tamper& t : tampers) {
    counting_->Reset();
    (t.onReply ? client_->onReply : client_->onRequest) = t.apply;
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(CreateData(session, &handle), kSerializeFailed) << t.what;
    client_->onReply = client_->onRequest = nullptr;
    // A changed request never reaches the token.
    if (!t.onReply) {
      EXPECT_EQ(counting_->Count("C_CreateObject"), 0u) << t.what;
    }
    // The next honest call goes through.
    CK_SESSION_INFO info{};
    EXPECT_EQ(client_->C_GetSessionInfo(session, &info), CKR_OK) << t.what;
  }

  // Reordered: two requests held back and delivered in the wrong order.
  counting_->Reset();
  Bytes held;
  client_->onRequest = [&](Bytes& f) {
    held = f;
    f.clear();
  };
  CK_OBJECT_HANDLE a = 0, b = 0;
  EXPECT_EQ(CreateData(session, &a), kSerializeFailed);
  const Bytes earlier = held;
  EXPECT_EQ(CreateData(session, &b), kSerializeFailed);
  const Bytes later = held;
  client_->onRequest = nullptr;
  EXPECT_EQ(client_->Resend(later), CKR_OK);
  EXPECT_EQ(client_->Resend(earlier), kSerializeFailed);
  EXPECT_EQ(client_->Resend(later), kSerializeFailed);
  EXPECT_EQ(counting_->Count("C_CreateObject"), 1u);
  // A tampered Goodbye leaves the connection.
  Bytes goodbye = client_->requests.front();
  goodbye[0] = static_cast<u8>(goodbye[0] | 0xFF);
  goodbye.resize(kConnectionHeaderSize);
  goodbye.insert(goodbye.end(), 52, 0);
  EXPECT_EQ(client_->Resend(goodbye), kSerializeFailed);
  EXPECT_NE(server_->RecordOf(*client_), nullptr);
}

TEST_F(SerializeProtectionTest, ARepeatedHelloRenewsTheKeysAndTheGoodbyeEndsTheRecord) {
  ASSERT_TRUE(StartServer("secp256r1,aes-128-cbc"));
  ASSERT_EQ(StartClient("secp256r1,aes-128-cbc"), CKR_OK);
  CK_INFO info{};
  ASSERT_EQ(client_->C_GetInfo(&info), CKR_OK);
  const Bytes oldCall = client_->requests.back();
  const SerializeConnection* record = server_->RecordOf(*client_);
  ASSERT_NE(record, nullptr);
  const Bytes oldKey(record->protection.key, record->protection.key + record->protection.keyLength);
  // The client greets again on the same id: the record is restored with new keys.
  ASSERT_EQ(client_->SendHello(), CKR_OK);
  ASSERT_EQ(server_->RecordOf(*client_), record);
  EXPECT_NE(Bytes(record->protection.key, record->protection.key + record->protection.keyLength), oldKey);
  EXPECT_EQ(record->protection.counter, 0u);
  EXPECT_EQ(client_->Resend(oldCall), kSerializeFailed);
  ASSERT_EQ(client_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(server_->GetProtection()->CountSessionObjects(), 0u);
  EXPECT_EQ(client_->GetProtection()->CountSessionObjects(), 0u);
  // The protected Goodbye ends it.
  client_->MarkHelloDone();
  EXPECT_EQ(client_->SendGoodbye(), CKR_OK);
  EXPECT_EQ(server_->RecordOf(*client_), nullptr);
}

TEST_F(SerializeProtectionTest, ASettingTheObjectCannotUseFailsItsInitialize) {
  ASSERT_TRUE(StartServer("secp256r1,aes-256-cbc"));
  for (const char* setting : {"secp256r1", "secp256r1,des3-cbc", "secp256r1,rc4-128-cbc"})
    EXPECT_EQ(StartClient(setting), 0xFFFFu) << setting;
  CProtectServer server;
  const std::string text = Settings("secp256r1,rc2-128-cbc");
  CConfig config;
  config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  EXPECT_FALSE(server.Initialize(&config, true, true));
}

// Clients on threads of their own call one server at once: its protect and
// unprotect steps take turns, and no call fails for a busy engine.
TEST_F(SerializeProtectionTest, CallsOfManyClientsAtOnceAllPass) {
  ASSERT_TRUE(StartServer("secp256r1,aes-128-cbc"));
  clientText_ = Settings("secp256r1,aes-128-cbc");
  clientConfig_.OpenMemory(clientText_.c_str(), static_cast<u32>(clientText_.size()), true);
  std::vector<std::unique_ptr<CProtectClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<CProtectClient>(server_.get()));
    ASSERT_TRUE(clients.back()->Initialize(&clientConfig_, false, true));
    ASSERT_EQ(clients.back()->SendHello(), CKR_OK);
  }
  std::vector<int> failures(clients.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 40; ++n) {
        CK_INFO info{};
        if (clients[i]->C_GetInfo(&info) != CKR_OK) ++failures[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(failures[i], 0) << i;
}

}  // namespace
