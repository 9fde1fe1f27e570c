// The program of a benchmark of whole uses of one simulated card
// (CardUseModule) by vemox.so and by OpenSC's module on the same card in
// the same run: one benchmark "InitializeListSign" per module, the figures
// of both with the ratios vemox / OpenSC, and at the end the commands of
// one use by each module counted by instruction byte.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CardBenchSession.h"
#include "CardUseModule.h"
#include "RatioReporter.h"

class CardUseBench {
 public:
  using Bytes = std::vector<u8>;
  // Fills the card and gives the value of the user's certificate.
  using MakeCard = std::function<bool(Bytes* userCertificate)>;

  // A DigestInfo of SHA-256 over a digest of 32 bytes 5A, the input of
  // the cards that pad a given DigestInfo.
  static Bytes Sha256DigestInfo() {
    Bytes out = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    out.resize(out.size() + 32, 0x5A);
    return out;
  }

  // The use signs `input` with `mechanism` (see CardUseModule).
  CardUseBench(const char* program, CardSim* card, CardBenchSession::Settings settings, const char* pin,
               host::CK_MECHANISM_TYPE mechanism, const Bytes& input, host::CK_ULONG signatureLength)
      : program_(program),
        session_(card, std::move(settings)),
        vemox_("vemox", pin, mechanism, input, signatureLength),
        openSc_("OpenSC", pin, mechanism, input, signatureLength) {}

  int Run(int argc, char** argv, const MakeCard& makeCard) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string error;
    if (!session_.Open([&] { return makeCard(&userCertificate_); }, &error)) {
      std::fprintf(stderr, "%s: %s\n", program_, error.c_str());
      session_.Close();
      return 1;
    }
    vemox_.Load(std::string(VEMOX_BINARY_DIR) + "/vemox.so");
    if (std::filesystem::exists(CardModule::kOpenScPath)) {
      openSc_.Load(CardModule::kOpenScPath);
    } else {
      openSc_.Fail("not installed");
    }
    // One use first, so that a module that cannot read the card says why.
    for (CardUseModule* m : {&vemox_, &openSc_}) {
      if (m->Ready()) Use(*m);
      if (!m->Ready()) std::fprintf(stderr, "%s\n", m->Error().c_str());
    }
    for (CardUseModule* m : {&vemox_, &openSc_}) {
      const std::string name = std::string("InitializeListSign") + "/" + m->Name();
      benchmark::RegisterBenchmark(
          name.c_str(),
          [this, m](benchmark::State& state) { session_.Measure(state, *m, [this, m] { return Use(*m); }); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
    }
    RatioReporter reporter(22);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (CardUseModule* m : {&vemox_, &openSc_})
      session_.PrintInstructions(*m, [this, m] { return Use(*m); });
    session_.Close();
    benchmark::Shutdown();
    return 0;
  }

 private:
  bool Use(CardUseModule& m) { return m.UseCard(session_.Reader(), userCertificate_); }

  const char* program_;
  CardBenchSession session_;
  CardUseModule vemox_;
  CardUseModule openSc_;
  Bytes userCertificate_;
};
