// A function-list double over the soft fixture's real list for the login and
// administration tests: records which entries were called (and the variables
// set), can fail one variable, swallow C_Reinitialize, and rewrite the label
// serial number, maker and model that one slot's token information shows.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"

struct HelperPkcs11ListDouble {
  const CK_FUNCTION_LIST* real = nullptr;
  CK_FUNCTION_LIST list{};
  std::map<std::string, int> calls;
  std::vector<std::string> variables;  // "name=value", or "name" when cleared
  std::string failVariable;            // the name (behind the prefix) whose setting fails
  bool swallowReinitialize = false;
  CK_SLOT_ID rewriteSlot = 0;
  std::string label, serial, manufacturer, model;  // shown for rewriteSlot when non-empty

  static HelperPkcs11ListDouble*& Current() {
    static HelperPkcs11ListDouble* current = nullptr;
    return current;
  }

  // Registers the double as the process's wrapper (external: as another
  // maker's library).
  void Install(const CK_FUNCTION_LIST* over, bool external = false) {
    real = over;
    std::memcpy(&list, over, sizeof list);
    list.C_SetVariable = &SetVariable;
    list.C_Reinitialize = &Reinitialize;
    list.C_GetTokenInfo = &GetTokenInfo;
    list.C_InitToken = &InitToken;
    list.C_SetPIN = &SetPin;
    list.C_UnlockPIN = &UnlockPin;
    list.C_Login = &Login;
    list.C_ResetToken = &ResetToken;
    if (external) {
      // Another maker's library has no vendor entries.
      list.C_SetVariable = nullptr;
      list.C_GetVariable = nullptr;
      list.C_Reinitialize = nullptr;
      list.C_ResetToken = nullptr;
      list.C_UnlockPIN = nullptr;
    }
    Current() = this;
    Pkcs11WrapperCalls calls{&list, external};
    HelperPkcs11RegisterWrapper(&calls);
  }
  ~HelperPkcs11ListDouble() {
    if (Current() == this) Current() = nullptr;
  }

  int Count(const std::string& name) const {
    auto found = calls.find(name);
    return found == calls.end() ? 0 : found->second;
  }

 private:
  static HelperPkcs11ListDouble& Self() { return *Current(); }

  static CK_RV SetVariable(const char* name, const char* value) {
    HelperPkcs11ListDouble& self = Self();
    ++self.calls["C_SetVariable"];
    const std::string full = name ? name : "";
    self.variables.push_back(value ? full + "=" + value : full);
    if (!self.failVariable.empty() && value && full == "vemox-" + self.failVariable) return CKR_FUNCTION_FAILED;
    return self.real->C_SetVariable(name, value);
  }
  static CK_RV Reinitialize(CK_SLOT_ID slot) {
    HelperPkcs11ListDouble& self = Self();
    ++self.calls["C_Reinitialize"];
    return self.swallowReinitialize ? CKR_OK : self.real->C_Reinitialize(slot);
  }
  static CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    HelperPkcs11ListDouble& self = Self();
    const CK_RV rv = self.real->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK || slot != self.rewriteSlot) return rv;
    auto put = [](u8* field, size_t width, const std::string& text) {
      if (text.empty()) return;
      std::memset(field, ' ', width);
      std::memcpy(field, text.data(), std::min(width, text.size()));
    };
    put(info->label, sizeof info->label, self.label);
    put(info->serialNumber, sizeof info->serialNumber, self.serial);
    put(info->manufacturerID, sizeof info->manufacturerID, self.manufacturer);
    put(info->model, sizeof info->model, self.model);
    return rv;
  }
  static CK_RV InitToken(CK_SLOT_ID slot, u8* pin, CK_ULONG length, u8* label) {
    ++Self().calls["C_InitToken"];
    return Self().real->C_InitToken(slot, pin, length, label);
  }
  static CK_RV SetPin(CK_SESSION_HANDLE session, u8* old, CK_ULONG oldLength, u8* pin, CK_ULONG length) {
    ++Self().calls["C_SetPIN"];
    return Self().real->C_SetPIN(session, old, oldLength, pin, length);
  }
  static CK_RV UnlockPin(CK_SESSION_HANDLE session, u8* puk, CK_ULONG pukLength, u8* pin, CK_ULONG length) {
    ++Self().calls["C_UnlockPIN"];
    return Self().real->C_UnlockPIN(session, puk, pukLength, pin, length);
  }
  static CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, u8* pin, CK_ULONG length) {
    ++Self().calls["C_Login"];
    return Self().real->C_Login(session, user, pin, length);
  }
  static CK_RV ResetToken(CK_SLOT_ID slot, u8* pin, CK_ULONG length) {
    ++Self().calls["C_ResetToken"];
    return Self().real->C_ResetToken(slot, pin, length);
  }
};
