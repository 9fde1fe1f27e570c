// TLS 1.2 handshakes over 127.0.0.1, beside a peer on the same machine:
// OpenSSL's client library in this process connects, completes a full
// handshake (no resumption), sends "ping", reads the answer and closes,
// once per iteration. The servers: the engine behind a "-https" TCP
// listener of this process, its RSA-2048 key on a soft token (every
// private-key step through PKCS#11, the token logged in once while the
// listener serves; no session token), and `openssl s_server` with the same
// key in a file. Two suites: RSA key transport (AES128-SHA256, the token
// decrypts the premaster) and ECDHE on P-256 (ECDHE-RSA-AES128-SHA, the
// token signs the key exchange). Each pair runs in the order engine, peer,
// peer, engine, twice; the table at the end gives the medians and the
// ratio engine / s_server (below 1: the engine takes less).
//
//   bench_TlsBench [benchmark options]
//
// Everything lives in a private state root in /tmp.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServingProcess.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Write.h"
#include "rpc/CommunicationNetwork.h"
#include "rpc/TlsContext.h"
#include "tokens/Token.h"
#include "tokens/VscAdmin.h"

namespace {

constexpr char kPin[] = "87654321";
constexpr char kLabel[] = "SCS bench";
constexpr char kSsl[] = "/usr/bin/openssl";

using Bytes = std::vector<u8>;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


bool Pong(void*, const CommunicationCaller*, const u8* request, u32 length, u8* response, u32* size) {
  if (length + 5 > *size) return false;
  std::memcpy(response, "pong ", 5);
  std::memcpy(response + 5, request, length);
  *size = length + 5;
  return true;
}

// The two servers and what they need.
struct Setup {
  std::string root;
  std::string error;
  int enginePort = 0;
  int peerPort = 0;
  pid_t peer = 0;
  CK_FUNCTION_LIST* fl = nullptr;
  Pkcs11WrapperCalls calls{};
  CWrapperPKCS11 wrapper;
  Bytes certificate;
  TlsCertificate tlsCertificate{};
  CCommunicationNetwork* https = nullptr;

  bool Fail(const std::string& text) {
    error = text;
    return false;
  }

  bool Start() {
    root = getenv("VEMOX_ROOT");
    RunProgram({kSsl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", root + "/k.pem"});
    RunProgram({kSsl, "pkcs8", "-topk8", "-nocrypt", "-in", root + "/k.pem", "-outform", "DER", "-out",
                root + "/k.p8"});
    RunProgram({kSsl, "req", "-x509", "-key", root + "/k.pem", "-subj", "/CN=localhost", "-days", "2", "-out",
                root + "/c.pem"});
    RunProgram({kSsl, "x509", "-in", root + "/c.pem", "-outform", "DER", "-out", root + "/c.der"});
    const Bytes key = ReadAll(root + "/k.p8");
    certificate = ReadAll(root + "/c.der");
    if (key.empty() || certificate.empty()) return Fail("openssl made no key");

    ContextEnsure(false);
    // The module's names come from its own file name; this program reads
    // the module's configuration.
    ProcessContext* ctx = ContextGet();
    std::snprintf(ctx->productName, sizeof ctx->productName, "%s", "Vemox");
    std::snprintf(ctx->configFileName, sizeof ctx->configFileName, "%s", "vemox.cfg");
    ReleaseCachedConfig();
    SoftTokenRequest request{const_cast<char*>("VSC"), 3, 4, 16, 0x40, const_cast<char*>(""),
                             const_cast<char*>(kLabel), const_cast<char*>("")};
    if (!VscCreateToken(&request, nullptr)) return Fail("no soft token");
    if (Pkcs11GetFunctionList(&fl) != CKR_OK || fl->C_Initialize(nullptr) != CKR_OK) return Fail("no module");
    calls = Pkcs11WrapperCalls{fl};
    HelperPkcs11RegisterWrapper(&calls);
    CK_SLOT_ID slot = 0;
    {
      CK_ULONG count = 16;
      CK_SLOT_ID slots[16];
      if (fl->C_GetSlotList(true, slots, &count) != CKR_OK) return Fail("no slot list");
      for (CK_ULONG i = 0; i < count; ++i)
        if (slots[i] != 1000 && !slot) slot = slots[i];
    }
    if (!slot) return Fail("no soft-token slot");
    std::string padded(kLabel);
    padded.resize(32, ' ');
    const CK_RV rv = fl->C_InitToken(slot, reinterpret_cast<u8*>(const_cast<char*>(kPin)), sizeof kPin - 1,
                                     reinterpret_cast<u8*>(padded.data()));
    if (rv != CKR_OK) return Fail("C_InitToken of slot " + std::to_string(slot) + " failed: " + std::to_string(rv));
    if (HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot, true, key.data(), static_cast<u32>(key.size()),
                                     "TLS key") != CKR_OK ||
        HelperPkcs11WriteCertificate(nullptr, kPin, slot, certificate.data(), static_cast<u32>(certificate.size()),
                                     "TLS") != CKR_OK)
      return Fail("the key did not go onto the token");
    if (!wrapper.LoadWithList(fl, true)) return Fail("no wrapper");
    tlsCertificate = TlsCertificate{static_cast<u32>(slot), certificate.data(), static_cast<u32>(certificate.size()),
                                    const_cast<char*>(kPin), nullptr, nullptr};
    enginePort = LoopbackFreePort();
    https = new CCommunicationNetwork("SCS-https", ("127.0.0.1 " + std::to_string(enginePort)).c_str(), false,
                                      &wrapper);
    https->SetTlsCertificates(&tlsCertificate);
    https->SetRequestHandler(Pong, nullptr);
    if (!https->Listen(nullptr, 65536)) return Fail("the engine's listener did not start");

    peerPort = LoopbackFreePort();
    const std::string accept = "127.0.0.1:" + std::to_string(peerPort);
    const std::string cert = root + "/c.pem";
    const std::string keyFile = root + "/k.pem";
    std::vector<const char*> argv = {kSsl, "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
                                     keyFile.c_str(), "-tls1_2", "-quiet", "-no_ticket", "-rev", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&peer, kSsl, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      peer = 0;
      return Fail("openssl s_server did not start");
    }
    // Until it accepts.
    for (int i = 0; i < 200; ++i) {
      const int s = LoopbackConnect(peerPort);
      if (s >= 0) {
        close(s);
        return true;
      }
      usleep(20000);
    }
    return Fail("openssl s_server does not accept");
  }

  void Stop() {
    if (https) {
      https->Close();
      delete https;
      https = nullptr;
    }
    if (peer > 0) {
      kill(peer, SIGTERM);
      waitpid(peer, nullptr, 0);
      peer = 0;
    }
    wrapper.Unload();
    HelperPkcs11RegisterWrapper(nullptr);
    if (fl) fl->C_Finalize(nullptr);
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

Setup g_setup;
bool g_ready = false;

// One whole connection: handshake, "ping", its answer, close.
bool Connection(SSL_CTX* ctx, int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u16>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  SSL* ssl = ok ? SSL_new(ctx) : nullptr;
  ok = ssl && SSL_set_fd(ssl, s) == 1 && SSL_connect(ssl) == 1;
  char answer[64];
  // The engine answers "pong ping", s_server -rev "gnip".
  ok = ok && SSL_write(ssl, "ping\n", 5) == 5 && SSL_read(ssl, answer, sizeof answer) > 0;
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  close(s);
  return ok;
}

void Handshakes(benchmark::State& state, bool engine, const char* cipher) {
  if (!g_ready) {
    state.SkipWithError(g_setup.error.c_str());
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, cipher);
  SSL_CTX_set1_groups_list(ctx, "P-256");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  const int port = engine ? g_setup.enginePort : g_setup.peerPort;
  for (auto _ : state) {
    if (!Connection(ctx, port)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  SSL_CTX_free(ctx);
}

// The console output, then per suite the median time of a handshake on
// each server and the ratio engine / s_server.
class HandshakeRatios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const size_t first = name.find('/'), second = name.find('/', first + 1), third = name.find('/', second + 1);
      if (first == std::string::npos || second == std::string::npos || third == std::string::npos) continue;
      const std::string suite = name.substr(first + 1, second - first - 1);
      const bool engine = name.compare(second + 1, 6, "engine") == 0;
      times_[suite][engine ? 0 : 1].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-24s %12s %12s %7s\n", "handshake", "engine ms", "s_server ms", "ratio");
    for (auto& [suite, sides] : times_) {
      if (sides[0].empty() || sides[1].empty()) continue;
      const double engine = Median(sides[0]), peer = Median(sides[1]);
      std::printf("%-24s %12.3f %12.3f %7.2f\n", suite.c_str(), engine, peer, peer > 0 ? engine / peer : 0);
    }
  }

 private:
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>[2]> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The library's objects read the state root when the program loads: the
  // program starts again inside its private root.
  if (!getenv("VEMOX_TLS_BENCH")) {
    char pattern[] = "/tmp/vemox-tls-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
      std::fprintf(stderr, "no private folder\n");
      return 1;
    }
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/Vemox");
    std::filesystem::create_directories(root + "/home");
    // The engine needs no session token.
    std::ofstream(root + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n";
    setenv("VEMOX_TLS_BENCH", "1", 1);
    setenv("VEMOX_ROOT", root.c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    unsetenv("vemoxconfig");
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "cannot start again\n");
    std::filesystem::remove_all(root);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  g_ready = g_setup.Start();
  if (!g_ready) std::fprintf(stderr, "TLS bench: %s\n", g_setup.error.c_str());
  for (const char* cipher : {"AES128-SHA256", "ECDHE-RSA-AES128-SHA"}) {
    int round = 0;
    for (const bool engine : {true, false, false, true, true, false, false, true}) {
      const std::string name = std::string("TlsHandshake/") + cipher + "/" +
                               (engine ? "engine on token" : "openssl s_server") + "/" + std::to_string(++round);
      benchmark::RegisterBenchmark(name.c_str(), [engine, cipher](benchmark::State& state) {
        Handshakes(state, engine, cipher);
      })->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
  HandshakeRatios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_setup.Stop();
  return 0;
}
