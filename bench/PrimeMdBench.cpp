// A whole use of the simulated IDPrime MD card (its minidriver file system,
// one issued RSA-2048 key with its compressed certificate in container 0)
// through the real pcscd and its vpcd reader, vemox.so beside OpenSC's
// opensc-pkcs11.so on the same card in the same run: each operation starts
// at C_Initialize, waits for the token, reads every certificate the token
// offers, logs in with PIN 1 and makes one signature (SHA256-RSA-PKCS, the
// module hashing) with the key of the issued certificate, and ends with
// C_Finalize. Beside the time, "apdus" counts the commands the card
// answered per operation. The run ends with both modules' figures and the
// ratios vemox / OpenSC (below 1: vemox takes less), and the commands of
// one operation of each module counted by instruction byte.
//
// The card answers the issued key also under the key reference OpenSC's
// idprime driver takes for container 0. pcscd is one per machine: the
// program uses the test pcscd when one runs in VEMOX_PCSC_DIR, and
// otherwise starts its own (as root) for the run. vemox's state and
// OpenSC's configuration live in a private folder in /tmp; both modules see
// only the benchmark's reader.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "sim/IdPrimeSim.h"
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
// The signed message.
const Bytes kMessage(1000, 0x5A);
// The IDPrime MD 830 ATR, which OpenSC's idprime driver takes.
const Bytes kAtr = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                    0x84, 0x41, 0x3D, 0xF6, 0x12, 0x0F, 0xFE, 0x82, 0x90, 0x00};
// vemox's settings take the card's secure-messaging master key by ATR.
constexpr const char* kAtrText = "3B7F96000080318065B084413DF6120FFE829000";
// OpenSC's idprime driver names container 0's key so.
constexpr u8 kOpenScReference = 0x56;

unsigned char* Text(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }

// One PKCS#11 module, loaded once; every operation initialises and
// finalises it.
class Module {
 public:
  explicit Module(const char* name) : name_(name) {}

  const char* Name() const { return name_; }
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }

  bool Load(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return Fail("cannot load " + path + ": " + dlerror());
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList || getList(&f_) != 0 || !f_) return Fail(path + ": no function list");
    ready_ = true;
    return true;
  }

  // C_Initialize to C_Finalize: the certificates listed and read, one
  // login and signature with the key of the user's certificate. False
  // (with the failing step in Error()) when a step failed.
  bool UseCard(const std::string& reader, const Bytes& userCertificate) {
    if (f_->C_Initialize(nullptr) != 0) return Fail("C_Initialize failed");
    const bool ok = UseToken(reader, userCertificate);
    f_->C_Finalize(nullptr);
    return ok;
  }

  bool Fail(const std::string& error) {
    error_ = std::string(name_) + ": " + error;
    ready_ = false;
    return false;
  }

 private:
  bool UseToken(const std::string& reader, const Bytes& userCertificate) {
    CK_SLOT_ID slot = 0;
    // pcscd and the module report the token a moment after start.
    bool present = false;
    for (int i = 0; i < 1000 && !present; ++i) {
      present = FindSlot(reader, &slot);
      if (!present) usleep(10000);
    }
    if (!present) return Fail("no token in " + reader);
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0)
      return Fail("C_OpenSession failed");
    Bytes id;
    const char* step = "the certificate list";
    bool ok = ReadCertificates(session, userCertificate, &id) && !id.empty();
    CK_OBJECT_HANDLE key = 0;
    if (ok) {
      step = "C_Login";
      ok = f_->C_Login(session, CKU_USER, Text(kPin), std::strlen(kPin)) == 0;
    }
    if (ok) {
      step = "the private key";
      CK_ULONG cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
      ok = FindObjects(session, byId, 2, &key, 1) == 1;
    }
    if (ok) {
      step = "the signature";
      CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
      unsigned char signature[512];
      CK_ULONG length = sizeof signature;
      ok = f_->C_SignInit(session, &mechanism, key) == 0 &&
           f_->C_Sign(session, const_cast<u8*>(kMessage.data()), kMessage.size(), signature, &length) == 0 &&
           length == 256;
    }
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    return ok || Fail(std::string(step) + " failed");
  }

  bool FindSlot(const std::string& reader, CK_SLOT_ID* slot) {
    CK_ULONG count = 0;
    if (f_->C_GetSlotList(1, nullptr, &count) != 0 || count == 0) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (f_->C_GetSlotList(1, slots.data(), &count) != 0) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      host::CK_SLOT_INFO info{};
      if (f_->C_GetSlotInfo(slots[i], &info) != 0) continue;
      const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                    sizeof info.slotDescription);
      if (description.rfind(reader, 0) == 0) {
        *slot = slots[i];
        return true;
      }
    }
    return false;
  }

  // Every certificate's value; the ID of the user's certificate to *id.
  bool ReadCertificates(CK_SESSION_HANDLE session, const Bytes& userCertificate, Bytes* id) {
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE certs[16];
    const CK_ULONG found = FindObjects(session, &byClass, 1, certs, 16);
    for (CK_ULONG i = 0; i < found; ++i) {
      unsigned char value[4096];
      unsigned char idBytes[64];
      CK_ATTRIBUTE attributes[] = {{CKA_VALUE, value, sizeof value}, {CKA_ID, idBytes, sizeof idBytes}};
      if (f_->C_GetAttributeValue(session, certs[i], attributes, 2) != 0) return false;
      if (Bytes(value, value + attributes[0].ulValueLen) == userCertificate)
        id->assign(idBytes, idBytes + attributes[1].ulValueLen);
    }
    return found > 0;
  }

  CK_ULONG FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                       CK_OBJECT_HANDLE* objects, CK_ULONG room) {
    CK_ULONG found = 0;
    if (f_->C_FindObjectsInit(session, templ, count) != 0) return 0;
    if (f_->C_FindObjects(session, objects, room, &found) != 0) found = 0;
    f_->C_FindObjectsFinal(session);
    return found;
  }

  const char* name_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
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
    if (!MakeCard()) {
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

  IdPrimeSim card{kAtr};
  Bytes userCertificate;

 private:
  // As the simulator host makes it: PIN 1 and PIN 2 123456, the test
  // master key, the issued key in container 0.
  bool MakeCard() {
    card.SetVersionText("v4.51");
    card.SetPin(0x11, kPin, "");
    card.SetPin(0x83, kPin, "");
    Bytes master;
    for (u8 i = 0; i < 16; ++i) master.push_back(static_cast<u8>(0x40 + i));
    card.SetMasterKey(master);
    card.SetChaining(true);
    card.InstallMinidriver();
    char name[] = "/tmp/vemox-primemdbench-cert-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return false;
    close(fd);
    bool ok = card.ProvisionContainer(0, 0x10, "Vemox-0-issued", name) && card.AliasKey(0x10, kOpenScReference);
    std::ifstream in(name, std::ios::binary);
    userCertificate.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(name);
    return ok && !userCertificate.empty();
  }

  // vemox: smart cards in this reader only, no soft tokens, the card's
  // secure-messaging key. OpenSC: its idprime driver, every other reader of
  // the fixture ignored.
  bool WriteSettings() {
    char folder[] = "/tmp/vemox-primemdbench-XXXXXX";
    if (!mkdtemp(folder)) return false;
    root_ = folder;
    std::filesystem::create_directories(root_ + "/Vemox");
    std::filesystem::create_directories(root_ + "/home");
    std::ofstream(root_ + "/Vemox/vemox.cfg")
        << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        << "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" << reader_.Name()
        << "\nDetect=1\n[SmartCard Keys]\n1=clear,404142434445464748494A4B4C4D4E4F " << kAtrText << "\n";
    std::string ignored;
    std::ifstream readers(std::string(SimReader::FixtureDir()) + "/readers");
    std::string line;
    while (std::getline(readers, line)) {
      const std::string name = line.substr(line.find('\t') + 1);
      if (name == reader_.Name()) continue;
      ignored += (ignored.empty() ? "\"" : ", \"") + name + "\"";
    }
    std::ofstream conf(root_ + "/opensc.conf");
    conf << "app default {\n  card_drivers = idprime;\n  framework pkcs15 { use_file_caching = no; }\n";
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

void UseCard(benchmark::State& state, Module& m) {
  if (!m.Ready()) {
    state.SkipWithError(m.Error().c_str());
    return;
  }
  const u32 before = gSession->card.CommandCount();
  for (auto _ : state) {
    if (!m.UseCard(gSession->Reader(), gSession->userCertificate)) {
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
      // name: operation/module/...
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
    std::printf("\n%-22s %10s %10s %7s %12s %12s %7s\n", "operation", "vemox ms", "OpenSC ms", "ratio",
                "vemox APDUs", "OpenSC APDUs", "ratio");
    for (const auto& [operation, byModule] : figures_) {
      auto a = byModule.find("vemox");
      auto b = byModule.find("OpenSC");
      if (a == byModule.end() || b == byModule.end() || b->second.milliseconds <= 0 || b->second.apdus <= 0)
        continue;
      std::printf("%-22s %10.2f %10.2f %7.2f %12.1f %12.1f %7.2f\n", operation.c_str(),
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
    std::fprintf(stderr, "PrimeMdBench: %s\n", error.c_str());
    session.Close();
    return 1;
  }
  gSession = &session;
  gVemox.Load(std::string(VEMOX_BINARY_DIR) + "/vemox.so");
  if (std::filesystem::exists(kOpenSc)) {
    gOpenSc.Load(kOpenSc);
  } else {
    gOpenSc.Fail("not installed");
  }
  // One use first, so that a module that cannot read the card says why.
  for (Module* m : {&gVemox, &gOpenSc}) {
    if (m->Ready()) m->UseCard(session.Reader(), session.userCertificate);
    if (!m->Ready()) std::fprintf(stderr, "%s\n", m->Error().c_str());
  }
  for (Module* m : {&gVemox, &gOpenSc}) {
    const std::string name = std::string("InitializeListSign") + "/" + m->Name();
    benchmark::RegisterBenchmark(name.c_str(), [m](benchmark::State& state) { UseCard(state, *m); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Where the commands go: one more use of each module, by instruction.
  for (Module* m : {&gVemox, &gOpenSc}) {
    if (!m->Ready()) continue;
    session.card.ClearReceived();
    if (!m->UseCard(session.Reader(), session.userCertificate)) continue;
    std::map<u8, u32> byInstruction;
    for (const Bytes& apdu : session.card.Received()) {
      if (apdu.size() >= 2) ++byInstruction[apdu[1]];
    }
    std::printf("%-8s", m->Name());
    for (const auto& [ins, count] : byInstruction) std::printf(" %02X:%u", ins, count);
    std::printf("\n");
  }
  gSession = nullptr;
  session.Close();
  benchmark::Shutdown();
  return 0;
}
