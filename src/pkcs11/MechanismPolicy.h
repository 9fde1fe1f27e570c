// The mechanism policy of the provider: [PKCS11] "MechanismAllow" and
// "MechanismDeny", ';'-separated lists of mechanism name patterns ("any",
// "none", '*' at the start, the end or inside). The lists are read once per
// process on first use and kept until MechanismPolicyRelease.
#pragma once

#include "core/Types.h"

// False for a mechanism without a PKCS#11 name, one outside a given allow
// list and one inside the deny list (each logged).
bool MechanismPolicyIsAllowed(u32 mechanism);
// Forgets the lists, so that the next check reads the configuration again.
void MechanismPolicyRelease();
