// A simulated card in a virtual reader of the real pcscd, for benchmarks
// that run vemox.so beside OpenSC's opensc-pkcs11.so on the same card, and
// the private folder of both modules' settings.
//
// pcscd is one per machine: the test pcscd is used when one runs in
// VEMOX_PCSC_DIR, otherwise one is started (as root) for the run. vemox's
// state and OpenSC's configuration live in a private folder in /tmp; both
// modules see only the benchmark's reader.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CardModule.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "sim/CardSim.h"
#include "sim/SimPcscd.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"

class CardBenchSession {
 public:
  // What differs by card.
  struct Settings {
    // The private folder's name in /tmp, before its random tail.
    const char* folder;
    // OpenSC's card driver for the card; empty when OpenSC has none (the
    // card is then measured with vemox alone).
    const char* openScDriver;
    // More of vemox.cfg, after the reader's section.
    std::string vemoxMore;
    // OpenSC keeps the files it read in its file cache.
    bool openScFileCache = false;
  };

  CardBenchSession(CardSim* card, Settings settings) : card_(card), settings_(std::move(settings)) {}
  ~CardBenchSession() { Close(); }
  CardBenchSession(const CardBenchSession&) = delete;
  CardBenchSession& operator=(const CardBenchSession&) = delete;

  // makeCard fills the card once a reader is held, before it goes in.
  bool Open(const std::function<bool()>& makeCard, std::string* error) {
    if (!pcscd_.StartUnlessShared(error)) return false;
    if (!reader_.Claim()) {
      *error = reader_.Error();
      return false;
    }
    if (!makeCard()) {
      *error = "the simulated card could not be made";
      return false;
    }
    client_ = std::make_unique<VpcdClient>(card_, reader_.Port());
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

  // Open for a program of vemox's own code: a failure is printed with the
  // program's name, and the program, named otherwise than the library,
  // reads the benchmark's configuration under its own file name.
  bool OpenForProgram(const char* program, const std::function<bool()>& makeCard) {
    std::string error;
    if (!Open(makeCard, &error)) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      Close();
      return false;
    }
    ContextEnsure(false);
    if (ProcessContext* ctx = ContextGet()) {
      std::error_code ignored;
      std::filesystem::copy_file(root_ + "/Vemox/vemox.cfg", root_ + "/Vemox/" + ctx->configFileName,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
    return true;
  }

  void Close() {
    if (client_) client_->Remove();
    client_.reset();
    reader_.Release();
    pcscd_.Stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    root_.clear();
  }

  // The card out of its reader and in again (the same card).
  void RemoveCard() {
    if (client_) client_->Remove();
    client_.reset();
  }
  bool InsertCard() {
    if (client_) return true;
    client_ = std::make_unique<VpcdClient>(card_, reader_.Port());
    return client_->Insert();
  }

  const std::string& Reader() const { return reader_.Name(); }
  // The private folder (vemox's state root; OpenSC's home is "home" in it).
  const std::string& Root() const { return root_; }
  bool HasOpenSc() const { return *settings_.openScDriver != 0; }
  // The commands the card answered so far.
  double Commands() const { return card_->CommandCount(); }

  // The benchmark's loop over one operation of the module; "apdus": the
  // commands the card answered per operation.
  template <typename Operation>
  void Measure(benchmark::State& state, CardModule& m, Operation operation) {
    if (!m.Ready()) {
      state.SkipWithError(m.Error().c_str());
      return;
    }
    const u32 before = card_->CommandCount();
    for (auto _ : state) {
      if (!operation()) {
        state.SkipWithError(m.Error().c_str());
        break;
      }
    }
    const double apdus = card_->CommandCount() - before;
    state.counters["apdus"] = benchmark::Counter(apdus / static_cast<double>(state.iterations()));
  }

  // Where the commands go: one more operation of the module, its commands
  // printed counted by instruction byte.
  template <typename Operation>
  void PrintInstructions(CardModule& m, Operation operation) {
    if (!m.Ready()) return;
    card_->ClearReceived();
    if (!operation()) return;
    std::map<u8, u32> byInstruction;
    for (const std::vector<u8>& apdu : card_->Received()) {
      if (apdu.size() >= 2) ++byInstruction[apdu[1]];
    }
    std::printf("%-8s", m.Name());
    for (const auto& [ins, count] : byInstruction) std::printf(" %02X:%u", ins, count);
    std::printf("\n");
    if (std::getenv("VEMOX_BENCH_APDUS")) {
      for (const std::vector<u8>& apdu : card_->Received()) {
        std::printf("  %s:", m.Name());
        // A PIN's command shows its header only.
        const size_t shown = apdu.size() > 1 && (apdu[1] == 0x20 || apdu[1] == 0x24 || apdu[1] == 0x2C) ? 5 : 12;
        for (size_t i = 0; i < apdu.size() && i < shown; ++i) std::printf(" %02X", apdu[i]);
        std::printf("%s\n", apdu.size() > shown ? " ..." : "");
      }
    }
  }

 private:
  // vemox: smart cards in this reader only, no soft tokens. OpenSC: the
  // card's driver, every other reader of the fixture ignored.
  bool WriteSettings() {
    std::string folder = std::string("/tmp/") + settings_.folder + "-XXXXXX";
    if (!mkdtemp(folder.data())) return false;
    root_ = folder;
    std::filesystem::create_directories(root_ + "/Vemox");
    std::filesystem::create_directories(root_ + "/home");
    std::ofstream(root_ + "/Vemox/vemox.cfg")
        << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        << "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" << reader_.Name()
        << "\nDetect=1\n"
        << settings_.vemoxMore;
    std::string ignored;
    std::ifstream readers(std::string(SimReader::FixtureDir()) + "/readers");
    std::string line;
    while (std::getline(readers, line)) {
      const std::string name = line.substr(line.find('\t') + 1);
      if (name == reader_.Name()) continue;
      ignored += (ignored.empty() ? "\"" : ", \"") + name + "\"";
    }
    std::ofstream conf(root_ + "/opensc.conf");
    conf << "app default {\n";
    if (*settings_.openScDriver) conf << "  card_drivers = " << settings_.openScDriver << ";\n";
    conf << "  framework pkcs15 { use_file_caching = " << (settings_.openScFileCache ? "yes" : "no") << "; }\n";
    // In the app block itself: OpenSC does not read the list inside
    // "reader_driver pcsc", and its module gives only four readers slots.
    if (!ignored.empty()) conf << "  ignored_readers = " << ignored << ";\n";
    conf << "}\n";
    setenv("VEMOX_ROOT", root_.c_str(), 1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("OPENSC_CONF", (root_ + "/opensc.conf").c_str(), 1);
    unsetenv("vemoxconfig");
    return true;
  }

  CardSim* card_;
  Settings settings_;
  SimPcscd pcscd_;
  SimReader reader_;
  std::unique_ptr<VpcdClient> client_;
  std::string root_;
};
