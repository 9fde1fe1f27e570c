// The propagation of token certificates into the user's Windows stores:
// each pass reads the configured sources (the system's own PKCS#11 tokens,
// a CryptoAPI provider, a key storage provider), places their certificates
// with key provider data that leads back to the system, and withdraws what
// a previous pass placed when its token is gone. In the service it runs on
// a thread of its own per update round; the commands run one pass.
//
// Configuration, section "Service Mover": "ModeReadCertificate" (the
// sources "name,kind,type,mode;..."; kinds "pkcs11", "csp", "ksp", "md" or a
// number, empty for automatic) and "ModeStore" (default 9: user store, add
// always). Global lock 8 guards the thread and the rerun flag.
//
// Log tag "CertificateStore".
#pragma once

#include "core/Types.h"

class CConfig;
struct CertListEntry;
struct OsThread;

constexpr u32 kCertificateSourcePkcs11 = 1;
constexpr u32 kCertificateSourceCsp = 2;
constexpr u32 kCertificateSourceKsp = 3;
constexpr u32 kCertificateSourceMiniDriver = 4;

struct CertificateSource {
  u8 kind;
  char* name;  // owned
  u32 providerType;
  u32 mode;  // 0: the mover's default mode
  CertificateSource* next;
};

// Who receives the list of each pass and the end of the round it ran for.
struct CertificateMoverOwnerCalls {
  // Takes the list (the owner frees it).
  void (*setCertificates)(void* owner, CertListEntry* list);
  void (*completeRound)(void* owner);
};

struct CertificateMover {
  void* owner;
  const CertificateMoverOwnerCalls* ownerCalls;
  u32 defaultMode;
  CertificateSource* sources;
  CertListEntry* placed;  // the previous pass's list; null before the first
  CertListEntry* failed;  // never placed again while the mover lives
  OsThread* thread;
  bool rerun;
};

// "PKCS11", "CSP", "KSP", "MiniDriver" or "UNKNOWN".
const char* CertificateSourceKindName(u32 kind);
// The sources of a "ModeReadCertificate" text; empty text: the automatic
// sources. Null when there is none.
CertificateSource* CertificateSourcesParse(const char* text);
void CertificateSourcesFree(CertificateSource* sources);

// Null when no source exists. The command line's "-read-certificate" and
// "-mode-store" replace the configured values.
CertificateMover* CertificateMoverCreate(void* owner, const CertificateMoverOwnerCalls* calls,
                                         CConfig* config);
CertificateMover* CertificateMoverCreateFor(void* owner, const CertificateMoverOwnerCalls* calls,
                                            const char* commandLine, CConfig* config);
// Phase 0 of an update round starts a pass on the mover's thread (or asks
// the running one for one more); phase 1 does nothing.
void CertificateMoverUpdate(CertificateMover* mover, u32 phase);
// Waits for the thread to end, then frees the mover.
void CertificateMoverDestroy(CertificateMover* mover);

u32 CertificateMoverModeOf(const CertificateMover* mover, const char* providerName);
// The certificates of every source; an earlier source's entry wins.
CertListEntry* CertificateStoreLoad(const CertificateSource* sources);
// One pass over the new list (kept, not taken): withdraws, sweeps "MY"
// from the second pass on, places. The number placed.
u32 CertificateMoverRun(CertificateMover* mover, CertListEntry* list);

// One pass of a mover without owner; the number placed.
u32 CertificateMoverMoveOnce(const char* commandLine);
// Every certificate in the user's and the machine's "MY" of the sources
// whose mode lacks bit 0x04; the number removed.
u32 CertificateMoverRemoveAll(const char* commandLine);

// The service component "Certificate": the calls the service host makes
// (create with its owner, update per round, free).
void* CertificateComponentCreate(void* host, const CertificateMoverOwnerCalls* calls, CConfig* config);
void CertificateComponentUpdate(void* component, u32 phase);
void CertificateComponentFree(void* component);
