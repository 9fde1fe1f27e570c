// Internet Explorer as the control's host: it creates the control through
// the COM stand-in by class id, gives it a client site whose service chain
// (top-level browser, then the web browser application) leads to a browser
// at the location a test sets, and calls the control as script does, by
// name (GetIDsOfNames) and DISPID (Invoke). An empty location gives no
// client site at all.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/ComDispatch.h"
#include "platform/PlatformText.h"
#include "system/LoadOle32.h"
#include "system/LoadOleAut32.h"

namespace iehost {

// A null pointer compares unequal instead of being read, so the interfaces below can pass on
// whatever id they are given. The comparison covers all bytes of the GUID.
inline bool Same(const GUID* a, const GUID& b) { return a && std::memcmp(a, &b, sizeof(GUID)) == 0; }

// Each call allocates a new BSTR that the caller owns and must hand to SysFreeString or
// VariantClear. SysAllocString copies up to the first terminator, so text with an embedded null is
// cut there.
inline char16_t* Bstr(const std::string& text) {
  return LoadOleAut32().SysAllocString(PlatformToUtf16(text).c_str());
}

// A null BSTR gives "(null)", which keeps it distinct from an empty string in a test's comparison.
inline std::string Text(const char16_t* bstr) { return bstr ? PlatformToUtf8(bstr) : std::string("(null)"); }

// The variant carries the only pointer to its string. Pass it to Call once, since Call clears it;
// a second use would touch freed memory.
inline WinVariant StringArgument(const std::string& text) {
  WinVariant v{};
  v.vt = kVtBstr;
  v.bstrVal = Bstr(text);
  return v;
}

// The browser: only its location is asked.
class Browser final : public WinWebBrowser2 {
 public:
  explicit Browser(std::string location) : location_(std::move(location)) {}
  i32 QueryInterface(const GUID* iid, void** object) override {
    *object = nullptr;
    // The out pointer is already null here, so a refused interface leaves the caller nothing to
    // release.
    if (!Same(iid, kIidUnknown) && !Same(iid, kIidDispatch) && !Same(iid, kIidWebBrowser2)) return kComNoInterface;
    *object = static_cast<WinWebBrowser2*>(this);
    AddRef();
    return kComOk;
  }
  // The count never deletes the object, because Host holds it by value. AddRef and Release only
  // have to balance.
  u32 AddRef() override { return ++references_; }
  u32 Release() override { return --references_; }
  i32 GetTypeInfoCount(u32*) override { return kComNotImplemented; }
  i32 GetTypeInfo(u32, u32, void**) override { return kComNotImplemented; }
  i32 GetIDsOfNames(const GUID*, char16_t**, u32, u32, i32*) override { return kComNotImplemented; }
  i32 Invoke(i32, const GUID*, u32, u16, WinDispParams*, WinVariant*, WinExcepInfo*, u32*) override {
    return kComNotImplemented;
  }
  i32 GoBack() override { return kComNotImplemented; }
  i32 GoForward() override { return kComNotImplemented; }
  i32 GoHome() override { return kComNotImplemented; }
  i32 GoSearch() override { return kComNotImplemented; }
  i32 Navigate(char16_t*, WinVariant*, WinVariant*, WinVariant*, WinVariant*) override { return kComNotImplemented; }
  i32 Refresh() override { return kComNotImplemented; }
  i32 Refresh2(WinVariant*) override { return kComNotImplemented; }
  i32 Stop() override { return kComNotImplemented; }
  i32 get_Application(void**) override { return kComNotImplemented; }
  i32 get_Parent(void**) override { return kComNotImplemented; }
  i32 get_Container(void**) override { return kComNotImplemented; }
  i32 get_Document(void**) override { return kComNotImplemented; }
  i32 get_TopLevelContainer(std::int16_t*) override { return kComNotImplemented; }
  i32 get_Type(char16_t**) override { return kComNotImplemented; }
  i32 get_Left(i32*) override { return kComNotImplemented; }
  i32 put_Left(i32) override { return kComNotImplemented; }
  i32 get_Top(i32*) override { return kComNotImplemented; }
  i32 put_Top(i32) override { return kComNotImplemented; }
  i32 get_Width(i32*) override { return kComNotImplemented; }
  i32 put_Width(i32) override { return kComNotImplemented; }
  i32 get_Height(i32*) override { return kComNotImplemented; }
  i32 put_Height(i32) override { return kComNotImplemented; }
  i32 get_LocationName(char16_t**) override { return kComNotImplemented; }
  // The string is allocated afresh for each request, and the caller frees it.
  i32 get_LocationURL(char16_t** out) override {
    *out = Bstr(location_);
    return kComOk;
  }
  i32 get_Busy(std::int16_t*) override { return kComNotImplemented; }
  // The initial reference stands for the Host that contains the object, so balanced use brings the
  // count back to 1.
  u32 references_ = 1;

 private:
  std::string location_;
};

// The top-level browser's services.
class Services final : public WinServiceProvider {
 public:
  explicit Services(Browser* browser) : browser_(browser) {}
  i32 QueryInterface(const GUID* iid, void** object) override {
    *object = nullptr;
    if (!Same(iid, kIidUnknown) && !Same(iid, kIidServiceProvider)) return kComNoInterface;
    *object = static_cast<WinServiceProvider*>(this);
    AddRef();
    return kComOk;
  }
  u32 AddRef() override { return ++references_; }
  u32 Release() override { return --references_; }
  i32 QueryService(const GUID* service, const GUID* iid, void** object) override {
    *object = nullptr;
    // The first step of the chain lands here: the object answers for the top-level browser itself,
    // so a caller asking for the service provider interface gets a pointer on which it can query
    // the next service.
    if (Same(service, kSidTopLevelBrowser)) return QueryInterface(iid, object);
    // The second step leaves the provider and yields the browser, whose get_LocationURL gives the
    // location.
    if (Same(service, kSidWebBrowserApp)) return browser_->QueryInterface(iid, object);
    return kComNoInterface;
  }
  u32 references_ = 1;

 private:
  // Borrowed and not counted; Host keeps the browser alive longer than this object.
  Browser* browser_;
};

// The control's client site; its service provider is the page's.
class ClientSite final : public WinOleClientSite, public WinServiceProvider {
 public:
  explicit ClientSite(Services* top) : top_(top) {}
  // The two interface bases have different addresses within the object, and a void pointer loses
  // its type, so each branch must cast to the base asked for. The unknown interface is answered
  // through the client site base every time, which keeps COM identity stable.
  i32 QueryInterface(const GUID* iid, void** object) override {
    *object = nullptr;
    if (Same(iid, kIidUnknown) || Same(iid, kIidOleClientSite)) {
      *object = static_cast<WinOleClientSite*>(this);
    } else if (Same(iid, kIidServiceProvider)) {
      *object = static_cast<WinServiceProvider*>(this);
    } else {
      return kComNoInterface;
    }
    AddRef();
    return kComOk;
  }
  u32 AddRef() override { return ++references_; }
  u32 Release() override { return --references_; }
  i32 SaveObject() override { return kComNotImplemented; }
  i32 GetMoniker(u32, u32, void**) override { return kComNotImplemented; }
  i32 GetContainer(void**) override { return kComNotImplemented; }
  i32 ShowObject() override { return kComOk; }
  i32 OnShowWindow(i32) override { return kComOk; }
  i32 RequestNewObjectLayout() override { return kComNotImplemented; }
  // Only the top-level browser service is offered here. Asking the site directly for the web
  // browser application fails; that request has to go to the provider returned by this one.
  i32 QueryService(const GUID* service, const GUID* iid, void** object) override {
    *object = nullptr;
    return Same(service, kSidTopLevelBrowser) ? top_->QueryInterface(iid, object) : kComNoInterface;
  }
  u32 references_ = 1;

 private:
  Services* top_;
};

class Host {
 public:
  // Each object takes the address of the one before it, which relies on the members being declared
  // in the same order: browser, services, site.
  explicit Host(const std::string& location) : browser_(location), services_(&browser_), site_(&services_) {
    withSite_ = !location.empty();
  }
  // The body runs before the members are destroyed, so a control that releases its site during its
  // own teardown still finds the site alive.
  ~Host() {
    if (control_) control_->Release();
  }
  // A copy would point into the source's members and would release the same control twice.
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The control as a page's object element creates it.
  i32 Create(const GUID& clsid) {
    void* object = nullptr;
    const i32 rv = LoadOle32().CoCreateInstance(&clsid, nullptr, 1, &kIidDispatch, &object);
    if (rv != kComOk) return rv;
    // The reference from CoCreateInstance now belongs to the Host. It is stored before the next
    // check, so the destructor still releases the control if that check fails.
    control_ = static_cast<WinDispatch*>(object);
    void* ole = nullptr;
    if (control_->QueryInterface(&kIidOleObject, &ole) != kComOk) return kComNoInterface;
    // The site is set before Create returns, so the control has it from the first scripted call
    // on.
    if (withSite_) static_cast<WinOleObject*>(ole)->SetClientSite(&site_);
    static_cast<WinOleObject*>(ole)->Release();
    return kComOk;
  }
  // Returns the count left after the Host's own reference is dropped; 0 also results when no
  // control is held. Clearing the pointer stops the destructor releasing again, and IdOf and Call
  // need a new Create afterwards.
  u32 ReleaseControl() {
    const u32 left = control_ ? control_->Release() : 0;
    control_ = nullptr;
    return left;
  }
  WinDispatch* Control() { return control_; }

  i32 IdOf(const std::string& name) {
    char16_t* names[1] = {Bstr(name)};
    i32 id = 0;
    const GUID null{};
    control_->GetIDsOfNames(&null, names, 1, 1033, &id);
    LoadOleAut32().SysFreeString(names[0]);
    return id;
  }
  // A call by name with the arguments in order, as script makes it; the
  // arguments' strings are freed.
  i32 Call(const std::string& member, u16 flags, std::vector<WinVariant> arguments, WinVariant* result) {
    // Invoke expects arguments last first: a list and an index arrive as index, then list. The
    // copy shares the string pointers with the original vector, so only the copy is cleared below.
    std::vector<WinVariant> reversed(arguments.rbegin(), arguments.rend());
    i32 named = kDispidPropertyPut;
    WinDispParams params{reversed.data(), &named, static_cast<u32>(reversed.size()), 0};
    // A property put must name its new value with the put DISPID. Named arguments come first in
    // the array, so the count of 1 covers element 0; for other calls the count stays 0 and the id
    // is ignored.
    if (flags & kDispatchPropertyPut) params.namedCount = 1;
    const GUID null{};
    u32 error = 0;
    const i32 rv = control_->Invoke(IdOf(member), &null, 1033, flags, &params, result, nullptr, &error);
    // Runs whether or not the call succeeded, since the callee does not own its arguments.
    for (WinVariant& v : reversed) LoadOleAut32().VariantClear(&v);
    return rv;
  }
  std::string TextResult(const std::string& member, std::vector<WinVariant> arguments) {
    WinVariant result{};
    // Both flags are sent so that one helper serves methods and property reads alike.
    if (Call(member, kDispatchMethod | kDispatchPropertyGet, std::move(arguments), &result) != kComOk)
      return "(failed)";
    // The text is copied out before VariantClear frees the BSTR.
    const std::string text = result.vt == kVtBstr ? Text(result.bstrVal) : "(not a string)";
    LoadOleAut32().VariantClear(&result);
    return text;
  }
  std::string GetProperty(const std::string& name) { return TextResult("GetProperty", {StringArgument(name)}); }
  std::string EnumProperty(const std::string& list, const std::string& index) {
    return TextResult("EnumProperty", {StringArgument(list), StringArgument(index)});
  }
  // The call's status is dropped, so a test sees a refused value only by reading the property
  // back.
  void SetProperty(const std::string& name, const std::string& value) {
    Call("SetProperty", kDispatchMethod, {StringArgument(name), StringArgument(value)}, nullptr);
  }
  i32 Put(const std::string& property, const std::string& value) {
    return Call(property, kDispatchPropertyPut, {StringArgument(value)}, nullptr);
  }
  std::string Get(const std::string& property) { return TextResult(property, {}); }
  // Calls the control's scripted member of this name with the method name as its argument, not the
  // dispatch function directly. A failed call gives -1 and a result other than a 32-bit integer
  // gives -2.
  i32 Invoke(const std::string& method) {
    WinVariant result{};
    if (Call("Invoke", kDispatchMethod, {StringArgument(method)}, &result) != kComOk) return -1;
    return result.vt == kVtI4 ? result.lVal : -2;
  }

 private:
  // Keep this order: construction runs downwards and destruction upwards, so each borrowed pointer
  // outlives its user.
  Browser browser_;
  Services services_;
  ClientSite site_;
  bool withSite_ = true;
  WinDispatch* control_ = nullptr;
};

}  // namespace iehost
