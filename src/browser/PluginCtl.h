// The scriptable control through which Internet Explorer pages and other
// COM clients use the plug-in object: the dual interface IPluginCtl (21
// string properties and GetProperty, SetProperty, EnumProperty, Invoke),
// an IDispatch over a member table that also stands for the type
// information, the client site of IOleObject, and error-information
// support. Every use is forwarded to the embedding interface's bodies;
// the page's site (scheme and host, a file's full URL) is taken once from
// the site's browser and handed to the plug-in object before any value.
// Drawing, persistence and in-place activation are not served.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/ComDispatch.h"

constexpr GUID kClsidPluginCtl = {0x7C3E91B4, 0x5D28, 0x4A6F, {0x8E, 0x13, 0x2B, 0x9F, 0x0C, 0x6D, 0x47, 0x18}};
// The older class id: the same control with the compatibility version on.
constexpr GUID kClsidPluginCtlCompatibility = {
    0x7C3E91B4, 0x5D28, 0x4A6F, {0x8E, 0x13, 0x2B, 0x9F, 0x0C, 0x6D, 0x47, 0x16}};
constexpr GUID kLibidPluginLib = {0xA4D20F63, 0x8C1B, 0x47E5, {0x9B, 0x06, 0xD1, 0x7E, 0x3A, 0x5C, 0x28, 0xF0}};
constexpr GUID kIidPluginCtl = {0x3F8B6C2E, 0x0A94, 0x4D71, {0xB5, 0xE8, 0x6C, 0x19, 0xD0, 0x4A, 0x7E, 0x35}};

constexpr u32 kPluginCtlPropertyCount = 21;
constexpr i32 kDispidGetProperty = 0x65;
constexpr i32 kDispidSetProperty = 0x66;
constexpr i32 kDispidEnumProperty = 0x67;
constexpr i32 kDispidInvoke = 0x6A;
// Longest text a caller may hand over, in UTF-16 units.
constexpr u32 kPluginCtlMaxText = 0x1000000;

// The properties of DISPIDs 1 to 20, which a script writes, in table order;
// Signature (21), which it reads, follows them.
#define VEMOX_PLUGIN_CTL_PROPERTIES(X)                                                                 \
  X(ExpectedVersion) X(MimeType) X(Format) X(FileName) X(WindowName) X(DataToBeSigned) X(DataURL)      \
  X(PostURL) X(SignReturnName) X(DataReturnName) X(VersionReturnName) X(Issuers) X(Subjects) X(ViewData) \
  X(Base64) X(URLEncode) X(IncludeRootCaCert) X(IncludeCaCert) X(DirectActivation) X(ShowDialog)

// The property names of DISPIDs 1 to 21, in table order.
extern const char* const kPluginCtlProperties[kPluginCtlPropertyCount];

// The dual interface's table after IDispatch. The methods that share a name
// with IDispatch's are named for their DISPID's member here.
class WinPluginCtl : public WinDispatch {
 public:
#define VEMOX_CTL_PURE(name)                   \
  virtual i32 get_##name(char16_t** value) = 0; \
  virtual i32 put_##name(char16_t* value) = 0;
  VEMOX_PLUGIN_CTL_PROPERTIES(VEMOX_CTL_PURE)
  VEMOX_CTL_PURE(Signature)
#undef VEMOX_CTL_PURE
  virtual i32 CtlGetProperty(char16_t* name, char16_t** value) = 0;
  virtual i32 CtlSetProperty(char16_t* name, char16_t* value) = 0;
  virtual i32 CtlEnumProperty(char16_t* name, char16_t* index, char16_t** value) = 0;
  virtual i32 CtlInvoke(char16_t* name, i32* result) = 0;

 protected:
  ~WinPluginCtl() = default;
};

class CPluginCtl final : public WinPluginCtl, public WinOleObject, public WinSupportErrorInfo {
 public:
  // A new control with one reference; it keeps the module loaded.
  static CPluginCtl* Create();
  CPluginCtl(const CPluginCtl&) = delete;
  CPluginCtl& operator=(const CPluginCtl&) = delete;

  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;

  // IDispatch: no type information object; the member table answers.
  i32 GetTypeInfoCount(u32* count) override;
  i32 GetTypeInfo(u32 index, u32 locale, void** info) override;
  i32 GetIDsOfNames(const GUID* iid, char16_t** names, u32 count, u32 locale, i32* ids) override;
  i32 Invoke(i32 id, const GUID* iid, u32 locale, u16 flags, WinDispParams* params, WinVariant* result,
             WinExcepInfo* exception, u32* argumentError) override;

#define VEMOX_CTL_FORWARD(name)                                           \
  i32 get_##name(char16_t** value) override { return GetIgnored(value); } \
  i32 put_##name(char16_t* value) override { return ForwardSetProperty(#name, value); }
  VEMOX_PLUGIN_CTL_PROPERTIES(VEMOX_CTL_FORWARD)
#undef VEMOX_CTL_FORWARD
  // Signature is the one property a script reads.
  i32 get_Signature(char16_t** value) override;
  i32 put_Signature(char16_t* value) override;
  i32 CtlGetProperty(char16_t* name, char16_t** value) override;
  i32 CtlSetProperty(char16_t* name, char16_t* value) override;
  i32 CtlEnumProperty(char16_t* name, char16_t* index, char16_t** value) override;
  i32 CtlInvoke(char16_t* name, i32* result) override;

  // IOleObject: the client site; the rest is not served.
  i32 SetClientSite(WinOleClientSite* site) override;
  i32 GetClientSite(WinOleClientSite** site) override;
  i32 SetHostNames(const char16_t*, const char16_t*) override { return kComOk; }
  i32 Close(u32) override { return kComOk; }
  i32 SetMoniker(u32, void*) override { return kComNotImplemented; }
  i32 GetMoniker(u32, u32, void** moniker) override { return NotServed(moniker); }
  i32 InitFromData(void*, i32, u32) override { return kComNotImplemented; }
  i32 GetClipboardData(u32, void** data) override { return NotServed(data); }
  i32 DoVerb(i32, void*, WinOleClientSite*, i32, void*, const void*) override { return kComNotImplemented; }
  i32 EnumVerbs(void** verbs) override { return NotServed(verbs); }
  i32 Update() override { return kComOk; }
  i32 IsUpToDate() override { return kComOk; }
  i32 GetUserClassID(GUID* clsid) override;
  i32 GetUserType(u32, char16_t** type) override { return NotServed(reinterpret_cast<void**>(type)); }
  i32 SetExtent(u32, void*) override { return kComNotImplemented; }
  i32 GetExtent(u32, void*) override { return kComNotImplemented; }
  i32 Advise(void*, u32* connection) override;
  i32 Unadvise(u32) override { return kComNotImplemented; }
  i32 EnumAdvise(void** advise) override { return NotServed(advise); }
  i32 GetMiscStatus(u32 aspect, u32* status) override;
  i32 SetColorScheme(void*) override { return kComNotImplemented; }

  // Only the dual interface supports error information.
  i32 InterfaceSupportsErrorInfo(const GUID* iid) override;

  // A page's location cut to its site, in place: behind the host unless it
  // is a file, and before any query.
  static void SiteOfUrl(char* url);
  // A page-relative address against its base.
  static char* CombineUrl(const char* base, const char* relative);
  // The compatibility form of an enumerated "CertificateEx" item, in place.
  static void ShortenCertificateItem(char* item);

 private:
  CPluginCtl();
  ~CPluginCtl();

  static i32 NotServed(void** out);
  static i32 GetIgnored(char16_t** value);
  i32 ForwardSetProperty(const char* name, const char16_t* value);
  i32 ForwardGetProperty(const char* name, char16_t** value);
  i32 ForwardEnumProperty(const char16_t* name, const char16_t* index, char16_t** value);
  bool EnsureSite();
  bool GetSiteUrl(char** url);
  // UTF-8 of a UTF-16 text, null for null or on failure (std::free).
  static char* WideToText(const char16_t* text);
  static char16_t* TextToBstr(const char* text);
  i32 InvokeMember(i32 id, u16 flags, WinDispParams* params, WinVariant* result, u32* argumentError);

  u32 references_ = 1;
  void* plugin_ = nullptr;
  char* siteUrl_ = nullptr;
  WinOleClientSite* site_ = nullptr;
};
