// C_Sign through vemox.so five ways, on one soft token, its two token keys
// and the same input: in process; in send mode over shared memory ("mem
// PKCS11") to the service host ("vemox -service system", a process of its
// own with its PKCS11 component, its life line the status file); the same
// over a protected connection (ProtectAlgorithm secp256r1,aes-256-cbc on
// both ends, a second host); the same over TCP ("net 127.0.0.1" on a free
// port, a third host); each further host runs on a copy of the state root,
// token included, whose status file is its own;
// through the Remote Desktop add-in ("wts": a copy of vemox.so under a name
// of its own, so with a configuration of its own, sends over the session
// channel, which joins the RDP harness in another process; the harness has
// vemox.so loaded as the client's channel add-in, whose combined dispatcher
// relays each call to the first host over shared memory);
// and through p11-kit's remoting ("p11-kit server" exporting vemox.so in
// process, p11-kit-client.so loaded here; skipped when p11-kit is missing). Each iteration is one signature,
// C_SignInit then C_Sign: RSA-2048 with CKM_RSA_PKCS over a SHA-256
// DigestInfo (51 bytes), ECDSA P-256 with CKM_ECDSA over a 32-byte hash.
// Beside them C_GetSessionInfo, one call without cryptography: the round
// trip alone.
//
// The run ends with a summary of medians: the time of each way, the time
// each remote way adds to the in-process one (per iteration and per
// PKCS#11 call, two calls a signature) and the ratio send mode / p11-kit of
// the added times, and the ratio of the time the add-in way adds to the one
// send mode adds; then the same against the in-process processor time,
// the measure on a busy machine. The goal for send mode is at most 20 us
// added per call, for the add-in way at most twice what send mode adds.
//
//   bench_SendModeBench [benchmark options]
//
// Everything lives in a private state root in /tmp. The in-process module
// and the send-mode client are two copies of vemox.so in this process. A
// module decides whether it sends when it is initialised: the in-process
// ones (here and p11-kit's) are initialised before the configuration asks
// for send mode (without a local fall-back), the client after.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "common/ServingProcess.h"
#include "core/ContextLifetime.h"
#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "platform/RemoteSession.h"

namespace {

using host::CK_ATTRIBUTE;
using host::CK_FUNCTION_LIST;
using host::CK_MECHANISM;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

constexpr CK_ULONG kSerialRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// The soft token's one PIN is the one it is initialised with.
constexpr const char* kPin = "87654321";
constexpr const char* kTokenLabel = "bench";
constexpr const char* kRsaLabel = "bench rsa";
constexpr const char* kEcLabel = "bench ec";
constexpr const char* kP11Kit = "/usr/bin/p11-kit";
constexpr const char* kRdpChannel = "P11RDP";
constexpr const char* kP11KitClient = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";
// prime256v1
const unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// A SHA-256 DigestInfo: the algorithm's prefix, then the hash.
const unsigned char kDigestInfo[51] = {
    0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
    0x04, 0x20, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    16,   17,   18,   19,   20,   21,   22,   23,   24,   25,   26,   27,   28,   29,   30,   31,   32};
const unsigned char* const kHash = kDigestInfo + 19;
constexpr CK_ULONG kHashSize = 32;

struct InitializeArgs {
  void* createMutex;
  void* destroyMutex;
  void* lockMutex;
  void* unlockMutex;
  host::CK_FLAGS flags;
  void* reserved;
};
InitializeArgs g_osLocking{nullptr, nullptr, nullptr, nullptr, 0x2 /* CKF_OS_LOCKING_OK */, nullptr};

unsigned char* Bytes(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }

// One way to the token: a loaded PKCS#11 module, a logged-in session and
// the handles of the two keys as this module sees them.
class Way {
 public:
  explicit Way(const char* name) : name_(name) {}

  const char* Name() const { return name_; }
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  CK_FUNCTION_LIST* F() const { return f_; }
  CK_SESSION_HANDLE Session() const { return session_; }
  CK_OBJECT_HANDLE Rsa() const { return rsa_; }
  CK_OBJECT_HANDLE Ec() const { return ec_; }

  bool Load(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return Fail("cannot load " + path + ": " + dlerror());
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList || getList(&f_) != 0 || !f_) return Fail(path + ": no function list");
    const CK_RV rv = f_->C_Initialize(&g_osLocking);
    if (rv != 0) {
      f_ = nullptr;
      return Fail(path + ": C_Initialize failed (0x" + Hex(rv) + ")");
    }
    return true;
  }

  // Initialises the token of `slot` and makes the two token keys.
  bool MakeToken(CK_SLOT_ID slot) {
    std::string padded(kTokenLabel);
    padded.resize(32, ' ');
    if (f_->C_InitToken(slot, Bytes(kPin), std::strlen(kPin), Bytes(padded.c_str())) != 0)
      return Fail("C_InitToken failed");
    if (!Open()) return false;
    unsigned char yes = 1;
    CK_ULONG bits = 2048;
    unsigned char exponent[] = {1, 0, 1};
    CK_ATTRIBUTE rsaPublic[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, 3},
                                {CKA_LABEL, Bytes(kRsaLabel), std::strlen(kRsaLabel)}};
    CK_ATTRIBUTE rsaPrivate[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {CKA_LABEL, Bytes(kRsaLabel), std::strlen(kRsaLabel)}};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    if (f_->C_GenerateKeyPair(session_, &rsaGen, rsaPublic, 5, rsaPrivate, 4, &publicKey, &rsa_) != 0)
      return Fail("RSA key generation failed");
    CK_ATTRIBUTE ecPublic[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256},
                               {CKA_LABEL, Bytes(kEcLabel), std::strlen(kEcLabel)}};
    CK_ATTRIBUTE ecPrivate[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_SIGN, &yes, 1},
                                {CKA_LABEL, Bytes(kEcLabel), std::strlen(kEcLabel)}};
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    if (f_->C_GenerateKeyPair(session_, &ecGen, ecPublic, 4, ecPrivate, 4, &publicKey, &ec_) != 0)
      return Fail("EC key generation failed");
    ready_ = true;
    return true;
  }

  // Finds the bench token and its keys made by another way.
  bool FindToken() {
    if (!Open()) return false;
    if (!FindKey(kRsaLabel, &rsa_) || !FindKey(kEcLabel, &ec_)) return false;
    ready_ = true;
    return true;
  }

  void Close() {
    if (f_) f_->C_Finalize(nullptr);
    f_ = nullptr;
  }

  bool Fail(const std::string& text) {
    error_ = text;
    ready_ = false;
    return false;
  }

  static std::string Hex(CK_ULONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lX", value);
    return text;
  }

 private:
  bool Open() {
    CK_SLOT_ID slot = 0;
    if (!FindSlot(&slot)) return Fail("no slot with the bench token");
    if (f_->C_OpenSession(slot, kSerialRw, nullptr, nullptr, &session_) != 0)
      return Fail("C_OpenSession failed");
    const CK_RV rv = f_->C_Login(session_, CKU_USER, Bytes(kPin), std::strlen(kPin));
    // Another session of this module may have logged the token in already.
    if (rv != 0 && rv != CKR_USER_ALREADY_LOGGED_IN) return Fail("C_Login failed (0x" + Hex(rv) + ")");
    return true;
  }

  bool FindSlot(CK_SLOT_ID* slot) {
    CK_ULONG count = 0;
    if (f_->C_GetSlotList(1, nullptr, &count) != 0) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (f_->C_GetSlotList(1, slots.data(), &count) != 0) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      host::CK_TOKEN_INFO info{};
      if (f_->C_GetTokenInfo(slots[i], &info) != 0) continue;
      std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
      text.erase(text.find_last_not_of(' ') + 1);
      if (text == kTokenLabel) {
        *slot = slots[i];
        return true;
      }
    }
    return false;
  }

  bool FindKey(const char* label, CK_OBJECT_HANDLE* key) {
    CK_ULONG cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, Bytes(label), std::strlen(label)}};
    CK_ULONG count = 0;
    if (f_->C_FindObjectsInit(session_, templ, 2) != 0) return Fail("C_FindObjectsInit failed");
    const CK_RV rv = f_->C_FindObjects(session_, key, 1, &count);
    f_->C_FindObjectsFinal(session_);
    return (rv == 0 && count == 1) || Fail(std::string("no key '") + label + "'");
  }

  const char* name_;
  bool ready_ = false;
  std::string error_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  CK_OBJECT_HANDLE rsa_ = 0, ec_ = 0;
};

Way g_inProcess("in process");
Way g_sendMode("send mode");
Way g_protected("protected");
Way g_p11Kit("p11-kit");
Way g_tcp("tcp");
Way g_rdp("rdp add-in");

// p11-kit's server, started here with its input on a pipe this program
// holds.
struct Child {
  pid_t pid = 0;
  int input = -1;
  int output = -1;

  bool Start(const std::vector<std::string>& args, bool keepOutput) {
    int in[2];
    int out[2];
    // Close-on-exec: no other child holds this one's input open.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (keepOutput) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
    if (rc != 0) pid = 0;
    return rc == 0;
  }

  void Stop(bool terminate) {
    if (input >= 0) close(input);
    if (output >= 0) close(output);
    input = output = -1;
    if (pid <= 0) return;
    if (terminate) kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

CServiceHostProcess g_server(VEMOX_BINARY_DIR "/vemox");
CServiceHostProcess g_protectedServer(VEMOX_BINARY_DIR "/vemox");
Child g_p11KitServer;
CServiceHostProcess g_tcpServer(VEMOX_BINARY_DIR "/vemox");
CServingProcess g_rdpHarness(VEMOX_BINARY_DIR "/vemox-rdp-harness");

// The configuration: shared objects of their own, whatever else runs on the
// machine; `sending` adds the client settings of send mode without a local
// fall-back; `protect` names the protection of both ends of a connection
// of its own, `port` a TCP connection on 127.0.0.1 (each end reads the
// file when it starts).
void WriteConfig(const std::string& root, bool sending, const char* protect = nullptr, int port = 0) {
  std::ofstream out(root + "/Vemox/vemox.cfg", std::ios::trunc);
  out << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n"
      << "[Service]\nSharedPrefix=vemox-send-bench-" << (protect ? "p" : "") << getpid() << "\n";
  // The RDP client's add-in reads its channel from here too.
  if (sending) out << "ActiveClient=4\nAllowLocal=0\nChannelName=" << kRdpChannel << "\nChannelMaxTransmit=131072\n";
  // The service host: the folder of a build may lie under /tmp, which the
  // location check takes for unsafe.
  out << "CheckLocation=0\nRunAsProcess=1\nActiveSystem=PKCS11,Event\n";
  if (protect) out << "[Service PKCS11]\nProtectAlgorithm=" << protect << "\n";
  if (port) out << "[Service PKCS11]\nConnect=net 127.0.0.1 " << port << "\n";
}


std::string SetUpRoot() {
  char pattern[] = "/tmp/vemox-send-bench-XXXXXX";
  if (!mkdtemp(pattern)) return "";
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/Vemox");
  std::filesystem::create_directories(root + "/home");
  WriteConfig(root, false);
  setenv("VEMOX_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  unsetenv("vemoxconfig");
  return root;
}

// ---- the calls ----

// One call that does no cryptography: what a round trip costs, without the
// spread of the signatures' own time.
void SessionInfo(benchmark::State& state, Way& way) {
  host::CK_SESSION_INFO info{};
  for (auto _ : state) {
    const CK_RV rv = way.F()->C_GetSessionInfo(way.Session(), &info);
    if (rv != 0) {
      const std::string text = "C_GetSessionInfo failed (0x" + Way::Hex(rv) + ")";
      state.SkipWithError(text.c_str());
      break;
    }
  }
}

void Sign(benchmark::State& state, Way& way, bool rsa) {
  CK_MECHANISM mech{rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
  const CK_OBJECT_HANDLE key = rsa ? way.Rsa() : way.Ec();
  unsigned char* input = const_cast<unsigned char*>(rsa ? kDigestInfo : kHash);
  const CK_ULONG inputSize = rsa ? sizeof kDigestInfo : kHashSize;
  const CK_ULONG expected = rsa ? 256 : 64;
  unsigned char signature[256];
  for (auto _ : state) {
    CK_ULONG length = sizeof signature;
    CK_RV rv = way.F()->C_SignInit(way.Session(), &mech, key);
    if (rv == 0) rv = way.F()->C_Sign(way.Session(), input, inputSize, signature, &length);
    if (rv != 0 || length != expected) {
      const std::string text = "C_Sign failed (0x" + Way::Hex(rv) + ")";
      state.SkipWithError(text.c_str());
      break;
    }
  }
  state.counters["calls"] = 2;
}

// The console output, then per operation the median time of each way, the
// remote ways' added times and their ratio.
class AddedReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // name: operation/way/real_time
      const std::string name = run.run_name.function_name;
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      times_[name.substr(0, slash)][name.substr(slash + 1)].push_back(run.GetAdjustedRealTime());
      cpuTimes_[name.substr(0, slash)][name.substr(slash + 1)].push_back(run.GetAdjustedCPUTime());
      auto calls = run.counters.find("calls");
      if (calls != run.counters.end()) calls_[name.substr(0, slash)] = calls->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nmedians in us; added = remote - in process, per iteration and per PKCS#11 call "
        "(a signature is two: C_SignInit, C_Sign); ratio = send added / p11-kit added; "
        "rdp/send = rdp added / send added\n");
    Table("real time", false);
    // On a busy machine a thread that computes gets only its share of a
    // processor, while a serving thread woken for a request runs at once:
    // the in-process real time then exceeds what the work costs. Its
    // processor time is that cost, and the measure to take from there.
    std::printf("\nthe same against the in-process processor time (for a busy machine)\n");
    Table("cpu time", true);
  }

 private:
  void Table(const char* label, bool localCpu) {
    std::printf("%-18s %10s %10s %10s %10s %10s %10s %12s %12s %12s %12s %12s %12s %12s %12s %8s %8s\n", label,
                "in process", "send mode", "protected", "tcp", "rdp", "p11-kit", "send added", "per call",
                "prot. added", "per call", "tcp added", "per call", "rdp added", "per call", "ratio", "rdp/send");
    for (auto& [operation, byWay] : times_) {
      const double n = calls_.count(operation) ? calls_[operation] : 1;
      const double local = Median(localCpu ? cpuTimes_[operation] : byWay, g_inProcess.Name());
      const double send = Median(byWay, g_sendMode.Name());
      const double guarded = Median(byWay, g_protected.Name());
      const double tcp = Median(byWay, g_tcp.Name());
      const double peer = Median(byWay, g_p11Kit.Name());
      const double rdp = Median(byWay, g_rdp.Name());
      std::printf("%-18s %10s %10s %10s %10s %10s %10s %12s %12s %12s %12s %12s %12s %12s %12s %8s %8s\n",
                  operation.c_str(), Text(local).c_str(), Text(send).c_str(), Text(guarded).c_str(),
                  Text(tcp).c_str(), Text(rdp).c_str(), Text(peer).c_str(), Text(send - local).c_str(),
                  Text((send - local) / n).c_str(), Text(guarded - local).c_str(),
                  Text((guarded - local) / n).c_str(), Text(tcp - local).c_str(), Text((tcp - local) / n).c_str(),
                  Text(rdp - local).c_str(), Text((rdp - local) / n).c_str(),
                  Text((send - local) / (peer - local), "%.2f").c_str(),
                  Text((rdp - local) / (send - local), "%.2f").c_str());
    }
  }

  using ByWay = std::map<std::string, std::vector<double>>;

  static double Median(ByWay& byWay, const char* way) {
    auto found = byWay.find(way);
    if (found == byWay.end() || found->second.empty()) return std::nan("");
    std::vector<double>& values = found->second;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  static std::string Text(double value, const char* format = "%.2f") {
    if (std::isnan(value) || std::isinf(value)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
  }

  std::map<std::string, ByWay> times_;
  std::map<std::string, ByWay> cpuTimes_;
  std::map<std::string, double> calls_;
};

std::vector<unsigned char> RsaSignature(Way& way) {
  if (!way.Ready()) return {};
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  std::vector<unsigned char> signature(256);
  CK_ULONG length = signature.size();
  if (way.F()->C_SignInit(way.Session(), &mech, way.Rsa()) != 0 ||
      way.F()->C_Sign(way.Session(), const_cast<unsigned char*>(kDigestInfo), sizeof kDigestInfo,
                      signature.data(), &length) != 0)
    return {};
  signature.resize(length);
  return signature;
}

// The in-process module: makes the token and its keys.
bool SetUpInProcess(const std::string& build) {
  const std::string created = RunProgram({build + "/vemox-mktoken", "--module", build + "/vemox.so",
                                          "--pin-min", "4", "--pin-max", "16", kTokenLabel});
  if (created.empty()) return g_inProcess.Fail("vemox-mktoken failed");
  return g_inProcess.Load(build + "/vemox.so") &&
         g_inProcess.MakeToken(static_cast<CK_SLOT_ID>(std::strtoul(created.c_str(), nullptr, 10)));
}

// The service host on the same state root, once its status file names it,
// and a second copy of the module as its client.
bool SetUpSendMode(const std::string& build, const std::string& root) {
  if (!g_server.Start(30000)) return g_sendMode.Fail("the service host did not start: " + g_server.Output());
  const std::string copy = root + "/vemox-send.so";
  std::error_code error;
  std::filesystem::copy_file(build + "/vemox.so", copy, error);
  if (error) return g_sendMode.Fail("cannot copy vemox.so: " + error.message());
  return g_sendMode.Load(copy) && g_sendMode.FindToken();
}

// The RDP harness with the add-in on the first host, and a copy of the
// module under a name of its own ("rdps.so", configuration "rdps.cfg") as
// the session's client over "wts". The harness's relaying wrapper loads on
// the first call, made here, before a later way rewrites the main
// configuration.
bool SetUpRdp(const std::string& build, const std::string& root) {
  if (access(VEMOX_BINARY_DIR "/vemox-rdp-harness", X_OK) != 0) return g_rdp.Fail("the RDP harness is not built");
  ContextEnsure(false);
  char endpoint[64] = {};
  if (!PlatformRemoteChannelEndpoint(kRdpChannel, endpoint, sizeof endpoint)) return g_rdp.Fail("no channel endpoint");
  if (!g_rdpHarness.Start({build + "/vemox.so", kRdpChannel, endpoint}, 30000))
    return g_rdp.Fail("the RDP harness did not start: " + g_rdpHarness.Output());
  {
    std::ofstream out(root + "/Vemox/rdps.cfg", std::ios::trunc);
    out << "[PKCS11]\nSessionToken=0\n[Service]\nCheckLocation=0\nActiveClient=4\nAllowLocal=0\n"
        << "[Service PKCS11]\nConnect=wts current,name=" << kRdpChannel << "\n";
  }
  const std::string module = root + "/rdps.so";
  std::error_code error;
  std::filesystem::copy_file(build + "/vemox.so", module, error);
  if (error) return g_rdp.Fail("cannot copy vemox.so: " + error.message());
  return g_rdp.Load(module) && g_rdp.FindToken();
}

// A copy of the state root's folders and files (the token and its keys),
// with the configuration of the way, for a further host.
bool CopyRoot(const std::string& root, const std::string& copy) {
  std::error_code error;
  std::filesystem::create_directories(copy, error);
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::filesystem::path target = copy / std::filesystem::relative(it->path(), root);
    if (it->is_directory()) {
      std::filesystem::create_directories(target, error);
    } else if (it->is_regular_file() && it->path().extension() != ".so" && it->path().extension() != ".out") {
      std::filesystem::copy_file(it->path(), target, std::filesystem::copy_options::overwrite_existing, error);
    }
  }
  return !error;
}

// A further host on its copy of the root and a client copy of the module,
// both with the way's configuration.
bool SetUpHostWay(Way& way, CServiceHostProcess& host, const std::string& build, const std::string& root,
                  const std::string& name, const char* protect, int port) {
  const std::string copy = root + "-" + name;
  if (!CopyRoot(root, copy)) return way.Fail("cannot copy the state root");
  WriteConfig(copy, true, protect, port);
  WriteConfig(root, true, protect, port);
  host.SetRoot(copy);
  if (!host.Start(30000)) return way.Fail("the " + name + " service host did not start: " + host.Output());
  const std::string module = root + "/vemox-" + name + ".so";
  std::error_code error;
  std::filesystem::copy_file(build + "/vemox.so", module, error);
  if (error) return way.Fail("cannot copy vemox.so: " + error.message());
  return way.Load(module) && way.FindToken();
}

// A second host and client copy whose connection is protected.
bool SetUpProtected(const std::string& build, const std::string& root) {
  return SetUpHostWay(g_protected, g_protectedServer, build, root, "protected", "secp256r1,aes-256-cbc", 0);
}

// A third host and client copy over TCP.
bool SetUpTcp(const std::string& build, const std::string& root) {
  const int port = LoopbackFreePort();
  if (!port) return g_tcp.Fail("no free loopback port");
  return SetUpHostWay(g_tcp, g_tcpServer, build, root, "tcp", nullptr, port);
}

bool SetUpP11Kit(const std::string& build, const std::string& root) {
  if (access(kP11Kit, X_OK) != 0 || access(kP11KitClient, R_OK) != 0)
    return g_p11Kit.Fail("p11-kit is not installed");
  const std::string socket = root + "/p11-kit.socket";
  if (!g_p11KitServer.Start(
          {kP11Kit, "server", "-f", "-n", socket, "--provider", build + "/vemox.so", "pkcs11:"}, false))
    return g_p11Kit.Fail("p11-kit server did not start");
  struct stat st {};
  for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
  setenv("P11_KIT_SERVER_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  return g_p11Kit.Load(kP11KitClient) && g_p11Kit.FindToken();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string root = SetUpRoot();
  if (root.empty()) {
    std::fprintf(stderr, "no private folder\n");
    return 1;
  }
  const std::string build = VEMOX_BINARY_DIR;
  // The others find the token and keys the in-process module makes.
  if (SetUpInProcess(build)) {
    // The module p11-kit exports runs in process: it is loaded before the
    // configuration asks for send mode.
    SetUpP11Kit(build, root);
    WriteConfig(root, true);
    SetUpSendMode(build, root);
    SetUpRdp(build, root);
    SetUpProtected(build, root);
    SetUpTcp(build, root);
  } else {
    g_sendMode.Fail("no token");
    g_protected.Fail("no token");
    g_tcp.Fail("no token");
    g_p11Kit.Fail("no token");
    g_rdp.Fail("no token");
  }
  // PKCS#1 v1.5 signatures are deterministic: one key gives one signature.
  const std::vector<unsigned char> expected = RsaSignature(g_inProcess);
  for (Way* way : {&g_sendMode, &g_protected, &g_tcp, &g_rdp, &g_p11Kit}) {
    if (way->Ready() && RsaSignature(*way) != expected) way->Fail("the RSA key is not the in-process one");
  }
  for (Way* way : {&g_inProcess, &g_sendMode, &g_protected, &g_tcp, &g_rdp, &g_p11Kit}) {
    if (!way->Ready()) std::fprintf(stderr, "%s: %s\n", way->Name(), way->Error().c_str());
  }

  // 0: RSA-2048, 1: ECDSA P-256, 2: the call without cryptography.
  for (const int operation : {0, 1, 2}) {
    static const char* const kNames[] = {"C_Sign RSA-2048", "C_Sign ECDSA P-256", "C_GetSessionInfo"};
    for (Way* way : {&g_inProcess, &g_sendMode, &g_protected, &g_tcp, &g_rdp, &g_p11Kit}) {
      const std::string name = std::string(kNames[operation]) + "/" + way->Name();
      benchmark::RegisterBenchmark(name.c_str(),
                                   [way, operation](benchmark::State& state) {
                                     if (!way->Ready()) {
                                       state.SkipWithError(way->Error().c_str());
                                     } else if (operation == 2) {
                                       SessionInfo(state, *way);
                                     } else {
                                       Sign(state, *way, operation == 0);
                                     }
                                   })
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }

  AddedReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_p11Kit.Close();
  g_tcp.Close();
  g_rdp.Close();
  g_protected.Close();
  g_sendMode.Close();
  g_inProcess.Close();
  g_p11KitServer.Stop(true);
  g_rdpHarness.Stop();
  // The hosts end when their status files ask them to.
  g_tcpServer.Stop();
  g_protectedServer.Stop();
  g_server.Stop();
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(root + "-protected");
  std::filesystem::remove_all(root + "-tcp");
  return 0;
}
