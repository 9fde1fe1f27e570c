// The credential wrapping list: for every key container handed to Windows,
// one text record with its token information and certificate, so that a
// wrapped logon tile that only knows CSP and container (or a reader) finds
// the token and certificate behind it. The list lives in the process
// context under global lock 17.
//
// A record's text is nine fields joined by ';': CSP name, container name,
// slot (reader) name, key spec (8 hex digits), token label, token serial
// number, token flags (8 hex digits), certificate thumbprint (40 hex
// digits) and the certificate in Base64. Its key is the first four bytes
// (little-endian) of the SHA-1 of CSP name and container name.
//
// With `forceLocal` false the operations go to the cache service where the
// cache client registered below says so (this process is its client and
// does not run the service's cache itself); the service's own handlers
// always work on the local list.
#pragma once

#include "core/Types.h"

struct CertificateRecord;

// The cache client's side of the list: 0 or 6 as the service answers.
struct WrapListRemote {
  bool (*isRemote)();
  u32 (*insert)(u32 key, const char* record);
  u32 (*clear)();
  // Key 0 selects by the field's value.
  u32 (*find)(u32 key, u32 field, const char* text, char** record);
  u32 (*update)(u32 key, u32 field, u32 value, u32 mask);
};
// Null removes it; the table must stay valid while registered.
void WrapListRegisterRemote(const WrapListRemote* remote);
// True when force local is false and the registered client sends.
bool IsWrapListRemote(bool forceLocal);

// The process's wrapping mode: [CredentialProvider] "ModeWrapping" read
// once (its leading number, non-zero is on) unless set first.
bool IsModeWrapping();
void SetModeWrapping(bool on);

// 0 when either text is null (0 is no key: operations with it fail).
u32 WrapRecordKey(const char* cspName, const char* containerName);

// Replaces the text of the record of the key and the text's CSP and
// container names (the key alone may be another container's too), or adds
// one at the front.
bool SetWrapRecord(bool forceLocal, u32 key, const char* text);
// New copies of a record's text (free), or null.
char* GetWrapRecord(bool forceLocal, u32 key);
// The newest record whose field equals the value exactly (at most 255
// bytes compared); an empty field never matches.
char* FindWrapRecordByField(bool forceLocal, u32 index, const char* value);
// The hex field at the index (followed by another field) becomes
// (value & mask) | (old & ~mask), written in place when the new text has
// the old one's length; false otherwise (nothing changes).
bool UpdateWrapRecordNumber(bool forceLocal, u32 key, u32 index, u32 value, u32 mask);
void ClearWrapRecords(bool forceLocal);

// The local list as the cache service keeps it for other processes: every
// record holds its writer's account, and no account replaces, updates or
// clears another's records. kWrapAnyOwner is this process, which reaches
// all.
constexpr u32 kWrapAnyOwner = 0xFFFFFFFF;
bool WrapListSetAs(u32 owner, u32 key, const char* text);
void WrapListClearOf(u32 owner);
bool WrapListUpdateAs(u32 owner, u32 key, u32 index, u32 value, u32 mask);
// The local record of the key whose CSP and container are the names'
// ("CSP;container", or a record text).
char* WrapListGetByNames(u32 key, const char* names);
// The record of that CSP and container (new text, free), or null.
char* FindWrapRecordByNames(bool forceLocal, const char* cspName, const char* containerName);
// New copy of field `index` of a record text, or null when it has fewer.
char* GetWrapRecordField(const char* text, u32 index);

// With the mode on: builds the record of a certificate and stores it;
// false when a text is missing, holds ';' or is longer than 255 bytes, or
// the mode is off.
bool BuildWrapRecord(const char* cspName, const char* containerName, const char* slotName, u32 keySpec,
                     const char* tokenLabel, const char* serialNumber, u32 tokenFlags, const u8* der, u32 length);
// With the mode on: the record of the certificate for the token of the slot
// (its reader name, label and serial from the token list; token flags 0
// take the token's); false when the slot is not listed.
bool BuildWrapRecordForSlot(const char* cspName, const char* containerName, u32 keySpec, u32 slotId,
                            u32 tokenFlags, const u8* der, u32 length);
// With the mode on: the PIN-state bits (0x770000) of the token flags of the
// record of that provider and container become those given.
bool WrapListUpdatePinState(const char* cspName, const char* containerName, u32 tokenFlags);
// With the mode on: the newest record of the reader (slot name): new texts
// (free) of CSP and container, the key spec and the certificate's DER (a
// new buffer); each output is optional, and one wanted but missing or not
// decodable fails the call.
bool FindWrapRecordByReader(const char* readerName, char** cspName, char** containerName, u32* keySpec,
                            u8** der, u32* length);
// With the mode on: the token label, serial number, slot name, token flags
// and certificate of the record of that CSP and container (same rules).
bool GetWrapRecordInfo(const char* cspName, const char* containerName, char** tokenLabel, char** serialNumber,
                       char** slotName, u32* tokenFlags, u8** der, u32* length);
// With the mode on: the DER of the newest record whose thumbprint (field 7)
// is the text (a new buffer, free).
bool GetWrapRecordCertificate(const char* thumbprint, u8** der, u32* length);
// With the mode on: a new certificate record (CertificateFree) of the
// record whose thumbprint is the text, or null.
CertificateRecord* WrapGetCertificate(const char* thumbprint);
