/*
 * Offers the plug-in object to script hosts as an OLE automation control, converting texts between
 * UTF-16 BSTRs and UTF-8. Late-bound callers look a member up with GetIDsOfNames and call it
 * through Invoke, whose checks and dispatch in InvokeMember lead to the same Ctl, signature and
 * Forward methods. Before the plug-in is first read, written or run, EnsureSite works out the
 * page's site from the client site and hands it over. The host therefore has to call SetClientSite
 * before that first access: siteUrl_ keeps the outcome, found or not, and a later client site does
 * not change it.
 */
#include "browser/PluginCtl.h"

#include <cstdlib>
#include <cstring>

#include "browser/ComServer.h"
#include "browser/PluginExports.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/LoadOleAut32.h"

#define VEMOX_CTL_NAME(name) #name,
// The order matters: a property's DISPID is its index here plus one, so inserting or moving a name
// renumbers those behind it.
const char* const kPluginCtlProperties[kPluginCtlPropertyCount] = {VEMOX_PLUGIN_CTL_PROPERTIES(VEMOX_CTL_NAME)
                                                                       "Signature"};
#undef VEMOX_CTL_NAME

namespace {

constexpr GUID kIidNull = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// What CtlInvoke answers when the call never reaches the plug-in object: the name does not
// convert, there is no plug-in, or the site could not be recorded.
constexpr u32 kInvokeRefused = 6;
// Has to stay equal to the place of "Signature" in kPluginCtlProperties, counted from one, because
// InvokeMember tells this property from the others by the number alone.
constexpr i32 kSignatureId = 21;
constexpr u32 kMaxArguments = 64;
constexpr u32 kMaxName = 256;
// OLEMISC of the registered control.
constexpr u32 kMiscStatus = 0x20191;

bool Same(const GUID* a, const GUID& b) { return a && std::memcmp(a, &b, sizeof(GUID)) == 0; }

struct Method {
  const char* name;
  i32 id;
  u32 arguments;
};
// InvokeMember demands exactly the number of arguments given here. Arguments has room for two
// texts, so a method taking more needs larger arrays there.
constexpr Method kMethods[] = {
    {"GetProperty", kDispidGetProperty, 1},
    {"SetProperty", kDispidSetProperty, 2},
    {"EnumProperty", kDispidEnumProperty, 2},
    {"Invoke", kDispidInvoke, 1},
};

const Method* FindMethod(i32 id) {
  for (const Method& method : kMethods) {
    if (method.id == id) return &method;
  }
  return nullptr;
}

// The member's DISPID by name (ASCII case ignored), kDispidUnknown when
// none.
i32 MemberId(const char* name) {
  // Counting starts at 1 because automation reserves DISPID 0 for an object's default value.
  for (u32 i = 0; i < kPluginCtlPropertyCount; ++i) {
    if (StrCompareNoCase(name, kPluginCtlProperties[i]) == 0) return static_cast<i32>(i + 1);
  }
  for (const Method& method : kMethods) {
    if (StrCompareNoCase(name, method.name) == 0) return method.id;
  }
  return kDispidUnknown;
}

// The text of an argument: a BSTR (also by reference), nothing for
// VT_EMPTY, a number converted; `owned` holds what was converted.
i32 ArgumentText(const WinVariant& argument, char16_t** owned, const char16_t** text) {
  *owned = nullptr;
  *text = nullptr;
  const u16 type = argument.vt;
  if (type == kVtBstr) {
    *text = argument.bstrVal;
  } else if (type == (kVtBstr | kVtByRef)) {
    if (!argument.byref) return kComInvalidArgument;
    *text = *static_cast<char16_t* const*>(argument.byref);
  } else if (type == kVtEmpty) {
    return kComOk;
  } else if (type == kVtI4 || type == kVtUi4) {
    // The converted BSTR is not cleared here but handed out through `owned`, so a number 3 arrives
    // as the text "3" and the caller frees it.
    WinVariant converted;
    LoadOleAut32().VariantInit(&converted);
    const i32 rv = LoadOleAut32().VariantChangeType(&converted, &argument, 0, kVtBstr);
    if (rv != kComOk || converted.vt != kVtBstr) return kDispTypeMismatch;
    *owned = converted.bstrVal;
    *text = *owned;
  } else {
    // VT_RECORD (36) is the last plain type, VT_CLSID (72) the last of the
    // property-set types; flags beyond array and reference are not types.
    const u16 base = type & 0x0FFF;
    // A real type that cannot be used as text is a mismatch, anything else a bad type: VT_I2 (2)
    // gives kDispTypeMismatch, while 37 or 0x8008 gives kDispBadVarType.
    const bool known = (base <= 36 || (base >= 64 && base <= 72)) && (type & 0x8000) == 0;
    return known ? kDispTypeMismatch : kDispBadVarType;
  }
  if (*text && LoadOleAut32().SysStringLen(*text) > kPluginCtlMaxText) {
    // Only a converted number is owned; for the caller's own BSTR this frees null, which does
    // nothing. Clearing `owned` afterwards keeps the destructor of Arguments from freeing it
    // again.
    LoadOleAut32().SysFreeString(*owned);
    *owned = nullptr;
    *text = nullptr;
    return kComInvalidArgument;
  }
  return kComOk;
}

// The arguments of a member call as texts, in declaration order.
struct Arguments {
  // Holds only the texts made by conversion. Those in `text` may belong to the caller and must not
  // be freed; the destructor releases the owned ones on every way out of InvokeMember.
  char16_t* owned[2] = {};
  const char16_t* text[2] = {};
  ~Arguments() {
    for (char16_t* value : owned) LoadOleAut32().SysFreeString(value);
  }
};

}  // namespace

CPluginCtl* CPluginCtl::Create() { return new (std::nothrow) CPluginCtl; }

CPluginCtl::CPluginCtl() {
  ComModuleLock();
  // May yield null; the control then still lives, and its members answer with empty texts or
  // kInvokeRefused.
  plugin_ = PluginInitialize(nullptr, nullptr, nullptr, nullptr);
}

CPluginCtl::~CPluginCtl() {
  std::free(siteUrl_);
  if (site_) site_->Release();
  if (plugin_) PluginFinalize(plugin_);
  // Comes last, so that the module still counts this object while its site and plug-in are being
  // given back.
  ComModuleUnlock();
}

i32 CPluginCtl::QueryInterface(const GUID* iid, void** object) {
  if (!object) return kComPointer;
  *object = nullptr;
  // Each base class has its own pointer within the object, so the casts are needed. IUnknown is
  // always answered with the same one, as COM compares those pointers to tell whether two
  // interfaces belong to one object.
  if (Same(iid, kIidUnknown) || Same(iid, kIidDispatch) || Same(iid, kIidPluginCtl)) {
    *object = static_cast<WinPluginCtl*>(this);
  } else if (Same(iid, kIidOleObject)) {
    *object = static_cast<WinOleObject*>(this);
  } else if (Same(iid, kIidSupportErrorInfo)) {
    *object = static_cast<WinSupportErrorInfo*>(this);
  } else {
    return kComNoInterface;
  }
  AddRef();
  return kComOk;
}

u32 CPluginCtl::AddRef() { return __atomic_add_fetch(&references_, 1, __ATOMIC_ACQ_REL); }

u32 CPluginCtl::Release() {
  const u32 left = __atomic_sub_fetch(&references_, 1, __ATOMIC_ACQ_REL);
  if (left == 0) delete this;
  // The count is returned from the local copy because the object may be gone by now.
  return left;
}

i32 CPluginCtl::GetTypeInfoCount(u32* count) {
  // Zero tells the caller that there is no type information to ask for, leaving GetIDsOfNames as
  // the way to find members.
  if (!count) return kComPointer;
  *count = 0;
  return kComOk;
}

i32 CPluginCtl::GetTypeInfo(u32, u32, void** info) {
  if (!info) return kComPointer;
  *info = nullptr;
  return static_cast<i32>(0x8002802B);  // TYPE_E_ELEMENTNOTFOUND
}

i32 CPluginCtl::GetIDsOfNames(const GUID* iid, char16_t** names, u32 count, u32, i32* ids) {
  if (!Same(iid, kIidNull)) return kDispUnknownInterface;
  if (!names || !ids || count == 0) return kComInvalidArgument;
  // All ids are set before the lookup, so a failing call leaves none undefined. Only names[0], the
  // member, is ever resolved; further names would be parameters and make the call answer
  // kDispUnknownName even if the member was found.
  for (u32 i = 0; i < count; ++i) ids[i] = kDispidUnknown;
  const char16_t* wide = names[0];
  u32 length = 0;
  while (wide && wide[length] && length <= kMaxName) ++length;
  // The scan above stops at 257 characters, so a name of 256 still passes and a longer one is
  // never converted. A null name has length 0, converts to null and stays unknown.
  char* name = length <= kMaxName ? WideToText(wide) : nullptr;
  if (name) ids[0] = MemberId(name);
  std::free(name);
  // Parameters are not named here.
  return ids[0] == kDispidUnknown || count > 1 ? kDispUnknownName : kComOk;
}

i32 CPluginCtl::Invoke(i32 id, const GUID* iid, u32, u16 flags, WinDispParams* params, WinVariant* result,
                       WinExcepInfo* exception, u32* argumentError) {
  if (!Same(iid, kIidNull)) return kDispUnknownInterface;
  if (exception) std::memset(exception, 0, sizeof *exception);
  // Named arguments are part of the total count, so there can't be more of them than arguments.
  if (!params || (params->count && !params->arguments) ||
      (params->namedCount && (!params->namedIds || params->namedCount > params->count)))
    return kComInvalidArgument;
  if (params->count > kMaxArguments) return kDispBadParamCount;
  return InvokeMember(id, flags, params, result, argumentError);
}

i32 CPluginCtl::InvokeMember(i32 id, u16 flags, WinDispParams* params, WinVariant* result, u32* argumentError) {
  const bool put = (flags & (kDispatchPropertyPut | kDispatchPropertyPutRef)) != 0;
  const bool call = (flags & (kDispatchMethod | kDispatchPropertyGet)) != 0;
  Arguments arguments;
  u32 wanted = 0;
  const Method* method = FindMethod(id);
  if (id >= 1 && id <= static_cast<i32>(kPluginCtlPropertyCount)) {
    // Writing is tested first: flags holding both put and get count as a write. A property called
    // with the method flag alone is turned away.
    if (put) {
      if (params->count != 1) return kDispBadParamCount;
      // Automation passes the new value of a property as one argument named kDispidPropertyPut,
      // not as a positional one.
      if (params->namedCount != 1 || params->namedIds[0] != kDispidPropertyPut) return kDispParamNotFound;
      wanted = 1;
    } else if (flags & kDispatchPropertyGet) {
      if (params->namedCount) return kDispNoNamedArgs;
      if (params->count) return kDispBadParamCount;
    } else {
      return kDispMemberNotFound;
    }
  } else if (method) {
    // The property-get flag is accepted for a method too, since script hosts may set it on a call
    // whose result is used.
    if (put || !call) return kDispMemberNotFound;
    if (params->namedCount) return kDispNoNamedArgs;
    if (params->count != method->arguments) return kDispBadParamCount;
    wanted = method->arguments;
  } else {
    return kDispMemberNotFound;
  }
  // Arguments come last first.
  for (u32 i = 0; i < wanted; ++i) {
    // For SetProperty("Data", "x") the array holds "x" at 0 and "Data" at 1; i = 0 gives position
    // 2 - 1 - 0 = 1, the name.
    const u32 position = params->count - 1 - i;
    const i32 rv = ArgumentText(params->arguments[position], &arguments.owned[i], &arguments.text[i]);
    if (rv != kComOk) {
      // The caller expects the index within its own reversed array, so the position is reported
      // rather than the declaration order.
      if (argumentError) *argumentError = position;
      return rv;
    }
  }
  // Done only once the arguments have passed. Writes return without touching it again, so their
  // result stays VT_EMPTY.
  if (result) LoadOleAut32().VariantInit(result);
  char16_t* answer = nullptr;
  if (id >= 1 && id <= static_cast<i32>(kPluginCtlPropertyCount)) {
    if (put) {
      return id == kSignatureId ? put_Signature(const_cast<char16_t*>(arguments.text[0]))
                                : ForwardSetProperty(kPluginCtlProperties[id - 1], arguments.text[0]);
    }
    // Reading any other property by its DISPID leaves the answer null, which a BSTR caller sees as
    // an empty text. Values are read through the GetProperty method instead.
    if (id == kSignatureId) get_Signature(&answer);
  } else if (id == kDispidSetProperty) {
    return CtlSetProperty(const_cast<char16_t*>(arguments.text[0]), const_cast<char16_t*>(arguments.text[1]));
  } else if (id == kDispidInvoke) {
    i32 code = 0;
    CtlInvoke(const_cast<char16_t*>(arguments.text[0]), &code);
    // The call itself succeeds even when the method fails; the script learns of that only from
    // this number.
    if (result) {
      result->vt = kVtI4;
      result->lVal = code;
    }
    return kComOk;
  } else if (id == kDispidGetProperty) {
    CtlGetProperty(const_cast<char16_t*>(arguments.text[0]), &answer);
  } else {
    CtlEnumProperty(const_cast<char16_t*>(arguments.text[0]), const_cast<char16_t*>(arguments.text[1]), &answer);
  }
  // The BSTR passes to the caller along with the result. Without a result nobody else would free
  // it.
  if (result) {
    result->vt = kVtBstr;
    result->bstrVal = answer;
  } else {
    LoadOleAut32().SysFreeString(answer);
  }
  return kComOk;
}

i32 CPluginCtl::NotServed(void** out) {
  if (out) *out = nullptr;
  return kComNotImplemented;
}

i32 CPluginCtl::GetIgnored(char16_t** value) {
  if (!value) return kComPointer;
  *value = nullptr;
  return kComOk;
}

i32 CPluginCtl::get_Signature(char16_t** value) {
  if (!value) return kComPointer;
  return ForwardGetProperty("Signature", value);
}

// Accepts the write and drops the value, so that a page assigning it gets no script error.
i32 CPluginCtl::put_Signature(char16_t*) { return kComOk; }

i32 CPluginCtl::CtlGetProperty(char16_t* name, char16_t** value) {
  if (!value) return kComPointer;
  *value = nullptr;
  char* text = WideToText(name);
  // A name that does not convert leaves the value null and still reports success, as an unknown
  // answer does.
  if (text) ForwardGetProperty(text, value);
  std::free(text);
  return kComOk;
}

i32 CPluginCtl::CtlSetProperty(char16_t* name, char16_t* value) {
  char* text = WideToText(name);
  if (text) ForwardSetProperty(text, value);
  std::free(text);
  return kComOk;
}

i32 CPluginCtl::CtlEnumProperty(char16_t* name, char16_t* index, char16_t** value) {
  if (!value) return kComPointer;
  return ForwardEnumProperty(name, index, value);
}

i32 CPluginCtl::CtlInvoke(char16_t* name, i32* result) {
  if (!result) return kComPointer;
  *result = static_cast<i32>(kInvokeRefused);
  char* method = WideToText(name);
  // plugin_ is tested before EnsureSite, which hands it on without a check of its own; the Forward
  // methods keep the same order.
  if (method && plugin_ && EnsureSite()) *result = static_cast<i32>(PluginInvoke(plugin_, method));
  std::free(method);
  return kComOk;
}

i32 CPluginCtl::SetClientSite(WinOleClientSite* site) {
  // The new site is retained before the old one is released, so setting the same site again can't
  // destroy it in between.
  if (site) site->AddRef();
  if (site_) site_->Release();
  site_ = site;
  return kComOk;
}

i32 CPluginCtl::GetClientSite(WinOleClientSite** site) {
  if (!site) return kComPointer;
  *site = site_;
  // The caller receives a reference of its own and has to release it.
  if (site_) site_->AddRef();
  return kComOk;
}

i32 CPluginCtl::GetUserClassID(GUID* clsid) {
  if (!clsid) return kComPointer;
  *clsid = kClsidPluginCtl;
  return kComOk;
}

i32 CPluginCtl::Advise(void*, u32* connection) {
  if (connection) *connection = 0;
  return kComNotImplemented;
}

i32 CPluginCtl::GetMiscStatus(u32, u32* status) {
  if (!status) return kComPointer;
  *status = kMiscStatus;
  return kComOk;
}

i32 CPluginCtl::InterfaceSupportsErrorInfo(const GUID* iid) { return Same(iid, kIidPluginCtl) ? kComOk : kComFalse; }

i32 CPluginCtl::ForwardSetProperty(const char* name, const char16_t* value) {
  if (!plugin_) return kComOk;
  // A null string is the empty one; a text that does not convert is dropped
  // rather than written as empty.
  char* text = value && value[0] ? WideToText(value) : StrDuplicate("");
  if (text && EnsureSite()) PluginSetProperty(plugin_, name, text);
  std::free(text);
  return kComOk;
}

i32 CPluginCtl::ForwardGetProperty(const char* name, char16_t** value) {
  *value = nullptr;
  if (!ContextGet() || !plugin_ || !EnsureSite()) return kComOk;
  const char* answer = PluginGetProperty(plugin_, name);
  if (!answer) return kComOk;
  const char* compatibility = ComCompatibilityVersion();
  // Overwrites the front of an eight-character version with the compatibility version and keeps
  // the rest: "12345678" with "99" becomes "99345678". The buffer of nine takes the eight
  // characters and the terminator. An answer of another length is passed on unchanged.
  if (compatibility[0] && std::strcmp(name, "Version") == 0 && std::strlen(answer) == 8) {
    char version[9];
    std::memcpy(version, answer, sizeof version);
    std::memcpy(version, compatibility, std::strlen(compatibility));
    *value = TextToBstr(version);
    return kComOk;
  }
  *value = TextToBstr(answer);
  return kComOk;
}

i32 CPluginCtl::ForwardEnumProperty(const char16_t* name, const char16_t* index, char16_t** value) {
  *value = nullptr;
  if (!ContextGet() || !plugin_ || !EnsureSite()) return kComOk;
  char* list = WideToText(name);
  char* position = index && index[0] ? WideToText(index) : StrDuplicate("");
  const char* answer = list && position ? PluginEnumProperty(plugin_, list, position) : nullptr;
  // The answer belongs to the plug-in object until its next call, so the changes below are made on
  // a copy.
  char* item = answer ? StrDuplicate(answer) : nullptr;
  if (item && ComCompatibilityVersion()[0] && std::strcmp(list, "CertificateEx") == 0) ShortenCertificateItem(item);
  // The plug-in object may code its answers as "%XX". List items are decoded here, whereas
  // ForwardGetProperty passes property values on as they come.
  if (item && std::strchr(item, '%')) {
    char* decoded = nullptr;
    UrlDecodeEx(&decoded, item, true);
    std::free(item);
    item = decoded;
  }
  if (item) *value = TextToBstr(item);
  std::free(item);
  std::free(position);
  std::free(list);
  return kComOk;
}

bool CPluginCtl::EnsureSite() {
  if (siteUrl_) return true;
  char* url = nullptr;
  if (GetSiteUrl(&url)) {
    PluginSetVerifiedSite(plugin_, url);
    siteUrl_ = url;
  } else {
    // No rule admits a page whose address is unknown, and neither the page
    // nor its elements may name one later.
    PluginSetVerifiedSite(plugin_, nullptr);
    // Merely marks the lookup as done, so that it is not repeated; the plug-in was given null, not
    // this text. If the copy fails, siteUrl_ stays null, the access is refused and the next one
    // tries again.
    siteUrl_ = StrDuplicate("DUMMY");
  }
  return siteUrl_ != nullptr;
}

bool CPluginCtl::GetSiteUrl(char** url) {
  *url = nullptr;
  if (!site_) {
    TraceMessage("PluginCtl - Client site not available");
    return false;
  }
  void* object = nullptr;
  if (site_->QueryInterface(&kIidServiceProvider, &object) != kComOk || !object) return false;
  auto* services = static_cast<WinServiceProvider*>(object);
  void* top = nullptr;
  // Asks for the outermost browser, so a control within a frame is judged by the address of the
  // top page. Each interface is released as soon as the next one has been requested.
  const i32 rv = services->QueryService(&kSidTopLevelBrowser, &kIidServiceProvider, &top);
  services->Release();
  if (rv != kComOk || !top) return false;
  auto* browserServices = static_cast<WinServiceProvider*>(top);
  void* browser = nullptr;
  const i32 found = browserServices->QueryService(&kSidWebBrowserApp, &kIidWebBrowser2, &browser);
  browserServices->Release();
  if (found != kComOk || !browser) return false;
  char16_t* location = nullptr;
  const i32 read = static_cast<WinWebBrowser2*>(browser)->get_LocationURL(&location);
  static_cast<WinWebBrowser2*>(browser)->Release();
  // An overlong, unreadable or empty address counts as unknown, which makes EnsureSite pass on
  // null.
  char* text = read == kComOk && location && LoadOleAut32().SysStringLen(location) <= kPluginCtlMaxText
                   ? WideToText(location)
                   : nullptr;
  LoadOleAut32().SysFreeString(location);
  if (!text || !text[0]) {
    std::free(text);
    return false;
  }
  SiteOfUrl(text);
  *url = text;
  return true;
}

void CPluginCtl::SiteOfUrl(char* site) {
  if (!site) return;
  // A file address has no host to stand for its site, so its whole path is kept and only the query
  // is cut.
  if (StrCompareNoCaseN(site, "file://", 7) != 0) {
    char* scheme = std::strstr(site, "://");
    // Skips the three characters of "://", whose own slashes would otherwise be taken for the
    // start of the path. With a path of "/a/b?c=1" only the scheme and host remain.
    char* path = scheme ? std::strchr(scheme + 3, '/') : nullptr;
    if (path) *path = '\0';
  }
  if (char* query = std::strchr(site, '?')) *query = '\0';
}

char* CPluginCtl::CombineUrl(const char* base, const char* relative) {
  if (!relative) return nullptr;
  if (std::strstr(relative, "://") || !base) return StrDuplicate(relative);
  const char* slash = std::strrchr(base, '/');
  // Keeps the base up to and including its last slash: "a/b/c" keeps 4 characters and with "d"
  // gives "a/b/d". A base without a slash adds nothing.
  const size_t keep = slash ? static_cast<size_t>(slash - base + 1) : 0;
  const size_t length = std::strlen(relative);
  auto* url = static_cast<char*>(std::malloc(keep + length + 1));
  if (!url) return nullptr;
  std::memcpy(url, base, keep);
  std::memcpy(url + keep, relative, length + 1);
  return url;
}

void CPluginCtl::ShortenCertificateItem(char* item) {
  if (!item || !item[0]) return;
  // Starting at the second character leaves a leading ';' uncounted. The loop then passes six
  // separators to reach the field to be shortened; an item with fewer stays as it is.
  char* field = item + 1;
  for (int found = 0; found < 6; ++found) {
    field = std::strchr(field, ';');
    if (!field) return;
    ++field;
  }
  // Cuts that field and the following one at their first blank: "a;b;c;d;e;f;g h;i j;k" becomes
  // "a;b;c;d;e;f;g;i;k".
  for (int round = 0; round < 2 && field; ++round) {
    char* end = std::strchr(field, ';');
    if (!end) end = field + std::strlen(field);
    char* blank = static_cast<char*>(std::memchr(field, ' ', static_cast<size_t>(end - field)));
    if (blank) {
      const size_t length = std::strlen(item);
      const size_t removed = static_cast<size_t>(end - blank);
      // Moves the rest of the item, terminator included, over the removed part, and the next line
      // zeroes the bytes freed at the end. `field` lies before the cut and so stays valid for the
      // search below.
      std::memmove(blank, end, std::strlen(end) + 1);
      std::memset(item + length - removed, 0, removed);
    }
    field = std::strchr(field, ';');
    if (field) ++field;
  }
}

char* CPluginCtl::WideToText(const char16_t* text) {
  if (!text) return nullptr;
  char* out = nullptr;
  // A length of 0 is right for an empty text but means failure for any other, so the two are told
  // apart by the first character. The caller frees the result.
  if (WideToUtf8(text, &out) == 0 && text[0]) {
    std::free(out);
    return nullptr;
  }
  return out;
}

char16_t* CPluginCtl::TextToBstr(const char* text) {
  char16_t* wide = nullptr;
  if (Utf8ToWide(text, &wide) == 0 && text[0]) {
    std::free(wide);
    return nullptr;
  }
  // An empty text still becomes a real, empty BSTR; null is returned for a failed conversion. The
  // receiver frees it with SysFreeString.
  char16_t* bstr = LoadOleAut32().SysAllocString(wide ? wide : u"");
  std::free(wide);
  return bstr;
}
