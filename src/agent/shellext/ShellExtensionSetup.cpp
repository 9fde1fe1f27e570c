/*
 * Writes or removes the registry entries through which Explorer finds the handler. Installing sets
 * the handler key, the class key with its library path and threading model, and the value in the
 * list of approved extensions; uninstalling takes them away in the same order. The result covers
 * the handler and class keys, not the approved list.
 */
#include "agent/shellext/ShellExtensionSetup.h"

#include <string>

#include "agent/shellext/ShellExtension.h"
#include "core/Context.h"
#include "core/NumberText.h"
#include "core/Trace.h"
#include "platform/Registry.h"
#include "system/OsFolder.h"
#include "system/Registry.h"

namespace {

constexpr char kHandlers[] = "*\\shellex\\ContextMenuHandlers\\";
constexpr char kApproved[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

}  // namespace

bool ShellExtensionSetup(bool install) {
  ProcessContext* ctx = ContextGet();
  // The name is part of the handler key, so uninstalling has to run under the same product name to
  // find what installing wrote.
  const std::string product = ctx && ctx->productName[0] ? ctx->productName : "Vemox";
  char clsid[40] = {};
  GuidToText(kClsidShellExtension, clsid, sizeof clsid, true);
  const std::string handler = kHandlers + product;
  const std::string classKey = std::string("CLSID\\") + clsid;
  bool ok = false;
  if (install) {
    ok = RegistrySetTypedValue(kWinHkeyClassesRoot, handler.c_str(), "@", clsid) == 0;
    if (ok) {
      char library[kMaxPath] = {};
      // The combined length must stay below the buffer size, which leaves room for the closing
      // null. Without a context or a folder there is no server path, and installing reports
      // failure.
      const bool named = OsGetInstallDirectory(library, sizeof library) && ctx &&
                         std::string(library).size() + std::string(ctx->libraryFileName).size() < sizeof library;
      const std::string server = named ? std::string(library) + ctx->libraryFileName : std::string();
      RegistrySetTypedValue(kWinHkeyClassesRoot, classKey.c_str(), "@", (product + " Shell").c_str());
      const std::string inproc = classKey + "\\InprocServer32";
      ok = named && RegistrySetTypedValue(kWinHkeyClassesRoot, inproc.c_str(), "@", server.c_str()) == 0;
      // "ok" stands last so that this value is written even when the path before it was not.
      ok = RegistrySetTypedValue(kWinHkeyClassesRoot, inproc.c_str(), "ThreadingModel", "Apartment") == 0 && ok;
    }
  } else {
    // A key that is already absent counts as removed, so uninstalling twice succeeds.
    ok = !RegistryKeyExists(kWinHkeyClassesRoot, handler.c_str()) ||
         RegistryDelete(kWinHkeyClassesRoot, handler.c_str(), nullptr) == 0;
    // The class goes only after the handler key, so no remaining handler entry points to a class
    // that is gone.
    if (ok) {
      ok = !RegistryKeyExists(kWinHkeyClassesRoot, classKey.c_str()) ||
           RegistryDelete(kWinHkeyClassesRoot, classKey.c_str(), nullptr) == 0;
    }
  }
  if (install) {
    RegistrySetTypedValue(kWinHkeyLocalMachine, kApproved, clsid, product.c_str());
  } else if (RegistryHasValue(kWinHkeyLocalMachine, kApproved, clsid)) {
    RegistryDelete(kWinHkeyLocalMachine, kApproved, clsid);
  }
  TraceMessage("Setup - %s shell extension %s", install ? "Install" : "Uninstall", ok ? "OK" : "FAILED");
  return ok;
}
