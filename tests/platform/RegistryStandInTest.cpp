/*
 * Exercises the platform registry calls against hive files kept under a test root. The fixture
 * owns that root and the handles its helpers open, and the tests write through one handle and read
 * back through another, or through the hive file itself. The earlier tests cover sizes, name case,
 * enumeration order, access rights, deletion and typed reads. The later ones go below the calls:
 * they look at the hive text, replace the file by rename to force a fresh read, and let threads
 * and a second process write to one key at once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "system/OsTestRoot.h"

namespace {

// Widens one char to one UTF-16 unit, which gives the right text only for ASCII input.
std::u16string U(const char* ascii) { return std::u16string(ascii, ascii + std::strlen(ascii)); }

// Returns the text as registry data, closing zero included: "hello" gives (5 + 1) * 2 = 12 bytes.
// Copying the extra unit is valid because c_str() ends in a zero.
std::vector<u8> Bytes(const std::u16string& text) {
  std::vector<u8> data((text.size() + 1) * 2, 0);
  std::memcpy(data.data(), text.c_str(), data.size());
  return data;
}

// Collects the handles that the helpers open, so a test can stop at a failed ASSERT without
// leaking them. A handle obtained by a direct call has to be pushed to open_ or closed by the
// test.
class RegistryStandIn : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the handles are closed while root_ still exists.
  void TearDown() override {
    for (OsHandle h : open_) PlatformRegCloseKey(h);
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one. A caller that cannot go on without the key checks it itself.
  OsHandle Create(OsHandle root, const char16_t* path, u32 access = kWinKeyAllAccess) {
    OsHandle key = nullptr;
    EXPECT_EQ(PlatformRegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key, nullptr), 0);
    open_.push_back(key);
    return key;
  }
  // Also serves for opens that must fail: the caller passes the error code as expected, and a key
  // left null is not recorded for closing.
  OsHandle Open(OsHandle root, const char16_t* path, u32 access, i32 expected = 0) {
    OsHandle key = nullptr;
    EXPECT_EQ(PlatformRegOpenKeyExW(root, path, 0, access, &key), expected);
    if (key) open_.push_back(key);
    return key;
  }
  // The type only labels the data. The bytes are the same UTF-16 text with its zero, whether
  // stored as a plain, expandable or multi string.
  i32 SetText(OsHandle key, const char16_t* name, const std::u16string& text, u32 type = kWinRegSz) {
    std::vector<u8> data = Bytes(text);
    return PlatformRegSetValueExW(key, name, 0, type, data.data(), static_cast<u32>(data.size()));
  }
  // Stores the four bytes as they lie in memory, which on a little-endian machine makes 1 the
  // bytes 01 00 00 00.
  i32 SetDword(OsHandle key, const char16_t* name, u32 value) {
    return PlatformRegSetValueExW(key, name, 0, kWinRegDword, reinterpret_cast<const u8*>(&value), 4);
  }
  std::string HivePath(OsHandle root) {
    char path[4096];
    EXPECT_TRUE(PlatformRegistryHivePath(root, path, sizeof path));
    return path;
  }

  OsTestRoot root_;
  std::vector<OsHandle> open_;
};

// Sizes are both input and output: the capacity goes in, and the length used or needed comes out.
// Each variable must therefore be set again before it is reused as a capacity.
TEST_F(RegistryStandIn, TwoCallSizeRuleOfQueryAndEnumeration) {
  OsHandle key = Create(kWinHkeyCurrentUser, u"Software\\Sizes");
  ASSERT_EQ(SetText(key, u"Name", u"hello"), 0);
  u32 type = 0, size = 0;
  ASSERT_EQ(PlatformRegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, kWinRegSz);
  EXPECT_EQ(size, 12u);  // five characters and the zero, UTF-16
  // One byte short, 11 instead of 12, so the call has to fail and still report the full size.
  std::vector<u8> small(size - 1, 0xAA);
  u32 smallSize = static_cast<u32>(small.size());
  EXPECT_EQ(PlatformRegQueryValueExW(key, u"Name", nullptr, &type, small.data(), &smallSize),
            kWinErrorRegMoreData);
  EXPECT_EQ(smallSize, 12u);
  std::vector<u8> data(size);
  ASSERT_EQ(PlatformRegQueryValueExW(key, u"Name", nullptr, &type, data.data(), &size), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data.data())), u"hello");

  char16_t name[16];
  u32 units = 4;  // "Name" needs five with its zero
  EXPECT_EQ(PlatformRegEnumValueW(key, 0, name, &units, nullptr, &type, nullptr, nullptr),
            kWinErrorRegMoreData);
  // The failed call may have changed units, so the capacity is stated anew.
  units = 16;
  u32 dataSize = 0;
  ASSERT_EQ(PlatformRegEnumValueW(key, 0, name, &units, nullptr, &type, nullptr, &dataSize), 0);
  // The two results count differently: the name length is in UTF-16 units without its zero, the
  // data size in bytes with it. "Name" gives 4, and "hello" gives 12.
  EXPECT_EQ(units, 4u);
  EXPECT_EQ(std::u16string(name), u"Name");
  EXPECT_EQ(dataSize, 12u);
  units = 16;
  EXPECT_EQ(PlatformRegEnumValueW(key, 1, name, &units, nullptr, &type, nullptr, nullptr),
            kWinErrorRegNoMoreItems);
  EXPECT_EQ(PlatformRegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size),
            kWinErrorRegFileNotFound);
}

TEST_F(RegistryStandIn, NamesAreCaseInsensitiveAndKeepTheirCase) {
  // The escape is U+00C4, a capital A with diaeresis, so folding has to reach beyond ASCII. A hex
  // escape takes in every hex digit that follows, and it ends here only because "p" is not one.
  OsHandle key = Create(kWinHkeyLocalMachine, u"Software\\MixedCase\\\x00C4pfel");
  ASSERT_EQ(SetDword(key, u"Value", 1), 0);
  ASSERT_EQ(SetDword(key, u"VALUE", 2), 0);  // the same value
  // Every part of the path differs in case from the one created, including U+00E4 for U+00C4.
  OsHandle again = Open(kWinHkeyLocalMachine, u"SOFTWARE\\mixedcase\\\x00E4PFEL", kWinKeyRead);
  ASSERT_NE(again, nullptr);
  u32 type = 0, value = 0, size = 4;
  ASSERT_EQ(PlatformRegQueryValueExW(again, u"value", nullptr, &type, reinterpret_cast<u8*>(&value), &size),
            0);
  // The second write replaced the data of the first, although the two names were spelled
  // differently.
  EXPECT_EQ(value, 2u);
  u32 values = 0;
  ASSERT_EQ(PlatformRegQueryInfoKeyW(again, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                     nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(values, 1u);
  char16_t name[32];
  u32 units = 32;
  ASSERT_EQ(PlatformRegEnumValueW(again, 0, name, &units, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name), u"Value");  // the first spelling stays
  OsHandle parent = Open(kWinHkeyLocalMachine, u"software\\MIXEDCASE", kWinKeyRead);
  units = 32;
  // The key name comes back as it was created, not as the later open spelled it.
  ASSERT_EQ(PlatformRegEnumKeyExW(parent, 0, name, &units, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name), u"\x00C4pfel");
}

// Subkeys and values follow different orders: subkeys come back sorted, values in the order they
// were first set.
TEST_F(RegistryStandIn, EnumerationIsSortedAndInfoCountsMatch) {
  OsHandle key = Create(kWinHkeyCurrentUser, u"Software\\Enum");
  // Created out of order and relative to key, so the sorted result below cannot come from the
  // order of creation.
  for (const char16_t* child : {u"beta", u"Alpha", u"gamma"}) Create(key, child);
  ASSERT_EQ(SetText(key, u"z", u"last but first set"), 0);
  ASSERT_EQ(SetText(key, u"a", u"x"), 0);
  std::vector<std::u16string> names;
  char16_t name[64];
  for (u32 i = 0;; ++i) {
    // Reset on each pass, since the call overwrites it with the length of the name just returned.
    u32 units = 64;
    i32 rc = PlatformRegEnumKeyExW(key, i, name, &units, nullptr, nullptr, nullptr, nullptr);
    if (rc == kWinErrorRegNoMoreItems) break;
    ASSERT_EQ(rc, 0);
    names.emplace_back(name, units);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
  u32 subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(PlatformRegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values,
                                     &maxName, &maxData, nullptr, nullptr),
            0);
  EXPECT_EQ(subkeys, 3u);
  // Name lengths leave out the zero: "Alpha" and "gamma" have five units each.
  EXPECT_EQ(maxSub, 5u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 1u);
  // Data lengths are bytes with the zero: "last but first set" has 18 characters, so (18 + 1) * 2
  // = 38.
  EXPECT_EQ(maxData, 38u);
  u32 units = 64;
  ASSERT_EQ(PlatformRegEnumValueW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name), u"z");  // values keep the order they were set in
}

// Rights belong to the handle, not to the key: the same key is opened with several access masks,
// and each handle is held to its own.
TEST_F(RegistryStandIn, ReadOnlyHandleRefusesEveryWrite) {
  OsHandle writable = Create(kWinHkeyCurrentUser, u"Software\\Guarded");
  ASSERT_EQ(SetDword(writable, u"Kept", 7), 0);
  Create(writable, u"Child");
  OsHandle reader = Open(kWinHkeyCurrentUser, u"Software\\Guarded", kWinKeyRead);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(SetDword(reader, u"Kept", 8), kWinErrorRegAccessDenied);
  EXPECT_EQ(PlatformRegDeleteValueW(reader, u"Kept"), kWinErrorRegAccessDenied);
  EXPECT_EQ(PlatformRegDeleteKeyW(reader, u"Child"), kWinErrorRegAccessDenied);
  OsHandle created = nullptr;
  // Creating a new subkey counts as a write to the parent, so the mask asked for the new key does
  // not help, and the output handle stays null.
  EXPECT_EQ(
      PlatformRegCreateKeyExW(reader, u"New", 0, nullptr, 0, kWinKeyAllAccess, nullptr, &created, nullptr),
      kWinErrorRegAccessDenied);
  EXPECT_EQ(created, nullptr);
  // An existing subkey may still be opened through it.
  u32 disposition = 0;
  ASSERT_EQ(
      PlatformRegCreateKeyExW(reader, u"Child", 0, nullptr, 0, kWinKeyRead, nullptr, &created, &disposition),
      0);
  // Opened without the helper, so it is handed to the fixture here for closing.
  open_.push_back(created);
  EXPECT_EQ(disposition, kWinRegOpenedExistingKey);
  // A handle for values only cannot enumerate subkeys, and the reverse.
  OsHandle valuesOnly = Open(kWinHkeyCurrentUser, u"Software\\Guarded", kWinKeyQueryValue);
  char16_t name[16];
  u32 units = 16;
  EXPECT_EQ(PlatformRegEnumKeyExW(valuesOnly, 0, name, &units, nullptr, nullptr, nullptr, nullptr),
            kWinErrorRegAccessDenied);
  OsHandle keysOnly = Open(kWinHkeyCurrentUser, u"Software\\Guarded", kWinKeyEnumerateSubKeys);
  u32 size = 0;
  EXPECT_EQ(PlatformRegQueryValueExW(keysOnly, u"Kept", nullptr, nullptr, nullptr, &size),
            kWinErrorRegAccessDenied);

  // Reading the value back shows that the refused write and delete had no effect: it is still 7,
  // not 8.
  u32 value = 0;
  size = 4;
  ASSERT_EQ(PlatformRegQueryValueExW(reader, u"Kept", nullptr, nullptr, reinterpret_cast<u8*>(&value), &size),
            0);
  EXPECT_EQ(value, 7u);
}

TEST_F(RegistryStandIn, DeletingKeysFollowsTheWindowsRules) {
  // Creates the missing parent Tree along with Leaf, and the deletions below depend on both.
  OsHandle key = Create(kWinHkeyCurrentUser, u"Software\\Tree\\Leaf");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(PlatformRegDeleteKeyW(kWinHkeyCurrentUser, u"Software\\Tree"),
            kWinErrorRegAccessDenied);  // has a subkey
  EXPECT_EQ(PlatformRegDeleteKeyW(kWinHkeyCurrentUser, u"Software\\Missing"), kWinErrorRegFileNotFound);
  EXPECT_EQ(PlatformRegDeleteKeyW(kWinHkeyCurrentUser, u"Software\\Tree\\Leaf"), 0);
  EXPECT_EQ(SetDword(key, u"x", 1), kWinErrorRegKeyDeleted);  // its handle outlives it
  // Tree can go now that Leaf is deleted. The handle still open on Leaf does not hold it back.
  EXPECT_EQ(PlatformRegDeleteKeyW(kWinHkeyCurrentUser, u"Software\\Tree"), 0);
  Open(kWinHkeyCurrentUser, u"Software\\Tree", kWinKeyRead, kWinErrorRegFileNotFound);
  EXPECT_EQ(PlatformRegDeleteKeyW(kWinHkeyCurrentUser, u""), kWinErrorRegAccessDenied);  // a root stays

  // Paths that are malformed rather than absent: a leading backslash, and an empty part between
  // two backslashes. They must give a different error from a key that is not found.
  struct BadPath {
    const char16_t* path;
    i32 result;
  } const cases[] = {{u"\\Software", kWinErrorRegBadPathname},
                     {u"Software\\\\Tree", kWinErrorRegBadPathname}};
  for (const BadPath& c : cases) Open(kWinHkeyCurrentUser, c.path, kWinKeyRead, c.result);
  EXPECT_EQ(PlatformRegCloseKey(reinterpret_cast<OsHandle>(0x4242)), kWinErrorRegInvalidHandle);
}

// This call does more than the plain query: it filters by type, adds a missing closing zero and
// expands variables.
TEST_F(RegistryStandIn, GetValueChecksTypesTerminatesAndExpands) {
  OsHandle key = Create(kWinHkeyCurrentUser, u"Software\\Get");
  std::u16string raw = u"abc";  // stored without its zero
  // Six bytes are the three characters alone. The SetText helper is avoided because it would add
  // the zero.
  ASSERT_EQ(PlatformRegSetValueExW(key, u"Bare", 0, kWinRegSz, reinterpret_cast<const u8*>(raw.data()), 6),
            0);
  // Has to stay in scope until the expanding read below, which takes its text from this variable.
  // The other name in the string is meant to be unset.
  ScopedVariable variable("VEMOX_REG_TEST", "value");
  ASSERT_EQ(SetText(key, u"Expand", u"<%VEMOX_REG_TEST%><%VEMOX_UNSET_NAME%>", kWinRegExpandSz), 0);
  ASSERT_EQ(SetDword(key, u"Number", 5), 0);

  u32 type = 0, size = 0;
  ASSERT_EQ(PlatformRegGetValueW(kWinHkeyCurrentUser, u"Software\\Get", u"Bare", kWinRrfRtRegSz, &type,
                                 nullptr, &size),
            0);
  EXPECT_EQ(size, 8u);  // the zero comes with it
  char16_t text[64];
  size = sizeof text;
  // An expandable string passes the filter for plain strings because it is expanded first, and the
  // type reported is then the plain one. A null subkey reads from key itself. The unset variable
  // stays in the text with its percent signs.
  ASSERT_EQ(PlatformRegGetValueW(key, nullptr, u"Expand", kWinRrfRtRegSz, &type, text, &size), 0);
  EXPECT_EQ(type, kWinRegSz);
  EXPECT_EQ(std::u16string(text), u"<value><%VEMOX_UNSET_NAME%>");
  size = sizeof text;
  // Without expansion the stored type is reported, so the filter has to admit more than plain
  // strings.
  ASSERT_EQ(PlatformRegGetValueW(key, nullptr, u"Expand", kWinRrfRtAny | kWinRrfNoExpand, &type, text, &size),
            0);
  EXPECT_EQ(type, kWinRegExpandSz);
  size = sizeof text;
  EXPECT_EQ(PlatformRegGetValueW(key, nullptr, u"Number", kWinRrfRtRegSz, &type, text, &size),
            kWinErrorRegUnsupportedType);
  // A zero mask admits no type at all and is rejected as a bad argument, not as a type mismatch.
  EXPECT_EQ(PlatformRegGetValueW(key, nullptr, u"Number", 0, &type, text, &size),
            kWinErrorRegInvalidParameter);
}

// Writes the same path and value name under two roots, then checks where each hive lies.
TEST_F(RegistryStandIn, HivesAreSeparateFilesInTheirRoots) {
  OsHandle user = Create(kWinHkeyCurrentUser, u"Software\\Where");
  OsHandle machine = Create(kWinHkeyLocalMachine, u"Software\\Where");
  ASSERT_EQ(SetDword(user, u"v", 1), 0);
  ASSERT_EQ(SetDword(machine, u"v", 2), 0);
  std::string userHive = HivePath(kWinHkeyCurrentUser), machineHive = HivePath(kWinHkeyLocalMachine);
  EXPECT_EQ(machineHive, root_.Path("registry/HKLM.hive"));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The rest of the user's path is left open.
  EXPECT_EQ(userHive.rfind(root_.Path("users/"), 0), 0u) << userHive;
  EXPECT_TRUE(OsTestRoot::Exists(userHive));
  EXPECT_TRUE(OsTestRoot::Exists(machineHive));
  // Asking for a hive's path does not create the file.
  EXPECT_FALSE(OsTestRoot::Exists(HivePath(kWinHkeyUsers)));  // nothing written there
  EXPECT_FALSE(PlatformRegistryHivePath(reinterpret_cast<OsHandle>(0x10), nullptr, 0));
}

// Checks the hive format from both sides: the text that is written, then the values parsed back
// from a file put in its place.
TEST_F(RegistryStandIn, HiveFileRoundTripsEveryTypeAndOddName) {
  // The name holds a space, a hyphen, a percent sign and two characters beyond Latin, so it tests
  // both escaping and UTF-8.
  OsHandle key = Create(kWinHkeyLocalMachine, u"Software\\Odd name-with %\\\x65E5\x672C");
  ASSERT_EQ(SetText(key, u"", u"default"), 0);
  ASSERT_EQ(SetText(key, u"-", u"dash"), 0);
  ASSERT_EQ(SetText(key, u"with space\\and\nline", u"x"), 0);
  // The explicit length keeps the inner zeros, where a plain constructor would stop after "a".
  // These 4 units and the zero added by SetText make the 10 bytes expected below.
  ASSERT_EQ(SetText(key, u"list", std::u16string(u"a\0b\0", 4), kWinRegMultiSz), 0);
  // Eight different bytes, so a swapped or lost byte would show.
  u64 big = 0x1122334455667788ULL;
  ASSERT_EQ(PlatformRegSetValueExW(key, u"q", 0, kWinRegQword, reinterpret_cast<const u8*>(&big), 8), 0);
  ASSERT_EQ(PlatformRegSetValueExW(key, u"empty", 0, kWinRegBinary, nullptr, 0), 0);
  std::string hive = HivePath(kWinHkeyLocalMachine);
  std::string text = OsTestRoot::ReadText(hive);
  EXPECT_EQ(text.rfind("vemox-hive 1\n", 0), 0u);
  // A value record holds the name, the type number and the data in hex. "d" is 0x0064, stored low
  // byte first as 6400. The hyphen is escaped as %2D, its ASCII code.
  EXPECT_NE(text.find("\nV %2D 1 6400610073006800000"), std::string::npos) << text;
  // Space separates fields and a newline ends a record, so both must be escaped inside a name.
  EXPECT_NE(text.find("\nV with%20space%5Cand%0Aline 1 "), std::string::npos) << text;

  // The same text under a new file identity is read back from the file.
  OsTestRoot::WriteText(hive + ".copy", text);
  ASSERT_EQ(rename((hive + ".copy").c_str(), hive.c_str()), 0);
  OsHandle again = Open(kWinHkeyLocalMachine, u"software\\odd NAME-with %\\\x65E5\x672C", kWinKeyRead);
  u32 type = 0, size = 8;
  u64 read = 0;
  ASSERT_EQ(PlatformRegQueryValueExW(again, u"Q", nullptr, &type, reinterpret_cast<u8*>(&read), &size), 0);
  EXPECT_EQ(read, big);
  size = 0;
  ASSERT_EQ(PlatformRegQueryValueExW(again, u"list", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, kWinRegMultiSz);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(PlatformRegQueryValueExW(again, u"empty", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  char16_t value[32];
  size = sizeof value;
  // A null name reads the default value, the one set above under the empty name.
  ASSERT_EQ(PlatformRegQueryValueExW(again, nullptr, nullptr, &type, reinterpret_cast<u8*>(value), &size), 0);
  EXPECT_EQ(std::u16string(value), u"default");
  size = sizeof value;
  ASSERT_EQ(PlatformRegQueryValueExW(again, u"-", nullptr, &type, reinterpret_cast<u8*>(value), &size), 0);
  EXPECT_EQ(std::u16string(value), u"dash");
}

// Each bad text must make reads and writes fail and leave the file byte for byte as it was, so
// that it can still be repaired.
TEST_F(RegistryStandIn, CorruptHiveIsRefusedAndNeverOverwritten) {
  // The end line counts the records before it: two keys and one value make 3. That lets a reader
  // notice a file that was cut short.
  const std::string valid = "vemox-hive 1\nK \\ - 0\nK Software - 0\nV v 4 01000000\nend 3\n";
  const char* const corrupt[] = {
      "",
      "garbage\n",
      "vemox-hive 1\nK \\ - 0\nK Software - 0\nV v 4 01000000\n",         // no end line
      "vemox-hive 1\nK \\ - 0\nK Software - 0\nV v 4 01000000\nend 3",    // cut before the line end
      "vemox-hive 1\nK \\ - 0\nK Software - 0\nV v 4 01000000\nend 4\n",  // wrong count
      "vemox-hive 1\nK \\ - 0\nK Software - 0\nV v 4 0100000\nend 3\n",   // odd hex
      "vemox-hive 1\nK \\ - 0\nK Software - 0\nV v 4 01zz0000\nend 3\n",  // not hex
      "vemox-hive 1\nK \\ - 0\nK A\\B - 0\nend 2\n",                      // parent missing
      "vemox-hive 1\nK \\ - 0\nK a - 0\nK A - 0\nend 3\n",                // key twice
      "vemox-hive 1\nK \\ - 0\nV v 4 00\nV V 4 00\nend 3\n",              // value twice
      "vemox-hive 1\nK \\ - 0\nK %C3%28 - 0\nend 2\n",                    // not UTF-8
      "vemox-hive 1\nK \\ - 0\nK a%2 - 0\nend 2\n",                       // cut escape
      "vemox-hive 1\nK \\ - 0\nK a b - 0\nend 2\n",                       // too many fields
      "vemox-hive 1\nK \\ - 0\nV v 99999999999 00\nend 2\n",              // type too large
      "vemox-hive 2\nK \\ - 0\nend 1\n",                                  // other version
      "vemox-hive 1\nK Software - 0\nend 1\n",                            // no root record
  };
  std::string hive = HivePath(kWinHkeyLocalMachine);
  // Nothing has been written in this root yet, so the directory for the hive does not exist and is
  // made by hand.
  ASSERT_EQ(mkdir(root_.Path("registry").c_str(), 0755), 0);
  OsTestRoot::WriteText(hive, valid);
  // Opened while the hive is valid and kept through the loop, so the writes below show that an old
  // handle also notices the replaced file.
  OsHandle key = Open(kWinHkeyLocalMachine, u"Software", kWinKeyAllAccess);
  ASSERT_NE(key, nullptr);
  for (const char* text : corrupt) {
    SCOPED_TRACE(text);
    // A new file each time, as a writer would leave it.
    OsTestRoot::WriteText(hive + ".new", text);
    ASSERT_EQ(rename((hive + ".new").c_str(), hive.c_str()), 0);
    OsHandle probe = nullptr;
    EXPECT_EQ(PlatformRegOpenKeyExW(kWinHkeyLocalMachine, u"Software", 0, kWinKeyRead, &probe),
              kWinErrorRegCorrupt);
    EXPECT_EQ(SetDword(key, u"w", 1), kWinErrorRegCorrupt);
    EXPECT_EQ(PlatformRegDeleteKeyW(kWinHkeyLocalMachine, u"Software"), kWinErrorRegCorrupt);
    // For the first entry this means an empty file stays empty: it counts as damaged, not as a new
    // hive.
    EXPECT_EQ(OsTestRoot::ReadText(hive), text);
  }
  // Mended by hand, the hive works again.
  OsTestRoot::WriteText(hive + ".new", valid);
  ASSERT_EQ(rename((hive + ".new").c_str(), hive.c_str()), 0);
  // The handle opened before the damage works again without being reopened.
  EXPECT_EQ(SetDword(key, u"w", 1), 0);
}

// Four writers, two threads and two processes, add distinct names to one key. An update that
// worked from a stale copy of the hive would drop another writer's values.
TEST_F(RegistryStandIn, ConcurrentWritersLoseNothing) {
  constexpr int kEach = 40;
  OsHandle key = Create(kWinHkeyCurrentUser, u"Software\\Concurrent");
  ASSERT_NE(key, nullptr);
  // Returns a count of failures instead of asserting, because a gtest failure recorded in the
  // forked child would not reach the parent. Each writer opens a handle of its own.
  auto writer = [](const char* prefix) {
    OsHandle own = nullptr;
    PlatformRegCreateKeyExW(kWinHkeyCurrentUser, u"Software\\Concurrent", 0, nullptr, 0, kWinKeyAllAccess,
                            nullptr, &own, nullptr);
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      std::u16string name = U(prefix) + U(std::to_string(i).c_str());
      u32 value = static_cast<u32>(i);
      if (PlatformRegSetValueExW(own, name.c_str(), 0, kWinRegDword, reinterpret_cast<const u8*>(&value),
                                 4) != 0) {
        ++failures;
      }
    }
    PlatformRegCloseKey(own);
    return failures;
  };
  // One slot per thread, read only after both joins, so no lock is needed.
  int threadFailures[2] = {0, 0};
  std::thread a([&] { threadFailures[0] = writer("threadA"); });
  std::thread b([&] { threadFailures[1] = writer("threadB"); });
  a.join();
  b.join();
  EXPECT_EQ(threadFailures[0] + threadFailures[1], 0);

  // A second process writes at the same time as this one.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the fixture's teardown and the rest of the test
  // run. Its exit status carries the result.
  if (child == 0) _exit(writer("child") == 0 ? 0 : 1);
  EXPECT_EQ(writer("parent"), 0);
  int status = 0;
  // The child has to finish before the values are counted below.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  u32 values = 0;
  ASSERT_EQ(PlatformRegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                     nullptr, nullptr, nullptr, nullptr),
            0);
  // Four writers with 40 names each make 160, and the prefixes keep the names apart.
  EXPECT_EQ(values, 4u * kEach);
  for (const char* prefix : {"threadA", "threadB", "child", "parent"}) {
    std::u16string name = U(prefix) + U(std::to_string(kEach - 1).c_str());
    u32 value = 0, size = 4;
    EXPECT_EQ(
        PlatformRegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<u8*>(&value), &size),
        0);
    EXPECT_EQ(value, static_cast<u32>(kEach - 1));
  }
}

}  // namespace
