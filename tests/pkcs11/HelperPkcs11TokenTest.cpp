// Token identity, version texts, the description objects and the settings
// object of the convenience layer, on the built-in list with a soft token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pkcs11/HelperPkcs11Token.h"

namespace {

// Eight characters, one more than the 8-byte buffer of the label test can hold beside its
// terminator.
constexpr char kLabel[] = "Identity";

// Builds the string from a byte range, so zero bytes are kept and count towards its size.
std::string Bytes(std::initializer_list<u8> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The same version number is written in three ways. The VSC and Virtual Token models show the last
// decimal digit of the minor number, so {5, 13} gives 5.3. CardOS shows two digits, so {5, 3}
// gives 5.03. Other models, and a null one, split the minor number into tens and units: {1, 27}
// gives 1.2.7.
TEST(HelperPkcs11Token, VersionTextsByModelFamily) {
  struct Case {
    const char* model;
    CK_VERSION version;
    const char* separator;
    const char* expected;
  } cases[] = {
      {"VSC", {5, 3}, " ", " 5.3"},       {"Virtual Token", {5, 13}, " ", " 5.3"},
      {"CardOS", {5, 3}, " V", " V5.03"}, {"GemXpresso Pro", {2, 41}, "", "2.41"},
      {"Other", {5, 3}, "-", "-5.0.3"},   {nullptr, {1, 27}, " ", " 1.2.7"},
      {"vsc", {5, 3}, " ", " 5.0.3"},  // families are told apart by case
  };
  for (const Case& c : cases) {
    char text[16] = "untouched";
    ASSERT_TRUE(HelperPkcs11FormatVersion(c.model, c.version, c.separator, text, sizeof text));
    EXPECT_STREQ(text, c.expected);
  }
  char small[8] = "keep";
  // The check reserves six characters beyond the separator whatever the digits are: 2 + 6 = 8 is
  // refused for 8 bytes, while 1 + 6 = 7 is accepted below. A refusal leaves the buffer as it was.
  EXPECT_FALSE(HelperPkcs11FormatVersion("VSC", {5, 3}, " V", small, 8));  // separator + 6 do not fit
  EXPECT_STREQ(small, "keep");
  EXPECT_TRUE(HelperPkcs11FormatVersion("VSC", {5, 3}, " ", small, 8));
  EXPECT_FALSE(HelperPkcs11FormatVersion("VSC", {5, 3}, " ", nullptr, 8));

  char model[20] = "CardOS";
  // The model name already in the buffer also chooses the format, which is why CardOS gets the
  // two-digit 5.03.
  ASSERT_TRUE(HelperPkcs11AppendVersionText(model, sizeof model, " ", {5, 3}));
  EXPECT_STREQ(model, "CardOS 5.03");
  // Eleven characters and the terminator fill the array, so nothing can be appended and the text
  // must stay unchanged.
  char full[12] = "CardOS 5.03";
  EXPECT_FALSE(HelperPkcs11AppendVersionText(full, sizeof full, " ", {5, 3}));
  EXPECT_STREQ(full, "CardOS 5.03");
}

// Two layouts are read. The short one has six bytes: 00 07 00 00 34 12 gives 7 from the front and
// 0x1234 from the last two bytes, low byte first. The long one holds two fields of 02 04 and four
// bytes, high byte first. A second field with another tag still succeeds and counts as 0, but a
// wrong first tag or a length of 11 fails.
TEST(HelperPkcs11Token, UpdateCounterValues) {
  struct Case {
    std::string value;
    CK_RV rv;
    u32 first;
    u32 second;
  } cases[] = {
      {Bytes({0x00, 0x07, 0x00, 0x00, 0x34, 0x12}), CKR_OK, 0x1234, 7},
      {Bytes({0x02, 0x04, 0x01, 0x02, 0x03, 0x04, 0x02, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}), CKR_OK, 0x01020304,
       0x0A0B0C0D},
      {Bytes({0x02, 0x04, 0x00, 0x00, 0x01, 0x00, 0x05, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF}), CKR_OK, 0x100,
       0},
      {Bytes({0x02, 0x04, 0x01, 0x02, 0x03, 0x04, 0x02, 0x04, 0x0A, 0x0B, 0x0C}), CKR_FUNCTION_FAILED, 0, 0},
      {Bytes({0x03, 0x04, 0x01, 0x02, 0x03, 0x04, 0x02, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}), CKR_FUNCTION_FAILED,
       0, 0},
      {Bytes({0x00, 0x07, 0x00, 0x00, 0x34}), CKR_FUNCTION_FAILED, 0, 0},
      {"", CKR_FUNCTION_FAILED, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting at 99 shows that the outputs are set to 0 on failure too, and not merely left
    // alone.
    u32 first = 99, second = 99;
    EXPECT_EQ(HelperPkcs11ParseUpdateCounter(reinterpret_cast<const u8*>(c.value.data()),
                                             static_cast<u32>(c.value.size()), &first, &second),
              c.rv)
        << c.value.size();
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
  EXPECT_EQ(HelperPkcs11ParseUpdateCounter(nullptr, 6, nullptr, nullptr), CKR_FUNCTION_FAILED);
}

// Each helper has to report the missing wrapper in its own way: false, null or 0x190, depending on
// its return type.
TEST(HelperPkcs11Token, WithoutAWrapperEverythingFails) {
  HelperPkcs11RegisterWrapper(nullptr);
  char text[64] = {};
  u8 bytes[32];
  u32 length = sizeof bytes;
  std::vector<std::string> list;
  EXPECT_FALSE(HelperPkcs11GetTokenLabel(100, text, sizeof text, true));
  EXPECT_EQ(HelperPkcs11ReadSerialObject(100, text, sizeof text, nullptr, 0), 0x190u);
  EXPECT_EQ(HelperPkcs11GetAtr(100, bytes, &length), 0x190u);
  EXPECT_EQ(HelperPkcs11GetAtrHex(100), nullptr);
  EXPECT_EQ(HelperPkcs11ReadUpdateCounters(100, &list), 0x190u);
  EXPECT_FALSE(HelperPkcs11ReadTokenSettings(100, false, &list));
  EXPECT_FALSE(HelperPkcs11SetTokenSetting(100, false, "a", "b"));
}

// A wrapper whose object search fails: what was opened, closed and written.
struct BrokenCalls {
  u32 opened = 0;
  u32 closed = 0;
  u32 written = 0;
};
BrokenCalls g_broken;

// Hands out a new handle for each call, 41 for the first, so a session is never 0.
CK_RV BrokenOpen(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  *session = 40 + ++g_broken.opened;
  return CKR_OK;
}
CK_RV BrokenClose(CK_SESSION_HANDLE) {
  ++g_broken.closed;
  return CKR_OK;
}
// The error comes from starting the search. It must be told apart from an empty result, which
// would mean that no object exists yet.
CK_RV BrokenFindInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) { return CKR_DEVICE_ERROR; }
// Reports no objects and success, so a caller that ignored the failed start would believe that the
// token is empty.
CK_RV BrokenFind(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG* count) {
  *count = 0;
  return CKR_OK;
}
CK_RV BrokenFindFinal(CK_SESSION_HANDLE) { return CKR_OK; }
// Counts as a write, as does setting an attribute, so either way of storing settings would be
// noticed.
CK_RV BrokenCreate(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) {
  ++g_broken.written;
  return CKR_OK;
}
CK_RV BrokenSet(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
  ++g_broken.written;
  return CKR_OK;
}

// Changing a setting means reading the stored list, altering it and writing it back. If a failed
// read were taken as an empty list, the write would replace settings that are still on the token.
// So an error has to stop the write, and the session has to be closed on that path as well.
TEST(HelperPkcs11Token, AFailedReadNeverOverwritesAndEverySessionIsClosed) {
  g_broken = BrokenCalls{};
  CK_FUNCTION_LIST list{};
  list.C_OpenSession = BrokenOpen;
  list.C_CloseSession = BrokenClose;
  list.C_FindObjectsInit = BrokenFindInit;
  list.C_FindObjects = BrokenFind;
  list.C_FindObjectsFinal = BrokenFindFinal;
  list.C_CreateObject = BrokenCreate;
  list.C_SetAttributeValue = BrokenSet;
  Pkcs11WrapperCalls calls{&list};
  HelperPkcs11RegisterWrapper(&calls);
  char text[33];
  u8 bytes[32];
  u32 length = sizeof bytes;
  std::vector<std::string> settings{"a", "b"};
  EXPECT_FALSE(HelperPkcs11SetTokenSetting(100, false, "a", "b"));
  EXPECT_FALSE(HelperPkcs11WriteTokenSettings(100, false, settings));
  EXPECT_FALSE(HelperPkcs11GetTokenSetting(100, false, "a", text, sizeof text));
  EXPECT_EQ(HelperPkcs11ReadSerialObject(100, text, sizeof text, nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(HelperPkcs11GetAtr(100, bytes, &length), CKR_DEVICE_ERROR);
  EXPECT_EQ(HelperPkcs11ReadUpdateCounters(100, &settings), CKR_DEVICE_ERROR);
  EXPECT_EQ(HelperPkcs11SetUpdateCounter(100, bytes, 4), CKR_DEVICE_ERROR);
  // The list is a local variable, so the wrapper is unregistered before the checks and before the
  // list goes out of scope.
  HelperPkcs11RegisterWrapper(nullptr);
  EXPECT_EQ(g_broken.written, 0u);
  // Seven helper calls were made, so a call that needs both a read and a write shares one session
  // between them.
  EXPECT_EQ(g_broken.opened, 7u);
  // A session left open on an error path would make the two counts differ.
  EXPECT_EQ(g_broken.closed, g_broken.opened);
}

class HelperPkcs11TokenSoft : public HelperPkcs11SoftFixture {
 protected:
  // The two lines given to the fixture are the source of the PIN type 0x23 and the policy L4U1
  // that the identity test expects.
  HelperPkcs11TokenSoft() : HelperPkcs11SoftFixture(kLabel, "PinType=0x23\nPinPolicy=L4U1\n") {}
};

// Compares the helper's result with the raw token information. The expected texts are built here
// independently of the helper, except for the version suffix.
TEST_F(HelperPkcs11TokenSoft, IdentityFromTheTokenInformation) {
  char label[33] = {}, serial[33] = {}, maker[33] = {}, model[33] = {};
  CK_FLAGS flags = 0;
  Pkcs11PinRecord pin{};
  ASSERT_TRUE(HelperPkcs11GetTokenIdentity(slot_, label, sizeof label, serial, sizeof serial, maker,
                                           sizeof maker, model, sizeof model, &flags, &pin));
  CK_TOKEN_INFO info{};
  ASSERT_EQ(fl_->C_GetTokenInfo(slot_, &info), CKR_OK);
  EXPECT_STREQ(label, kLabel);
  // Token information fields are padded with blanks and have no terminator, so the length 16 is
  // given and the padding is cut. If the field were all blanks, npos + 1 would wrap to 0 and the
  // whole text would be erased.
  std::string expectedSerial(reinterpret_cast<char*>(info.serialNumber), 16);
  expectedSerial.erase(expectedSerial.find_last_not_of(' ') + 1);
  EXPECT_EQ(serial, expectedSerial);
  std::string expectedModel(reinterpret_cast<char*>(info.model), 16);
  expectedModel.erase(expectedModel.find_last_not_of(' ') + 1);
  char version[16];
  ASSERT_TRUE(HelperPkcs11FormatVersion(expectedModel.c_str(), info.hardwareVersion, " ", version, 16));
  // The reported model is the plain model with the hardware version appended, not the bare field
  // of the token information.
  EXPECT_EQ(model, expectedModel + version);
  EXPECT_NE(maker[0], 0);
  EXPECT_EQ(flags, info.flags);
  EXPECT_EQ(pin.minLength, info.ulMinPinLen);
  EXPECT_EQ(pin.maxLength, info.ulMaxPinLen);
  EXPECT_EQ(pin.pinType, 0x23u);
  EXPECT_STREQ(pin.pinPolicy, "L4U1");

  // A filled output is left alone; nothing asked for is fine.
  char given[16] = "given";
  EXPECT_TRUE(HelperPkcs11GetTokenIdentity(slot_, given, sizeof given, nullptr, 0, nullptr, 0, nullptr, 0,
                                           nullptr, nullptr));
  EXPECT_STREQ(given, "given");
  // An unknown slot is an error even when the flags alone are asked for.
  EXPECT_FALSE(
      HelperPkcs11GetTokenIdentity(4321, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &flags, nullptr));
  // The test itself has opened no session, so a count above zero would come from the helper.
  EXPECT_EQ(SessionCount(), 0u);
}

// The label is taken from a TokenLabel data object when there is one, and from the token
// information otherwise. The last argument chooses between the full label and the part before "
// (".
TEST_F(HelperPkcs11TokenSoft, TheLabelObjectWinsAndLabelsAreCutAtTheSuffix) {
  Data("TokenLabel", "Word (more text)");
  char text[33];
  ASSERT_TRUE(HelperPkcs11GetTokenLabel(slot_, text, sizeof text, true));
  EXPECT_STREQ(text, "Word (more text)");
  ASSERT_TRUE(HelperPkcs11GetTokenLabel(slot_, text, sizeof text, false));
  EXPECT_STREQ(text, "Word");
  // A label object that does not fit is not taken.
  char small[8];
  ASSERT_TRUE(HelperPkcs11GetTokenLabel(slot_, small, sizeof small, true));
  EXPECT_STREQ(small, "Identit");
  EXPECT_EQ(HelperPkcs11FindSlotByLabel("Word (more text)"), slot_);
  EXPECT_FALSE(HelperPkcs11GetTokenLabel(slot_, nullptr, 0, true));
}

TEST_F(HelperPkcs11TokenSoft, SerialObject) {
  char serial[33], application[33];
  EXPECT_EQ(HelperPkcs11ReadSerialObject(slot_, serial, sizeof serial, application, sizeof application),
            CKR_FUNCTION_FAILED);  // none
  // The handle is kept so that this object can be destroyed once a second one exists.
  const CK_OBJECT_HANDLE object = Data("TokenSerialNumber", "SN0042", true, "PIV-App");
  ASSERT_EQ(HelperPkcs11ReadSerialObject(slot_, serial, sizeof serial, application, sizeof application),
            CKR_OK);
  EXPECT_STREQ(serial, "SN0042");
  EXPECT_STREQ(application, "PIV-App");
  // Either output may be left out by passing null and a size of 0.
  EXPECT_EQ(HelperPkcs11ReadSerialObject(slot_, nullptr, 0, application, sizeof application), CKR_OK);
  EXPECT_EQ(HelperPkcs11ReadSerialObject(slot_, serial, sizeof serial, nullptr, 0), CKR_OK);
  // The terminator counts: "SN0042" needs 7 bytes, and "PIV-App" in the next check needs 8, so
  // both sizes are one too small.
  EXPECT_EQ(HelperPkcs11ReadSerialObject(slot_, serial, 6, nullptr, 0), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(HelperPkcs11ReadSerialObject(slot_, serial, sizeof serial, application, 7), CKR_BUFFER_TOO_SMALL);

  // A soft token's serial number is its token information's, object or not.
  char fromInfo[33];
  ASSERT_TRUE(HelperPkcs11GetTokenSerial(slot_, fromInfo, sizeof fromInfo));
  EXPECT_STRNE(fromInfo, "SN0042");

  // A second serial object makes the answer ambiguous, which is reported as a failure and not
  // settled by taking one of them. Once the first is destroyed the remaining one is read again.
  Data("TokenSerialNumber", "SN0043");
  EXPECT_EQ(HelperPkcs11ReadSerialObject(slot_, serial, sizeof serial, nullptr, 0), CKR_FUNCTION_FAILED);
  ASSERT_EQ(fl_->C_DestroyObject(Session(), object), CKR_OK);
  ASSERT_EQ(HelperPkcs11ReadSerialObject(slot_, serial, sizeof serial, application, sizeof application),
            CKR_OK);
  EXPECT_STREQ(serial, "SN0043");
  // The buffer still held "PIV-App"; an object without an application text must clear it.
  EXPECT_STREQ(application, "");
  EXPECT_EQ(SessionCount(), 1u);  // only the test's own
}

// The ATR is read from a data object, as raw bytes or as hex text. The comparison helper gives
// true when no ATR can be read, so true does not prove that one is there.
TEST_F(HelperPkcs11TokenSoft, AtrObject) {
  u8 atr[32];
  u32 length = sizeof atr;
  EXPECT_EQ(HelperPkcs11GetAtr(slot_, atr, &length), CKR_FUNCTION_FAILED);
  EXPECT_EQ(HelperPkcs11GetAtrHex(slot_), nullptr);
  const u8 stored[] = {0x3B, 0x8F, 0x80, 0x01, 0xAB};
  EXPECT_TRUE(HelperPkcs11AtrEquals(slot_, stored, sizeof stored));  // unreadable counts as equal
  // Only an unmodifiable object counts.
  Data("ATR", Bytes({0x11}), true);
  EXPECT_EQ(HelperPkcs11GetAtr(slot_, atr, &length), CKR_FUNCTION_FAILED);
  // The modifiable object stays on the token beside this one, so the reads below also show that it
  // is passed over and does not make the search ambiguous.
  Data("ATR", std::string(reinterpret_cast<const char*>(stored), sizeof stored), false);

  // The length is both input and output: it brings the room in the buffer and returns the number
  // of bytes written, so it has to be set again before each call.
  length = sizeof atr;
  ASSERT_EQ(HelperPkcs11GetAtr(slot_, atr, &length), CKR_OK);
  ASSERT_EQ(length, sizeof stored);
  EXPECT_EQ(std::memcmp(atr, stored, length), 0);
  // The stored ATR has five bytes, one more than the room offered.
  length = 4;
  EXPECT_EQ(HelperPkcs11GetAtr(slot_, atr, &length), CKR_BUFFER_TOO_SMALL);
  // The text is upper-case hex, two digits per byte, in memory that the caller releases with free.
  char* hex = HelperPkcs11GetAtrHex(slot_);
  ASSERT_NE(hex, nullptr);
  EXPECT_STREQ(hex, "3B8F8001AB");
  std::free(hex);
  EXPECT_TRUE(HelperPkcs11AtrEquals(slot_, stored, sizeof stored));
  // The first four bytes agree, but a different length is enough to make the values unequal.
  EXPECT_FALSE(HelperPkcs11AtrEquals(slot_, stored, 4));
  const u8 other[] = {0x3B, 0x8F, 0x80, 0x01, 0xAC};
  EXPECT_FALSE(HelperPkcs11AtrEquals(slot_, other, sizeof other));
  EXPECT_EQ(HelperPkcs11GetAtr(slot_, atr, nullptr), CKR_ARGUMENTS_BAD);
}

// A soft token keeps its own counter in the long form.
TEST_F(HelperPkcs11TokenSoft, UpdateCounterObjects) {
  std::vector<std::string> counters;
  ASSERT_EQ(HelperPkcs11ReadUpdateCounters(slot_, &counters), CKR_OK);
  ASSERT_EQ(counters.size(), 1u);
  // The list holds hex text: 24 digits are the 12 bytes of the long form, and 0204 is the start of
  // its first field.
  ASSERT_EQ(counters[0].size(), 24u);
  EXPECT_EQ(counters[0].substr(0, 4), "0204");

  // The two fields hold 0x00000102 and 9, high byte first, which are the numbers that the value
  // call returns below.
  const std::string next = Bytes({0x02, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x04, 0x00, 0x00, 0x00, 0x09});
  ASSERT_EQ(HelperPkcs11SetUpdateCounter(slot_, reinterpret_cast<const u8*>(next.data()), 12), CKR_OK);
  u8 value[16];
  u32 length = sizeof value;
  ASSERT_EQ(HelperPkcs11GetUpdateCounter(slot_, value, &length), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length), next);
  u32 a = 0, b = 0;
  ASSERT_EQ(HelperPkcs11GetUpdateCounterValues(slot_, &a, &b), CKR_OK);
  EXPECT_EQ(a, 0x102u);
  EXPECT_EQ(b, 9u);

  // The trace callback is process-wide, so the former one is kept and put back right after the
  // call under test.
  TraceOutputCallback saved = TraceGetCallback();
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  EXPECT_TRUE(TraceIsMessageOn());
  // Six bytes would be a valid short form for the parser, but this token's counter has twelve, and
  // a value of that size is refused before anything is written.
  EXPECT_EQ(HelperPkcs11SetUpdateCounter(slot_, value, 6), CKR_FUNCTION_FAILED);
  TraceSetCallback(saved);
  EXPECT_EQ(TraceLines::Count("Helper - Bad size of update counter"), 1u) << TraceLines::Dump();
  // The failed call must not have touched the object, so the old twelve bytes are read back.
  length = sizeof value;
  ASSERT_EQ(HelperPkcs11GetUpdateCounter(slot_, value, &length), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length), next);

  // One byte less than the counter needs.
  length = 11;
  EXPECT_EQ(HelperPkcs11GetUpdateCounter(slot_, value, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(HelperPkcs11GetUpdateCounter(slot_, value, nullptr), CKR_ARGUMENTS_BAD);
  // Objects that are not modifiable are no counters.
  Data("UpdateCount", Bytes({0xAB, 0xCD}), false);
  ASSERT_EQ(HelperPkcs11ReadUpdateCounters(slot_, &counters), CKR_OK);
  EXPECT_EQ(counters.size(), 1u);
  EXPECT_EQ(SessionCount(), 1u);
}

// The settings object as stored: its value and its count.
struct StoredSettings {
  std::string value;
  // More than one would mean that a write added an object where it should have replaced the value.
  u32 objects = 0;
};

class HelperPkcs11TokenSettings : public HelperPkcs11TokenSoft {
 protected:
  // Looks the object up through the function list and not through the helper, so the tests see the
  // bytes and the privacy flag as they are stored.
  StoredSettings Stored(bool isPrivate) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = 1, priv = isPrivate ? 1 : 0;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, 4},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &priv, 1},
                        {CKA_APPLICATION, const_cast<char*>("Vemox"), 5},
                        {CKA_LABEL, nullptr, 0}};
    StoredSettings out;
    EXPECT_EQ(fl_->C_FindObjectsInit(Session(), t, 5), CKR_OK);
    // There is room for more than one handle, so that a duplicate object shows in the count.
    CK_OBJECT_HANDLE objects[4];
    CK_ULONG count = 0;
    EXPECT_EQ(fl_->C_FindObjects(Session(), objects, 4, &count), CKR_OK);
    // The search is ended before the value is read, and a session can hold just one active search,
    // so the next call could not start otherwise.
    EXPECT_EQ(fl_->C_FindObjectsFinal(Session()), CKR_OK);
    out.objects = count;
    if (count) out.value = Value(objects[0]);
    return out;
  }
  std::string Get(bool isPrivate, const char* name) {
    char value[64];
    return HelperPkcs11GetTokenSetting(slot_, isPrivate, name, value, sizeof value) ? value : "<none>";
  }
};

TEST_F(HelperPkcs11TokenSettings, SetGetAndRemovePairs) {
  std::vector<std::string> list;
  EXPECT_FALSE(HelperPkcs11ReadTokenSettings(slot_, false, &list));  // no object yet
  EXPECT_EQ(Get(false, "Color"), "<none>");

  ASSERT_TRUE(HelperPkcs11SetTokenSetting(slot_, false, "Color", "blue"));
  ASSERT_TRUE(HelperPkcs11SetTokenSetting(slot_, false, "Shape", "round"));
  // Setting a name again removes the old pair and appends the new one, which is why Color comes
  // after Shape in the list below.
  ASSERT_TRUE(HelperPkcs11SetTokenSetting(slot_, false, "Color", "green"));
  EXPECT_EQ(Get(false, "Color"), "green");
  EXPECT_EQ(Get(false, "Shape"), "round");
  // Names are told apart by case.
  EXPECT_EQ(Get(false, "color"), "<none>");
  ASSERT_TRUE(HelperPkcs11ReadTokenSettings(slot_, false, &list));
  EXPECT_EQ(list, (std::vector<std::string>{"Shape", "round", "Color", "green"}));

  StoredSettings stored = Stored(false);
  EXPECT_EQ(stored.objects, 1u);
  // One 0x00 opens the value, then each pair is 0x00, name, 0x00, value, 0x00. The sum is 1 + 13 +
  // 13 = 27 bytes. The length must be given because the text contains zeros.
  const std::string expected = std::string("\0\0Shape\0round\0\0Color\0green\0", 27);
  // The 27 bytes are filled up with zeros to a block of 64.
  ASSERT_EQ(stored.value.size(), 64u);
  EXPECT_EQ(stored.value.substr(0, expected.size()), expected);
  EXPECT_EQ(stored.value.find_first_not_of('\0', expected.size()), std::string::npos);

  // An empty value removes the pair; the value stays a multiple of 64 bytes.
  ASSERT_TRUE(HelperPkcs11SetTokenSetting(slot_, false, "Shape", ""));
  // Removing a name that is not there succeeds, and null works like an empty value.
  ASSERT_TRUE(HelperPkcs11SetTokenSetting(slot_, false, "Missing", nullptr));
  EXPECT_EQ(Get(false, "Shape"), "<none>");
  EXPECT_EQ(Get(false, "Color"), "green");
  stored = Stored(false);
  EXPECT_EQ(stored.objects, 1u);
  EXPECT_EQ(stored.value.size() % 64, 0u);

  // A value that does not fit the caller's room is not copied.
  char small[5];
  // "green" needs six bytes with its terminator, and the array has five.
  EXPECT_FALSE(HelperPkcs11GetTokenSetting(slot_, false, "Color", small, sizeof small));
  // An empty name cannot be stored, because in the stored form it marks the start of the padding.
  EXPECT_FALSE(HelperPkcs11SetTokenSetting(slot_, false, "", "x"));
  EXPECT_EQ(SessionCount(), 1u);
}

TEST_F(HelperPkcs11TokenSettings, LongListsPadToBlocksAndPrivateIsApart) {
  const std::string longValue(100, 'v');
  ASSERT_TRUE(HelperPkcs11SetTokenSetting(slot_, false, "Long", longValue.c_str()));
  // 1 + (1 + 4 + 1 + 100 + 1) = 108 bytes, which go up to the next multiple of 64.
  EXPECT_EQ(Stored(false).value.size(), 128u);
  Session();  // logged in: the private object is in sight
  ASSERT_TRUE(HelperPkcs11SetTokenSetting(slot_, true, "Secret", "s1"));
  EXPECT_EQ(Get(true, "Secret"), "s1");
  EXPECT_EQ(Get(false, "Secret"), "<none>");
  EXPECT_EQ(Get(true, "Long"), "<none>");
  EXPECT_EQ(Stored(true).objects, 1u);
  EXPECT_EQ(Stored(false).objects, 1u);
  std::vector<std::string> list;
  ASSERT_TRUE(HelperPkcs11ReadTokenSettings(slot_, false, &list));
  // The list alternates names and values, so two entries are one pair and the private setting is
  // not among them.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], longValue);
}

TEST_F(HelperPkcs11TokenSettings, StoredValuesAreParsedSafely) {
  // A value that is not a whole list is refused, so that no write can
  // lose what it holds.
  struct Case {
    std::string value;
    // False means that the value is refused as a whole: even the pairs before the damage are not
    // returned.
    bool read;
    std::vector<std::string> expected;
  } cases[] = {
      // Trailing blanks of names and values are cut.
      {std::string("\0\0Name  \0Value \0", 16), true, {"Name", "Value"}},
      {std::string("\0\0", 2), true, {}},
      // No terminator after the value.
      {std::string("\0\0A\0B\0\0Name\0Val", 15), false, {}},
      // Not beginning with 0x00.
      {std::string("X\0A\0B\0", 6), false, {}},
      // An empty name begins the padding: nothing but zeros may follow.
      {std::string("\0\0\0B\0\0C\0D\0", 10), false, {}},
      {std::string("\0\0A\0B\0\0C\0", 9), false, {}},
  };
  // Storing a first setting through the helper creates an object with the attributes it looks for,
  // and the search then finds its handle. The lambda uses EXPECT checks because the ASSERT macros
  // return without a value and would not compile in a function that returns one; the check behind
  // it stops the test if nothing was found.
  const CK_OBJECT_HANDLE object = [this] {
    EXPECT_TRUE(HelperPkcs11SetTokenSetting(slot_, false, "Seed", "1"));
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, 4},
                        {CKA_APPLICATION, const_cast<char*>("Vemox"), 5},
                        {CKA_LABEL, nullptr, 0}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(fl_->C_FindObjectsInit(Session(), t, 3), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjects(Session(), &found, 1, &count), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjectsFinal(Session()), CKR_OK);
    return found;
  }();
  ASSERT_NE(object, 0u);
  for (const Case& c : cases) {
    // The attribute's pointer is not const although the call just reads from it, hence the cast.
    CK_ATTRIBUTE a{CKA_VALUE, const_cast<char*>(c.value.data()), static_cast<CK_ULONG>(c.value.size())};
    // Replaces the raw value behind the helper's back, so forms that the helper would not write
    // itself can be tested.
    ASSERT_EQ(fl_->C_SetAttributeValue(Session(), object, &a, 1), CKR_OK);
    std::vector<std::string> list;
    EXPECT_EQ(HelperPkcs11ReadTokenSettings(slot_, false, &list), c.read) << c.value.size();
    EXPECT_EQ(list, c.expected) << c.value.size();
    if (!c.read) {
      // A write has to read the list first, so a value that cannot be parsed blocks it and the
      // stored bytes are not replaced.
      EXPECT_FALSE(HelperPkcs11SetTokenSetting(slot_, false, "New", "x")) << c.value.size();
    }
  }
}

}  // namespace
