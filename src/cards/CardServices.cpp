#include "cards/CardServices.h"

#include <atomic>

namespace {

// Registered once at start-up and read by every thread of the layer.
std::atomic<const CardLayerServices*> gServices{nullptr};
CardLayerServices gCopy{};

}  // namespace

void CardRegisterServices(const CardLayerServices* services) {
  if (!services) {
    gServices.store(nullptr);
    return;
  }
  gCopy = *services;
  gServices.store(&gCopy);
}

void CardServiceSmartCardReset(const char* readerName) {
  const CardLayerServices* s = gServices.load();
  if (s && s->smartCardReset) s->smartCardReset(readerName);
}

void CardServiceRequestReaderDetect() {
  const CardLayerServices* s = gServices.load();
  if (s && s->requestReaderDetect) s->requestReaderDetect();
}

bool CardServiceGetPrefixedVariable(const char* shortName, char* buffer, u32 size) {
  const CardLayerServices* s = gServices.load();
  if (buffer && size) buffer[0] = 0;
  return s && s->getPrefixedVariable && s->getPrefixedVariable(shortName, buffer, size);
}

void CardServicePublishPinPadProgress(const char* readerName, const u8* value, u32 length) {
  const CardLayerServices* s = gServices.load();
  if (s && s->publishPinPadProgress) s->publishPinPadProgress(readerName, value, length);
}
