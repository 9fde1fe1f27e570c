// The minidriver file system of a simulated .NET card, laid out as other
// minidriver software expects it: the cache file "cardcf", the container
// map "mscp\cmapfile" of 86-byte CONTAINER_MAP_RECORD entries, one RSA key
// per container key spec and the certificate files "mscp\kxcNN" and
// "mscp\kscNN" (DER, uncompressed). Written from the published layout, not
// from the library's code.
#pragma once

#include <string>
#include <vector>

#include "sim/DotNetSim.h"

struct DotNetSimKey {
  u8 container = 0;
  u8 spec = 1;  // 1 key exchange, 2 signature
  u32 bits = 1024;
  std::string name;  // container name, stored as UTF-16LE
  bool certificate = true;
  std::string commonName;
};

// One CONTAINER_MAP_RECORD: the name as UTF-16LE of its bytes (each below
// 0x80), zero-filled to 80 bytes.
DotNetSim::Bytes DotNetSimMapRecord(const std::string& name, u8 flags, u16 signatureBits, u16 exchangeBits);

// Keys, container map, certificates and cardcf (the six bytes given). The
// first container is the default one.
void DotNetSimProvision(DotNetSim* sim, const std::vector<DotNetSimKey>& keys,
                        const DotNetSim::Bytes& cacheFile = {0x00, 0x01, 0x02, 0x00, 0x03, 0x00});

// The two keys the end-to-end tests use: container 0 an exchange key named
// "0xA1B2C3D4", container 1 a signature key named "signature-key", each
// with its certificate.
std::vector<DotNetSimKey> DotNetSimStandardKeys();
