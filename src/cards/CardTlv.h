// The small BER-TLV helpers the card families share: one-byte tags and the
// length forms 00-7F, 81 xx and 82 xx xx. They read card answers, so every
// length is checked against the bytes at hand.
#pragma once

#include "core/Types.h"

// Writes the length form of a value of at most 0xFFFF bytes (1 to 3
// bytes) and answers how many bytes it took.
u32 CardPutTlvLength(u32 length, u8* out);
// Header length (2, 3 or 4) and value length of the element at the start of
// the buffer; false when fewer than 2 bytes are given, the length form is
// another one, or header and value do not fit.
bool CardParseTlvLength(const u8* buffer, u32 length, u32* headerLength, u32* valueLength);
// Checks the tag and that the element fills the buffer exactly, moves the
// value to the front and shortens *length; 0x13 otherwise.
CK_RV CardStripTlvHeader(u8 tag, u8* buffer, u32* length);
// Moves the *length value bytes behind a new header; 0x13 for values over
// 65,535 bytes, 0x150 when the capacity cannot take header and value.
CK_RV CardPrependTlvHeader(u8 tag, u8* buffer, u32* length, u32 capacity);
// The encoded length of up to count consecutive elements (padding FF FF, a
// zero length, a longer length form or a header that does not fit end the
// sum); may exceed the buffer when the last element claims more than remains.
u32 CardTlvTotalLength(const u8* buffer, u32 length, u32 count);
// Whether a read with a TLV count may stop after *read bytes: once that
// many elements are whole (*read becomes their length), or at once for
// data that is no TLV (*read becomes 0).
bool CardTlvReadComplete(const u8* buffer, u32* read, u32 count);
// Entries of a 4-byte big-endian tag, a length byte and the value: the value
// of the first entry with the tag; false when none lies wholly in the buffer.
bool CardFindTaggedRecord(u32 tag, const u8* buffer, u32 length, const u8** value, u32* valueLength);

// The same count under the name the profiles use.
inline u32 CardTlvLength(const u8* buffer, u32 length, u32 count) {
  return CardTlvTotalLength(buffer, length, count);
}
