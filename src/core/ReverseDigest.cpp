#include "core/ReverseDigest.h"

#include <cstring>

#include "core/TextHelper.h"
#include "crypto/SoftDigest.h"

namespace {

bool Trailer(const u8* payload, u32 length, u8 out[kReverseDigestTrailer]) {
  return DigestCompute8(CKM_SHA256, payload, length, out);
}

}  // namespace

CK_RV ReverseWithDigest(u8* block, u32 length) {
  if (block == nullptr || length <= kReverseDigestTrailer) return CKR_FUNCTION_FAILED;
  const u32 payload = length - kReverseDigestTrailer;
  u8* trailer = block + payload;
  u8 expected[kReverseDigestTrailer];
  if (!Trailer(block, payload, expected) || std::memcmp(expected, trailer, kReverseDigestTrailer) != 0)
    return CKR_FUNCTION_FAILED;
  ReverseBytes(block, payload);
  u8 answer[kReverseDigestTrailer];
  if (!Trailer(block, payload, answer)) {
    // Hand the block back as it came.
    ReverseBytes(block, payload);
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(trailer, answer, kReverseDigestTrailer);
  return CKR_OK;
}
