#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "system/OsSync.h"
#include "system/OsTestRoot.h"

namespace {

class NamedLockObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_NE(ContextGet(), nullptr);
  }
};

TEST_F(NamedLockObject, NameMapsToOneSharedMemoryName) {
  struct Case {
    const char* name;
    const char* object;  // null: refused
  } const cases[] = {
      {"vemox-lock-00000010", "/vemox.vemox-lock-00000010"},
      {"Global\\a/b", "/vemox.Global_a_b"},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[kMaxPath] = "x";
    bool ok = OsNamedMutexObjectName(c.name, buffer, sizeof buffer);
    EXPECT_EQ(ok, c.object != nullptr) << (c.name ? c.name : "(null)");
    EXPECT_STREQ(buffer, c.object ? c.object : "");
  }
  std::string longest(255 - 6, 'n');  // "vemox." and the name fill a file name
  char buffer[300];
  EXPECT_TRUE(OsNamedMutexObjectName(longest.c_str(), buffer, sizeof buffer));
  EXPECT_FALSE(OsNamedMutexObjectName((longest + "n").c_str(), buffer, sizeof buffer));
  char small[8] = "x";
  EXPECT_FALSE(OsNamedMutexObjectName("abc", small, sizeof small));
  EXPECT_STREQ(small, "");
}

// Every local user may open the lock, whatever the creator's umask.
TEST_F(NamedLockObject, IsOpenToEveryLocalUser) {
  std::string name = "mode-" + std::to_string(getpid());
  char object[kMaxPath];
  ASSERT_TRUE(OsNamedMutexObjectName(name.c_str(), object, sizeof object));
  shm_unlink(object);
  mode_t saved = umask(077);
  OsNamedMutex* mutex = OsNamedMutexOpen(name.c_str());
  umask(saved);
  ASSERT_NE(mutex, nullptr);
  struct stat info {};
  ASSERT_EQ(stat((std::string("/dev/shm") + object).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_EQ(OsNamedMutexWait(mutex, 0), OsWaitResult::kObtained);
  EXPECT_TRUE(OsNamedMutexRelease(mutex));
  EXPECT_FALSE(OsNamedMutexRelease(mutex)) << "not held any more";
  OsNamedMutexClose(mutex);
  shm_unlink(object);
}

// A lock of one user's own files is that user's: named by account and
// state root, mode 0600 whatever the umask, and no other account opens it.
TEST_F(NamedLockObject, UserLockIsTheUsersAlone) {
  std::string name = "user-" + std::to_string(getpid());
  char object[kMaxPath];
  char shared[kMaxPath];
  ASSERT_TRUE(OsNamedMutexObjectName(name.c_str(), object, sizeof object, true));
  ASSERT_TRUE(OsNamedMutexObjectName(name.c_str(), shared, sizeof shared));
  const std::string account = ".u" + std::to_string(geteuid()) + ".";
  EXPECT_EQ(std::string(object).rfind(std::string(shared) + account, 0), 0u) << object;
  EXPECT_EQ(std::strlen(object), std::strlen(shared) + account.size() + 8);
  shm_unlink(object);
  mode_t saved = umask(0);
  OsNamedMutex* mutex = OsNamedMutexOpen(name.c_str(), true);
  umask(saved);
  ASSERT_NE(mutex, nullptr);
  struct stat info {};
  ASSERT_EQ(stat((std::string("/dev/shm") + object).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  ASSERT_EQ(OsNamedMutexWait(mutex, 0), OsWaitResult::kObtained);

  if (geteuid() == 0) {
    if (struct passwd* nobody = getpwnam("nobody"); nobody != nullptr) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
        int fd = shm_open(object, O_RDWR, 0);
        if (fd >= 0) _exit(1);
        fd = shm_open(object, O_RDONLY, 0);
        _exit(fd >= 0 ? 2 : errno == EACCES ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened for writing, 2: opened for reading";
    }
  }
  EXPECT_TRUE(OsNamedMutexRelease(mutex));
  OsNamedMutexClose(mutex);
  shm_unlink(object);

  // An object of that name that others may reach is refused: whoever made
  // it could hold it and stall this user's writes.
  int fd = shm_open(object, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);
  close(fd);
  EXPECT_EQ(OsNamedMutexOpen(name.c_str(), true), nullptr);
  shm_unlink(object);
}

// The objects of a root's user locks go when the root's owner asks (a test
// before its root goes); those of another root stay.
TEST_F(NamedLockObject, ARootsLockObjectsAreRemovedOnRequest) {
  const std::string name = "root-" + std::to_string(getpid());
  char mine[kMaxPath], other[kMaxPath];
  std::string root;
  {
    OsTestRoot testRoot;
    root = testRoot.Path();
    ASSERT_TRUE(OsNamedMutexObjectName(name.c_str(), mine, sizeof mine, true));
    OsNamedMutex* mutex = OsNamedMutexOpen(name.c_str(), true);
    ASSERT_NE(mutex, nullptr);
    OsNamedMutexClose(mutex);
    {
      OsTestRoot otherRoot;
      ASSERT_TRUE(OsNamedMutexObjectName(name.c_str(), other, sizeof other, true));
      ASSERT_STRNE(mine, other);
      OsNamedMutex* kept = OsNamedMutexOpen(name.c_str(), true);
      ASSERT_NE(kept, nullptr);
      OsNamedMutexClose(kept);
      setenv("VEMOX_ROOT", root.c_str(), 1);
      EXPECT_EQ(OsNamedMutexRemoveForRoot(root.c_str()), 1u);
      struct stat info {};
      EXPECT_NE(stat((std::string("/dev/shm") + mine).c_str(), &info), 0) << "gone";
      EXPECT_EQ(stat((std::string("/dev/shm") + other).c_str(), &info), 0) << "another root's stays";
      EXPECT_EQ(OsNamedMutexRemoveForRoot(root.c_str()), 0u);
    }  // the other root removes its own
    struct stat info {};
    EXPECT_NE(stat((std::string("/dev/shm") + other).c_str(), &info), 0);
  }
  EXPECT_EQ(OsNamedMutexRemoveForRoot("relative/root"), 0u);
}

// A lock closed and opened again is the object its name names then: the
// one another process holds, whether the name still names the object of
// the first open or a new one made after that one was removed.
TEST_F(NamedLockObject, AReopenedLockIsTheObjectTheNameNamesNow) {
  struct Case {
    const char* name;
    bool removed;
  } const cases[] = {{"reopen-same-", false}, {"reopen-new-", true}};
  for (const Case& c : cases) {
    const std::string name = c.name + std::to_string(getpid());
    char object[kMaxPath];
    ASSERT_TRUE(OsNamedMutexObjectName(name.c_str(), object, sizeof object));
    shm_unlink(object);
    // go: parent to child, then ready and done back and forth.
    int go[2];
    int ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    // The child starts before the first open: it shares none of its views.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(1);
      OsNamedMutex* held = OsNamedMutexOpen(name.c_str());
      if (!held || OsNamedMutexWait(held, kOsInfinite) != OsWaitResult::kObtained) _exit(2);
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
      _exit(0);
    }
    OsNamedMutex* first = OsNamedMutexOpen(name.c_str());
    ASSERT_NE(first, nullptr);
    OsNamedMutexClose(first);
    if (c.removed) shm_unlink(object);
    char byte = 'x';
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << c.name;
    OsNamedMutex* again = OsNamedMutexOpen(name.c_str());
    ASSERT_NE(again, nullptr) << c.name;
    EXPECT_EQ(OsNamedMutexWait(again, 100), OsWaitResult::kTimeout) << c.name;
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    OsNamedMutexClose(again);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
    shm_unlink(object);
  }
}

TEST_F(NamedLockObject, WaitReportsTimeoutAndAbandon) {
  std::string name = "wait-" + std::to_string(getpid());
  char object[kMaxPath];
  ASSERT_TRUE(OsNamedMutexObjectName(name.c_str(), object, sizeof object));
  OsNamedMutex* mutex = OsNamedMutexOpen(name.c_str());
  ASSERT_NE(mutex, nullptr);
  std::thread holder([&] { EXPECT_EQ(OsNamedMutexWait(mutex, kOsInfinite), OsWaitResult::kObtained); });
  holder.join();  // ends holding it
  EXPECT_EQ(OsNamedMutexWait(mutex, 100), OsWaitResult::kAbandoned);
  std::thread waiter([&] { EXPECT_EQ(OsNamedMutexWait(mutex, 100), OsWaitResult::kTimeout); });
  waiter.join();
  EXPECT_TRUE(OsNamedMutexRelease(mutex));
  OsNamedMutexClose(mutex);
  shm_unlink(object);
}

TEST(MutexCriticalSection, AbandonedAndBusyAreTold) {
  ContextEnsure(false);
  OsCriticalSection* section = OsCriticalSectionCreate();
  ASSERT_NE(section, nullptr);
  std::thread holder([&] { EXPECT_EQ(OsCriticalSectionEnter(section), OsWaitResult::kObtained); });
  holder.join();
  EXPECT_EQ(OsCriticalSectionTryEnter(section), OsWaitResult::kAbandoned);
  EXPECT_EQ(OsCriticalSectionEnter(section), OsWaitResult::kObtained) << "recursive";
  std::thread other([&] {
    EXPECT_EQ(OsCriticalSectionTryEnter(section), OsWaitResult::kTimeout);
    EXPECT_FALSE(OsCriticalSectionLeave(section)) << "not the holder";
  });
  other.join();
  // Deleting while held releases the caller's levels first.
  OsCriticalSectionDelete(section);
  EXPECT_EQ(OsCriticalSectionTryEnter(nullptr), OsWaitResult::kFailed);
}

}  // namespace
