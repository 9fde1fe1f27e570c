// The private-key operations of CARD_DATA on the token, through the
// PKCS#11 session of the container's role. Run inside the minidriver's
// entry frame.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"
#include "platform/CardData.h"

class CMiniDriverContext;

// Signing flags of the interface.
constexpr u32 kMdSignHashFormats = 0x7;
constexpr u32 kMdSignSizeOnly = 0x20000000;
constexpr u32 kMdSignPaddingInfo = 0x40000000;
// Padding types.
constexpr u32 kMdPaddingNone = 1;
constexpr u32 kMdPaddingPkcs1 = 2;
constexpr u32 kMdPaddingPss = 4;
constexpr u32 kMdPaddingOaep = 8;

u32 MiniDriverSignData(CMiniDriverContext* context, CARD_SIGNING_INFO* info);

// The plain data of a decrypted block of padding type 1, 2 or 8 (the
// information of type 8 is the OAEP record: hash name and label), in place;
// *length in: the block's, out: the data's. Every flaw of a padding gives
// SCARD_E_INVALID_PARAMETER; an unknown type SCARD_E_UNSUPPORTED_FEATURE.
u32 MiniDriverRemovePadding(u32 type, const void* paddingInformation, u8* data, u32* length);

u32 MiniDriverRsaDecrypt(CMiniDriverContext* context, CARD_RSA_DECRYPT_INFO* info);
u32 MiniDriverConstructDhAgreement(CMiniDriverContext* context, CARD_DH_AGREEMENT_INFO* info);
u32 MiniDriverDeriveKey(CMiniDriverContext* context, CARD_DERIVE_KEY* info);
u32 MiniDriverDestroyDhAgreement(CMiniDriverContext* context, u8 index, u32 flags);
