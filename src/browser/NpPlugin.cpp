// The NPAPI face: the NP_ exports, the plug-in callbacks the browser calls
// for each instance, and the scriptable class of the instances' objects.
// Each instance node is the NPObject the browser sees; the nodes form a
// list so that an object the browser hands back is checked before use.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "browser/NpPluginObject.h"
#include "browser/NpapiTypes.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/HelperText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"

#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Written to the table's version field with the major number in the high byte and the minor in the
// low one, so 23 reads as 0.23.
constexpr uint16_t kPluginApiVersion = 23;
// The browser minor version from which objects are made and released through the browser's
// createobject and releaseobject. Below it this code builds and deletes the nodes itself.
constexpr uint16_t kMinorCreateObject = 14;
constexpr int32_t kWriteReadyBytes = 0x100000;

// One entry of the instance list. The header must stay the first member: the browser is handed its
// address, and FindInstanceObject and ReleaseInstanceObject compare that same address with the
// node's own. The node owns its object, and both are freed together.
struct InstanceNode {
  NPObject header;  // written by the browser
  CNpPluginObject* object;
  InstanceNode* next;
};

// Fixed text buffers filled by LoadPluginInfo. The browser receives pointers straight into them,
// so they have to outlive the call that returns them.
struct PluginInfo {
  char name[32];
  char description[64];
  char version[16];
  char mime[128];
};

// The browser calls every entry on its plug-in thread; the lock keeps a
// second thread of a host from tearing the list.
std::recursive_mutex g_lock;
PluginInfo g_info;
NPNetscapeFuncs* g_browser = nullptr;
// The table the browser passed to NP_GetEntryPoints, kept so that NP_Initialize can add the
// callbacks that depend on the browser's version.
NPPluginFuncs* g_plugin = nullptr;
// Head of the list; new nodes go to the front. Read or change it only with g_lock held.
InstanceNode* g_instances = nullptr;

// The values index both kMethodNames and g_methods, so the order here must match the order of the
// names. kMethodCount stays last because it sizes both arrays.
enum Method { kGetProperty, kSetProperty, kEnumProperty, kInvoke, kSign, kMethodCount };
const char* kMethodNames[kMethodCount] = {"GetProperty", "SetProperty", "EnumProperty", "Invoke", "Sign"};
NPIdentifier g_methods[kMethodCount] = {};
// Null until EnsureIdentifiers has run and again after NP_Shutdown. Comparisons therefore reject a
// null name first, or it would match an unset identifier.
NPIdentifier g_version = nullptr;
bool g_identifiers = false;

// A null text empties the field. The limit passed on is one less than the field's size, for
// example 31 for the 32-byte name.
void Copy(char* field, u32 size, const char* text) { StrCopyN(field, text ? text : "", size - 1); }

// Fills g_info from the configuration first and then puts defaults into whatever is still empty.
// The exports and NppGetValueEntry call it before they read g_info, so the browser may ask in any
// order, even before NP_Initialize.
void LoadPluginInfo() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  ContextEnsure(false);
  // The name doubles as the "already loaded" mark. If no name could be found, it stays empty and
  // the next call tries again.
  if (g_info.name[0]) return;
  GetConfigString("Plugin", "Name", g_info.name, sizeof g_info.name, false);
  GetConfigString("Plugin", "Description", g_info.description, sizeof g_info.description, false);
  GetConfigString("Plugin", "Version", g_info.version, sizeof g_info.version, false);
  GetConfigString("Plugin", "MimeType", g_info.mime, sizeof g_info.mime, false);
  const ProcessContext* context = ContextGet();
  if (!g_info.name[0] && context) Copy(g_info.name, sizeof g_info.name, context->productName);
  // Has to follow the name's own default, because the description falls back to whatever name was
  // settled on.
  if (!g_info.description[0]) Copy(g_info.description, sizeof g_info.description, g_info.name);
  if (!g_info.version[0]) HelperFormatVersion(3, true, g_info.version, sizeof g_info.version);
  if (!g_info.mime[0] && context) {
    // The form is type, file extensions and description, parted by colons. A key "demo" with
    // product name "Demo" gives "application/x-demo:*:Demo".
    const std::string mime = std::string("application/x-") + context->key + ":*:" + context->productName;
    Copy(g_info.mime, sizeof g_info.mime, mime.c_str());
  }
}

// Asks the browser once for the identifiers of "version" and the method names, so that later calls
// compare pointers instead of text. It runs before a node is created. If the browser lacks the
// functions it leaves the identifiers null, and then no method or property name matches.
void EnsureIdentifiers() {
  if (g_identifiers || !g_browser || !g_browser->getstringidentifier || !g_browser->getstringidentifiers) return;
  g_version = g_browser->getstringidentifier("version");
  g_browser->getstringidentifiers(kMethodNames, kMethodCount, g_methods);
  g_identifiers = true;
}

// Declared early to break a cycle: NewInstanceObject needs the class table, whose ClassAllocate
// entry calls NewInstanceObject.
NPClass* PluginClass();

// Builds the node and its object and links them only when both exist, so a failure returns null
// and leaves the list as it was. The caller must hold g_lock. ClassAllocate uses it when the
// browser creates the object, and NppNewInstance calls it directly for older browsers.
InstanceNode* NewInstanceObject(NPP instance) {
  InstanceNode* node = new (std::nothrow) InstanceNode{};
  if (!node) return nullptr;
  node->object = new (std::nothrow) CNpPluginObject(instance, g_browser);
  if (!node->object) {
    delete node;
    return nullptr;
  }
  node->header._class = PluginClass();
  // The one reference stands for the instance itself and is given back in NppDestroyInstance. For
  // a browser without createobject nothing else sets up the class and count.
  node->header.referenceCount = 1;
  node->next = g_instances;
  g_instances = node;
  return node;
}

// Compares addresses only and never reads through the pointer it is given, so a null, foreign or
// already released pointer simply yields null.
CNpPluginObject* FindInstanceObject(const void* node) {
  for (InstanceNode* each = g_instances; each; each = each->next) {
    if (each == node) return each->object;
  }
  return nullptr;
}

// Walks with a pointer to the link rather than to the node, so removing the head needs no special
// case. A pointer that is not in the list is ignored. Unlinking comes before the deletes, as the
// next link is read from the node.
void ReleaseInstanceObject(const void* node) {
  for (InstanceNode** at = &g_instances; *at; at = &(*at)->next) {
    if (*at == node) {
      InstanceNode* found = *at;
      *at = found->next;
      delete found->object;
      delete found;
      return;
    }
  }
}

// Tests the low byte of the browser's version, its minor number: version 27 passes for 14, version
// 13 does not. Without a browser table the answer is false, which selects the paths that do
// without createobject.
bool Browser(uint16_t minor) { return g_browser && (g_browser->version & 0xFF) >= minor; }

// A new NPString result; false when memory fails.
bool StringResult(const char* text, NPVariant* result) {
  // A null text, such as an object's null answer for a property, ends here, and the script call
  // then fails instead of returning an empty string.
  if (!text || !result || !g_browser || !g_browser->memalloc) return false;
  const u32 length = static_cast<u32>(std::strlen(text));
  // The copy must come from the browser's allocator, since the browser frees the result. "abc"
  // takes 4 bytes with its terminator, while the length reported below is 3.
  char* copy = static_cast<char*>(g_browser->memalloc(length + 1));
  if (!copy) return false;
  std::memcpy(copy, text, length + 1);
  result->type = NPVariantType_String;
  result->value.stringValue.UTF8Characters = copy;
  result->value.stringValue.UTF8Length = length;
  return true;
}

// ---- the scriptable class ---------------------------------------------------------

NPObject* ClassAllocate(NPP instance, NPClass*) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  TraceMessage("PluginObject - Allocate ...");
  EnsureIdentifiers();
  InstanceNode* node = NewInstanceObject(instance);
  TraceMessage("PluginObject - Allocate ... %s", node ? "OK" : "FAILED");
  return node ? &node->header : nullptr;
}

// Called by the browser when the last reference is dropped, which can be inside the releaseobject
// call of NppDestroyInstance or later, if a script still held one.
void ClassDeallocate(NPObject* object) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  TraceMessage("PluginObject - Deallocate ...");
  ReleaseInstanceObject(object);
  TraceMessage("PluginObject - Deallocate ... DONE");
}

void ClassInvalidate(NPObject*) {}

bool IsMethod(NPIdentifier name) {
  if (!name) return false;
  for (NPIdentifier each : g_methods) {
    if (each == name) return true;
  }
  return false;
}

bool ClassHasMethod(NPObject*, NPIdentifier name) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return IsMethod(name);
}

// Looks up the object, turns up to two arguments into text and dispatches on the identifier. An
// unknown object, a null name or result, or an unlisted method returns false.
bool ClassInvoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  TraceMessage("PluginObject - Call ...");
  CNpPluginObject* object = FindInstanceObject(npobj);
  bool ok = false;
  if (object && result && name) {
    // Missing arguments become empty strings, so the branches below cannot tell an omitted
    // argument from an empty one. Arguments beyond the second are ignored.
    const std::string first = count >= 1 && args ? NpVariantToText(&args[0]) : std::string();
    const std::string second = count >= 2 && args ? NpVariantToText(&args[1]) : std::string();
    if (name == g_methods[kGetProperty]) {
      ok = StringResult(object->GetProperty(first.c_str()), result);
    } else if (name == g_methods[kSetProperty]) {
      object->SetProperty(first.c_str(), second.c_str());
      result->type = NPVariantType_Void;
      ok = true;
    } else if (name == g_methods[kEnumProperty]) {
      // Needs a non-empty second argument, the index; otherwise the call fails without asking the
      // object.
      ok = !second.empty() && StringResult(object->EnumProperty(first.c_str(), second.c_str()), result);
    } else if (name == g_methods[kInvoke] || name == g_methods[kSign]) {
      // Calling Sign is the same as calling Invoke with "Sign" as its first argument. Any
      // arguments given to Sign itself are not used.
      const u32 code = object->Invoke(name == g_methods[kSign] ? "Sign" : first.c_str());
      result->type = NPVariantType_Int32;
      // The object's code is handed to the script as a number and the call counts as successful
      // whatever the code is. Script integers are signed, so 0x80000001 arrives as -2147483647.
      result->value.intValue = static_cast<int32_t>(code);
      ok = true;
    }
  }
  TraceMessage("PluginObject - Call ... %s", ok ? "OK" : "FAILED");
  return ok;
}

bool ClassInvokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }

bool ClassHasProperty(NPObject*, NPIdentifier name) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return name && name == g_version;
}

// Serves the single readable property, "version", by asking the object for it. The other names are
// refused, in step with ClassHasProperty.
bool ClassGetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  CNpPluginObject* object = FindInstanceObject(npobj);
  if (!object || !name || name != g_version) return false;
  return StringResult(object->GetProperty("version"), result);
}

bool ClassSetProperty(NPObject*, NPIdentifier, const NPVariant*) { return false; }

// Filled by position, so the order must follow the fields of NPClass. The last three slots, for
// removing, enumerating and constructing, are null because this class does not offer them.
NPClass g_class = {kNpClassStructVersion, ClassAllocate,      ClassDeallocate,  ClassInvalidate, ClassHasMethod,
                   ClassInvoke,           ClassInvokeDefault, ClassHasProperty, ClassGetProperty, ClassSetProperty,
                   nullptr,               nullptr,            nullptr};

NPClass* PluginClass() { return &g_class; }

// ---- the plug-in callbacks ------------------------------------------------------

NPError Result(const char* name, NPError code) {
  TraceMessage("%s ... (%u)", name, static_cast<unsigned>(code));
  return code;
}

// Creates the instance's object, stores it in pdata and then passes the element's attributes to it
// as properties. Later callbacks find the object again through pdata.
NPError NppNewInstance(const char*, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  TraceMessage("NPP_New ...");
  if (!instance) return Result("NPP_New", kNpErrInvalidInstance);
  NPObject* created = nullptr;
  if (!Browser(kMinorCreateObject)) {
    EnsureIdentifiers();
    InstanceNode* node = NewInstanceObject(instance);
    created = node ? &node->header : nullptr;
  } else if (g_browser->createobject) {
    // The browser calls back into ClassAllocate here, which adds the node to the list before this
    // returns.
    created = g_browser->createobject(instance, &g_class);
  }
  // Accepts only a pointer that is in the list, so the lookup of the object further down cannot
  // come back null.
  if (!created || !FindInstanceObject(created)) return Result("NPP_New", kNpErrOutOfMemory);
  const char* agent = g_browser && g_browser->uagent ? g_browser->uagent(instance) : nullptr;
  TraceMessage("NPP - Agent '%s'", agent ? agent : "");
  instance->pdata = created;
  CNpPluginObject* object = FindInstanceObject(created);
  // Null arrays or a count of zero give no rounds, and a pair with a null name or value is
  // skipped. The first pair that is passed on also makes the object settle its site.
  for (int16_t i = 0; argn && argv && i < argc; ++i) {
    if (argn[i] && argv[i]) object->SetProperty(argn[i], argv[i]);
  }
  return Result("NPP_New", kNpErrNone);
}

// The counterpart of NppNewInstance. Without createobject the node is deleted here. Otherwise the
// creation reference goes back to the browser, which runs ClassDeallocate once the count reaches
// zero, so a node may stay listed while a script still refers to it.
NPError NppDestroyInstance(NPP instance, NPSavedData**) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  TraceMessage("NPP_Destroy ...");
  if (!instance) return Result("NPP_Destroy", kNpErrInvalidInstance);
  if (!Browser(kMinorCreateObject)) {
    ReleaseInstanceObject(instance->pdata);
  } else if (instance->pdata && FindInstanceObject(instance->pdata) && g_browser->releaseobject) {
    g_browser->releaseobject(static_cast<NPObject*>(instance->pdata));
  }
  // Cleared so that later callbacks for this instance no longer find an object.
  instance->pdata = nullptr;
  return Result("NPP_Destroy", kNpErrNone);
}

NPError NppSetWindowEntry(NPP instance, NPWindow* window) {
  TraceMessage("NPP_SetWindow ...");
  // The instance is tested first, so with both pointers null the answer is the invalid-instance
  // code and not the generic one.
  return Result("NPP_SetWindow", !instance ? kNpErrInvalidInstance : !window ? kNpErrGeneric : kNpErrNone);
}

NPError NppNewStreamEntry(NPP instance, const char*, NPStream*, NPBool, uint16_t*) {
  TraceMessage("NPP_NewStream ...");
  return Result("NPP_NewStream", instance ? kNpErrNone : kNpErrInvalidInstance);
}

NPError NppDestroyStreamEntry(NPP instance, NPStream*, NPError) {
  TraceMessage("NPP_DestroyStream ...");
  return Result("NPP_DestroyStream", instance ? kNpErrNone : kNpErrInvalidInstance);
}

void NppStreamAsFileEntry(NPP, NPStream*, const char*) {
  TraceMessage("NPP_StreamAsFile ...");
  Result("NPP_StreamAsFile", kNpErrNone);
}

int32_t NppWriteReadyEntry(NPP instance, NPStream*) {
  TraceMessage("NPP_WriteReady ...");
  const int32_t answer = instance ? kWriteReadyBytes : kNpErrInvalidInstance;
  TraceMessage("NPP_WriteReady ... (%u)", static_cast<unsigned>(answer));
  return answer;
}

int32_t NppWriteEntry(NPP instance, NPStream*, int32_t, int32_t, void*) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  TraceMessage("NPP_Write ...");
  if (!instance) return Result("NPP_Write", kNpErrInvalidInstance);
  // The object takes no stream data.
  return Result("NPP_Write", FindInstanceObject(instance->pdata) ? kNpErrOutOfMemory : kNpErrNone);
}

void NppPrintEntry(NPP, NPPrint*) {
  TraceMessage("NPP_Print ...");
  Result("NPP_Print", kNpErrNone);
}

int16_t NppHandleEventEntry(NPP, void*) {
  TraceMessage("NPP_HandleEvent ...");
  // 0 tells the browser that the event was not handled.
  return Result("NPP_HandleEvent", 0);
}

void NppUrlNotifyEntry(NPP instance, const char*, NPError, void*) {
  TraceMessage("NPP_URLNotify ...");
  Result("NPP_URLNotify", instance ? kNpErrNone : kNpErrInvalidInstance);
}

// Gives the trace text for a variable number; the position in the table is the number itself. The
// null entries and numbers past the end come out as "Unknown".
const char* VariableName(int variable) {
  static const char* const kNames[] = {nullptr,
                                       "PluginNameString",
                                       "PluginDescriptionString",
                                       "PluginWindowBool",
                                       "PluginTransparentBool",
                                       "JavaClass",
                                       "PluginWindowSize",
                                       "PluginTimerInterval",
                                       nullptr,
                                       nullptr,
                                       "PluginScriptableInstance",
                                       "PluginScriptableIID",
                                       "NPPVjavascriptPushCallerBool",
                                       "PluginKeepLibraryInMemory",
                                       "PluginNeedsXEmbed",
                                       "PluginScriptableNPObject",
                                       "NPPVformValue",
                                       "PluginUrlRequestsDisplayedBool",
                                       "PluginWantsAllNetworkStreams"};
  // Only the low 16 bits select the variable, as in NppGetValueEntry, so 0x1000000F and 15 both
  // mean "PluginScriptableNPObject".
  const int index = variable & 0xFFFF;
  const char* name = index < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[index] : nullptr;
  return name ? name : "Unknown";
}

// Answers both the instance callback and the NP_GetValue export. Variables 1, 2 and 14 work
// without an instance; 15 needs one. Unlisted numbers keep the generic error set below and leave
// the output untouched.
NPError NppGetValueEntry(NPP instance, int variable, void* value) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  LoadPluginInfo();
  const char* name = VariableName(variable);
  TraceMessage("NPP_GetValue '%s' ...", name);
  NPError code = kNpErrGeneric;
  switch (variable & 0xFFFF) {
    case 1:
      // Hands out a pointer into g_info and not a copy, so the caller must not free it.
      if (value) *static_cast<const char**>(value) = g_info.name;
      TraceMessage("NPP - Name: '%s'", g_info.name);
      code = value ? kNpErrNone : kNpErrInvalidParam;
      break;
    case 2:
      if (value) *static_cast<const char**>(value) = g_info.description;
      TraceMessage("NPP - Description: '%s'", g_info.description);
      code = value ? kNpErrNone : kNpErrInvalidParam;
      break;
    // "PluginNeedsXEmbed" in the table above: the answer is yes, written as a single NPBool byte.
    case 14:
      if (value) *static_cast<NPBool*>(value) = 1;
      code = value ? kNpErrNone : kNpErrInvalidParam;
      break;
    case 15:
      // Set first, so that a missing instance, a missing output pointer or an object no longer in
      // the list all end with the same code.
      code = kNpErrInvalidParam;
      if (instance && value && FindInstanceObject(instance->pdata)) {
        NPObject* object = static_cast<NPObject*>(instance->pdata);
        // The caller receives a reference of its own and releases it later. Without this the
        // browser's release would use up the instance's creation reference and free the node too
        // early.
        if (g_browser && g_browser->retainobject) g_browser->retainobject(object);
        *static_cast<NPObject**>(value) = object;
        code = kNpErrNone;
      }
      break;
    default:
      break;
  }
  TraceMessage("NPP_GetValue '%s' ... (%d)", name, static_cast<int>(code));
  return code;
}

NPError NppSetValueEntry(NPP instance, int variable, void*) {
  TraceMessage("NPP_SetValue %u ...", static_cast<unsigned>(variable));
  const NPError code = instance ? kNpErrNone : kNpErrInvalidInstance;
  TraceMessage("NPP_SetValue %u ... (%u)", static_cast<unsigned>(variable), static_cast<unsigned>(code));
  return code;
}

NPBool NppGotFocusEntry(NPP, int) {
  TraceMessage("NPP_GotFocus ...");
  TraceMessage("NPP_GotFocus ... (%s)", "true");
  return 1;
}

void NppLostFocusEntry(NPP) {
  TraceMessage("NPP_LostFocus ...");
  TraceMessage("NPP_LostFocus ... DONE");
}

void NppUrlRedirectNotifyEntry(NPP, const char*, int32_t, void*) {
  TraceMessage("NPP_URLRedirectNotify ...");
  TraceMessage("NPP_URLRedirectNotify ... DONE");
}

NPError NppClearSiteDataEntry(const char*, uint64_t, uint64_t) {
  TraceMessage("NPP_ClearSiteData ...");
  return Result("NPP_ClearSiteData", kNpErrNone);
}

char** NppGetSitesWithDataEntry() {
  TraceMessage("NPP_GetSitesWithData ...");
  TraceMessage("NPP_GetSitesWithData ... (null)");
  return nullptr;
}

void NppDidCompositeEntry(NPP) {
  TraceMessage("NPP_DidComposite ...");
  TraceMessage("NPP_DidComposite ... done)");
}

}  // namespace

// ---- the exports -------------------------------------------------------------------

VEMOX_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* table) {
  if (!table) return kNpErrInvalidFunctableError;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  table->version = kPluginApiVersion;
  table->newp = NppNewInstance;
  table->destroy = NppDestroyInstance;
  table->setwindow = NppSetWindowEntry;
  table->newstream = NppNewStreamEntry;
  table->destroystream = NppDestroyStreamEntry;
  table->asfile = NppStreamAsFileEntry;
  table->writeready = NppWriteReadyEntry;
  table->write = NppWriteEntry;
  table->print = NppPrintEntry;
  table->event = NppHandleEventEntry;
  table->getvalue = NppGetValueEntry;
  table->setvalue = NppSetValueEntry;
  g_plugin = table;
  return kNpErrNone;
}

VEMOX_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser) {
  if (!browser) return kNpErrInvalidFunctableError;
  // The high byte is the major version; only major 0 is accepted. The check comes before g_browser
  // is stored, so a refused browser leaves the state unchanged.
  if ((browser->version >> 8) > 0) return kNpErrIncompatibleVersion;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  g_browser = browser;
  const unsigned minor = browser->version & 0xFF;
  // Each group is added only if the browser's minor version knows it. Minor 26, for instance, gets
  // the URL notification, focus and redirect callbacks but not the three that need 27.
  if (g_plugin) {
    if (minor >= 9) g_plugin->urlnotify = NppUrlNotifyEntry;
    if (minor >= 25) {
      g_plugin->gotfocus = NppGotFocusEntry;
      g_plugin->lostfocus = NppLostFocusEntry;
    }
    if (minor >= 26) g_plugin->urlredirectnotify = NppUrlRedirectNotifyEntry;
    if (minor >= 27) {
      g_plugin->clearsitedata = NppClearSiteDataEntry;
      g_plugin->getsiteswithdata = NppGetSitesWithDataEntry;
      g_plugin->didComposite = NppDidCompositeEntry;
    }
  }
  TraceMessage("NPP_Initialize ...");
  TraceMessage("NPP - Plugin version %u.%.2u", 0u, static_cast<unsigned>(kPluginApiVersion));
  TraceMessage("NPP - Navigator version %u.%.2u", static_cast<unsigned>(browser->version >> 8), minor);
  TraceMessage("NPP_Initialize ... DONE");
  return kNpErrNone;
}

// Forgets the browser's table and identifiers so that a later NP_Initialize starts afresh. The
// callback table in g_plugin and the texts in g_info are kept.
VEMOX_EXPORT NPError NP_Shutdown() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  TraceMessage("NPP_Shutdown ...");
  g_browser = nullptr;
  // The identifiers belong to the browser that goes.
  g_identifiers = false;
  g_version = nullptr;
  for (NPIdentifier& each : g_methods) each = nullptr;
  TraceMessage("NPP_Shutdown ... DONE");
  return kNpErrNone;
}

// Can be called before NP_Initialize, since LoadPluginInfo needs no browser table. The returned
// text stays owned by this module.
VEMOX_EXPORT const char* NP_GetMIMEDescription() {
  LoadPluginInfo();
  TraceMessage("NPP_GetMIMEDescription ...");
  TraceMessage("NPP - Description: '%s'", g_info.mime);
  TraceMessage("NPP_GetMIMEDescription ... DONE");
  return g_info.mime;
}

VEMOX_EXPORT const char* NP_GetPluginVersion() {
  LoadPluginInfo();
  TraceMessage("NPP_GetPluginVersion ...");
  TraceMessage("NPP - Version: '%s'", g_info.version);
  TraceMessage("NPP_GetPluginVersion ... DONE");
  return g_info.version;
}

VEMOX_EXPORT NPError NP_GetValue(void* instance, int variable, void* value) {
  return NppGetValueEntry(static_cast<NPP>(instance), variable, value);
}
