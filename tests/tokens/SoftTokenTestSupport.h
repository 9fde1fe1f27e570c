// Shared fixture of the soft-token tests: a private root with a main
// configuration that holds the soft-token settings, and helpers that create,
// open and fill soft tokens through the token interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "tokens/TokenVSC.h"
#include "tokens/VscAdmin.h"

namespace softtoken {

inline CBuffer Pin(const char* text) {
  CBuffer pin;
  pin.SetText(text);
  return pin;
}

// A data object; private ones need the login.
inline void DataTemplate(CAttributes& templ, const char* label, const std::string& value, bool isPrivate) {
  templ.Allocate(8, 64);
  templ.SetUlong(CKA_CLASS, CKO_DATA);
  templ.SetBool(CKA_TOKEN, true);
  templ.SetBool(CKA_PRIVATE, isPrivate);
  templ.SetBool(CKA_MODIFIABLE, true);
  templ.SetString(CKA_LABEL, label);
  templ.SetValue(CKA_VALUE, value.data(), static_cast<u32>(value.size()));
}

// The handles of the token's objects with the label.
inline std::vector<CK_OBJECT_HANDLE> FindLabel(CToken& token, const char* label) {
  CAttributes search;
  search.Allocate(2, 32);
  search.SetString(CKA_LABEL, label);
  CK_OBJECT_HANDLE handles[16];
  u32 count = 16;
  if (token.FindObjects(search, handles, &count) != CKR_OK) return {};
  return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
}

inline std::string ValueOf(CToken& token, CK_OBJECT_HANDLE handle, u32 type = CKA_VALUE) {
  CAttributes wanted;
  if (token.GetAttributes(handle, wanted, true) != CKR_OK) return "<error>";
  const void* value = nullptr;
  u32 length = 0;
  if (wanted.GetValueRef(type, &value, &length) != CKR_OK) return "<none>";
  return std::string(static_cast<const char*>(value), length);
}

class SoftTokenFixture : public ConfigTestRoot {
 protected:
  explicit SoftTokenFixture(OsTestRoot::Reach reach = OsTestRoot::Reach::Private) : ConfigTestRoot(reach) {}

  void SetUp() override {
    ConfigTestRoot::SetUp();
    noUserConfig_ = std::make_unique<ScopedVariable>(ctx_->configEnvName, nullptr);
    ctx_->settings.dataStoreUseConfiguration = false;
    if (std::getenv("SOFTTOKEN_TRACE") != nullptr) TraceSetCallback(TraceStdoutMarker());
    // Three attempts, ten minutes of block, no delay between attempts.
    Settings("PinFailMode=0x00000A03\n");
  }
  void TearDown() override {
    noUserConfig_.reset();
    ConfigTestRoot::TearDown();
  }

  void Settings(const std::string& tokenSection) {
    Write(MainPath(), "[TokenVSC]\n" + tokenSection);
    ClearPathCaches();
  }

  // Creates (replacing) a soft token with PIN lengths 4..16.
  bool Create(const char* label, u8 pinType, const char* policy = "") {
    SoftTokenRequest request{
        const_cast<char*>("VSC"), 3, 4, 16, pinType, const_cast<char*>(policy), const_cast<char*>(label),
        const_cast<char*>("")};
    return VscCreateToken(&request, nullptr);
  }

  // A new token object that loads the stored token: a restart.
  std::unique_ptr<CTokenVSC> Open(const char* label, CK_RV* result = nullptr) {
    auto token = std::make_unique<CTokenVSC>();
    const CK_RV rv = token->Load(nullptr, 100, label, nullptr);
    if (result != nullptr) *result = rv;
    return token;
  }

  // Created, opened and given the PIN by initialisation.
  std::unique_ptr<CTokenVSC> Ready(const char* label, u8 pinType, const char* pin) {
    if (!Create(label, pinType)) return nullptr;
    auto token = Open(label);
    if (token->InitToken(Pin(pin), label) != CKR_OK) return nullptr;
    return token;
  }

  // The stored blob bytes ("" when nothing is stored).
  static std::string StoredBlob(const char* label) {
    bool isProtected = false;
    char* text = VscReadStorage(label, &isProtected);
    if (text == nullptr) return "";
    u8* bytes = nullptr;
    const int n = Base64Decode(&bytes, text, static_cast<u32>(std::strlen(text)));
    std::free(text);
    std::string blob = n > 0 ? std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(n)) : "";
    std::free(bytes);
    return blob;
  }

  static CK_FLAGS Flags(CToken& token) {
    CK_TOKEN_INFO info{};
    token.GetTokenInfo(&info);
    return info.flags;
  }

 private:
  std::unique_ptr<ScopedVariable> noUserConfig_;
};

}  // namespace softtoken
