// The vendor entries of the internal function list on a soft token in a
// private root: each entry's main path and its errors, the application trace
// lines, the ping-pong echo and the host program's callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/CallerScope.h"
#include "pkcs11/FunctionList.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

// Start() compares the six characters of this label with the front of a token's label field, so
// whatever pads the field after them plays no part.
constexpr char kLabel[] = "Vendor";
// The calls that pass this PIN give its length, 4, by hand; a PIN of another length needs those
// literals changed with it.
constexpr char kPin[] = "2468";
// The next value, kTestMechanism + 1, is used as well, for a registration that must be refused, so
// both have to stay without a generator.
constexpr CK_MECHANISM_TYPE kTestMechanism = 0x8000F00D;  // no engine uses it

// The PIN and PUK parameters take a pointer to non-const bytes, so the const of the literal is
// cast away. Use it for input alone: writing through the result would be undefined behaviour.
u8* Bytes(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }

// SetUp() leaves the library uninitialised, and a test picks its own starting point: nothing at
// all, Start() for a slot, or Open() for a slot and a session. The trace callback and the
// diagnostic mode outlive the fixture object, so they are saved here and put back in TearDown().
class Pkcs11VendorTest : public softtoken::SoftTokenFixture {
 protected:
  // The token is made ready before the collector is installed, so the trace lines of that
  // preparation don't enter the exact counts the tests compare.
  void SetUp() override {
    SoftTokenFixture::SetUp();
    Write(MainPath(), "[PKCS11]\nSessionToken=0\nInsertEmptySlots=0\n[TokenVSC]\nPinFailMode=0x00000A03\n");
    ClearPathCaches();
    ASSERT_NE(Ready(kLabel, 0x40, kPin), nullptr);
    savedCallback_ = TraceGetCallback();
    savedDiagnostic_ = DiagnosticMode();
    // Emptied before the collector is installed: lines left by an earlier test would otherwise add
    // to this test's counts.
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    // TearDown() calls C_Finalize through this pointer too, not just the test bodies.
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
  }
  // C_Initialize is counted, so one C_Finalize may not be enough:
  // ReinitializeKeepsTheCountAndTheSlots ends with a count of 2 and takes two rounds, while a test
  // that never initialised takes none. The loop runs before the callback is restored, so the lines
  // of finalising still go to the collector.
  void TearDown() override {
    while (Pkcs11GetInitializeCount() != 0) fl_->C_Finalize(nullptr);
    // Restoring the mode here rather than in the test that turns it on also covers a test that a
    // failed assertion ended early.
    SetDiagnosticMode(savedDiagnostic_);
    TraceSetCallback(savedCallback_);
    SoftTokenFixture::TearDown();
  }

  // Initialised; the soft token's slot found by its label.
  void Start() {
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    // Goes in as the room in slots and comes back as the number of ids written, which then bounds
    // the loop.
    CK_ULONG count = 16;
    CK_SLOT_ID slots[16];
    // With true the list is limited to slots that have a token present.
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      // The label field has a fixed width and no terminator, so the comparison is a memcmp over
      // the length of kLabel. A slot whose token information cannot be read is passed over. The
      // loop doesn't stop at a match: with two tokens of this label, the later slot would be kept.
      if (fl_->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
          std::memcmp(info.label, kLabel, std::strlen(kLabel)) == 0) {
        slot_ = slots[i];
      }
    }
    // Zero is the initial value of slot_ and so means that no slot matched.
    ASSERT_NE(slot_, 0u);
  }
  // Started and a read-write session on the soft token.
  void Open() {
    Start();
    // PKCS#11 requires CKF_SERIAL_SESSION when a session is opened; CKF_RW_SESSION is what later
    // lets ResetTokenEmptiesTheTokenAndRaisesItsEvent create a token object.
    ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
              CKR_OK);
  }
  // Drains the pending slot events; the ids in the order reported.
  std::vector<CK_SLOT_ID> PendingEvents() {
    std::vector<CK_SLOT_ID> ids;
    CK_SLOT_ID id = 0;
    // CKF_DONT_BLOCK makes the call return when nothing is pending instead of waiting for the next
    // event. The bound of 32 ends the drain even if events keep coming, and a result other than
    // CKR_OK ends it as well.
    while (ids.size() < 32 && fl_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr) == CKR_OK)
      ids.push_back(id);
    return ids;
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  // Stays 0 until Start() finds the token.
  CK_SLOT_ID slot_ = 0;
  // Set by Open(); a test that calls just Start() has no session.
  CK_SESSION_HANDLE session_ = 0;
  TraceOutputCallback savedCallback_ = nullptr;
  bool savedDiagnostic_ = false;
};

// The first 8 bytes of the SHA-256 digest.
std::vector<u8> Trailer(const std::vector<u8>& payload) {
  std::vector<u8> out(8);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not compile
  // in a function that returns a vector.
  EXPECT_TRUE(DigestCompute8(CKM_SHA256, payload.data(), static_cast<u32>(payload.size()), out.data()));
  return out;
}

// Builds a block that PingPong accepts: a payload of n bytes becomes n + 8 bytes, so {1, 2, 3}
// gives 11. The payload is taken by value, which leaves the caller's vector as it was.
std::vector<u8> WithTrailer(std::vector<u8> payload) {
  // Computed before the insertion, since the trailer covers the payload alone and not itself.
  const std::vector<u8> trailer = Trailer(payload);
  payload.insert(payload.end(), trailer.begin(), trailer.end());
  return payload;
}

// Nothing has called C_Initialize, so the slot and session numbers below are arbitrary: the
// initialisation check has to answer before they matter.
TEST_F(Pkcs11VendorTest, EntriesWithTheInitialisationCheckAnswerNotInitialised) {
  // Starts at 8 so that the check after the loop can tell whether the refused GenerateChallenge
  // touched it.
  CK_ULONG length = 8;
  u8 buffer[8] = {};
  u32 first = 0, count = 0, counter = 0;
  const std::vector<std::pair<const char*, std::function<CK_RV()>>> calls = {
      {"ResetToken", [&] { return fl_->C_ResetToken(100, Bytes(kPin), 4); }},
      {"UnlockPIN", [&] { return fl_->C_UnlockPIN(1, Bytes("puk"), 3, Bytes(kPin), 4); }},
      {"UnblockPIN", [&] { return fl_->C_UnblockPIN(1, Bytes(kPin), 4, Bytes("puk"), 3); }},
      {"GenerateChallenge", [&] { return fl_->C_GenerateChallenge(1, buffer, &length); }},
      {"SetTokenTimeout", [&] { return fl_->C_SetTokenTimeout(100, 1); }},
      {"AddExternalSlot", [&] { return fl_->C_AddExternalSlot("reader", &first, &count); }},
      {"RemoveExternalSlot", [&] { return fl_->C_RemoveExternalSlot(1); }},
      {"Reinitialize", [&] { return fl_->C_Reinitialize(0); }},
      {"HasNewEvent", [&] { return fl_->C_HasNewEvent(&counter); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  }
  EXPECT_EQ(length, 8u);
  // Reinitialize has its own frame and message.
  EXPECT_EQ(TraceLines::Count("PKCS11 - Not initialized"), 1u) << TraceLines::Dump();
  // The nine calls give 1 + 7 lines with these two messages, so the numbers are not simply one
  // line per call. A new entry in the list above means working out this count again.
  EXPECT_EQ(TraceLines::Count("PKCS11 - Initialization of CryptoKi not done"), 7u) << TraceLines::Dump();
}

TEST_F(Pkcs11VendorTest, EntriesWithoutTheInitialisationCheckWorkBeforeInitialize) {
  char value[64] = "x";
  // What the variable holds is left open; the test asks for any answer other than the
  // initialisation error.
  EXPECT_NE(fl_->C_GetVariable("vemox-soft-token-type", value, sizeof value), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_NE(fl_->C_SetVariable("vemox-vendor-test", "1"), CKR_CRYPTOKI_NOT_INITIALIZED);
  std::vector<u8> block = WithTrailer({1, 2, 3});
  CK_ULONG length = static_cast<CK_ULONG>(block.size());
  EXPECT_EQ(fl_->PingPong(block.data(), &length), CKR_OK);
  EXPECT_EQ(fl_->C_AddExternalStorage(nullptr, nullptr), CKR_OK);
  EXPECT_EQ(TraceLines::Count("Initialization of CryptoKi not done"), 0u) << TraceLines::Dump();
  // A null value clears the variable, so that the setting made above doesn't reach later tests in
  // the same process.
  EXPECT_EQ(fl_->C_SetVariable("vemox-vendor-test", nullptr), CKR_OK);
}

TEST_F(Pkcs11VendorTest, SetTraceCallbackRedirectsTheLines) {
  // Static because the callback is a plain function pointer: a lambda converts to one when it
  // captures nothing, and it can name a static local without capturing it. The clear() below
  // matters when the test is repeated within one process.
  static std::vector<std::string> seen;
  seen.clear();
  // The text arrives with its length, and the string is built from both, so no terminator is
  // relied on.
  auto own = [](const char* text, u32 length) { seen.emplace_back(text, length); };
  EXPECT_EQ(fl_->C_SetTraceCallback(own), CKR_OK);
  EXPECT_EQ(fl_->C_ApplicationTrace("Host", "redirected"), CKR_OK);
  EXPECT_EQ(fl_->C_SetTraceCallback(TraceLines::Collect), CKR_OK);
  EXPECT_EQ(fl_->C_ApplicationTrace("Host", "back"), CKR_OK);
  // One line in total while the test's own callback was installed: switching to it and away from
  // it added none. The check is fatal because seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("Host - redirected"), std::string::npos) << seen[0];
  EXPECT_EQ(TraceLines::Count("Host - redirected"), 0u);
  EXPECT_EQ(TraceLines::Count("Host - back"), 1u);
}

TEST_F(Pkcs11VendorTest, ApplicationTraceWritesLinesOrHexDumps) {
  // Applies to the plain text cases too; TearDown() puts the saved mode back.
  SetDiagnosticMode(true);
  // The lengths sit around 100: a text of 100 characters is written as text, one of 102 hex digits
  // as a dump, and a source name of 101 characters is too long.
  const std::string hundred(100, 'a');
  std::vector<u8> bytes(51);
  // Runs from 1 to 50 * 5 + 1 = 251, which fits a byte without wrapping. The 51 values are
  // therefore distinct, and a dropped or exchanged byte would show in the dump.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 5 + 1);
  const std::string hexText = testbytes::ToHexUpper(bytes);
  ASSERT_EQ(hexText.size(), 102u);
  const std::string longSource(101, 's');

  struct Case {
    const char* name;
    std::string source;
    std::string text;
    std::string expected;  // empty: nothing written
  };
  // The two forms differ in their separator: text follows the source after " - ", a dump after a
  // space and one 0x. The bytes above start 01 06 0B, so the dump case begins "Dump 0x01060B". A
  // text that brings its own 0x must not end up with two.
  const Case cases[] = {
      {"short text", "App", "hello", "App - hello"},
      {"exactly 100 characters", "App", hundred, "App - " + hundred},
      {"102 hex digits", "Dump", hexText, "Dump 0x" + hexText},
      {"0x prefix is skipped", "Pre", "0x" + hexText, "Pre 0x" + hexText},
      {"source too long", longSource, "text", ""},
  };
  for (const Case& c : cases) {
    TraceLines::Clear();
    EXPECT_EQ(fl_->C_ApplicationTrace(c.source.c_str(), c.text.c_str()), CKR_OK) << c.name;
    // A source that is too long is dropped without an error code, so the missing line is the one
    // sign of it. The total number of lines is compared, which would also catch a shortened line.
    if (c.expected.empty()) {
      EXPECT_EQ(TraceLines::All().size(), 0u) << c.name << "\n" << TraceLines::Dump();
    } else {
      EXPECT_EQ(TraceLines::Count(c.expected), 1u) << c.name << "\n" << TraceLines::Dump();
    }
  }
  // Null texts are written as such, never read.
  EXPECT_EQ(fl_->C_ApplicationTrace(nullptr, nullptr), CKR_OK);
}

TEST_F(Pkcs11VendorTest, PingPongReversesTheBlockAndRenewsItsTrailer) {
  // SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea.
  std::vector<u8> block = {'a', 'b', 'c', 0xBA, 0x78, 0x16, 0xBF, 0x8F, 0x01, 0xCF, 0xEA};
  // Three payload bytes and eight trailer bytes: 11, the length the call must leave unchanged.
  CK_ULONG length = static_cast<CK_ULONG>(block.size());
  ASSERT_EQ(fl_->PingPong(block.data(), &length), CKR_OK);
  EXPECT_EQ(length, 11u);
  // The trailer has to be that of the reversed payload "cba"; keeping the digest bytes of "abc"
  // would fail here.
  EXPECT_EQ(block, WithTrailer({'c', 'b', 'a'}));
  // The answer is itself a valid block: a second echo restores the first payload.
  ASSERT_EQ(fl_->PingPong(block.data(), &length), CKR_OK);
  EXPECT_EQ(block, WithTrailer({'a', 'b', 'c'}));

  std::vector<u8> single = WithTrailer({0x42});
  // One payload byte and the trailer: the smallest block that is accepted, as 8 bytes are refused
  // in the next test. One byte reversed is itself, so the answer equals the question.
  length = 9;
  EXPECT_EQ(fl_->PingPong(single.data(), &length), CKR_OK);
  EXPECT_EQ(single, WithTrailer({0x42}));
}

TEST_F(Pkcs11VendorTest, PingPongRefusesShortAndDamagedBlocks) {
  std::vector<u8> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<u8> damaged = WithTrailer({1, 2, 3, 4});
  // Flipping one bit guarantees a trailer that differs from the right one, whatever the digest is.
  damaged.back() ^= 0x01;
  // An intact block of 12 bytes, presented with the length 11. The call then sees the payload {1,
  // 2, 3} and a trailer made of the byte 4 and the first seven digest bytes, which doesn't match.
  std::vector<u8> wrongLength = WithTrailer({1, 2, 3, 4});

  struct Case {
    const char* name;
    // A pointer, so that the loop looks at the very bytes the call may have changed in place.
    std::vector<u8>* block;
    CK_ULONG length;
  };
  const Case cases[] = {
      {"8 bytes", &eight, 8},
      {"empty", &eight, 0},
      {"wrong trailer", &damaged, static_cast<CK_ULONG>(damaged.size())},
      {"length cuts the trailer", &wrongLength, static_cast<CK_ULONG>(wrongLength.size() - 1)},
  };
  for (const Case& c : cases) {
    // Copied before the call, because PingPong writes its answer over the block; a refusal must
    // leave both the bytes and the length alone.
    const std::vector<u8> before = *c.block;
    CK_ULONG length = c.length;
    EXPECT_EQ(fl_->PingPong(c.block->data(), &length), CKR_FUNCTION_FAILED) << c.name;
    EXPECT_EQ(*c.block, before) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
  // Long enough for a valid block, so the missing pointer is what gets refused.
  CK_ULONG length = 12;
  EXPECT_EQ(fl_->PingPong(nullptr, &length), CKR_FUNCTION_FAILED);
  EXPECT_EQ(fl_->PingPong(eight.data(), nullptr), CKR_FUNCTION_FAILED);
  // Four cases of the table and the two null pointers.
  EXPECT_EQ(TraceLines::Count("PKCS11 - PingPong ... CKR_FUNCTION_FAILED"), 6u) << TraceLines::Dump();
}

TEST_F(Pkcs11VendorTest, ReinitializeKeepsTheCountAndTheSlots) {
  Start();
  // With a count of 2, a reinitialisation that simply started again at 1 would be noticed.
  ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);  // count 2
  TraceLines::Clear();
  EXPECT_EQ(fl_->C_Reinitialize(0), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(Pkcs11GetInitializeCount(), 2u);
  EXPECT_EQ(fl_->C_Reinitialize(slot_), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to reinitialize"), 0u);
  CK_TOKEN_INFO info{};
  // The id found by Start() must still lead to the same token, since callers keep their slot ids
  // across the call.
  EXPECT_EQ(fl_->C_GetTokenInfo(slot_, &info), CKR_OK);
  EXPECT_EQ(std::memcmp(info.label, kLabel, std::strlen(kLabel)), 0);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Reinitialize ... CKR_OK"), 2u) << TraceLines::Dump();
}

TEST_F(Pkcs11VendorTest, HasNewEventAnswersOncePerBatchOfEvents) {
  Open();
  u32 counter = 0;
  // Whatever happened at start-up is taken first.
  fl_->C_HasNewEvent(&counter);
  // The result of the first call is ignored, as start-up may or may not have left events; from
  // here on there must be none.
  EXPECT_EQ(fl_->C_HasNewEvent(&counter), CKR_NO_EVENT);
  ASSERT_EQ(fl_->C_ResetToken(slot_, Bytes(kPin), 4), CKR_OK);
  const u32 before = counter;
  EXPECT_EQ(fl_->C_HasNewEvent(&counter), CKR_OK);
  // The counter carries the caller's position: an answer of CKR_OK has to move it, and passing the
  // moved value back gives CKR_NO_EVENT below.
  EXPECT_NE(counter, before);
  EXPECT_EQ(fl_->C_HasNewEvent(&counter), CKR_NO_EVENT);
  // The counter is read and written: without one the call cannot answer.
  EXPECT_EQ(fl_->C_HasNewEvent(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Pkcs11VendorTest, ResetTokenEmptiesTheTokenAndRaisesItsEvent) {
  Open();
  ASSERT_EQ(fl_->C_Login(session_, CKU_USER, Bytes(kPin), 4), CKR_OK);
  u32 dataClass = CKO_DATA;
  CK_BBOOL yes = 1;
  char label[] = "gone";
  // The lengths are written by hand: 4 for the u32 class, 1 for the flag, and 4 for the label,
  // which leaves out the terminator of the five-byte array.
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &dataClass, 4}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, 4}};
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(fl_->C_CreateObject(session_, templ, 3, &object), CKR_OK);
  // Drops the events so far, so that the comparison after the reset sees the reset's own event and
  // nothing else.
  PendingEvents();

  ASSERT_EQ(fl_->C_ResetToken(slot_, Bytes(kPin), 4), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(PendingEvents(), std::vector<CK_SLOT_ID>{slot_});
  CK_ATTRIBUTE search[] = {{CKA_LABEL, label, 4}};
  CK_OBJECT_HANDLE found[4];
  // Goes in as the room in found and must come back as 0; starting at 4 shows that the call really
  // wrote the result. The search runs in the session opened before the reset.
  CK_ULONG count = 4;
  ASSERT_EQ(fl_->C_FindObjectsInit(session_, search, 1), CKR_OK);
  ASSERT_EQ(fl_->C_FindObjects(session_, found, 4, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  fl_->C_FindObjectsFinal(session_);
}

TEST_F(Pkcs11VendorTest, ResetTokenErrors) {
  Start();
  PendingEvents();
  TraceLines::Clear();
  EXPECT_EQ(fl_->C_ResetToken(4242, Bytes(kPin), 4), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to get slot 4242"), 1u) << TraceLines::Dump();
  // The wrong PIN has the length of the right one, so it is refused for its content.
  EXPECT_EQ(fl_->C_ResetToken(slot_, Bytes("9999"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to reset token"), 1u) << TraceLines::Dump();
  // A failed reset changed nothing: no event.
  EXPECT_TRUE(PendingEvents().empty());
}

// UnlockPIN takes the PUK first, UnblockPIN the new PIN first. Both calls carry the same values,
// and the trace, not the result, shows that the second runs through the first: it leaves UnlockPIN
// lines and none under its own name.
TEST_F(Pkcs11VendorTest, UnblockPinRunsUnlockPinWithThePairsExchanged) {
  Open();
  struct Case {
    const char* name;
    std::function<CK_RV()> call;
  };
  const Case cases[] = {
      {"UnlockPIN", [&] { return fl_->C_UnlockPIN(session_, Bytes("87654321"), 8, Bytes("1357"), 4); }},
      {"UnblockPIN", [&] { return fl_->C_UnblockPIN(session_, Bytes("1357"), 4, Bytes("87654321"), 8); }},
  };
  for (const Case& c : cases) {
    TraceLines::Clear();
    // The soft token keeps no PUK: the unlock reaches it and is refused.
    EXPECT_EQ(c.call(), CKR_FUNCTION_NOT_SUPPORTED) << c.name;
    EXPECT_EQ(TraceLines::Count("PKCS11 - UnlockPIN ..."), 2u) << c.name << "\n" << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("PKCS11 - UnblockPIN"), 0u) << c.name;
    EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to unlock pin"), 1u) << c.name;
  }
  TraceLines::Clear();
  // An unknown session is refused before the token is asked, which is why no "Failed to unlock
  // pin" line may appear for these two calls.
  EXPECT_EQ(fl_->C_UnlockPIN(0x7777, Bytes("puk"), 3, Bytes("1357"), 4), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_UnblockPIN(0x7777, Bytes("1357"), 4, Bytes("puk"), 3), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to get session"), 2u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to unlock pin"), 0u);
}

TEST_F(Pkcs11VendorTest, GenerateChallengeGivesAtMostTheTokensSize) {
  Open();
  struct Case {
    CK_ULONG room;
    CK_ULONG expected;
  };
  // The length that comes back is the smaller of the room and 8. A room of 4 gets a challenge cut
  // to 4 bytes, not CKR_BUFFER_TOO_SMALL.
  for (const Case& c : {Case{100, 8}, Case{8, 8}, Case{4, 4}}) {
    // The filler makes a stray write visible: with a room of 100, the bytes 8 to 99 must still be
    // 0xEE.
    std::vector<u8> buffer(c.room, 0xEE);
    CK_ULONG length = c.room;
    ASSERT_EQ(fl_->C_GenerateChallenge(session_, buffer.data(), &length), CKR_OK) << c.room;
    EXPECT_EQ(length, c.expected) << c.room;
    // Only the challenge is written.
    for (CK_ULONG i = c.expected; i < c.room; ++i) EXPECT_EQ(buffer[i], 0xEE) << c.room;
  }
  // Two challenges differ.
  u8 first[8], second[8];
  // Shared by both calls: the first leaves it at 8, which is the room for the second.
  CK_ULONG length = 8;
  ASSERT_EQ(fl_->C_GenerateChallenge(session_, first, &length), CKR_OK);
  ASSERT_EQ(fl_->C_GenerateChallenge(session_, second, &length), CKR_OK);
  EXPECT_NE(std::memcmp(first, second, 8), 0);
}

TEST_F(Pkcs11VendorTest, GenerateChallengeErrors) {
  Open();
  u8 buffer[8];
  CK_ULONG length = 8;
  EXPECT_EQ(fl_->C_GenerateChallenge(0x7777, buffer, &length), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(length, 8u);
  // No place for the challenge: refused (and, outside the entry's codes, a general error).
  EXPECT_EQ(fl_->C_GenerateChallenge(session_, nullptr, &length), CKR_GENERAL_ERROR);
  EXPECT_EQ(fl_->C_GenerateChallenge(session_, buffer, nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(length, 8u);
}

TEST_F(Pkcs11VendorTest, SetTokenTimeoutSwitchesAndReports) {
  Start();
  // A timeout above zero is traced as active, zero as inactive.
  EXPECT_EQ(fl_->C_SetTokenTimeout(slot_, 30), CKR_OK);
  EXPECT_EQ(fl_->C_SetTokenTimeout(slot_, 0), CKR_OK);
  const std::string id = std::to_string(slot_);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Token timeout active (slot " + id + ")"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("PKCS11 - Token timeout inactive (slot " + id + ")"), 1u);

  TraceLines::Clear();
  EXPECT_EQ(fl_->C_SetTokenTimeout(4242, 1), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to get slot 4242"), 1u) << TraceLines::Dump();
  // Without the words that follow, the search text covers both the active and the inactive line.
  EXPECT_EQ(TraceLines::Count("Token timeout"), 0u);
}

TEST_F(Pkcs11VendorTest, VariablesReachTheCore) {
  Start();
  ASSERT_EQ(fl_->C_SetVariable("vemox-vendor-test", "some value"), CKR_OK);
  char value[64] = {};
  ASSERT_EQ(fl_->C_GetVariable("vemox-vendor-test", value, sizeof value), CKR_OK);
  EXPECT_STREQ(value, "some value");
  ASSERT_EQ(fl_->C_SetVariable("vemox-vendor-test", nullptr), CKR_OK);
  ASSERT_EQ(fl_->C_GetVariable("vemox-vendor-test", value, sizeof value), CKR_OK);
  // The buffer still held "some value", so the empty string was written by the call. A cleared
  // variable answers CKR_OK, unlike the unset one in VariableErrors.
  EXPECT_STREQ(value, "");
  EXPECT_EQ(TraceLines::Count("PKCS11 - SetVariable ... CKR_OK"), 2u) << TraceLines::Dump();
}

TEST_F(Pkcs11VendorTest, VariableErrors) {
  Start();
  char value[64] = "x";
  EXPECT_EQ(fl_->C_GetVariable("VEMOX_VENDOR_TEST_SURELY_UNSET", value, sizeof value), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to get variable"), 1u) << TraceLines::Dump();
  {
    // Changing the environment is offered to local callers only.
    CCallerScope remote;
    // Refused while remote is alive; the closing brace ends that scope before the calls that
    // follow.
    EXPECT_EQ(fl_->C_SetVariable("VEMOX_VENDOR_TEST_SURELY_UNSET", "1"), CKR_FUNCTION_FAILED);
  }
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to set variable"), 1u) << TraceLines::Dump();
  // Still unset: the refused call had no effect.
  EXPECT_EQ(fl_->C_GetVariable("VEMOX_VENDOR_TEST_SURELY_UNSET", value, sizeof value), CKR_FUNCTION_FAILED);

  // A value too long for the buffer tells the caller so.
  ASSERT_EQ(fl_->C_SetVariable("vemox-vendor-test", "a longer value"), CKR_OK);
  TraceLines::Clear();
  // The value has 14 characters and its terminator, far more than the room of 4.
  EXPECT_EQ(fl_->C_GetVariable("vemox-vendor-test", value, 4), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Invalid return code"), 0u) << TraceLines::Dump();
  EXPECT_EQ(fl_->C_SetVariable("vemox-vendor-test", nullptr), CKR_OK);
}

TEST_F(Pkcs11VendorTest, ExternalSlotsNeedTheSupervisor) {
  Start();
  u32 first = 0, count = 0;
  // This build has no smart-card supervisor to place an application-driven reader.
  EXPECT_EQ(fl_->C_AddExternalSlot("reader", &first, &count), CKR_FUNCTION_FAILED);
  // slot_ is a valid id, so the refusal is not about an unknown slot.
  EXPECT_EQ(fl_->C_RemoveExternalSlot(slot_), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to insert external slot"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to remove external slot"), 1u) << TraceLines::Dump();
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(count, 0u);
}

// Neither generator is run; the test compares their addresses. The different return values keep
// the bodies distinct, as a linker that merges identical functions could give both the same
// address.
CK_RV FirstGenerator(CK_MECHANISM_TYPE, const u8*, u32, const u8*, u32, u8*, u32*) { return 1; }
CK_RV SecondGenerator(CK_MECHANISM_TYPE, const u8*, u32, const u8*, u32, u8*, u32*) { return 2; }

TEST_F(Pkcs11VendorTest, ExternalGeneratorsNewestFirst) {
  // Registrations outlive the test, and a destructor also runs when a fatal assertion returns
  // early.
  struct Cleanup {
    ~Cleanup() { HelperPkcs11FreeExternalGenerators(); }
  } cleanup;
  ASSERT_EQ(fl_->C_AddExternalGenerator(kTestMechanism, "first", FirstGenerator), CKR_OK);
  ASSERT_EQ(fl_->C_AddExternalGenerator(kTestMechanism, "second", SecondGenerator), CKR_OK);
  char name[32] = {};
  // Both registrations stay in place for the mechanism; the lookup gives the later one together
  // with its name.
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(kTestMechanism, name, sizeof name), SecondGenerator);
  EXPECT_STREQ(name, "second");
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Added 'first' for mechanism "), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("PKCS11 - AddExternalGenerator ... CKR_OK"), 2u) << TraceLines::Dump();
  // A registration without a generator is refused.
  EXPECT_NE(fl_->C_AddExternalGenerator(kTestMechanism + 1, "none", nullptr), CKR_OK);
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(kTestMechanism + 1, name, sizeof name), nullptr);
}

u32 Protect(const u8*, u32, u8*, u32*) { return 0; }
u32 Unprotect(const u8*, u32, u8*, u32*) { return 0; }

TEST_F(Pkcs11VendorTest, ExternalProtectorIsStoredAndSwitchedOff) {
  // Removes the callbacks on each way out of the test, an early return included.
  struct Cleanup {
    ~Cleanup() { ProtectSetExternalProtector(nullptr, nullptr); }
  } cleanup;
  EXPECT_EQ(fl_->C_AddExternalProtector(Protect, Unprotect), CKR_OK);
  EXPECT_TRUE(ProtectHasExternalProtector());
  // One callback alone is no protector.
  EXPECT_EQ(fl_->C_AddExternalProtector(Protect, nullptr), CKR_OK);
  // Half a pair does more than fail to register: it also switches off the pair set before,
  // although the call answers CKR_OK.
  EXPECT_FALSE(ProtectHasExternalProtector());
  EXPECT_EQ(fl_->C_AddExternalProtector(nullptr, nullptr), CKR_OK);
  EXPECT_FALSE(ProtectHasExternalProtector());
  EXPECT_EQ(TraceLines::Count("PKCS11 - AddExternalProtector ... CKR_OK"), 3u) << TraceLines::Dump();
}

u32 StorageRead(const char*, u8*, u32*) { return 0; }
u32 StorageWrite(const char*, const u8*, u32) { return 0; }

TEST_F(Pkcs11VendorTest, ExternalStorageIsStoredAndSwitchedOff) {
  // The entry works without C_Initialize, so the test goes straight to the process context, where
  // the two pointers are kept.
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  struct Cleanup {
    ProcessContext* ctx;
    // Writes the fields directly, so the cleanup doesn't depend on the entry under test.
    ~Cleanup() {
      ctx->storageRead = nullptr;
      ctx->storageWrite = nullptr;
    }
  } cleanup{ctx};
  EXPECT_EQ(fl_->C_AddExternalStorage(StorageRead, StorageWrite), CKR_OK);
  EXPECT_EQ(ctx->storageRead, StorageRead);
  EXPECT_EQ(ctx->storageWrite, StorageWrite);
  EXPECT_EQ(fl_->C_AddExternalStorage(nullptr, nullptr), CKR_OK);
  EXPECT_EQ(ctx->storageRead, nullptr);
  EXPECT_EQ(ctx->storageWrite, nullptr);
  EXPECT_EQ(TraceLines::Count("PKCS11 - AddExternalStorage ... CKR_OK"), 2u) << TraceLines::Dump();
}

}  // namespace
