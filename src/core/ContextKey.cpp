#include "core/ContextKey.h"

#include "core/Context.h"
#include "system/OsModule.h"

const char* ContextGetKey() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return "";
  if (!ctx->key[0]) {
    char path[kMaxPath];
    if (!OsGetLibraryPath(path, sizeof path)) path[0] = 0;
    ContextKeyFromPath(path, ctx->key);
  }
  return ctx->key;
}
