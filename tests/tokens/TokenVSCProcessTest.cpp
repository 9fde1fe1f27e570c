// One soft token used by several processes at once: every change is made
// to the stored token as it is now, so no writer loses another's objects,
// and every process follows what the others changed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ConfigSettings.h"
#include "core/Context.h"
#include "core/StorageDb.h"
#include "tokens/SoftTokenTestSupport.h"

using softtoken::DataTemplate;
using softtoken::FindLabel;
using softtoken::Pin;
using softtoken::ValueOf;

namespace {

class TokenVSCProcesses : public softtoken::SoftTokenFixture {
 protected:
  // Runs the body in a child process; its answer is the child's exit code.
  template <typename Body>
  static pid_t Spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  }

  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Creates `count` public data objects of 32 bytes with the label; the
  // number of failed creations.
  static int CreateMany(CTokenVSC& token, const std::string& label, int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      CAttributes templ;
      DataTemplate(templ, label.c_str(), std::string(32, static_cast<char>('a' + i % 26)), false);
      CK_OBJECT_HANDLE handle = 0;
      if (token.CreateObject(templ, &handle) != CKR_OK) ++failed;
    }
    return failed;
  }

  // Every data object of the token, by one search.
  static u32 CountData(CTokenVSC& token, const char* label = nullptr) {
    CAttributes search;
    search.Allocate(2, 32);
    search.SetUlong(CKA_CLASS, CKO_DATA);
    if (label != nullptr) search.SetString(CKA_LABEL, label);
    std::vector<CK_OBJECT_HANDLE> handles(1024);
    u32 count = static_cast<u32>(handles.size());
    if (token.FindObjects(search, handles.data(), &count) != CKR_OK) return 0;
    return count;
  }
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMOX_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEMOX_TEST_SANITIZED 1
#endif
#ifdef VEMOX_TEST_SANITIZED
constexpr int kWriterRounds = 1;
#else
constexpr int kWriterRounds = 3;
#endif

// Ten rounds would take minutes here (one under the sanitizers): a few
// rounds of 2 x 120 show the lost update as surely, since without the lock
// every round lost objects.
TEST_F(TokenVSCProcesses, TwoWritersAtOnceLeaveEveryObject) {
  constexpr int kRounds = kWriterRounds;
  constexpr int kEach = 120;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NE(Ready("Shared", 0, "1234"), nullptr);
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
      writers.push_back(Spawn([&, w] {
        close(start[1]);
        char go = 0;
        if (read(start[0], &go, 1) != 1) return 100;
        auto token = Open("Shared");
        return CreateMany(*token, "writer" + std::to_string(w), kEach);
      }));
    }
    close(start[0]);
    EXPECT_EQ(write(start[1], "gg", 2), 2);  // both writers start now
    close(start[1]);
    for (pid_t pid : writers) EXPECT_EQ(Wait(pid), 0) << "every creation answered CKR_OK";

    // A third process finds them all by one search.
    const pid_t reader = Spawn([this] {
      auto token = Open("Shared");
      if (CountData(*token, "writer0") != kEach) return 1;
      if (CountData(*token, "writer1") != kEach) return 2;
      return 0;
    });
    EXPECT_EQ(Wait(reader), 0);
    auto token = Open("Shared");
    EXPECT_EQ(CountData(*token, "writer0") + CountData(*token, "writer1"), 2u * kEach);
  }
}

TEST_F(TokenVSCProcesses, InterleavedCreateAndDestroyKeepBothViewsRight) {
  auto mine = Ready("Views", 0, "1234");
  ASSERT_NE(mine, nullptr);
  CAttributes templ;
  DataTemplate(templ, "kept", "kept value", false);
  CK_OBJECT_HANDLE kept = 0;
  ASSERT_EQ(mine->CreateObject(templ, &kept), CKR_OK);
  DataTemplate(templ, "a1", "first", false);
  CK_OBJECT_HANDLE a1 = 0;
  ASSERT_EQ(mine->CreateObject(templ, &a1), CKR_OK);

  // Another process sees a1, adds b1 and removes a1.
  EXPECT_EQ(Wait(Spawn([this] {
              auto other = Open("Views");
              const auto found = FindLabel(*other, "a1");
              if (found.size() != 1 || ValueOf(*other, found[0]) != "first") return 1;
              CAttributes b1;
              DataTemplate(b1, "b1", "second", false);
              CK_OBJECT_HANDLE handle = 0;
              if (other->CreateObject(b1, &handle) != CKR_OK) return 2;
              if (other->DestroyObject(found[0]) != CKR_OK) return 3;
              return 0;
            })),
            0);

  // This process follows at its next call: a1's handle is gone, never
  // another object's, and the object that stayed keeps its handle.
  CAttributes values;
  EXPECT_EQ(mine->GetAttributes(a1, values, true), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(ValueOf(*mine, kept), "kept value");
  const auto b1 = FindLabel(*mine, "b1");
  ASSERT_EQ(b1.size(), 1u);
  EXPECT_EQ(ValueOf(*mine, b1[0]), "second");
  EXPECT_TRUE(FindLabel(*mine, "a1").empty());
  EXPECT_EQ(mine->DestroyObject(a1), CKR_OBJECT_HANDLE_INVALID);

  // Now this process changes the token and the other one looks again.
  DataTemplate(templ, "a2", "third", false);
  CK_OBJECT_HANDLE a2 = 0;
  ASSERT_EQ(mine->CreateObject(templ, &a2), CKR_OK);
  ASSERT_EQ(mine->DestroyObject(b1[0]), CKR_OK);
  CAttributes change;
  change.Allocate(1, 16);
  change.SetValue(CKA_VALUE, "changed", 7);
  ASSERT_EQ(mine->SetAttributes(kept, change), CKR_OK);
  EXPECT_EQ(Wait(Spawn([this] {
              auto other = Open("Views");
              if (!FindLabel(*other, "a1").empty() || !FindLabel(*other, "b1").empty()) return 1;
              const auto a2 = FindLabel(*other, "a2");
              if (a2.size() != 1 || ValueOf(*other, a2[0]) != "third") return 2;
              const auto keptHere = FindLabel(*other, "kept");
              if (keptHere.size() != 1 || ValueOf(*other, keptHere[0]) != "changed") return 3;
              return 0;
            })),
            0);
  EXPECT_EQ(ValueOf(*mine, a2), "third");
}

TEST_F(TokenVSCProcesses, AChangeElsewhereKeepsTheHandleOfTheChangedObject) {
  auto mine = Ready("Changed", 0, "1234");
  ASSERT_NE(mine, nullptr);
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const char* label : {"one", "two", "three"}) {
    CAttributes templ;
    DataTemplate(templ, label, label, false);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(mine->CreateObject(templ, &handle), CKR_OK);
    handles.push_back(handle);
  }
  EXPECT_EQ(Wait(Spawn([this] {
              auto other = Open("Changed");
              const auto two = FindLabel(*other, "two");
              if (two.size() != 1) return 1;
              CAttributes change;
              change.Allocate(1, 16);
              change.SetValue(CKA_VALUE, "TWO", 3);
              return other->SetAttributes(two[0], change) == CKR_OK ? 0 : 2;
            })),
            0);
  EXPECT_EQ(ValueOf(*mine, handles[1]), "TWO");
  EXPECT_EQ(ValueOf(*mine, handles[0]), "one");
  EXPECT_EQ(ValueOf(*mine, handles[2]), "three");
}

TEST_F(TokenVSCProcesses, ObjectLimitCountsTheStoredToken) {
  Write(MainPath(), "[PKCS11]\nMaxObjects=8\n[TokenVSC]\nPinFailMode=0x00000A03\n");
  ClearPathCaches();
  CSettingsSource* settings = OpenContextSettings(false);
  ASSERT_NE(settings, nullptr);
  ContextApplySettings(settings);
  CloseContextSettings(settings);
  auto mine = Ready("Limit", 0, "1234");
  ASSERT_NE(mine, nullptr);
  // TokenInfo and the update counter are two of the eight.
  ASSERT_EQ(CreateMany(*mine, "mine", 3), 0);
  EXPECT_EQ(Wait(Spawn([this] {
              auto other = Open("Limit");
              return CreateMany(*other, "other", 3);
            })),
            0);
  EXPECT_EQ(CreateMany(*mine, "mine", 1), 1) << "the other process's objects count too";
}

// A writer killed at any point of its writes loses nothing that was
// answered CKR_OK, and the next writer is not stalled by its lock.
TEST_F(TokenVSCProcesses, WritersKilledDuringWritesLoseNothing) {
  ASSERT_NE(Ready("Killed", 0, "1234"), nullptr);
  constexpr int kRounds = 12;
  u32 confirmed = 0;
  for (int round = 0; round < kRounds; ++round) {
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t writer = Spawn([&] {
      close(done[0]);
      auto token = Open("Killed");
      for (;;) {
        CAttributes templ;
        DataTemplate(templ, "k", std::string(32, 'k'), false);
        CK_OBJECT_HANDLE handle = 0;
        if (token->CreateObject(templ, &handle) != CKR_OK) return 1;
        if (write(done[1], "+", 1) != 1) return 2;
      }
    });
    close(done[1]);
    // Killed after a varying number of confirmed writes, inside the next.
    const int wanted = 1 + round % 4;
    char byte = 0;
    for (int i = 0; i < wanted && read(done[0], &byte, 1) == 1; ++i) ++confirmed;
    usleep(1000u * static_cast<unsigned>(round % 5));
    kill(writer, SIGKILL);
    EXPECT_EQ(Wait(writer), 128 + SIGKILL);
    while (read(done[0], &byte, 1) == 1) ++confirmed;
    close(done[0]);
    auto token = Open("Killed");
    const u32 stored = CountData(*token, "k");
    // The killed write itself may or may not have reached the store.
    EXPECT_GE(stored, confirmed) << "round " << round;
    EXPECT_LE(stored, confirmed + 1) << "round " << round;
    confirmed = stored;
  }
  // The lock of the killed writers is free again.
  auto token = Open("Killed");
  EXPECT_EQ(CreateMany(*token, "after", 1), 0);
}

// A writer killed between its temporary and the rename leaves a whole copy
// of the storage: the next writer of the folder removes such leftovers of
// its own pattern once they are old, and nothing else.
TEST_F(TokenVSCProcesses, NextWriterRemovesStaleTemporaries) {
  auto token = Ready("Temps", 0, "1234");
  ASSERT_NE(token, nullptr);
  char* path = StorageGetPath();
  ASSERT_NE(path, nullptr);
  const std::string db = path;
  std::free(path);
  const size_t slash = db.rfind('/');
  const std::string folder = db.substr(0, slash + 1);
  const std::string name = db.substr(slash + 1);
  const std::string stale = folder + "." + name + ".Ab3xYz";
  const std::string fresh = folder + "." + name + ".Qw8rTy";
  const std::string foreign = folder + ".other.cfg.Ab3xYz";
  for (const std::string& file : {stale, fresh, foreign}) Write(file, "copy");
  const timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimes(stale.c_str(), old), 0);
  ASSERT_EQ(utimes(foreign.c_str(), old), 0);

  ASSERT_EQ(CreateMany(*token, "write", 1), 0);
  struct stat st {};
  EXPECT_NE(stat(stale.c_str(), &st), 0) << "an old temporary of the database is removed";
  EXPECT_EQ(stat(fresh.c_str(), &st), 0) << "a writer may still be working on a young one";
  EXPECT_EQ(stat(foreign.c_str(), &st), 0) << "another file's temporaries are not ours";
}

}  // namespace
