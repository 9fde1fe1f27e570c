// The logon tile on the simulated PIV card behind the real pcscd: from the
// PIN typed into the card's tile to the serialization LogonUI hands the
// LSA (the certificate logon, and the PIN-only logon that checks the PIN
// at the card), beside "pkcs11-tool --login" with the same PIN on the same
// card, in the same run and in ABBA order. The run ends with the medians
// and the ratios tile / pkcs11-tool (the bound: at most 1.5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CardBenchSession.h"
#include "common/RunProgram.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperPKCS11.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonUiHarness.h"
#include "platform/Ole32.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "system/OleForwarding.h"

namespace {

constexpr const char* kPkcs11Tool = "/usr/bin/pkcs11-tool";
constexpr char16_t kPin[] = u"123456";
constexpr u32 kPinField = 6;

std::map<std::string, std::vector<double>> g_ms;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A provider of the kind in the logon scenario, and its first tile with a
// certificate once the card is read.
struct TileOf {
  CCredentialProvider* provider = nullptr;
  CCredential* tile = nullptr;
  logonui::LogonUi ui;
  logonui::Pass run;
  logonui::CredentialEvents events;

  bool Open(u32 kind) {
    provider = new CCredentialProvider(kind);
    run = ui.Start(provider, logonui::CPUS_LOGON);
    logonui::LogonUi::WaitFor(
        [&] {
          ui.Count(provider, &run);
          for (u32 i = 0; !tile && i < provider->TileCount(); ++i) {
            CCredential* candidate = provider->TileAt(i);
            if (candidate && candidate->GetCertificate())
              tile = candidate;
            else if (candidate)
              candidate->Release();
          }
          return tile != nullptr;
        },
        30);
    if (tile) tile->Advise(&events);
    return tile != nullptr;
  }
  void Close() {
    if (tile) {
      tile->UnAdvise();
      tile->Release();
    }
    if (provider) {
      ui.Stop(provider, &run);
      provider->Release();
    }
    tile = nullptr;
    provider = nullptr;
  }
};

void Submit(benchmark::State& state, TileOf* of, const char* name) {
  std::vector<double>& figures = g_ms[name];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    logonui::Type(of->tile, {{kPinField, kPin}});
    logonui::Submission s = logonui::Submit(of->tile, &CoTaskMemFree);
    const bool ok = s.result == 0 && s.response == 2;
    logonui::FreeSerialization(&s, &CoTaskMemFree);
    figures.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("the tile gave no serialization");
      break;
    }
  }
}

void ToolLogin(benchmark::State& state, const std::string& module) {
  std::vector<double>& figures = g_ms["pkcs11-tool"];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = RunProgram({kPkcs11Tool, "--module", module, "--login", "--pin", "123456", "-O"});
    figures.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (out.find("Certificate Object") == std::string::npos) {
      state.SkipWithError("pkcs11-tool did not log in");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (access(kPkcs11Tool, X_OK) != 0) {
    std::fprintf(stderr, "LogonTileBench: %s is missing\n", kPkcs11Tool);
    return 1;
  }
  PivSim card;
  CardBenchSession session(&card, {"vemox-logonbench", "",
                                   "[Service Mover]\nModeReadCertificate=PKCS11,pkcs11\nModeTokenEvent=2\n"
                                   "[CredentialProvider]\nModeAllowNoUPN=1\nModeAllowGeneration2=1\n"});
  if (!session.OpenForProgram("LogonTileBench", [&] { return ProvisionPivSim(&card, ""); })) return 1;
  TileOf certificate, pinOnly;
  for (TileOf* of : {&certificate, &pinOnly}) of->ui.Use(nullptr, nullptr, &CoTaskMemFree, &CoTaskMemAlloc);
  const bool ok = certificate.Open(1) && pinOnly.Open(4);
  if (!ok) {
    std::fprintf(stderr, "LogonTileBench: no tile of the card in %s\n", session.Reader().c_str());
  } else {
    const std::string module = CardModule::VemoxPath();
    // tile, pkcs11-tool, pkcs11-tool, tile: a load that drifts weighs on both.
    for (int round = 0; round < 2; ++round) {
      auto tile = [&] {
        benchmark::RegisterBenchmark("Submit/certificate", [&](benchmark::State& s) { Submit(s, &certificate, "certificate"); })
            ->Iterations(20)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Submit/pin-only", [&](benchmark::State& s) { Submit(s, &pinOnly, "pin-only"); })
            ->Iterations(20)
            ->Unit(benchmark::kMillisecond);
      };
      auto tool = [&] {
        benchmark::RegisterBenchmark("Login/pkcs11-tool", [&](benchmark::State& s) { ToolLogin(s, module); })
            ->Iterations(10)
            ->Unit(benchmark::kMillisecond);
      };
      if (round == 0) {
        tile();
        tool();
      } else {
        tool();
        tile();
      }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double tool = Median(g_ms["pkcs11-tool"]);
    std::printf("\n%-22s %10s %10s  (medians, ms; bound 1.5)\n", "operation", "ms", "/ tool");
    std::printf("%-22s %10.2f\n", "pkcs11-tool --login", tool);
    for (const char* name : {"certificate", "pin-only"}) {
      const double ours = Median(g_ms[name]);
      const double ratio = tool > 0 ? ours / tool : 0.0;
      std::printf("%-22s %10.2f %10.3f %s\n", (std::string("submit ") + name).c_str(), ours, ratio,
                  ratio <= 1.5 ? "met" : "MISSED");
    }
  }
  certificate.Close();
  pinOnly.Close();
  for (int i = 0; i < 8 && WrapperPkcs11Get().GetInitializeCount(); ++i) WrapperPkcs11Get().C_Finalize(nullptr);
  session.Close();
  return ok ? 0 : 1;
}
