// vemox.so in send mode under load: two client processes with eight threads
// each, the wrapper's call lock off ("LockMode" 0), served by one
// vemox-pkcs11-server over shared memory ("mem") or TCP ("net"), with or
// without protected payloads. Every thread opens a session, logs in, reads
// the session state, draws random bytes, digests, finds the token's key,
// signs with it and closes the session, over and over. Once a third of the
// calls are made the server is killed and started again: the calls of that
// moment may fail, with the clean errors of a lost connection, until every
// thread has finished a round on the new server; any other failure, a lost
// session or login outside that moment, a crash or a hang, or a server that
// does not end cleanly when told to fails the run.
//
//   vemox-send-stress [--net] [--protect] [--calls=N] [--no-restart] BUILD_DIR
//
// BUILD_DIR holds vemox.so, vemox-mktoken and vemox-pkcs11-server. The state
// root is private and removed at the end. Exit status 0: the calls were made.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServingProcess.h"
#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

using host::CK_ATTRIBUTE;
using host::CK_FUNCTION_LIST;
using host::CK_MECHANISM;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

constexpr unsigned kProcesses = 2;
constexpr unsigned kThreads = 8;
constexpr CK_ULONG kSerialRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr const char* kPin = "24681357";
constexpr const char* kLabel = "send-stress";
constexpr const char* kKeyLabel = "send-stress-ec";
const unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// What a call answers when the connection it ran on was lost.
constexpr CK_RV kLostConnection = 0x80FFFFFF;

i64 NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Shared between the supervisor and the client processes.
struct Shared {
  // Calls answered as expected.
  std::atomic<u64> calls[kProcesses];
  std::atomic<u64> tolerated[kProcesses];
  std::atomic<u32> ready;
  std::atomic<u32> stop;
  // While set, a call may fail as a lost connection does.
  std::atomic<u32> window;
  // Per thread: when its last round without a failure began.
  std::atomic<i64> cleanRoundStart[kProcesses * kThreads];
  std::atomic<u32> failed;
  char error[512];
};
static_assert(std::atomic<u64>::is_always_lock_free && std::atomic<i64>::is_always_lock_free);

Shared* g_shared = nullptr;

unsigned char* Bytes(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }

void Fail(const std::string& text) {
  if (g_shared->failed.exchange(1) == 0)
    std::snprintf(g_shared->error, sizeof g_shared->error, "%s", text.c_str());
  g_shared->stop = 1;
}

// Answers that a lost connection gives, and what follows from it: the
// session, its login and its objects gone with the old server.
bool IsCleanLoss(CK_RV rv) {
  switch (rv) {
    case kLostConnection:
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SLOT_ID_INVALID:
      return true;
    default:
      return false;
  }
}

class Client {
 public:
  Client(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, unsigned process) : f_(f), slot_(slot), process_(process) {}

  void Thread(unsigned index) {
    while (!g_shared->stop) {
      const i64 start = NowNs();
      CK_SESSION_HANDLE session = 0;
      bool ok = Round(&session);
      if (session) {
        const CK_RV rv = f_->C_CloseSession(session);
        ok = Check(rv, "C_CloseSession", 0) && ok;
      }
      if (ok) {
        g_shared->cleanRoundStart[process_ * kThreads + index] = start;
      } else if (!g_shared->stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

 private:
  // False after an answer a lost connection explains; a wrong one stops
  // the run.
  bool Check(CK_RV rv, const char* what, CK_RV wanted, CK_RV alternative = 0) {
    if (rv == wanted || (alternative && rv == alternative)) {
      ++g_shared->calls[process_];
      return true;
    }
    if (g_shared->window && IsCleanLoss(rv)) {
      ++g_shared->tolerated[process_];
      return false;
    }
    char text[160];
    std::snprintf(text, sizeof text, "process %u: %s answered 0x%lX, expected 0x%lX", process_, what, rv, wanted);
    Fail(text);
    return false;
  }

  bool Round(CK_SESSION_HANDLE* session) {
    if (!Check(f_->C_OpenSession(slot_, kSerialRw, nullptr, nullptr, session), "C_OpenSession", 0)) {
      *session = 0;
      return false;
    }
    const CK_SESSION_HANDLE s = *session;
    if (!Check(f_->C_Login(s, CKU_USER, Bytes(kPin), std::strlen(kPin)), "C_Login", 0,
               CKR_USER_ALREADY_LOGGED_IN))
      return false;
    host::CK_SESSION_INFO info{};
    if (!Check(f_->C_GetSessionInfo(s, &info), "C_GetSessionInfo", 0)) return false;
    if (info.state != CKS_RW_USER_FUNCTIONS) {
      if (g_shared->window) return false;
      Fail("a logged-in session is not in the user's state");
      return false;
    }
    unsigned char random[32];
    if (!Check(f_->C_GenerateRandom(s, random, sizeof random), "C_GenerateRandom", 0)) return false;
    static const unsigned char kAbcDigest[4] = {0xBA, 0x78, 0x16, 0xBF};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    unsigned char digest[32];
    CK_ULONG length = sizeof digest;
    if (!Check(f_->C_DigestInit(s, &sha256), "C_DigestInit", 0) ||
        !Check(f_->C_Digest(s, Bytes("abc"), 3, digest, &length), "C_Digest", 0))
      return false;
    if (length != sizeof digest || std::memcmp(digest, kAbcDigest, sizeof kAbcDigest) != 0) {
      Fail("C_Digest answered a wrong SHA-256");
      return false;
    }
    CK_ULONG keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_LABEL, Bytes(kKeyLabel), std::strlen(kKeyLabel)}};
    CK_OBJECT_HANDLE keys[2] = {0, 0};
    CK_ULONG count = 0;
    if (!Check(f_->C_FindObjectsInit(s, find, 2), "C_FindObjectsInit", 0)) return false;
    const bool found = Check(f_->C_FindObjects(s, keys, 2, &count), "C_FindObjects", 0);
    if (!Check(f_->C_FindObjectsFinal(s), "C_FindObjectsFinal", 0) || !found) return false;
    if (count != 1) {
      if (g_shared->window) return false;
      Fail("C_FindObjects did not find the private key once");
      return false;
    }
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    unsigned char signature[64];
    CK_ULONG signatureLength = sizeof signature;
    if (!Check(f_->C_SignInit(s, &ecdsa, keys[0]), "C_SignInit", 0) ||
        !Check(f_->C_Sign(s, random, sizeof random, signature, &signatureLength), "C_Sign", 0))
      return false;
    if (signatureLength != 64) {
      Fail("C_Sign answered a signature of a wrong length");
      return false;
    }
    return true;
  }

  CK_FUNCTION_LIST* f_;
  CK_SLOT_ID slot_;
  unsigned process_;
};

CK_FUNCTION_LIST* LoadModule(const std::string& build) {
  void* library = dlopen((build + "/vemox.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (!getList || getList(&f) != 0 || !f) return nullptr;
  host::CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  return f->C_Initialize(&args) == 0 ? f : nullptr;
}

bool FindSlot(CK_FUNCTION_LIST* f, CK_SLOT_ID* slot) {
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  if (f->C_GetSlotList(1, slots, &count) != 0) return false;
  std::string padded(kLabel);
  padded.resize(32, ' ');
  for (CK_ULONG i = 0; i < count; ++i) {
    host::CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) == 0 && std::memcmp(info.label, padded.data(), 32) == 0) {
      *slot = slots[i];
      return true;
    }
  }
  return false;
}

// A child: the token's key made once, over the server.
int SetUpToken(const std::string& build, CK_SLOT_ID slot) {
  CK_FUNCTION_LIST* f = LoadModule(build);
  if (!f) return 10;
  std::string padded(kLabel);
  padded.resize(32, ' ');
  if (f->C_InitToken(slot, Bytes(kPin), std::strlen(kPin), Bytes(padded.c_str())) != 0) return 11;
  CK_SESSION_HANDLE session = 0;
  if (f->C_OpenSession(slot, kSerialRw, nullptr, nullptr, &session) != 0 ||
      f->C_Login(session, CKU_USER, Bytes(kPin), std::strlen(kPin)) != 0)
    return 12;
  unsigned char yes = 1;
  CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                   {CKA_VERIFY, &yes, 1},
                                   {CKA_LABEL, Bytes(kKeyLabel), std::strlen(kKeyLabel)},
                                   {CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},
                                    {CKA_PRIVATE, &yes, 1},
                                    {CKA_SIGN, &yes, 1},
                                    {CKA_LABEL, Bytes(kKeyLabel), std::strlen(kKeyLabel)}};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  if (f->C_GenerateKeyPair(session, &generate, publicTemplate, 4, privateTemplate, 4, &publicKey, &privateKey) !=
      0)
    return 13;
  f->C_CloseSession(session);
  f->C_Finalize(nullptr);
  return 0;
}

// A child: the client process with its threads, until told to stop.
int RunClient(const std::string& build, unsigned process) {
  CK_FUNCTION_LIST* f = LoadModule(build);
  if (!f) {
    Fail("a client could not load or initialise the module");
    return 20;
  }
  CK_SLOT_ID slot = 0;
  if (!FindSlot(f, &slot)) {
    Fail("a client did not find the token");
    return 21;
  }
  Client client(f, slot, process);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < kThreads; ++i) pool.emplace_back([&client, i] { client.Thread(i); });
  ++g_shared->ready;
  for (std::thread& t : pool) t.join();
  f->C_Finalize(nullptr);
  // The library stays loaded: what its statics hold is no leak.
  return 0;
}

u64 TotalCalls() {
  u64 total = 0;
  for (unsigned i = 0; i < kProcesses; ++i) total += g_shared->calls[i];
  return total;
}

// Waits for the condition while the run is healthy; false on a failure or
// after the time.
template <typename Condition>
bool WaitFor(Condition condition, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (g_shared->failed || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int Supervise(const std::string& build, bool net, bool protect, u64 calls, bool restart) {
  const std::string config = std::string(getenv("VEMOX_ROOT")) + "/Vemox/vemox.cfg";
  const std::string created = RunProgram({build + "/vemox-mktoken", "--module", build + "/vemox.so", "--pin-min",
                                          "4", "--pin-max", "16", kLabel});
  if (created.empty()) return std::fprintf(stderr, "vemox-send-stress: vemox-mktoken failed\n"), 1;
  const CK_SLOT_ID slot = std::strtoul(created.c_str(), nullptr, 10);
  {
    // From here on the clients send; nothing falls back to local work.
    std::ofstream out(config, std::ios::app);
    out << "[Service]\nSharedPrefix=vemox-send-stress-" << getpid() << "\nActiveClient=4\nAllowLocal=0\n"
        << "[Service PKCS11]\nLockMode=0\nProtectAlgorithm=" << (protect ? "secp256r1,aes-128-cbc" : "none")
        << "\n";
    if (net) out << "Connect=net 127.0.0.1 " << LoopbackFreePort() << "\n";
    if (const char* trace = getenv("VEMOX_STRESS_TRACE")) out << "[Trace]\nPath=" << trace << "\n";
  }
  CServingProcess server(build + "/vemox-pkcs11-server", false);
  if (!server.Start({}, 30000)) return std::fprintf(stderr, "vemox-send-stress: the server did not start\n"), 1;
  std::vector<pid_t> children;
  auto child = [&](auto body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    children.push_back(pid);
    return pid;
  };
  int status = 0;
  const pid_t setup = child([&] { return SetUpToken(build, slot); });
  if (waitpid(setup, &status, 0) != setup || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::fprintf(stderr, "vemox-send-stress: the token set-up failed (%d)\n", status), 1;
  children.clear();
  const auto begin = std::chrono::steady_clock::now();
  for (unsigned p = 0; p < kProcesses; ++p) child([&, p] { return RunClient(build, p); });

  bool ok = WaitFor([] { return g_shared->ready == kProcesses; }, 60);
  double restartSeconds = 0;
  if (ok && restart) {
    ok = WaitFor([calls] { return TotalCalls() >= calls / 3; }, 300);
    if (ok) {
      g_shared->window = 1;
      server.Kill();
      const auto killed = std::chrono::steady_clock::now();
      if (!server.Start({}, 30000)) {
        Fail("the server did not start again");
        ok = false;
      }
      const i64 up = NowNs();
      // Each thread has then made a whole round on the new server.
      ok = ok && WaitFor(
                     [up] {
                       for (const std::atomic<i64>& start : g_shared->cleanRoundStart)
                         if (start < up) return false;
                       return true;
                     },
                     60);
      if (!ok && !g_shared->failed) Fail("the clients did not reach the restarted server within 60 s");
      g_shared->window = 0;
      restartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    }
  }
  const u64 target = calls;
  ok = ok && WaitFor([target] { return TotalCalls() >= target; }, 600);
  if (!ok && !g_shared->failed) Fail("the calls were not made in time");
  g_shared->stop = 1;
  for (pid_t pid : children) {
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (!g_shared->failed) Fail("a client process ended badly (status " + std::to_string(status) + ")");
    }
  }
  // A server that ended badly (a sanitizer's report among its ends) fails
  // the run as well.
  const int serverEnd = server.Stop(30000);
  if (!g_shared->failed && (serverEnd == -1 || !WIFEXITED(serverEnd) || WEXITSTATUS(serverEnd) != 0))
    Fail("the server ended badly (status " + std::to_string(serverEnd) + ")");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf(
      "%s, %s: %u processes of %u threads made %llu calls in %.1f s; %llu failed cleanly around the restart "
      "(clients back after %.1f s)\n",
      net ? "net" : "mem", protect ? "protected" : "clear", kProcesses, kThreads,
      static_cast<unsigned long long>(TotalCalls()), seconds,
      static_cast<unsigned long long>(g_shared->tolerated[0] + g_shared->tolerated[1]), restartSeconds);
  if (g_shared->failed) {
    std::fprintf(stderr, "vemox-send-stress: %s\n", g_shared->error);
    return 1;
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: vemox-send-stress [--net] [--protect] [--calls=N] [--no-restart] BUILD_DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool net = false, protect = false, restart = true;
  u64 calls = 10000;
  std::string build;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--net") == 0) {
      net = true;
    } else if (std::strcmp(arg, "--protect") == 0) {
      protect = true;
    } else if (std::strcmp(arg, "--no-restart") == 0) {
      restart = false;
    } else if (std::strncmp(arg, "--calls=", 8) == 0) {
      char* end = nullptr;
      calls = std::strtoull(arg + 8, &end, 10);
      if (*end != 0 || calls == 0) return Usage();
    } else if (arg[0] != '-' && build.empty()) {
      build = arg;
    } else {
      return Usage();
    }
  }
  if (build.empty()) return Usage();
  signal(SIGPIPE, SIG_IGN);
  void* area = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return 1;
  g_shared = new (area) Shared();
  char pattern[] = "/tmp/vemox-send-stress-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/Vemox");
  std::filesystem::create_directories(root + "/home");
  std::ofstream(root + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n";
  setenv("VEMOX_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  unsetenv("vemoxconfig");
  const int rc = Supervise(build, net, protect, calls, restart);
  RunProgram({VEMOX_REMOVE_LOCKS, root});
  RemoveChannelObjects("vemox-send-stress-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  return rc;
}
