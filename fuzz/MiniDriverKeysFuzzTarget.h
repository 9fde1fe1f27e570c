// Hostile data of the minidriver's key and PIN calls, as a caller hands
// them in: decrypted blocks whose padding is removed in software (any bytes,
// any padding type, any OAEP hash name and label) and session PINs (any
// bytes, and genuine ones with bytes changed). A padding never yields more
// than its block and every flaw gives the one answer for bad padding; a
// block padded here comes back whole; a session PIN opens only as it was
// made.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "MiniDriverStorageFuzzTarget.h"
#include "core/Buffer.h"
#include "core/Context.h"
#include "crypto/EngineAssymetric.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "rpc/SerializeKSP.h"
#include "winprov/minidriver/MiniDriverKeyCalls.h"

namespace fuzz {

inline void MiniDriverPaddingFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1 || size > 1024) return;
  static const char16_t* const kHashes[] = {u"SHA1", u"SHA256", u"SHA384", u"SHA512", u"MD5", u"sha256", u""};
  const u32 types[] = {kMdPaddingNone, kMdPaddingPkcs1, kMdPaddingOaep, kMdPaddingPss, random.Below(32)};
  const u32 type = types[data[0] % 5];
  std::vector<u8> label(random.Below(4) * 7);
  for (u8& b : label) b = static_cast<u8>(random.Next());
  KspOaepPaddingInfo oaep{kHashes[random.Below(7)], label.empty() ? nullptr : label.data(),
                          static_cast<u32>(label.size())};
  std::vector<u8> block(data + 1, data + size);
  const u32 blockLength = static_cast<u32>(block.size());
  u32 length = blockLength;
  const u32 rv = MiniDriverRemovePadding(type, random.Coin() ? &oaep : nullptr, block.empty() ? nullptr : block.data(),
                                         &length);
  if (rv == SCARD_S_SUCCESS && length > blockLength) __builtin_trap();
  if (rv == SCARD_S_SUCCESS && type == kMdPaddingNone && length != blockLength) __builtin_trap();
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_INVALID_PARAMETER && rv != SCARD_E_UNSUPPORTED_FEATURE &&
      rv != SCARD_E_NO_MEMORY) {
    __builtin_trap();
  }

  // The input's bytes as a message, padded as an encryption would and
  // taken off again.
  const u32 keyLength = random.Coin() ? 128 : 256;
  const bool useOaep = random.Coin();
  const u32 room = keyLength - (useOaep ? 2 * 32 + 2 : 11);
  const u32 messageLength = blockLength < room ? blockLength : room;
  CBuffer message;
  if (message.SetData(data + 1, messageLength) != CKR_OK) return;
  EnginePaddingParameters parameters{};
  parameters.padding = kPaddingOaep;
  parameters.hashAlg = CKM_SHA256;
  parameters.mgf = CKG_MGF1_SHA256;
  parameters.source = CKZ_DATA_SPECIFIED;
  parameters.label = oaep.pbLabel;
  parameters.labelLength = oaep.cbLabel;
  if (EngineAddPadding(useOaep ? kPaddingOaep : kPaddingPkcs1, kBlockEncryption, message, keyLength,
                       useOaep ? &parameters : nullptr, keyLength * 8) != CKR_OK ||
      message.GetLength() != keyLength) {
    __builtin_trap();
  }
  KspOaepPaddingInfo sha256{u"SHA256", oaep.pbLabel, oaep.cbLabel};
  length = keyLength;
  if (MiniDriverRemovePadding(useOaep ? kMdPaddingOaep : kMdPaddingPkcs1, &sha256, message.GetData(), &length) !=
          SCARD_S_SUCCESS ||
      length != messageLength || (length && std::memcmp(message.GetData(), data + 1, length) != 0)) {
    __builtin_trap();
  }
}

inline void MiniDriverSessionPinFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size > 0x1000) return;
  static ProcessContext* const process = ContextAllocate();
  if (!process) return;
  MiniDriverBareContext bare;
  CMiniDriverContext& context = bare.context;
  u8 pin[kMiniDriverMaxPin];
  const u32 pinLength = random.Below(kMiniDriverMaxPin + 1);
  for (u32 i = 0; i < pinLength; ++i) pin[i] = static_cast<u8>(random.Next());
  u8* genuine = nullptr;
  u32 genuineLength = 0;
  if (context.EncryptSessionPin(pin, pinLength, &genuine, &genuineLength) != SCARD_S_SUCCESS || !genuine)
    __builtin_trap();

  // The input as a session PIN: refused, unless the fuzzer replays one
  // that an earlier input had this process make.
  std::vector<u8> value(data, data + size);
  u8 out[kMiniDriverMaxPin];
  u32 outLength = 99;
  u32 rv = context.DecryptSessionPin(value.empty() ? nullptr : value.data(), static_cast<u32>(size), out, &outLength);
  if (rv != SCARD_S_SUCCESS && (rv != SCARD_E_INVALID_PARAMETER || outLength != 0)) __builtin_trap();
  if (rv == SCARD_S_SUCCESS && outLength > kMiniDriverMaxPin) __builtin_trap();

  // The genuine one with the input folded into it opens only unchanged.
  std::vector<u8> changed(genuine, genuine + genuineLength);
  for (size_t i = 0; i < size; ++i) changed[i % changed.size()] ^= data[i];
  if (random.Coin() && !changed.empty()) changed.resize(random.Below(static_cast<u32>(changed.size()) + 1));
  const bool same = changed.size() == genuineLength && std::memcmp(changed.data(), genuine, genuineLength) == 0;
  rv = context.DecryptSessionPin(changed.empty() ? nullptr : changed.data(), static_cast<u32>(changed.size()), out,
                                 &outLength);
  if ((rv == SCARD_S_SUCCESS) != same) __builtin_trap();
  if (same && (outLength != pinLength || std::memcmp(out, pin, pinLength) != 0)) __builtin_trap();
  context.Free(genuine);
}

}  // namespace fuzz
