// A whole use of the simulated FINEID version 3 card through the real pcscd
// and its vpcd reader, by vemox.so alone: OpenSC 0.23 has no driver for
// the card. The card is issued without certificates, with one P-256 key:
// each operation starts at C_Initialize, waits for the token, logs in with
// the user PIN and makes one ECDSA signature over a SHA-256 hash (r and s,
// 64 bytes) with that key, and ends with C_Finalize. Beside the time,
// "apdus" counts the commands the card answered per operation; the run
// ends with the commands of one operation counted by instruction byte.
//
// The card's PKCS#15 files are those the card table's FINEID row issues
// it with: the files OpenSC's pkcs15-init wrote to a MyEID card, the EC
// key's entries alone in the key directories, no certificate.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CardUseBench.h"
#include "sim/MyEidSim.h"
#include "sim/MyEidSimFineid.h"

namespace {

using Bytes = std::vector<u8>;

Bytes ReadData(const std::string& name) {
  std::ifstream in(std::string(VEMOX_SOURCE_DIR) + "/tests/data/pkcs15-opensc/myeid-" + name + ".bin",
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes [from, from + count) of the file, then 512 zero bytes of room.
Bytes Entries(const std::string& name, size_t from, size_t count) {
  const Bytes all = ReadData(name);
  if (all.size() < from + count) return {};
  Bytes out(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + count));
  out.resize(out.size() + 512, 0x00);
  return out;
}

Bytes FineidFile(const std::string& name) {
  if (name == "prkdf") return Entries(name, 54, 53);
  if (name == "pukdf") return Entries(name, 50, 45);
  if (name == "cdf") return Bytes(512, 0x00);
  return ReadData(name);
}

}  // namespace

int main(int argc, char** argv) {
  MyEidSim card(MyEidSim::Mode::FineidV3);
  CardUseBench bench("FineidBench", &card, {"vemox-fineidbench", "", ""}, "1234", CKM_ECDSA, Bytes(32, 0x5A), 64);
  return bench.Run(argc, argv, [&](std::vector<Bytes>*) {
    return MyEidSimIssueFineid(&card, FineidFile, "1234", "11223344");
  });
}
