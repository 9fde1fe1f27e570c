// The software mechanisms every token registers when it is initialised.
#pragma once

#include "core/Types.h"

class CToken;

// Adds the software mechanisms in their fixed order (AddMechanism); the
// ones the mechanism policy refuses are left out.
void TokenAddSoftwareMechanisms(CToken& token);
