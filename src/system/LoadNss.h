// The NSS loader: the certificate-database library of the browsers
// (libnss3), bound at run time from the absolute path its caller names, so
// that no copy in the current folder or on a search path is ever taken.
// One loader object per database: setup opens a profile, registers or
// removes a PKCS#11 module in it and shuts NSS down again, and the library
// goes with the object.
#pragma once

#include "core/Types.h"
#include "system/Load.h"

// NSS's results: SECSuccess is 0, SECFailure -1.
constexpr i32 kNssSuccess = 0;
constexpr i32 kNssFailure = -1;
// NSS_Initialize flag: open the database even when it cannot be opened
// read-write, and the default mechanism flag of a new module (PUBLIC_MECH_
// FRIENDLY_FLAG: its certificates can be read without a login).
constexpr u32 kNssInitForceOpen = 8;
constexpr unsigned long kNssFriendlyFlag = 0x10000000UL;

class CLoadNss : public CLoad {
 public:
  explicit CLoadNss(const char* path);
  ~CLoadNss() override;

  // Binds every entry that the library has; none is mandatory here: the
  // caller decides what it needs (see the Has methods).
  bool Resolve() override;
  void Unload() override;

  bool HasInitReadWrite() const { return table_.NSS_InitReadWrite != nullptr; }
  bool HasInitialize() const { return table_.NSS_Initialize != nullptr; }
  // The module calls: find, add, delete and release of a found module.
  bool HasModuleFunctions() const {
    return table_.SECMOD_AddNewModule && table_.SECMOD_DeleteModule && table_.SECMOD_FindModule &&
           table_.SECMOD_DestroyModule;
  }

  // Failure value kNssFailure (null for FindModule).
  i32 NSS_InitReadWrite(const char* folder);
  i32 NSS_Initialize(const char* folder, const char* certPrefix, const char* keyPrefix, const char* secmodName,
                     u32 flags);
  i32 NSS_Shutdown();
  i32 SECMOD_AddNewModule(const char* name, const char* library, unsigned long mechanismFlags,
                          unsigned long cipherFlags);
  i32 SECMOD_DeleteModule(const char* name, int* type);
  void* SECMOD_FindModule(const char* name);
  void SECMOD_DestroyModule(void* module);
  // NSS's error code of the calling thread (0 when unknown).
  i32 PR_GetError();

 private:
  struct Table {
    int (*NSS_InitReadWrite)(const char*);
    int (*NSS_Initialize)(const char*, const char*, const char*, const char*, unsigned);
    int (*NSS_Shutdown)();
    int (*SECMOD_AddNewModule)(const char*, const char*, unsigned long, unsigned long);
    int (*SECMOD_DeleteModule)(const char*, int*);
    void* (*SECMOD_FindModule)(const char*);
    void (*SECMOD_DestroyModule)(void*);
    int (*PR_GetError)();
  };
  Table table_{};
  char* path_ = nullptr;  // owned
};
