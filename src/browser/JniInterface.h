// The Java face: the natives of com.quenbridge.vemox.sdk.Interface forward
// to the embedding interface; the callbacks the library registers call the
// class's static methods (and, for reader information, methods of the
// reader object). One process-wide plug-in handle serves every load; a
// lock keeps loads, releases and the reader table consistent when several
// Java threads call at once.
#pragma once

#include "browser/JniTypes.h"
#include "core/Types.h"

constexpr u32 kJniReaderCount = 4;
constexpr char kJniClassName[] = "com/quenbridge/vemox/sdk/Interface";

// Values of the callbacks: PKCS#11 codes.
constexpr u32 kJniOkCode = 0;
constexpr u32 kJniHostMemory = 2;
constexpr u32 kJniFailed = 6;
constexpr u32 kJniDeviceError = 0x30;
constexpr u32 kJniBufferTooSmall = 0x150;

// One reader lent by readerAdd (owned by the reader table).
struct JniReaderRecord {
  JNIEnv* environment;  // of the readerAdd call
  jobject reader;       // global reference
  u32 slotId;           // first slot, written while the reader is added
  u32 slotCount;
  bool adding;    // readerAdd still runs
  bool released;  // the library let the reader go meanwhile
};

// The callbacks as the library calls them (exposed for the tests, which
// drive them without a Java side to see the errors they give).
u32 JniGeneratorCallback(u32 kind, const u8* input1, u32 length1, const u8* input2, u32 length2, u8* output,
                         u32* outputLength);
u32 JniProtectorEncrypt(const u8* input, u32 length, u8* output, u32* outputLength);
u32 JniProtectorDecrypt(const u8* input, u32 length, u8* output, u32* outputLength);
u32 JniStorageRead(const char* name, u8* buffer, u32* length);
u32 JniStorageWrite(const char* name, const u8* data, u32 length);
void JniTraceCallback(const char* text, u32 length);
// The external reader's callbacks; the user value is the record.
u32 JniReaderGetInfo(void* user, char* name, u32 nameSize, char* manufacturer, u32 manufacturerSize, u16* version,
                     u32* maxTransmit);
void JniReaderRelease(void* user);
bool JniReaderPresent(void* user);
u32 JniReaderOpen(void* user, u8* atr, u32* atrLength, u32* protocol);
u32 JniReaderTransmit(void* user, const u8* command, u32 length, u8* response, u32* responseLength);
void JniReaderClose(void* user);
