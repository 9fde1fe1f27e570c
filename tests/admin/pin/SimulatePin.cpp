// Stores the PIN that the PIN dialog answers for a certificate, so that a
// script's run of the tool logs its token in without a desktop.
// Usage: vemox-test-simulate-pin PIN CERTIFICATE.der
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "agent/dialogs/DlgFrontEnd.h"
#include "core/ContextLifetime.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PIN CERTIFICATE.der\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  ContextEnsure(false);
  return DlgSetSimulatedPin(argv[1], reinterpret_cast<const u8*>(der.data()), static_cast<u32>(der.size())) ? 0 : 1;
}
