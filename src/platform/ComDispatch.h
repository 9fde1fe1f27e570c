// The automation and OLE hosting interfaces that the library's scriptable
// control and the COM stand-in speak: IDispatch with its argument records,
// the client site and its service chain up to the browser's location, the
// control's own object interface, error information support and the
// component categories registrar. Tables are written from the interfaces'
// public contracts, in their order; members past what this system calls are
// left out where no caller needs the rest of a table.
#pragma once

#include <cstdint>

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/ComInterfaces.h"
#include "platform/Ole32.h"

// The codes have the top bit set and do not fit a positive i32, hence the cast from unsigned. The
// results are negative (this one is -2147418113), so a failure can be tested with < 0.
constexpr i32 kComUnexpected = static_cast<i32>(0x8000FFFF);
constexpr i32 kDispUnknownInterface = static_cast<i32>(0x80020001);
constexpr i32 kDispMemberNotFound = static_cast<i32>(0x80020003);
constexpr i32 kDispParamNotFound = static_cast<i32>(0x80020004);
constexpr i32 kDispTypeMismatch = static_cast<i32>(0x80020005);
constexpr i32 kDispUnknownName = static_cast<i32>(0x80020006);
constexpr i32 kDispNoNamedArgs = static_cast<i32>(0x80020007);
constexpr i32 kDispBadVarType = static_cast<i32>(0x80020008);
constexpr i32 kDispBadParamCount = static_cast<i32>(0x8002000E);
constexpr i32 kDispParamNotOptional = static_cast<i32>(0x8002000F);

// These are bits, not a sequence. A caller may combine them, as in method or property get: 1 | 2 =
// 3, so test them with & and not with ==.
constexpr u16 kDispatchMethod = 1;
constexpr u16 kDispatchPropertyGet = 2;
constexpr u16 kDispatchPropertyPut = 4;
constexpr u16 kDispatchPropertyPutRef = 8;
// The id GetIDsOfNames stores for a name it cannot resolve.
constexpr i32 kDispidUnknown = -1;
// Not a member's id: it goes into WinDispParams::namedIds to mark the argument that carries the
// new value of a property put.
constexpr i32 kDispidPropertyPut = -3;

constexpr u16 kVtNull = 1;
constexpr u16 kVtInt = 22;
// A flag added to a base type rather than a type of its own: an int by reference is 0x4000 | 22 =
// 0x4016. Mask it off before comparing the base type.
constexpr u16 kVtByRef = 0x4000;

constexpr GUID kIidDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidOleClientSite = {0x00000118, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidServiceProvider = {0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
constexpr GUID kIidSupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
constexpr GUID kIidWebBrowser2 = {0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
// A service id, meant for the first argument of QueryService; the interface wanted from that
// service is named separately by the second.
constexpr GUID kSidTopLevelBrowser = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};
// The web browser application service, named after its interface.
constexpr GUID kSidWebBrowserApp = {0x0002DF05, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kClsidStdComponentCategoriesMgr = {
    0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidCatRegister = {0x0002E012, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Arguments in reverse order; named ones first.
struct WinDispParams {
  // For a call f(a, b, c) without named arguments, arguments[0] is c and arguments[2] is a: the
  // argument at position p lies at count - 1 - p.
  WinVariant* arguments;
  // namedIds[i] belongs to arguments[i]. A property put has namedCount 1, namedIds[0] equal to
  // kDispidPropertyPut and the new value in arguments[0].
  i32* namedIds;
  // The total, named arguments included, so namedCount cannot exceed it; count - namedCount
  // arguments are positional.
  u32 count;
  u32 namedCount;
};
// Two 8-byte pointers and two 4-byte counts. The check stops a build with 4-byte pointers, where
// the record would have 16 bytes.
static_assert(sizeof(WinDispParams) == 24);

// Filled by Invoke when the member itself fails. The error is given in either code or scode, with
// the other left zero.
struct WinExcepInfo {
  u16 code;
  u16 reserved;
  char16_t* source;
  char16_t* description;
  char16_t* helpFile;
  u32 helpContext;
  void* reserved2;
  // When not null, the caller runs it on this record before reading the texts, which lets the
  // callee put off building them.
  i32 (*deferredFill)(WinExcepInfo*);
  i32 scode;
};

// Late-bound calls take two steps: GetIDsOfNames turns a name into an id, and Invoke runs the
// member with that id. The order of the virtual functions is the binary contract, so reordering or
// inserting one would send callers to the wrong function.
class WinDispatch : public WinUnknown {
 public:
  virtual i32 GetTypeInfoCount(u32* count) = 0;
  virtual i32 GetTypeInfo(u32 index, u32 locale, void** info) = 0;
  // names[0] is the member and the entries after it are names of its arguments; ids must have room
  // for count results.
  virtual i32 GetIDsOfNames(const GUID* iid, char16_t** names, u32 count, u32 locale, i32* ids) = 0;
  // For a bad argument, argumentError receives its index in params->arguments, which counts from
  // the last argument.
  virtual i32 Invoke(i32 id, const GUID* iid, u32 locale, u16 flags, WinDispParams* params, WinVariant* result,
                     WinExcepInfo* exception, u32* argumentError) = 0;

 protected:
  // Protected and not virtual: a virtual destructor would take up table slots and shift the
  // functions of every derived interface. It also keeps callers from deleting through the
  // interface; Release ends the object's life.
  ~WinDispatch() = default;
};

// Leads from one object to another that need not share its identity, unlike QueryInterface. A
// control can ask its client site for this interface and through it reach the browser.
class WinServiceProvider : public WinUnknown {
 public:
  virtual i32 QueryService(const GUID* service, const GUID* iid, void** object) = 0;

 protected:
  ~WinServiceProvider() = default;
};

class WinOleClientSite : public WinUnknown {
 public:
  virtual i32 SaveObject() = 0;
  virtual i32 GetMoniker(u32 assign, u32 which, void** moniker) = 0;
  virtual i32 GetContainer(void** container) = 0;
  virtual i32 ShowObject() = 0;
  virtual i32 OnShowWindow(i32 show) = 0;
  virtual i32 RequestNewObjectLayout() = 0;

 protected:
  ~WinOleClientSite() = default;
};

// The browser object as far as its location: the table of IWebBrowser up to
// get_Busy, which IWebBrowserApp and IWebBrowser2 extend.
class WinWebBrowser2 : public WinDispatch {
 public:
  // The unused members before get_LocationURL hold its place. With 3 slots from WinUnknown and 4
  // from WinDispatch, GoBack is slot 7 counted from zero and get_LocationURL slot 30, at byte 240
  // of an x64 table.
  virtual i32 GoBack() = 0;
  virtual i32 GoForward() = 0;
  virtual i32 GoHome() = 0;
  virtual i32 GoSearch() = 0;
  virtual i32 Navigate(char16_t* url, WinVariant* flags, WinVariant* frame, WinVariant* post, WinVariant* headers) = 0;
  virtual i32 Refresh() = 0;
  virtual i32 Refresh2(WinVariant* level) = 0;
  virtual i32 Stop() = 0;
  virtual i32 get_Application(void** out) = 0;
  virtual i32 get_Parent(void** out) = 0;
  virtual i32 get_Container(void** out) = 0;
  virtual i32 get_Document(void** out) = 0;
  // A 16-bit automation boolean, where true is -1; test it for nonzero, not for 1.
  virtual i32 get_TopLevelContainer(std::int16_t* out) = 0;
  virtual i32 get_Type(char16_t** out) = 0;
  virtual i32 get_Left(i32* out) = 0;
  virtual i32 put_Left(i32 value) = 0;
  virtual i32 get_Top(i32* out) = 0;
  virtual i32 put_Top(i32 value) = 0;
  virtual i32 get_Width(i32* out) = 0;
  virtual i32 put_Width(i32 value) = 0;
  virtual i32 get_Height(i32* out) = 0;
  virtual i32 put_Height(i32 value) = 0;
  virtual i32 get_LocationName(char16_t** out) = 0;
  // The string is allocated for the caller, who must free it as an automation string.
  virtual i32 get_LocationURL(char16_t** out) = 0;
  // Any further member has to be added after this one, in the interface's order.
  virtual i32 get_Busy(std::int16_t* out) = 0;

 protected:
  ~WinWebBrowser2() = default;
};

// The object's side of the hosting contract: the host passes its WinOleClientSite to
// SetClientSite, and passes null to withdraw it.
class WinOleObject : public WinUnknown {
 public:
  virtual i32 SetClientSite(WinOleClientSite* site) = 0;
  virtual i32 GetClientSite(WinOleClientSite** site) = 0;
  virtual i32 SetHostNames(const char16_t* application, const char16_t* object) = 0;
  virtual i32 Close(u32 option) = 0;
  virtual i32 SetMoniker(u32 which, void* moniker) = 0;
  virtual i32 GetMoniker(u32 assign, u32 which, void** moniker) = 0;
  virtual i32 InitFromData(void* data, i32 creation, u32 reserved) = 0;
  virtual i32 GetClipboardData(u32 reserved, void** data) = 0;
  virtual i32 DoVerb(i32 verb, void* message, WinOleClientSite* site, i32 index, void* parent, const void* rect) = 0;
  virtual i32 EnumVerbs(void** verbs) = 0;
  virtual i32 Update() = 0;
  virtual i32 IsUpToDate() = 0;
  virtual i32 GetUserClassID(GUID* clsid) = 0;
  virtual i32 GetUserType(u32 form, char16_t** type) = 0;
  virtual i32 SetExtent(u32 aspect, void* size) = 0;
  virtual i32 GetExtent(u32 aspect, void* size) = 0;
  virtual i32 Advise(void* sink, u32* connection) = 0;
  virtual i32 Unadvise(u32 connection) = 0;
  virtual i32 EnumAdvise(void** advise) = 0;
  virtual i32 GetMiscStatus(u32 aspect, u32* status) = 0;
  virtual i32 SetColorScheme(void* palette) = 0;

 protected:
  ~WinOleObject() = default;
};

class WinSupportErrorInfo : public WinUnknown {
 public:
  // Yes is kComOk and no is S_FALSE, which is not negative either, so compare with kComOk instead
  // of testing for failure.
  virtual i32 InterfaceSupportsErrorInfo(const GUID* iid) = 0;

 protected:
  ~WinSupportErrorInfo() = default;
};

// RegisterCategories walks an array of these, so the size is part of the contract: 16 + 4 + 256 =
// 276 bytes, without padding.
struct WinCategoryInfo {
  GUID category;
  u32 locale;
  char16_t description[128];
};

// Reached through QueryInterface with kIidCatRegister; PlatformCategoryRegistrar implements it.
class WinCatRegister : public WinUnknown {
 public:
  virtual i32 RegisterCategories(u32 count, const WinCategoryInfo* infos) = 0;
  virtual i32 UnRegisterCategories(u32 count, const GUID* categories) = 0;
  virtual i32 RegisterClassImplCategories(const GUID* clsid, u32 count, const GUID* categories) = 0;
  virtual i32 UnRegisterClassImplCategories(const GUID* clsid, u32 count, const GUID* categories) = 0;
  virtual i32 RegisterClassReqCategories(const GUID* clsid, u32 count, const GUID* categories) = 0;
  virtual i32 UnRegisterClassReqCategories(const GUID* clsid, u32 count, const GUID* categories) = 0;

 protected:
  ~WinCatRegister() = default;
};
