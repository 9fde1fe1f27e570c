#include "crypto/Engine.h"

// The software engine table, by mechanism.
CEngine* EngineCreateSoftware(CK_MECHANISM_TYPE, CSession*) { return nullptr; }
