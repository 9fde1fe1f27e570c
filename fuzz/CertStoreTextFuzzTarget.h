// Hostile certificate-store texts as a server's reply brings them: any
// bytes, of any length. The reader builds a memory store of the entries of
// the certificate-list text it can read; the text of that store reads back
// to the same store.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "FuzzDriver.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "pki/CertStores.h"
#include "rpc/CertStoreText.h"
#include "system/LoadCrypt32.h"
#include "winprov/CspSettings.h"

namespace fuzz {

// The reader works for a provider only: a process without a section "CSP"
// gets the default settings of one.
inline void CertStoreTextEnsureSettings() {
  ContextEnsure(false);
  ProcessContext* ctx = ContextGet();
  if (!ctx || CspGetSettings()) return;
  CspFreeSettings();
  auto* settings = new (std::nothrow) CspSettings;
  if (!settings) return;
  settings->enabled = true;
  settings->providerName = "Vemox CSP";
  ctx->cspSettings = settings;
}

inline void CertStoreTextFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x10000) return;
  CertStoreTextEnsureSettings();
  std::vector<u8> input(data, data + size);
  void* store =
      CertMemoryStoreFromText(input.empty() ? nullptr : input.data(), static_cast<u32>(input.size()));
  if (!store) return;
  CertStoreTrace(store);
  u32 length = 0;
  char* text = CertStoreToText(store, &length);
  if (!text || length == 0 || text[length - 1] != 0) __builtin_trap();
  LoadCrypt32().CertCloseStore(store, 0);
  // What was read is written in the one form that reads back unchanged.
  void* again = CertMemoryStoreFromText(reinterpret_cast<const u8*>(text), length);
  if (!again) __builtin_trap();
  u32 secondLength = 0;
  char* second = CertStoreToText(again, &secondLength);
  if (!second || secondLength != length || std::memcmp(second, text, length) != 0) __builtin_trap();
  std::free(second);
  std::free(text);
  LoadCrypt32().CertCloseStore(again, 0);
}

}  // namespace fuzz
