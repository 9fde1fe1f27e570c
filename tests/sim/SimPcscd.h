// Starts and stops the shared test pcscd from a program (the benchmarks);
// the tests get theirs from the CTest fixture. Both run pcscd-fixture.sh.
#pragma once

#include <string>

class SimPcscd {
 public:
  SimPcscd() = default;
  ~SimPcscd() { Stop(); }
  SimPcscd(const SimPcscd&) = delete;
  SimPcscd& operator=(const SimPcscd&) = delete;

  // Starts pcscd with its private configuration in the folder; true when
  // it is ready. Readers are claimed with SimReader, given the same folder
  // in VEMOX_PCSC_DIR.
  bool Start(const std::string& dir);
  // A benchmark's pcscd: the test fixture's when one runs, else one of its
  // own in a new folder under /tmp, named in VEMOX_PCSC_DIR, which Stop
  // removes again.
  bool StartUnlessShared(std::string* error);
  void Stop();

 private:
  static bool RunFixture(const char* action, const std::string& dir);

  std::string dir_;
  std::string ownDir_;
};
