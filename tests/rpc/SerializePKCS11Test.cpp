// PKCS#11 calls through the serializer in one process: clients whose frames
// go straight to a serving object, which runs them on the built-in list
// over a soft token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/CountingFunctionList.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "rpc/SerializePKCS11.h"

namespace {

using Bytes = std::vector<u8>;

// Drives PKCS#11 calls from two clients into one serving object and checks the answers against the
// same calls made straight on the fixture's list. A client's TransmitFrame hands its frame to the
// server's OnReceive, from where the call arrives in CTestServer::ReceiveCommand and, unless a
// test answers it there, goes on to the base class and the counting list. Handles seen by a client
// are not those of the list, so a test that looks at a session from both sides turns the handle
// round with LocalOf first. RecordOf and LocalOf work only for a client whose Hello has been sent,
// which NewClient takes care of.
u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// The serving object; it keeps the items of the last request of one call
// number and may answer that call itself.
class CTestServer : public CSerializePKCS11 {
 public:
  // The connection record of a client (after its Hello).
  void* RecordOf(const CSerializePKCS11& client) {
    // A successful find is paired with a release before returning, so the caller gets the record
    // without a hold on it. The tests pass it on at once to GetSessionTable or
    // CloseConnectionContexts. A client the server does not know gives null.
    void* record = nullptr;
    if (!FindConnection(client.GetConnectionId(), &record)) return nullptr;
    ReleaseConnection(record);
    return record;
  }
  // Recording comes first because the reply is written into the same items buffer, as the override
  // in ClientNeverCopiesMoreThanTheCallersBuffer does; a copy taken afterwards could hold the
  // answer instead of the request. An override is used only for the watched call number, and other
  // calls still run in the base class.
  u32 ReceiveCommand(u32 call, void* connection, u8* items, u32 length, u32* replyLength) override {
    if (call == watched_) watchedItems_.assign(items, items + length);
    return replyOverride_ && call == watched_
               ? replyOverride_(items, length, replyLength)
               : CSerializePKCS11::ReceiveCommand(call, connection, items, length, replyLength);
  }
  // The one call number that is recorded and may be overridden; set it before the client makes the
  // call.
  u32 watched_ = 0;
  // Replaced by each request with the watched number, so it has to be read before the next such
  // call.
  Bytes watchedItems_;
  // Gets the items, their length and the reply length, which holds the room on entry and the bytes
  // written on return. While it is empty the base class answers.
  std::function<u32(u8*, u32, u32*)> replyOverride_;
};

// A client whose transport is the serving object's receive path.
class CTestClient : public CSerializePKCS11 {
 public:
  // Keeps a plain pointer to the server, which therefore has to outlive the client; the fixture
  // drops its clients first.
  explicit CTestClient(CSerializePKCS11* server) : server_(server) {}
  // Carries a frame by a direct call and turns the framed reply into what the caller expects: the
  // result as return value and the bare items at the start of the buffer. A refused frame, or a
  // reply shorter than its head, becomes kSerializeFailed with length zero.
  u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32) override {
    // Counted before the outcome is known, so failed sends count too. An unchanged value proves
    // that a call was answered inside the client.
    ++sent_;
    u32 received = *replyLength;
    // The length check also guards the subtraction below, which is unsigned and would wrap to a
    // huge size for a reply shorter than the head.
    if (!server_->OnReceive(frame, length, reply, &received) || received < kReplyHeadSize) {
      *replyLength = 0;
      return kSerializeFailed;
    }
    // The result lies four bytes into the head and must be read before the items are moved over
    // it.
    const u32 result = Le32(reply + 4);
    // Source and target overlap whenever the items are longer than the head, so this has to be
    // memmove and not memcpy.
    std::memmove(reply, reply + kReplyHeadSize, received - kReplyHeadSize);
    *replyLength = received - kReplyHeadSize;
    return result;
  }
  // One call with hand-made request items.
  u32 Raw(u32 call, const Bytes& items, Bytes* reply = nullptr) {
    // One buffer serves both ways: the request items are laid in it, and Call leaves the reply
    // items there. Likewise used goes in as the request length and comes back as the reply length.
    u32 capacity = 0;
    u8* buffer = GetCallBuffer(&capacity);
    std::memcpy(buffer, items.data(), items.size());
    u32 used = static_cast<u32>(items.size());
    const u32 result = Call(call, buffer, &used, capacity, 0);
    // The reply must be copied out before the buffer is given back on the next line.
    if (reply) reply->assign(buffer, buffer + used);
    FreeCallBuffer(buffer);
    return result;
  }
  u32 sent_ = 0;

 private:
  CSerializePKCS11* server_;
};

// Tag 3, a four-byte length and the value, both low byte first. U32Item(1) gives the nine bytes 3,
// 4, 0, 0, 0, 1, 0, 0, 0.
Bytes U32Item(u32 value) {
  return {3, 4, 0, 0, 0, u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
}
// Tag 7, a four-byte length with the low byte first, then the bytes as they are. BlobItem({1, 2})
// gives 7, 2, 0, 0, 0, 1, 2.
Bytes BlobItem(const Bytes& bytes) {
  const u32 n = static_cast<u32>(bytes.size());
  Bytes item{7, u8(n), u8(n >> 8), u8(n >> 16), u8(n >> 24)};
  item.insert(item.end(), bytes.begin(), bytes.end());
  return item;
}
// Items can be put end to end without separators because each one carries its own length.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Holds one server and two connected clients. Members are destroyed in reverse order of
// declaration, so the clients, which point at the server, go before it even without TearDown.
class SerializePKCS11Test : public HelperPkcs11SoftFixture {
 protected:
  SerializePKCS11Test() : HelperPkcs11SoftFixture("Remote") {}

  // The order matters: the base fixture provides fl_, the counting list wraps it, and the server
  // must have that list before a client can send it calls.
  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    counting_ = std::make_unique<CountingFunctionList>(fl_);
    // The smallest table a connection can have.
    const std::string text = "[Service PKCS11]\nMaxContexts=1\n";
    // Even with MaxContexts=1 the table has eight entries, which
    // AFullTableClosesTheConnectionsSessionsAndRotates asserts.
    config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    ASSERT_TRUE(server_.Initialize(&config_, true, true));
    // With the counting list behind the server, a test can tell a call refused by the serializer
    // from one that reached the list.
    server_.SetFunctionList(counting_->List());
    first_ = NewClient();
    second_ = NewClient();
  }
  // Undoes SetUp backwards: the clients point at the server, the server uses the counting list,
  // and that list wraps fl_ of the base fixture, so each goes before the thing it depends on.
  void TearDown() override {
    first_.reset();
    second_.reset();
    server_.Unload();
    counting_.reset();
    HelperPkcs11SoftFixture::TearDown();
  }
  // Uses EXPECT throughout because the ASSERT macros of googletest return without a value and
  // cannot stand in a function that returns one.
  std::unique_ptr<CTestClient> NewClient() {
    auto client = std::make_unique<CTestClient>(&server_);
    EXPECT_TRUE(client->Initialize(nullptr, false, true));
    EXPECT_EQ(client->SendHello(), CKR_OK);
    EXPECT_NE(server_.RecordOf(*client), nullptr);
    return client;
  }
  // Opens a read/write session and logs the user in, returning the client's handle and not the
  // list's. A connection that already holds the login is accepted too, so this may be called more
  // than once for a client.
  CK_SESSION_HANDLE OpenLoggedIn(CTestClient& client) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(client.C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    // The PIN is copied into a writable array of its exact four bytes; no terminating zero is
    // passed.
    u8 pin[4];
    std::memcpy(pin, kPin, 4);
    const CK_RV login = client.C_Login(session, CKU_USER, pin, 4);
    EXPECT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
    return session;
  }
  // A P-256 key pair made through the client.
  void EcKeyPair(CTestClient& client, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* pub,
                 CK_OBJECT_HANDLE* priv) {
    CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // Ten bytes long, the length that AttributeBuffersAnswerAsInProcess later expects back for
    // CKA_EC_PARAMS.
    u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL no = 0, yes = 1;
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &no, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}};
    // CKA_TOKEN is false in both templates, so the keys are session objects. The test of logins
    // and session objects relies on this to see them hidden from the other connection.
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
    // A failing ASSERT leaves only this helper, not the test that called it; the test then runs on
    // with the handles it started with, which are zero.
    ASSERT_EQ(client.C_GenerateKeyPair(session, &generate, publicTemplate, 3, privateTemplate, 2, pub, priv),
              CKR_OK);
  }
  // The local session behind an extern handle of a client.
  u32 LocalOf(CTestClient& client, CK_SESSION_HANDLE handle) {
    // Client handles count from 1, so handle 1 reads entry 0 of the table. Zero and handles beyond
    // the table give 0, which callers can take as "no session".
    const std::vector<SessionMapEntry> table = server_.GetSessionTable(server_.RecordOf(client));
    return handle >= 1 && handle <= table.size() ? table[handle - 1].localSession : 0;
  }

  std::unique_ptr<CountingFunctionList> counting_;
  CConfig config_;
  CTestServer server_;
  std::unique_ptr<CTestClient> first_, second_;
};

// Walks one signing operation through a length query, a short buffer and the real call after a
// single C_SignInit. That works only if the first two leave the operation active on the serving
// side.
TEST_F(SerializePKCS11Test, SignFollowsTheTwoCallRuleAndVerifies) {
  const CK_SESSION_HANDLE session = OpenLoggedIn(*first_);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EcKeyPair(*first_, session, &pub, &priv);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  u8 digest[32];
  std::memset(digest, 0x5A, sizeof digest);

  ASSERT_EQ(first_->C_SignInit(session, &ecdsa, priv), CKR_OK);
  CK_ULONG length = 0;
  // A null output asks for the length alone. For P-256 an ECDSA signature is two 32-byte numbers,
  // hence 64.
  ASSERT_EQ(first_->C_Sign(session, digest, sizeof digest, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 64u);
  // A short buffer answers as in process: 0x150 and the length it needs.
  u8 signature[64] = {};
  CK_ULONG shortLength = 10;
  EXPECT_EQ(first_->C_Sign(session, digest, sizeof digest, signature, &shortLength), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortLength, 64u);
  // The short buffer must stay untouched: not even the ten bytes that would fit are copied.
  EXPECT_EQ(signature[0], 0);
  // Here length still holds the 64 from the query, which is exactly the room in signature.
  ASSERT_EQ(first_->C_Sign(session, digest, sizeof digest, signature, &length), CKR_OK);
  EXPECT_EQ(length, 64u);

  ASSERT_EQ(first_->C_VerifyInit(session, &ecdsa, pub), CKR_OK);
  EXPECT_EQ(first_->C_Verify(session, digest, sizeof digest, signature, 64), CKR_OK);
  // One flipped bit in the first of the two numbers is enough to make the signature wrong.
  signature[5] ^= 1;
  // C_Verify ended the previous operation, so a new C_VerifyInit is needed before the altered
  // signature can be judged.
  ASSERT_EQ(first_->C_VerifyInit(session, &ecdsa, pub), CKR_OK);
  EXPECT_EQ(first_->C_Verify(session, digest, sizeof digest, signature, 64), CKR_SIGNATURE_INVALID);
}

TEST_F(SerializePKCS11Test, InformationCallsMatchTheLocalList) {
  CK_INFO remote{}, local{};
  ASSERT_EQ(first_->C_GetInfo(&remote), CKR_OK);
  ASSERT_EQ(fl_->C_GetInfo(&local), CKR_OK);
  // Both structures were zeroed at their definition, so comparing them as raw memory is not upset
  // by bytes that the calls leave alone.
  EXPECT_EQ(std::memcmp(&remote, &local, sizeof local), 0);

  CK_TOKEN_INFO remoteToken{}, localToken{};
  ASSERT_EQ(first_->C_GetTokenInfo(slot_, &remoteToken), CKR_OK);
  ASSERT_EQ(fl_->C_GetTokenInfo(slot_, &localToken), CKR_OK);
  // Label and serial number are fixed-width fields padded with blanks and without a closing zero,
  // so they are compared by width, 32 and 16 bytes, and not as strings.
  EXPECT_EQ(std::memcmp(remoteToken.label, localToken.label, 32), 0);
  EXPECT_EQ(std::memcmp(remoteToken.serialNumber, localToken.serialNumber, 16), 0);
  EXPECT_EQ(remoteToken.flags, localToken.flags);
  EXPECT_EQ(remoteToken.ulMaxPinLen, localToken.ulMaxPinLen);

  CK_ULONG count = 0;
  ASSERT_EQ(first_->C_GetSlotList(1, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  CK_SLOT_ID slots[4] = {};
  // The query left 1 here; count must now state the room in slots, and comes back as the number
  // filled in.
  count = 4;
  ASSERT_EQ(first_->C_GetSlotList(1, slots, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(slots[0], slot_);

  CK_ULONG mechanisms = 0;
  ASSERT_EQ(first_->C_GetMechanismList(slot_, nullptr, &mechanisms), CKR_OK);
  CK_ULONG localMechanisms = 0;
  ASSERT_EQ(fl_->C_GetMechanismList(slot_, nullptr, &localMechanisms), CKR_OK);
  EXPECT_EQ(mechanisms, localMechanisms);
  // Sized from the query before, so the second call gets exactly the room that the first one asked
  // for.
  std::vector<CK_MECHANISM_TYPE> types(mechanisms);
  ASSERT_EQ(first_->C_GetMechanismList(slot_, types.data(), &mechanisms), CKR_OK);
  CK_MECHANISM_INFO info{}, localInfo{};
  ASSERT_EQ(first_->C_GetMechanismInfo(slot_, CKM_ECDSA, &info), CKR_OK);
  ASSERT_EQ(fl_->C_GetMechanismInfo(slot_, CKM_ECDSA, &localInfo), CKR_OK);
  EXPECT_EQ(std::memcmp(&info, &localInfo, sizeof info), 0);
}

// Both connections number their sessions from 1, so equal handles must still lead to different
// sessions, and a handle must be looked up only in the table of the connection it arrives on.
TEST_F(SerializePKCS11Test, ConnectionsHaveIndependentHandlesAndReachOnlyTheirOwnSessions) {
  const CK_SESSION_HANDLE a = OpenLoggedIn(*first_);
  CK_SESSION_HANDLE a2 = 0;
  ASSERT_EQ(first_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &a2), CKR_OK);
  CK_SESSION_HANDLE b = 0;
  ASSERT_EQ(second_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &b), CKR_OK);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 1u);
  // Equal numbers outside, different sessions inside: the two tables each map their handle 1 to a
  // session of their own.
  EXPECT_NE(LocalOf(*first_, a), LocalOf(*second_, b));

  // The first client's second handle means nothing on the second connection,
  // and the call never reaches the list.
  CK_SESSION_INFO info{};
  // On the second connection only handle 1 is in use. The first client's a2 fails in the table
  // lookup, which the unchanged count proves.
  const u32 before = counting_->Count("C_GetSessionInfo");
  EXPECT_EQ(second_->C_GetSessionInfo(a2, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(counting_->Count("C_GetSessionInfo"), before);

  // Closing all sessions of the slot on one connection leaves the other's.
  ASSERT_EQ(second_->C_CloseAllSessions(slot_), CKR_OK);
  // The list itself would close every session of the slot in this process; the checks that follow
  // show that only the caller's entries were closed.
  EXPECT_EQ(second_->C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(first_->C_GetSessionInfo(a, &info), CKR_OK);
  EXPECT_EQ(info.slotID, slot_);
  EXPECT_EQ(first_->C_GetSessionInfo(a2, &info), CKR_OK);
}

TEST_F(SerializePKCS11Test, ClosedAndUnknownHandlesAnswerInvalidWithoutReachingTheList) {
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(first_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  // Fetched while the session is open, because the table entry no longer leads to it after the
  // close.
  const u32 local = LocalOf(*first_, session);
  ASSERT_NE(local, 0u);
  ASSERT_EQ(first_->C_CloseSession(session), CKR_OK);
  CK_SESSION_INFO info{};
  // Asked directly on the list, this shows that the close reached the real session and did not
  // merely clear the table entry.
  EXPECT_EQ(fl_->C_GetSessionInfo(local, &info), CKR_SESSION_HANDLE_INVALID);

  // Taken after the one valid close, so any later increase would come from a bad handle that got
  // through.
  const u32 before = counting_->Count("C_GetSessionInfo") + counting_->Count("C_CloseSession");
  const u32 limit = static_cast<u32>(server_.GetSessionTable(server_.RecordOf(*first_)).size());
  // The handles cover a closed entry, zero below the range, 7 as an entry never used, one past the
  // end of the table (9 for eight entries) and the largest 32-bit value.
  for (CK_SESSION_HANDLE handle : {session, CK_SESSION_HANDLE(0), CK_SESSION_HANDLE(7),
                                   CK_SESSION_HANDLE(limit + 1), CK_SESSION_HANDLE(0xFFFFFFFF)}) {
    EXPECT_EQ(first_->C_GetSessionInfo(handle, &info), CKR_SESSION_HANDLE_INVALID) << handle;
    EXPECT_EQ(first_->C_CloseSession(handle), CKR_SESSION_HANDLE_INVALID) << handle;
  }
  EXPECT_EQ(counting_->Count("C_GetSessionInfo") + counting_->Count("C_CloseSession"), before);
}

TEST_F(SerializePKCS11Test, EndOfAConnectionAndItsInitializeCloseItsSessions) {
  CK_SESSION_HANDLE one = 0, two = 0, other = 0;
  ASSERT_EQ(first_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &one), CKR_OK);
  ASSERT_EQ(second_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  // Both list sessions are noted now, since the checks below ask the list about them after the
  // table entries have been dropped.
  const u32 localOne = LocalOf(*first_, one);
  const u32 localOther = LocalOf(*second_, other);
  CK_SESSION_INFO info{};

  // C_Initialize of a client that still holds sessions closes them first.
  ASSERT_EQ(first_->C_Initialize(nullptr), CKR_OK);
  // Checked on both sides: the list's session is closed, and the client's old handle is refused as
  // well.
  EXPECT_EQ(fl_->C_GetSessionInfo(localOne, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(first_->C_GetSessionInfo(one, &info), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(first_->C_Finalize(nullptr), CKR_OK);

  // The same connection can open sessions again after C_Finalize; its record outlives the pair of
  // calls above.
  ASSERT_EQ(first_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &two), CKR_OK);
  const u32 localTwo = LocalOf(*first_, two);
  // Ends the sessions of one connection by a direct call, without a transport. The second
  // connection's session must live on, as the last check shows.
  server_.CloseConnectionContexts(server_.RecordOf(*first_));
  EXPECT_EQ(fl_->C_GetSessionInfo(localTwo, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_GetSessionInfo(localOther, &info), CKR_OK);
}

// Fills all eight entries and opens one more session. That ninth open closes the eight older
// sessions and starts again at entry 1, where other designs would refuse it.
TEST_F(SerializePKCS11Test, AFullTableClosesTheConnectionsSessionsAndRotates) {
  const u32 limit = static_cast<u32>(server_.GetSessionTable(server_.RecordOf(*first_)).size());
  ASSERT_EQ(limit, 8u);
  std::vector<u32> locals;
  for (u32 i = 0; i < limit; ++i) {
    CK_SESSION_HANDLE handle = 0;
    ASSERT_EQ(first_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_OK);
    EXPECT_EQ(handle, i + 1);
    // The list's handles are collected as each session opens, because the ninth open replaces what
    // the table holds.
    locals.push_back(LocalOf(*first_, handle));
  }
  CK_SESSION_HANDLE fifth = 0;
  ASSERT_EQ(first_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &fifth), CKR_OK);
  CK_SESSION_INFO info{};
  for (u32 local : locals) EXPECT_EQ(fl_->C_GetSessionInfo(local, &info), CKR_SESSION_HANDLE_INVALID);
  // The rotating start has gone round once: entry 1 again.
  EXPECT_EQ(fifth, 1u);
  EXPECT_EQ(first_->C_GetSessionInfo(fifth, &info), CKR_OK);
}

TEST_F(SerializePKCS11Test, LongTemplatesReachTheListWhole) {
  const CK_SESSION_HANDLE session = OpenLoggedIn(*first_);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EcKeyPair(*first_, session, &pub, &priv);
  std::vector<CK_ATTRIBUTE> templ(40);
  // Attributes with a null value ask only for lengths, so 40 of them make a long template without
  // needing buffers. The two types alternate.
  for (u32 i = 0; i < 40; ++i) templ[i] = {i % 2 ? CKA_KEY_TYPE : CKA_CLASS, nullptr, 0};
  // Clears what opening the session and making the keys recorded, so the call below is the only
  // one left to find.
  counting_->Reset();
  ASSERT_EQ(first_->C_GetAttributeValue(session, pub, templ.data(), 40), CKR_OK);
  const auto calls = counting_->Calls();
  // One recorded call with a count of 40 shows that the template was neither split nor cut on its
  // way.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].integers.back(), 40u);
  for (const CK_ATTRIBUTE& a : templ) EXPECT_EQ(a.ulValueLen, 4u);
}

TEST_F(SerializePKCS11Test, AttributeBuffersAnswerAsInProcess) {
  const CK_SESSION_HANDLE session = OpenLoggedIn(*first_);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EcKeyPair(*first_, session, &pub, &priv);
  // Only session handles differ between the two sides. The object handle pub is passed unchanged
  // to both the client and the list.
  CK_SESSION_HANDLE localSession = LocalOf(*first_, session);
  CK_ATTRIBUTE query{CKA_EC_POINT, nullptr, 0};
  ASSERT_EQ(first_->C_GetAttributeValue(session, pub, &query, 1), CKR_OK);
  // Ensures that a buffer one byte short still has a length above zero, so the call below tests a
  // short buffer and not an empty one.
  ASSERT_GT(query.ulValueLen, 1u);

  // First buffer one byte short, the second large enough.
  auto run = [&](auto&& call, CK_ULONG* lengths, u8* values) {
    // Both values share one array: the point starts at 0 and the parameters at 100, so a test can
    // look at each part on its own.
    u8* point = values;
    u8* params = values + 100;
    CK_ATTRIBUTE t[] = {{CKA_EC_POINT, point, query.ulValueLen - 1}, {CKA_EC_PARAMS, params, 20}};
    const CK_RV rv = call(t);
    // The template lives only inside this lambda, so the lengths that the call wrote into it are
    // handed out before it ends.
    lengths[0] = t[0].ulValueLen;
    lengths[1] = t[1].ulValueLen;
    return rv;
  };
  CK_ULONG remote[2], local[2];
  u8 remoteValues[200] = {}, localValues[200] = {};
  const CK_RV remoteRv = run([&](CK_ATTRIBUTE* t) { return first_->C_GetAttributeValue(session, pub, t, 2); },
                             remote, remoteValues);
  const CK_RV localRv = run(
      [&](CK_ATTRIBUTE* t) { return fl_->C_GetAttributeValue(localSession, pub, t, 2); }, local, localValues);
  EXPECT_EQ(remoteRv, CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(remoteRv, localRv);
  EXPECT_EQ(remote[0], local[0]);
  // The second attribute is answered in full although the first one failed: 10 bytes into a buffer
  // of 20.
  EXPECT_EQ(remote[1], 10u);
  EXPECT_EQ(local[1], 10u);
  EXPECT_EQ(std::memcmp(remoteValues + 100, localValues + 100, 10), 0);
  EXPECT_EQ(remoteValues[0], 0);
}

TEST_F(SerializePKCS11Test, RemoteCallersMayNotChangeTheMachine) {
  // Frames handed over without a transport have no known sender.
  EXPECT_EQ(first_->C_SetVariable("vemox-deletetoken", "none"), CKR_FUNCTION_FAILED);
  // The same call made directly on the list succeeds, so the refusal above comes from the serving
  // side and not from the token.
  EXPECT_EQ(fl_->C_SetVariable("vemox-deletetoken", "none"), CKR_OK);
  EXPECT_EQ(first_->C_SetVariable("vemox-remote-test", "value"), CKR_OK);
  char value[32] = {};
  ASSERT_EQ(first_->C_GetVariable("vemox-remote-test", value, sizeof value), CKR_OK);
  EXPECT_STREQ(value, "value");
  // "value" needs six bytes with its closing zero, so three are too few.
  char tiny[3] = {};
  EXPECT_EQ(first_->C_GetVariable("vemox-remote-test", tiny, sizeof tiny), CKR_BUFFER_TOO_SMALL);
}

TEST_F(SerializePKCS11Test, BadRequestsGetClearResults) {
  CK_SESSION_HANDLE session = 0;
  // A real session is needed for the cases that leave out a later item; otherwise the session
  // check would answer first and hide the failure they are about.
  ASSERT_EQ(first_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  struct Case {
    const char* what;
    u32 call;
    Bytes items;
    u32 expected;
  };
  // A missing or zero session item gives CKR_SESSION_HANDLE_INVALID, while other missing or broken
  // items give CKR_FUNCTION_FAILED. The overlong item claims 255 bytes and brings one. The broken
  // template has a correct item length of 12, but a number inside it says 200 where four bytes are
  // left.
  const Case cases[] = {
      {"sign without a session item", pkcs11call::kSign, {}, CKR_SESSION_HANDLE_INVALID},
      {"sign without data", pkcs11call::kSign, U32Item(session), CKR_FUNCTION_FAILED},
      {"sign without output", pkcs11call::kSign, Join({U32Item(session), BlobItem({1, 2})}),
       CKR_FUNCTION_FAILED},
      {"open without flags", pkcs11call::kOpenSession, U32Item(slot_), CKR_FUNCTION_FAILED},
      {"slot info without slot", pkcs11call::kGetSlotInfo, {}, CKR_FUNCTION_FAILED},
      {"session of zero", pkcs11call::kLogout, U32Item(0), CKR_SESSION_HANDLE_INVALID},
      {"item longer than the frame", pkcs11call::kGetSlotInfo, {3, 0xFF, 0, 0, 0, 1}, CKR_FUNCTION_FAILED},
      {"unused number", 0x105, {}, CKR_FUNCTION_FAILED},
      {"unused number in the key range", 0x13A, U32Item(session), CKR_FUNCTION_FAILED},
      {"trace callback", pkcs11call::kSetTraceCallback, {}, CKR_GENERAL_ERROR},
      {"variable without name", pkcs11call::kGetVariable, {}, CKR_FUNCTION_FAILED},
      {"template of wrong length", pkcs11call::kFindObjectsInit,
       Join({U32Item(session), Bytes{11, 12, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 1, 2, 3, 4}}),
       CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    Bytes reply;
    EXPECT_EQ(first_->Raw(c.call, c.items, &reply), c.expected) << c.what;
    // A refused request carries its result in the reply head only; no items may follow it.
    EXPECT_TRUE(reply.empty()) << c.what;
  }
}

// Puts an oversized answer in the server's mouth: 100 bytes for a caller with room for 10. The
// client has to check the length itself, and on failure it leaves both the buffer and the length
// as they were.
TEST_F(SerializePKCS11Test, ClientNeverCopiesMoreThanTheCallersBuffer) {
  server_.watched_ = pkcs11call::kSign;
  server_.replyOverride_ = [this](u8* items, u32, u32* replyLength) {
    // Room and written length share one variable, so the room must be saved before the length is
    // cleared.
    const u32 capacity = *replyLength;
    *replyLength = 0;
    const Bytes tooMuch(100, 0xEE);
    server_.PutBlob(tooMuch.data(), 100, items, replyLength, capacity);
    return CKR_OK;
  };
  u8 signature[10] = {};
  CK_ULONG length = sizeof signature;
  u8 data[4] = {1, 2, 3, 4};
  // No session was opened. Handle 1 is enough because the override answers before the base class
  // can look it up.
  EXPECT_EQ(first_->C_Sign(1, data, 4, signature, &length), CKR_FUNCTION_FAILED);
  EXPECT_EQ(length, 10u);
  for (u8 byte : signature) EXPECT_EQ(byte, 0);
}

TEST_F(SerializePKCS11Test, ClientOptionsShapeRequests) {
  // A blocking wait is never sent.
  const u32 sent = first_->sent_;
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(first_->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(first_->C_SetTraceCallback(nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // Both calls above were answered inside the client: the number of frames has not moved.
  EXPECT_EQ(first_->sent_, sent);

  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(first_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  // With this option the client adds CKA_NONREPUDIATION to a certificate search, unless the search
  // already names a CKA_ID.
  first_->GetOptions().disableNonRepudiation = true;
  server_.watched_ = pkcs11call::kFindObjectsInit;
  struct Case {
    bool withId;
    u32 expectedCount;
  };
  // Both cases end at two attributes by different ways: the class alone gains one (1 + 1), while
  // class and ID pass unchanged (2 + 0).
  for (const Case& c : {Case{false, 2}, Case{true, 2}}) {
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    u8 id = 1;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &certificate, 4}, {CKA_ID, &id, 1}};
    const u32 count = c.withId ? 2 : 1;
    ASSERT_EQ(first_->C_FindObjectsInit(session, templ, count), CKR_OK);
    // Ends the search so that the next round can start its own on the same session.
    ASSERT_EQ(first_->C_FindObjectsFinal(session), CKR_OK);
    CK_ATTRIBUTE seen[4] = {};
    // Goes in as the room in seen and comes back as the number of attributes read.
    u32 seenCount = 4;
    // The recorded request still begins with the session item; GetTemplate is given all of it and
    // finds the template behind.
    Bytes items = server_.watchedItems_;
    ASSERT_TRUE(server_.GetTemplate(seen, &seenCount, items.data(), static_cast<u32>(items.size())));
    EXPECT_EQ(seenCount, c.expectedCount);
    EXPECT_EQ(seen[1].type, c.withId ? CKA_ID : CKA_NONREPUDIATION);
  }

  // The slot filter: session token hidden, empty slots dropped, one slot
  // per reader with "SinglePin".
  first_->GetOptions().hideSessionToken = true;
  CK_SLOT_ID slots[] = {1, 2, 1000, 100, 2000};
  // The filter works in place: five slots go in, count comes back as 3, and the survivors move to
  // the front in their old order.
  CK_ULONG count = 5;
  first_->FilterSlotList(slots, &count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(slots[0], 1u);
  EXPECT_EQ(slots[1], 2u);
  EXPECT_EQ(slots[2], 100u);

  first_->GetOptions().ignoreLogout = true;
  const u32 beforeLogout = first_->sent_;
  EXPECT_EQ(first_->C_Logout(session), CKR_OK);
  // The logout reports success without a frame being sent, so the serving side never hears of it.
  EXPECT_EQ(first_->sent_, beforeLogout);
}

TEST_F(SerializePKCS11Test, LongDataAndRandomRoundTrip) {
  const CK_SESSION_HANDLE session = OpenLoggedIn(*first_);
  u8 random[48] = {};
  // A request for no bytes at all is valid and succeeds.
  EXPECT_EQ(first_->C_GenerateRandom(session, random, 0), CKR_OK);
  ASSERT_EQ(first_->C_GenerateRandom(session, random, sizeof random), CKR_OK);
  // About one random byte in 256 is zero, so of 48 nearly all should count. The bound of 30 leaves
  // ample room for chance but fails for a buffer that was not filled.
  u32 nonZero = 0;
  for (u8 byte : random) nonZero += byte != 0;
  EXPECT_GT(nonZero, 30u);

  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  // Passed in a single C_Digest call, so the request has to carry all 60000 bytes.
  Bytes data(60000, 0x61);
  ASSERT_EQ(first_->C_DigestInit(session, &sha), CKR_OK);
  u8 remote[32] = {};
  CK_ULONG length = sizeof remote;
  ASSERT_EQ(first_->C_Digest(session, data.data(), static_cast<CK_ULONG>(data.size()), remote, &length),
            CKR_OK);
  u8 local[32] = {};
  // This is the very session that the client used. A new digest may start on it because the
  // finished C_Digest ended the earlier one.
  CK_SESSION_HANDLE localSession = LocalOf(*first_, session);
  ASSERT_EQ(fl_->C_DigestInit(localSession, &sha), CKR_OK);
  CK_ULONG localLength = sizeof local;
  ASSERT_EQ(fl_->C_Digest(localSession, data.data(), static_cast<CK_ULONG>(data.size()), local, &localLength),
            CKR_OK);
  EXPECT_EQ(std::memcmp(remote, local, 32), 0);
}

// A login serves only the connection that made it (or that proved the same
// PIN), and session objects only the connection that made them; the rest
// of the serving process's objects keep their rules.
TEST_F(SerializePKCS11Test, LoginsAndSessionObjectsServeOnlyTheirConnection) {
  const CK_SESSION_HANDLE a = OpenLoggedIn(*first_);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EcKeyPair(*first_, a, &pub, &priv);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = 1, no = 0;
  // Makes a data object on the token, private or not as asked. The label length of 4 leaves out
  // the closing zero.
  auto tokenData = [&](CK_BBOOL isPrivate) {
    char label[] = "mine";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, 4},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &isPrivate, 1},
                        {CKA_LABEL, label, 4}};
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(first_->C_CreateObject(a, t, 4, &object), CKR_OK);
    return object;
  };
  // Token objects are not removed with the session, which is why the end of the test destroys
  // both.
  const CK_OBJECT_HANDLE publicData = tokenData(0), privateData = tokenData(1);

  CK_SESSION_HANDLE b = 0;
  ASSERT_EQ(second_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &b), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(second_->C_GetSessionInfo(b, &info), CKR_OK);
  // The list is already logged in through the first connection, yet the second one must be shown a
  // public session.
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(first_->C_GetSessionInfo(a, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

  // What the second connection finds and reaches without a login of its own.
  auto found = [&](CTestClient& client, CK_SESSION_HANDLE session) {
    std::vector<CK_OBJECT_HANDLE> all;
    EXPECT_EQ(client.C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE some[2];
    CK_ULONG count = 0;
    // Two at a time: hidden objects must not end the search early.
    while (client.C_FindObjects(session, some, 2, &count) == CKR_OK && count > 0)
      all.insert(all.end(), some, some + count);
    EXPECT_EQ(client.C_FindObjectsFinal(session), CKR_OK);
    return all;
  };
  auto has = [](const std::vector<CK_OBJECT_HANDLE>& list, CK_OBJECT_HANDLE object) {
    return std::find(list.begin(), list.end(), object) != list.end();
  };
  std::vector<CK_OBJECT_HANDLE> seen = found(*second_, b);
  EXPECT_TRUE(has(seen, publicData));
  // Hidden for two reasons: the keys are session objects of the first connection, and privateData
  // needs a login that the second one does not have.
  for (CK_OBJECT_HANDLE hidden : {pub, priv, privateData}) EXPECT_FALSE(has(seen, hidden)) << hidden;
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  // Calls that take a key answer with the key handle error, and the object calls below with the
  // object handle error, as if the handles did not exist.
  EXPECT_EQ(second_->C_SignInit(b, &ecdsa, priv), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(second_->C_VerifyInit(b, &ecdsa, pub), CKR_KEY_HANDLE_INVALID);
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(second_->C_GetAttributeValue(b, privateData, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(second_->C_GetAttributeValue(b, pub, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(second_->C_DestroyObject(b, privateData), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(second_->C_GetAttributeValue(b, publicData, &label, 1), CKR_OK);
  // Nothing private is made through someone else's login.
  const u32 destroyed = counting_->Count("C_DestroyObject");
  CK_ATTRIBUTE privateSession[] = {{CKA_CLASS, &dataClass, 4}, {CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_OBJECT_HANDLE made = 0;
  EXPECT_EQ(second_->C_CreateObject(b, privateSession, 3, &made), CKR_USER_NOT_LOGGED_IN);
  // The refused object was in fact made on the list and then taken away again: this is the one
  // extra C_DestroyObject.
  EXPECT_EQ(counting_->Count("C_DestroyObject"), destroyed + 1);
  // Nor is it ended, probed or administered by the second connection.
  EXPECT_EQ(second_->C_Logout(b), CKR_USER_NOT_LOGGED_IN);
  u8 probe[4] = {9, 9, 9, 9};
  // A wrong PIN is reported as wrong even though the token is logged in, and the first
  // connection's login survives it, as the state check below confirms.
  EXPECT_EQ(second_->C_Login(b, CKU_USER, probe, 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(second_->C_Login(b, CKU_USER, nullptr, 0), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  u8 pin[4];
  std::memcpy(pin, kPin, 4);
  EXPECT_EQ(second_->C_InitPIN(b, pin, 4), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(first_->C_GetSessionInfo(a, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

  // With the PIN it holds the login too; its own session objects stay its own.
  ASSERT_EQ(second_->C_Login(b, CKU_USER, pin, 4), CKR_OK);
  EXPECT_EQ(second_->C_Login(b, CKU_USER, pin, 4), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(second_->C_GetSessionInfo(b, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(second_->C_CreateObject(b, privateSession, 3, &made), CKR_OK);
  seen = found(*second_, b);
  EXPECT_TRUE(has(seen, privateData));
  EXPECT_TRUE(has(seen, made));
  // The login opens private token objects only; the first connection's session key stays hidden.
  EXPECT_FALSE(has(seen, priv));
  EXPECT_FALSE(has(found(*first_, a), made));
  EXPECT_EQ(first_->C_GetAttributeValue(a, made, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  // Its logout leaves the first connection's login.
  ASSERT_EQ(second_->C_Logout(b), CKR_OK);
  ASSERT_EQ(first_->C_GetSessionInfo(a, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(second_->C_GetSessionInfo(b, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  // Signing with the private key proves that the first connection's login is still in force after
  // the other's logout, beyond what the state says.
  ASSERT_EQ(first_->C_SignInit(a, &ecdsa, priv), CKR_OK);
  u8 digest[32] = {1};
  u8 signature[64];
  CK_ULONG length = sizeof signature;
  EXPECT_EQ(first_->C_Sign(a, digest, sizeof digest, signature, &length), CKR_OK);
  // Removes the token objects made above. The private one can be reached only because the first
  // connection is still logged in.
  EXPECT_EQ(first_->C_DestroyObject(a, privateData), CKR_OK);
  EXPECT_EQ(first_->C_DestroyObject(a, publicData), CKR_OK);
}

// The serving side puts its machine's description in front of the value of
// "vemox-system-info" in a connection's reply, once per machine.
TEST_F(SerializePKCS11Test, TheSystemDescriptionIsAddedOnTheServingSide) {
  char local[1024] = {};
  ASSERT_EQ(fl_->C_GetVariable("vemox-system-info", local, sizeof local), CKR_OK);
  char description[1024] = {};
  std::strcpy(description, "");
  CSerializePKCS11::PrependSystemInfo(description, sizeof description);
  ASSERT_GT(std::strlen(description), 1u);
  // The description ends with its separator, which is dropped here so that it can be used as a
  // plain prefix.
  const std::string info = std::string(description).substr(0, std::strlen(description) - 1);
  // Asking rfind to look at position 0 only makes it a "starts with" test. If the local value
  // already begins with this machine, it is expected unchanged, otherwise with the description and
  // "|" in front.
  const std::string expected =
      std::string(local).rfind(info, 0) == 0 ? std::string(local) : info + "|" + local;
  // Goes through Raw to see the reply as the server sent it, before C_GetVariable of the client
  // could add anything.
  auto served = [&]() {
    const char name[] = "vemox-system-info";
    // Tag 8 and a length that includes the closing zero: 17 characters make 18.
    Bytes items{8, sizeof name, 0, 0, 0};
    items.insert(items.end(), name, name + sizeof name);
    Bytes reply;
    EXPECT_EQ(first_->Raw(pkcs11call::kGetVariable, items, &reply), CKR_OK);
    char* text = nullptr;
    if (!first_->GetAnsiRef(&text, reply.data(), static_cast<u32>(reply.size())) || !text) return std::string();
    return std::string(text);
  };
  EXPECT_EQ(served(), expected);
  // The client does not add the same machine again.
  char remote[1024] = {};
  ASSERT_EQ(first_->C_GetVariable("vemox-system-info", remote, sizeof remote), CKR_OK);
  EXPECT_EQ(std::string(remote), expected);
  // Other variables, and a server told not to, pass the value unchanged.
  ASSERT_EQ(fl_->C_SetVariable("vemox-remote-test", "plain"), CKR_OK);
  ASSERT_EQ(first_->C_GetVariable("vemox-remote-test", remote, sizeof remote), CKR_OK);
  EXPECT_STREQ(remote, "plain");
  // This option belongs to the server, so the reply changes although the client and its request
  // stay the same.
  server_.GetOptions().updateSystemInfo = false;
  EXPECT_EQ(served(), std::string(local));
}

}  // namespace
