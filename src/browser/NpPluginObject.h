// CNpPluginObject: the plug-in object of one NPAPI instance (one embed or
// object element of a page). It holds a handle of the embedding interface
// and forwards the page's calls to it, after telling the object the page's
// origin once: an origin that cannot be read gives a site no rule admits,
// so neither element attributes nor script can name a site later.
#pragma once

#include <string>

#include "browser/NpapiTypes.h"
#include "core/Types.h"

class CNpPluginObject {
 public:
  // The browser functions the origin is read through (may be null).
  CNpPluginObject(NPP instance, const NPNetscapeFuncs* browser);
  virtual ~CNpPluginObject();
  CNpPluginObject(const CNpPluginObject&) = delete;
  CNpPluginObject& operator=(const CNpPluginObject&) = delete;

  // The handle's answer (valid until its next call), or null.
  const char* GetProperty(const char* name);
  void SetProperty(const char* name, const char* value);
  const char* EnumProperty(const char* name, const char* index);
  // 6 without a handle.
  u32 Invoke(const char* name);

  const std::string& Site() const { return site_; }

 private:
  // Fixes the site on the first forwarded call; false without a handle.
  bool EnsureSite();

  void* handle_ = nullptr;
  NPP instance_;
  const NPNetscapeFuncs* browser_;
  std::string site_;
};

// The page's origin ("scheme://host:port") through the browser's window
// object; empty when it cannot be read.
std::string NpGetPageOrigin(NPP instance, const NPNetscapeFuncs* browser);
// The text of a script value: numbers in decimal, strings by their length,
// "" for anything else.
std::string NpVariantToText(const NPVariant* variant);
