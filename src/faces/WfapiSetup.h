// The Citrix ICA client's side of the product: registering the virtual
// driver with the client (its module list, the driver file in the client's
// folder, the PKCS#11 module of its authentication manager), the channel
// name of the Citrix transport, and the message test of that transport.
#pragma once

#include "core/Types.h"

class CConfig;

// Kinds of a store path, by its extension.
constexpr u32 kWfapiStoreRegistry = 0;
constexpr u32 kWfapiStoreIni = 1;
constexpr u32 kWfapiStoreXml = 2;
constexpr u32 kWfapiStoreNone = 3;

// The driver lists hold at most this many characters.
constexpr u32 kWfapiListCapacity = 2560;

// Setup "wfapi -install" / "wfapi -uninstall": options "-file" (the driver
// file in the install directory) and "-path" (the ICA client folder). A
// machine without the client folder has nothing to register: success.
bool WfapiSetupVdapi(bool install, const char* arguments);
// Puts the driver at the front of "VirtualDriverEx" (install) or takes it
// out, and writes or removes its section and file.
bool WfapiUpdateDriverList(bool install, const char* store, const char* driverName, const char* sourcePath,
                           const char* targetPath, const char* targetFileName);
bool WfapiStoreRead(const char* store, const char* section, const char* key, char* buffer, u32 size);
// Key and value set the value; neither removes the section; a key alone
// removes that key.
bool WfapiStoreWrite(const char* store, const char* section, const char* key, const char* value);
u32 WfapiStoreKind(const char* store);
// Appends the item, behind ", " unless the list holds nothing but its
// leading blank; false (the list unchanged) when it would not fit.
bool WfapiListAppend(char* list, u32 capacity, const char* item);
bool WfapiSetPkcs11Module(bool install, const char* libraryPath, const char* xmlFile);

// A new text (free it): with the product form the driver name, else the
// channel name of the Citrix transport.
char* WfapiChannelName(bool productForm, CConfig* config);
// "wfapi [-param P] [-debug] [-message M -title T -style S -timeout N]":
// the transport's message result; 0 for other arguments.
u32 WfapiMessageTest(const char* arguments);
