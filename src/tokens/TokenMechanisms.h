// The software mechanisms every token registers when it is initialised.
#pragma once

#include "core/Types.h"

class CToken;

// Adds the software mechanisms in their fixed order (AddMechanism); the
// ones the mechanism policy refuses are left out.
void TokenAddSoftwareMechanisms(CToken& token);

// The private-key engines that a token kind with keys of its own builds for
// a mechanism: which engine, its padding (kPadding*) and the mechanism the
// engine is made with. Kind kNone for every other mechanism.
enum class TokenEngineKind { kNone, kRsaKeyGen, kRsa, kEcKeyGen, kEcdsa, kEcdh, kDes3CbcPad };
struct TokenEngineShape {
  TokenEngineKind kind;
  u32 padding;
  u32 mechanism;
};
TokenEngineShape TokenEngineShapeOf(u32 mechanism);
