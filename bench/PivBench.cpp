// Login and signature on the simulated PIV card through the real pcscd and
// its vpcd reader: vemox.so beside OpenSC's opensc-pkcs11.so, both loaded in
// the same run and both on the same card. Each operation is a whole use of
// the key: a session opened, the user logged in, one signature (RSA-2048
// PKCS#1 v1.5 over a SHA-256 DigestInfo, or ECDSA P-256 over a hash), the
// session closed. Beside the time, "apdus" counts the commands the card
// answered per operation. The run ends with both modules' figures and the
// ratios vemox / OpenSC (below 1: vemox takes less).
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
// vemox's state and OpenSC's configuration live in a private folder in
// /tmp; both modules see only the benchmark's reader.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimPcscd.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"

namespace {

using host::CK_ATTRIBUTE;
using host::CK_FUNCTION_LIST;
using host::CK_MECHANISM;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;
using Bytes = std::vector<u8>;

constexpr const char* kOpenSc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
constexpr const char* kPin = "123456";
constexpr u32 kAuthenticationCertificate = 0x5FC105;
constexpr u32 kSignatureCertificate = 0x5FC10A;
// A DigestInfo of SHA-256 over a digest of 32 bytes 5A.
const Bytes kDigestInfo = [] {
  Bytes out = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  out.resize(out.size() + 32, 0x5A);
  return out;
}();
const Bytes kHash(32, 0x5A);

unsigned char* Text(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }

// The certificate inside a certificate object's content (70 L DER ...).
Bytes CertificateOf(const Bytes& content) {
  if (content.size() < 4 || content[0] != 0x70) return {};
  size_t at = 1;
  size_t length = content[at++];
  if (length == 0x81) {
    length = content[at++];
  } else if (length == 0x82) {
    length = (size_t{content[at]} << 8) | content[at + 1];
    at += 2;
  }
  if (at + length > content.size()) return {};
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
               content.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// One PKCS#11 module on the card's token: the two private keys, found by
// the CKA_ID of the certificates the card holds.
class Module {
 public:
  explicit Module(const char* name) : name_(name) {}

  const char* Name() const { return name_; }
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }

  bool SetUp(const std::string& path, const std::string& reader, const Bytes& rsaCert, const Bytes& ecCert) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return Fail("cannot load " + path + ": " + dlerror());
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList || getList(&f_) != 0 || !f_) return Fail(path + ": no function list");
    if (f_->C_Initialize(nullptr) != 0) return Fail(path + ": C_Initialize failed");
    // pcscd reports the card a moment after it went in.
    bool present = false;
    for (int i = 0; i < 40 && !present; ++i) {
      present = FindSlot(reader);
      if (!present) usleep(250000);
    }
    if (!present) return Fail("no token in " + reader);
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Fail("C_OpenSession failed");
    const bool found = f_->C_Login(session, CKU_USER, Text(kPin), std::strlen(kPin)) == 0 &&
                       FindKey(session, rsaCert, &rsaKey_) && FindKey(session, ecCert, &ecKey_);
    // A module may keep the login past the last session: every run starts
    // logged out.
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    if (!found) return Fail("the card's keys are not found");
    ready_ = true;
    return true;
  }

  void TearDown() {
    if (f_) f_->C_Finalize(nullptr);
    // OpenSC's module may keep threads of pcsc-lite: not unloaded.
  }

  // One login and signature; false (with the failing step in Error())
  // when a step failed.
  bool LoginAndSign(bool ec) {
    const Key& key = ec ? ecKey_ : rsaKey_;
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Fail("C_OpenSession failed");
    CK_MECHANISM mechanism{ec ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
    const Bytes& input = ec ? kHash : kDigestInfo;
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    const char* step = "C_Login";
    CK_RV rv = f_->C_Login(session, CKU_USER, Text(kPin), std::strlen(kPin));
    if (rv == 0) {
      step = "C_SignInit";
      rv = f_->C_SignInit(session, &mechanism, key.handle);
    }
    if (rv == 0 && key.alwaysAuthenticate) {
      step = "C_Login (context specific)";
      rv = f_->C_Login(session, CKU_CONTEXT_SPECIFIC, Text(kPin), std::strlen(kPin));
    }
    if (rv == 0) {
      step = "C_Sign";
      rv = f_->C_Sign(session, const_cast<u8*>(input.data()), input.size(), signature, &length);
    }
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    if (rv != 0) return Fail(std::string(step) + " failed: " + std::to_string(rv));
    return length > 0 || Fail("an empty signature");
  }

  bool Fail(const std::string& error) {
    error_ = std::string(name_) + ": " + error;
    return false;
  }

 private:
  struct Key {
    CK_OBJECT_HANDLE handle = 0;
    bool alwaysAuthenticate = false;
  };

  bool FindSlot(const std::string& reader) {
    CK_ULONG count = 0;
    if (f_->C_GetSlotList(1, nullptr, &count) != 0) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (f_->C_GetSlotList(1, slots.data(), &count) != 0) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      host::CK_SLOT_INFO info{};
      if (f_->C_GetSlotInfo(slots[i], &info) != 0) continue;
      const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                    sizeof info.slotDescription);
      if (description.rfind(reader, 0) == 0) {
        slot_ = slots[i];
        return true;
      }
    }
    return false;
  }

  // The private key beside the certificate with this value.
  bool FindKey(CK_SESSION_HANDLE session, const Bytes& certificate, Key* key) {
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byValue[] = {{CKA_CLASS, &cls, sizeof cls},
                              {CKA_VALUE, const_cast<u8*>(certificate.data()), certificate.size()}};
    CK_OBJECT_HANDLE cert = 0;
    if (!FindOne(session, byValue, 2, &cert)) return false;
    unsigned char id[64];
    CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
    if (f_->C_GetAttributeValue(session, cert, &idAttribute, 1) != 0) return false;
    cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, idAttribute.ulValueLen}};
    if (!FindOne(session, byId, 2, &key->handle)) return false;
    unsigned char always = 0;
    CK_ATTRIBUTE alwaysAttribute{CKA_ALWAYS_AUTHENTICATE, &always, 1};
    key->alwaysAuthenticate =
        f_->C_GetAttributeValue(session, key->handle, &alwaysAttribute, 1) == 0 && always;
    return true;
  }

  bool FindOne(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object) {
    CK_ULONG found = 0;
    const bool ok = f_->C_FindObjectsInit(session, templ, count) == 0 &&
                    f_->C_FindObjects(session, object, 1, &found) == 0 && found == 1;
    f_->C_FindObjectsFinal(session);
    return ok;
  }

  const char* name_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  Key rsaKey_;
  Key ecKey_;
  bool ready_ = false;
  std::string error_;
};

// The card in its reader, and the private folder of both modules' settings.
class Session {
 public:
  bool Open(std::string* error) {
    if (!pcscd_.StartUnlessShared(error)) return false;
    if (!reader_.Claim()) {
      *error = reader_.Error();
      return false;
    }
    if (!ProvisionPivSim(&card, "")) {
      *error = "the simulated card could not be made";
      return false;
    }
    client_ = std::make_unique<VpcdClient>(&card, reader_.Port());
    if (!client_->Insert()) {
      *error = "no vpcd on port " + std::to_string(reader_.Port());
      return false;
    }
    if (!WriteSettings()) {
      *error = "no private folder";
      return false;
    }
    return true;
  }

  void Close() {
    if (client_) client_->Remove();
    reader_.Release();
    pcscd_.Stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  const std::string& Reader() const { return reader_.Name(); }

  PivSim card;

 private:
  // vemox: smart cards in this reader only, no soft tokens. OpenSC: its PIV
  // driver, every other reader of the fixture ignored.
  bool WriteSettings() {
    char folder[] = "/tmp/vemox-pivbench-XXXXXX";
    if (!mkdtemp(folder)) return false;
    root_ = folder;
    std::filesystem::create_directories(root_ + "/Vemox");
    std::filesystem::create_directories(root_ + "/home");
    std::ofstream(root_ + "/Vemox/vemox.cfg")
        << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        << "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" << reader_.Name()
        << "\nDetect=1\n";
    std::string ignored;
    std::ifstream readers(std::string(SimReader::FixtureDir()) + "/readers");
    std::string line;
    while (std::getline(readers, line)) {
      const std::string name = line.substr(line.find('\t') + 1);
      if (name == reader_.Name()) continue;
      ignored += (ignored.empty() ? "\"" : ", \"") + name + "\"";
    }
    std::ofstream conf(root_ + "/opensc.conf");
    conf << "app default {\n  card_drivers = PIV-II;\n  framework pkcs15 { use_file_caching = no; }\n";
    if (!ignored.empty()) conf << "  reader_driver pcsc { ignored_readers = " << ignored << "; }\n";
    conf << "}\n";
    setenv("VEMOX_ROOT", root_.c_str(), 1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("OPENSC_CONF", (root_ + "/opensc.conf").c_str(), 1);
    unsetenv("vemoxconfig");
    return true;
  }

  SimPcscd pcscd_;
  SimReader reader_;
  std::unique_ptr<VpcdClient> client_;
  std::string root_;
};

Session* gSession = nullptr;
Module gVemox("vemox");
Module gOpenSc("OpenSC");

void LoginAndSign(benchmark::State& state, Module& m, bool ec) {
  if (!m.Ready()) {
    state.SkipWithError(m.Error().c_str());
    return;
  }
  const u32 before = gSession->card.CommandCount();
  for (auto _ : state) {
    if (!m.LoginAndSign(ec)) {
      state.SkipWithError(m.Error().c_str());
      break;
    }
  }
  const double apdus = gSession->card.CommandCount() - before;
  state.counters["apdus"] = benchmark::Counter(apdus / static_cast<double>(state.iterations()));
}

// The console output, and at the end both modules' time and commands per
// operation with the ratios vemox / OpenSC.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // name: operation/module/real_time
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      const std::string operation = name.substr(0, slash);
      const std::string module = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      Figures& figures = figures_[operation][module];
      figures.milliseconds = run.GetAdjustedRealTime();
      auto apdus = run.counters.find("apdus");
      if (apdus != run.counters.end()) figures.apdus = apdus->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-16s %10s %10s %7s %12s %12s %7s\n", "operation", "vemox ms", "OpenSC ms", "ratio",
                "vemox APDUs", "OpenSC APDUs", "ratio");
    for (const auto& [operation, byModule] : figures_) {
      auto a = byModule.find("vemox");
      auto b = byModule.find("OpenSC");
      if (a == byModule.end() || b == byModule.end() || b->second.milliseconds <= 0 || b->second.apdus <= 0)
        continue;
      std::printf("%-16s %10.2f %10.2f %7.2f %12.1f %12.1f %7.2f\n", operation.c_str(),
                  a->second.milliseconds, b->second.milliseconds,
                  a->second.milliseconds / b->second.milliseconds, a->second.apdus, b->second.apdus,
                  a->second.apdus / b->second.apdus);
    }
  }

 private:
  struct Figures {
    double milliseconds = 0;
    double apdus = 0;
  };
  std::map<std::string, std::map<std::string, Figures>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Session session;
  std::string error;
  if (!session.Open(&error)) {
    std::fprintf(stderr, "PivBench: %s\n", error.c_str());
    session.Close();
    return 1;
  }
  gSession = &session;
  const Bytes rsaCert = CertificateOf(session.card.Object(kAuthenticationCertificate));
  const Bytes ecCert = CertificateOf(session.card.Object(kSignatureCertificate));
  gVemox.SetUp(std::string(VEMOX_BINARY_DIR) + "/vemox.so", session.Reader(), rsaCert, ecCert);
  if (std::filesystem::exists(kOpenSc)) {
    gOpenSc.SetUp(kOpenSc, session.Reader(), rsaCert, ecCert);
  } else {
    gOpenSc.Fail("not installed");
  }
  for (Module* m : {&gVemox, &gOpenSc}) {
    if (!m->Ready()) std::fprintf(stderr, "%s\n", m->Error().c_str());
  }
  for (bool ec : {false, true}) {
    for (Module* m : {&gVemox, &gOpenSc}) {
      const std::string name = std::string(ec ? "LoginSignP256" : "LoginSignRsa2048") + "/" + m->Name();
      benchmark::RegisterBenchmark(name.c_str(),
                                   [m, ec](benchmark::State& state) { LoginAndSign(state, *m, ec); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  gSession = nullptr;
  gVemox.TearDown();
  gOpenSc.TearDown();
  session.Close();
  benchmark::Shutdown();
  return 0;
}
