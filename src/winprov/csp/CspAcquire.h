// The CryptoAPI provider's contexts as local operations: AcquireContext
// turns a container name into a token slot, a key identifier and a
// certificate of the token, opens a PKCS#11 session of its own on that
// slot and hands out the context's handle; it also creates the soft token
// of a "\label\name" and deletes key sets. ReleaseContext ends a context.
// Every other operation reaches its context through CspGetContext, which
// revives a session that died meanwhile.
//
// Each acquisition that keeps a context holds one use of the library's
// PKCS#11 provider until its release gives it back.
//
// Log tag "CSP".
#pragma once

#include "core/Types.h"

struct CspContext;

constexpr u32 kCryptVerifyContext = 0xF0000000;
constexpr u32 kCryptNewKeyset = 0x8;
constexpr u32 kCryptDeleteKeyset = 0x10;
constexpr u32 kCryptMachineKeyset = 0x20;
constexpr u32 kCryptSilent = 0x40;
constexpr u32 kCryptDefaultContainerOptional = 0x80;

// TRUE with the new handle, or FALSE with the thread's last error (and
// the handle 0). CRYPT_DELETEKEYSET keeps no context: TRUE when it deleted
// the key set the name named, else FALSE (NTE_BAD_KEYSET, or
// NTE_SILENT_CONTEXT when only a dialog could have allowed it).
bool AcquireContext(u32* handle, const char* containerName, u32 flags);
// TRUE after deleting the context; FALSE with NTE_BAD_FLAGS for flags
// other than 0 and with NTE_BAD_UID for an unknown handle, which keep
// everything, the PKCS#11 use included.
bool ReleaseContext(u32 handle, u32 flags);

// The context with an access taken, or null; give the access back with
// CspReleaseContextRef.
CspContext* CspGetContext(u32 handle);
void CspReleaseContextRef(CspContext* context);

// CspGetContext for a scope: the access goes back at its end.
class CCspContextRef {
 public:
  explicit CCspContextRef(u32 handle) : context_(CspGetContext(handle)) {}
  ~CCspContextRef() { CspReleaseContextRef(context_); }
  CCspContextRef(const CCspContextRef&) = delete;
  CCspContextRef& operator=(const CCspContextRef&) = delete;
  CspContext* get() const { return context_; }
  CspContext* operator->() const { return context_; }
  explicit operator bool() const { return context_ != nullptr; }

 private:
  CspContext* context_;
};
