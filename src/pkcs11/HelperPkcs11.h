// Provider helpers that the engines use: the engine mode and the key-pair
// generators a host program registers.
#pragma once

#include <vector>

#include "pkcs11/Pkcs11Definitions.h"

// A host program's key-pair generator. RSA: parameter = modulus bits (4 bytes,
// little-endian) followed by the public exponent; output = the two primes,
// one per half. EC: parameter = the curve name; output = the private value.
// 0 on success.
using ExternalGenerator = CK_RV (*)(CK_MECHANISM_TYPE mechanism, const u8* parameter, u32 parameterLength,
                                    const u8* seed, u32 seedLength, u8* output, u32* outputLength);

// "EngineMode" of section "PKCS11", read once per process; 0xFFFFFFFF when
// absent or 0.
u32 HelperPkcs11GetEngineMode();
// Registers a generator at the head of the list (a later one for the same
// mechanism is found first). Nothing before the process context exists; 2
// when out of memory.
CK_RV HelperPkcs11AddExternalGenerator(CK_MECHANISM_TYPE mechanism, const char* name,
                                       ExternalGenerator function);
// The newest generator registered for the mechanism, its name copied into the
// buffer; null when none.
ExternalGenerator HelperPkcs11GetExternalGenerator(CK_MECHANISM_TYPE mechanism, char* name, u32 size);
// Drops every generator registration.
void HelperPkcs11FreeExternalGenerators();
// Drops every registration and the remembered engine mode.
void HelperPkcs11ReleaseProcessState();

struct CK_FUNCTION_LIST;

// The process's PKCS#11 wrapper as the helpers reach it: its whole function
// list in the internal form (32-bit CK_ULONG). The wrapper registers itself
// when it is initialised and withdraws (null) when it is finalised; until
// then the helpers answer CKR_CRYPTOKI_NOT_INITIALIZED or fail. The list
// itself is not copied: it must stay valid until it is withdrawn.
struct Pkcs11WrapperCalls {
  const CK_FUNCTION_LIST* functions;
  bool external = false;  // the list is another maker's library
};
void HelperPkcs11RegisterWrapper(const Pkcs11WrapperCalls* calls);
bool HelperPkcs11IsWrapperInitialized();
// A wrapper is registered and runs the built-in provider.
bool HelperPkcs11IsBuiltIn();
// How the helpers start the process's wrapper when nothing is registered
// yet (its C_Initialize); the wrapper registers it, null withdraws.
using Pkcs11WrapperInitializer = CK_RV (*)();
void HelperPkcs11RegisterInitializer(Pkcs11WrapperInitializer initializer);
// Starts the wrapper unless one is registered; 0x190 when none can be.
CK_RV HelperPkcs11EnsureInitialized();
// The registered function list; null when no wrapper is registered.
const CK_FUNCTION_LIST* HelperPkcs11GetFunctions();

// A read/write serial session (flags 6) on the slot; 0x190 without a wrapper.
CK_RV HelperPkcs11OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session);
void HelperPkcs11CloseSession(CK_SESSION_HANDLE session);
// Every object the search finds; none without a wrapper or when the search
// cannot start.
std::vector<CK_OBJECT_HANDLE> HelperPkcs11FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search,
                                                      CK_ULONG count);

// The PKCS#11 variable "vemox-" and the name; 6 when
// that name cannot be built.
CK_RV HelperPkcs11GetVariable(const char* name, char* buffer, u32 size);
// A null value clears the variable.
CK_RV HelperPkcs11SetVariable(const char* name, const char* value);
CK_RV HelperPkcs11GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);
// Smart-card slots are 1..90, three per reader position.
bool HelperPkcs11IsSmartCardSlot(CK_SLOT_ID slot);
