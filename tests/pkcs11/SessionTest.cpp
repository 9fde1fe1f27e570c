#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "pkcs11/Session.h"
#include "pkcs11/StoreObject.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

using softtoken::Pin;

constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;

void DataObject(CAttributes& set, const char* label, bool isToken, bool isPrivate) {
  set.Allocate(8, 64);
  set.SetUlong(CKA_CLASS, CKO_DATA);
  set.SetBool(CKA_TOKEN, isToken);
  set.SetBool(CKA_PRIVATE, isPrivate);
  set.SetString(CKA_LABEL, label);
  set.SetValue(CKA_VALUE, "payload", 7);
}

class SessionTest : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    token_ = Ready("Session", 0x00, "1234");
    ASSERT_NE(token_, nullptr);
  }

  std::unique_ptr<CSession> Open(CK_FLAGS flags = kReadWrite) {
    auto session = std::make_unique<CSession>(token_.get());
    EXPECT_EQ(session->Open(100, flags, &store_), CKR_OK);
    return session;
  }

  CK_OBJECT_HANDLE Create(CSession& session, const char* label, bool isToken, bool isPrivate,
                          CK_RV expected = CKR_OK) {
    CAttributes set;
    DataObject(set, label, isToken, isPrivate);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(session.CreateObject(set, &handle), expected) << label;
    return handle;
  }

  std::vector<CK_OBJECT_HANDLE> FindAll(CSession& session, const CAttributes& templ, u32 capacity) {
    std::vector<CK_OBJECT_HANDLE> all;
    EXPECT_EQ(session.FindObjectsInit(templ), CKR_OK);
    for (int guard = 0; guard < 1000; ++guard) {
      CK_OBJECT_HANDLE handles[8];
      u32 count = 0;
      EXPECT_EQ(session.FindObjects(handles, &count, capacity), CKR_OK);
      if (count == 0) break;
      all.insert(all.end(), handles, handles + count);
    }
    EXPECT_EQ(session.FindObjectsFinal(), CKR_OK);
    return all;
  }

  CStoreObject store_;
  std::unique_ptr<CTokenVSC> token_;
};

TEST_F(SessionTest, OpeningNeedsASerialSessionAndCountsOnTheToken) {
  CSession parallel(token_.get());
  EXPECT_EQ(parallel.Open(100, CKF_RW_SESSION, &store_), 0xB4u);
  auto session = Open();
  CK_TOKEN_INFO info{};
  ASSERT_EQ(token_->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 1u);
  EXPECT_EQ(info.ulRwSessionCount, 1u);
  session.reset();
  ASSERT_EQ(token_->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 0u);
}

TEST_F(SessionTest, SessionInfoFollowsTheLoginAndGivesTheDeviceErrorOnlyOnRequest) {
  auto session = Open();
  CK_SESSION_INFO info{};
  ASSERT_EQ(session->GetSessionInfo(&info), CKR_OK);
  EXPECT_EQ(info.slotID, 100u);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, kReadWrite);
  ASSERT_EQ(session->Login(CKU_USER, Pin("1234")), CKR_OK);
  info.ulDeviceError = 0x1234;
  ASSERT_EQ(session->GetSessionInfo(&info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(info.ulDeviceError, 0u);
  info.ulDeviceError = 0xFFFFFFFF;
  ASSERT_EQ(session->GetSessionInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulDeviceError, token_->GetDeviceError());
}

TEST_F(SessionTest, LoginRules) {
  auto session = Open();
  struct Case {
    CK_USER_TYPE type;
    const char* pin;
    CK_RV expected;
  };
  const Case cases[] = {
      {3, "1234", CKR_USER_TYPE_INVALID},
      {0x80000003, "1234", CKR_USER_TYPE_INVALID},
      {CKU_USER, "\t\t\t", CKR_PIN_INCORRECT},  // a probe: not logged in
      {CKU_USER, "9999", CKR_PIN_INCORRECT},
      {CKU_USER, "1234", CKR_OK},
      {CKU_USER, "1234", CKR_USER_ALREADY_LOGGED_IN},
      {CKU_USER, "\t\t\t", CKR_OK},  // a probe: logged in
  };
  for (const Case& c : cases) EXPECT_EQ(session->Login(c.type, Pin(c.pin)), c.expected) << c.pin;
  EXPECT_EQ(session->Logout(), CKR_OK);
  EXPECT_EQ(session->Logout(), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SessionTest, ObjectCreationFollowsTheSessionState) {
  auto readOnly = Open(kReadOnly);
  Create(*readOnly, "private", false, true, CKR_USER_NOT_LOGGED_IN);
  Create(*readOnly, "token", true, false, 0xB5);
  CAttributes noClass;
  noClass.Allocate(8, 64);
  noClass.SetString(CKA_LABEL, "x");
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(readOnly->CreateObject(noClass, &handle), CKR_TEMPLATE_INCOMPLETE);
  const CK_OBJECT_HANDLE publicObject = Create(*readOnly, "public", false, false);
  EXPECT_GE(publicObject, 1u);
  EXPECT_LE(publicObject, kSessionTokenObjectBase);

  auto readWrite = Open();
  ASSERT_EQ(readWrite->Login(CKU_USER, Pin("1234")), CKR_OK);
  const CK_OBJECT_HANDLE tokenObject = Create(*readWrite, "token", true, true);
  EXPECT_GT(tokenObject, kSessionTokenObjectBase);
  const CK_OBJECT_HANDLE privateObject = Create(*readWrite, "private", false, true);

  // A logout drops every private session object of the token, whichever session made it.
  EXPECT_EQ(readOnly->Logout(), CKR_OK);
  char label[16] = {};
  CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof(label)};
  EXPECT_EQ(readWrite->GetAttributeValue(privateObject, &read, 1, false), CKR_OBJECT_HANDLE_INVALID);
  read.ulValueLen = sizeof(label);
  EXPECT_EQ(readWrite->GetAttributeValue(publicObject, &read, 1, false), CKR_OK);
  EXPECT_EQ(std::string(label, read.ulValueLen), "public");
}

// The session objects of every slot share one store: a logout takes only
// the private objects of its own token, while the other token stays logged
// in and keeps its own.
TEST_F(SessionTest, LogoutLeavesTheOtherSlotsPrivateObjects) {
  ASSERT_TRUE(SoftTokenFixture::Create("Session2", 0x00));
  auto other = std::make_unique<CTokenVSC>();
  ASSERT_EQ(other->Load(nullptr, 101, "Session2", nullptr), CKR_OK);
  ASSERT_EQ(other->InitToken(Pin("5678"), "Session2"), CKR_OK);
  auto first = Open();
  CSession second(other.get());
  ASSERT_EQ(second.Open(101, kReadWrite, &store_), CKR_OK);
  ASSERT_EQ(first->Login(CKU_USER, Pin("1234")), CKR_OK);
  ASSERT_EQ(second.Login(CKU_USER, Pin("5678")), CKR_OK);
  const CK_OBJECT_HANDLE firstPrivate = Create(*first, "first", false, true);
  const CK_OBJECT_HANDLE secondPrivate = Create(second, "second", false, true);
  const CK_OBJECT_HANDLE secondPublic = Create(second, "second public", false, false);

  ASSERT_EQ(first->Logout(), CKR_OK);
  char label[16] = {};
  CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof(label)};
  EXPECT_EQ(first->GetAttributeValue(firstPrivate, &read, 1, false), CKR_OBJECT_HANDLE_INVALID);
  for (const CK_OBJECT_HANDLE handle : {secondPrivate, secondPublic}) {
    read.ulValueLen = sizeof(label);
    EXPECT_EQ(second.GetAttributeValue(handle, &read, 1, false), CKR_OK) << handle;
  }
  CK_SESSION_INFO info{};
  ASSERT_EQ(second.GetSessionInfo(&info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  // The second token's logout takes its own private object, not the public one.
  ASSERT_EQ(second.Logout(), CKR_OK);
  read.ulValueLen = sizeof(label);
  EXPECT_EQ(second.GetAttributeValue(secondPrivate, &read, 1, false), CKR_OBJECT_HANDLE_INVALID);
  read.ulValueLen = sizeof(label);
  EXPECT_EQ(second.GetAttributeValue(secondPublic, &read, 1, false), CKR_OK);
}

TEST_F(SessionTest, PrivateKeysDefaultToPrivateAndNeedALogin) {
  auto session = Open();
  CAttributes key;
  key.Allocate(8, 64);
  key.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
  key.SetUlong(CKA_KEY_TYPE, CKK_AES);
  key.SetValue(CKA_VALUE, "0123456789abcdef", 16);
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(session->CreateObject(key, &handle), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(store_.GetCount(), 0u);
  ASSERT_EQ(session->Login(CKU_USER, Pin("1234")), CKR_OK);
  ASSERT_EQ(session->CreateObject(key, &handle), CKR_OK);
  CK_BBOOL flags[3] = {0, 0, 1};
  CK_ATTRIBUTE read[3] = {
      {CKA_PRIVATE, &flags[0], 1}, {CKA_SENSITIVE, &flags[1], 1}, {CKA_EXTRACTABLE, &flags[2], 1}};
  ASSERT_EQ(session->GetAttributeValue(handle, read, 3, false), CKR_OK);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 1);
  EXPECT_EQ(flags[2], 0);
  u8 value[32];
  CK_ATTRIBUTE secret = {CKA_VALUE, value, sizeof(value)};
  EXPECT_EQ(session->GetAttributeValue(handle, &secret, 1, false), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(secret.ulValueLen, 0xFFFFFFFFu);
}

TEST_F(SessionTest, OnlyTheCreatingSessionDestroysASessionObject) {
  auto first = Open();
  auto second = Open();
  const CK_OBJECT_HANDLE handle = Create(*first, "mine", false, false);
  EXPECT_EQ(second->DestroyObject(handle), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_TRUE(store_.IsValid(handle));
  EXPECT_EQ(first->DestroyObject(handle), CKR_OK);
  EXPECT_FALSE(store_.IsValid(handle));
  EXPECT_EQ(first->DestroyObject(handle), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SessionTest, ClosingASessionRemovesItsObjectsButWaitsForAReader) {
  auto session = Open();
  const CK_OBJECT_HANDLE kept = Create(*session, "kept", false, false);
  const CK_OBJECT_HANDLE gone = Create(*session, "gone", false, false);
  CObject* reader = store_.AcquireObject(kept);
  ASSERT_NE(reader, nullptr);
  session.reset();
  EXPECT_FALSE(store_.IsValid(gone));
  EXPECT_EQ(store_.AcquireObject(kept), nullptr);
  EXPECT_TRUE(reader->EqualsString(CKA_LABEL, "kept")) << "still alive for the reader";
  store_.Release(kept);
  EXPECT_FALSE(store_.IsValid(kept));
}

TEST_F(SessionTest, SettingAttributes) {
  auto session = Open();
  CAttributes set;
  DataObject(set, "fixed", false, false);
  set.SetBool(CKA_MODIFIABLE, false);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(session->CreateObject(set, &handle), CKR_OK);
  CK_ATTRIBUTE same = {CKA_LABEL, const_cast<char*>("fixed"), 5};
  EXPECT_EQ(session->SetAttributeValue(handle, &same, 1), CKR_OK) << "an unchanged value passes";
  CK_ATTRIBUTE other = {CKA_LABEL, const_cast<char*>("other"), 5};
  EXPECT_EQ(session->SetAttributeValue(handle, &other, 1), CKR_ATTRIBUTE_READ_ONLY);

  const CK_OBJECT_HANDLE open = Create(*session, "open", false, false);
  ASSERT_EQ(session->SetAttributeValue(open, &other, 1), CKR_OK);
  CAttributes probe;
  probe.Allocate(8, 64);
  probe.SetString(CKA_LABEL, "other");
  EXPECT_TRUE(session->MatchesTemplate(open, probe));
  EXPECT_EQ(session->SetAttributeValue(0x7FFF, &other, 1), CKR_OBJECT_HANDLE_INVALID);

  // Trust is the security officer's to give.
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE trusted = {CKA_TRUSTED, &yes, 1};
  EXPECT_EQ(session->SetAttributeValue(open, &trusted, 1), CKR_ATTRIBUTE_READ_ONLY);
  CAttributes certificate;
  certificate.Allocate(8, 64);
  certificate.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  certificate.SetBool(CKA_TOKEN, false);
  certificate.SetBool(CKA_TRUSTED, true);
  EXPECT_EQ(session->CreateObject(certificate, &handle), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(SessionTest, CopyObjectAppliesTheChanges) {
  auto session = Open();
  const CK_OBJECT_HANDLE original = Create(*session, "original", false, false);
  CAttributes changes;
  changes.Allocate(8, 64);
  changes.SetString(CKA_LABEL, "copy");
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(session->CopyObject(original, changes, &copy), CKR_OK);
  EXPECT_NE(copy, original);
  CAttributes probe;
  probe.Allocate(8, 64);
  probe.SetString(CKA_LABEL, "copy");
  probe.SetValue(CKA_VALUE, "payload", 7);
  EXPECT_TRUE(session->MatchesTemplate(copy, probe));
  EXPECT_EQ(session->DestroyObject(copy), CKR_OK) << "the copy is the session's own";
  EXPECT_EQ(session->CopyObject(0x7FFF, changes, &copy), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SessionTest, SearchReturnsEveryMatchOnceTokenObjectsFirst) {
  auto session = Open();
  ASSERT_EQ(session->Login(CKU_USER, Pin("1234")), CKR_OK);
  const CK_OBJECT_HANDLE onToken = Create(*session, "found", true, false);
  const CK_OBJECT_HANDLE inSession1 = Create(*session, "found", false, false);
  const CK_OBJECT_HANDLE inSession2 = Create(*session, "found", false, true);
  Create(*session, "other", false, false);
  CAttributes templ;
  templ.Allocate(8, 64);
  templ.SetString(CKA_LABEL, "found");
  for (u32 capacity : {1u, 2u, 8u}) {
    const auto all = FindAll(*session, templ, capacity);
    ASSERT_EQ(all.size(), 3u) << capacity;
    EXPECT_EQ(all[0], onToken);
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(all.begin() + 1, all.end()),
              (std::set<CK_OBJECT_HANDLE>{inSession1, inSession2}));
  }
  templ.SetBool(CKA_TOKEN, false);
  EXPECT_EQ(FindAll(*session, templ, 8).size(), 2u);

  CK_OBJECT_HANDLE handles[4];
  u32 count = 9;
  EXPECT_EQ(session->FindObjects(handles, &count, 4), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(session->FindObjectsFinal(), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(session->FindObjectsInit(templ), CKR_OK);
  EXPECT_EQ(session->FindObjectsInit(templ), CKR_OPERATION_ACTIVE);

  CAttributes one;
  one.Allocate(8, 64);
  one.SetString(CKA_LABEL, "other");
  CK_OBJECT_HANDLE found = 0;
  EXPECT_EQ(session->FindOneObject(one, &found), CKR_OK);
  EXPECT_TRUE(session->ObjectExists(one));
  CAttributes many;
  many.Allocate(8, 64);
  many.SetString(CKA_LABEL, "found");
  many.SetBool(CKA_TOKEN, false);
  EXPECT_EQ(session->FindOneObject(many, &found), CKR_FUNCTION_FAILED);
}

// A search returns every match, beyond any room of one token or session
// search, token objects first.
TEST_F(SessionTest, SearchReturnsEveryMatch) {
  auto session = Open();
  constexpr u32 kOnToken = 130;
  constexpr u32 kInSession = 140;
  for (u32 i = 0; i < kOnToken; ++i) Create(*session, "many", true, false);
  for (u32 i = 0; i < kInSession; ++i) Create(*session, "many", false, false);
  CAttributes templ;
  templ.Allocate(8, 64);
  templ.SetString(CKA_LABEL, "many");
  const auto all = FindAll(*session, templ, 8);
  ASSERT_EQ(all.size(), kOnToken + kInSession);
  EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(all.begin(), all.end()).size(), all.size()) << "each match once";
  for (u32 i = 0; i < kOnToken; ++i) EXPECT_GT(all[i], 0x80000000u) << i;
}

TEST_F(SessionTest, RandomFillsTheWholeBuffer) {
  auto session = Open();
  CBuffer random;
  ASSERT_EQ(random.SetLength(48), CKR_OK);
  std::memset(random.GetData(), 0, 48);
  ASSERT_EQ(session->GenerateRandom(random), CKR_OK);
  EXPECT_EQ(random.GetLength(), 48u);
  u32 zeros = 0;
  for (u32 i = 0; i < 48; ++i) zeros += random.GetByte(i) == 0;
  EXPECT_LT(zeros, 8u);
  EXPECT_EQ(session->GetChallengeLength(), 8u);
}

TEST_F(SessionTest, PinChangeNeedsAReadWriteSession) {
  auto readOnly = Open(kReadOnly);
  EXPECT_EQ(readOnly->SetPIN(CKU_USER, Pin("1234"), Pin("5678")), 0xB5u);
  EXPECT_EQ(readOnly->InitPIN(Pin("5678")), CKR_USER_NOT_LOGGED_IN);
  auto readWrite = Open();
  ASSERT_EQ(readWrite->Login(CKU_USER, Pin("1234")), CKR_OK);
  EXPECT_EQ(readWrite->SetPIN(CKU_USER, Pin("1234"), Pin("5678")), CKR_OK);
  ASSERT_EQ(readWrite->Logout(), CKR_OK);
  EXPECT_EQ(readWrite->Login(CKU_USER, Pin("5678")), CKR_OK);
}

TEST_F(SessionTest, ReadingAttributesFollowsTheTwoCallRule) {
  auto session = Open();
  const CK_OBJECT_HANDLE handle = Create(*session, "label", false, false);
  char value[4] = {};
  CK_ATTRIBUTE read[3] = {{CKA_VALUE, nullptr, 0}, {CKA_MODULUS, value, sizeof(value)}, {CKA_LABEL, value, 2}};
  const CK_RV rv = session->GetAttributeValue(handle, read, 3, false);
  EXPECT_NE(rv, CKR_OK);
  EXPECT_EQ(read[0].ulValueLen, 7u) << "a size query";
  EXPECT_EQ(read[1].ulValueLen, 0xFFFFFFFFu) << "no such attribute";
  EXPECT_EQ(read[2].ulValueLen, 0xFFFFFFFFu) << "too small: no length";
  EXPECT_EQ(session->GetAttributeValue(handle, nullptr, 1, false), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(session->GetAttributeValue(0x7FFF, read, 1, false), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SessionTest, SessionsOnSeveralThreadsKeepTheirObjectsApart) {
  constexpr int kThreads = 4;
  constexpr int kObjects = 20;
  std::vector<std::unique_ptr<CSession>> sessions;
  for (int t = 0; t < kThreads; ++t) sessions.push_back(Open());
  std::vector<std::vector<CK_OBJECT_HANDLE>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kObjects; ++i) {
        CAttributes set;
        DataObject(set, "threaded", false, false);
        CK_OBJECT_HANDLE handle = 0;
        if (sessions[t]->CreateObject(set, &handle) == CKR_OK) made[t].push_back(handle);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<CK_OBJECT_HANDLE> all;
  for (const auto& list : made) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kObjects));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kObjects));
  EXPECT_EQ(sessions[1]->DestroyObject(made[0][0]), CKR_OBJECT_HANDLE_INVALID);
  sessions[0].reset();
  EXPECT_EQ(store_.GetCount(), static_cast<u32>((kThreads - 1) * kObjects));
}

// A token whose PIN unblocks with the response to a challenge; it keeps
// what reaches it in place of a PUK.
class ChallengeToken : public CTokenVSC {
 public:
  ChallengeToken(u32 length, u32 second) : length_(length), second_(second) {}
  bool GetChallengeInfo(u32* length, u32* second) override {
    *length = length_;
    *second = second_;
    return true;
  }
  CK_RV UnlockPin(const CBuffer& response, const CBuffer&) override {
    given.assign(response.GetData(), response.GetData() + response.GetLength());
    return CKR_OK;
  }
  std::vector<u8> given;

 private:
  u32 length_;
  u32 second_;
};

// A response typed as "0x" and hexadecimal digits is decoded when it is as
// long as the challenge, whatever the second number of the challenge
// information says (a time-out in seconds, or the length of a protected
// PUK's response); any other text reaches the token as it stands.
TEST_F(SessionTest, AHexadecimalResponseIsDecodedToTheChallengesLength) {
  struct Case {
    u32 length;
    u32 second;
    const char* response;
    std::vector<u8> given;
  } cases[] = {
      {8, 10, "0x0011223344556677", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {8, 180, "0xA0B1C2D3E4F50617", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17}},
      {8, 8, "0x0011223344556677", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {4, 0, "0x01020304", {1, 2, 3, 4}},
      // Not the challenge's length, or no "0x": the text itself.
      {8, 10, "0x00112233", {'0', 'x', '0', '0', '1', '1', '2', '2', '3', '3'}},
      {4, 10, "12345678", {'1', '2', '3', '4', '5', '6', '7', '8'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    ASSERT_TRUE(SoftTokenFixture::Create("Challenge", 0x00));
    ChallengeToken token(c.length, c.second);
    ASSERT_EQ(token.Load(nullptr, 100, "Challenge", nullptr), CKR_OK);
    CSession session(&token);
    ASSERT_EQ(session.Open(100, kReadWrite, &store_), CKR_OK);
    EXPECT_EQ(session.UnlockPIN(Pin(c.response), Pin("5678")), CKR_OK);
    EXPECT_EQ(token.given, c.given);
  }
}

}  // namespace
