// A provider context of the key storage provider: one per OpenProvider,
// with its handle (kind 1), the copy of the settings' flags, the values
// its caller set (context text, parent window, limit reader) and its key
// list of up to 256 keys, filled from the first entry without holes.
#pragma once

#include <cstdint>
#include <string>

#include "core/Types.h"

struct KspKey;

constexpr u32 kKspMaxKeys = 256;
constexpr u32 kKspSilentFlag = 0x40;  // NCRYPT_SILENT_FLAG

struct KspProvider {
  u32 handle = 0;
  u32 flags = 0;
  u32 implementationType = 0;
  u32 eventCounter = 0;
  std::u16string name;
  bool hasUseContext = false;
  std::u16string useContext;
  u64 window = 0;
  bool hasLimitReader = false;
  std::u16string limitReader;
  u32 enumIndex = 0;
  KspKey* keys[kKspMaxKeys] = {};
  u32 openFlags = 0;
  // This context holds one initialisation of the PKCS#11 wrapper, which
  // FreeProvider gives back.
  bool pkcs11Initialized = false;
};

// How the provider starts and ends the library's PKCS#11 provider (its
// wrapper's C_Initialize and C_Finalize); the wrapper registers them.
struct KspPkcs11Calls {
  u32 (*initialize)();
  u32 (*finalize)();
};
void KspRegisterPkcs11Calls(const KspPkcs11Calls* calls);
// The registered calls; without them the convenience layer's start, and no
// end.
u32 KspPkcs11Initialize();
u32 KspPkcs11Finalize();

// The provider of the handle. With a reader name, waits up to 10 x 99 ms
// for a token in that reader (the provider is returned either way); with
// the event check, a token event since the last look rebuilds the key list.
KspProvider* KspGetProvider(uintptr_t handle, const char* reader, bool checkEvents);
// A present token's slot description (trailing blanks removed) is the
// reader name.
bool KspReaderHasToken(const char* reader);
// A slot event since the provider's last look (never with "NoCheckEvent");
// the provider's count is brought up to date.
bool KspHasNewEvent(KspProvider* provider);
