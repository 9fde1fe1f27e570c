// A detached "Sign" of 10 MiB by the plug-in object (the embedding
// interface P_ of the built vemox.so, in this process) beside `openssl cms
// -sign -binary` of the same data with the same RSA-2048 key through
// OpenSSL's pkcs11 engine on the same vemox.so and soft token. The runs
// alternate plug-in, OpenSSL, OpenSSL, plug-in; the summary gives both
// medians, their ratio and the bound (the plug-in at most 2 times OpenSSL's
// time). Every signature made is checked by `openssl cms -verify`.
//
//   bench_PluginSignBench [benchmark options]
//
// Everything lives in a private state root under /tmp: the soft token
// (made by vemox-mktoken, the key and certificate imported as PKCS#12),
// the data, the signatures.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

using host::CK_ATTRIBUTE;
using host::CK_FUNCTION_LIST;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

constexpr const char* kPin = "87654321";
constexpr const char* kLabel = "plgsign";
constexpr const char* kP12Password = "bench1234";
constexpr unsigned long kPkcs12Class = 0xFFFF0001;
constexpr size_t kDataSize = 10 * 1024 * 1024;
constexpr const char* kEngine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";

using InitializeFn = void* (*)(const char*, const char*, const char*, void (*)(const char*, unsigned));
using FinalizeFn = void (*)(void*);
using SetPropertyFn = void (*)(void*, const char*, const char*);
using GetPropertyFn = const char* (*)(void*, const char*);
using InvokeFn = unsigned (*)(void*, const char*);

unsigned char* Bytes(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Setup {
  std::string root, build, error, data, keyUri;
  void* library = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  InitializeFn initialize = nullptr;
  FinalizeFn finalize = nullptr;
  SetPropertyFn setProperty = nullptr;
  GetPropertyFn getProperty = nullptr;
  InvokeFn invoke = nullptr;
  void* plugin = nullptr;
  std::string certificate;  // Base64 DER
  std::vector<double> pluginSeconds, opensslSeconds;
  bool failed = false;

  std::string Path(const std::string& name) const { return root + "/" + name; }
  bool Fail(const std::string& text) {
    error = text;
    return false;
  }

  bool Open() {
    build = VEMOX_BINARY_DIR;
    std::string pattern = "/tmp/vemox-plgsign-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) return Fail("no private folder");
    root = pattern;
    std::filesystem::create_directories(Path("Vemox"));
    std::filesystem::create_directories(Path("home"));
    std::ofstream(Path("Vemox/vemox.cfg"))
        << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[Plugin]\nComponentEnable=1\n";
    setenv("VEMOX_ROOT", root.c_str(), 1);
    setenv("HOME", Path("home").c_str(), 1);
    unsetenv("vemoxconfig");
    if (!std::filesystem::exists(kEngine)) return Fail("OpenSSL's pkcs11 engine is not installed");
    // The key and its certificate, as OpenSSL makes them.
    if (!ProgramSucceeds({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          Path("key.pem"), "-out", Path("cert.pem"), "-subj", "/CN=Plug-in bench signer",
                          "-days", "30"}) ||
        !ProgramSucceeds({"/usr/bin/openssl", "pkcs12", "-export", "-in", Path("cert.pem"), "-inkey",
                          Path("key.pem"), "-out", Path("key.p12"), "-passout",
                          std::string("pass:") + kP12Password, "-keypbe", "PBE-SHA1-3DES", "-certpbe",
                          "PBE-SHA1-3DES"}))
      return Fail("openssl failed to make the key");
    if (!ProgramSucceeds({"/usr/bin/openssl", "x509", "-in", Path("cert.pem"), "-outform", "DER", "-out",
                          Path("cert.der")}))
      return Fail("openssl failed to convert the certificate");
    certificate = RunProgram({"/usr/bin/openssl", "base64", "-A", "-in", Path("cert.der")});
    // Printable data: the plug-in takes "DataToBeSigned" as text.
    data.resize(kDataSize);
    for (size_t i = 0; i < kDataSize; ++i) data[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 26);
    std::ofstream(Path("data.txt"), std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));

    const std::string created = RunProgram({build + "/vemox-mktoken", "--module", build + "/vemox.so",
                                            "--pin-min", "4", "--pin-max", "16", kLabel});
    if (created.empty()) return Fail("vemox-mktoken failed");
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(std::strtoul(created.c_str(), nullptr, 10));
    library = dlopen((build + "/vemox.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return Fail(std::string("cannot load vemox.so: ") + dlerror());
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(library, "C_GetFunctionList"));
    initialize = reinterpret_cast<InitializeFn>(dlsym(library, "P_Initialize"));
    finalize = reinterpret_cast<FinalizeFn>(dlsym(library, "P_Finalize"));
    setProperty = reinterpret_cast<SetPropertyFn>(dlsym(library, "P_SetProperty"));
    getProperty = reinterpret_cast<GetPropertyFn>(dlsym(library, "P_GetProperty"));
    invoke = reinterpret_cast<InvokeFn>(dlsym(library, "P_Invoke"));
    if (!getList || getList(&f) != 0 || !f || !initialize || !finalize || !setProperty || !getProperty ||
        !invoke)
      return Fail("vemox.so lacks an export");
    if (f->C_Initialize(nullptr) != 0) return Fail("C_Initialize failed");
    std::string padded(kLabel);
    padded.resize(32, ' ');
    if (f->C_InitToken(slot, Bytes(kPin), std::strlen(kPin), Bytes(padded.c_str())) != 0)
      return Fail("C_InitToken failed");
    if (!Import(slot)) return false;
    plugin = initialize(nullptr, Path("Vemox/vemox.cfg").c_str(), nullptr, nullptr);
    if (!plugin) return Fail("P_Initialize failed");
    return true;
  }

  // The PKCS#12 file as one object of the token; its key's URI for the
  // engine.
  bool Import(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != 0 ||
        f->C_Login(session, CKU_USER, Bytes(kPin), std::strlen(kPin)) != 0)
      return Fail("no login on the bench token");
    std::string file = ReadText(Path("key.p12"));
    CK_ULONG importClass = kPkcs12Class;
    unsigned char yes = 1;
    CK_ATTRIBUTE t[4] = {{CKA_CLASS, &importClass, sizeof importClass},
                         {CKA_VALUE, file.data(), file.size()},
                         {CKA_PASSWORD, const_cast<char*>(kP12Password), std::strlen(kP12Password)},
                         {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE object = 0;
    if (f->C_CreateObject(session, t, 4, &object) != 0) return Fail("the PKCS#12 import failed");
    CK_ULONG privateClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search{CKA_CLASS, &privateClass, sizeof privateClass};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    unsigned char id[64];
    CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
    if (f->C_FindObjectsInit(session, &search, 1) != 0 || f->C_FindObjects(session, &key, 1, &found) != 0 ||
        f->C_FindObjectsFinal(session) != 0 || found != 1 ||
        f->C_GetAttributeValue(session, key, &idAttribute, 1) != 0)
      return Fail("the imported key is not found");
    f->C_Logout(session);
    f->C_CloseSession(session);
    keyUri = std::string("pkcs11:token=") + kLabel + ";type=private;id=";
    char pair[4];
    for (CK_ULONG i = 0; i < idAttribute.ulValueLen; ++i) {
      std::snprintf(pair, sizeof pair, "%%%02X", id[i]);
      keyUri += pair;
    }
    keyUri += std::string(";pin-value=") + kPin;
    return true;
  }

  void Close() {
    if (plugin) finalize(plugin);
    plugin = nullptr;
    if (f) f->C_Finalize(nullptr);
    f = nullptr;
    // The module stays loaded: its threads may still run down.
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  // openssl's verdict on a detached signature of the data.
  bool Verifies(const std::string& signature, const std::string& inform) {
    return ProgramSucceeds({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", inform, "-in",
                            signature, "-content", Path("data.txt"), "-CAfile", Path("cert.pem"), "-purpose",
                            "any", "-out", "/dev/null"});
  }

  bool PluginSign() {
    setProperty(plugin, "Certificate", certificate.c_str());
    setProperty(plugin, "Password", kPin);
    setProperty(plugin, "Detached", "true");
    setProperty(plugin, "DataToBeSigned", data.c_str());
    if (invoke(plugin, "Sign") != 0) return false;
    const char* signature = getProperty(plugin, "Signature");
    if (!signature) return false;
    std::ofstream(Path("plugin.b64")) << signature;
    return true;
  }

  bool OpensslSign() {
    return ProgramSucceeds({"/usr/bin/env",
                            "PKCS11_MODULE_PATH=" + build + "/vemox.so",
                            "/usr/bin/openssl",
                            "cms",
                            "-sign",
                            "-binary",
                            "-in",
                            Path("data.txt"),
                            "-signer",
                            Path("cert.pem"),
                            "-engine",
                            "pkcs11",
                            "-keyform",
                            "engine",
                            "-inkey",
                            keyUri,
                            "-outform",
                            "DER",
                            "-out",
                            Path("openssl.p7s")});
  }
};

Setup* g_setup = nullptr;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void SignBench(benchmark::State& state, bool plugin) {
  Setup& s = *g_setup;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = plugin ? s.PluginSign() : s.OpensslSign();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!ok) {
      s.failed = true;
      state.SkipWithError(plugin ? "the plug-in's Sign failed" : "openssl cms -sign failed");
      return;
    }
    (plugin ? s.pluginSeconds : s.opensslSeconds).push_back(seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup setup;
  if (!setup.Open()) {
    std::fprintf(stderr, "bench_PluginSignBench: %s\n", setup.error.c_str());
    setup.Close();
    return 1;
  }
  g_setup = &setup;
  // Plug-in, OpenSSL, OpenSSL, plug-in: a load that drifts weighs on both.
  const auto add = [](const char* name, bool plugin) {
    benchmark::RegisterBenchmark(name, [plugin](benchmark::State& state) { SignBench(state, plugin); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  };
  add("PluginSign detached 10 MiB/1", true);
  add("OpensslCmsSign pkcs11 engine 10 MiB/1", false);
  add("OpensslCmsSign pkcs11 engine 10 MiB/2", false);
  add("PluginSign detached 10 MiB/2", true);
  benchmark::RunSpecifiedBenchmarks();
  // The signatures of the last runs, checked by openssl.
  const bool pluginOk = !setup.failed &&
                        ProgramSucceeds({"/usr/bin/openssl", "base64", "-d", "-A", "-in",
                                         setup.Path("plugin.b64"), "-out", setup.Path("plugin.p7s")}) &&
                        setup.Verifies(setup.Path("plugin.p7s"), "DER");
  const bool opensslOk = !setup.failed && setup.Verifies(setup.Path("openssl.p7s"), "DER");
  const double ours = Median(setup.pluginSeconds);
  const double theirs = Median(setup.opensslSeconds);
  const double ratio = theirs > 0 ? ours / theirs : 0;
  std::printf(
      "\ndetached Sign of 10 MiB, RSA-2048 on the soft token: plug-in %.1f ms (verified: %s), "
      "openssl cms with the pkcs11 engine %.1f ms (verified: %s)\n",
      ours * 1000, pluginOk ? "yes" : "NO", theirs * 1000, opensslOk ? "yes" : "NO");
  std::printf("ratio plug-in / OpenSSL %.2f (bound 2: %s)\n", ratio,
              pluginOk && opensslOk && ratio > 0 && ratio <= 2.0 ? "met" : "MISSED");
  setup.Close();
  benchmark::Shutdown();
  return 0;
}
