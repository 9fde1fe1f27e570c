// Setup's web-extension registration: the native-messaging manifests of the
// data store ("webext_chrome.json", "webext_edge.json",
// "webext_firefox.json"), with "{path}" the host program and "{name}" the
// host name, written as "<host name>.json" into the manifest folders of
// Chromium, Edge and Firefox, per user (below the home folder) or
// machine-wide; and the extension's download location, Chromium's and
// Edge's external-extension file "<extension id>.json" naming its update
// address. Machine-wide folders lie under the state root while VEMOX_ROOT is
// set.
//
// A manifest that is missing or lacks the fields skips its row; a row whose
// host name, identifier or filled manifest is unusable (not a plain name,
// too long) fails alone with its line.
//
// Log tag "Setup".
#pragma once

#include <string>

#include "core/Types.h"

// The room a filled manifest may take beyond the stored one.
constexpr u32 kWebExtManifestRoom = 516;

// The text after the first `"<field>": "` up to the next double quote;
// empty when there is none.
std::string WebExtField(const std::string& manifest, const char* field);
// The identifier after "chrome-extension://" up to the next '/'.
std::string WebExtExtensionId(const std::string& manifest);

// Only for a 64-bit host program, and for the machine only for an
// administrator: native hosts, then download locations ("OK"); else
// nothing ("SKIPPED") and false.
bool SetupWebExtension(bool install, bool currentUser);
// False when a row that was to be handled failed.
bool WebExtSetupNativeHosts(bool install, bool currentUser);
bool WebExtSetupDownloadLocations(bool install, bool currentUser);
