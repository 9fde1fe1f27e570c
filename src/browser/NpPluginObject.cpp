/*
 * Connects a browser instance to a handle of the embedding interface and translates between script
 * values and plain text. The handle is opened on construction and closed on destruction. Each
 * forwarded call first goes through a one-time step that reads the page's origin from the browser
 * and gives it to the handle, so the site is settled before a property is read or set or an action
 * is run. Two free functions do the browser-facing work: one reads the origin from the page's
 * window object, the other turns a variant into text.
 */
#include "browser/NpPluginObject.h"

#include <cstdio>
#include <cstring>

#include "browser/PluginExports.h"
#include "core/Trace.h"

namespace {

// Kept in site_ when the origin cannot be read. Being non-empty, it stops further lookups; the
// handle itself is given null, not this word.
constexpr char kNoSite[] = "DUMMY";
constexpr u32 kNoHandle = 6;

}  // namespace

CNpPluginObject::CNpPluginObject(NPP instance, const NPNetscapeFuncs* browser)
    : handle_(PluginInitialize(nullptr, nullptr, nullptr, nullptr)), instance_(instance), browser_(browser) {}

CNpPluginObject::~CNpPluginObject() {
  if (handle_) PluginFinalize(handle_);
  handle_ = nullptr;
  instance_ = nullptr;
}

bool CNpPluginObject::EnsureSite() {
  if (!handle_) return false;
  if (site_.empty()) {
    const std::string origin = NpGetPageOrigin(instance_, browser_);
    site_ = origin.empty() ? kNoSite : origin;
    // Before any caller's value: the object keeps the first site it gets.
    PluginSetVerifiedSite(handle_, origin.empty() ? nullptr : origin.c_str());
  }
  return true;
}

const char* CNpPluginObject::GetProperty(const char* name) {
  return EnsureSite() ? PluginGetProperty(handle_, name) : nullptr;
}

void CNpPluginObject::SetProperty(const char* name, const char* value) {
  if (name && value && EnsureSite()) PluginSetProperty(handle_, name, value);
}

const char* CNpPluginObject::EnumProperty(const char* name, const char* index) {
  return EnsureSite() ? PluginEnumProperty(handle_, name, index) : nullptr;
}

u32 CNpPluginObject::Invoke(const char* name) { return EnsureSite() ? PluginInvoke(handle_, name) : kNoHandle; }

std::string NpVariantToText(const NPVariant* variant) {
  if (!variant) return std::string();
  // Room enough for the longest value, "-2147483648", which takes 12 bytes with its terminator.
  char number[16];
  switch (variant->type) {
    case NPVariantType_Null:
      return std::string();
    case NPVariantType_Bool: {
      // Any byte a page's browser left there; only zero is false.
      u8 raw = 0;
      std::memcpy(&raw, &variant->value, 1);
      return raw ? "true" : "false";
    }
    case NPVariantType_Int32:
      std::snprintf(number, sizeof number, "%d", variant->value.intValue);
      return number;
    case NPVariantType_Double: {
      const double value = variant->value.doubleValue;
      // Out of range (and NaN) converts to 0 rather than to undefined behaviour.
      const i32 whole = value > -2147483649.0 && value < 2147483648.0 ? static_cast<i32>(value) : 0;
      std::snprintf(number, sizeof number, "%d", whole);
      return number;
    }
    case NPVariantType_String: {
      const NPString& text = variant->value.stringValue;
      if (!text.UTF8Characters) return std::string();
      // By its length: a page's strings carry no terminator.
      std::string copy(text.UTF8Characters, text.UTF8Length);
      // Cuts at the first zero byte, since the callers pass the text on as a C string: 5 bytes
      // "ab", zero, "cd" become "ab".
      const size_t end = copy.find('\0');
      if (end != std::string::npos) copy.resize(end);
      return copy;
    }
    default:
      TraceMessage("PluginObject - Unexpected variant %d", static_cast<int>(variant->type));
      return std::string();
  }
}

std::string NpGetPageOrigin(NPP instance, const NPNetscapeFuncs* browser) {
  if (!instance || !browser || !browser->getvalue || !browser->getproperty || !browser->getstringidentifier ||
      !browser->releasevariantvalue)
    return std::string();
  NPObject* window = nullptr;
  if (browser->getvalue(instance, kNpnVWindowNPObject, &window) != kNpErrNone || !window) return std::string();
  std::string origin;
  NPVariant location{};
  location.type = NPVariantType_Void;
  if (browser->getproperty(instance, window, browser->getstringidentifier("location"), &location)) {
    if (location.type == NPVariantType_Object && location.value.objectValue) {
      NPVariant href{};
      href.type = NPVariantType_Void;
      if (browser->getproperty(instance, location.value.objectValue, browser->getstringidentifier("href"), &href)) {
        // Only a string is taken, but the variant is released whatever its type, because the
        // browser filled it.
        if (href.type == NPVariantType_String) origin = NpVariantToText(&href);
        browser->releasevariantvalue(&href);
      }
    }
    browser->releasevariantvalue(&location);
  }
  if (browser->releaseobject) browser->releaseobject(window);
  const size_t scheme = origin.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::string();
  const size_t path = origin.find('/', scheme + 3);
  if (path != std::string::npos) origin.resize(path);
  const size_t query = origin.find('?');
  if (query != std::string::npos) origin.resize(query);
  const size_t fragment = origin.find('#');
  if (fragment != std::string::npos) origin.resize(fragment);
  return origin;
}
