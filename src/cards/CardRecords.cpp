#include "cards/CardRecords.h"

#include <cstring>

#include "core/Memory.h"

bool CardPathSet(CardPath* path, const u8* bytes, u32 length) {
  if (!path || length > kCardPathInline || (length && !bytes)) return false;
  if (length) std::memmove(path->inlineStorage, bytes, length);
  path->value = path->inlineStorage;
  path->length = length;
  return true;
}

void CardPathCopy(CardPath* destination, const CardPath& source) {
  if (!destination || destination == &source) return;
  std::memcpy(destination, &source, sizeof source);
  const u8* begin = source.inlineStorage;
  const u8* end = begin + kCardPathInline;
  if (source.value >= begin && source.value < end) {
    destination->value = destination->inlineStorage + (source.value - begin);
  }
  if (source.inlineValue >= begin && source.inlineValue < end) {
    destination->inlineValue = destination->inlineStorage + (source.inlineValue - begin);
  }
}

void PinRefWipe(PinRef* pin) {
  if (pin) SecureWipe(pin, sizeof *pin);
}
