// A stand-in for the Windows password provider that the credential
// provider wraps: two fields (a title and a password box) and two
// credentials whose title texts name them. VEMOX_TEST_PASSWORD_PROVIDER
// makes it hostile: "errors" (its counts fail), "nullcredential" (a
// credential of success that is null), "nullfield" (a descriptor of
// success that is null), "manyfields" (more fields announced than it
// serves). VEMOX_TEST_WRAPPED_SERIALIZATION names a file per credential,
// ';'-separated: its GetSerialization answers the file's bytes, as a smart
// card provider's credential names its card's container.
// TestPasswordProviderObjects tells how many of its objects live;
// TestPasswordProviderWatchLanguage hands it the thread-language function
// of the kernel32 its caller uses (the one of the caller's process state),
// and TestPasswordProviderSeenLanguage tells the language that the last
// GetSerialization ran in (0 before any).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "logon/CredentialProviderInterfaces.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// from a build that hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr i32 kOk = 0;
constexpr i32 kFail = static_cast<i32>(0x80004005);
constexpr i32 kNoInterface = static_cast<i32>(0x80004002);
constexpr i32 kInvalid = static_cast<i32>(0x80070057);
constexpr i32 kNotImpl = static_cast<i32>(0x80004001);
constexpr GUID kClsid = {0x5C3A1F20, 0x8E4B, 0x4D7A, {0x9C, 0x61, 0x2F, 0x0B, 0x7D, 0x3E, 0x9A, 0x15}};

// Counts factories, providers and credentials alike, through the constructor and destructor of
// Counted. A test can find a leaked reference by it, and DllCanUnloadNow answers from it.
std::atomic<int> g_objects{0};
std::atomic<u16 (*)()> g_languageOf{nullptr};
std::atomic<u16> g_seenLanguage{0};

// A null pointer equals no id, so the callers need no check of their own.
bool Same(const GUID* a, const GUID& b) { return a && std::memcmp(a, &b, sizeof(GUID)) == 0; }

// An unset variable gives the empty mode, the well-behaved one. Each provider reads it once at its
// construction, so a change affects only providers made later.
std::string Mode() {
  const char* mode = std::getenv("VEMOX_TEST_PASSWORD_PROVIDER");
  return mode ? mode : "";
}

// A malloc copy including the terminator, which passes to whoever receives the pointer. "Password"
// takes 9 units, 18 bytes. Null when memory runs out.
char16_t* Text(const std::u16string& text) {
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return copy;
}

// The reference counting shared by the three COM classes, with Base as the interface to implement.
// Objects must come from new, because the last Release deletes them.
template <typename Base>
class Counted : public Base {
 public:
  Counted() { ++g_objects; }
  virtual ~Counted() { --g_objects; }
  u32 AddRef() override { return ++references_; }
  u32 Release() override {
    // The count is kept in a local variable, as the member no longer exists after the delete.
    const u32 count = --references_;
    if (count == 0) delete this;
    return count;
  }

 private:
  // A new object already carries its creator's reference. Whoever calls new must release it or
  // hand it on.
  std::atomic<u32> references_{1};
};

// One tile of the provider. Its index, 0 or 1, picks both the digit in the title and the entry of
// the serialization list.
class Credential final : public Counted<WinCredentialProviderCredential> {
 public:
  explicit Credential(int index) : index_(index) {}
  i32 QueryInterface(const GUID* iid, void** object) override {
    *object = nullptr;
    if (!Same(iid, kIidUnknown) && !Same(iid, kIidCredentialProviderCredential)) return kNoInterface;
    AddRef();
    *object = this;
    return kOk;
  }
  i32 Advise(WinCredentialProviderCredentialEvents*) override { return kOk; }
  i32 UnAdvise() override { return kOk; }
  i32 SetSelected(i32* autoLogon) override {
    *autoLogon = 0;
    return kOk;
  }
  i32 SetDeselected() override { return kOk; }
  i32 GetFieldState(u32 field, u32* state, u32* interactive) override {
    if (field > 1) return kInvalid;
    *state = 3;
    *interactive = 0;
    return kOk;
  }
  // Field 0 is the title, such as "Password credential 1" for index 1, and field 1 the password
  // box, always empty. The digit is made by adding to '0', which holds for indexes up to 9.
  i32 GetStringValue(u32 field, char16_t** text) override {
    if (field > 1) return kInvalid;
    *text = Text(
        field == 0 ? u"Password credential " + std::u16string(1, static_cast<char16_t>(u'0' + index_)) : u"");
    return *text ? kOk : kFail;
  }
  i32 GetBitmapValue(u32, void**) override { return kNotImpl; }
  i32 GetCheckboxValue(u32, i32*, char16_t**) override { return kNotImpl; }
  i32 GetSubmitButtonValue(u32, u32* adjacent) override {
    *adjacent = 1;
    return kOk;
  }
  i32 GetComboBoxValueCount(u32, u32*, u32*) override { return kNotImpl; }
  i32 GetComboBoxValueAt(u32, u32, char16_t**) override { return kNotImpl; }
  i32 SetStringValue(u32, const char16_t*) override { return kOk; }
  i32 SetCheckboxValue(u32, i32) override { return kNotImpl; }
  i32 SetComboBoxSelectedValue(u32, u32) override { return kNotImpl; }
  i32 CommandLinkClicked(u32) override { return kNotImpl; }
  i32 GetSerialization(u32* response, CredentialSerialization* serialization, char16_t** status,
                       u32* icon) override {
    // Taken first and on the calling thread, so the language is recorded even when the call goes
    // on to fail. Without a watch function the last value stays.
    if (u16 (*languageOf)() = g_languageOf.load()) g_seenLanguage = languageOf();
    *status = nullptr;
    *icon = 0;
    const char* files = std::getenv("VEMOX_TEST_WRAPPED_SERIALIZATION");
    std::string list = files ? files : "";
    // Each round drops one entry from the front: for "a;b" index 0 keeps "a;b", cut to "a" below,
    // and index 1 gets "b". With too few entries the list becomes empty.
    for (int i = 0; i < index_ && !list.empty(); ++i)
      list = list.find(';') == std::string::npos ? "" : list.substr(list.find(';') + 1);
    const std::string path = list.substr(0, list.find(';'));
    // No file for this credential means it offers no serialization, which is told apart from a
    // named file that is missing or empty: that one gives kFail.
    if (path.empty()) return kNotImpl;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return kFail;
    *serialization = CredentialSerialization{};
    // The buffer goes to the caller, who has to free it. It is separate from the string, which
    // ends with this call.
    serialization->bytes = static_cast<u8*>(std::malloc(bytes.size()));
    if (!serialization->bytes) return kFail;
    std::memcpy(serialization->bytes, bytes.data(), bytes.size());
    serialization->size = static_cast<u32>(bytes.size());
    *response = 1;  // CPGSR_RETURN_CREDENTIAL_FINISHED
    return kOk;
  }
  i32 ReportResult(i32, i32, char16_t**, u32*) override { return kOk; }

 private:
  int index_;
};

// Serves two fields and two credentials. The mode is fixed for its lifetime, and it holds one
// reference on the events object from Advise until UnAdvise, a further Advise or its own end.
class Provider final : public Counted<WinCredentialProvider> {
 public:
  Provider() : mode_(Mode()) {}
  i32 QueryInterface(const GUID* iid, void** object) override {
    *object = nullptr;
    if (!Same(iid, kIidUnknown) && !Same(iid, kIidCredentialProvider)) return kNoInterface;
    AddRef();
    *object = this;
    return kOk;
  }
  i32 SetUsageScenario(u32 scenario, u32) override { return scenario >= 1 && scenario <= 5 ? kOk : kNotImpl; }
  i32 SetSerialization(const CredentialSerialization*) override { return kOk; }
  i32 Advise(WinCredentialProviderEvents* events, uintptr_t) override {
    // The new reference is taken before the old one is dropped. If the same object is advised
    // twice, its count goes 1, 2, 1 and not through 0, which would destroy it.
    if (events) events->AddRef();
    if (events_) events_->Release();
    events_ = events;
    return kOk;
  }
  i32 UnAdvise() override {
    if (events_) events_->Release();
    // Without the null, the destructor or a second UnAdvise would release the same reference
    // again.
    events_ = nullptr;
    return kOk;
  }
  i32 GetFieldDescriptorCount(u32* count) override {
    if (mode_ == "errors") return kFail;
    *count = mode_ == "manyfields" ? 9 : 2;
    return kOk;
  }
  // In mode "nullfield" any index succeeds with a null descriptor. In mode "manyfields" the count
  // says 9, but indexes 2 to 8 still fail here with kInvalid.
  i32 GetFieldDescriptorAt(u32 index, CredentialFieldDescriptor** descriptor) override {
    *descriptor = nullptr;
    if (mode_ == "nullfield") return kOk;
    if (index > 1) return kInvalid;
    // The zeroed memory leaves the members not set below at 0. The caller owns both the descriptor
    // and its label, two separate allocations.
    auto* d = static_cast<CredentialFieldDescriptor*>(std::calloc(1, sizeof(CredentialFieldDescriptor)));
    if (!d) return kFail;
    d->fieldId = index;
    d->fieldType = index == 0 ? kFieldTypeLargeText : kFieldTypePasswordText;
    d->label = Text(index == 0 ? u"Password provider" : u"Password");
    *descriptor = d;
    return kOk;
  }
  i32 GetCredentialCount(u32* count, u32* defaultIndex, i32* autoLogon) override {
    if (mode_ == "errors") return kFail;
    *count = 2;
    *defaultIndex = 0;
    *autoLogon = 0;
    return kOk;
  }
  i32 GetCredentialAt(u32 index, WinCredentialProviderCredential** credential) override {
    *credential = nullptr;
    if (index > 1) return kInvalid;
    // Only the second credential is null, so a caller can be seen to keep the first one working.
    if (mode_ == "nullcredential" && index == 1) return kOk;
    *credential = new Credential(static_cast<int>(index));
    return kOk;
  }
  ~Provider() override {
    // Covers a caller that lets the provider go without UnAdvise.
    if (events_) events_->Release();
  }

 private:
  std::string mode_;
  WinCredentialProviderEvents* events_ = nullptr;
};

class Factory final : public Counted<WinClassFactory> {
 public:
  i32 QueryInterface(const GUID* iid, void** object) override {
    *object = nullptr;
    if (!Same(iid, kIidUnknown) && !Same(iid, kIidClassFactory)) return kNoInterface;
    AddRef();
    *object = this;
    return kOk;
  }
  i32 CreateInstance(WinUnknown* outer, const GUID* iid, void** object) override {
    *object = nullptr;
    // Aggregation is not supported, so an outer object is refused before anything is created.
    if (outer) return kFail;
    auto* provider = new Provider();
    const i32 rv = provider->QueryInterface(iid, object);
    // Drops the creator's reference. After a successful query the count goes from 2 to 1 and the
    // caller holds the last one. After a refused id it goes from 1 to 0, the provider is deleted
    // and the caller's pointer stays null.
    provider->Release();
    return rv;
  }
  i32 LockServer(i32) override { return kOk; }
};

}  // namespace

EXPORT i32 DllGetClassObject(const GUID* clsid, const GUID* iid, void** object) {
  if (!object) return kInvalid;
  *object = nullptr;
  // 0x80040111 is COM's answer for a class the module does not serve.
  if (!Same(clsid, kClsid)) return static_cast<i32>(0x80040111);
  auto* factory = new Factory();
  const i32 rv = factory->QueryInterface(iid, object);
  factory->Release();
  return rv;
}

// COM reads 0 as ready to unload and 1 as not yet. LockServer keeps no count, so living objects
// alone hold the library.
EXPORT i32 DllCanUnloadNow() { return g_objects.load() == 0 ? 0 : 1; }

EXPORT int TestPasswordProviderObjects() { return g_objects.load(); }

// Resetting the seen language ensures that a later nonzero value comes from a GetSerialization
// after this call. Null ends the watching.
EXPORT void TestPasswordProviderWatchLanguage(u16 (*languageOf)()) {
  g_languageOf = languageOf;
  g_seenLanguage = 0;
}

EXPORT u16 TestPasswordProviderSeenLanguage() { return g_seenLanguage.load(); }
