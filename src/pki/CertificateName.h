// Text form of X.501 Names and what the system does with it: Name elements
// to texts and back, selection patterns with wildcards, attribute look-ups,
// display and friendly names, {subject:...}/{issuer:...} placeholders, the
// alternative name and the NTDS security identifier.
//
// Name text: attributes in encoding order, each key "=" value; " + " between
// the attributes of one RDN, ", " between RDNs. Keys are dotted OID texts, or
// short names ("CN", "O", ...) on request. Values never hold "+", ",", ";" or
// "=" (they are dropped, there is no escaping), so the separators stay
// unambiguous.
//
// The name operations of CDerCertificate forward to the functions here with
// their Name elements, name texts and extension values. Results are the DER
// codes of Der.h unless a boolean is named.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

class CDerCertificate;

// ---- Name element <-> text ----

// The Name element (30 ...) as text into the buffer (terminated; starts
// empty). -2 memory, -3 structure, -5 when the text does not fit; the buffer
// keeps what was written before a failure.
int CertificateNameToText(const u8* name, u32 length, char* buffer, u32 size, bool shortNames);
// One attribute value element (tag, length, content) as UTF-8 text without
// "+", ",", ";" and "=". textLength is the capacity in and the text length
// (without terminator) out; the text is terminated. -4 below 2 bytes, the
// header code for a bad header, -5 when the text is not shorter than the
// capacity, -2 memory.
int CertificateDecodeText(const u8* value, u32 length, char* text, u32* textLength);
// A value text of n bytes as PrintableString (13) when all bytes are ASCII,
// else TeletexString (14) with the bytes as given. outLength: capacity in,
// n + 2 out. -4 for n > 125 or too little room.
int CertificateEncodeText(const char* text, u32 n, u8* out, u32* outLength);
// Builds the Name element of a name text ("CN=Test,O=Org" or dotted keys)
// into out. outLength: capacity in, bytes written out. -1 for a key that is
// no OID, -2 memory, other DER codes from the writers.
int CertificateNameFromText(const char* text, u8* out, u32* outLength);
// SetName's build step: the Name of the text is appended to the build buffer
// (buffer, *used of capacity bytes) and *name views it. -1 with "Internal
// buffer too small" when it does not fit.
int CertificateNameBuild(const char* text, u8* buffer, u32* used, u32 capacity, DerValue* name);

// ---- matching ----

// Patterns separated by ";" (leading blanks skipped), each tried with
// NameTextMatch; true at the first match. True for a null or empty pattern.
bool NameTextMatchPattern(const char* nameText, const char* patterns);
// Every key=value pair of the pattern ("," or "+" separated) must match an
// attribute of the name text (DerNameMatchAttribute). True for a null or
// empty pattern; a null name text matches nothing else.
bool NameTextMatch(const char* nameText, const char* pattern);
// True when an attribute of the name text whose key maps to the same OID text
// as key has a value that matches the wildcard pattern.
bool DerNameMatchAttribute(const char* key, const char* pattern, const char* nameText);
// "*x*" contains, "*x" ends with, "x*" begins with, "x" equals; blanks at both
// ends ignored; "?" on either side matches any one character; case matters.
bool DerMatchWildcard(const char* pattern, const char* text);
// The first n characters equal, "?" on either side matching any.
bool DerMatchChars(const char* a, const char* b, u32 n);

// ---- look-ups on name texts ----

// The first value of the attribute whose key is key (a whole key of the
// text), cut to size - 1 characters. 0 or -1.
int NameTextGetAttribute(const char* nameText, const char* key, char* buffer, u32 size);
// The values of 2.5.4.41, else of 2.5.4.3, 2.5.4.5, 2.5.4.11 and 2.5.4.10,
// joined by ", ". True when not empty.
bool NameTextGetDisplayName(const char* nameText, char* buffer, u32 size);

// ---- placeholders and friendly names ----

// In place in text (size bytes): {prefix} becomes the whole name text,
// {prefix:key} the first value of key; other {prefix:...} are removed. 0.
int CertificateExpandName(const char* prefix, const char* nameText, char* text, u32 size);
// CertificateExpandName with "subject" and then "issuer". 0.
int CertificateExpandNames(const char* subjectText, const char* issuerText, char* text, u32 size);
// The first ";"-separated template that expands to a non-empty text for the
// certificate (unknown placeholders failing, then removed), else the
// subject's 2.5.4.3 value; a long text is cut with " ...". certificateLength
// sizes the work area. False (empty buffer) when size < 32 or nothing came.
bool CertificateFormatName(const CDerCertificate* certificate, u32 certificateLength, const char* subjectText,
                           const char* templates, char* buffer, u32 size);

// ---- extensions ----

// With emailFlag the subject's e-mail attribute, else from the
// subjectAltName value element (04 ...; may be null): the first rfc822Name
// (emailFlag) or the UPN of the first otherName. 0 when a text was found,
// -1 otherwise.
int CertificateGetAltName(const char* subjectText, const u8* altName, u32 altNameLength, char* buffer,
                          u32 size, bool emailFlag);
// The security identifier text of the NTDS extension value element
// (1.3.6.1.4.1.311.25.2), copied when shorter than size. 0 or -3.
int CertificateGetNtdsSecurityId(const u8* extension, u32 length, char* buffer, u32 size);
