#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "system/LoadAdvapi32.h"
#include "system/LoadKernel32.h"
#include "system/LoadTestSupport.h"
#include "system/OsIdentity.h"
#include "system/OsKernelObject.h"

using load_test::LoadFixture;

namespace {

std::string UniqueName(const char* space, const char* what) {
  static std::atomic<u32> counter{0};
  return std::string(space) + "\\vemox-test-" + what + "-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter);
}

// Runs the body as 'nobody' in a child; its exit code, -1 when that cannot
// be done here.
template <typename Body>
int AsNobody(Body body) {
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (!nobody) return -1;
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
    _exit(body() ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class KernelObjectSecurity : public LoadFixture {};

TEST_F(KernelObjectSecurity, OwnerOnlyObjectsBelongToTheirAccountAlone) {
  CLoadKernel32& k = LoadKernel32();
  u32 self = OsGetUserId();
  const passwd* nobody = getpwnam("nobody");
  WinSecurityAttributes open{sizeof(WinSecurityAttributes), nullptr, 0};
  WinSecurityAttributes* mine = CreateOwnerOnlySecurityAttributes(self);
  WinSecurityAttributes* theirs =
      nobody && self == 0 ? CreateOwnerOnlySecurityAttributes(nobody->pw_uid) : nullptr;
  ASSERT_NE(mine, nullptr);
  struct Case {
    const char* what;
    WinSecurityAttributes* attributes;
    u32 owner;
    bool othersOpen;  // 'nobody' may open the mapping and the event
  };
  const Case kCases[] = {
      {"open-record", &open, self, true},
      {"owner-only", mine, self, false},
      {"for-nobody", theirs, nobody ? static_cast<u32>(nobody->pw_uid) : 0, true},
  };
  for (const Case& c : kCases) {
    if (!c.attributes) continue;  // needs root and 'nobody'
    std::string name = UniqueName("Global", c.what);
    OsHandle mapping = k.CreateFileMappingW(kWinInvalidHandle, c.attributes, kWinPageReadWrite, 0, 4096,
                                            (name + "-map").c_str());
    OsHandle event = k.CreateEventW(c.attributes, 0, 0, (name + "-event").c_str());
    ASSERT_NE(mapping, nullptr) << c.what;
    ASSERT_NE(event, nullptr) << c.what;
    u32 owner = 0xFFFFFFFF;
    EXPECT_TRUE(OsGetKernelObjectOwner(mapping, &owner));
    EXPECT_EQ(owner, c.owner) << c.what;
    EXPECT_TRUE(OsGetKernelObjectOwner(event, &owner));
    EXPECT_EQ(owner, c.owner) << c.what;
    // The child closes what it opened: an object is removed with its last
    // handle.
    int code = AsNobody([&] {
      OsHandle map = LoadKernel32().OpenFileMappingW(kWinFileMapRead, 0, (name + "-map").c_str());
      OsHandle signal = LoadKernel32().OpenEventW(0x1F0003, 0, (name + "-event").c_str());
      const bool both = map != nullptr && signal != nullptr;
      if (map) OsCloseHandle(map);
      if (signal) OsCloseHandle(signal);
      return both;
    });
    if (code >= 0) {
      EXPECT_EQ(code == 1, c.othersOpen) << c.what;
    }
    EXPECT_TRUE(OsCloseHandle(mapping));
    EXPECT_TRUE(OsCloseHandle(event));
  }
  FreeObjectSecurityAttributes(mine);
  FreeObjectSecurityAttributes(theirs);
  u32 owner = 0;
  EXPECT_FALSE(OsGetKernelObjectOwner(nullptr, &owner));
}

TEST_F(KernelObjectSecurity, MappingsKeepTheSizeTheirCreatorMade) {
  CLoadKernel32& k = LoadKernel32();
  std::string name = UniqueName("Global", "size");
  OsHandle first = k.CreateFileMappingW(kWinInvalidHandle, nullptr, kWinPageReadWrite, 0, 1032, name.c_str());
  ASSERT_NE(first, nullptr);
  OsHandle second =
      k.CreateFileMappingW(kWinInvalidHandle, nullptr, kWinPageReadWrite, 0, 65544, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(OsGetLastError(), kWinErrorAlreadyExists);
  u64 size = 0;
  EXPECT_TRUE(OsGetMappingSize(second, &size));
  EXPECT_EQ(size, 1032u);
  OsHandle event = k.CreateEventW(nullptr, 0, 0, nullptr);
  EXPECT_FALSE(OsGetMappingSize(event, &size));
  for (OsHandle h : {first, second, event}) OsCloseHandle(h);
}

TEST_F(KernelObjectSecurity, LocalNamesAreEachUsersOwn) {
  CLoadKernel32& k = LoadKernel32();
  std::string name = UniqueName("Local", "event");
  OsHandle event = k.CreateEventW(nullptr, 0, 0, name.c_str());
  ASSERT_NE(event, nullptr);
  OsHandle again = k.OpenEventW(0x1F0003, 0, name.c_str());
  EXPECT_NE(again, nullptr);
  // Another user neither sees this one nor is kept from making its own.
  int code = AsNobody([&] {
    if (OsHandle seen = LoadKernel32().OpenEventW(0x1F0003, 0, name.c_str())) {
      OsCloseHandle(seen);
      return false;
    }
    OsHandle own = LoadKernel32().CreateEventW(nullptr, 0, 0, name.c_str());
    const bool made = own != nullptr && OsGetLastError() != kWinErrorAlreadyExists;
    if (own) OsCloseHandle(own);
    return made;
  });
  if (code < 0) GTEST_SKIP() << "needs root and the account 'nobody' to run as another user";
  EXPECT_EQ(code, 1);
  OsCloseHandle(again);
  OsCloseHandle(event);
}

}  // namespace
