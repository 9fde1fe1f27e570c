// What the card and reader layer asks of the layers above it (the PKCS#11
// core, the cache service). They register their functions here; until then
// the calls do nothing and a variable reads as absent.
#pragma once

#include "core/Types.h"

struct CardLayerServices {
  // The card in the reader was reset by someone else: log out its slots.
  void (*smartCardReset)(const char* readerName);
  // Readers may have come or gone: detect them again soon.
  void (*requestReaderDetect)();
  // A PKCS#11 variable named by the file-name key, "-" and the short name;
  // true when it is set.
  bool (*getPrefixedVariable)(const char* shortName, char* buffer, u32 size);
  // Pin-pad progress under the reader's name (value type 0x10000000); an
  // empty value withdraws it.
  void (*publishPinPadProgress)(const char* readerName, const u8* value, u32 length);
};

// Replaces the registered functions; null clears them all.
void CardRegisterServices(const CardLayerServices* services);

void CardServiceSmartCardReset(const char* readerName);
void CardServiceRequestReaderDetect();
bool CardServiceGetPrefixedVariable(const char* shortName, char* buffer, u32 size);
void CardServicePublishPinPadProgress(const char* readerName, const u8* value, u32 length);
