#include "winprov/minidriver/MiniDriver.h"

#include <algorithm>

#include "core/CallTrace.h"
#include "core/ErrorText.h"
#include "core/GlobalLockTable.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "winprov/minidriver/MiniDriverContainerCalls.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverFileCalls.h"
#include "winprov/minidriver/MiniDriverKeyCalls.h"
#include "winprov/minidriver/MiniDriverPinCalls.h"
#include "winprov/minidriver/MiniDriverPropertyCalls.h"
#include "winprov/minidriver/MiniDriverSettings.h"
#include "winprov/minidriver/MiniDriverTable.h"

namespace {

constexpr char kComponent[] = "MiniDriver";
constexpr u32 kShortestAtr = 4;
constexpr u32 kLongestAtr = 32;

// The lock cannot be had (a disabled slot, a timed-out wait): the call
// fails without doing anything.
u32 Refused() {
  OsSetLastError(SCARD_E_UNEXPECTED);
  return SCARD_E_UNEXPECTED;
}

// The frame of a Card* function. The work gets the context and sets it to
// null when the context is gone afterwards; a challenge survives only the
// work that hands one out.
template <typename Work>
u32 RunEntry(const char* name, CARD_DATA* cardData, bool keepsChallenge, Work&& work) {
  if (!LockByIndex(kMiniDriverLock)) return Refused();
  u32 rv = SCARD_E_UNEXPECTED;
  try {
    TraceCall(kMiniDriverCallGroup, kComponent, name, nullptr);
    CMiniDriverContext* context = nullptr;
    rv = MiniDriverGetContext(cardData, true, &context);
    if (rv == SCARD_S_SUCCESS) {
      rv = work(context);
      if (context && !keepsChallenge) context->challengeIssued = 0;
    }
    TraceCall(kMiniDriverCallGroup, kComponent, name, ErrorCodeText(rv));
  } catch (...) {
    TraceMessage("MD - Exception");
  }
  UnlockByIndex(kMiniDriverLock);
  return rv;
}

void WriteMembers(CARD_DATA* cardData, u32 version, bool clear);

u32 CardDeleteContext(CARD_DATA* cardData) {
  return RunEntry("CardDeleteContext", cardData, false, [cardData](CMiniDriverContext*& context) {
    if (!MiniDriverRelease(cardData)) return SCARD_E_INVALID_PARAMETER;
    // The last deletion freed it.
    context = nullptr;
    WriteMembers(cardData, cardData->dwVersion, true);
    return SCARD_S_SUCCESS;
  });
}

u32 CardQueryCapabilities(CARD_DATA* c, CARD_CAPABILITIES* capabilities) {
  return RunEntry("CardQueryCapabilities", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverQueryCapabilities(context, capabilities);
  });
}
u32 CardDeleteContainer(CARD_DATA* c, u8 index, u32 reserved) {
  return RunEntry("CardDeleteContainer", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverDeleteContainer(context, index, reserved);
  });
}
u32 CardCreateContainer(CARD_DATA* c, u8 index, u32 flags, u32 keySpec, u32 keyBits, u8* keyData) {
  return RunEntry("CardCreateContainer", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverCreateContainerEx(context, index, flags, keySpec, keyBits, keyData, ROLE_USER);
  });
}
u32 CardGetContainerInfo(CARD_DATA* c, u8 index, u32 flags, CONTAINER_INFO* info) {
  return RunEntry("CardGetContainerInfo", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverGetContainerInfo(context, index, flags, info);
  });
}
u32 CardAuthenticatePin(CARD_DATA* c, char16_t* user, u8* pin, u32 length, u32* attempts) {
  return RunEntry("CardAuthenticatePin", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverAuthenticatePin(context, user, pin, length, attempts);
  });
}
u32 CardGetChallenge(CARD_DATA* c, u8** challenge, u32* length) {
  return RunEntry("CardGetChallenge", c, true, [&](CMiniDriverContext*& context) {
    return MiniDriverGetChallengeEx(context, ROLE_ADMIN, challenge, length, 0);
  });
}
u32 CardAuthenticateChallenge(CARD_DATA* c, u8* response, u32 length, u32* attempts) {
  return RunEntry("CardAuthenticateChallenge", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverAuthenticateEx(context, ROLE_ADMIN, kMdAuthChallengeResponse, response, length, nullptr,
                                    nullptr, attempts);
  });
}
u32 CardUnblockPin(CARD_DATA* c, char16_t* user, u8* auth, u32 authLength, u8* pin, u32 pinLength,
                   u32 retries, u32 flags) {
  // The retry count is refused before the context is looked up.
  if (retries != 0) {
    TraceMessage("MD - Maximum retry count may not be changed");
    return SCARD_E_INVALID_PARAMETER;
  }
  return RunEntry("CardUnblockPin", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverUnblockPin(context, user, auth, authLength, pin, pinLength, retries, flags);
  });
}
u32 CardChangeAuthenticator(CARD_DATA* c, char16_t* user, u8* current, u32 currentLength, u8* next,
                            u32 nextLength, u32 retries, u32 flags, u32* attempts) {
  return RunEntry("CardChangeAuthenticator", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverChangeAuthenticator(context, user, current, currentLength, next, nextLength, retries,
                                         flags, attempts);
  });
}
u32 CardDeauthenticate(CARD_DATA* c, char16_t* user, u32 flags) {
  return RunEntry("CardDeauthenticate", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverDeauthenticate(context, user, flags);
  });
}
u32 CardCreateDirectory(CARD_DATA* c, char* directory, CARD_DIRECTORY_ACCESS_CONDITION access) {
  return RunEntry("CardCreateDirectory", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverCreateDirectory(context, directory, access);
  });
}
u32 CardDeleteDirectory(CARD_DATA* c, char* directory) {
  return RunEntry("CardDeleteDirectory", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverDeleteDirectory(context, directory);
  });
}
u32 CardCreateFile(CARD_DATA* c, char* directory, char* file, u32 size, CARD_FILE_ACCESS_CONDITION access) {
  return RunEntry("CardCreateFile", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverCreateFile(context, directory, file, size, access);
  });
}
u32 CardReadFile(CARD_DATA* c, char* directory, char* file, u32 flags, u8** data, u32* length) {
  return RunEntry("CardReadFile", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverReadFile(context, directory, file, flags, data, length);
  });
}
u32 CardWriteFile(CARD_DATA* c, char* directory, char* file, u32 flags, u8* data, u32 length) {
  return RunEntry("CardWriteFile", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverWriteFile(context, directory, file, flags, data, length);
  });
}
u32 CardDeleteFile(CARD_DATA* c, char* directory, char* file, u32 flags) {
  return RunEntry("CardDeleteFile", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverDeleteFile(context, directory, file, flags);
  });
}
u32 CardEnumFiles(CARD_DATA* c, char* directory, char** names, u32* length, u32 flags) {
  return RunEntry("CardEnumFiles", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverEnumFiles(context, directory, names, length, flags);
  });
}
u32 CardGetFileInfo(CARD_DATA* c, char* directory, char* file, CARD_FILE_INFO* info) {
  return RunEntry("CardGetFileInfo", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverGetFileInfo(context, directory, file, info);
  });
}
u32 CardQueryFreeSpace(CARD_DATA* c, u32 flags, CARD_FREE_SPACE_INFO* info) {
  return RunEntry("CardQueryFreeSpace", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverQueryFreeSpace(context, flags, info);
  });
}
u32 CardQueryKeySizes(CARD_DATA* c, u32 keySpec, u32 flags, CARD_KEY_SIZES* sizes) {
  return RunEntry("CardQueryKeySizes", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverQueryKeySizes(context, keySpec, flags, sizes);
  });
}
u32 CardSignData(CARD_DATA* c, CARD_SIGNING_INFO* info) {
  return RunEntry("CardSignData", c, false,
                  [&](CMiniDriverContext*& context) { return MiniDriverSignData(context, info); });
}
u32 CardRSADecrypt(CARD_DATA* c, CARD_RSA_DECRYPT_INFO* info) {
  return RunEntry("CardRSADecrypt", c, false,
                  [&](CMiniDriverContext*& context) { return MiniDriverRsaDecrypt(context, info); });
}
u32 CardConstructDHAgreement(CARD_DATA* c, CARD_DH_AGREEMENT_INFO* info) {
  return RunEntry("CardConstructDHAgreement", c, false,
                  [&](CMiniDriverContext*& context) { return MiniDriverConstructDhAgreement(context, info); });
}
u32 CardDeriveKey(CARD_DATA* c, CARD_DERIVE_KEY* info) {
  return RunEntry("CardDeriveKey", c, false,
                  [&](CMiniDriverContext*& context) { return MiniDriverDeriveKey(context, info); });
}
u32 CardDestroyDHAgreement(CARD_DATA* c, u8 index, u32 flags) {
  return RunEntry("CardDestroyDHAgreement", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverDestroyDhAgreement(context, index, flags);
  });
}
u32 CardGetChallengeEx(CARD_DATA* c, PIN_ID pinId, u8** challenge, u32* length, u32 flags) {
  return RunEntry("CardGetChallengeEx", c, true, [&](CMiniDriverContext*& context) {
    return MiniDriverGetChallengeEx(context, pinId, challenge, length, flags);
  });
}
u32 CardAuthenticateEx(CARD_DATA* c, PIN_ID pinId, u32 flags, u8* data, u32 length, u8** sessionPin,
                       u32* sessionLength, u32* attempts) {
  return RunEntry("CardAuthenticateEx", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverAuthenticateEx(context, pinId, flags, data, length, sessionPin, sessionLength, attempts);
  });
}
u32 CardChangeAuthenticatorEx(CARD_DATA* c, u32 flags, PIN_ID authenticating, u8* authData, u32 authLength,
                              PIN_ID target, u8* targetData, u32 targetLength, u32 retries, u32* attempts) {
  return RunEntry("CardChangeAuthenticatorEx", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverChangeAuthenticatorEx(context, flags, authenticating, authData, authLength, target,
                                           targetData, targetLength, retries, attempts);
  });
}
u32 CardDeauthenticateEx(CARD_DATA* c, PIN_SET pins, u32 flags) {
  return RunEntry("CardDeauthenticateEx", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverDeauthenticateEx(context, pins, flags);
  });
}
u32 CardGetContainerProperty(CARD_DATA* c, u8 index, const char16_t* property, u8* buffer, u32 size,
                             u32* length, u32 flags) {
  return RunEntry("CardGetContainerProperty", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverGetContainerProperty(context, index, property, buffer, size, length, flags);
  });
}
u32 CardSetContainerProperty(CARD_DATA* c, u8 index, const char16_t* property, u8* data, u32 length,
                             u32 flags) {
  return RunEntry("CardSetContainerProperty", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverSetContainerProperty(context, index, property, data, length, flags);
  });
}
u32 CardGetProperty(CARD_DATA* c, const char16_t* name, u8* buffer, u32 size, u32* length, u32 flags) {
  return RunEntry("CardGetProperty", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverGetProperty(context, name, buffer, size, length, flags);
  });
}
u32 CardSetProperty(CARD_DATA* c, const char16_t* name, u8* data, u32 length, u32 flags) {
  return RunEntry("CardSetProperty", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverSetProperty(context, name, data, length, flags);
  });
}
u32 CardCreateContainerEx(CARD_DATA* c, u8 index, u32 flags, u32 keySpec, u32 keyBits, u8* keyData,
                          PIN_ID pinId) {
  return RunEntry("CardCreateContainerEx", c, false, [&](CMiniDriverContext*& context) {
    return MiniDriverCreateContainerEx(context, index, flags, keySpec, keyBits, keyData, pinId);
  });
}

// The members of the version, in CARD_DATA order; the rest of the record is
// not touched (a caller of an older version may not own it).
void WriteMembers(CARD_DATA* cardData, u32 version, bool clear) {
  const auto put = [clear](auto& member, auto function) { member = clear ? nullptr : function; };
  put(cardData->pfnCardDeleteContext, &CardDeleteContext);
  put(cardData->pfnCardQueryCapabilities, &CardQueryCapabilities);
  put(cardData->pfnCardDeleteContainer, &CardDeleteContainer);
  put(cardData->pfnCardCreateContainer, &CardCreateContainer);
  put(cardData->pfnCardGetContainerInfo, &CardGetContainerInfo);
  put(cardData->pfnCardAuthenticatePin, &CardAuthenticatePin);
  put(cardData->pfnCardGetChallenge, &CardGetChallenge);
  put(cardData->pfnCardAuthenticateChallenge, &CardAuthenticateChallenge);
  put(cardData->pfnCardUnblockPin, &CardUnblockPin);
  put(cardData->pfnCardChangeAuthenticator, &CardChangeAuthenticator);
  put(cardData->pfnCardDeauthenticate, &CardDeauthenticate);
  put(cardData->pfnCardCreateDirectory, &CardCreateDirectory);
  put(cardData->pfnCardDeleteDirectory, &CardDeleteDirectory);
  put(cardData->pfnCardCreateFile, &CardCreateFile);
  put(cardData->pfnCardReadFile, &CardReadFile);
  put(cardData->pfnCardWriteFile, &CardWriteFile);
  put(cardData->pfnCardDeleteFile, &CardDeleteFile);
  put(cardData->pfnCardEnumFiles, &CardEnumFiles);
  put(cardData->pfnCardGetFileInfo, &CardGetFileInfo);
  put(cardData->pfnCardQueryFreeSpace, &CardQueryFreeSpace);
  put(cardData->pfnCardQueryKeySizes, &CardQueryKeySizes);
  put(cardData->pfnCardSignData, &CardSignData);
  put(cardData->pfnCardRSADecrypt, &CardRSADecrypt);
  put(cardData->pfnCardConstructDHAgreement, &CardConstructDHAgreement);
  if (version < kCardDataVersionFive) return;
  put(cardData->pfnCardDeriveKey, &CardDeriveKey);
  put(cardData->pfnCardDestroyDHAgreement, &CardDestroyDHAgreement);
  if (version < kCardDataVersionSix) return;
  put(cardData->pfnCardGetChallengeEx, &CardGetChallengeEx);
  put(cardData->pfnCardAuthenticateEx, &CardAuthenticateEx);
  put(cardData->pfnCardChangeAuthenticatorEx, &CardChangeAuthenticatorEx);
  put(cardData->pfnCardDeauthenticateEx, &CardDeauthenticateEx);
  put(cardData->pfnCardGetContainerProperty, &CardGetContainerProperty);
  put(cardData->pfnCardSetContainerProperty, &CardSetContainerProperty);
  put(cardData->pfnCardGetProperty, &CardGetProperty);
  put(cardData->pfnCardSetProperty, &CardSetProperty);
  if (version < kCardDataVersionSeven) return;
  put(cardData->pfnCardCreateContainerEx, &CardCreateContainerEx);
}

u32 Acquire(CARD_DATA* cardData, u32 flags) {
  if (!cardData) {
    TraceMessage("MD - Bad context");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (flags != 0) {
    TraceMessage("MD - Bad flags, must be zero (%u)", flags);
    return SCARD_E_INVALID_PARAMETER;
  }
  if (cardData->dwVersion < kMiniDriverLowestVersion) {
    TraceMessage("MD - Bad version %u (support %u to %u)", cardData->dwVersion, kMiniDriverLowestVersion,
                 kMiniDriverHighestVersion);
    return ERROR_REVISION_MISMATCH;
  }
  if (!cardData->pbAtr || cardData->cbAtr < kShortestAtr || cardData->cbAtr > kLongestAtr) {
    TraceMessage("MD - Bad ATR");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (cardData->hSCardCtx == 0 || cardData->hScard == 0) {
    TraceMessage("MD - Bad card handles");
    return SCARD_E_INVALID_HANDLE;
  }
  if (!cardData->pwszCardName || !cardData->pfnCspAlloc || !cardData->pfnCspReAlloc ||
      !cardData->pfnCspFree) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  MiniDriverRegisterFiles();
  CMiniDriverContext* context = MiniDriverAcquire(cardData);
  if (!context) {
    TraceMessage("MD - Failed to initialize");
    return SCARD_E_CARD_UNSUPPORTED;
  }
  const u32 supported = context->settings ? context->settings->version : kMiniDriverLowestVersion;
  TraceMessage("MD - Version %u (requested %u)", supported, cardData->dwVersion);
  cardData->dwVersion = std::min(supported, cardData->dwVersion);
  WriteMembers(cardData, cardData->dwVersion, false);
  context->challengeIssued = 0;
  return SCARD_S_SUCCESS;
}

}  // namespace

extern "C" u32 CardAcquireContext(CARD_DATA* cardData, u32 flags) {
  if (!LockByIndex(kMiniDriverLock)) return Refused();
  u32 rv = SCARD_E_UNKNOWN_CARD;
  try {
    TraceCall(kMiniDriverCallGroup, kComponent, "CardAcquireContext", nullptr);
    rv = Acquire(cardData, flags);
    TraceCall(kMiniDriverCallGroup, kComponent, "CardAcquireContext", ErrorCodeText(rv));
  } catch (...) {
    TraceMessage("MD - Exception");
    rv = SCARD_E_UNKNOWN_CARD;
  }
  UnlockByIndex(kMiniDriverLock);
  return rv;
}
