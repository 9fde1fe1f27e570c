// The types of the Netscape Plug-in API that the NPAPI face uses, written
// from the public interface description (C layout, natural alignment).
#pragma once

#include <cstdint>

extern "C" {

using NPError = int16_t;
using NPBool = unsigned char;
using NPIdentifier = void*;

// These values cross the boundary to the browser as 16-bit numbers and are fixed by the interface,
// so they must not be renumbered.
constexpr NPError kNpErrNone = 0;
constexpr NPError kNpErrGeneric = 1;
constexpr NPError kNpErrInvalidInstance = 2;
constexpr NPError kNpErrInvalidFunctableError = 3;
constexpr NPError kNpErrOutOfMemory = 5;
constexpr NPError kNpErrIncompatibleVersion = 8;
constexpr NPError kNpErrInvalidParam = 9;

// The browser owns this structure and passes its address to each instance callback. NppNewInstance
// stores the instance's NPObject in pdata, and NppDestroyInstance clears it.
struct NPP_t {
  void* pdata;  // the plug-in's
  void* ndata;  // the browser's
};
using NPP = NPP_t*;

// The length counts bytes, and the text need not end in a zero byte, so read it by length.
struct NPString {
  const char* UTF8Characters;
  uint32_t UTF8Length;
};

// The fixed int type keeps the tag at four bytes, as the browser expects.
enum NPVariantType : int {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6,
};

struct NPObject;

// The tag tells which union member is valid. With 64-bit pointers the union starts at offset 8 and
// takes 16 bytes for NPString, so a variant is 24 bytes.
struct NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
};

struct NPClass;

// The part of an object the browser knows. A class may allocate something larger, as InstanceNode
// does, provided this stays at its start.
struct NPObject {
  NPClass* _class;
  uint32_t referenceCount;
};

// The browser calls through these slots by position, and g_class is filled by position too, so a
// changed order would send calls to the wrong function.
struct NPClass {
  uint32_t structVersion;
  NPObject* (*allocate)(NPP npp, NPClass* aClass);
  void (*deallocate)(NPObject* npobj);
  void (*invalidate)(NPObject* npobj);
  bool (*hasMethod)(NPObject* npobj, NPIdentifier name);
  bool (*invoke)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool (*invokeDefault)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool (*hasProperty)(NPObject* npobj, NPIdentifier name);
  bool (*getProperty)(NPObject* npobj, NPIdentifier name, NPVariant* result);
  bool (*setProperty)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
  bool (*removeProperty)(NPObject* npobj, NPIdentifier name);
  bool (*enumerate)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
  bool (*construct)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
};

// Version 3 is the one whose table reaches as far as the construct slot.
constexpr uint32_t kNpClassStructVersion = 3;
// A number for the browser's getvalue. The plug-in's own getvalue also has a 15, with a different
// meaning; the two number ranges are separate.
constexpr int kNpnVWindowNPObject = 15;

struct NPStream;
struct NPWindow;
struct NPSavedData;
struct NPPrint;

// The browser's functions, in the order of the interface.
struct NPNetscapeFuncs {
  uint16_t size;
  // Major version in the high byte, minor in the low byte.
  uint16_t version;
  // Functions this plug-in does not call are declared as plain pointers. They still hold their
  // place: removing one would shift all the slots after it.
  void* geturl;
  void* posturl;
  void* requestread;
  void* newstream;
  void* write;
  void* destroystream;
  void* status;
  const char* (*uagent)(NPP instance);
  // Strings returned to a script are allocated here, because the browser frees them with its own
  // allocator.
  void* (*memalloc)(uint32_t size);
  void (*memfree)(void* ptr);
  void* memflush;
  void* reloadplugins;
  void* getJavaEnv;
  void* getJavaPeer;
  void* geturlnotify;
  void* posturlnotify;
  // For the window object the caller receives a reference that it has to release, as
  // NpGetPageOrigin does.
  NPError (*getvalue)(NPP instance, int variable, void* value);
  void* setvalue;
  void* invalidaterect;
  void* invalidateregion;
  void* forceredraw;
  NPIdentifier (*getstringidentifier)(const char* name);
  void (*getstringidentifiers)(const char** names, int32_t count, NPIdentifier* identifiers);
  void* getintidentifier;
  void* identifierisstring;
  void* utf8fromidentifier;
  void* intfromidentifier;
  // Calls the class's allocate function before it returns, so the plug-in is re-entered during
  // this call.
  NPObject* (*createobject)(NPP npp, NPClass* aClass);
  NPObject* (*retainobject)(NPObject* obj);
  // Drops one reference and, at zero, calls the class's deallocate function.
  void (*releaseobject)(NPObject* obj);
  void* invoke;
  void* invokeDefault;
  void* evaluate;
  bool (*getproperty)(NPP npp, NPObject* obj, NPIdentifier name, NPVariant* result);
  void* setproperty;
  void* removeproperty;
  void* hasproperty;
  void* hasmethod;
  // Frees the string or drops the object reference that a variant holds. Use it on variants filled
  // by the browser once their contents have been copied.
  void (*releasevariantvalue)(NPVariant* variant);
  void* setexception;
};

using NppNew = NPError (*)(const char* type, NPP instance, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                           NPSavedData* saved);
using NppDestroy = NPError (*)(NPP instance, NPSavedData** save);
using NppSetWindow = NPError (*)(NPP instance, NPWindow* window);
using NppNewStream = NPError (*)(NPP instance, const char* type, NPStream* stream, NPBool seekable,
                                 uint16_t* stype);
using NppDestroyStream = NPError (*)(NPP instance, NPStream* stream, NPError reason);
using NppStreamAsFile = void (*)(NPP instance, NPStream* stream, const char* fname);
using NppWriteReady = int32_t (*)(NPP instance, NPStream* stream);
using NppWrite = int32_t (*)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
using NppPrint = void (*)(NPP instance, NPPrint* platformPrint);
using NppHandleEvent = int16_t (*)(NPP instance, void* event);
using NppUrlNotify = void (*)(NPP instance, const char* url, NPError reason, void* notifyData);
using NppGetValue = NPError (*)(NPP instance, int variable, void* value);
using NppSetValue = NPError (*)(NPP instance, int variable, void* value);
using NppGotFocus = NPBool (*)(NPP instance, int direction);
using NppLostFocus = void (*)(NPP instance);
using NppUrlRedirectNotify = void (*)(NPP instance, const char* url, int32_t status, void* notifyData);
using NppClearSiteData = NPError (*)(const char* site, uint64_t flags, uint64_t maxAge);
using NppGetSitesWithData = char** (*)();
using NppDidComposite = void (*)(NPP instance);

// The plug-in's functions, in the order of the interface.
struct NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NppNew newp;
  NppDestroy destroy;
  NppSetWindow setwindow;
  NppNewStream newstream;
  NppDestroyStream destroystream;
  NppStreamAsFile asfile;
  NppWriteReady writeready;
  NppWrite write;
  NppPrint print;
  NppHandleEvent event;
  // Set in NP_Initialize and not in NP_GetEntryPoints, like the slots from gotfocus on, since it
  // depends on the browser's minor version.
  NppUrlNotify urlnotify;
  // Not used here, but it keeps getvalue and the later slots at their offsets.
  void* javaClass;
  NppGetValue getvalue;
  NppSetValue setvalue;
  NppGotFocus gotfocus;
  NppLostFocus lostfocus;
  NppUrlRedirectNotify urlredirectnotify;
  NppClearSiteData clearsitedata;
  NppGetSitesWithData getsiteswithdata;
  NppDidComposite didComposite;
};

// Declared inside the extern "C" block so that the browser finds these functions by their plain
// names when it loads the library.
NPError NP_GetEntryPoints(NPPluginFuncs* table);
NPError NP_Initialize(NPNetscapeFuncs* browser);
NPError NP_Shutdown();
const char* NP_GetMIMEDescription();
const char* NP_GetPluginVersion();
NPError NP_GetValue(void* instance, int variable, void* value);
}
