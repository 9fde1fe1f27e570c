#include "cards/CardIdPrime940P15.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "crypto/SoftDigest.h"
#include "system/Protect.h"

namespace {

const u8 kEnvironments940[kSecurityEnvironments] = {0x12, 0x15, 0xFF, 0xFF, 0x13, 0xFF, 0x12};

}  // namespace

CCardIdPrime940P15::CCardIdPrime940P15(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row)
    : CCardIdPrimeMd(reader, atr, atrLength, row) {
  cardType_ = kCardTypeIdPrime940P15;
  if (!row) SetVendorModel("Thales", "IDPrime 940 P15");
}

CK_RV CCardIdPrime940P15::SelectApplication(const u8* aid, u32 length, PinRef* pin) {
  return CCardGemplus::SelectApplication(aid, length, pin);
}

const u8* CCardIdPrime940P15::SecurityEnvironmentTable() const { return kEnvironments940; }

bool CCardIdPrime940P15::SmComputeMac(const u8* key, u32 keyLength, const u8* counter, const u8* data,
                                      u32 length, u8* mac) {
  const u32 block = sm_.blockSize == 16 ? 16 : 8;
  if (!key || !mac || (length && !data)) return false;
  const u32 total =
      counter ? (block + length + 1 + block - 1) / block * block : (block + length) / block * block;
  std::vector<u8> input(total, 0);
  if (counter) std::memcpy(input.data(), counter, block);
  std::memcpy(input.data() + block, data, std::min(length, total - block));
  if (counter) input[block + length] = 0x80;
  bool ok = false;
  if (block == 16) {
    ok = AesCmac(input.data(), total, key, keyLength, mac);
  } else if (keyLength >= 16) {
    // ISO/IEC 9797-1 MAC algorithm 3: single DES chained, then the last
    // block through the second and the first key.
    u8 iv[8] = {};
    ok = DesCrypt(input.data(), total, key, 8, true, true, iv) == 0;
    if (ok) {
      std::memcpy(mac, iv, 8);
      ok = DesCrypt(mac, 8, key + 8, 8, false, false, nullptr) == 0 &&
           DesCrypt(mac, 8, key, 8, true, false, nullptr) == 0;
    }
    SecureWipe(iv, sizeof iv);
  }
  SecureWipe(input.data(), total);
  return ok;
}
