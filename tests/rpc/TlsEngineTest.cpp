// The TLS engine with its key on a soft token: records, protection, alerts
// and cut responses between two contexts that share keys, and whole
// handshakes with OpenSSL's s_client (a test peer) over 127.0.0.1.
#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../pkcs11/HelperPkcs11TestPki.h"
#include "common/RunProgram.h"
#include "common/ServingProcess.h"
#include "crypto/Aes.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Write.h"
#include "rpc/CommunicationNetwork.h"
#include "rpc/TlsCertificate.h"
#include "rpc/TlsContext.h"
#include "rpc/TlsKeySchedule.h"
#include "system/OsTrust.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

using Bytes = std::vector<u8>;
// The user PIN of the soft token. Ready creates the token with it, the key and certificate imports
// log in with it, certificate_ carries it to the engine and EnterPin types it in, so all of them
// depend on this one value.
constexpr char kPin[] = "1357";

// Fixture that leaves a token holding one RSA key and the matching leaf certificate, with the PKCS
// #11 library initialised and loaded into wrapper_. Contexts made in a test get a pointer to
// wrapper_, so each test frees its contexts before it returns and TearDown finalises the library.
class TlsEngine : public softtoken::SoftTokenFixture {
 protected:
  // "SessionToken" of section "PKCS11".
  virtual const char* SessionToken() const { return "1"; }
  // The order matters: the configuration file is written and the path caches are dropped before
  // the token is made ready and C_Initialize runs. The fatal assertions stop the set-up at the
  // first step that fails, which can leave fl_ or slot_ at their initial values.
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // SessionToken() is virtual and is called here rather than in a constructor, where the
    // override of a derived fixture would not be reached yet. That is how TlsWithoutSessionToken
    // gets its "0" into the file.
    Write(MainPath(), std::string("[PKCS11]\nSessionToken=") + SessionToken() + "\n[TokenVSC]\nPinFailMode=0x00000A03\n");
    ClearPathCaches();
    ASSERT_NE(Ready("SCS Server", 0x40, kPin), nullptr);
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    Pkcs11WrapperCalls calls{fl_};
    HelperPkcs11RegisterWrapper(&calls);
    CK_ULONG count = 16;
    CK_SLOT_ID slots[16];
    // count goes in as the room in slots and comes back as the number of slots filled. With more
    // than 16 slots the call reports a buffer too small and the assertion ends the set-up. The
    // first argument limits the list to slots with a token in them.
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    // Takes the first slot that is not 1000, the number under which the tests open the session
    // token. Zero doubles as "none found yet", so a token in slot 0 would not be accepted and the
    // assertion below would fail.
    for (CK_ULONG i = 0; i < count; ++i)
      if (slots[i] != 1000 && !slot_) slot_ = slots[i];
    ASSERT_NE(slot_, 0u);
    const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
    ASSERT_TRUE(pki.ok);
    // The private key goes on the token together with the certificate below. TlsCreate refuses a
    // server certificate whose key the token does not hold, so without this import every call of
    // Server() would return null.
    ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot_, true, pki.leafKey.data(),
                                           static_cast<u32>(pki.leafKey.size()), "TLS key"),
              CKR_OK);
    ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, pki.leaf.data(), static_cast<u32>(pki.leaf.size()),
                                           "TLS"),
              CKR_OK);
    ASSERT_TRUE(wrapper_.LoadWithList(fl_, true));
    // The entry borrows the bytes of the test PKI and kPin instead of owning copies, and with its
    // last pointers null it is a list of one. For that reason it is passed around by address and
    // not given to TlsCertificateFree.
    certificate_ = TlsCertificate{static_cast<u32>(slot_), const_cast<u8*>(pki.leaf.data()),
                                  static_cast<u32>(pki.leaf.size()), const_cast<char*>(kPin), nullptr, nullptr};
  }
  // GoogleTest calls this even when SetUp stopped at a fatal assertion, hence the check of fl_.
  // The wrapper is unregistered first, so that the helpers no longer refer to a library that is
  // about to be finalised.
  void TearDown() override {
    HelperPkcs11RegisterWrapper(nullptr);
    if (fl_) fl_->C_Finalize(nullptr);
    SoftTokenFixture::TearDown();
  }

  // Makes a server context on the fixture's certificate. Empty settings leave every choice at its
  // default; settings the engine does not accept give null, so callers check the result. The
  // caller frees the context with TlsFree.
  TlsContext* Server(const char* settings = "") {
    return TlsCreate(kTlsRoleServer, settings, &certificate_, 0, &wrapper_);
  }

  // A client context holding the same keys as the server, as after a
  // handshake of the suite.
  static void Pair(TlsContext* server, TlsContext* client, u16 suite) {
    // Both sides get the same suite, randoms and premaster, so TlsDeriveKeys reaches the same keys
    // in each without a message being exchanged. The values are constants, which makes the keys
    // the same for every pair of a suite. An ASSERT in this void helper ends only the helper: the
    // test is marked failed, but its body runs on.
    for (TlsContext* c : {server, client}) {
      c->selectedSuite = suite;
      // 0x0303 is TLS 1.2 as it stands on the wire.
      c->selectedVersion = 0x0303;
      std::memset(c->clientRandom, 1, 32);
      std::memset(c->serverRandom, 2, 32);
      c->keys->premaster.length = 48;
      std::memset(c->keys->premaster.bytes, 7, 48);
      ASSERT_TRUE(TlsDeriveKeys(c));
      // Stands in for the change cipher spec of both directions. Without readActive and
      // writeActive the contexts would still treat records as clear text, as the test of the early
      // alert shows for a server whose writeActive is false.
      c->keys->keysDerived = c->keys->readActive = c->keys->writeActive = true;
      c->applicationPhase = true;
      c->stage = kTlsStageApplication;
    }
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  // Declared in the fixture so that it outlives the contexts of a test, which sign and decrypt
  // through it.
  CWrapperPKCS11 wrapper_;
  TlsCertificate certificate_{};
};

// These three are declared ahead because tests further up use them before their definitions
// appear.
Bytes Seed(const char* name);
bool ReadRecordBlock(int peer, Bytes* block);
bool Echo(void*, const u8* request, u32 length, u8* response, u32* size);

// One call of the engine with its output. The buffer takes the largest record the engine accepts:
// 5 header bytes plus 16384 + 2048 of fragment make 18437, under 20000. A fresh Exchange can also
// be handed to TlsStart, TlsWrite or TlsEncryptApplicationData directly, because length starts as
// the room available.
struct Exchange {
  u8 output[20000];
  u32 length = sizeof output;
  bool more = false;
  bool Run(TlsContext* c, const Bytes& input, TlsRequestHandler handler = nullptr, void* object = nullptr) {
    // length is room on the way in and bytes written on the way out. Without the reset, a second
    // Run on the same object would offer the engine only as much room as its last answer took,
    // possibly none.
    length = sizeof output;
    return TlsProcess(c, input.data(), static_cast<u32>(input.size()), output, &length, &more, handler, object);
  }
  // A copy of the bytes written by the last call, empty if there were none. It stays valid when
  // the Exchange is used again.
  Bytes Out() const { return Bytes(output, output + length); }
};

// A request handler: size comes in as the room in response and goes out as the length of the
// answer, and false refuses the request. 40000 bytes are more than two full records hold, so the
// engine has to split the answer in three.
bool Answer40000(void*, const u8* request, u32 length, u8* response, u32* size) {
  if (std::string(reinterpret_cast<const char*>(request)) != "GET /" || length != 5 || *size < 40000) return false;
  // The values repeat every 256 bytes, since 7 is odd. The expected record sizes 16343 and 16331
  // are not multiples of 256 (remainders 215 and 203), so a record that is dropped, doubled or
  // swapped shifts the pattern and shows in the comparison.
  for (u32 i = 0; i < 40000; ++i) response[i] = static_cast<u8>(i * 7);
  *size = 40000;
  return true;
}

TEST_F(TlsEngine, ACreatedServerKnowsItsKeyAndSettingsAreChecked) {
  TlsContext* server = Server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->keyKind, 1) << "rsa";
  EXPECT_EQ(server->certificateHash, 4) << "the leaf is signed with sha256";
  // Server() passes 0 as the capacity, and the engine raises it to its minimum.
  EXPECT_EQ(server->capacity, kTlsMinimumBuffer);
  TlsFree(server);

  // The settings are up to four fields divided by blanks: versions, suites, groups and signatures,
  // each a comma-separated list or "any". Fields left off at the end count as any. An unknown
  // group or suite fails the creation, while an unknown version is accepted and leaves an empty
  // version list, which a later handshake then refuses.
  const struct {
    const char* settings;
    bool ok;
  } cases[] = {{"any any any any", true},  {"v1.2 rsa-aes256cbc-sha1,ecdhe-rsa-aes128cbc-sha1 secp384r1 rsa-sha256", true},
               {"v1.2 any x25519", false}, {"v1.2 rsa-aes128gcm", false},
               {"v1.0", true}};
  for (const auto& c : cases) {
    TlsContext* context = Server(c.settings);
    EXPECT_EQ(context != nullptr, c.ok) << c.settings;
    if (!context) continue;
    // The prefix also fits the refused "v1.2 rsa-aes128gcm", but that case has no context and was
    // left by the continue above.
    if (std::string(c.settings).rfind("v1.2 rsa", 0) == 0) {
      // The lists keep the order of the settings and end with a zero entry: rsa-aes256cbc-sha1 is
      // 0x0035, ecdhe-rsa-aes128cbc-sha1 is 0xC013, and secp384r1 is group 24.
      EXPECT_EQ(context->suites[0], 0x0035);
      EXPECT_EQ(context->suites[1], 0xC013);
      EXPECT_EQ(context->suites[2], 0);
      EXPECT_EQ(context->groups[0], 24);
      EXPECT_EQ(context->groups[1], 0);
      EXPECT_EQ(context->signatures[0].mechanism, static_cast<u32>(CKM_SHA256_RSA_PKCS));
      EXPECT_EQ(context->signatures[1].signature, 0);
    }
    if (std::string(c.settings) == "v1.0") {
      EXPECT_EQ(context->versions[0], 0) << "no version of the table";
      EXPECT_EQ(context->suites[5], 0xC014) << "the rest stays any";
    }
    TlsFree(context);
  }
  // A certificate without its key on the token is refused.
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  // The copy keeps the slot and the PIN of the working entry, so the certificate is the one thing
  // that differs. The token has no key for it.
  TlsCertificate other = certificate_;
  other.certificate = const_cast<u8*>(pki.ecLeaf.data());
  other.length = static_cast<u32>(pki.ecLeaf.size());
  EXPECT_EQ(TlsCreate(kTlsRoleServer, "", &other, 0, &wrapper_), nullptr);
}

// Every bad block is answered with one fatal alert, after which the context
// reads and sends nothing more.
TEST_F(TlsEngine, BadBlocksAreAnsweredWithAlerts) {
  // An alert record in the clear: type 21, version 3.3, length 2, then level 2 for fatal and the
  // description. 0x32 is 50, decode_error; the ones below carry 10, unexpected_message, and 40,
  // handshake_failure.
  const Bytes decodeError = {21, 3, 3, 0, 2, 2, 0x32};
  const Bytes unexpected = {21, 3, 3, 0, 2, 2, 10};
  const Bytes handshakeFailure = {21, 3, 3, 0, 2, 2, 40};
  // 0x4801 is 18433, one more than 2^14 + 2048. The resize supplies the whole fragment, so the
  // length itself is what the engine objects to, with record_overflow (22), and not a fragment cut
  // short.
  Bytes tooLong = {23, 3, 3, 0x48, 0x01};
  tooLong.resize(5 + 0x4801, 0);
  const struct {
    Bytes input;
    Bytes output;
  } cases[] = {
      {{}, decodeError},                                  // nothing pending
      {{22, 3, 3, 0}, decodeError},                       // under a header
      {{22, 3, 3, 0, 5, 1, 2, 3}, decodeError},           // fragment cut short
      {{99, 3, 3, 0, 1, 0}, handshakeFailure},            // unknown type: no code of its own
      {{20, 3, 3, 0, 1, 1}, unexpected},                  // change cipher spec before any hello
      {{20, 3, 3, 0, 1, 2}, unexpected},                  // the same, not even the byte 1
      {{22, 3, 3, 0, 4, 0, 0, 0, 0}, unexpected},         // hello request
      {{22, 3, 3, 0, 4, 20, 0, 0, 0}, unexpected},        // Finished before any hello
      {{23, 3, 3, 0, 1, 0}, unexpected},                  // application data before Finished
      {{22, 3, 3, 0, 3, 1, 0, 0}, decodeError},           // a message under its header
      {tooLong, {21, 3, 3, 0, 2, 2, 22}},                 // longer than 2^14 + 2048
  };
  Exchange x;
  for (const auto& c : cases) {
    // Each case needs a new server, because the one before has been closed by its alert.
    TlsContext* server = Server();
    ASSERT_NE(server, nullptr);
    // Run returns true although the input was bad: there is an alert the caller still has to send.
    // Only the next call returns false, with a length of 0.
    ASSERT_TRUE(x.Run(server, c.input));
    EXPECT_EQ(x.Out(), c.output) << c.input.size();
    EXPECT_TRUE(TlsIsClosed(server));
    // A proper hello is used for the second call, so that the refusal can be put down to the
    // closed state and not to the input.
    EXPECT_FALSE(x.Run(server, Seed("client-hello-rsa"))) << "closed after a fatal alert";
    EXPECT_EQ(x.length, 0u);
    TlsFree(server);
  }
  TlsContext* server = Server();
  ASSERT_NE(server, nullptr);
  // A received warning is only logged; nothing is due yet.
  ASSERT_TRUE(x.Run(server, {21, 3, 3, 0, 2, 1, 0}));
  // True with length 0 tells the caller to send nothing and to keep reading.
  EXPECT_EQ(x.length, 0u);
  EXPECT_FALSE(TlsIsClosed(server));
  // A received fatal alert ends the connection without an answer.
  EXPECT_FALSE(x.Run(server, {21, 3, 3, 0, 2, 2, 40}));
  EXPECT_EQ(x.length, 0u);
  EXPECT_TRUE(TlsIsClosed(server));
  // The check needs two bytes, a type the engine reads and the major version 3. One byte is too
  // few, 0x18 is not a type it takes, and the "G" of a plain HTTP request is not a record type at
  // all.
  EXPECT_FALSE(TlsIsRecord((const u8*)"\x16", 1));
  EXPECT_TRUE(TlsIsRecord((const u8*)"\x17\x03", 2));
  EXPECT_FALSE(TlsIsRecord((const u8*)"\x18\x03", 2));
  EXPECT_FALSE(TlsIsRecord((const u8*)"GET", 3));
  TlsFree(server);
}

TEST_F(TlsEngine, ALongResponseLeavesInRecordsOfAtMostOneFragment) {
  // The two suites differ in their MAC: 20 bytes of SHA-1 for 0x002F, 32 bytes of SHA-256 for
  // 0x003D. This changes how much content fits in a record.
  for (u16 suite : {0x002F, 0x003D}) {
    TlsContext* server = Server();
    TlsContext* client = TlsCreate(kTlsRoleClient, "", nullptr, 0, &wrapper_);
    ASSERT_TRUE(server && client);
    Pair(server, client, suite);
    CK_SESSION_HANDLE probe = 0;
    // Confirms that the session token is there under slot 1000 with this fixture's configuration.
    // TlsWithoutSessionToken checks the opposite.
    ASSERT_EQ(wrapper_.C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &probe), CKR_OK);
    wrapper_.C_CloseSession(probe);
    // The client's request as one protected record.
    std::memcpy(client->application, "GET /", 5);
    // application and pending serve both directions: here they hold what is to be encrypted, and
    // after TlsReadRecords they hold what was decrypted.
    client->pending = 5;
    Exchange request;
    ASSERT_TRUE(TlsEncryptApplicationData(client, request.output, &request.length, &request.more));
    Exchange x;
    Bytes received;
    std::vector<u32> sizes;
    Bytes input = request.Out();
    // The first call carries the request and yields the first record of the answer. The two after
    // it pass no input and fetch the rest, and more stays true until the third has delivered the
    // end.
    for (int call = 0; call < 3; ++call) {
      ASSERT_TRUE(x.Run(server, input, Answer40000));
      EXPECT_EQ(x.output[0], kTlsApplicationData);
      EXPECT_EQ(x.more, call < 2) << call;
      // The client reads each record before the next is fetched. The MAC covers a running sequence
      // number, so records have to be read in the order they were made, and the next call writes
      // over x.output.
      ASSERT_TRUE(TlsReadRecords(client, x.output, x.length));
      sizes.push_back(client->pending);
      received.insert(received.end(), client->application, client->application + client->pending);
      // Empty input means "go on" as long as a response is unfinished. Once nothing is left to
      // send, the same empty input is an error, as the end of this test shows.
      input.clear();
    }
    // Worked through for SHA-1: 16343 content + 20 MAC + 1 length byte = 16364, padded to 16368,
    // plus 16 of IV gives a fragment of exactly 16384. For SHA-256, 16331 + 32 + 1 is 16364 again.
    // The third record takes the remainder, 40000 - 2 * 16343 = 7314, or 7338 for SHA-256.
    const u32 first = suite == 0x002F ? 16343 : 16331;
    EXPECT_EQ(sizes, (std::vector<u32>{first, first, 40000 - 2 * first})) << suite;
    ASSERT_EQ(received.size(), 40000u);
    for (u32 i = 0; i < 40000; ++i) ASSERT_EQ(received[i], static_cast<u8>(i * 7)) << i;
    // Nothing left: an alert after "TLS - Bad content", protected now.
    ASSERT_TRUE(x.Run(server, {}));
    EXPECT_EQ(x.output[0], kTlsAlert);
    // An alert in the clear has 7 bytes, 5 of header and 2 of content. Anything longer carries an
    // IV, MAC and padding.
    EXPECT_GT(x.length, 7u);
    client->pending = 0;
    EXPECT_TRUE(TlsReadRecords(client, x.output, x.length));
    TlsFree(server);
    TlsFree(client);
  }
}

// A request in two records: the handler gathers the first and answers
// nothing, and the server sends nothing either (an empty record would keep
// a blocking client such as s_client reading for the next one).
TEST_F(TlsEngine, AnIncompleteRequestIsAnsweredWithNothing) {
  TlsContext* server = Server();
  TlsContext* client = TlsCreate(kTlsRoleClient, "", nullptr, 0, &wrapper_);
  ASSERT_TRUE(server && client);
  Pair(server, client, 0x002F);
  std::string gathered;
  // The lambda captures nothing, so that it converts to the plain function pointer
  // TlsRequestHandler. Its state, the text gathered so far, travels through object.
  const TlsRequestHandler gather = [](void* object, const u8* request, u32 length, u8* response, u32* size) {
    std::string& text = *static_cast<std::string*>(object);
    text.append(reinterpret_cast<const char*>(request), length);
    // True with a size of 0 is how a handler asks for more input, as opposed to false, which
    // refuses the request. The newline marks the request as complete.
    if (text.back() != '\n') {
      *size = 0;
      return true;
    }
    std::memcpy(response, "done", 4);
    *size = 4;
    return true;
  };
  // The first part leaves the handler waiting, the second completes the request. Both are separate
  // records of the same connection, so the handler is called once for each.
  for (const char* part : {"GET /", "\n"}) {
    std::memcpy(client->application, part, std::strlen(part));
    client->pending = static_cast<u32>(std::strlen(part));
    Exchange request;
    ASSERT_TRUE(TlsEncryptApplicationData(client, request.output, &request.length, &request.more));
    Exchange x;
    // Run has to return true for the incomplete part as well: no answer is not a failure.
    ASSERT_TRUE(x.Run(server, request.Out(), gather, &gathered));
    if (part[0] == 'G') {
      EXPECT_EQ(x.length, 0u) << "no record while the request is incomplete";
      continue;
    }
    ASSERT_TRUE(TlsReadRecords(client, x.output, x.length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(client->application), client->pending), "done");
  }
  // Each part reached the handler exactly once and in order.
  EXPECT_EQ(gathered, "GET /\n");
  TlsFree(server);
  TlsFree(client);
}

// A record changed anywhere, replayed or cut short gets the one
// bad_record_mac alert (protected) and ends the connection.
TEST_F(TlsEngine, ChangedReplayedAndTruncatedRecordsEndTheConnection) {
  // sender makes the records that the cases below tamper with, and first only serves as its
  // counterpart in Pair. Since Pair gives the same keys each time, records made here are valid for
  // every server paired later with the same suite.
  TlsContext* sender = TlsCreate(kTlsRoleClient, "", nullptr, 0, &wrapper_);
  TlsContext* first = Server();
  ASSERT_TRUE(sender && first);
  Pair(first, sender, 0x002F);
  std::vector<Bytes> records;
  // Two records of equal content but with sequence numbers 0 and 1. The second one alone is the
  // "out of order" case: a new server expects number 0, so the MAC does not match.
  for (int i = 0; i < 2; ++i) {
    std::memcpy(sender->application, "GET /", 5);
    sender->pending = 5;
    Exchange r;
    ASSERT_TRUE(TlsEncryptApplicationData(sender, r.output, &r.length, &r.more));
    records.push_back(r.Out());
  }
  TlsFree(first);
  const u32 n = static_cast<u32>(records[0].size());
  struct Case {
    const char* what;
    std::vector<Bytes> inputs;
  };
  // Flips one bit in a copy of the first record. Bytes 0 to 4 are the header, 5 to 20 the IV and
  // the ciphertext starts at 21, so position 5 hits the IV, 30 the first encrypted block and n - 1
  // the last.
  auto changed = [&](u32 at) {
    Bytes b = records[0];
    b[at] ^= 0x40;
    return b;
  };
  Bytes truncated = records[0];
  truncated.resize(n - 16);
  // The header is made to fit the shorter record. Left as it was, the record would count as a
  // fragment cut short and be answered with decode_error before any MAC was checked. One byte is
  // enough because these records are shorter than 256 bytes.
  truncated[4] = static_cast<u8>(n - 16 - 5);
  const Case cases[] = {
      {"IV changed", {changed(5)}},          {"content changed", {changed(30)}},
      {"last byte changed", {changed(n - 1)}}, {"replayed", {records[0], records[0]}},
      {"out of order", {records[1]}},        {"last block cut off", {truncated}},
  };
  for (const Case& c : cases) {
    TlsContext* server = Server();
    TlsContext* client = TlsCreate(kTlsRoleClient, "", nullptr, 0, &wrapper_);
    ASSERT_TRUE(server && client);
    Pair(server, client, 0x002F);
    Exchange x;
    // Every input but the last must be served normally. For the cases with a single input the loop
    // does not run; for "replayed" it delivers the record once in good order, so that the second
    // delivery is the fault.
    for (size_t i = 0; i + 1 < c.inputs.size(); ++i) {
      ASSERT_TRUE(x.Run(server, c.inputs[i], Echo)) << c.what;
      ASSERT_EQ(x.output[0], kTlsApplicationData) << c.what;
      // The client reads the echo to keep its count of received records level with the server's.
      // Otherwise it could not verify the protected alert that follows.
      ASSERT_TRUE(TlsReadRecords(client, x.output, x.length));
    }
    ASSERT_TRUE(x.Run(server, c.inputs.back(), Echo)) << c.what;
    ASSERT_EQ(x.output[0], kTlsAlert) << c.what;
    EXPECT_TRUE(TlsIsClosed(server)) << c.what;
    // The reason is kept in the context too, which lets the test see it although the alert on the
    // wire is encrypted.
    EXPECT_EQ(server->failure, kTlsBadRecordMac) << c.what;
    // The client reads one protected fatal bad_record_mac.
    ASSERT_TRUE(TlsReadRecords(client, x.output, x.length)) << c.what;
    EXPECT_TRUE(TlsIsClosed(client)) << c.what;
    // An untouched record is refused as well, since the connection is closed for good.
    EXPECT_FALSE(x.Run(server, records[0], Echo)) << c.what;
    TlsFree(server);
    TlsFree(client);
  }
  TlsFree(sender);
}

// Returns the request unchanged, or refuses it when the response buffer is smaller than the
// request.
bool Echo(void*, const u8* request, u32 length, u8* response, u32* size) {
  if (length > *size) return false;
  std::memcpy(response, request, length);
  *size = length;
  return true;
}

// Records of the given content length, its right MAC and a padding of
// the given length whose bytes may be spoilt: every legal length is
// served, any padding byte that does not hold the length, or a length the
// record cannot hold, gets the one bad_record_mac.
TEST_F(TlsEngine, EveryPaddingByteIsCheckedAndEveryLegalLengthServed) {
  const TlsSuite* suite = TlsFindSuite(0x002F);
  // Content, 20 bytes of MAC, padding and the length byte must fill whole blocks of 16: 11 + 20 +
  // 0 + 1 = 32, 12 + 20 + 15 + 1 = 48, 12 + 20 + 255 + 1 = 288. The spoilt cases hit the first, an
  // inner and the last padding byte. The last two claim 200 bytes of padding in a plaintext of 48,
  // and 33 in one of 32.
  const struct {
    u32 content;
    u32 padding;
    int spoilt;  // index into the padding, -1: none
    u32 lengthByte;
    bool served;
  } cases[] = {
      {11, 0, -1, 0, true},      {12, 15, -1, 15, true},   {8, 19, -1, 19, true},    {12, 255, -1, 255, true},
      {8, 19, 0, 19, false},     {8, 19, 18, 19, false},   {12, 15, 7, 15, false},   {12, 255, 100, 255, false},
      {12, 15, -1, 200, false},  {11, 0, -1, 33, false},
  };
  for (const auto& c : cases) {
    TlsContext* server = Server();
    TlsContext* client = TlsCreate(kTlsRoleClient, "", nullptr, 0, &wrapper_);
    ASSERT_TRUE(server && client);
    Pair(server, client, 0x002F);
    Bytes plain(c.content, 'x');
    // What the MAC covers ahead of the content: 8 bytes of sequence number, the type 23, the
    // version and the two-byte content length. The number is 0 because this is the first record of
    // a new pair, which is why each case makes its own contexts. The contents here are short
    // enough for the high length byte to be 0.
    Bytes macInput = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, 0, static_cast<u8>(c.content)};
    macInput.insert(macInput.end(), plain.begin(), plain.end());
    u8 mac[20];
    // The client's MAC key, since the server checks incoming records with it.
    ASSERT_TRUE(TlsHmac(suite->macDigest, client->keys->clientMacKey.bytes, 20, macInput.data(),
                        static_cast<u32>(macInput.size()), mac, 20));
    // The order is that of TLS CBC suites: the MAC follows the content, then comes the padding,
    // and all of it is encrypted together.
    plain.insert(plain.end(), mac, mac + 20);
    // A spoilt byte differs from the right value in its lowest bit only, for example 18 in place
    // of 19. The MAC and the length byte stay right, so the padding check is what has to notice
    // it.
    for (u32 i = 0; i < c.padding; ++i)
      plain.push_back(static_cast<u8>(static_cast<int>(i) == c.spoilt ? c.padding ^ 0x01 : c.padding));
    plain.push_back(static_cast<u8>(c.lengthByte));
    ASSERT_EQ(plain.size() % 16, 0u) << c.content << "/" << c.padding;
    u8 iv[16];
    // Any value does for the IV, because it is sent in the clear at the front of the fragment.
    std::memset(iv, 9, 16);
    u8 chain[16];
    // The cipher gets its own copy to chain in, so that iv still holds the first value when it is
    // put into the record.
    std::memcpy(chain, iv, 16);
    AesKey key;
    AesSetKey(&key, client->keys->clientKey.bytes, 16);
    AesCryptBlocks(&key, 0, plain.data(), plain.data(), static_cast<u32>(plain.size() / 16), chain);
    // The fragment is the IV plus the ciphertext. The longest case has 16 + 288 = 304 bytes,
    // 0x0130, and so needs both length bytes of the header: 0x01 and 0x30.
    const u32 fragment = 16 + static_cast<u32>(plain.size());
    Bytes record = {23, 3, 3, static_cast<u8>(fragment >> 8), static_cast<u8>(fragment)};
    record.insert(record.end(), iv, iv + 16);
    record.insert(record.end(), plain.begin(), plain.end());
    Exchange x;
    ASSERT_TRUE(x.Run(server, record, Echo));
    const std::string what = std::to_string(c.content) + "/" + std::to_string(c.padding) + "/" +
                             std::to_string(c.spoilt) + "/" + std::to_string(c.lengthByte);
    EXPECT_EQ(x.output[0], c.served ? kTlsApplicationData : kTlsAlert) << what;
    if (c.served) {
      ASSERT_TRUE(TlsReadRecords(client, x.output, x.length)) << what;
      // What comes back is the content alone: neither the MAC nor the padding counts in pending.
      EXPECT_EQ(client->pending, c.content) << what;
    } else {
      // Bad padding, an impossible length and a bad MAC must all give the same failure, so that a
      // peer cannot tell them apart.
      EXPECT_EQ(server->failure, kTlsBadRecordMac) << what;
    }
    TlsFree(server);
    TlsFree(client);
  }
}

// Serves one connection on a loopback socket: whole records in, the
// engine's answer out, until the peer has its response.
class LoopbackServer {
 public:
  // Binding to port 0 lets the system choose a port, and getsockname reads it back. If any of the
  // three calls fails, port_ stays 0, which the tests assert against. The socket already listens
  // when the constructor returns, so a client may connect before the thread reaches accept.
  explicit LoopbackServer(TlsContext* context) : context_(context) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Waits for Serve to end, which also means that the context is no longer in use and can be
  // examined or freed afterwards. The listener is closed after the join, so the thread does not
  // poll a closed descriptor.
  ~LoopbackServer() {
    thread_.join();
    close(listener_);
  }
  u16 Port() const { return port_; }
  bool answered = false;

 private:
  // The handler given to TlsProcess. It is static to fit the function pointer and gets its server
  // back through object. Setting answered is what lets Serve finish.
  static bool Answer(void* object, const u8* request, u32 length, u8* response, u32* size) {
    const std::string text = "pong " + std::string(reinterpret_cast<const char*>(request), length);
    if (text.size() > *size) return false;
    std::memcpy(response, text.data(), text.size());
    *size = static_cast<u32>(text.size());
    static_cast<LoopbackServer*>(object)->answered = true;
    return true;
  }
  // Bytes until the last record is whole and the peer pauses.
  static bool ReadBlock(int peer, Bytes* block) {
    // Collects whatever arrives until it ends on a record boundary. A flight such as
    // ClientKeyExchange, change cipher spec and Finished may come in several pieces, and the
    // engine treats a cut record as an error, so only whole records are passed on.
    block->clear();
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      // Steps from header to header by 5 plus the length. With 9 bytes holding a record of length
      // 4, at goes from 0 to 9 and matches the size. With only 7 of them it also lands on 9 and
      // does not match, so more has to be read.
      const bool whole = [&] {
        size_t at = 0;
        while (at + 5 <= block->size()) at += 5 + ((*block)[at + 3] << 8 | (*block)[at + 4]);
        return at == block->size() && !block->empty();
      }();
      // With whole records in hand, 100 ms of silence ends the block; within a record, or with
      // nothing yet, the peer has 10 seconds. Both a timeout and a closed connection return
      // whatever whole records are there, or false if there are none.
      const int ready = poll(&p, 1, whole ? 100 : 10000);
      if (ready <= 0) return whole;
      u8 buffer[16384];
      const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) return whole;
      block->insert(block->end(), buffer, buffer + n);
    }
  }
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    // The limit keeps the destructor's join from waiting without end when no client ever connects.
    if (poll(&p, 1, 20000) <= 0) return;
    const int peer = accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    Bytes block;
    // Static to keep 40000 bytes off the thread's stack. It is shared by all instances, so only
    // one LoopbackServer may be serving at a time; the tests use them one after the other.
    static u8 output[40000];
    // ReadBlock comes before the test of answered, so after the answer the loop reads once more.
    // The socket therefore stays open until the client sends something further, closes or 10
    // seconds pass, instead of being shut down while the client is still reading its response.
    for (int round = 0; round < 8 && ReadBlock(peer, &block) && !answered; ++round) {
      if (!TlsIsRecord(block.data(), static_cast<u32>(block.size()))) break;
      bool more = true;
      // The first pass hands over the block, later ones pass nothing and fetch the rest of a long
      // response. more starts out true just to enter the loop, and length is reset for each pass
      // because the call overwrites it.
      for (bool first = true; more; first = false) {
        u32 length = sizeof output;
        if (!TlsProcess(context_, first ? block.data() : nullptr, first ? static_cast<u32>(block.size()) : 0, output,
                        &length, &more, Answer, this))
          break;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it a
        // SIGPIPE would end the whole test program. An answer of length 0 passes too, since send
        // then returns 0.
        if (send(peer, output, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) break;
      }
    }
    shutdown(peer, SHUT_RDWR);
    close(peer);
  }

  TlsContext* context_;
  int listener_ = -1;
  u16 port_ = 0;
  std::thread thread_;
};

// OpenSSL's client against the engine, each suite of the table: the RSA
// suites unwrap the premaster with the token key, the ECDHE ones sign their
// key exchange with it.
TEST_F(TlsEngine, OpenSslClientCompletesTheHandshakeAndGetsItsAnswer) {
  // The openssl program is optional on the test machine, so its absence skips the test and does
  // not fail it.
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  const struct {
    const char* cipher;
    const char* groups;
    const char* extra;
  } cases[] = {{"AES128-SHA", "P-256", ""},         {"AES256-SHA", "P-256", ""},
               {"AES128-SHA256", "P-256", ""},      {"AES256-SHA256", "P-256", "-no_ticket"},
               {"ECDHE-RSA-AES128-SHA", "P-256", ""}, {"ECDHE-RSA-AES256-SHA", "P-384", "-sigalgs RSA+SHA384"},
               {"ECDHE-RSA-AES128-SHA", "P-521", ""}};
  for (const auto& c : cases) {
    TlsContext* server = Server();
    ASSERT_NE(server, nullptr);
    std::string output;
    {
      // loop lives in its own block so that its thread is joined before the context is inspected
      // and freed below.
      LoopbackServer loop(server);
      ASSERT_NE(loop.Port(), 0);
      // The sleep keeps the client's standard input open after "ping". At end of input s_client
      // would quit, perhaps before the answer has arrived.
      const std::string command = "(printf 'ping'; sleep 2) | /usr/bin/openssl s_client -connect 127.0.0.1:" +
                                  std::to_string(loop.Port()) + " -tls1_2 -cipher " + c.cipher + " -groups " +
                                  c.groups + " " + c.extra + " -servername localhost 2>&1";
      // The "; true" gives the shell a successful exit whatever s_client returns. The verdict
      // comes from the text of the output, into which the error stream is merged.
      output = RunProgram({"/bin/sh", "-c", command + "; true"});
      EXPECT_TRUE(loop.answered) << c.cipher << "\n" << output;
    }
    EXPECT_NE(output.find("pong ping"), std::string::npos) << c.cipher << "\n" << output;
    // s_client prints this line with the suite it ended up using, so the check covers the
    // negotiation as seen from the other side.
    EXPECT_NE(output.find(std::string("Cipher is ") + c.cipher), std::string::npos) << c.cipher;
    TlsFree(server);
  }
}

// The master secret the engine derives is the one OpenSSL's client logs,
// with the extended master secret and, from a client told not to offer it,
// without; RSA-2048 and RSA-3072 keys on the token, every signature hash of
// the table on the ECDHE suites.
TEST_F(TlsEngine, MasterSecretsMatchTheClientsKeyLog) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  char folder[] = "/tmp/vemox-keylog-XXXXXX";
  // mkdtemp replaces the six X in place, which is why folder is an array and not a pointer to a
  // literal.
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string ssl = "/usr/bin/openssl";
  // Makes a 3072-bit key, turns it into the DER form of PKCS #8 that the import takes, and issues
  // a self-signed certificate for it. The results of the runs are not looked at here; a failed one
  // shows as an empty file in the assertions below.
  RunProgram({ssl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", dir + "/k.pem"});
  RunProgram({ssl, "pkcs8", "-topk8", "-nocrypt", "-in", dir + "/k.pem", "-outform", "DER", "-out", dir + "/k.p8"});
  RunProgram({ssl, "req", "-x509", "-key", dir + "/k.pem", "-subj", "/CN=localhost", "-days", "2", "-outform", "DER",
              "-out", dir + "/c.der"});
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const Bytes key3072 = read(dir + "/k.p8");
  Bytes cert3072 = read(dir + "/c.der");
  ASSERT_FALSE(key3072.empty());
  ASSERT_FALSE(cert3072.empty());
  // The second key pair goes into the same slot as the fixture's. The engine therefore has to find
  // the key that belongs to the certificate, and the check of the modulus length below shows which
  // one was used.
  ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot_, true, key3072.data(), static_cast<u32>(key3072.size()),
                                         "TLS key 3072"),
            CKR_OK);
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, cert3072.data(), static_cast<u32>(cert3072.size()),
                                         "TLS 3072"),
            CKR_OK);
  // This entry points into cert3072, so that vector must stay unchanged for as long as the entry
  // is in use.
  TlsCertificate certificate3072{static_cast<u32>(slot_), cert3072.data(), static_cast<u32>(cert3072.size()),
                                 const_cast<char*>(kPin), nullptr, nullptr};
  // A client configuration that leaves the extended master secret out.
  std::ofstream(dir + "/no-ems.cnf") << "openssl_conf = c\n[c]\nssl_conf = s\n[s]\nsystem_default = d\n"
                                        "[d]\nOptions = -ExtendedMasterSecret\n";
  // The hash byte is the one of TLS 1.2 signatures: 2 is SHA-1, 4 SHA-256, 5 SHA-384 and 6
  // SHA-512. The SHA-1 case lowers OpenSSL's security level to 0, because higher levels refuse
  // such signatures.
  const struct {
    bool rsa3072;
    const char* cipher;
    const char* options;
    bool ems;
    u8 hash;  // signature hash byte of the ServerKeyExchange, 0 for RSA key transport
  } cases[] = {
      {false, "AES256-SHA256", "", false, 0},
      {false, "ECDHE-RSA-AES128-SHA", "-sigalgs RSA+SHA512", true, 6},
      {true, "AES128-SHA", "", true, 0},
      {true, "AES256-SHA", "", false, 0},
      {true, "AES128-SHA256", "", true, 0},
      {true, "AES256-SHA256", "", true, 0},
      {true, "ECDHE-RSA-AES128-SHA", "-groups P-256 -sigalgs RSA+SHA256", true, 4},
      {true, "ECDHE-RSA-AES256-SHA", "-groups P-384 -sigalgs RSA+SHA384", false, 5},
      {true, "ECDHE-RSA-AES256-SHA:@SECLEVEL=0", "-groups P-521 -sigalgs RSA+SHA1", true, 2},
  };
  for (const auto& c : cases) {
    TlsContext* server = TlsCreate(kTlsRoleServer, "", c.rsa3072 ? &certificate3072 : &certificate_, 0, &wrapper_);
    ASSERT_NE(server, nullptr);
    const std::string log = dir + "/keys.log";
    // OpenSSL appends to a key log that already exists. Without removing it, the search below
    // would stop at the line of an earlier connection.
    unlink(log.c_str());
    std::string output;
    {
      LoopbackServer loop(server);
      ASSERT_NE(loop.Port(), 0);
      // The variable is set in front of an inner "sh -c" because a shell assignment cannot precede
      // a parenthesised pipeline. In this way s_client inherits it, and the cases with the
      // extended master secret run with the usual configuration.
      const std::string command = std::string(c.ems ? "" : "OPENSSL_CONF=" + dir + "/no-ems.cnf ") +
                                  "sh -c \"(printf 'ping'; sleep 2) | " + ssl + " s_client -connect 127.0.0.1:" +
                                  std::to_string(loop.Port()) + " -tls1_2 -cipher '" + c.cipher + "' " + c.options +
                                  " -keylogfile " + log + " 2>&1\"";
      output = RunProgram({"/bin/sh", "-c", command + "; true"});
      EXPECT_TRUE(loop.answered) << c.cipher << "\n" << output;
    }
    EXPECT_NE(output.find("pong ping"), std::string::npos) << c.cipher << "\n" << output;
    EXPECT_EQ(server->extendedMasterSecret, c.ems) << c.cipher;
    // With RSA key transport there is no signed key exchange, so no hash is compared.
    if (c.hash) {
      EXPECT_EQ(server->selectedHash, c.hash) << c.cipher;
    }
    const std::string modulus = c.rsa3072 ? "3072 bit" : "2048 bit";
    EXPECT_NE(output.find("Server public key is " + modulus), std::string::npos) << c.cipher;
    // CLIENT_RANDOM <client random> <master secret>, both in hex.
    std::ifstream in(log);
    std::string line, label, random, master;
    // Skips comments and other labels up to the first matching line. If there is none, the check
    // of label below fails.
    while (std::getline(in, line) && line.rfind("CLIENT_RANDOM ", 0) != 0) {
    }
    std::istringstream(line) >> label >> random >> master;
    auto hex = [](const u8* bytes, u32 length) {
      static const char digits[] = "0123456789abcdef";
      std::string text;
      for (u32 i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
      }
      return text;
    };
    EXPECT_EQ(label, "CLIENT_RANDOM") << c.cipher;
    // Ties the line to this very connection before the secrets are compared.
    EXPECT_EQ(random, hex(server->clientRandom, kTlsRandomLength)) << c.cipher;
    // Fatal on purpose: the next line reads 48 bytes from the master secret.
    ASSERT_EQ(server->keys->master.length, 48u);
    EXPECT_EQ(master, hex(server->keys->master.bytes, 48)) << c.cipher;
    TlsFree(server);
  }
  RunProgram({"/bin/rm", "-rf", dir});
}

// Does the work of PongTls for the transport, whose handlers take the caller as an additional
// argument.
bool Pong(void*, const CommunicationCaller*, const u8* request, u32 length, u8* response, u32* size) {
  const std::string text = "pong " + std::string(reinterpret_cast<const char*>(request), length);
  if (text.size() > *size) return false;
  std::memcpy(response, text.data(), text.size());
  *size = static_cast<u32>(text.size());
  return true;
}

// HTTPS on the TCP transport: a "-https" listener gives each client its own
// TLS context cloned from its own, and hands the decrypted requests to the
// transport's handler; plain frames on the same port still work.
TEST_F(TlsEngine, HttpsTransportServesOpenSslClients) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  // Port 0 is refused: take a free one first.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 makes the system pick a free port, which getsockname then reveals. The probe is closed
  // before the transport binds the same number.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const u16 port = ntohs(address.sin_port);
  close(probe);
  CCommunicationNetwork https("SCS-https", ("127.0.0.1 " + std::to_string(port)).c_str(), false, &wrapper_);
  // The certificate and the handler are set before Listen, so they are in place when the first
  // client can connect.
  https.SetTlsCertificates(&certificate_);
  https.SetRequestHandler(Pong, nullptr);
  ASSERT_TRUE(https.Listen(nullptr, 65536));
  ASSERT_EQ(https.GetBoundPort(), port);
  // One suite of each key exchange, against the same listener. The second client also shows that
  // the first left nothing behind that disturbs it.
  for (const char* cipher : {"AES128-SHA256", "ECDHE-RSA-AES256-SHA"}) {
    const std::string command = "(printf 'ping'; sleep 2) | /usr/bin/openssl s_client -connect 127.0.0.1:" +
                                std::to_string(port) + " -tls1_2 -cipher " + cipher + " 2>&1; true";
    const std::string output = RunProgram({"/bin/sh", "-c", command});
    EXPECT_NE(output.find("pong ping"), std::string::npos) << cipher << "\n" << output;
  }
  // A plain frame on the same port is answered as a frame.
  CCommunicationNetwork plain("Test", ("127.0.0.1 " + std::to_string(port)).c_str(), false);
  ASSERT_TRUE(plain.Connect(nullptr, false, 65536));
  u8 response[64];
  u32 length = sizeof response;
  // length goes in as the room in response and comes back as the size of the answer, 10 for "pong
  // frame".
  ASSERT_TRUE(plain.Transmit(reinterpret_cast<const u8*>("frame"), 5, response, &length, 3000));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(response), length), "pong frame");
  plain.Close();
  // A hello split across two reads is gathered and answered once; a message
  // out of place then gets its fatal alert and the connection ends.
  const Bytes hello = Seed("client-hello-rsa");
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  address.sin_port = htons(port);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The first 30 bytes are the 5-byte record header and 25 bytes of the fragment: the server can
  // tell how much is still to come but cannot process the hello yet.
  ASSERT_EQ(send(s, hello.data(), 30, 0), 30);
  // The pause lets the server read the first piece by itself. Sent back to back, the two could
  // arrive in a single read and the gathering would not be tried.
  usleep(150000);
  ASSERT_EQ(send(s, hello.data() + 30, hello.size() - 30, 0), static_cast<ssize_t>(hello.size() - 30));
  Bytes flight;
  ASSERT_TRUE(ReadRecordBlock(s, &flight));
  ASSERT_GT(flight.size(), 5u);
  EXPECT_EQ(flight[0], kTlsHandshake);
  // A ServerHelloDone (type 14, no content), which a server sends and does not receive. No keys
  // are active at this point, so the alert can be compared in the clear: 10 is unexpected_message.
  const Bytes misplaced = {22, 3, 3, 0, 4, 14, 0, 0, 0};
  ASSERT_EQ(send(s, misplaced.data(), misplaced.size(), 0), static_cast<ssize_t>(misplaced.size()));
  Bytes alert;
  ASSERT_TRUE(ReadRecordBlock(s, &alert));
  EXPECT_EQ(alert, Bytes({21, 3, 3, 0, 2, 2, 10}));
  u8 after[8];
  // A return of 0 is an orderly end of the connection; a timeout or a reset would give -1.
  EXPECT_EQ(recv(s, after, sizeof after, 0), 0) << "closed after the alert";
  close(s);
  https.Close();
}

// An HTTP handler that gathers a request across records and answers once
// its body is whole.
struct HttpGather {
  std::string request;
  size_t bodies = 0;
};

// Called once for each decrypted piece. It appends to the gathered request and answers with size 0
// until both the blank line and the announced number of body bytes have arrived.
bool AnswerHttp(void* object, const CommunicationCaller*, const u8* data, u32 length, u8* response, u32* size) {
  HttpGather* gather = static_cast<HttpGather*>(object);
  gather->request.append(reinterpret_cast<const char*>(data), length);
  const size_t end = gather->request.find("\r\n\r\n");
  if (end == std::string::npos) {
    *size = 0;
    return true;
  }
  size_t expected = 0;
  // The position is compared with end so that the same words inside a body are not taken for the
  // header. 16 is the length of "Content-Length: " including the blank. Without the header, a body
  // of 0 bytes is expected.
  const size_t header = gather->request.find("Content-Length: ");
  if (header != std::string::npos && header < end) expected = std::stoul(gather->request.substr(header + 16));
  // The 4 are the blank line itself. "GET / HTTP/1.0" followed by two line ends has 18 characters
  // with end at 14, so body is 0 and the request is answered at once with "body 0 sum 0".
  const size_t body = gather->request.size() - end - 4;
  if (body < expected) {
    *size = 0;
    return true;
  }
  // A running sum modulo 2^32 in which each byte's weight depends on its position, so swapped
  // records change it too. The curl test computes the same sum over what it sends.
  u32 sum = 0;
  for (size_t i = end + 4; i < gather->request.size(); ++i) sum = sum * 31 + static_cast<u8>(gather->request[i]);
  const std::string content = "body " + std::to_string(body) + " sum " + std::to_string(sum) + "\n";
  const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                           "\r\nConnection: close\r\n\r\n" + content;
  // The gathered text is shared by all clients of the listener. Unless it is emptied here, the
  // next client's request would be appended to this one.
  gather->request.clear();
  ++gather->bodies;
  if (text.size() > *size) return false;
  std::memcpy(response, text.data(), text.size());
  *size = static_cast<u32>(text.size());
  return true;
}

// Other clients of the "-https" listener: curl posts a 40 KB body (three
// records), gnutls-cli gets its page, and offers the engine cannot serve
// (TLS 1.3 only, GCM suites only, ALPN "h2" only) end with an alert.
TEST_F(TlsEngine, HttpsTransportServesCurlAndGnutlsAndRefusesWhatItCannotServe) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  close(probe);
  // Declared before the transport, and hence destroyed after it, because the transport keeps
  // calling AnswerHttp with its address.
  HttpGather gather;
  CCommunicationNetwork https("SCS-https", ("127.0.0.1 " + port).c_str(), false, &wrapper_);
  https.SetTlsCertificates(&certificate_);
  https.SetRequestHandler(AnswerHttp, &gather);
  // The size leaves room for the 40000-byte body with its headers.
  ASSERT_TRUE(https.Listen(nullptr, 131072));
  if (access("/usr/bin/curl", X_OK) == 0) {
    std::string body;
    u32 sum = 0;
    for (int i = 0; i < 40000; ++i) {
      body.push_back(static_cast<char>('a' + i % 26));
      sum = sum * 31 + static_cast<u8>(body.back());
    }
    char folder[] = "/tmp/vemox-curl-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/body";
    // The temporary stream is closed at the end of this statement, so the whole body is on disk
    // before curl opens the file.
    std::ofstream(file) << body;
    // "-k" lets curl accept the test certificate, which no installed authority vouches for, and
    // "-sS" keeps the progress display out of the output while still showing errors. The output is
    // then the response body and nothing else, which allows an exact comparison.
    const std::string output = RunProgram({"/usr/bin/curl", "-sS", "-k", "--tlsv1.2", "--max-time", "20",
                                           "--data-binary", "@" + file, "https://127.0.0.1:" + port + "/post"});
    EXPECT_EQ(output, "body 40000 sum " + std::to_string(sum) + "\n");
    RunProgram({"/bin/rm", "-rf", folder});
  }
  if (access("/usr/bin/gnutls-cli", X_OK) == 0) {
    // The doubled backslashes leave \r\n for the shell's printf to expand. timeout ends the client
    // should it stay connected after its page.
    const std::string command = "(printf 'GET / HTTP/1.0\\r\\n\\r\\n'; sleep 2) | timeout 6 /usr/bin/gnutls-cli --insecure -p " +
                                port + " 127.0.0.1 2>&1; true";
    const std::string output = RunProgram({"/bin/sh", "-c", command});
    EXPECT_NE(output.find("body 0 sum 0"), std::string::npos) << output;
  }
  // s_client reports a received alert in its error text, so the word must appear. "body " would be
  // the start of the handler's page and must not.
  for (const char* options :
       {"-tls1_3", "-tls1_2 -cipher AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", "-tls1_2 -alpn h2"}) {
    const std::string command = "(printf 'GET / HTTP/1.0\\r\\n\\r\\n'; sleep 1) | /usr/bin/openssl s_client -connect 127.0.0.1:" +
                                port + " " + options + " 2>&1; true";
    const std::string output = RunProgram({"/bin/sh", "-c", command});
    EXPECT_NE(output.find("alert"), std::string::npos) << options << "\n" << output;
    EXPECT_EQ(output.find("body "), std::string::npos) << options;
  }
  https.Close();
}

// Reads a recorded ClientHello from the fuzz corpus in the source tree. A missing file gives an
// empty result rather than an error, and ClientHellosChooseOrFail therefore checks the size before
// using it.
Bytes Seed(const char* name) {
  std::ifstream in(std::string(VEMOX_SOURCE_DIR) + "/fuzz/corpus/tlsrecord/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The extensions of the first handshake message of an output record.
std::vector<u16> ServerHelloExtensions(const Exchange& x) {
  std::vector<u16> numbers;
  const u8* hello = x.output + 5;
  // 9 bytes are the record and message headers. 38 are the fixed part of a ServerHello: 2 of
  // version, 32 random, 1 session ID length, 2 of suite and 1 of compression. A shorter output, or
  // a message other than type 2, gives an empty list.
  if (x.length < 9 + 38 || hello[0] != 2) return numbers;
  // Moves to the length field of the extensions. hello[38] is the session ID length, so with an
  // empty ID at is 42, and with one of 32 bytes it is 74.
  u32 at = 4 + 2 + 32 + 1 + hello[4 + 34] + 2 + 1;
  const u32 end = at + 2 + (hello[at] << 8 | hello[at + 1]);
  // Each extension has 2 bytes of type, 2 of length and then its data. An empty one, such as
  // number 23, moves at on by just 4.
  for (at += 2; at + 4 <= end; at += 4 + (hello[at + 2] << 8 | hello[at + 3]))
    numbers.push_back(static_cast<u16>(hello[at] << 8 | hello[at + 1]));
  return numbers;
}

// ClientHellos of OpenSSL's client (the fuzz seeds) against settings.
TEST_F(TlsEngine, ClientHellosChooseOrFail) {
  // Group 0 goes with RSA key transport, which uses no curve. The extension numbers are 0xFF01 for
  // renegotiation, 23 for the extended master secret and 16 for ALPN. The third case lists an RSA
  // suite first in the settings and still gets ECDHE. Alert 0x46 is 70, protocol_version.
  const struct {
    const char* seed;
    const char* settings;
    bool answered;
    u16 suite;
    u16 group;
    std::vector<u16> extensions;
    Bytes alert;
  } cases[] = {
      {"client-hello-rsa", "", true, 0x002F, 0, {0xFF01, 23}, {}},
      {"client-hello-ecdhe-alpn", "", true, 0xC013, 24, {0xFF01, 23, 16}, {}},
      {"client-hello-ecdhe-alpn", "v1.2 rsa-aes128cbc-sha1,ecdhe-rsa-aes128cbc-sha1", true, 0xC013, 24, {0xFF01, 23, 16}, {}},
      {"client-hello-h2-status", "", false, 0, 0, {}, {21, 3, 3, 0, 2, 2, 40}},  // ALPN without http/1.1
      {"client-hello-rsa", "v1.0", false, 0, 0, {}, {21, 3, 3, 0, 2, 2, 0x46}},
      {"client-hello-rsa", "v1.2 rsa-aes256cbc-sha1", false, 0, 0, {}, {21, 3, 3, 0, 2, 2, 40}},
  };
  for (const auto& c : cases) {
    TlsContext* server = Server(c.settings);
    ASSERT_NE(server, nullptr) << c.settings;
    const Bytes hello = Seed(c.seed);
    ASSERT_GT(hello.size(), 50u) << c.seed;
    Exchange x;
    ASSERT_TRUE(x.Run(server, hello));
    if (c.answered) {
      EXPECT_EQ(x.output[0], kTlsHandshake) << c.seed;
      EXPECT_EQ(server->selectedSuite, c.suite) << c.seed;
      EXPECT_EQ(server->selectedGroup, c.group) << c.seed;
      EXPECT_TRUE(server->extendedMasterSecret);
      EXPECT_EQ(ServerHelloExtensions(x), c.extensions) << c.seed;
      // ServerHello, Certificate, [ServerKeyExchange,] ServerHelloDone.
      u32 messages = 0;
      // Walks the messages of the flight, which lies in one record: a type byte, a length of three
      // bytes, then the body. The empty ServerHelloDone moves at on by 4 and ends the walk.
      for (u32 at = 5; at + 4 <= x.length; at += 4 + (x.output[at + 1] << 16 | x.output[at + 2] << 8 | x.output[at + 3]))
        ++messages;
      // The fourth message is the ServerKeyExchange, which is sent for ECDHE only.
      EXPECT_EQ(messages, c.group ? 4u : 3u) << c.seed;
    } else {
      EXPECT_EQ(x.Out(), c.alert) << c.seed << " " << c.settings;
    }
    TlsFree(server);
  }
  // An ECDHE-only offer without supported groups takes the first group of
  // the settings (a client that lists none may take any): the key exchange
  // is signed, and a ClientKeyExchange whose point is not on the curve
  // fails.
  TlsContext* server = Server("v1.2 ecdhe-rsa-aes128cbc-sha1");
  ASSERT_NE(server, nullptr);
  // A hello built by hand: type 1, three bytes of length still to be filled in, and version 3.3.
  // The random follows as 32 equal bytes.
  Bytes hello = {1, 0, 0, 0, 3, 3};
  hello.insert(hello.end(), 32, 0x11);
  // An empty session ID, one suite (0xC013), null compression and 8 bytes of extensions. The
  // single extension is signature_algorithms (13) with SHA-256 and RSA (4, 1). No supported groups
  // are listed.
  const Bytes tail = {0, 0, 2, 0xC0, 0x13, 1, 0, 0, 8, 0, 13, 0, 4, 0, 2, 4, 1};
  hello.insert(hello.end(), tail.begin(), tail.end());
  // The message length leaves out its own 4-byte header: 6 + 32 + 17 = 55 bytes in all, so 51 goes
  // here and 55 into the record header.
  hello[3] = static_cast<u8>(hello.size() - 4);
  Bytes record = {22, 3, 3, 0, static_cast<u8>(hello.size())};
  record.insert(record.end(), hello.begin(), hello.end());
  Exchange x;
  ASSERT_TRUE(x.Run(server, record));
  EXPECT_EQ(x.output[0], kTlsHandshake);
  EXPECT_EQ(server->selectedSuite, 0xC013);
  // 23 is secp256r1.
  EXPECT_EQ(server->selectedGroup, 23);
  u32 messages = 0;
  for (u32 at = 5; at + 4 <= x.length; at += 4 + (x.output[at + 1] << 16 | x.output[at + 2] << 8 | x.output[at + 3]))
    ++messages;
  EXPECT_EQ(messages, 4u);
  // A ClientKeyExchange (16) of 3 bytes: a point length of 2, then 4, the mark of an uncompressed
  // point, and one byte where two whole coordinates belong.
  const Bytes cke = {22, 3, 3, 0, 7, 16, 0, 0, 3, 2, 4, 0x55};
  ASSERT_TRUE(x.Run(server, cke));
  EXPECT_EQ(x.output[0], kTlsAlert);
  EXPECT_TRUE(TlsIsClosed(server));
  TlsFree(server);
}

// After the client's change cipher spec the server reads protected
// records, but its own go out in the clear until its change cipher spec:
// the alert for a bad Finished is one the client can read.
TEST_F(TlsEngine, AnAlertBeforeTheServersChangeCipherSpecIsInTheClear) {
  TlsContext* server = Server();
  ASSERT_NE(server, nullptr);
  Exchange x;
  ASSERT_TRUE(x.Run(server, Seed("client-hello-rsa")));
  ASSERT_EQ(x.output[0], kTlsHandshake);
  ASSERT_EQ(server->selectedSuite, 0x002F);
  // A premaster that does not unwrap: a random one takes its place.
  Bytes cke = {22, 3, 3, 1, 6, 16, 0, 1, 2, 1, 0};
  // Adds the 256 bytes of an RSA-2048 ciphertext. The lengths above agree with that: 0x0100 for
  // the ciphertext, 0x0102 for the message with its length field, and 0x0106 = 262 for the record
  // with the 4-byte message header.
  cke.resize(cke.size() + 256, 0x5A);
  ASSERT_TRUE(x.Run(server, cke));
  // The failed unwrapping is not reported here. The handshake goes on with keys the client cannot
  // know and fails later, at the Finished.
  EXPECT_EQ(x.length, 0u);
  ASSERT_TRUE(x.Run(server, {20, 3, 3, 0, 1, 1}));
  EXPECT_EQ(x.length, 0u);
  // The client's change cipher spec switches the reading direction only. The server turns on its
  // own writing when it sends its change cipher spec, which it has not done yet.
  EXPECT_TRUE(server->keys->readActive);
  EXPECT_FALSE(server->keys->writeActive);
  Bytes finished = {22, 3, 3, 0, 64};
  // 64 bytes is the size of a protected Finished in this suite: 16 of IV, then 16 of message, 20
  // of MAC and padding up to 48. The record is well formed, so it is its content that fails.
  finished.resize(5 + 64, 0x33);
  ASSERT_TRUE(x.Run(server, finished));
  // Seven bytes in the clear with description 20, bad_record_mac.
  EXPECT_EQ(x.Out(), (Bytes{21, 3, 3, 0, 2, 2, 20}));
  EXPECT_TRUE(TlsIsClosed(server));
  TlsFree(server);
}

// Certificate lists: copies, a chain from a pool, the token's certificates
// and the server certificate found on the "SCS " token.
TEST_F(TlsEngine, CertificateListsAndTheServerTokenSearch) {
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  auto der = [](const std::vector<u8>& v) { return std::make_pair(v.data(), static_cast<u32>(v.size())); };
  TlsCertificate* pool = nullptr;
  // The pool holds an unrelated certificate and has the root ahead of the intermediate. The chain
  // expected below can thus come only from following the issuers, not from copying the pool in its
  // order.
  for (const std::vector<u8>* c : {&pki.ecLeaf, &pki.root, &pki.intermediate})
    pool = TlsCertificateAdd(pool, 0, nullptr, nullptr, der(*c).first, der(*c).second);
  TlsCertificate* chain = TlsCertificateAdd(nullptr, 7, "pin", "access", pki.leaf.data(), der(pki.leaf).second);
  ASSERT_NE(chain, nullptr);
  EXPECT_STREQ(chain->pin, "pin");
  // Follows the issuers from the leaf upwards: first the intermediate, then the root that issued
  // it. The entries added belong to the chain, which is why chain and pool are freed separately.
  chain = TlsCertificateAddIssuers(chain, nullptr, pool);
  std::vector<std::vector<u8>> got;
  for (TlsCertificate* n = chain; n; n = n->next) got.emplace_back(n->certificate, n->certificate + n->length);
  EXPECT_EQ(got, (std::vector<std::vector<u8>>{pki.leaf, pki.intermediate, pki.root}));
  // A pool without the issuer adds nothing.
  TlsCertificate* alone = TlsCertificateAdd(nullptr, 0, nullptr, nullptr, pki.leaf.data(), der(pki.leaf).second);
  TlsCertificate* onlyLeaf = TlsCertificateAdd(nullptr, 0, nullptr, nullptr, pki.ecLeaf.data(), der(pki.ecLeaf).second);
  alone = TlsCertificateAddIssuers(alone, nullptr, onlyLeaf);
  // The pool is not empty here, but its certificate did not issue the leaf.
  EXPECT_EQ(alone->next, nullptr);
  TlsCertificateFree(alone);
  TlsCertificateFree(onlyLeaf);
  TlsCertificateFree(chain);
  TlsCertificateFree(pool);

  TlsCertificate* loaded = TlsCertificateLoad(&wrapper_, static_cast<u32>(slot_), nullptr);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::vector<u8>(loaded->certificate, loaded->certificate + loaded->length), pki.leaf);
  EXPECT_EQ(loaded->slot, slot_);
  // The call passed no PIN, and the entry does not get one from anywhere else.
  EXPECT_EQ(loaded->pin, nullptr);
  EXPECT_EQ(loaded->next, nullptr);
  TlsCertificateFree(loaded);

  // Without a list the server takes the certificate of the "SCS " token.
  TlsContext* server = TlsCreate(kTlsRoleServer, "", nullptr, 0, &wrapper_);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->certificates, nullptr);
  EXPECT_EQ(server->certificates->length, pki.leaf.size());
  EXPECT_EQ(server->keyKind, 1);
  // The clone has a certificate list of its own: both contexts are freed, the clone first, and
  // neither depends on the other's.
  TlsContext* clone = TlsClone(server);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->certificates->length, pki.leaf.size());
  TlsFree(clone);
  TlsFree(server);
}

// The PIN of the "SCS " token comes from the configuration only in the form
// protected for this computer: with it the token's key serves a whole
// handshake while the token is logged out; a PIN in clear text is not taken
// and the handshake ends with an alert.
TEST_F(TlsEngine, TheServerTokenPinIsTakenOnlyProtected) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  // The returned string belongs to the caller and is released with std::free, so it is copied into
  // sealed first.
  char* protectedPin = OsProtectComputerData(true, kPin);
  ASSERT_NE(protectedPin, nullptr);
  const std::string sealed = protectedPin;
  std::free(protectedPin);
  // The protected form must not contain the PIN in readable form.
  EXPECT_EQ(sealed.find(kPin), std::string::npos);
  const struct {
    std::string value;
    bool pin;
  } cases[] = {{sealed, true}, {kPin, false}, {"", false}};
  for (const auto& c : cases) {
    // The token starts logged out; a server that logged in gives its login
    // back when it ends.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(wrapper_.C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_SESSION_INFO info{};
    ASSERT_EQ(wrapper_.C_GetSessionInfo(session, &info), CKR_OK);
    // In PKCS #11 the login state belongs to the token and is shared by all sessions of the
    // application. It is therefore seen in a newly opened session, and logging out through that
    // session logs out all of them.
    if (info.state == CKS_RO_USER_FUNCTIONS) {
      EXPECT_EQ(wrapper_.C_Logout(session), CKR_OK);
    }
    wrapper_.C_CloseSession(session);
    // The file is written anew for each case, so the sections from SetUp have to be repeated along
    // with the PIN line.
    Write(MainPath(), "[PKCS11]\nSessionToken=1\n[TokenVSC]\nPinFailMode=0x00000A03\n[TLS]\nServerPin=" + c.value +
                          "\n");
    TlsContext* server = TlsCreate(kTlsRoleServer, "", nullptr, 0, &wrapper_);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server->certificates, nullptr);
    if (c.pin) {
      ASSERT_NE(server->certificates->pin, nullptr);
      EXPECT_STREQ(server->certificates->pin, kPin);
    } else {
      // Creating the server still succeeds. What fails later is the use of the private key in the
      // handshake, since nobody has logged in.
      EXPECT_EQ(server->certificates->pin, nullptr) << c.value;
    }
    std::string output;
    bool answered = false;
    {
      LoopbackServer loop(server);
      ASSERT_NE(loop.Port(), 0);
      const std::string command = "(printf 'ping'; sleep 1) | /usr/bin/openssl s_client -connect 127.0.0.1:" +
                                  std::to_string(loop.Port()) + " -tls1_2 -cipher AES128-SHA 2>&1; true";
      output = RunProgram({"/bin/sh", "-c", command});
      // Copied out because loop ends with this block, while the checks come after its thread has
      // been joined.
      answered = loop.answered;
    }
    EXPECT_EQ(answered, c.pin) << c.value << "\n" << output;
    EXPECT_EQ(output.find("pong ping") != std::string::npos, c.pin) << c.value << "\n" << output;
    TlsFree(server);
    ASSERT_EQ(wrapper_.C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(wrapper_.C_GetSessionInfo(session, &info), CKR_OK);
    // After TlsFree the token must be back in the public state, including the case in which the
    // server had logged in.
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION) << c.value;
    wrapper_.C_CloseSession(session);
  }
}

// The engine's server needs no session token: its record keys stay in the
// connection. OpenSSL's client offered ECDHE and RSA suites gets ECDHE,
// whatever its order, and one offered RSA alone gets RSA.
class TlsWithoutSessionToken : public TlsEngine {
 protected:
  // Reaches the configuration through the virtual call in SetUp. No session token is set up, so
  // slot 1000 cannot be opened.
  const char* SessionToken() const override { return "0"; }
};

TEST_F(TlsWithoutSessionToken, HttpsTransportServesAndPrefersEcdhe) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  CK_SESSION_HANDLE probe = 0;
  EXPECT_NE(wrapper_.C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &probe), CKR_OK);
  const int port = LoopbackFreePort();
  ASSERT_NE(port, 0);
  CCommunicationNetwork https("SCS-https", ("127.0.0.1 " + std::to_string(port)).c_str(), false, &wrapper_);
  https.SetTlsCertificates(&certificate_);
  https.SetRequestHandler(Pong, nullptr);
  ASSERT_TRUE(https.Listen(nullptr, 65536));
  // The second offer names two RSA suites before the ECDHE one, and ECDHE is still chosen. The
  // third has RSA suites alone, so the handshake falls back to those.
  const struct {
    const char* offer;  // empty: OpenSSL's own list
    const char* chosen;
  } cases[] = {{"", "ECDHE-RSA-AES128-SHA"},
               {"-cipher AES128-SHA256:AES256-SHA:ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES256-SHA"},
               {"-cipher AES256-SHA256:AES128-SHA", "AES256-SHA256"}};
  for (const auto& c : cases) {
    const std::string command = "(printf 'ping'; sleep 2) | /usr/bin/openssl s_client -connect 127.0.0.1:" +
                                std::to_string(port) + " -tls1_2 " + c.offer + " 2>&1; true";
    const std::string output = RunProgram({"/bin/sh", "-c", command});
    EXPECT_NE(output.find("pong ping"), std::string::npos) << c.offer << "\n" << output;
    EXPECT_NE(output.find(std::string("Cipher is ") + c.chosen), std::string::npos) << c.offer << "\n" << output;
  }
  https.Close();
}

// ---- The client role -------------------------------------------------------

bool Collect(void* object, const u8* data, u32 length, u8*, u32* size) {
  // The handler of the client role: it keeps what the server sent and sets the size to 0, so that
  // the client does not reply to a response.
  static_cast<std::string*>(object)->append(reinterpret_cast<const char*>(data), length);
  *size = 0;
  return true;
}

// Does the work of Pong for handlers called by the engine directly, which take no caller argument.
// An answer that does not fit is refused.
bool PongTls(void*, const u8* request, u32 length, u8* response, u32* size) {
  const std::string text = "pong " + std::string(reinterpret_cast<const char*>(request), length);
  if (text.size() > *size) return false;
  std::memcpy(response, text.data(), text.size());
  *size = static_cast<u32>(text.size());
  return true;
}

// The engine's two roles in one process: the client's hello, the flights
// both ways, then one request and its answer; what the client received.
std::string Converse(TlsContext* client, TlsContext* server, const std::string& request) {
  // Plays the network between two contexts by passing the output of one to the other. Failures to
  // start or to write come back as marked texts, so they cannot be mistaken for the empty result
  // of a refused handshake.
  Exchange hello;
  if (!TlsStart(client, hello.output, &hello.length)) return "<no hello>";
  Bytes toServer = hello.Out();
  std::string received;
  bool sent = false;
  // Ends when the client has nothing more to send. Eight rounds are a limit for the case that the
  // two sides keep answering each other.
  for (int round = 0; round < 8 && !toServer.empty(); ++round) {
    Exchange s;
    // False means that the server closed without an answer, for instance on reading the client's
    // fatal alert. Whatever was received until then is returned, which for a refused certificate
    // is the empty string.
    if (!s.Run(server, toServer, PongTls)) return received;
    Bytes toClient = s.Out();
    // Collects the remaining records of an answer before the client sees any of it.
    while (s.more) {
      if (!s.Run(server, {}, PongTls)) break;
      toClient.insert(toClient.end(), s.output, s.output + s.length);
    }
    toServer.clear();
    if (toClient.empty()) break;
    Exchange c;
    if (!c.Run(client, toClient, Collect, &received)) return received;
    toServer = c.Out();
    // The client enters this stage within the call that completes its handshake, so the request
    // can go out in the same round, behind anything the client still had to send. sent keeps it
    // from being written again in later rounds.
    if (client->stage == kTlsStageApplication && !sent) {
      Exchange w;
      if (!TlsWrite(client, reinterpret_cast<const u8*>(request.data()), static_cast<u32>(request.size()), w.output,
                    &w.length, &w.more))
        return "<no write>";
      toServer.insert(toServer.end(), w.output, w.output + w.length);
      sent = true;
    }
  }
  return received;
}

// Adds client contexts to the fixture, which already provides the server side and the token.
class TlsClient : public TlsEngine {
 protected:
  // Makes a client that expects the given host and trusts the given certificates. It returns null
  // if either the creation or TlsSetPeer fails, and the caller frees the result. With no anchors
  // the list stays null, which is itself one of the cases tested.
  TlsContext* Client(const char* settings, const char* host, const std::vector<const std::vector<u8>*>& anchors) {
    TlsContext* client = TlsCreate(kTlsRoleClient, settings, nullptr, 0, &wrapper_);
    if (!client) return nullptr;
    TlsCertificate* list = nullptr;
    for (const std::vector<u8>* a : anchors)
      list = TlsCertificateAdd(list, 0, nullptr, nullptr, a->data(), static_cast<u32>(a->size()));
    const bool ok = TlsSetPeer(client, host, list);
    // The list belongs to this helper and is released on both paths, before the result is looked
    // at.
    TlsCertificateFree(list);
    if (!ok) {
      TlsFree(client);
      return nullptr;
    }
    return client;
  }
};

// The engine's client against its own server for each kind of key
// exchange, with and without the extended master secret.
TEST_F(TlsClient, CompletesTheHandshakeWithTheEngineServer) {
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  const struct {
    const char* settings;
    bool extended;
    u16 suite;
    u16 group;
  } cases[] = {
      {"v1.2 rsa-aes128cbc-sha1", true, 0x002F, 0},
      {"v1.2 rsa-aes256cbc-sha256", false, 0x003D, 0},
      {"v1.2 ecdhe-rsa-aes128cbc-sha1 secp256r1", true, 0xC013, 23},
      {"v1.2 ecdhe-rsa-aes256cbc-sha1 secp521r1 rsa-sha512", false, 0xC014, 25},
  };
  for (const auto& c : cases) {
    TlsContext* server = Server();
    // The server's list holds the leaf alone, so the client's anchor has to be the intermediate
    // that issued it. "Test Leaf" is the name in that certificate.
    TlsContext* client = Client(c.settings, "Test Leaf", {&pki.intermediate});
    ASSERT_TRUE(server && client) << c.settings;
    // Set before Converse, because TlsStart builds the hello with or without the extension from
    // this flag.
    client->offerExtendedMasterSecret = c.extended;
    EXPECT_EQ(Converse(client, server, "GET /"), "pong GET /") << c.settings;
    EXPECT_EQ(client->selectedSuite, c.suite);
    EXPECT_EQ(server->selectedSuite, c.suite);
    EXPECT_EQ(client->selectedGroup, c.group);
    EXPECT_EQ(server->extendedMasterSecret, c.extended) << c.settings;
    EXPECT_EQ(client->extendedMasterSecret, c.extended) << c.settings;
    ASSERT_EQ(client->keys->master.length, 48u);
    // The keys are compared directly as well, since both contexts are in the same process. The
    // length was asserted just above, before 48 bytes are read.
    EXPECT_EQ(std::memcmp(client->keys->master.bytes, server->keys->master.bytes, 48), 0);
    EXPECT_FALSE(TlsIsClosed(client));
    EXPECT_FALSE(TlsIsClosed(server));
    TlsFree(client);
    TlsFree(server);
  }
}

// A chain that does not lead to an anchor, does not name the host or has no
// anchor to lead to ends the handshake with a fatal bad_certificate.
TEST_F(TlsClient, RefusesAServerChainItCannotTrust) {
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  // Each case differs from a working set-up in one respect, either the host or the anchors. The
  // root by itself is not enough here, because the server sends only the leaf and the link between
  // the two is absent.
  const struct {
    const char* what;
    const char* host;
    std::vector<const std::vector<u8>*> anchors;
  } cases[] = {
      {"another host", "other.example", {&pki.intermediate}},
      {"no host", nullptr, {&pki.intermediate}},
      {"the root without the intermediate", "Test Leaf", {&pki.root}},
      {"an unrelated anchor", "Test Leaf", {&pki.ecLeaf}},
      {"no anchor", "Test Leaf", {}},
  };
  for (const auto& c : cases) {
    TlsContext* server = Server();
    TlsContext* client = Client("", c.host, c.anchors);
    ASSERT_TRUE(server && client) << c.what;
    // Empty rather than one of the marked texts: the hello went out, but no request was written
    // and no response came back.
    EXPECT_EQ(Converse(client, server, "GET /"), "") << c.what;
    EXPECT_EQ(client->failure, kTlsBadCertificate) << c.what;
    EXPECT_TRUE(TlsIsClosed(client)) << c.what;
    EXPECT_TRUE(TlsIsClosed(server)) << c.what << ": the server read the alert";
    EXPECT_NE(client->stage, kTlsStageApplication);
    TlsFree(client);
    TlsFree(server);
  }
  // The chain itself passes when the anchor is there.
  TlsCertificate* chain = TlsCertificateAdd(nullptr, 0, nullptr, nullptr, pki.leaf.data(), pki.leaf.size());
  // Entries are appended at the end, so the chain runs from the leaf to the intermediate, the
  // order in which it is checked.
  chain = TlsCertificateAdd(chain, 0, nullptr, nullptr, pki.intermediate.data(), pki.intermediate.size());
  TlsCertificate* root = TlsCertificateAdd(nullptr, 0, nullptr, nullptr, pki.root.data(), pki.root.size());
  TlsCertificate* inter = TlsCertificateAdd(nullptr, 0, nullptr, nullptr, pki.intermediate.data(), pki.intermediate.size());
  EXPECT_TRUE(TlsCertificateCheckChain(chain, root, "Test Leaf"));
  EXPECT_TRUE(TlsCertificateCheckChain(chain, root, "test leaf")) << "names compare without case";
  // The intermediate ends the check as an anchor although the root is not given. An anchor
  // therefore need not be self-signed.
  EXPECT_TRUE(TlsCertificateCheckChain(chain, inter, "Test Leaf"));
  EXPECT_FALSE(TlsCertificateCheckChain(chain->next, root, "Test Leaf")) << "the intermediate names no host";
  // The whole name has to match; a beginning of it is not enough.
  EXPECT_FALSE(TlsCertificateCheckChain(chain, root, "Test Lea"));
  // An intermediate swapped for a certificate of the same issuer breaks it.
  TlsCertificate* swapped = TlsCertificateAdd(nullptr, 0, nullptr, nullptr, pki.leaf.data(), pki.leaf.size());
  // The certificate in second place did not issue the leaf, so the path breaks there although the
  // root is still the anchor.
  swapped = TlsCertificateAdd(swapped, 0, nullptr, nullptr, pki.ecLeaf.data(), pki.ecLeaf.size());
  EXPECT_FALSE(TlsCertificateCheckChain(swapped, root, "Test Leaf"));
  TlsCertificateFree(swapped);
  TlsCertificateFree(inter);
  TlsCertificateFree(root);
  TlsCertificateFree(chain);
}

// Messages out of place in the client role are a fatal unexpected_message.
TEST_F(TlsClient, MessagesOutOfPlaceAreRefused) {
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  // Before its hello the client takes nothing.
  TlsContext* client = Client("", "Test Leaf", {&pki.intermediate});
  ASSERT_NE(client, nullptr);
  Exchange x;
  ASSERT_TRUE(x.Run(client, {22, 3, 3, 0, 4, 14, 0, 0, 0}));
  // The alert carries version 3.1, the one the client puts on its records before a version has
  // been agreed. The server's early alerts in the tests above carry 3.3.
  EXPECT_EQ(x.Out(), Bytes({21, 3, 1, 0, 2, 2, 10}));
  TlsFree(client);
  // After the hello: a ServerHelloDone in place of the ServerHello, and
  // application data before the handshake.
  for (const Bytes& input : {Bytes{22, 3, 3, 0, 4, 14, 0, 0, 0}, Bytes{23, 3, 3, 0, 1, 0}, Bytes{20, 3, 3, 0, 1, 1}}) {
    // A new client for each input, since the alert closes the context.
    client = Client("", "Test Leaf", {&pki.intermediate});
    ASSERT_NE(client, nullptr);
    Exchange hello;
    ASSERT_TRUE(TlsStart(client, hello.output, &hello.length));
    EXPECT_EQ(hello.output[0], kTlsHandshake);
    EXPECT_EQ(hello.output[1], 3);
    EXPECT_EQ(hello.output[2], 1);
    // The first call has moved the context on, so a second hello on the same context is refused.
    EXPECT_FALSE(TlsStart(client, hello.output, &hello.length)) << "one hello only";
    ASSERT_TRUE(x.Run(client, input));
    EXPECT_EQ(x.Out(), Bytes({21, 3, 1, 0, 2, 2, 10})) << int(input[0]);
    TlsFree(client);
  }
  // A server context does not start a handshake.
  TlsContext* server = Server();
  ASSERT_NE(server, nullptr);
  // TlsStart depends on the role: only a client opens a handshake.
  EXPECT_FALSE(TlsStart(server, x.output, &x.length));
  TlsFree(server);
}

// ---- Against OpenSSL's server ----

// Bytes until the last record is whole and the peer pauses.
bool ReadRecordBlock(int peer, Bytes* block) {
  // Works like LoopbackServer::ReadBlock, for tests that hold the socket themselves. True means
  // that block ends on a record boundary and is not empty.
  block->clear();
  for (;;) {
    pollfd p{peer, POLLIN, 0};
    size_t at = 0;
    while (at + 5 <= block->size()) at += 5 + ((*block)[at + 3] << 8 | (*block)[at + 4]);
    const bool whole = at == block->size() && !block->empty();
    // The short wait applies once the records are whole, so a flight sent in several writes is
    // still gathered into one block. The long one covers a peer that is still computing.
    const int ready = poll(&p, 1, whole ? 100 : 10000);
    if (ready <= 0) return whole;
    u8 buffer[16384];
    const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) return whole;
    block->insert(block->end(), buffer, buffer + n);
  }
}

// Asks the system for a port by binding to 0 and gives it back in host order. The result is 0 if
// the port could not be obtained.
u16 FreePort() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  u16 port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(probe);
  return port;
}

// openssl s_server on 127.0.0.1 for one connection; stopped at the end.
class OpenSslServer {
 public:
  // The port is chosen in the initialiser because the arguments below contain it. With "-naccept
  // 1" the server ends after one connection, so each handshake needs an object of its own.
  OpenSslServer(const std::vector<std::string>& options) : port_(FreePort()) {
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-naccept", "1", "-quiet"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must not be changed or grown from here until the
    // program has been started. The null pointer added below ends the list, as posix_spawn
    // requires.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // s_server reads its standard input as well. With /dev/null it neither takes the input of the
    // test program nor mixes its output with the test's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A pid_ of 0 marks a server that did not start: Connect then returns -1 at once and the
    // destructor has nothing to stop.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OpenSslServer() {
    if (pid_ <= 0) return;
    // The server may have ended by itself after its connection. Until waitpid collects it, its
    // process number is not given to another process, so the signal cannot reach a stranger. The
    // wait also means that the server is gone, and its key log written, once the destructor
    // returns.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // A connected socket, or -1 when the server does not come up.
  int Connect() const {
    // The server needs a moment before it listens, so the connection is tried up to 100 times at
    // intervals of 100 ms, about 10 seconds in all.
    for (int attempt = 0; attempt < 100 && pid_ > 0; ++attempt) {
      const int s = LoopbackConnect(port_);
      if (s >= 0) return s;
      usleep(100000);
    }
    return -1;
  }

 private:
  u16 port_;
  pid_t pid_ = 0;
};

// A new folder with the test PKI as openssl reads it: leaf.pem, inter.pem,
// root.pem, cas.pem (intermediate and root) and leaf.key; empty on failure.
std::string PemFolder() {
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  char folder[] = "/tmp/vemox-tlsclient-XXXXXX";
  if (!mkdtemp(folder)) return "";
  const std::string dir = folder;
  auto write = [&](const std::string& name, const std::vector<u8>& bytes) {
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before openssl reads it.
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  write("leaf.der", pki.leaf);
  write("inter.der", pki.intermediate);
  write("root.der", pki.root);
  write("leaf.p8", pki.leafKey);
  // The PKI is held as DER, while s_server is given PEM files here. The results of the conversions
  // are not checked; a failed one shows later as a server that does not come up.
  for (const char* name : {"leaf", "inter", "root"})
    RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", dir + "/" + name + ".der", "-out",
                dir + "/" + name + ".pem"});
  RunProgram({"/usr/bin/openssl", "pkey", "-inform", "DER", "-in", dir + "/leaf.p8", "-out", dir + "/leaf.key"});
  // Both authorities in one file, which the server uses to check the client's certificate.
  RunProgram({"/bin/sh", "-c", "cat " + dir + "/inter.pem " + dir + "/root.pem > " + dir + "/cas.pem"});
  return dir;
}

// The client's handshake with the server and its "-www" status page (which
// ends with its HTML; the server keeps the connection).
std::string StatusPage(TlsContext* client, const OpenSslServer& server) {
  // Each early failure returns its own text in angle brackets, which the comparing tests print.
  // The socket is closed on every path after it was opened.
  const int s = server.Connect();
  if (s < 0) return "<s_server did not come up>";
  std::string received;
  Exchange x;
  if (!TlsStart(client, x.output, &x.length) ||
      send(s, x.output, x.length, MSG_NOSIGNAL) != static_cast<ssize_t>(x.length)) {
    close(s);
    return "<no hello>";
  }
  bool sent = false;
  Bytes block;
  // The loop watches for the end of the page because the server leaves the connection open.
  // Waiting for it to close would cost ReadRecordBlock's 10-second timeout.
  for (int round = 0; round < 10 && received.find("</HTML>") == std::string::npos && ReadRecordBlock(s, &block);
       ++round) {
    if (!x.Run(client, block, Collect, &received)) break;
    // Not every block calls for an answer: while the page arrives, Collect produces nothing to
    // send.
    if (x.length) send(s, x.output, x.length, MSG_NOSIGNAL);
    // The request goes out once, as soon as the handshake is complete. In the same round the
    // client's last handshake output, if there was any, has been sent just before.
    if (client->stage == kTlsStageApplication && !sent) {
      const std::string request = "GET / HTTP/1.0\r\n\r\n";
      // Run left the size of its output here, often 0. TlsWrite needs the full room again.
      x.length = sizeof x.output;
      if (!TlsWrite(client, reinterpret_cast<const u8*>(request.data()), static_cast<u32>(request.size()),
                    x.output, &x.length, &x.more))
        break;
      send(s, x.output, x.length, MSG_NOSIGNAL);
      sent = true;
    }
  }
  close(s);
  return received;
}

std::string Hex(const u8* bytes, u32 length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (u32 i = 0; i < length; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

// The engine's client against openssl s_server: the chain leads from the
// leaf through the intermediate it sends to the root the client trusts,
// the key exchange is verified or encrypted on the session token, the
// master secret is the one the server logs, and the status page comes back.
TEST_F(TlsClient, CompletesTheHandshakeWithOpenSslServer) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  const std::string dir = PemFolder();
  ASSERT_FALSE(dir.empty());
  const struct {
    const char* cipher;
    const char* groups;
  } cases[] = {{"AES128-SHA", "P-256"},           {"AES256-SHA256", "P-256"},
               {"ECDHE-RSA-AES128-SHA", "P-256"}, {"ECDHE-RSA-AES256-SHA", "P-384"},
               {"ECDHE-RSA-AES128-SHA", "P-521"}};
  for (const auto& c : cases) {
    // One log per case, so each search sees only the secrets of its own connection.
    const std::string keylog = dir + "/keys-" + c.cipher + c.groups + ".txt";
    std::string received;
    TlsContext* client = Client("", "Test Leaf", {&pki.root});
    ASSERT_NE(client, nullptr);
    {
      // The server runs inside this block, so its process has ended when the key log is read.
      // "-cert_chain" makes it send the intermediate along with the leaf, which is what lets a
      // client that trusts only the root build the path.
      OpenSslServer server({"-tls1_2", "-cert", dir + "/leaf.pem", "-key", dir + "/leaf.key", "-cert_chain",
                            dir + "/inter.pem", "-cipher", c.cipher, "-groups", c.groups, "-www", "-keylogfile",
                            keylog});
      received = StatusPage(client, server);
    }
    EXPECT_NE(received.find("HTTP/1.0 200 ok"), std::string::npos) << c.cipher << "\n" << received;
    // The status page names the suite as the server saw it.
    EXPECT_NE(received.find(std::string("Cipher is ") + c.cipher), std::string::npos) << c.cipher;
    EXPECT_TRUE(client->extendedMasterSecret) << c.cipher;
    std::ifstream log(keylog);
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The search covers the client random and the master secret together, so the secret has to
    // belong to this connection.
    EXPECT_NE(logged.find("CLIENT_RANDOM " + Hex(client->clientRandom, 32) + " " +
                          Hex(client->keys->master.bytes, client->keys->master.length)),
              std::string::npos)
        << c.cipher << "\n" << logged;
    TlsFree(client);
  }
  RunProgram({"/bin/rm", "-rf", dir});
}

// The PIN dialog of the tests: logs the slot in with the PIN and counts
// how often it was asked.
u32 gPinAsked = 0;
// EnterPin is called through a plain function pointer, so it finds the library here. The test sets
// this before it registers the agent.
CK_FUNCTION_LIST* gPinFunctions = nullptr;
u32 EnterPin(void*, Pkcs11LoginRecord* record) {
  ++gPinAsked;
  CK_SESSION_HANDLE session = 0;
  if (gPinFunctions->C_OpenSession(record->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return kPinDialogLoginFailed;
  // The result of an already logged-in token counts as success below, because the dialog has
  // reached its aim in that case too.
  const CK_RV rv = gPinFunctions->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)),
                                          static_cast<CK_ULONG>(std::strlen(kPin)));
  // By the PKCS #11 rules a login ends with the application's last session on the token. It
  // outlasts this close only while another session is open there.
  gPinFunctions->C_CloseSession(session);
  return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? kPinDialogDone : kPinDialogLoginFailed;
}

// A server that asks for a client certificate: the token's certificate
// answers, its key signing the handshake after the PIN asked once; without
// one an empty list answers, which a server that insists refuses and one
// that only asks accepts; a certificate no token holds is not taken.
TEST_F(TlsClient, AnswersACertificateRequestWithTheTokenKey) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  const std::string dir = PemFolder();
  ASSERT_FALSE(dir.empty());
  gPinFunctions = fl_;
  // Only the PIN dialog is provided. The agent is a local object registered by its address, so it
  // is unregistered before the test returns.
  const Pkcs11LoginAgent agent{EnterPin, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  HelperPkcs11RegisterLoginAgent(&agent);
  TlsContext* notHeld = Client("", "Test Leaf", {&pki.root});
  ASSERT_NE(notHeld, nullptr);
  // The root certificate was not written to the token, so there is no key to sign with and the
  // call reports failure at once, before any handshake.
  EXPECT_FALSE(TlsSetClientCertificate(notHeld, pki.root.data(), static_cast<u32>(pki.root.size())));
  TlsFree(notHeld);
  // "-Verify" insists on a certificate and "-verify" merely asks for one. Both a suite with ECDHE
  // and one with RSA key transport are tried with the certificate, since the client proves its key
  // by a signature in either.
  const struct {
    const char* verify;
    const char* cipher;
    bool withCertificate;
    bool served;
    const char* page;
  } cases[] = {{"-Verify", "ECDHE-RSA-AES128-SHA", true, true, "Client certificate"},
               {"-Verify", "AES256-SHA256", true, true, "Client certificate"},
               {"-Verify", "ECDHE-RSA-AES128-SHA", false, false, ""},
               {"-verify", "ECDHE-RSA-AES128-SHA", false, true, "no client certificate available"}};
  for (const auto& c : cases) {
    // Each handshake starts with the token logged out.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // The result is not checked, because the token may not be logged in at all, in which case
    // there is nothing to undo.
    fl_->C_Logout(session);
    fl_->C_CloseSession(session);
    gPinAsked = 0;
    TlsContext* client = Client("", "Test Leaf", {&pki.root});
    ASSERT_NE(client, nullptr);
    if (c.withCertificate)
      ASSERT_TRUE(TlsSetClientCertificate(client, pki.leaf.data(), static_cast<u32>(pki.leaf.size())));
    std::string received;
    {
      OpenSslServer server({"-tls1_2", "-cert", dir + "/leaf.pem", "-key", dir + "/leaf.key", "-cert_chain",
                            dir + "/inter.pem", "-cipher", c.cipher, c.verify, "1", "-verify_return_error",
                            "-CAfile", dir + "/cas.pem", "-www"});
      received = StatusPage(client, server);
    }
    const std::string label = std::string(c.verify) + " " + c.cipher + (c.withCertificate ? " with" : " without");
    // Holds in all four cases: the request is noted even when the client has no certificate to
    // offer.
    EXPECT_TRUE(client->certificateRequested) << label;
    EXPECT_EQ(received.find("HTTP/1.0 200 ok") != std::string::npos, c.served) << label << "\n" << received;
    if (c.served) EXPECT_NE(received.find(c.page), std::string::npos) << label << "\n" << received;
    // With a certificate the key needs a login, and one prompt has to last for the whole
    // handshake. Without one the token key is not used and nobody is asked.
    EXPECT_EQ(gPinAsked, c.withCertificate ? 1u : 0u) << label;
    TlsFree(client);
  }
  HelperPkcs11RegisterLoginAgent(nullptr);
  RunProgram({"/bin/rm", "-rf", dir});
}

}  // namespace
