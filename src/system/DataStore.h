// The embedded data store: a small file system of named entries packed into
// one container that lives in a module's resources (RT_RCDATA 999), in the
// file <key>.db beside this library, or behind the end of a library file.
//
// Plain record list: per record a name length L (1 byte), the L name bytes,
// the data size S (4 bytes, big-endian) and the S data bytes.
//
// Container: the magic "TB" (plain) or "tb" (protected), the plain list's
// length (4 bytes, big-endian, at most kDataStoreMaxLength), then the payload:
// the list in the own short compressed form (01, zlib stream at level 9,
// whose blocks are stored as they are where they do not compress) followed by 1 to 8 padding bytes that each
// hold the pad count, so that its length is a multiple of 8. The protected form enciphers the whole padded
// payload under a fixed key that every installation shares.
//
// Trailer form behind a library file: <container> <n, 4 bytes big-endian>
// "vemox" FF FF FF.
//
// Lists are chains of heap entries; every adding operation prepends. A list
// returned by an operation belongs to the caller (DataStoreFree); the
// process-wide lists are kept until DataStoreReleaseProcessLists.
#pragma once

#include "core/Types.h"

struct DataStoreEntry {
  char* name;  // owned; may contain '/' (a relative path)
  u8* data;    // owned; a zero byte follows the data
  u32 size;
  DataStoreEntry* next;
};

constexpr u16 kDataStoreMagicPlain = 0x5442;      // "TB"
constexpr u16 kDataStoreMagicProtected = 0x7462;  // "tb"
constexpr u32 kDataStoreMaxLength = 0x7FFFFFF;
constexpr u32 kDataStoreMaxName = 127;  // longest name the writer emits
constexpr u32 kDataStoreHeader = 6;
constexpr u32 kDataStoreTrailer = 12;
constexpr u32 kDataStoreResourceId = 999;

// Compression and the built-in configuration lie above the store and plug
// themselves in: the compressor's in-place pair (its own form is mode 1),
// the receiver of the configuration text the store carries, and the test
// whether such a text links to a global configuration.
struct DataStoreServices {
  bool (*compress)(u8* buffer, u32* length, u32 capacity, u32 mode, bool lengthFlag);
  bool (*expand)(u8** buffer, u32* length, bool lengthFlag, u32 sizeHint);
  bool (*takeConfiguration)(const char* text, u32 length);
  bool (*hasGlobalLink)(const char* text, u32 length);
  // A compressed file turned into its expanded form beside it, and whether
  // an extension names a compression ("z", "gz", "pz").
  bool (*expandFile)(const char* path, u32* length);
  bool (*compressionMode)(const char* extension, u32* mode);
};
void DataStoreSetServices(const DataStoreServices& services);
// The plugged-in file services; false (nothing done) while none is there.
bool DataStoreExpandFile(const char* path, u32* length);
bool DataStoreIsCompressedExtension(const char* extension);

// ---- entry lists ----

// New head with a copy of (name, data, size) in front; the list unchanged
// when name or data is missing, size is 0 or memory fails.
DataStoreEntry* DataStoreAddEntry(DataStoreEntry* list, const char* name, const u8* data, u32 size);
DataStoreEntry* DataStoreAddBase64(DataStoreEntry* list, const char* name, const char* text);
// The icon file of the group of this library.
DataStoreEntry* DataStoreAddIcon(DataStoreEntry* list, u32 groupId, const char* name);
// The first entry of the name (ASCII case ignored), the entry itself.
DataStoreEntry* DataStoreFind(DataStoreEntry* list, const char* name);
// A new one-entry list copying the first entry of the name; null for a
// missing or empty name.
DataStoreEntry* DataStoreCopyEntry(const DataStoreEntry* list, const char* name);
// The second list's entries into the first: a same-named entry gets the
// data, others are prepended as copies. The first list's new head.
DataStoreEntry* DataStoreMerge(DataStoreEntry* first, const DataStoreEntry* second);
// Copies of the other list's entries that the base lacks or holds with other
// bytes, without those DataStoreIsDiffSkipped names.
DataStoreEntry* DataStoreDiff(const DataStoreEntry* base, const DataStoreEntry* other);
bool DataStoreIsDiffSkipped(const char* name);
// One entry per non-empty file of the folder tree (names not beginning with
// '.'), named by its path below the base folder (null: the folder) with '/'.
DataStoreEntry* DataStoreLoadDirectory(DataStoreEntry* list, const char* base, const char* folder);
void DataStoreFree(DataStoreEntry* list);
void DataStoreFreeList(DataStoreEntry* list);
void DataStorePrint(const DataStoreEntry* list);
// False only for a configuration file of this product that declares itself
// the built-in ("static") configuration.
bool DataStoreIsExtractable(const DataStoreEntry* entry);

// ---- containers and modules ----

// New block (std::free) with the container of the list, or null.
u8* DataStoreSerialize(const DataStoreEntry* list, bool protect, u32* length);
// New list of the records (reverse record order), or null.
DataStoreEntry* DataStoreParse(const u8* container, u32 length);
// Replaces the plain record list in the buffer by its container; the bytes
// behind it up to the old length become 0. Content that does not compress
// goes into stored blocks of the stream, a container larger than the list:
// that needs a buffer of DataStoreContainerRoom(length) bytes (capacity),
// else it fails.
bool DataStorePackContainer(bool protect, u8* buffer, u32* length, u32 capacity);
bool DataStorePackContainer(bool protect, u8* buffer, u32* length);
// The most a container of a plain list of the length may take.
constexpr u32 DataStoreContainerRoom(u32 length) { return length + length / 1024 + 64; }
// Replaces the heap block (std::malloc) by the plain record list.
bool DataStoreUnpackContainer(u8** block, u32* length);
bool DataStoreCipherContainer(bool encipher, u16 magic, u8* payload, u32 length);
// The raw container of a module (null: this library); a new block.
bool DataStoreReadModuleData(const char* module, u8** data, u32* length);
bool DataStoreWriteModuleData(const char* module, const u8* container, u32 length);
DataStoreEntry* DataStoreLoadResource(const char* module);
// New block with the plain container of the folder tree, or null.
u8* DataStorePackDirectory(const char* folder, u32* length);
// Writes the container's files below the folder; the number written. Names
// that would leave the folder are refused.
u32 DataStoreExtractContainer(const u8* container, u32 length, const char* folder);
bool DataStoreSave(const char* module, const char* target);
bool DataStoreExtract(const char* module, const char* folder);
// Writes the list's files below the folder (logging each as extracted,
// skipped or failed); true when any was extracted or already there.
bool DataStoreExtractList(const DataStoreEntry* list, const char* folder);

// ---- the process-wide store ----

// A fresh list built from this library's store (the caller frees it).
DataStoreEntry* DataStoreLoad();
// The process-wide list, loaded at first use; owned by the process.
DataStoreEntry* DataStoreGetList();
// A new one-entry list with the named file, or null.
DataStoreEntry* DataStoreGetFile(const char* name);
DataStoreEntry* DataStoreLoadModuleResource(const char* name);
DataStoreEntry* DataStoreLoadFile(const char* name);
// Prepends the one-entry list to the process-wide list, or frees it.
void DataStoreInsert(DataStoreEntry* entry);
void DataStoreAddCertificate(const u8* certificate, u32 length);

// A certificate as DER bytes (std::malloc).
struct DataStoreCertificate {
  u8* data;
  u32 length;
};
// Extends the chain whose last certificate is certificates[0] with stored
// authorities (new copies the caller frees); *count holds the room of the
// array on entry and the number of certificates held on return. True when
// at least one was added.
bool DataStoreFindIssuers(DataStoreCertificate* certificates, u32* count);

// Frees the process-wide store and variable lists (at context release).
void DataStoreReleaseProcessLists();

// ---- named variables (names match exactly) ----

const char* NamedValueFind(const DataStoreEntry* list, const char* name);
DataStoreEntry* NamedValueRemove(DataStoreEntry* list, const char* name);
DataStoreEntry* NamedValueSet(DataStoreEntry* list, const char* name, const char* value);
// The process-wide variable list: the value of a name (a new text), and a
// set (null value removes). Safe under threads.
char* DataStoreGetVariable(const char* name);
bool DataStoreSetVariable(const char* name, const char* value);
