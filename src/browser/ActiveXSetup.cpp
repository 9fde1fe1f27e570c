/*
 * Writes and removes the registry entries that let COM hosts create the scriptable control, and
 * enrols its class in two component categories. Registration writes the class and type library
 * first, then the pre-approval, then the categories; a failure in the first step ends it there.
 * Removal takes out the ProgIDs and type library, then the class key and the pre-approval. Both
 * directions share one busy flag, so a call made while another is running returns success without
 * doing any work.
 */
#include "browser/ActiveXSetup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "browser/ComServer.h"
#include "browser/PluginCtl.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/ErrorText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "platform/ComDispatch.h"
#include "platform/Registry.h"
#include "system/LoadOle32.h"
#include "system/LoadOleAut32.h"
#include "system/LoadRegistry.h"
#include "system/OsModule.h"
#include "system/Registry.h"

namespace {

constexpr char kPreApproved[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\";
constexpr u32 kEnglish = 1033;
// The description field of the category record holds 128 wide characters, so stopping at 127
// leaves room for the terminator.
constexpr u32 kMaxDescription = 127;
constexpr u32 kSysWin64 = 3;

std::atomic<bool> g_busy{false};

// Clears the re-entrancy flag on every way out.
struct Busy {
  // True only for the object that changed the flag from false to true. A refused nested call
  // therefore leaves the flag alone when it ends, and the outer call keeps its hold.
  bool entered;
  Busy() : entered(!g_busy.exchange(true)) {}
  ~Busy() {
    if (entered) g_busy.store(false);
  }
};

bool CreateKey(const char* path) {
  OsHandle key = nullptr;
  if (LoadRegistry().RegCreateKeyExW(kWinHkeyClassesRoot, path, 0, nullptr, 0, kWinKeyWrite, nullptr, &key,
                                     nullptr) != 0)
    return false;
  LoadRegistry().RegCloseKey(key);
  return true;
}

// The length passed on counts the terminating zero, as a string value needs: "Apartment" goes out
// as 10 bytes.
bool SetText(const std::string& key, const char* name, const char* value) {
  return RegistrySetValue(kWinHkeyClassesRoot, key.c_str(), name, kWinRegSz, value,
                          static_cast<u32>(std::string(value).size() + 1)) == 0;
}

// What the registrar script writes: the two ProgIDs and the class.
i32 RegisterModule() {
  char clsid[40];
  char libid[40];
  char library[kMaxPath] = "";
  if (!GetGuidText(kClsidPluginCtl, clsid, sizeof clsid) || !GetGuidText(kLibidPluginLib, libid, sizeof libid) ||
      !OsGetLibraryPath(library, sizeof library))
    return kComUnexpected;
  const std::string versioned = kPluginCtlProgId;
  const std::string independent = kPluginCtlIndependentProgId;
  const std::string cls = std::string("CLSID\\") + clsid;
  // The class key is written afresh, as ForceRemove does.
  if (RegistryKeyExists(kWinHkeyClassesRoot, cls.c_str())) RegistryDeleteKey(kWinHkeyClassesRoot, cls.c_str());
  // The chain stops at the first write that fails. Keys written before it stay in place, and the
  // caller gets the same access-denied code whichever write it was.
  bool ok = SetText(versioned, "", kPluginCtlDescription) && SetText(versioned + "\\CLSID", "", clsid) &&
            SetText(independent, "", kPluginCtlDescription) && SetText(independent + "\\CLSID", "", clsid) &&
            SetText(independent + "\\CurVer", "", kPluginCtlProgId) && SetText(cls, "", kPluginCtlDescription) &&
            SetText(cls + "\\ProgID", "", kPluginCtlProgId) &&
            SetText(cls + "\\VersionIndependentProgID", "", kPluginCtlIndependentProgId) &&
            CreateKey((cls + "\\Programmable").c_str()) && SetText(cls + "\\InprocServer32", "", library) &&
            SetText(cls + "\\InprocServer32", "ThreadingModel", "Apartment") &&
            SetText(cls + "\\MiscStatus", "", "0") && SetText(cls + "\\MiscStatus\\1", "", "131473") &&
            SetText(cls + "\\TypeLib", "", libid);
  if (!ok) return static_cast<i32>(0x80070005);  // E_ACCESSDENIED
  char16_t* path = nullptr;
  Utf8ToWide(library, &path);
  // A path still null after the conversion is reported as out of memory; otherwise the type
  // library's own result becomes the answer.
  const i32 rv = path ? LoadOleAut32().RegisterTypeLib(nullptr, path, nullptr) : kComOutOfMemory;
  std::free(path);
  return rv;
}

// Removes the two ProgIDs and the type library only; the class key is left to UnregisterActiveX.
// The answer is that of the type library alone.
i32 UnregisterModule() {
  char libid[40];
  GetGuidText(kLibidPluginLib, libid, sizeof libid);
  for (const char* key : {kPluginCtlProgId, kPluginCtlIndependentProgId}) {
    if (RegistryKeyExists(kWinHkeyClassesRoot, key)) RegistryDeleteKey(kWinHkeyClassesRoot, key);
  }
  // A type library is identified by id, version, locale and platform together, here version 1.0,
  // so these must stay in step with the library that was registered.
  return LoadOleAut32().UnRegisterTypeLib(&kLibidPluginLib, 1, 0, kEnglish, kSysWin64);
}

// The standard categories manager's ICatRegister, null when there is none.
WinCatRegister* CategoryRegistrar(i32* rv) {
  void* object = nullptr;
  *rv = LoadOle32().CoCreateInstance(&kClsidStdComponentCategoriesMgr, nullptr, 1, &kIidCatRegister, &object);
  // On success the caller owns the reference and must Release it. On failure the creation error
  // stays in rv, and both callers return it unchanged.
  return *rv == kComOk ? static_cast<WinCatRegister*>(object) : nullptr;
}

}  // namespace

bool GetGuidText(const GUID& guid, char* buffer, u32 size) {
  char16_t wide[40] = {};
  if (!buffer || size == 0 || LoadOle32().StringFromGUID2(&guid, wide, 40) == 0) return false;
  // A braced class id is 38 characters long, so another converted length counts as failure. The
  // 40-byte arrays used by the callers hold it with its terminator.
  return WideToUtf8Buffer(wide, buffer, size) == 38;
}

bool ControlClsidKeyPath(const char* suffix, char* buffer, u32 size) {
  char clsid[40];
  if (!GetGuidText(kClsidPluginCtl, clsid, sizeof clsid)) return false;
  const std::string path = std::string("CLSID\\") + clsid + (suffix ? suffix : "");
  // Equality is refused too, because the terminator needs a byte: without a suffix the path is 6 +
  // 38 = 44 characters and needs a buffer of 45.
  if (path.size() >= size) return false;
  StrCopy(buffer, path.c_str());
  return true;
}

bool PreApprovedKeyPath(char* buffer, u32 size) {
  char clsid[40];
  if (!GetGuidText(kClsidPluginCtl, clsid, sizeof clsid)) return false;
  const std::string path = std::string(kPreApproved) + clsid;
  if (path.size() >= size) return false;
  StrCopy(buffer, path.c_str());
  return true;
}

// COM must already be initialized on the calling thread, since the registrar is created through
// it; RegisterActiveX sees to that.
i32 CreateComponentCategory(const GUID& category, const char* description) {
  i32 rv = kComOk;
  WinCatRegister* registrar = CategoryRegistrar(&rv);
  if (!registrar) return rv;
  WinCategoryInfo info{};
  info.category = category;
  info.locale = kEnglish;
  char16_t* wide = nullptr;
  Utf8ToWide(description ? description : "", &wide);
  // The record starts zeroed, so the text is terminated wherever the copy ends: of 130 characters,
  // indexes 0 to 126 are copied and 127 stays zero. If the conversion gives null, the category is
  // registered with an empty description.
  for (u32 i = 0; wide && i < kMaxDescription && wide[i]; ++i) info.description[i] = wide[i];
  std::free(wide);
  rv = registrar->RegisterCategories(1, &info);
  registrar->Release();
  return rv;
}

i32 RegisterClassInCategory(const GUID& clsid, const GUID& category) {
  i32 rv = kComOk;
  WinCatRegister* registrar = CategoryRegistrar(&rv);
  if (!registrar) return rv;
  rv = registrar->RegisterClassImplCategories(&clsid, 1, &category);
  registrar->Release();
  return rv;
}

// Once the class is registered, the returned value is the result of creating the scripting
// category. The initializing category is tried only after that succeeds, and its failure is traced
// without changing the answer.
i32 RegisterActiveX(CConfig*) {
  Busy busy;
  if (!busy.entered) return kComOk;
  ComModuleInit(true);
  const i32 registered = RegisterModule();
  if (registered != kComOk) {
    TraceMessage("ActiveX - Component install failed (0x%.8X)", static_cast<u32>(registered));
    return registered;
  }
  char approved[kMaxPath];
  const ProcessContext* ctx = ContextGet();
  if (PreApprovedKeyPath(approved, sizeof approved))
    RegistrySetTypedValue(kWinHkeyLocalMachine, approved, "@", ctx && ctx->productName[0] ? ctx->productName : "Vemox");
  const i32 initialized = LoadOle32().CoInitialize(nullptr);
  if (initialized < 0) TraceMessage("ActiveX - Initialize COM failed %s", ErrorCodeText(static_cast<u32>(initialized)));
  i32 rv = CreateComponentCategory(kCatidSafeForScripting, "Controls that are safely scriptable");
  if (rv != kComOk) {
    TraceMessage("ActiveX - Create category 'SafeForScripting' failed %s", ErrorCodeText(static_cast<u32>(rv)));
  } else {
    RegisterClassInCategory(kClsidPluginCtl, kCatidSafeForScripting);
    const i32 initializing =
        CreateComponentCategory(kCatidSafeForInitializing, "Controls safely initializable from persistent data");
    if (initializing != kComOk) {
      TraceMessage("ActiveX - Create category 'SafeForInitializing' failed %s",
                   ErrorCodeText(static_cast<u32>(initializing)));
    } else {
      RegisterClassInCategory(kClsidPluginCtl, kCatidSafeForInitializing);
    }
  }
  // CoInitialize answers 1 when the thread was already initialized, and that too must be balanced.
  // A negative answer took no reference, so it must not be, although the category steps were still
  // tried.
  if (initialized >= 0) LoadOle32().CoUninitialize();
  return rv;
}

i32 UnregisterActiveX() {
  Busy busy;
  if (!busy.entered) return kComOk;
  ComModuleInit(true);
  // A failure here is traced and returned, but the class key and the pre-approval are still
  // removed below.
  const i32 rv = UnregisterModule();
  if (rv != kComOk) TraceMessage("ActiveX - Component uninstall failed (0x%.8X)", static_cast<u32>(rv));
  char path[kMaxPath];
  if (ControlClsidKeyPath(nullptr, path, sizeof path) && RegistryKeyExists(kWinHkeyClassesRoot, path))
    RegistryDeleteKey(kWinHkeyClassesRoot, path);
  if (PreApprovedKeyPath(path, sizeof path) && RegistryKeyExists(kWinHkeyLocalMachine, path))
    RegistryDeleteKey(kWinHkeyLocalMachine, path);
  return rv;
}
