// A browser of the Netscape Plug-in API as the tests need one: it fills
// NPNetscapeFuncs, keeps string identifiers, creates and counts objects,
// answers window.location.href of its page and creates instances with
// element attributes. No browser here loads NPAPI plug-ins any more.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/NpapiTypes.h"

namespace nptest {

// Plays the browser's side of NPAPI for a plug-in under test, which receives the function table
// from Funcs. The table's entries are plain C functions without a context argument, so they find
// their browser through the static Current, set by the constructor and put back by the destructor.
// A page address given by SetPage is reached as a plug-in would reach it: GetValue yields the
// window, GetPropertyOf its location and then the href string. Browsers may be nested, but must be
// destroyed in reverse order.
class Browser {
 public:
  // The page's address; "" makes window.location unreadable.
  explicit Browser(uint16_t minor = 27) : previous_(Current()) {
    Current() = this;
    funcs_.size = sizeof funcs_;
    funcs_.version = minor;
    funcs_.uagent = [](NPP) -> const char* { return "NpTestBrowser/1.0"; };
    // A request for zero bytes still gets a real block, so null always means failure.
    funcs_.memalloc = [](uint32_t size) { return std::malloc(size ? size : 1); };
    funcs_.memfree = [](void* p) { std::free(p); };
    funcs_.getvalue = &GetValue;
    funcs_.getstringidentifier = [](const char* name) { return Current()->Identifier(name); };
    funcs_.getstringidentifiers = [](const char** names, int32_t count, NPIdentifier* out) {
      for (int32_t i = 0; i < count; ++i) out[i] = Current()->Identifier(names[i]);
    };
    // A class without allocate yields null. Otherwise the caller owns the first reference, and the
    // object is freed through its class when releaseobject brings the count to zero.
    funcs_.createobject = [](NPP npp, NPClass* type) {
      NPObject* object = type->allocate ? type->allocate(npp, type) : nullptr;
      if (object) {
        object->_class = type;
        object->referenceCount = 1;
      }
      return object;
    };
    funcs_.retainobject = [](NPObject* object) {
      if (object) ++object->referenceCount;
      return object;
    };
    funcs_.releaseobject = [](NPObject* object) {
      if (!object || --object->referenceCount != 0) return;
      if (object->_class && object->_class->deallocate) object->_class->deallocate(object);
    };
    funcs_.getproperty = &GetPropertyOf;
    // Frees strings with free, so their characters must come from malloc. Setting the type to void
    // makes a second release harmless. The count of an object value is left alone, matching
    // GetPropertyOf, which hands out location_ without retaining it.
    funcs_.releasevariantvalue = [](NPVariant* v) {
      if (v->type == NPVariantType_String) std::free(const_cast<char*>(v->value.stringValue.UTF8Characters));
      v->type = NPVariantType_Void;
    };
    // Both objects are members and not heap blocks; the high count keeps ordinary releases from
    // reaching zero.
    window_.referenceCount = 1000;
    location_.referenceCount = 1000;
  }
  ~Browser() { Current() = previous_; }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  NPNetscapeFuncs* Funcs() { return &funcs_; }
  void SetPage(const std::string& href) { href_ = href; }
  // One name gives one address for the life of the browser, so identifiers can be compared as
  // pointers. The strings sit behind unique_ptr and stay in place as the map grows.
  NPIdentifier Identifier(const std::string& name) {
    auto& slot = identifiers_[name];
    if (!slot) slot = std::make_unique<std::string>(name);
    return slot.get();
  }
  // Strings as a page's: no terminator behind the characters.
  static NPVariant String(const std::string& text) {
    NPVariant v{};
    v.type = NPVariantType_String;
    v.value.stringValue.UTF8Characters = text.data();
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    return v;
  }
  static NPVariant Int(int32_t value) {
    NPVariant v{};
    v.type = NPVariantType_Int32;
    v.value.intValue = value;
    return v;
  }
  static std::string Text(const NPVariant& v) {
    return v.type == NPVariantType_String
               ? std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length)
               : std::string("(not a string)");
  }

 private:
  static Browser*& Current() {
    static Browser* current = nullptr;
    return current;
  }
  // Without a page address the window is refused. Otherwise the caller receives a reference of its
  // own and has to release it.
  static NPError GetValue(NPP, int variable, void* value) {
    Browser* self = Current();
    if (variable != kNpnVWindowNPObject || self->href_.empty()) return kNpErrGeneric;
    *static_cast<NPObject**>(value) = self->funcs_.retainobject(&self->window_);
    return kNpErrNone;
  }
  static bool GetPropertyOf(NPP, NPObject* object, NPIdentifier name, NPVariant* result) {
    Browser* self = Current();
    if (object == &self->window_ && name == self->Identifier("location")) {
      result->type = NPVariantType_Object;
      result->value.objectValue = &self->location_;
      return true;
    }
    if (object == &self->location_ && name == self->Identifier("href")) {
      // A copy of its own, because the receiver frees it through releasevariantvalue. No
      // terminator is added, so the length must be used.
      char* copy = static_cast<char*>(std::malloc(self->href_.size()));
      std::memcpy(copy, self->href_.data(), self->href_.size());
      result->type = NPVariantType_String;
      result->value.stringValue.UTF8Characters = copy;
      result->value.stringValue.UTF8Length = static_cast<uint32_t>(self->href_.size());
      return true;
    }
    return false;
  }

  // Null for the outermost browser.
  Browser* previous_;
  NPNetscapeFuncs funcs_{};
  std::map<std::string, std::unique_ptr<std::string>> identifiers_;
  std::string href_;
  NPObject window_{};
  NPObject location_{};
};

}  // namespace nptest
