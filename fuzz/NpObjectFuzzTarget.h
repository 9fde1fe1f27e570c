// The NPAPI face's scriptable object under a hostile page: the input is a
// run of calls, each a selector byte (entry and identifier), an argument
// count and arguments of any variant type, strings of any bytes and length
// without terminator. The object's page address cannot be read, so every
// forwarded call meets the lowest level and nothing reaches a token or a
// dialog. Every call must answer; a browser-side invariant that breaks
// (an answer string that is not a whole NPN_MemAlloc copy) traps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/browser/npapi/NpBrowser.h"
#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "browser/NpapiTypes.h"
#include "browser/Plugin.h"

namespace fuzz {

inline void NpObjectFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size == 0 || size > 4096) return;
  FuzzRoot();
  PluginObjectRegister();
  nptest::Browser browser(random.Coin() ? 27 : 13);
  NPPluginFuncs plugin{};
  if (NP_GetEntryPoints(&plugin) != kNpErrNone || NP_Initialize(browser.Funcs()) != kNpErrNone) __builtin_trap();
  NPP_t instance{};
  if (plugin.newp("application/x-vemox", &instance, 1, 0, nullptr, nullptr, nullptr) != kNpErrNone) __builtin_trap();
  NPObject* object = static_cast<NPObject*>(instance.pdata);
  NPClass* type = object->_class;
  const char* names[] = {"GetProperty", "SetProperty", "EnumProperty", "Invoke", "Sign", "version", "toString", ""};

  size_t at = 0;
  const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  std::vector<std::unique_ptr<char[]>> strings;
  for (int calls = 0; at < size && calls < 64; ++calls) {
    const uint8_t selector = next();
    NPIdentifier name = (selector & 0x08) ? nullptr : browser.Identifier(names[selector & 7]);
    const uint32_t count = next() % 4;
    std::vector<NPVariant> args(count);
    for (NPVariant& arg : args) {
      const uint8_t kind = next();
      arg.type = static_cast<NPVariantType>(kind % 9);
      if (arg.type == NPVariantType_String) {
        const uint32_t length = std::min<uint32_t>(next(), static_cast<uint32_t>(size - at));
        // Exactly the bytes: reading one past them is a fault.
        strings.emplace_back(new char[length ? length : 1]);
        if (length) std::memcpy(strings.back().get(), data + at, length);
        at += length;
        arg.value.stringValue.UTF8Characters = length || !(kind & 0x80) ? strings.back().get() : nullptr;
        arg.value.stringValue.UTF8Length = length;
      } else if (arg.type == NPVariantType_Double) {
        uint64_t bits = random.Next();
        std::memcpy(&arg.value.doubleValue, &bits, sizeof bits);
      } else if (arg.type == NPVariantType_Object) {
        arg.value.objectValue = object;
      } else {
        arg.value.intValue = static_cast<int32_t>(random.Next());
      }
    }
    NPVariant result{};
    result.type = NPVariantType_Void;
    NPObject* target = (selector & 0x40) ? reinterpret_cast<NPObject*>(&instance) : object;
    switch ((selector >> 4) & 3) {
      case 0:
        (void)type->invoke(target, name, args.empty() ? nullptr : args.data(), count,
                           (selector & 0x80) ? nullptr : &result);
        break;
      case 1:
        (void)type->hasMethod(target, name);
        (void)type->hasProperty(target, name);
        break;
      case 2:
        (void)type->getProperty(target, name, &result);
        break;
      default: {
        NPObject* scriptable = nullptr;
        (void)plugin.getvalue((selector & 0x80) ? nullptr : &instance, selector & 0x1F, &scriptable);
        if (scriptable && (selector & 0x1F) == 15) browser.Funcs()->releaseobject(scriptable);
        break;
      }
    }
    if (result.type == NPVariantType_String) {
      const NPString& text = result.value.stringValue;
      if (!text.UTF8Characters || text.UTF8Characters[text.UTF8Length] != '\0') __builtin_trap();
      browser.Funcs()->releasevariantvalue(&result);
    }
  }
  if (plugin.destroy(&instance, nullptr) != kNpErrNone || instance.pdata) __builtin_trap();
  NP_Shutdown();
}

}  // namespace fuzz
