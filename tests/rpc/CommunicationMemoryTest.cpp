/*
 * Tests the shared-memory transport from the names of its objects up to exchanges between
 * processes and accounts. Listen opens the serving end, Connect a client, and Call passes one
 * request through the area and gives back the echo, so "x" returns as "echo:x". Later tests fork
 * children that serve, die with the mutex held or run as another account, with pipes to tell one
 * side that the other is ready. The tests that change the account need root and are skipped
 * without it.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ContextKey.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/CommunicationTestSupport.h"
#include "system/LoadKernel32.h"
#include "system/OsIdentity.h"
#include "system/OsKernelObject.h"

using rpc_test::CommunicationFixture;
using rpc_test::Echo;
using rpc_test::EchoState;

namespace {

class CommunicationMemoryTest : public CommunicationFixture {
 protected:
  // The handler keeps the address of echo, so the state must outlive the server; the tests declare
  // it first for that reason.
  std::unique_ptr<CCommunication> Listen(const char* list, EchoState* echo) {
    std::unique_ptr<CCommunication> server(
        OpenCommunication("Test", config_, nullptr, true, 65536, nullptr, list, nullptr, nullptr));
    if (server && echo) server->SetRequestHandler(Echo, echo);
    return server;
  }
  std::unique_ptr<CCommunication> Connect(const char* list) {
    return std::unique_ptr<CCommunication>(
        OpenCommunication("Test", config_, nullptr, false, 65536, nullptr, list, nullptr, nullptr));
  }
  static std::string Call(CCommunication* client, const std::string& request, u32 timeout = 3000) {
    // The echo puts five bytes before the request, and 64 leaves ample room for them. A failure
    // returns a text that no echo can equal, since an echo begins with "echo:".
    std::vector<u8> response(request.size() + 64);
    u32 length = static_cast<u32>(response.size());
    if (!client->Transmit(reinterpret_cast<const u8*>(request.data()), static_cast<u32>(request.size()),
                          response.data(), &length, timeout)) {
      return "<failed>";
    }
    return std::string(reinterpret_cast<char*>(response.data()), length);
  }
  std::string ObjectName(const char* connection, bool global = true) {
    char name[kMemoryNameSize];
    EXPECT_TRUE(MemoryObjectName(config_, global, connection, nullptr, name, sizeof(name)));
    return name;
  }
};

TEST_F(CommunicationMemoryTest, ObjectNamesAndSizes) {
  EXPECT_EQ(ObjectName("ABC"), prefix_ + "-ABC");
  // prefix_ begins with "Global"; its six letters are removed so that "Local" can take their
  // place.
  std::string local = prefix_.substr(std::strlen("Global")) + "-ABC";
  EXPECT_EQ(ObjectName("ABC", false), "Local" + local);
  char name[kMemoryNameSize];
  // The word before the blank chooses the kind of area: usr gives a Local name, with the case of
  // "Abc" kept and the extra part added at the end. The word net has no memory object, so the next
  // call fails.
  EXPECT_TRUE(MemoryConnectionObjectName(config_, "usr Abc", "extra", name, sizeof(name)));
  EXPECT_EQ(std::string(name), "Local" + prefix_.substr(6) + "-Abc-extra");
  EXPECT_FALSE(MemoryConnectionObjectName(config_, "net Abc", nullptr, name, sizeof(name)));
  // A name that does not fit the buffer is refused, not cut, since two long names cut alike would
  // meet in the same objects.
  EXPECT_FALSE(MemoryObjectName(config_, true, std::string(250, 'A').c_str(), nullptr, name, sizeof(name)));

  CCommunicationMemory usr("Test", "Abc", false, false);
  EXPECT_STREQ(usr.GetConnectionName(), "ABC");
  EXPECT_STREQ(usr.GetTypeName(), "Memory");

  auto server = Listen("mem x,100", nullptr);
  ASSERT_NE(server, nullptr) << TraceLines::Dump();
  auto* memory = static_cast<CCommunicationMemory*>(server.get());
  // The 100 bytes asked for are raised to the smallest size, 1024. The area itself takes 8 bytes
  // more, hence 1032, and the x of the list becomes X in the name.
  EXPECT_EQ(memory->GetMaxTransmitSize(false), 1024u);
  EXPECT_EQ(memory->GetArea().areaSize, 1032u);
  EXPECT_EQ(std::string(memory->GetArea().name), prefix_ + "-X");
  // Default names: the file-name key and the version number.
  UseSettings("");
  std::string text = "[Service]\n";
  CConfig* plain = OpenConfigMemory(text.c_str(), static_cast<u32>(text.size()));
  ASSERT_TRUE(MemoryObjectName(plain, true, "PKCS11", nullptr, name, sizeof(name)));
  ReleaseConfig(plain);
  // rfind from position 0 tests for a prefix. The next two checks want the key without its braces
  // and the connection at the very end, "-PKCS11" being seven characters.
  EXPECT_EQ(std::string(name).rfind(std::string("Global\\") + ContextGetKey(), 0), 0u) << name;
  EXPECT_EQ(std::string(name).find('{'), std::string::npos) << name;
  EXPECT_EQ(std::string(name).substr(std::string(name).size() - 7), "-PKCS11") << name;
}

TEST_F(CommunicationMemoryTest, ExchangesAndTheCallerTheKernelReports) {
  EchoState echo;
  auto server = Listen("mem ECHO,2048", &echo);
  ASSERT_NE(server, nullptr) << TraceLines::Dump();
  EXPECT_EQ(server->GetState(), static_cast<u32>(kCommunicationRunning));
  EXPECT_EQ(
      TraceLines::Count("CommunicationMemory - Listen thread 'Test' for 'ECHO,2048' started (2048 bytes)"),
      1u);
  // A client that assumes a larger area than its server made.
  auto client = Connect("mem echo,65536");
  ASSERT_NE(client, nullptr) << TraceLines::Dump();
  EXPECT_EQ(Call(client.get(), "hello"), "echo:hello");
  EXPECT_TRUE(echo.last.known);
  EXPECT_EQ(echo.last.userId, OsGetUserId());

  // 2043 bytes of request and the five of "echo:" fill the 2048 bytes exactly, the largest reply
  // that fits.
  std::string exact(2048 - 5, 'x');  // the response takes five bytes more
  EXPECT_EQ(Call(client.get(), exact), "echo:" + exact);
  std::vector<u8> tooBig(2049, 1);
  std::vector<u8> out(4096);
  u32 length = static_cast<u32>(out.size());
  u32 before = echo.calls;
  // One byte over the server's size, although the client asked for 65536: the limit of the area
  // that exists counts. The request is refused before it is sent, which the unchanged number of
  // calls shows.
  EXPECT_FALSE(client->Transmit(tooBig.data(), 2049, out.data(), &length, 1000));
  EXPECT_EQ(TraceLines::Count("Data 2049 bytes is too big for '" + prefix_ + "-ECHO' (max 2048 bytes)"), 1u);
  EXPECT_EQ(echo.calls, before);

  EXPECT_EQ(Call(client.get(), "fail"), "<failed>");
  EXPECT_EQ(TraceLines::Count("CommunicationMemory - No response for '" + prefix_ + "-ECHO'"), 1u);
  // A request of exactly the area's size is sent; the echo has no room.
  EXPECT_EQ(Call(client.get(), std::string(2048, 'y')), "<failed>");
  EXPECT_EQ(TraceLines::Count("CommunicationMemory - No response for '" + prefix_ + "-ECHO'"), 2u);
  // The failures before this must leave the mutex and both events ready for the next exchange.
  EXPECT_EQ(Call(client.get(), "again"), "echo:again");

  // The line about the stopped thread is counted right after this, so destroying the server has to
  // wait for its thread to end.
  server.reset();
  EXPECT_EQ(TraceLines::Count("CommunicationMemory - Listen thread 'Test' for 'ECHO,2048' stopped"), 1u);
  EXPECT_EQ(Call(client.get(), "late", 400), "<failed>");
  EXPECT_EQ(TraceLines::Count("CommunicationMemory - Failed to get response for '" + prefix_ + "-ECHO'"), 1u);
}

TEST_F(CommunicationMemoryTest, ServiceAreaRequestsServeOnlyTheAskingUser) {
  CommunicationCaller me = CommunicationSelfCaller();
  CommunicationCaller other = me;
  // Differs from the asking user in the id alone, so a refusal can have no other cause.
  other.userId = me.userId + 1;
  CommunicationCaller unknown;
  std::string a = ObjectName("AREA1"), b = ObjectName("AREA2");
  struct Case {
    std::string text;
    const CommunicationCaller* caller;
    bool ok;
    size_t areas;  // records in the list afterwards
  };
  // The cases build on one another through the list. 512 is below the smallest size, and 134217729
  // is one byte above 128 MiB; 0x400 is 1024 in hexadecimal and just large enough. A second
  // request of the same user for the same name succeeds without adding a record, while another
  // user can neither take nor free it.
  const Case kCases[] = {
      {"alloc 512 " + a, &me, false, 0},
      {"alloc 134217729 " + a, &me, false, 0},
      {"alloc 1024 " + a, &unknown, false, 0},
      {"alloc 0x400 " + a, &me, true, 1},
      {"alloc 4096 " + a, &me, true, 1},      // the first record stays
      {"alloc 4096 " + a, &other, false, 1},  // not this user's
      {"alloc 2048 " + b, &me, true, 2},
      {"free " + a, &other, false, 2},
      {"free " + a, &me, true, 1},
      {"free " + a, &me, false, 1},
      {"alloc x " + a, &me, false, 1},
      {"resize 1 " + a, &me, false, 1},
      {"free " + std::string(300, 'F'), &me, false, 1},
  };
  SharedArea* list = nullptr;
  for (const Case& c : kCases) {
    bool ok = !c.ok;
    // The head of the list can change with a request, both when a record is added and when one is
    // freed, so the result has to replace the old pointer.
    list = SharedAreaRequest(list, c.text.c_str(), c.caller, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    size_t n = 0;
    for (SharedArea* p = list; p; p = p->next) ++n;
    EXPECT_EQ(n, c.areas) << c.text;
  }
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->name), b);
  EXPECT_EQ(list->areaSize, 2048u + 8u);
  EXPECT_EQ(list->ownerId, me.userId);
  // A process of that user serves the area the service made for it.
  EchoState echo;
  // The objects of this name are already there, held by the list, so the server joins them instead
  // of making its own. The list is freed only after the exchange.
  auto server = Listen("mem AREA2,2048", &echo);
  ASSERT_NE(server, nullptr) << TraceLines::Dump();
  auto client = Connect("mem AREA2");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Call(client.get(), "x"), "echo:x");
  SharedAreaListFree(list);
}

// ---- two processes ----

// A child process that serves "mem <name>" with the echo handler; a
// request "die" kills it while the client waits.
class ServerProcess {
 public:
  ServerProcess(CConfig* config, const std::string& list) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Static, because the handler goes on using it for as long as the child lives, and the child
      // never returns from this constructor.
      static EchoState echo;
      CCommunication* server =
          OpenCommunication("Test", config, nullptr, true, 65536, nullptr, list.c_str(), nullptr, nullptr);
      // _exit ends the child without the exit handlers and unwritten output it has inherited from
      // the test process.
      if (!server) _exit(3);
      server->SetRequestHandler(
          [](void* context, const CommunicationCaller* caller, const u8* request, u32 length, u8* response,
             u32* responseLength) {
            if (length == 3 && std::memcmp(request, "die", 3) == 0) kill(getpid(), SIGKILL);
            return Echo(context, caller, request, length, response, responseLength);
          },
          &echo);
      char byte = 1;
      // Sent once the handler is in place, so the parent's read returns when requests can be
      // answered. A child that ends earlier closes the pipe, the read gives 0 and Ok is false.
      if (write(ready[1], &byte, 1) != 1) _exit(4);
      for (;;) pause();
    }
    // The parent's copy of the writing end must be closed before the read; otherwise a dead child
    // would not end the pipe and the read would wait forever.
    close(ready[1]);
    char byte = 0;
    ok_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~ServerProcess() { Kill(); }
  bool Ok() const { return ok_; }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // After waitpid the number may be given to another process; -1 keeps a second Kill, such as
    // the one in the destructor, from hitting it.
    pid_ = -1;
  }
  // Waits for a child that ends by itself.
  void Reap() {
    // To be used after a "die" request alone: a child that still serves sits in its pause loop,
    // and waitpid would not return.
    if (pid_ <= 0) return;
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST_F(CommunicationMemoryTest, TwoProcessesOverGlobalAndUserAreas) {
  for (const char* word : {"mem", "usr"}) {
    std::string list = std::string(word) + " PAIR";
    ServerProcess server(config_, list);
    ASSERT_TRUE(server.Ok()) << word;
    auto client = Connect(list.c_str());
    ASSERT_NE(client, nullptr) << word << TraceLines::Dump();
    // All 256 byte values, the zero byte among them, so the data must travel by its length and not
    // as a terminated string.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(Call(client.get(), all), "echo:" + all) << word;
    EXPECT_EQ(Call(client.get(), "second"), "echo:second") << word;
  }
}

TEST_F(CommunicationMemoryTest, AKilledServerFailsTheCallInTimeAndARestartedOneAnswers) {
  auto server = std::make_unique<ServerProcess>(config_, "mem RESTART");
  ASSERT_TRUE(server->Ok());
  auto client = Connect("mem RESTART");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Call(client.get(), "one"), "echo:one");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(client.get(), "die", 1500), "<failed>");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(TraceLines::Count("CommunicationMemory - Failed to get response for '" + prefix_ + "-RESTART'"),
            1u);
  server->Reap();
  server = std::make_unique<ServerProcess>(config_, "mem RESTART");
  ASSERT_TRUE(server->Ok());
  // The client is still the one from before the kill. It has to reach the new server under the
  // same names without being opened again.
  EXPECT_EQ(Call(client.get(), "two"), "echo:two") << TraceLines::Dump();
}

TEST_F(CommunicationMemoryTest, AClientKilledWhileHoldingTheMutexDoesNotBlockTheNext) {
  std::string name = ObjectName("HOLD");
  // The child is forked before the server's threads exist: a fork while one
  // of them held the allocator's lock left the child waiting on it forever.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char byte = 0;
    // Holds the child back until the server has made the objects it is to open. If the server
    // fails, closing the pipe ends this read with 0, and the child leaves with code 5 instead of
    // waiting forever.
    if (read(go[0], &byte, 1) != 1) _exit(5);
    SharedArea area;
    if (!SharedAreaOpen(name.c_str(), 4096, false, &area)) _exit(3);
    // Taken and never released. The end of the process leaves the mutex abandoned, which the next
    // one to wait for it is told.
    if (LoadKernel32().WaitForSingleObject(area.mutex, 1000) != kWinWaitObject0) _exit(4);
    _exit(0);  // dies holding it
  }
  close(go[0]);
  EchoState echo;
  auto server = Listen("mem HOLD", &echo);
  const bool listening = server != nullptr;
  if (listening) EXPECT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  ASSERT_TRUE(listening);
  int status = 0;
  // Waits for the child to be gone before the client connects, so that the mutex is surely
  // abandoned and not merely busy.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto client = Connect("mem HOLD");
  ASSERT_NE(client, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(client.get(), "after", 3000), "echo:after");
  // An abandoned mutex is handed over at once; waiting for it to be released would use up the 3000
  // ms. Both events are reset too, since the dead owner may have left either one set.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(
      TraceLines::Count("CommunicationMemory - Wait object abandoned for '" + name + "' (will continue)"),
      1u);
  EXPECT_EQ(TraceLines::Count("CommunicationMemory - Resetting eventWork for '" + name + "'"), 1u);
  EXPECT_EQ(TraceLines::Count("CommunicationMemory - Resetting eventDone for '" + name + "'"), 1u);
  EXPECT_EQ(Call(client.get(), "next"), "echo:next");
}

// ---- another account ----

// Runs the body in a child process as 'nobody'; its exit code, or a reason
// to skip.
int AsNobody(std::string* reason, const std::function<int()>& body, int releaseFd = -1, int readyFd = -1) {
  // The result has two meanings. Without readyFd it is the exit code of the finished child; with
  // readyFd it is the process id of a child still running, which the caller must release and wait
  // for. In both forms -1 means that reason holds the cause.
  if (geteuid() != 0) return *reason = "needs root to run a process as another user", -1;
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) return *reason = "no account 'nobody'", -1;
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  pid_t child = fork();
  if (child == 0) {
    // Groups first, the user last: once the user id is given up, the process may no longer change
    // its groups.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
    int code = body();
    if (readyFd >= 0) {
      char byte = 1;
      if (write(readyFd, &byte, 1) != 1) _exit(91);
      char wait;
      // Keeps the process, and with it the objects or server the body made, alive until the parent
      // writes to the release pipe.
      if (read(releaseFd, &wait, 1) < 0) _exit(92);
    }
    _exit(code);
  }
  if (readyFd >= 0) return child;  // the caller waits
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return *reason = "child did not end", -1;
  return WEXITSTATUS(status);
}

TEST_F(CommunicationMemoryTest, TheServiceMakesEachConnectingUserAnAreaOfItsOwn) {
  EchoState echo;
  auto server = Listen("mem SHARED", &echo);
  ASSERT_NE(server, nullptr);
  std::string reason;
  CConfig* config = config_;
  // The codes 30 to 33 tell which step failed in the child, whose own checks could not reach the
  // test's result.
  int code = AsNobody(&reason, [config] {
    std::unique_ptr<CCommunication> client(
        OpenCommunication("Test", config, nullptr, false, 4096, nullptr, "mem SHARED", nullptr, nullptr));
    if (!client) return 30;
    for (const char* text : {"first", "second"}) {
      u8 response[64];
      u32 length = sizeof(response);
      if (!client->Transmit(reinterpret_cast<const u8*>(text), static_cast<u32>(std::strlen(text)), response,
                            &length, 3000)) {
        return 31;
      }
      if (std::string(reinterpret_cast<char*>(response), length) != std::string("echo:") + text) return 32;
    }
    auto* memory = static_cast<CCommunicationMemory*>(client.get());
    // The area belongs to the connecting user, so it is one made for that user and not the main
    // area of the server.
    return memory->GetArea().ownerId == OsGetUserId() ? 0 : 33;
  });
  if (code < 0) GTEST_SKIP() << reason;
  EXPECT_EQ(code, 0) << TraceLines::Dump();
  EXPECT_EQ(echo.calls, 2u);
  EXPECT_TRUE(echo.last.known);
  EXPECT_EQ(echo.last.userId, getpwnam("nobody")->pw_uid);
  // The server's own account still uses the main area.
  auto client = Connect("mem SHARED");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Call(client.get(), "root"), "echo:root");
  // The test gets this far only as root, so the caller on the main area has id 0, no longer the id
  // of nobody.
  EXPECT_EQ(echo.last.userId, 0u);
}

TEST_F(CommunicationMemoryTest, AnotherUserCanNeitherOpenNorSquatTheAreas) {
  EchoState echo;
  auto server = Listen("mem GUARDED", &echo);
  ASSERT_NE(server, nullptr);
  std::string guarded = ObjectName("GUARDED");
  std::string reason;
  int code = AsNobody(&reason, [&] {
    SharedArea area;
    if (SharedAreaOpen(guarded.c_str(), 4096, false, &area)) return 10;
    CLoadKernel32& k = LoadKernel32();
    // Each suffix is tried with all three kinds of open, and a single success ends the child with
    // 11. Mutex, mapping and both events must all be closed to the other account, since one of
    // them would be enough to disturb an exchange.
    for (const char* suffix : {"-Mutex", "-FileMap", "-EventWork", "-EventDone"}) {
      std::string name = guarded + suffix;
      if (k.OpenMutexW(0x1F0001, 0, name.c_str()) || k.OpenFileMappingW(0xF001F, 0, name.c_str()) ||
          k.OpenEventW(0x1F0003, 0, name.c_str())) {
        return 11;
      }
    }
    // Its own server on the name only finds objects it may not take.
    if (SharedAreaOpen(guarded.c_str(), 4096, true, &area)) return 12;
    return 0;
  });
  if (code < 0) GTEST_SKIP() << reason;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(echo.calls, 0u);

  // Names another account made first (open to all) are refused by the
  // server and by clients.
  std::string squatted = ObjectName("SQUAT");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t squatter = AsNobody(
      &reason,
      [&] {
        CLoadKernel32& k = LoadKernel32();
        WinSecurityAttributes open{sizeof(WinSecurityAttributes), nullptr, 0};
        // The mapping gets 4104 bytes, the 4096 of an area and its 8 extra, so the objects differ
        // from real ones in their owner and not in their size.
        bool made = k.CreateMutexW(&open, 0, (squatted + "-Mutex").c_str()) &&
                    k.CreateFileMappingW(kWinInvalidHandle, &open, kWinPageReadWrite, 0, 4104,
                                         (squatted + "-FileMap").c_str()) &&
                    k.CreateEventW(&open, 0, 0, (squatted + "-EventWork").c_str()) &&
                    k.CreateEventW(&open, 0, 0, (squatted + "-EventDone").c_str());
        return made ? 0 : 20;
      },
      release[0], ready[1]);
  ASSERT_GT(squatter, 0) << reason;
  char byte = 0;
  // From here on the names are taken. The squatter stays alive until the release byte further
  // down, as the checks between need its objects to exist.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(Listen("mem SQUAT", &echo), nullptr);
  EXPECT_GE(
      TraceLines::Count("CommunicationMemory - Objects of '" + squatted + "' belong to another account"), 1u);
  SharedArea area;
  EXPECT_FALSE(SharedAreaOpen(squatted.c_str(), 4096, false, &area));
  EXPECT_EQ(Connect("mem SQUAT"), nullptr);
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  waitpid(squatter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// The agent of a user's session runs as that user: a system-account
// client takes its objects only where it asked for that session's agent,
// and only when the session facade names that user.
TEST_F(CommunicationMemoryTest, ASystemClientReachesTheAgentOfTheSessionsUserOnly) {
  WriteProfile("WinStation=Console\n");
  ScopedVariable sessionUser("VEMOX_SESSION_USER", "nobody");
  std::string agentName = ObjectName("AGENT");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  std::string reason;
  CConfig* config = config_;
  pid_t agent = AsNobody(
      &reason,
      [config] {
        // Static, because the body returns while the server goes on answering: the child then
        // waits in AsNobody, and the server is left undeleted for the same reason.
        static EchoState served;
        CCommunication* server =
            OpenCommunication("Test", config, nullptr, true, 65536, nullptr, "mem AGENT", nullptr, nullptr);
        if (!server) return 20;
        server->SetRequestHandler(Echo, &served);
        return 0;
      },
      release[0], ready[1]);
  if (agent < 0) GTEST_SKIP() << reason;
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // The last argument asks for the agent of a session, and winStation says of which. Connect
  // leaves the argument out and so stands for every other connection.
  auto sessionClient = [this](const char* winStation) {
    return std::unique_ptr<CCommunication>(OpenCommunication(
        "Test", config_, nullptr, false, 65536, winStation, "mem AGENT", nullptr, nullptr, true));
  };
  {
    auto client = sessionClient("Console");
    ASSERT_NE(client, nullptr) << TraceLines::Dump();
    EXPECT_EQ(Call(client.get(), "dialog"), "echo:dialog");
    EXPECT_EQ(static_cast<CCommunicationMemory*>(client.get())->GetArea().ownerId,
              getpwnam("nobody")->pw_uid);
  }
  // Any other connection of the system account, a session that is not
  // found, and a session of another user keep to the system's objects.
  EXPECT_EQ(Connect("mem AGENT"), nullptr);
  EXPECT_EQ(sessionClient("Elsewhere"), nullptr);
  EXPECT_EQ(sessionClient(nullptr), nullptr);
  {
    ScopedVariable otherUser("VEMOX_SESSION_USER", "daemon");
    EXPECT_EQ(sessionClient("Console"), nullptr);
  }
  // Four attempts were turned away above: the plain connection, the unknown session, no session,
  // and the session that belongs to daemon.
  EXPECT_GE(
      TraceLines::Count("CommunicationMemory - Objects of '" + agentName + "' belong to another account"),
      4u);
  // A client of another account asking for that agent is not let in.
  pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    // An id that is neither root nor nobody. The child exits with 0 when it got no client, so
    // success here means it was refused.
    if (setgroups(0, nullptr) != 0 || setgid(40021) != 0 || setuid(40021) != 0) _exit(90);
    std::unique_ptr<CCommunication> client(OpenCommunication("Test", config_, nullptr, false, 65536,
                                                             "Console", "mem AGENT", nullptr, nullptr, true));
    _exit(client ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The agent is let go only now, since the stranger's attempt proves nothing unless the agent's
  // objects are still there.
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
