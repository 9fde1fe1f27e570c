// C_CreateObject of a 32-byte data object on a token that already holds 10,
// 100 or 250 objects: vemox.so's soft token beside SoftHSM2's module, both
// loaded through their exported PKCS#11 functions in the same run. The run
// ends with the ratio vemox / SoftHSM2 for each size (below 1: vemox is
// faster).
//
// Everything lives in a private state root in /tmp: vemox's storage (set up
// by vemox-mktoken beside the library) and SoftHSM2's token folder (through
// SOFTHSM2_CONF).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"

// Times one PKCS#11 call through two modules that share a single driver class. The main function
// first builds the state root and its environment, since the helper program and both modules start
// from that. It then loads and opens each module into a global object and records in a flag
// whether that worked. The benchmark bodies reach the modules through these globals and skip with
// the stored error text when the flag is false. The reporter collects the per-size times as they
// arrive and prints the ratios after the last run.
extern char** environ;

namespace {

using host::CK_ATTRIBUTE;
using host::CK_FUNCTION_LIST;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

constexpr CK_ULONG kSerialRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "123456";
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kTokenLabel = "bench";

std::string g_error;

// One PKCS#11 module with one read-write session on its bench token.
class Module {
 public:
  bool Load(const std::string& path) {
    // RTLD_LOCAL keeps each module's symbols out of the global scope. Both export the same C_
    // names, and one must not resolve to the other's.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return Fail("cannot load " + path + ": " + dlerror());
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList || getList(&f_) != 0 || !f_) return Fail(path + ": no function list");
    return f_->C_Initialize(nullptr) == 0 || Fail(path + ": C_Initialize failed");
  }

  // The slot whose token has the label; with an empty label the first slot
  // with an uninitialised token.
  bool FindSlot(const char* label, CK_SLOT_ID* slot) {
    // The usual two-step query: a null list yields the count, the second call fills the array. The
    // second call also updates count, so the loop covers just the entries really written.
    CK_ULONG count = 0;
    if (f_->C_GetSlotList(1, nullptr, &count) != 0) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (f_->C_GetSlotList(1, slots.data(), &count) != 0) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      host::CK_TOKEN_INFO info{};
      if (f_->C_GetTokenInfo(slots[i], &info) != 0) continue;
      std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
      // Token labels are blank-padded to a fixed width without a terminator. For an all-blank
      // label find_last_not_of gives npos, npos + 1 wraps to 0, and the whole text is erased.
      text.erase(text.find_last_not_of(' ') + 1);
      const bool initialised = (info.flags & 0x400) != 0;
      if ((*label == 0 && !initialised) || (*label != 0 && text == label)) {
        *slot = slots[i];
        return true;
      }
    }
    return false;
  }

  bool Open(CK_SLOT_ID slot, bool softHsm) {
    std::string padded(kTokenLabel);
    // C_InitToken takes no label length and reads exactly 32 bytes, so "bench" gets 27 blanks.
    // FindSlot strips them again when it compares.
    padded.resize(32, ' ');
    if (f_->C_InitToken(slot, Bytes(kSoPin), std::strlen(kSoPin), Bytes(padded.c_str())) != 0)
      return Fail("C_InitToken failed");
    const char* userPin = kSoPin;
    if (softHsm) {
      // SoftHSM2 moves an initialised token to a new slot and has a
      // security officer who sets the user PIN.
      if (!FindSlot(kTokenLabel, &slot)) return Fail("no slot with the bench token");
      CK_SESSION_HANDLE so = 0;
      if (f_->C_OpenSession(slot, kSerialRw, nullptr, nullptr, &so) != 0 ||
          f_->C_Login(so, CKU_SO, Bytes(kSoPin), std::strlen(kSoPin)) != 0 ||
          f_->C_InitPIN(so, Bytes(kUserPin), std::strlen(kUserPin)) != 0)
        return Fail("SoftHSM2: user PIN not set");
      // Login state is shared by all sessions of a process on a token. Closing the only session
      // logs the security officer out; otherwise the user login below would be refused.
      f_->C_CloseSession(so);
      userPin = kUserPin;
    }
    if (f_->C_OpenSession(slot, kSerialRw, nullptr, nullptr, &session_) != 0) return Fail("C_OpenSession failed");
    // The soft token's one PIN comes from its initialisation.
    return f_->C_Login(session_, CKU_USER, Bytes(userPin), std::strlen(userPin)) == 0 || Fail("C_Login failed");
  }

  CK_RV Create(CK_OBJECT_HANDLE* handle) {
    static const unsigned char value[32] = {0x5A};
    CK_ULONG cls = CKO_DATA;
    unsigned char yes = 1;
    // CKA_TOKEN set to true makes this a stored token object rather than one that ends with the
    // session. The label length 12 is "bench object" without its terminating zero. The value is
    // 0x5A followed by 31 zero bytes.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char*>("bench object"), 12},
                            {CKA_VALUE, const_cast<unsigned char*>(value), sizeof value}};
    return f_->C_CreateObject(session_, templ, 4, handle);
  }

  // Creates or destroys objects until the token holds `count` of them.
  bool Fill(size_t count) {
    while (objects_.size() < count) {
      CK_OBJECT_HANDLE handle = 0;
      if (Create(&handle) != 0) return Fail("C_CreateObject failed while filling");
      objects_.push_back(handle);
    }
    while (objects_.size() > count) {
      f_->C_DestroyObject(session_, objects_.back());
      objects_.pop_back();
    }
    return true;
  }

  void Destroy(CK_OBJECT_HANDLE handle) { f_->C_DestroyObject(session_, handle); }

  void Close() {
    if (f_) f_->C_Finalize(nullptr);
    f_ = nullptr;
  }

 private:
  static unsigned char* Bytes(const char* text) {
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text));
  }
  // Returns false so that callers can store the text and leave in one expression.
  static bool Fail(const std::string& text) {
    g_error = text;
    return false;
  }

  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  std::vector<CK_OBJECT_HANDLE> objects_;
};

Module g_vemox;
Module g_softHsm;
bool g_vemoxReady = false;
bool g_softHsmReady = false;

// Runs a program by its path, without a PATH search, and returns its standard output. An empty
// result means that it failed or that it printed nothing.
std::string Run(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop would never see the end of the
  // output. Reading to the end before waitpid also keeps the child from blocking on a full pipe.
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return text;
}

std::string SetUpRoot() {
  char pattern[] = "/tmp/vemox-softtoken-bench-XXXXXX";
  if (!mkdtemp(pattern)) return "";
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/Vemox");
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/softhsm");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anyone reads it.
  std::ofstream(root + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n";
  std::ofstream(root + "/softhsm2.conf") << "directories.tokendir = " << root
                                         << "/softhsm\nobjectstore.backend = file\nlog.level = ERROR\n";
  setenv("VEMOX_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("SOFTHSM2_CONF", (root + "/softhsm2.conf").c_str(), 1);
  unsetenv("vemoxconfig");
  return root;
}

void CreateObject(benchmark::State& state, Module& module, bool ready) {
  if (!ready) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  if (!module.Fill(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  for (auto _ : state) {
    CK_OBJECT_HANDLE handle = 0;
    if (module.Create(&handle) != 0) {
      state.SkipWithError("C_CreateObject failed");
      break;
    }
    // The new object is removed outside the timed part, so each iteration starts with the same
    // number of objects.
    state.PauseTiming();
    module.Destroy(handle);
    state.ResumeTiming();
  }
}

void BM_CreateObject_Vemox(benchmark::State& state) { CreateObject(state, g_vemox, g_vemoxReady); }
void BM_CreateObject_SoftHsm2(benchmark::State& state) { CreateObject(state, g_softHsm, g_softHsmReady); }

// Real time also counts waiting, such as for storage, which CPU time would miss. The millisecond
// unit matters to the reporter, which prints the adjusted times as ms.
BENCHMARK(BM_CreateObject_Vemox)->Arg(10)->Arg(100)->Arg(250)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateObject_SoftHsm2)->Arg(10)->Arg(100)->Arg(250)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console output, and at the end the ratio of the two modules' times.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      // "BM_CreateObject_Vemox/100/real_time" loses its suffix and is split at the last slash into
      // the keys "BM_CreateObject_Vemox" and "100".
      if (const size_t suffix = name.find("/real_time"); suffix != std::string::npos) name.erase(suffix);
      const size_t slash = name.rfind('/');
      times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto& ours = times_["BM_CreateObject_Vemox"];
    const auto& peer = times_["BM_CreateObject_SoftHsm2"];
    for (const char* size : {"10", "100", "250"}) {
      auto a = ours.find(size);
      auto b = peer.find(size);
      // A size missing on either side, through a filter or a skipped run, gets no ratio line.
      // Times of 3 ms and 2 ms would give 1.50.
      if (a == ours.end() || b == peer.end() || b->second <= 0) continue;
      std::printf("C_CreateObject with %s objects: vemox %.3f ms, SoftHSM2 %.3f ms, ratio %.2f\n", size,
                  a->second, b->second, a->second / b->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string root = SetUpRoot();
  if (root.empty()) {
    std::fprintf(stderr, "no private folder\n");
    return 1;
  }
  const std::string build = VEMOX_BINARY_DIR;
  const std::string created = Run({build + "/vemox-mktoken", "--module", build + "/vemox.so", "--pin-min", "4",
                                   "--pin-max", "16", kTokenLabel});
  if (created.empty()) {
    g_error = "vemox-mktoken failed";
  } else if (g_vemox.Load(build + "/vemox.so")) {
    // The helper's output starts with the slot number of the token it created, which is parsed
    // here as decimal.
    g_vemoxReady = g_vemox.Open(std::strtoul(created.c_str(), nullptr, 10), false);
  }
  if (!g_vemoxReady) std::fprintf(stderr, "vemox: %s\n", g_error.c_str());
  host::CK_SLOT_ID slot = 0;
  if (!std::filesystem::exists(kSoftHsm)) {
    g_error = "SoftHSM2 is not installed";
  } else if (g_softHsm.Load(kSoftHsm)) {
    g_softHsmReady = g_softHsm.FindSlot("", &slot) && g_softHsm.Open(slot, true);
  }
  if (!g_softHsmReady) std::fprintf(stderr, "SoftHSM2: %s\n", g_error.c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both modules are finalised before the folder that holds their storage is deleted.
  g_vemox.Close();
  g_softHsm.Close();
  std::filesystem::remove_all(root);
  return 0;
}
