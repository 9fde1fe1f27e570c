// The library's one ASN.1 codec: tag-length-value readers and writers over
// caller buffers, object identifiers as DER and dotted text, integers,
// booleans, bit strings and AlgorithmIdentifier, and CDer, the base of the
// typed codec classes.
//
// Besides strict DER the reader takes what cards and BER producers send:
// two-byte tags whose first byte is 5F or 7F, and the indefinite length form.
//
// Results: 0 success, or one of the negative codes below. Writers take an
// output pointer and a u32 that holds the capacity on entry and the number of
// bytes written on return; nested structures are built child after child in
// one buffer and then wrapped in place (DerWrap).
#pragma once

#include <vector>

#include "core/Types.h"

constexpr int kDerOk = 0;
constexpr int kDerBadOid = -1;  // text that is no OID; general failure of a typed codec
constexpr int kDerNoMemory = -2;
constexpr int kDerBadTag = -3;  // wrong tag, or null input
constexpr int kDerBadLength = -4;
constexpr int kDerBufferTooSmall = -5;
constexpr int kDerUnsupported = -6;
constexpr int kDerNotImplemented = -666;

// Indefinite lengths nest at most this deep; deeper input is a bad length,
// so hostile input cannot exhaust the stack.
constexpr u32 kDerMaxIndefiniteDepth = 64;
// Content lengths must stay representable in the int result of the header
// reader; larger elements are refused as bad lengths.
constexpr u32 kDerMaxContentLength = 0x7FFFFFFF;

constexpr u32 kDerOidTextSize = 64;

// A view into bytes owned elsewhere.
struct DerValue {
  const u8* data;
  u32 length;
};

struct DerOid {
  const u8* der;  // the OID element: tag, length, content
  u32 length;     // the element's length as given by the caller
  char text[kDerOidTextSize];
};

// A decoded AlgorithmIdentifier; the views point into the decoded buffer.
// The encoder uses only oid.text and parameters.
struct DerAlgorithm {
  DerValue encoding;    // the whole SEQUENCE
  DerOid oid;           // the OID element inside it
  DerValue parameters;  // every byte after the OID inside the SEQUENCE
};

struct DerUInt32 {
  u32 value;
  u32 present;  // 1 after a successful decode
};

// ---- Readers -------------------------------------------------------------

// Parses one element header. Returns the content length (0 or more) or a
// negative code; the header length goes to headerLength when given. For the
// indefinite form the content length includes the two end-of-contents bytes.
int DerDecodeHeader(const u8* data, u32 available, u32* headerLength);
// As DerDecodeHeader; the content is at data + header length. 0 or a code.
int DerGetValue(const u8* data, u32 available, const u8** content, u32* contentLength, u32* headerLength);
// With a non-zero tag the first byte must equal it and the view is the
// element's content; with tag 0 the view is the input as given.
int DerGetContent(const u8* data, u32 available, DerValue* value, u8 tag);
// With a non-zero tag the input is one whole short-form element of that tag;
// with tag 0 it is the content. At most 4 content bytes, read big-endian.
int DerDecodeUInt32(const u8* data, u32 length, DerUInt32* value, u8 tag);
int DerDecodeOid(const u8* data, u32 length, DerOid* oid);
// The OID element (tag 06) as dotted text.
int DerOidToText(const u8* data, u32 length, char* text, u32 capacity);
int DerDecodeAlgorithm(const u8* data, u32 length, DerAlgorithm* algorithm);
// The bits of a BIT STRING content (without the unused-bits byte); a content
// under 2 bytes gives an empty view. Always 0.
int DerGetBitStringBits(const u8* content, u32 length, DerValue* bits);

// The lighter reader of card code: one-byte tag, definite lengths only. The
// content pointer or null; remaining becomes the number of bytes after the
// element.
const u8* DerSplitElement(const u8* data, u32* remaining, u32* contentLength);
// DerSplitElement with available bytes in, content length out.
const u8* DerSkipHeader(const u8* data, u32* length);

// ---- Writers -------------------------------------------------------------

// The content at the start of the buffer is moved right and tag and minimal
// length written in front; total is the capacity in, the element length out.
int DerPrependHeader(u8 tag, u32 contentLength, u8* buffer, u32* total);
// The same result; the header room is judged as if the content filled the
// whole capacity, so an element that would just fit may be refused.
int DerWrap(u8 tag, u8* buffer, u32* length, u32 capacity);
int DerEncodeBytes(u8 tag, const u8* data, u32 length, u8* out, u32* outLength);
// Tag, minimal length and content at the end of a growing buffer.
void DerAppend(std::vector<u8>* out, u8 tag, const u8* data, u32 length);
int DerEncodeValue(u8 tag, const DerValue& value, u8* out, u32* outLength);
int DerEncodeBytesWrap(u8 tag, const u8* data, u32 length, u8* out, u32* outLength);
// Bytes that already begin with the tag are taken as the complete element.
int DerEncodeValueOrElement(u8 tag, const DerValue& value, u8* out, u32* outLength);
// An unsigned INTEGER: a 00 byte is put in front when the top bit is set;
// leading zero bytes of the input are kept.
int DerEncodeUnsigned(u8 tag, const u8* bytes, u32 count, u8* out, u32* outLength);
int DerEncodeUInt32(u8 tag, u32 value, u8* out, u32* outLength);
int DerEncodeUInt32At(u8 tag, const u32* value, u8* out, u32* outLength);
int DerEncodeBoolean(u8 tag, bool flag, u8* out, u32* outLength);
int DerEncodeBitString(u8 tag, const u8* data, u32 length, u8* out, u32* outLength);
// A BIT STRING of named bits: trailing zero bits are not written.
int DerEncodeNamedBits(u8 tag, const DerValue& bits, u8* out, u32* outLength);
// A dotted OID or a short name to an OID element (short length form only).
int DerEncodeOid(const char* text, u8* out, u32* outLength);
int DerTextToOid(const char* text, u8* out, u32* outLength);
int DerEncodeAlgorithm(const DerAlgorithm& algorithm, u8* out, u32* outLength);

// ---- OID texts -----------------------------------------------------------

// The attribute short name of a dotted OID ("CN" for 2.5.4.3), or null.
const char* DerOidToShortName(const char* oidText);
// The dotted OID of a short name; other text without an "OID." prefix.
const char* DerShortNameToOid(const char* name);
// With a null buffer the result of DerShortNameToOid; else that text copied
// into the buffer (cut to capacity - 1 characters) and the buffer.
const char* DerNameToOidText(const char* name, char* buffer, u32 capacity);

// ---- CDer ----------------------------------------------------------------

// Base of the typed codec classes: a working copy (what GetData returns and
// a typed class may shorten to its top element) and the source copy that
// decoded views point into. Both are heap blocks owned by the object.
class CDer {
 public:
  CDer() = default;
  virtual ~CDer();
  CDer(const CDer&) = delete;
  CDer& operator=(const CDer&) = delete;

  virtual int Clear();
  // Expects an empty object (typed classes Clear first); -2 when memory is
  // short, -3 for null data.
  virtual int Load(const u8* bytes, u32 count);
  virtual int Encode(u8* out, u32* outLength);
  virtual int GetData(u8** bytes, u32* count);

 protected:
  u8* data = nullptr;
  u32 length = 0;
  u8* source = nullptr;
  u32 sourceLength = 0;
};
