// A stand-in for Windows LogonUI: it takes the library's DllGetClassObject
// (from a dlopen of vemox.so, or the one linked in), creates the credential
// provider and the filter through the class factory and drives them in
// LogonUI's order for a usage scenario: SetUsageScenario, SetSerialization,
// SetUserArray, Advise, the field descriptors, the credential count and
// each credential, then UnAdvise and Release; and a tile in LogonUI's
// order (Advise, SetSelected, each field's state and text, the typed texts,
// SetDeselected, UnAdvise), recording the events the tile raises. It is the provider's events
// sink (counting CredentialsChanged) and may hand it a user array; every
// object it hands out counts its references, so a test sees that all were
// given back. The interface types are written from the public interface
// documentation; the classes are the library's own (see below).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "logon/CredentialProviderInterfaces.h"
#include "logon/CredentialSettings.h"

namespace logonui {

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;

using Guid = GUID;
inline bool SameGuid(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof(Guid)) == 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

enum Scenario : uint32_t {
  CPUS_INVALID = 0,
  CPUS_LOGON = 1,
  CPUS_UNLOCK_WORKSTATION = 2,
  CPUS_CHANGE_PASSWORD = 3,
  CPUS_CREDUI = 4,
  CPUS_PLAP = 5,
};
constexpr DWORD CREDUIWIN_IN_CRED_ONLY = 0x20;
constexpr DWORD CREDENTIAL_PROVIDER_NO_DEFAULT = 0xFFFFFFFF;

inline constexpr const Guid& IID_IUnknown = kIidUnknown;
inline constexpr const Guid& IID_IClassFactory = kIidClassFactory;
inline constexpr const Guid& IID_ICredentialProvider = kIidCredentialProvider;
inline constexpr const Guid& IID_ICredentialProviderSetUserArray = kIidCredentialProviderSetUserArray;
inline constexpr const Guid& IID_ICredentialProviderCredential = kIidCredentialProviderCredential;
inline constexpr const Guid& IID_ICredentialProviderFilter = kIidCredentialProviderFilterInterface;
constexpr Guid IID_ICredentialProviderEvents = {
    0x34201E5A, 0xA787, 0x41A3, {0xA5, 0xA4, 0xBD, 0x6D, 0xCF, 0x2A, 0x85, 0x4E}};
constexpr Guid IID_ICredentialProviderUserArray = {
    0x90C119AE, 0x0F18, 0x4520, {0xA1, 0xF1, 0x11, 0x43, 0x66, 0xA4, 0x0F, 0xE8}};
// The program's provider.
inline constexpr const Guid& CLSID_Provider = kClsidCredentialProvider;

// The library's interface classes: a call across them passes the
// sanitizer's type checks, which a look-alike class of this file's would
// not.
using IUnknown = WinUnknown;
using IClassFactory = WinClassFactory;
using CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR = CredentialFieldDescriptor;
using CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION = CredentialSerialization;
using PROPERTYKEY = WinPropertyKey;
using ICredentialProviderCredential = WinCredentialProviderCredential;
using ICredentialProviderCredentialEvents = WinCredentialProviderCredentialEvents;
using ICredentialProviderEvents = WinCredentialProviderEvents;
using ICredentialProviderUser = WinCredentialProviderUser;
using ICredentialProviderUserArray = WinCredentialProviderUserArray;
using ICredentialProvider = WinCredentialProvider;
using ICredentialProviderSetUserArray = WinCredentialProviderSetUserArray;
using ICredentialProviderFilter = WinCredentialProviderFilter;

using GetClassObjectFn = HRESULT (*)(const Guid*, const Guid*, void**);
using CanUnloadNowFn = HRESULT (*)();
using TaskMemFreeFn = void (*)(void*);

// The sink of CredentialsChanged; its references are counted.
class Events final : public ICredentialProviderEvents {
 public:
  HRESULT QueryInterface(const Guid* iid, void** object) override {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (!SameGuid(*iid, IID_IUnknown) && !SameGuid(*iid, IID_ICredentialProviderEvents)) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  HRESULT CredentialsChanged(uintptr_t context) override {
    lastContext.store(context);
    ++changes;
    return S_OK;
  }
  std::atomic<ULONG> references{1};
  std::atomic<uint32_t> changes{0};
  std::atomic<uintptr_t> lastContext{0};
};

// A tile's events sink: the field states and texts the tile reports, and
// the batches they came in (the sink of Windows 8 and later; with batches
// false it is the older one, which has no batch interface).
class CredentialEvents final : public WinCredentialProviderCredentialEvents2 {
 public:
  HRESULT QueryInterface(const Guid* iid, void** object) override {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    if (!SameGuid(*iid, IID_IUnknown) && !SameGuid(*iid, kIidCredentialProviderCredentialEvents2)) return E_NOINTERFACE;
    if (!batches && SameGuid(*iid, kIidCredentialProviderCredentialEvents2)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<WinCredentialProviderCredentialEvents2*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  HRESULT SetFieldState(ICredentialProviderCredential*, DWORD field, DWORD state) override {
    states[field] = state;
    if (open == 0) ++statesOutsideBatch;
    return S_OK;
  }
  HRESULT BeginFieldUpdates() override {
    ++begun;
    ++open;
    return S_OK;
  }
  HRESULT EndFieldUpdates() override {
    ++ended;
    --open;
    return S_OK;
  }
  HRESULT SetFieldOptions(ICredentialProviderCredential*, DWORD field, DWORD value) override {
    options[field] = value;
    return S_OK;
  }
  HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
  HRESULT SetFieldString(ICredentialProviderCredential*, DWORD field, const char16_t* text) override {
    strings[field] = text ? text : u"";
    return S_OK;
  }
  HRESULT SetFieldCheckbox(ICredentialProviderCredential*, DWORD, BOOL, const char16_t*) override { return S_OK; }
  HRESULT SetFieldBitmap(ICredentialProviderCredential*, DWORD, void*) override { return S_OK; }
  HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
  HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
  HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD, const char16_t*) override { return S_OK; }
  HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
  HRESULT OnCreatingWindow(void** window) override {
    if (window) *window = nullptr;
    return E_NOTIMPL;
  }
  bool batches = true;
  std::atomic<ULONG> references{1};
  std::map<DWORD, DWORD> states;
  std::map<DWORD, std::u16string> strings;
  std::map<DWORD, DWORD> options;
  std::atomic<uint32_t> begun{0}, ended{0}, statesOutsideBatch{0};
  std::atomic<int32_t> open{0};
};

// One field as LogonUI saw it.
struct TileField {
  HRESULT stateResult = E_FAIL;
  DWORD state = 99;
  DWORD interactive = 99;
  HRESULT textResult = E_FAIL;  // E_FAIL: not a text field, not asked
  std::u16string text;
};

struct TileWalk {
  HRESULT advise = E_FAIL;
  HRESULT selected = E_FAIL;
  BOOL autoLogon = 0;
  std::vector<TileField> fields;
  std::map<DWORD, HRESULT> typed;  // SetStringValue per field
  HRESULT deselected = E_FAIL;
  HRESULT unadvise = E_FAIL;
};

// LogonUI's walk over a tile whose fields have the types; the texts are
// typed into their fields after the fields were read.
inline TileWalk WalkTile(ICredentialProviderCredential* tile, const std::vector<DWORD>& types,
                         CredentialEvents* events, TaskMemFreeFn taskFree,
                         const std::map<DWORD, std::u16string>& typing = {}) {
  TileWalk walk;
  walk.advise = tile->Advise(events);
  walk.selected = tile->SetSelected(&walk.autoLogon);
  for (DWORD field = 0; field < types.size(); ++field) {
    TileField f;
    f.stateResult = tile->GetFieldState(field, &f.state, &f.interactive);
    if (types[field] >= kFieldTypeLargeText && types[field] <= kFieldTypePasswordText) {
      char16_t* text = nullptr;
      f.textResult = tile->GetStringValue(field, &text);
      if (text) f.text = text;
      taskFree(text);
    }
    walk.fields.push_back(f);
  }
  for (const auto& [field, text] : typing) walk.typed[field] = tile->SetStringValue(field, text.c_str());
  walk.deselected = tile->SetDeselected();
  walk.unadvise = tile->UnAdvise();
  return walk;
}

// LogonUI's submission of a tile: GetSerialization, and what it gave.
struct Submission {
  HRESULT result = E_FAIL;
  DWORD response = 99;
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
  std::u16string status;
  DWORD icon = 99;
};

inline Submission Submit(ICredentialProviderCredential* tile, TaskMemFreeFn taskFree) {
  Submission s;
  char16_t* status = nullptr;
  s.result = tile->GetSerialization(&s.response, &s.serialization, &status, &s.icon);
  if (status) s.status = status;
  taskFree(status);
  return s;
}

// The serialization's buffer wiped and given back, as LogonUI does after
// handing it to the LSA.
inline void FreeSerialization(Submission* s, TaskMemFreeFn taskFree) {
  if (s->serialization.bytes) std::memset(s->serialization.bytes, 0, s->serialization.size);
  taskFree(s->serialization.bytes);
  s->serialization.bytes = nullptr;
  s->serialization.size = 0;
}

// The LSA's answer handed back through ReportResult: the text and icon.
struct Report {
  HRESULT result = E_FAIL;
  std::u16string text;
  DWORD icon = 99;
};

inline Report ReportResult(ICredentialProviderCredential* tile, int32_t status, int32_t subStatus,
                           TaskMemFreeFn taskFree) {
  Report r;
  char16_t* text = nullptr;
  r.result = tile->ReportResult(status, subStatus, &text, &r.icon);
  if (text) r.text = text;
  taskFree(text);
  return r;
}

// LogonUI's typing into fields of a selected tile (SetStringValue each).
inline std::map<DWORD, HRESULT> Type(ICredentialProviderCredential* tile,
                                     const std::map<DWORD, std::u16string>& typing) {
  std::map<DWORD, HRESULT> typed;
  for (const auto& [field, text] : typing) typed[field] = tile->SetStringValue(field, text.c_str());
  return typed;
}

// One user of the array: its name and qualified name.
class User final : public ICredentialProviderUser {
 public:
  User(std::u16string name, std::u16string qualified, TaskMemFreeFn, void* (*alloc)(size_t))
      : name_(std::move(name)), qualified_(std::move(qualified)), alloc_(alloc) {}
  HRESULT QueryInterface(const Guid*, void** object) override {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  HRESULT GetSid(char16_t** sid) override {
    *sid = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetProviderID(Guid* provider) override {
    *provider = Guid{};
    return S_OK;
  }
  HRESULT GetStringValue(const PROPERTYKEY* key, char16_t** text) override {
    const std::u16string& value = key->fmtid.Data1 == 0xC4322503 ? name_ : qualified_;
    auto* copy = static_cast<char16_t*>(alloc_((value.size() + 1) * sizeof(char16_t)));
    if (!copy) return E_FAIL;
    std::memcpy(copy, value.c_str(), (value.size() + 1) * sizeof(char16_t));
    *text = copy;
    return S_OK;
  }
  HRESULT GetValue(const PROPERTYKEY*, void*) override { return E_NOTIMPL; }
  std::atomic<ULONG> references{1};

 private:
  std::u16string name_, qualified_;
  void* (*alloc_)(size_t);
};

class UserArray final : public ICredentialProviderUserArray {
 public:
  HRESULT QueryInterface(const Guid* iid, void** object) override {
    *object = nullptr;
    if (!SameGuid(*iid, IID_IUnknown) && !SameGuid(*iid, IID_ICredentialProviderUserArray))
      return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }
  HRESULT SetProviderFilter(const Guid*) override { return S_OK; }
  HRESULT GetAccountOptions(u32* options) override {
    *options = 0;
    return S_OK;
  }
  HRESULT GetCount(DWORD* count) override {
    *count = static_cast<DWORD>(users.size());
    return S_OK;
  }
  HRESULT GetAt(DWORD index, ICredentialProviderUser** user) override {
    *user = nullptr;
    if (index >= users.size()) return E_INVALIDARG;
    users[index]->AddRef();
    *user = users[index];
    return S_OK;
  }
  std::atomic<ULONG> references{1};
  std::vector<User*> users;
};

// What one run of a scenario saw.
struct Pass {
  HRESULT usage = E_FAIL;
  HRESULT serialization = S_OK;
  HRESULT userArray = S_OK;
  HRESULT advise = E_FAIL;
  DWORD fields = 0;
  std::vector<DWORD> fieldTypes;
  std::vector<std::u16string> fieldLabels;
  HRESULT count = E_FAIL;
  DWORD credentials = 0;
  DWORD defaultIndex = CREDENTIAL_PROVIDER_NO_DEFAULT;
  BOOL autoLogon = 0;
  std::vector<HRESULT> at;
  HRESULT unadvise = E_FAIL;
};

class LogonUi {
 public:
  // The library's exports: dlopen of the path (RTLD_LOCAL, so its state is
  // its own), or the entries given.
  bool Load(const char* path) {
    module_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module_) return false;
    getClassObject_ = reinterpret_cast<GetClassObjectFn>(dlsym(module_, "DllGetClassObject"));
    canUnloadNow_ = reinterpret_cast<CanUnloadNowFn>(dlsym(module_, "DllCanUnloadNow"));
    taskFree_ = reinterpret_cast<TaskMemFreeFn>(dlsym(module_, "CoTaskMemFree"));
    taskAlloc_ = reinterpret_cast<void* (*)(size_t)>(dlsym(module_, "CoTaskMemAlloc"));
    return getClassObject_ && canUnloadNow_ && taskFree_ && taskAlloc_;
  }
  void Use(GetClassObjectFn get, CanUnloadNowFn canUnload, TaskMemFreeFn taskFree,
           void* (*taskAlloc)(size_t)) {
    getClassObject_ = get;
    canUnloadNow_ = canUnload;
    taskFree_ = taskFree;
    taskAlloc_ = taskAlloc;
  }
  HRESULT CanUnloadNow() const { return canUnloadNow_(); }
  void TaskFree(void* block) const { taskFree_(block); }
  void* TaskAlloc(size_t size) const { return taskAlloc_(size); }

  // A new object of the class for the interface through the factory.
  HRESULT Create(const Guid& clsid, const Guid& iid, void** object) const {
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT rv = getClassObject_(&clsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (rv != S_OK || !factory) return rv != S_OK ? rv : E_FAIL;
    rv = factory->CreateInstance(nullptr, &iid, object);
    factory->Release();
    return rv;
  }
  ICredentialProvider* Provider() const {
    void* object = nullptr;
    return Create(CLSID_Provider, IID_ICredentialProvider, &object) == S_OK
               ? static_cast<ICredentialProvider*>(object)
               : nullptr;
  }
  ICredentialProviderFilter* Filter() const {
    void* object = nullptr;
    return Create(CLSID_Provider, IID_ICredentialProviderFilter, &object) == S_OK
               ? static_cast<ICredentialProviderFilter*>(object)
               : nullptr;
  }

  // LogonUI's first pass over a provider for the scenario; the provider
  // stays advised. Each credential's label texts are read back.
  Pass Start(ICredentialProvider* provider, DWORD scenario, DWORD flags = 0,
             const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization = nullptr,
             ICredentialProviderUserArray* users = nullptr) {
    Pass run;
    run.usage = provider->SetUsageScenario(scenario, flags);
    if (run.usage != S_OK) return run;
    if (serialization) run.serialization = provider->SetSerialization(serialization);
    if (users) {
      ICredentialProviderSetUserArray* setter = nullptr;
      if (provider->QueryInterface(&IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&setter)) ==
          S_OK) {
        run.userArray = setter->SetUserArray(users);
        setter->Release();
      }
    }
    run.advise = provider->Advise(&events, 0x5A17);
    if (provider->GetFieldDescriptorCount(&run.fields) == S_OK) {
      for (DWORD i = 0; i < run.fields; ++i) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
        if (provider->GetFieldDescriptorAt(i, &descriptor) != S_OK || !descriptor) {
          run.fieldTypes.push_back(0);
          run.fieldLabels.emplace_back();
          continue;
        }
        run.fieldTypes.push_back(descriptor->fieldType);
        run.fieldLabels.emplace_back(descriptor->label ? descriptor->label : u"");
        taskFree_(descriptor->label);
        taskFree_(descriptor);
      }
    }
    Count(provider, &run);
    return run;
  }
  // GetCredentialCount and every GetCredentialAt, as LogonUI does after
  // CredentialsChanged.
  void Count(ICredentialProvider* provider, Pass* run) {
    run->at.clear();
    run->count = provider->GetCredentialCount(&run->credentials, &run->defaultIndex, &run->autoLogon);
    if (run->count != S_OK) return;
    for (DWORD i = 0; i < run->credentials; ++i) {
      ICredentialProviderCredential* credential = nullptr;
      const HRESULT rv = provider->GetCredentialAt(i, &credential);
      run->at.push_back(rv);
      if (rv == S_OK && credential) credential->Release();
    }
  }
  HRESULT Stop(ICredentialProvider* provider, Pass* run) {
    run->unadvise = provider->UnAdvise();
    return run->unadvise;
  }
  // Waits (polling every 50 ms, at most the seconds) for the condition.
  static bool WaitFor(const std::function<bool()>& condition, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  Events events;

 private:
  void* module_ = nullptr;
  GetClassObjectFn getClassObject_ = nullptr;
  CanUnloadNowFn canUnloadNow_ = nullptr;
  TaskMemFreeFn taskFree_ = nullptr;
  void* (*taskAlloc_)(size_t) = nullptr;
};

}  // namespace logonui
