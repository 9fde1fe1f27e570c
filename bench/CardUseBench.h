// The program of a benchmark of whole uses of one simulated card
// (CardUseModule) by vemox.so and by OpenSC's module on the same card in
// the same run: each use ("InitializeListSign" unless named) runs as vemox,
// OpenSC, OpenSC, vemox; then the medians of both with the ratios
// vemox / OpenSC, the same figures from single uses alternated in rounds
// (InterleavedRatio), and at the end the commands of one use by each module
// counted by instruction byte.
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
#include "InterleavedRatio.h"
#include "RatioReporter.h"

class CardUseBench {
 public:
  using Bytes = std::vector<u8>;
  // Fills the card and gives the value of each use's certificate, in the
  // order of the uses.
  using MakeCard = std::function<bool(std::vector<Bytes>* certificates)>;

  // A DigestInfo of SHA-256 over a digest of 32 bytes 5A, the input of
  // the cards that pad a given DigestInfo.
  static Bytes Sha256DigestInfo() {
    Bytes out = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    out.resize(out.size() + 32, 0x5A);
    return out;
  }

  CardUseBench(const char* program, CardSim* card, CardBenchSession::Settings settings, const char* pin,
               std::vector<CardUse> uses)
      : program_(program),
        session_(card, std::move(settings)),
        vemox_("vemox", pin),
        openSc_("OpenSC", pin),
        uses_(std::move(uses)) {}

  // One use that signs `input` with `mechanism`.
  CardUseBench(const char* program, CardSim* card, CardBenchSession::Settings settings, const char* pin,
               host::CK_MECHANISM_TYPE mechanism, const Bytes& input, host::CK_ULONG signatureLength)
      : CardUseBench(program, card, std::move(settings), pin,
                     {CardUse{"InitializeListSign", mechanism, input, signatureLength, {}}}) {}

  // Benchmarks of the program's own: `registerMore` registers them after
  // the uses (so they run after them), `after` runs once they ran, before
  // the uses are alternated and their commands printed.
  using After = std::function<void(CardBenchSession&, InterleavedRatio&)>;
  void AddMore(std::function<void(CardBenchSession&)> registerMore, After after) {
    registerMore_ = std::move(registerMore);
    after_ = std::move(after);
  }

  // A card its issuer personalises once it is in the reader (given its
  // name): the certificates, in the order of the uses, come from there.
  using Personalise = std::function<bool(const std::string& reader, std::vector<Bytes>* certificates)>;
  void PersonaliseInReader(Personalise personalise) { personalise_ = std::move(personalise); }

  int Run(int argc, char** argv, const MakeCard& makeCard) {
    InterleavedRatio interleaved(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string error;
    std::vector<Bytes> certificates(uses_.size());
    if (!session_.Open([&] { return makeCard(&certificates); }, &error)) {
      std::fprintf(stderr, "%s: %s\n", program_, error.c_str());
      session_.Close();
      return 1;
    }
    if (personalise_ && !personalise_(session_.Reader(), &certificates)) {
      std::fprintf(stderr, "%s: the card could not be personalised\n", program_);
      session_.Close();
      return 1;
    }
    for (size_t i = 0; i < uses_.size(); ++i) uses_[i].certificate = certificates[i];
    vemox_.Load(CardModule::VemoxPath());
    if (!session_.HasOpenSc()) {
      openSc_.Fail("OpenSC: no driver for this card, vemox measured alone");
    } else if (std::filesystem::exists(CardModule::kOpenScPath)) {
      openSc_.Load(CardModule::kOpenScPath);
    } else {
      openSc_.Fail("not installed");
    }
    // One use first, so that a module that cannot read the card says why
    // (the first use is one OpenSC's module can do).
    for (CardUseModule* m : {&vemox_, &openSc_}) {
      if (m->Ready()) Use(*m, uses_.front());
      if (!m->Ready()) std::fprintf(stderr, "%s\n", m->Error().c_str());
    }
    size_t width = 18;
    for (const CardUse& use : uses_) {
      width = std::max(width, use.operation.size());
      RatioReporter::RegisterAbba<CardUseModule>(
          use.operation, &vemox_, use.openSc ? &openSc_ : &vemox_,
          [this, &use](benchmark::State& state, CardUseModule* m) {
            session_.Measure(state, *m, [this, m, &use] { return Use(*m, use); });
          });
    }
    if (registerMore_) registerMore_(session_);
    RatioReporter reporter(static_cast<int>(width));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (after_) after_(session_, interleaved);
    for (const CardUse& use : uses_) {
      if (!vemox_.Ready() || !openSc_.Ready()) break;
      if (!use.openSc) continue;
      interleaved.Measure(
          use.operation, [this, &use] { return Use(vemox_, use); },
          [this, &use] { return Use(openSc_, use); }, [this] { return session_.Commands(); });
    }
    interleaved.Print();
    for (const CardUse& use : uses_) {
      if (uses_.size() > 1) std::printf("%s:\n", use.operation.c_str());
      for (CardUseModule* m : {&vemox_, &openSc_}) {
        if (m == &openSc_ && !use.openSc) continue;
        session_.PrintInstructions(*m, [this, m, &use] { return Use(*m, use); });
      }
    }
    session_.Close();
    benchmark::Shutdown();
    return 0;
  }

 private:
  bool Use(CardUseModule& m, const CardUse& use) { return m.UseCard(session_.Reader(), use); }

  const char* program_;
  CardBenchSession session_;
  CardUseModule vemox_;
  CardUseModule openSc_;
  std::vector<CardUse> uses_;
  Personalise personalise_;
  std::function<void(CardBenchSession&)> registerMore_;
  After after_;
};
