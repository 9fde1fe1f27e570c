// Hostile script calls on the scriptable control's IDispatch: any DISPID,
// call kind, argument count, named arguments and variants (strings of any
// content and length among them). The control has no client site, so the
// plug-in object behind it refuses every method a call names; each call
// must answer S_OK or an automation error and leave a result the caller can
// clear. A broken invariant traps, both under libFuzzer and in the corpus
// replay of the normal run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "browser/Plugin.h"
#include "browser/PluginCtl.h"
#include "system/LoadOleAut32.h"

namespace fuzz {

inline void PluginCtlRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// The next input byte, 0 past the end.
struct PluginCtlInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
};

inline bool PluginCtlAnswerIsAutomation(i32 rv) {
  return rv == kComOk || rv == kComInvalidArgument || rv == kComPointer ||
         (static_cast<u32>(rv) >= 0x80020001u && static_cast<u32>(rv) <= 0x80020010u);
}

inline void PluginCtlInvokeFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size < 3 || size > 0x4000) return;
  FuzzRoot();
  static const bool registered = [] {
    PluginObjectRegister();
    return true;
  }();
  (void)registered;
  static constexpr i32 kIds[] = {1, 6, 12, 21, kDispidGetProperty, kDispidSetProperty, kDispidEnumProperty,
                                 kDispidInvoke, 0, -1, kDispidPropertyPut, 0x99, 22};
  static constexpr u16 kTypes[] = {kVtBstr, kVtBstr, kVtBstr | kVtByRef, kVtEmpty, kVtNull, kVtI4, kVtUi4,
                                   9,       13,      0x2008,             0x400C,   0x0FFF};
  PluginCtlInput in{data, size};
  const i32 id = kIds[in.Byte() % (sizeof kIds / sizeof kIds[0])];
  const u16 flags = in.Byte() & 0x0F;
  const u32 count = in.Byte() % 5;
  const u32 named = count ? in.Byte() % (count + 2) : 0;
  std::vector<WinVariant> arguments(count);
  std::vector<char16_t*> strings;
  std::vector<char16_t*> references(count, nullptr);
  for (u32 i = 0; i < count; ++i) {
    WinVariant& v = arguments[i];
    v.vt = kTypes[in.Byte() % (sizeof kTypes / sizeof kTypes[0])];
    if ((v.vt & 0x0FFF) == kVtBstr) {
      const u32 units = in.Byte();
      std::vector<char16_t> text(units);
      for (u32 n = 0; n < units; ++n) text[n] = static_cast<char16_t>(in.Byte() | (in.Byte() << 8));
      char16_t* bstr = in.Byte() & 1 ? LoadOleAut32().SysAllocStringByteLen(
                                             reinterpret_cast<const char*>(text.data()), units * 2)
                                       : nullptr;
      strings.push_back(bstr);
      if (v.vt & kVtByRef) {
        references[i] = bstr;
        v.byref = in.Byte() & 1 ? &references[i] : nullptr;
      } else {
        v.bstrVal = bstr;
      }
    } else if (v.vt == kVtI4 || v.vt == kVtUi4) {
      v.lVal = static_cast<i32>(in.Byte() << 24 | in.Byte());
    }
  }
  std::vector<i32> namedIds(named + 1, kDispidPropertyPut);
  if (named && in.Byte() & 1) namedIds[0] = static_cast<i32>(in.Byte()) - 4;
  WinDispParams params{count ? arguments.data() : nullptr, named ? namedIds.data() : nullptr, count, named};
  CPluginCtl* control = CPluginCtl::Create();
  PluginCtlRequire(control != nullptr);
  WinVariant result{};
  u32 error = 0xFFFFFFFF;
  const GUID null{};
  const i32 rv = control->Invoke(id, &null, 1033, flags, &params, &result, nullptr, &error);
  PluginCtlRequire(PluginCtlAnswerIsAutomation(rv));
  PluginCtlRequire(error == 0xFFFFFFFF || error < count);
  PluginCtlRequire(result.vt == kVtEmpty || result.vt == kVtBstr || result.vt == kVtI4);
  if (rv != kComOk) PluginCtlRequire(result.vt == kVtEmpty);
  LoadOleAut32().VariantClear(&result);
  PluginCtlRequire(control->Release() == 0);
  for (char16_t* bstr : strings) LoadOleAut32().SysFreeString(bstr);
}

}  // namespace fuzz
