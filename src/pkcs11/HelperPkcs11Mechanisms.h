// Provider and mechanism questions of the convenience layer: which key-pair
// generators or which PKCS#11 library serve the process, and what a slot's
// mechanisms can do. Every call goes through the process's wrapper.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

// With the built-in implementation the names of the RSA and the ECDSA P-256
// generators that the engine mode selects, joined by ", "; with another
// library its description and versions ("<description> 1.2/2.11"). False
// and an empty buffer when there is no text (no wrapper, a failed call, no
// generator) or no room for it.
bool HelperPkcs11GetProviderInfo(char* buffer, u32 size);

// The slot's mechanisms and the information of each, in two new arrays
// (std::malloc, freed by the caller with std::free). A mechanism whose
// information cannot be read is listed as 0xFFFFFFFF. 0 and no arrays on
// failure or for an empty list.
u32 HelperPkcs11GetMechanisms(CK_SLOT_ID slot, CK_MECHANISM_TYPE** mechanisms, CK_MECHANISM_INFO** infos);
// The mechanism is listed and, for a non-zero key size, the size lies
// within its minimum and maximum.
bool HelperPkcs11FindMechanism(u32 count, const CK_MECHANISM_TYPE* mechanisms, const CK_MECHANISM_INFO* infos,
                               CK_MECHANISM_TYPE mechanism, u32 keySize);
// The listed mechanism is performed by the device (CKF_HW).
bool HelperPkcs11IsHardwareMechanism(u32 count, const CK_MECHANISM_TYPE* mechanisms,
                                     const CK_MECHANISM_INFO* infos, CK_MECHANISM_TYPE mechanism);
// The mechanism is in the list of the session's slot.
bool HelperPkcs11SlotHasMechanism(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism);
