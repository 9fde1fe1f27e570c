// The names and key data of minidriver containers: the container name of a
// certificate or key identifier, and the length of a key blob handed to
// key import.
#pragma once

#include <vector>

#include "core/Types.h"
#include "profiles/MinidriverFiles.h"

// The key identifier as text (without a trailing ">1" or ">2", 2 to 40
// printable bytes, no name of the first `compared` records), else the
// 8-4-4-4-12 form of the first 32 thumbprint digits of the certificate;
// false with neither.
bool MiniDriverContainerName(const std::vector<MdContainerRecord>& records, u32 compared, const u8* certificate,
                             u32 certificateLength, const u8* keyId, u32 keyIdLength, char* name, u32 size);
// The length that the header of a CNG or CryptoAPI private-key blob gives
// (the first 32 bytes must be readable); 0 for none.
u32 MiniDriverKeyBlobLength(const u8* data);
