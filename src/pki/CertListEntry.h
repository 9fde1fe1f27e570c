// One certificate of a certificate list, with what tells Windows where its
// private key lives. A list is a pointer to its first entry (null: empty);
// every text is a heap copy owned by the entry.
#pragma once

#include "core/Types.h"

struct CertificateRecord;

struct CertListEntry {
  CertificateRecord* certificate;  // owned
  char* providerName;
  u32 providerType;
  char* containerName;
  u32 keySpec;
  u32 slotId;
  char* readerName;
  char* tokenSerial;
  u32 tokenFlags;
  u8* keyId;  // stored with one NUL byte after the bytes
  u32 keyIdLength;
  u32 flags;  // bit 0: the certificate the token used last
  CertListEntry* children;
  CertListEntry* next;
};
