/*
 * Fills a simulated card with keys, certificate files, the container map and the cache file
 * through the set-up calls of DotNetSim. The map is built from the key list alone, while each
 * certificate comes from the card's own key and so can be written only after MakeKey.
 */
#include "sim/DotNetSimProvision.h"

#include <algorithm>
#include <cstdio>

using Bytes = DotNetSim::Bytes;

// Key sizes are stored low byte first: 1024 (0x0400) becomes 00 04. Characters past the fortieth
// are dropped.
Bytes DotNetSimMapRecord(const std::string& name, u8 flags, u16 signatureBits, u16 exchangeBits) {
  Bytes record(86, 0);
  for (size_t i = 0; i < name.size() && i < 40; ++i) record[2 * i] = static_cast<u8>(name[i]);
  record[80] = flags;
  record[82] = static_cast<u8>(signatureBits);
  record[83] = static_cast<u8>(signatureBits >> 8);
  record[84] = static_cast<u8>(exchangeBits);
  record[85] = static_cast<u8>(exchangeBits >> 8);
  return record;
}

void DotNetSimProvision(DotNetSim* sim, const std::vector<DotNetSimKey>& keys, const Bytes& cacheFile) {
  u32 last = 0;
  for (const DotNetSimKey& k : keys) last = std::max<u32>(last, k.container);
  Bytes map;
  // A record's place is its container number, so gaps are filled: keys in 0 and 2 give three
  // records, the middle one all zero. No keys give an empty map.
  for (u32 index = 0; index <= last && !keys.empty(); ++index) {
    std::string name;
    u16 signature = 0;
    u16 exchange = 0;
    for (const DotNetSimKey& k : keys) {
      if (k.container != index) continue;
      name = k.name;
      (k.spec == 2 ? signature : exchange) = static_cast<u16>(k.bits);
    }
    u8 flags = signature || exchange ? 0x01 : 0x00;
    // The default container is that of the first list entry, not the lowest number.
    if (index == keys.front().container) flags |= 0x02;
    const Bytes record = DotNetSimMapRecord(name, flags, signature, exchange);
    map.insert(map.end(), record.begin(), record.end());
  }
  for (const DotNetSimKey& k : keys) {
    sim->MakeKey(k.container, k.spec, k.bits);
    if (!k.certificate) continue;
    char file[16];
    std::snprintf(file, sizeof file, "mscp\\%s%02u", k.spec == 2 ? "ksc" : "kxc", k.container);
    sim->SetFile(file, sim->SelfSignedCertificate(k.container, k.spec, k.commonName), {0x06, 0x06, 0x04});
  }
  sim->SetFile("mscp\\cmapfile", map, {0x06, 0x06, 0x04});
  sim->SetFile("cardcf", cacheFile, {0x06, 0x06, 0x04});
}

std::vector<DotNetSimKey> DotNetSimStandardKeys() {
  DotNetSimKey exchange;
  exchange.container = 0;
  exchange.spec = 1;
  exchange.name = "0xA1B2C3D4";
  exchange.commonName = "Exchange Key";
  DotNetSimKey signature;
  signature.container = 1;
  signature.spec = 2;
  signature.name = "signature-key";
  signature.commonName = "Signature Key";
  return {exchange, signature};
}
