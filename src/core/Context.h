// The one process-wide record of the library and its life cycle.
#pragma once

#include "core/Types.h"

constexpr u32 kContextVersion = 0x01040035;  // product version 1.4.0.35
constexpr u32 kErrorTextRingSize = 10;
constexpr u32 kGlobalLockCount = 31;
constexpr u32 kMiniDriverTableSize = 30;

// General settings, one field per key; absent keys leave the default.
struct ContextSettings {
  bool clearGlobalObjectAtShutdown;
  bool dataStoreUseConfiguration;
  bool useLowAccessTemp;
  char* securityStringAllowAll;  // owned, null when absent
  u32 mutexTimeout;              // seconds, 0 = none, else at least 60
  u32 reloadOnException;
  bool protectUserDataAsSelf;
  bool breakConfigEnumAtEmpty;
  bool cacheConfigObject;
  u32 maxBlobSize;
  u32 memoryStoreFlags;
  u32 referenceCountMode;
  bool checkLocation;
  char* endSessionAbort;  // owned
  bool assumePathExist;
  u32 cspReadInfoMode;
  u32 cspUseCritical;
  u32 kspUseCritical;
  bool pkcs11NoReturnValueFilter;  // [PKCS11] ValidateReturnValue, inverted
  u32 pkcs11MaxObjects;
  u32 pkcs11MaxSessions;
  u32 pkcs11MaxActive;
  bool pkcs11FastEvent;
  char* pkcs11EngineSpecial;  // owned
  u32 pluginUseInternalVerify;
  u32 pluginUseInternalEncrypt;
  bool pluginVerifySignature;
  bool pluginAutoDecodeBase64Data;
  u32 cacheUserProtect;
  u32 cacheReconnectTimeout;
  u32 taskbarRefreshTimeout;
  u8 pinMinLen;
  u8 pinMaxLen;
};

// Trace options read with the general settings; the trace engine takes them
// over from here. The "has" flags mark keys that were present.
struct ContextTraceSettings {
  bool hasUseCache;
  u32 useCache;
  bool hasMaxSize;
  u32 maxSize;
  bool hasCall;
  u32 call;
  bool useProcessName;
  bool useDateTime;
  bool useLocalTime;
  bool includeEvent;
  bool redirectAll;
  bool redirectOnFailure;
  u32 blockWriteOnFailure;
  char path[kMaxPath];
};

class CMutex;

// External storage of a host program: read answers 0, or 336 with the size
// needed; write answers 0 on success.
using ExternalStorageRead = u32 (*)(const char* name, u8* buffer, u32* size);
using ExternalStorageWrite = u32 (*)(const char* name, const u8* data, u32 length);

// Zero-filled when allocated; every field's zero is its "not yet" state.
struct ProcessContext {
  // identity
  u32 version;
  OsHandle module;
  char* deviceId;  // owned

  // names
  char key[6];
  char shortProductName[32];
  char productName[32];
  char productId[64];
  char productTitle[96];
  char companyName[96];
  char shortCompanyName[32];
  char libraryFileName[32];
  char hostProgramName[32];
  char dialogHostName[32];
  char dialogLibraryName[32];
  char contextLibraryName[32];
  char configFileName[32];
  char tempPrefix[7];
  char friendlyNameTemplate[256];  // certificate friendly names; empty unless set
  char configEnvName[12];
  char resourceName[14];

  // install
  char installSpecial[17];
  char installPackage[17];
  char installTime[24];

  // role and flags
  u32 processRole;  // 0 none, 1 system service, 2 user agent
  bool diagnosticMode;
  bool commandPolicyBypass;
  bool reloading;  // a forced reload is releasing the record's contents
  bool bannerPrinted;
  u32 changeCounter;
  u32 viewerCounter;  // names the temporary files of shown certificates, 0..99

  ContextSettings settings;
  ContextTraceSettings trace;
  char attachDebugger[kMaxPath];

  // facade caches (texts stored only when they fit)
  char programPath[kMaxPath];
  char libraryPath[kMaxPath];
  char mainConfigPath[kMaxPath];
  char localConfigPath[kMaxPath];
  char systemDirectory[kMaxPath];
  char installDirectory[kMaxPath];
  char userDataDirectory[kMaxPath];
  char userLowDataDirectory[kMaxPath];
  char virtualRoot[kMaxPath];
  char currentDirectory[kMaxPath];  // remembered by the file helpers
  char timeFormat[25];
  u32 sessionStatus;  // 0x80FFFFFF unknown
  i32 platformKind;   // -1 not asked

  // error-text ring of the facade
  char** errorRing;  // kErrorTextRingSize owned texts
  u32 errorRingNext;

  // PKCS#11 slot events: only grows during the process's life
  u32 pkcs11EventCounter;

  // credential wrapping list (under global lock 17): its head and the mode
  // switch, 0 not yet read, 1 on, 2 off
  void* wrapList;
  u8 wrapMode;

  // the CryptoAPI provider's settings record, built on first use under
  // global lock 3 and freed with the record
  void* cspSettings;
  // set while the system's credential prompt asks for a PIN: the
  // provider's calls then do not take its call lock, and the credential
  // provider wraps no other provider
  bool credentialPromptOpen;
  bool credentialPromptNoWrap;
  // the credential provider filter's decisions for the provider: its own
  // tiles are blocked, and the rewritten remote credential logs on by itself
  bool credentialBlockSelf;
  bool credentialRemoteAutoLogon;

  // the key storage provider's settings record and handle table, built
  // together on first use under global lock 5; the table is released
  // before the record and not built again while the record exists
  void* kspSettings;
  void* kspHandles;
  // the minidriver, under global lock 21: the bound contexts by position
  // (null is free), the list of its live contexts outside the table
  // (released, or without a position), whether it initialised PKCS#11
  // itself, its settings record (built on first use) and the key of its
  // session PINs (made on first use)
  void* miniDriverTable[kMiniDriverTableSize];
  void* miniDriverOthers;
  bool miniDriverInitialized;
  void* miniDriverSettings;
  bool miniDriverPinKeyMade;
  u8 miniDriverPinKey[32];

  // the service host: the client mask (0 not computed yet, 0x20000 naming
  // no component), the components running in this process (bit per index),
  // the switch that empties the masks, the main-loop state (0 none,
  // 1 service, 2 window, 3 status file, 255 ended) and the running host
  u32 serviceClientMask;
  u32 serviceRunningMask;
  bool serviceNoService;
  u32 serviceLoopState;
  void* serviceHost;

  // setup: the setup commands running in this process (nested ones
  // count), and whether one was silent, which stays set for the process
  u32 setupRunCounter;
  bool setupSilent;

  // host program callbacks
  ExternalStorageRead storageRead;
  ExternalStorageWrite storageWrite;

  // numbered global locks (created on demand)
  CMutex* globalLocks[kGlobalLockCount];
};

enum ProcessRoleValue : u32 {
  kRoleNone = 0,
  kRoleSystemService = 1,
  kRoleUserAgent = 2,
};

// The live record, or null while absent or after release.
ProcessContext* ContextGet();
bool ContextIsReleased();

// A text field of the live record, or an empty text without one.
template <size_t N>
const char* ContextText(char (ProcessContext::*field)[N]) {
  ProcessContext* ctx = ContextGet();
  return ctx ? ctx->*field : "";
}

// The file-name key of a library file name or path (at most 5 characters,
// "vemox" when nothing usable remains).
void ContextKeyFromPath(const char* path, char key[6]);

bool DiagnosticMode();
void SetDiagnosticMode(bool on);
u32 ContextChangeCounter();
void ContextSignalChange();

// Source of the general settings. The configuration object provides it;
// absent keys answer false and leave the caller's default.
class CSettingsSource {
 public:
  virtual ~CSettingsSource() = default;
  virtual bool GetNumber(const char* section, const char* key, u32* value) = 0;
  // Copies the text when it fits the size; false when absent.
  virtual bool GetText(const char* section, const char* key, char* buffer, u32 size) = 0;
};

// The live record, allocated and zero-filled when there is none yet; null
// once released for good or when memory runs out.
ProcessContext* ContextAllocate();
// Wipes and frees the record and marks it released for good.
void ContextFreeRecord(ProcessContext* ctx);
