// Setup's NPAPI plug-in copies: the installed library copied as "np" and its
// file name into the Mozilla plug-in folders (the machine-wide one and the
// user's, or the user's alone), each where its Mozilla folder exists, and
// removed again.
//
// Log tag "Setup".
#pragma once

#include "core/Types.h"

// False without an install directory, or when a copy or a removal failed.
bool SetupNpapi(bool install, bool currentUserOnly);
