// The data protection stand-in: round trips in both scopes, the key files
// and their checks, and clean failures for changed blobs, the wrong key, the
// wrong scope and the wrong user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/DataProtection.h"
#include "system/OsError.h"
#include "system/OsTestRoot.h"

namespace {

// Each test seals text into a blob with Seal and turns it back with Open, then damages the blob,
// the key file or the caller's identity in between. Both helpers fold failure into their return
// value, so tests compare plain results: Seal gives an empty vector, Open gives the error number
// as text. The key files are reached through root_, which gtest builds anew with the fixture for
// every test. Several tests take another path, or are skipped, when not run as root.
class DataProtectionTest : public ::testing::Test {
 protected:
  // Looks up the effective user, the same identity the tests compare with the file's owner. With
  // no account entry the name part stays empty.
  std::string UserKeyPath() const {
    struct passwd* pw = getpwuid(geteuid());
    return root_.Path(std::string("users/") + (pw ? pw->pw_name : "") + "/dataprotection.key");
  }
  std::string MachineKeyPath() const { return root_.Path("dataprotection-machine.key"); }

  // An empty result can only mean failure: even empty text gives a blob of 33 bytes.
  static std::vector<u8> Seal(const std::string& text, u32 flags) {
    u8* out = nullptr;
    u32 n = 0;
    if (!PlatformCryptProtectData(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()),
                                  flags, &out, &n))
      return {};
    std::vector<u8> blob(out, out + n);
    std::free(out);
    return blob;
  }
  // The text, or "<failed:N>" with the last error.
  static std::string Open(const std::vector<u8>& blob, u32 flags) {
    u8* out = nullptr;
    u32 n = 0;
    if (!PlatformCryptUnprotectData(blob.data(), static_cast<u32>(blob.size()), flags, &out, &n))
      return "<failed:" + std::to_string(OsGetLastError()) + ">";
    // Reads one byte past the reported length, so the buffer must hold a zero there that n does
    // not count.
    EXPECT_EQ(out[n], 0) << "terminated behind the data";
    std::string text(reinterpret_cast<char*>(out), n);
    std::free(out);
    return text;
  }

  OsTestRoot root_;
};

// Expected when the blob itself is refused; a refused key file gives 5 instead.
const std::string kInvalid = "<failed:13>";

TEST_F(DataProtectionTest, UserScopeRoundTripAndKeyFile) {
  std::vector<u8> a = Seal("secret text", 0), b = Seal("secret text", kCryptProtectUiForbidden);
  // A blob is 33 bytes longer than its text, so 11 characters give 44 bytes.
  ASSERT_EQ(a.size(), 11u + 33u);
  EXPECT_NE(a, b) << "every blob has its own nonce";
  EXPECT_EQ(Open(a, 0), "secret text");
  EXPECT_EQ(Open(b, 0), "secret text");
  // Had Seal failed here, Open would get an empty blob and return a "<failed:N>" text, so this one
  // comparison checks both steps.
  EXPECT_EQ(Open(Seal("", 0), 0), "");
  struct stat st {};
  ASSERT_EQ(stat(UserKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(DataProtectionTest, MachineScopeIsTheAdministratorsAndSeparate) {
  // Without root the only thing to check is the refusal, and the error is read before another call
  // can replace it.
  if (geteuid() != 0) {
    EXPECT_TRUE(Seal("x", kCryptProtectLocalMachine).empty());
    EXPECT_EQ(OsGetLastError(), kDataProtectionErrorAccessDenied);
    return;
  }
  std::vector<u8> machine = Seal("machine secret", kCryptProtectLocalMachine);
  ASSERT_FALSE(machine.empty());
  EXPECT_EQ(Open(machine, kCryptProtectLocalMachine), "machine secret");
  struct stat st {};
  ASSERT_EQ(stat(MachineKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // A blob of one scope does not open in the other.
  EXPECT_EQ(Open(machine, 0), kInvalid);
  EXPECT_EQ(Open(Seal("user", 0), kCryptProtectLocalMachine), kInvalid);
}

TEST_F(DataProtectionTest, AnyChangedByteFails) {
  const std::vector<u8> blob = Seal("0123456789", 0);
  ASSERT_FALSE(blob.empty());
  for (size_t at = 0; at < blob.size(); ++at) {
    // A fresh copy each round keeps exactly one bit wrong; the 10 characters make 43 rounds.
    std::vector<u8> changed = blob;
    changed[at] ^= 0x80;
    EXPECT_EQ(Open(changed, 0), kInvalid) << "byte " << at;
  }
  // The first three lengths are below the 33 bytes of an empty text's blob; the last lacks a
  // single byte.
  for (size_t n : {size_t{0}, size_t{5}, size_t{32}, blob.size() - 1}) {
    std::vector<u8> cut(blob.begin(), blob.begin() + static_cast<long>(n));
    EXPECT_EQ(Open(cut, 0), kInvalid) << n << " bytes";
  }
}

TEST_F(DataProtectionTest, WrongKeyFailsAndBadKeyFilesAreRefused) {
  const std::vector<u8> blob = Seal("secret", 0);
  ASSERT_FALSE(blob.empty());
  const std::string path = UserKeyPath();
  std::string original = OsTestRoot::ReadText(path);
  // Another key of the right form: the tag check fails.
  std::string other = original;
  // Flipping one bit keeps the length at 32, so only the key's content differs.
  other[0] = static_cast<char>(other[0] ^ 1);
  OsTestRoot::WriteText(path, other);
  EXPECT_EQ(Open(blob, 0), kInvalid);
  // A key that others can read, or of the wrong size, is not used at all.
  OsTestRoot::WriteText(path, original);
  // The right key is back in place, so the mode is the only reason left for error 5.
  chmod(path.c_str(), 0644);
  EXPECT_EQ(Open(blob, 0), "<failed:5>");
  EXPECT_TRUE(Seal("x", 0).empty());
  chmod(path.c_str(), 0600);
  // Success after restoring the mode shows that the refusals came from it and that the key file is
  // looked at again on each call.
  EXPECT_EQ(Open(blob, 0), "secret");
  OsTestRoot::WriteText(path, original.substr(0, 16));
  EXPECT_EQ(Open(blob, 0), "<failed:5>");
}

TEST_F(DataProtectionTest, KeyFileOfAnotherOwnerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the owner";
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account 'nobody'";
  const std::vector<u8> blob = Seal("secret", 0);
  // Content and mode stay as they were and root can still read the file, so only the owner check
  // can refuse it.
  ASSERT_EQ(chown(UserKeyPath().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(Open(blob, 0), "<failed:5>");
}

// Another user opens the root user's blob: it has its own key and cannot
// read the root user's, so the blob fails, while its own round trip works.
TEST_F(DataProtectionTest, WrongUserFailsCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to 'nobody'";
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account 'nobody'";
  // The other account reaches this root, not the fixture's under the checkout.
  OsTestRoot shared(OsTestRoot::Reach::OtherAccounts);
  const std::vector<u8> blob = Seal("root's secret", 0);
  ASSERT_FALSE(blob.empty());
  const std::string home = shared.Path("users/nobody");
  mkdir(shared.Path("users").c_str(), 0711);
  // mkdir's mode is cut by the umask and does nothing to an existing folder, so chmod sets it
  // exactly. 0711 lets 'nobody' pass through without listing.
  chmod(shared.Path("users").c_str(), 0711);
  // 'nobody' has no write permission in the parent folder, so its own folder is made and handed
  // over beforehand.
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Giving up root cannot be undone, so it happens in a child and the parent stays root for the
  // last check.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    // The group goes first, since after setuid the process may no longer change it. Exit code 10
    // cannot be mistaken for a sum of the bits below, which reach 7 at most.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
    // Runs before 'nobody' has sealed anything, so its new folder is still empty and the result
    // must be 13 even so.
    if (Open(blob, 0) != kInvalid) code |= 1;
    if (Open(Seal("own", 0), 0) != "own") code |= 2;
    if (!Seal("m", kCryptProtectLocalMachine).empty()) code |= 4;
    // _exit leaves without running the destructors of the two roots or the rest of gtest in the
    // child.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened root's blob, 2: own round trip, 4: machine scope";
  EXPECT_EQ(Open(blob, 0), "root's secret");
}

TEST_F(DataProtectionTest, CredentialFormRoundTrip) {
  const std::u16string text = u"p\u00e4ssw\u00f6rd";
  std::vector<char16_t> form(512);
  // Goes in as the room in the buffer and comes back as the units written, including the
  // terminator.
  u32 count = static_cast<u32>(form.size());
  ASSERT_TRUE(
      PlatformCredProtect(false, text.c_str(), static_cast<u32>(text.size() + 1), form.data(), &count));
  std::u16string protectedText(form.data());
  EXPECT_EQ(count, protectedText.size() + 1);
  EXPECT_EQ(protectedText.substr(0, 3), u"@@V");
  // Too small: the count needed comes back with error 122.
  std::vector<char16_t> small(8);
  // One unit short: the text has 8 units and needs 9 with its terminator.
  u32 smallCount = 8;
  EXPECT_FALSE(PlatformCredUnprotect(false, protectedText.c_str(), static_cast<u32>(protectedText.size()),
                                     small.data(), &smallCount));
  EXPECT_EQ(OsGetLastError(), kDataProtectionErrorInsufficientBuffer);
  EXPECT_EQ(smallCount, text.size() + 1);
  std::vector<char16_t> plain(64);
  u32 plainCount = 64;
  ASSERT_TRUE(PlatformCredUnprotect(false, protectedText.c_str(), static_cast<u32>(protectedText.size()),
                                    plain.data(), &plainCount));
  EXPECT_EQ(std::u16string(plain.data()), text);
  // In turn: no prefix, a prefix with nothing behind it, a prefix with unusable characters, and a
  // real form that lost its last 4 characters.
  const std::u16string bad[] = {u"plain text", u"@@V", u"@@V!!!!",
                                protectedText.substr(0, protectedText.size() - 4)};
  for (const std::u16string& b : bad) {
    // Set again each round because the call writes to it, as the too-small case above shows.
    plainCount = 64;
    EXPECT_FALSE(
        PlatformCredUnprotect(false, b.c_str(), static_cast<u32>(b.size()), plain.data(), &plainCount));
  }
}

}  // namespace
