// The base's token initialisation from the "init" script, the "reset"
// content and card numbers, against a card that records what it is asked.
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "profiles/Profile.h"
#include "profiles/ProfileScriptTestSupport.h"

namespace {

// The base with the PIN formatting and token reset of its neighbours
// replaced by recorders.
class ScriptProfile : public CProfile {
 public:
  // The same pointer goes to the base and into the `card` member, so what the base does on the
  // card and what the overrides below record end up in one call list, in true order. There is no
  // cache (nullptr).
  explicit ScriptProfile(RecordingCard* card) : CProfile(card, nullptr), card(card) {}
  // The mode becomes part of the recorded line, so a test sees which formatting was asked for:
  // "prepare-pin 0" in every run here. The answer comes from prepareResult, which a test sets to
  // make this step fail.
  CK_RV PreparePin(u32 mode, PinRef*) override {
    card->calls.push_back("prepare-pin " + std::to_string(mode));
    return prepareResult;
  }
  // It is recorded on the card although it is a step of the profile, so its place between
  // "reset-card" and the first "create" can be compared.
  CK_RV ResetToken(PinRef*) override {
    card->calls.push_back("reset-token");
    return resetResult;
  }
  RecordingCard* card;
  CK_RV prepareResult = CKR_OK;
  CK_RV resetResult = CKR_OK;
};

// Walks from the last digit to the first and doubles every second one, taking 9 off a result above
// 9; the sum must be a multiple of ten. "18" gives 8 + 2 = 10 and passes. An empty text sums to 0
// and passes too, so callers also check the length or AllDigits.
bool LuhnValid(const std::string& digits) {
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return sum % 10 == 0;
}

// The test for empty text is needed because all_of is true for an empty range.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class ProfileScriptTest : public ProfileTestRoot {
 protected:
  // The base's SetUp comes first, as it prepares the context and the trace collection. The default
  // PIN has eight bytes, the length at which the officer PIN can serve as the PUK of new PIN
  // objects.
  void SetUp() override {
    ProfileTestRoot::SetUp();
    so_.kind = kPinKindOfficer;
    SetPin("12345678");
  }

  // The length is taken from the string and not from a terminator, so a zero byte inside the PIN
  // counts as part of it. The value must fit into so_.value, and bytes beyond the new length keep
  // what an earlier PIN left there.
  void SetPin(const std::string& value) {
    so_.length = static_cast<u32>(value.size());
    std::memcpy(so_.value, value.data(), value.size());
  }
  // Stores the script as the "init" variable and runs the whole token initialisation. The label
  // matters as well: it names the section the script is run under, "Token" unless a test passes
  // another. `bytes` backs the label without a terminator and has to live until InitToken returns.
  CK_RV Init(const std::string& script, const std::string& label = "Token") {
    variables_.Set("init", script);
    std::vector<u8> bytes(label.begin(), label.end());
    const ByteString text{static_cast<u32>(bytes.size()), bytes.data()};
    return profile_.InitToken(&so_, &text);
  }
  // The card calls that change or select something, without the run's
  // framing.
  std::vector<std::string> Work() const {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of a call, so these are prefixes: "create"
    // covers create-df, create-ef and create-pin, and "select" also covers select-aid. Lines such
    // as "prepare-pin", "reset-card", "erase" and "activate" drop out.
    for (const std::string& call : card_.calls) {
      if (call.rfind("create", 0) == 0 || call.rfind("write", 0) == 0 || call.rfind("select", 0) == 0 ||
          call.rfind("verify", 0) == 0) {
        out.push_back(call);
      }
    }
    return out;
  }

  // The order of the members is fixed by their use: the card takes the reader's address and the
  // profile takes the card's. Destruction runs backwards, so the profile goes first and the
  // variables stay registered until the end.
  ScopedVariables variables_;
  CountingReader reader_;
  RecordingCard card_{&reader_};
  ScriptProfile profile_{&card_};
  PinRef so_{};
};

// Each item of the script is run alone and compared with the calls it causes. Files that are
// created or written are selected afterwards, directories and PIN objects are not. An AID item
// selects the application first and then uses the short path 5015.
TEST_F(ProfileScriptTest, EntriesBecomeCardOperations) {
  card_.aids.insert("A000000063504B43532D3135");
  struct Case {
    const char* item;
    std::vector<std::string> work;
  };
  // The rules become five access bytes. SO gives 80, ALW gives FF, NEV or a missing rule gives 00,
  // and names in one rule are combined: PIN1 PIN2 is 01 | 02 = 03, PIN3 SO is 04 | 80 = 84. ALW
  // together with NEV ends as 00. For SEC the fourth rule lands in the last byte, hence
  // 0101010001. Four empty rules followed by data mean an update of the file, while "EF:4" without
  // either still creates one.
  const Case cases[] = {
      // The third rule of a directory goes to byte 3.
      {"3F005015=DF:auto:SO:SO:PIN1:NEV", {"create-df 3F005015 size 0 access 8080000100 data -"}},
      {"AID:A000000063504B43532D3135:5015=EF:auto:ALW:SO:SO:NEV",
       {"select-aid A000000063504B43532D3135", "create-ef 5015 size 0 access FF80800000 data -",
        "select 5015"}},
      // An update is padded with its last byte up to the size.
      {"3F0050154401=EF:32:::::0102",
       {"write 3F0050154401 0102" + ToHexUpper(Bytes(30, 0x02)), "select 3F0050154401"}},
      {"3f00501a=ef:all:PIN1 PIN2:PIN3 SO:pin4:ALW NEV:0x0A0B",
       {"create-ef 3F00501A size 4294967295 access 0384000000 data 0A0B", "select 3F00501A"}},
      {"3F005015AAAA=SEC:8:PIN1:PIN1:PIN1:PIN1:31323334",
       {"create-pin 3F005015AAAA size 8 access 0101010001 data 31323334"}},
      {"3F0050154402=EF:4",
       {"create-ef 3F0050154402 size 4 access 0000000000 data -", "select 3F0050154402"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    card_.calls.clear();
    EXPECT_EQ(Init(c.item), CKR_OK);
    EXPECT_EQ(Work(), c.work);
  }
  // The trace is not cleared between the cases, so a count of one holds for the whole table.
  EXPECT_EQ(TraceLines::Count("Profile - Update file '3F0050154401=EF:32:::::0102'"), 1u);
  EXPECT_EQ(TraceLines::Count("Profile - Create file '3F005015=DF:auto:SO:SO:PIN1:NEV'"), 1u);
}

// The complete call list is compared here, including order: PIN formatting, card reset, optional
// erasing, the entries, activation.
TEST_F(ProfileScriptTest, RunFraming) {
  struct Case {
    std::string script;
    std::vector<std::string> calls;
  };
  // At most one erasing step runs. With Reset=1 and Erase=1 together only "reset-token" appears;
  // Erase=1 alone gives "erase" and Erase=2 gives "erase-keys".
  const Case cases[] = {
      {"3F005015=DF",
       {"prepare-pin 0", "reset-card", "create-df 3F005015 size 0 access 0000000000 data -", "activate"}},
      {"Reset=1;Erase=1;3F005015=DF",
       {"prepare-pin 0", "reset-card", "reset-token", "create-df 3F005015 size 0 access 0000000000 data -",
        "activate"}},
      {"Erase=1;3F005015=DF",
       {"prepare-pin 0", "reset-card", "erase", "create-df 3F005015 size 0 access 0000000000 data -",
        "activate"}},
      {"Erase=2;3F005015=DF",
       {"prepare-pin 0", "reset-card", "erase-keys", "create-df 3F005015 size 0 access 0000000000 data -",
        "activate"}},
      // Keys other than entries are passed over.
      {"Label=x;5015=EF;3F005015=DF",
       {"prepare-pin 0", "reset-card", "create-df 3F005015 size 0 access 0000000000 data -", "activate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    card_.calls.clear();
    EXPECT_EQ(Init(c.script), CKR_OK);
    EXPECT_EQ(card_.calls, c.calls);
  }
  // Without a PIN kind nothing is formatted.
  so_.kind = 0;
  card_.calls.clear();
  EXPECT_EQ(Init("3F005015=DF"), CKR_OK);
  EXPECT_EQ(card_.calls.front(), "reset-card");
}

// Three ways of erasing, each made to fail: the token reset through resetResult, the other two
// through the card's failure table. The run must still return CKR_OK and create its directory.
TEST_F(ProfileScriptTest, ErasingFailuresDoNotStopTheRun) {
  card_.failures["erase"] = CKR_DEVICE_ERROR;
  card_.failures["erase-keys"] = CKR_DEVICE_ERROR;
  profile_.resetResult = CKR_DEVICE_ERROR;
  for (const char* script : {"Reset=1;3F005015=DF", "Erase=1;3F005015=DF", "Erase=2;3F005015=DF"}) {
    SCOPED_TRACE(script);
    card_.calls.clear();
    EXPECT_EQ(Init(script), CKR_OK);
    EXPECT_EQ(card_.Calls("create-df").size(), 1u);
  }
  // The lines add up over the three scripts, so one of each shows that every script reached its
  // own erasing step.
  EXPECT_EQ(TraceLines::Count("Profile - Failed to reset all files, will try to continue."), 1u);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to delete all files, will try to continue."), 1u);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to delete all keys, will try to continue."), 1u);
}

// SimpleErase turns the fifth access byte into FF and leaves the other four as the rules made
// them: 8080000100 becomes 80800001FF.
TEST_F(ProfileScriptTest, SimpleEraseOpensTheLastAccessByte) {
  EXPECT_EQ(Init("SimpleErase=1;3F005015=DF:auto:SO:SO:PIN1:NEV;3F0050151234=EF:10:ALW:SO:SO:NEV"), CKR_OK);
  EXPECT_EQ(card_.Calls("create"),
            (std::vector<std::string>{"create-df 3F005015 size 0 access 80800001FF data -",
                                      "create-ef 3F0050151234 size 10 access FF808000FF data -"}));
}

// The first PIN object has SO in its first two rules, so its directory is selected and the officer
// PIN verified again before the next entry. The second has PIN1 there and SO only in the third
// rule, and no verification follows.
TEST_F(ProfileScriptTest, PinObjectChangedByTheOfficerVerifiesItAgain) {
  EXPECT_EQ(Init("3F005015=DF:auto:SO:SO:SO:NEV;3F0050150001=SEC:8:SO:SO:SO:NEV:3132333435363738;"
                 "3F0050150002=SEC:8:PIN1:PIN1:SO:NEV:31323334"),
            CKR_OK);
  EXPECT_EQ(Work(), (std::vector<std::string>{
                        "create-df 3F005015 size 0 access 8080008000 data -",
                        "create-pin 3F0050150001 size 8 access 8080800000 data 3132333435363738",
                        "select 3F005015",
                        "verify 128",
                        "create-pin 3F0050150002 size 8 access 0101800000 data 31323334",
                    }));
}

// Three sources are tried in order: the "puk" variable, then an officer PIN of eight bytes, then
// random digits. The variable is set, then emptied, to step down from one to the next.
TEST_F(ProfileScriptTest, PukOfNewPinObjects) {
  const char* script = "3F0050150001=SEC:8:SO:SO:SO:NEV:31323334";
  variables_.Set("puk", "87654321");
  EXPECT_EQ(Init(script), CKR_OK);
  EXPECT_EQ(card_.puk, "87654321");

  variables_.Set("puk", "");
  SetPin("11223344");
  EXPECT_EQ(Init(script), CKR_OK);
  EXPECT_EQ(card_.puk, "11223344");

  // Not an eight-byte officer PIN: random digits with a check digit.
  std::string withZero = "1234";
  // The zero byte is appended on its own because a string built from a literal would end at it,
  // and "\0678" would be read as the octal escape \067 followed by 8. The result has eight bytes.
  withZero += '\0';
  withZero += "678";
  // The first PIN fails by its length of six, the second has the right length but a zero byte
  // inside.
  for (const std::string& pin : {std::string("123456"), withZero}) {
    SetPin(pin);
    EXPECT_EQ(Init(script), CKR_OK);
    // The length is checked separately because LuhnValid also accepts an empty text.
    EXPECT_EQ(card_.puk.size(), 8u);
    EXPECT_TRUE(AllDigits(card_.puk)) << card_.puk;
    EXPECT_TRUE(LuhnValid(card_.puk)) << card_.puk;
  }
}

// RunInitScript is called directly so that its two results can be examined: the section name and
// the items stored under it.
TEST_F(ProfileScriptTest, SectionNamedAfterTheLabel) {
  CConfig config;
  // The configuration starts empty; the items found below come from the script.
  ASSERT_TRUE(config.OpenMemory("", 0, true));
  variables_.Set("init", "3F005015=DF;Reset=1");
  const std::string label = "My Token        ";
  std::vector<u8> bytes(label.begin(), label.end());
  const ByteString text{static_cast<u32>(bytes.size()), bytes.data()};
  char section[64];
  ASSERT_EQ(profile_.RunInitScript(&text, section, sizeof section, &config), CKR_OK);
  // Trailing blanks of the label are cut and the blank inside becomes a hyphen.
  EXPECT_STREQ(section, "My-Token");
  EXPECT_EQ(ValueOf(&config, "My-Token", "3F005015"), "DF");
  EXPECT_EQ(ValueOf(&config, "My-Token", "Reset"), "1");
  // The label must leave room in the buffer.
  EXPECT_EQ(profile_.RunInitScript(&text, section, 8, &config), CKR_FUNCTION_FAILED);

  // An empty script leaves no section behind, which is an error for a label other than "Default".
  EXPECT_EQ(Init("", "Two Words"), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("Profile - Section 'Two-Words' not found"), 1u);
}

TEST_F(ProfileScriptTest, EmptyScriptErasesOnlyTheDefaultToken) {
  EXPECT_EQ(Init("", "Default"), CKR_OK);
  EXPECT_EQ(card_.calls, (std::vector<std::string>{"prepare-pin 0", "reset-card", "erase", "activate"}));
  // A failing erase is the result of the run here, unlike Erase=1 in a script, where the run goes
  // on.
  card_.failures["erase"] = CKR_DEVICE_ERROR;
  EXPECT_EQ(Init("", "Default"), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to delete all files"), 1u);
}

// An entry that fails stops the run: what came before it stays created, what follows is not
// reached.
TEST_F(ProfileScriptTest, FailuresEndTheRun) {
  struct Case {
    std::string script;
    CK_RV rv;
    const char* line;
    size_t created;  // objects created before the run ended
  };
  // Text that cannot be converted (a path with XY, the size 12x, data or an AID with an odd number
  // of digits) ends with CKR_FUNCTION_FAILED. KEY and PIN pass the conversion and fail on creation
  // with CKR_DEVICE_ERROR. The last AID is well formed, but `aids` is empty, so the card refuses
  // to select it.
  const Case cases[] = {
      {"3F005015=DF;3F00XY=EF;3F005016=DF", CKR_FUNCTION_FAILED, "Profile - Failed to convert '3F00XY=EF'",
       1},
      {"3F005015=DF;3F005016=EF:12x;3F005017=DF", CKR_FUNCTION_FAILED, "Profile - Failed to convert", 1},
      {"3F005015=DF;3F005016=EF:4:ALW:ALW:ALW:ALW:0102F", CKR_FUNCTION_FAILED, "Profile - Failed to convert",
       1},
      {"3F005015=DF;3F005016=KEY:auto;3F005017=DF", CKR_DEVICE_ERROR, "Profile - Failed to create file", 1},
      {"3F005015=DF;3F005016=PIN;3F005017=DF", CKR_DEVICE_ERROR, "Profile - Failed to create file", 1},
      {"AID:A0000000635:5015=EF", CKR_FUNCTION_FAILED, "Profile - Failed to convert", 0},
      {"AID:A000000063:5015=EF", CKR_DEVICE_ERROR, "Profile - Failed to convert", 0},  // not selected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    card_.calls.clear();
    // Several cases produce the same message, so the count of one needs a fresh trace each time.
    TraceLines::Clear();
    EXPECT_EQ(Init(c.script), c.rv);
    EXPECT_EQ(TraceLines::Count(c.line), 1u) << TraceLines::Dump();
    EXPECT_EQ(card_.Calls("create").size(), c.created);
    // The application is activated even after a failed entry.
    EXPECT_EQ(card_.calls.back(), "activate");
  }
  // The card's own error code reaches the caller unchanged. The call list still holds the last
  // case of the table, which created nothing, so the single create-df belongs to this run.
  card_.failures["create-ef"] = CKR_DEVICE_MEMORY_CARD;
  EXPECT_EQ(Init("3F005015=DF;3F0050151234=EF:16;3F005016=DF"), CKR_DEVICE_MEMORY_CARD);
  EXPECT_EQ(card_.Calls("create-df").size(), 1u);
}

// Both runs end before the card is touched: neither "reset-card" nor "activate" follows the PIN
// formatting.
TEST_F(ProfileScriptTest, PreparationFailures) {
  profile_.prepareResult = CKR_PIN_LEN_RANGE;
  EXPECT_EQ(Init("3F005015=DF"), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to format pin"), 1u);
  EXPECT_EQ(card_.calls, std::vector<std::string>{"prepare-pin 0"});

  profile_.prepareResult = CKR_OK;
  card_.calls.clear();
  // A removed variable differs from an empty one: the lookup itself fails and no configuration can
  // be opened. InitToken is called directly because Init would set the variable again.
  variables_.Remove("init");
  std::vector<u8> bytes{'T'};
  const ByteString label{1, bytes.data()};
  EXPECT_EQ(profile_.InitToken(&so_, &label), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("Profile - Failed open profile configuration"), 1u);
  EXPECT_EQ(card_.calls, std::vector<std::string>{"prepare-pin 0"});
}

// The first value has 23 characters, more than the limit of 16. It is reported and skipped, and
// the run still succeeds. "EF:all:::::01" has 13 and passes, and its size "all" then fills the
// update only up to the limit: sixteen bytes of 01.
TEST_F(ProfileScriptTest, ValuesBeyondTheBlobSize) {
  ctx_->settings.maxBlobSize = 16;
  EXPECT_EQ(Init("3F005015=DF:auto:ALW:ALW:ALW:ALW;3F005016=DF;3F0050154401=EF:all:::::01"), CKR_OK);
  EXPECT_EQ(TraceLines::Count("Profile - Data too big (3F005015)"), 1u);
  EXPECT_EQ(Work(), (std::vector<std::string>{"create-df 3F005016 size 0 access 0000000000 data -",
                                              "write 3F0050154401 " + ToHexUpper(Bytes(16, 0x01)),
                                              "select 3F0050154401"}));
}

TEST_F(ProfileScriptTest, RedirectRunsTheNamedSectionOnceAndALoopEndsWithAnError) {
  // Every section holds the same items: the redirected run meets its own
  // redirect again and passes it over, then the outer run goes on.
  EXPECT_EQ(Init("3F005015=DF;Redirect=Other Name;3F005016=DF"), CKR_OK);
  EXPECT_EQ(TraceLines::Count("Profile - Redirect to 'Other-Name' passed over (the section runs already)"), 1u);
  // The outer run creates 5015, the redirected run creates 5015 and 5016, and then the outer run
  // creates its 5016.
  EXPECT_EQ(card_.Calls("create-df"),
            (std::vector<std::string>{"create-df 3F005015 size 0 access 0000000000 data -",
                                      "create-df 3F005015 size 0 access 0000000000 data -",
                                      "create-df 3F005016 size 0 access 0000000000 data -",
                                      "create-df 3F005016 size 0 access 0000000000 data -"}));

  // A redirect back to the section that was run first never ends.
  TraceLines::Clear();
  card_.calls.clear();
  // Init uses the label "Token", so the redirect names the section being run. It stands first in
  // the script, so nothing has been created when the error ends the run.
  EXPECT_EQ(Init("Redirect=Token;3F005015=DF"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("Profile - Redirect to 'Token' comes back to a section already run"), 1u);
  EXPECT_TRUE(card_.Calls("create").empty());
  // An empty redirect is passed over.
  EXPECT_EQ(Init("Redirect=;3F005015=DF"), CKR_OK);
}

TEST_F(ProfileScriptTest, Base64Script) {
  const std::string plain = "3F005015=DF:auto:SO:SO:PIN1:NEV;3F0050151234=EF:10:ALW:SO:SO:NEV";
  // The encoded text belongs to the caller and is released with std::free once it has been copied.
  char* encoded = Base64Encode(plain.data(), static_cast<u32>(plain.size()));
  ASSERT_NE(encoded, nullptr);
  std::string text = encoded;
  std::free(encoded);
  // The line break falls between two groups of four characters and must not disturb the decoding.
  text.insert(16, "\r\n");
  EXPECT_EQ(Init(text), CKR_OK);
  EXPECT_EQ(card_.Calls("create"),
            (std::vector<std::string>{"create-df 3F005015 size 0 access 8080000100 data -",
                                      "create-ef 3F0050151234 size 10 access FF80800000 data -"}));
  // Text that only looks like Base64 in part stays as it is.
  card_.calls.clear();
  EXPECT_EQ(Init("3F005015=DF;\r\n3F005016=DF\r\n;"), CKR_OK);
  EXPECT_EQ(card_.Calls("create").size(), 2u);
}

// The "reset" variable holds items separated by commas, and files are looked up by id or by path.
// Upper and lower case hex digits match: 3f004401 is found for the path 3F 00 44 01.
TEST_F(ProfileScriptTest, ResetContent) {
  variables_.Set("reset", "5032=0102,3f004401=0x0A0B0C,name=some text,delete=3F005015|3F004401");
  u8 buffer[8];
  ByteString out{sizeof buffer, buffer};
  // Two bytes of content are filled up with the given 0xFF to the eight bytes of room.
  ASSERT_TRUE(profile_.ReadFileById(0x5032, &out, 0xFF));
  EXPECT_EQ(out.length, 8u);
  EXPECT_EQ(Bytes(buffer, buffer + 8), Hex("0102FFFFFFFFFFFF"));

  const u8 path[] = {0x3F, 0x00, 0x44, 0x01};
  const ByteString file{sizeof path, const_cast<u8*>(path)};
  // The length is the room on entry and the size on return, so it is set again before each call.
  out.length = 4;
  ASSERT_TRUE(profile_.ReadFile(&file, &out, 0x00));
  EXPECT_EQ(Bytes(buffer, buffer + 4), Hex("0A0B0C00"));

  out.length = 2;
  EXPECT_FALSE(profile_.ReadFile(&file, &out, 0x00));  // does not fit
  out.length = 8;
  EXPECT_FALSE(profile_.ReadFileById(0x5033, &out, 0x00));

  char text[16];
  ByteString words{sizeof text, reinterpret_cast<u8*>(text)};
  ASSERT_TRUE(profile_.RunScriptCommand("name", &words, 0, false));
  // The length leaves out the terminator, but the room must include it: nine characters need ten
  // bytes, so the second call with 9 fails.
  EXPECT_EQ(words.length, 9u);
  EXPECT_STREQ(text, "some text");
  words.length = 9;
  EXPECT_FALSE(profile_.RunScriptCommand("name", &words, 0, false));  // no room for the end

  profile_.DeleteFileCommand();
  EXPECT_EQ(card_.Calls("delete"), (std::vector<std::string>{"delete 3F005015", "delete 3F004401"}));
  EXPECT_EQ(TraceLines::Count("Profile - Delete file '3F005015'"), 1u);

  // Without reset content nothing is read or deleted.
  variables_.Set("reset", "");
  card_.calls.clear();
  out.length = 8;
  EXPECT_FALSE(profile_.ReadFileById(0x5032, &out, 0xFF));
  profile_.DeleteFileCommand();
  EXPECT_TRUE(card_.calls.empty());
}

// The first entry has 18 digits; 15 are kept, and the odd last one is dropped, which leaves the
// seven bytes 3F0050154401AB. The entry "zz" is reported and passed over, so 3F00 is still
// deleted, but 3F005016 lies behind the empty entry.
TEST_F(ProfileScriptTest, DeleteListEntries) {
  variables_.Set("reset", "delete=3F0050154401ABCDEF|zz|3F00||3F005016");
  profile_.DeleteFileCommand();
  // Fifteen characters of each path are used; an empty one ends the list.
  EXPECT_EQ(card_.Calls("delete"), (std::vector<std::string>{"delete 3F0050154401AB", "delete 3F00"}));
  EXPECT_EQ(TraceLines::Count("Profile - Bad file path 'zz'"), 1u);
}

TEST_F(ProfileScriptTest, CardNumbers) {
  char text[20];
  // One less than the 14 digits of a number.
  u32 capacity = 13;
  EXPECT_FALSE(GenerateCardNumber(text, &capacity));
  for (u32 room : {14u, 20u}) {
    // The filler shows whether a terminator was written: with room for 20 there is a zero after
    // the digits, with exactly 14 the next byte stays untouched.
    std::memset(text, 'x', sizeof text);
    capacity = room;
    ASSERT_TRUE(GenerateCardNumber(text, &capacity));
    EXPECT_EQ(capacity, 14u);
    const std::string number(text, 14);
    EXPECT_EQ(number.substr(0, 4), "0104");
    EXPECT_TRUE(AllDigits(number)) << number;
    // The check digit covers the ten digits after the prefix 0104, not the prefix itself.
    EXPECT_TRUE(LuhnValid(number.substr(4))) << number;
    EXPECT_EQ(text[14], room > 14 ? '\0' : 'x');
  }
}

}  // namespace
