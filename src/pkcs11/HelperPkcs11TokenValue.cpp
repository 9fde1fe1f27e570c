#include "pkcs11/HelperPkcs11TokenValue.h"

#include <atomic>

#include "tokens/Token.h"

namespace {

std::atomic<TokenResolver> g_resolver{nullptr};

}  // namespace

void HelperPkcs11SetTokenResolver(TokenResolver resolver) { g_resolver.store(resolver); }

bool HelperPkcs11GetTokenValue(u32 slotId, bool isPrivate, const char* name, char* buffer, u32 capacity) {
  TokenResolver resolver = g_resolver.load();
  if (buffer != nullptr && capacity != 0) buffer[0] = '\0';
  return resolver != nullptr && TokenValueGet(resolver(slotId), isPrivate, name, buffer, capacity);
}

bool HelperPkcs11SetTokenValue(u32 slotId, bool isPrivate, const char* name, const char* value) {
  TokenResolver resolver = g_resolver.load();
  return resolver != nullptr && TokenValueSet(resolver(slotId), isPrivate, name, value);
}
