#include "tokens/TokenSession.h"

#include <cstdlib>
#include <cstring>

#include "core/Context.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "tokens/VscAdmin.h"

namespace {

void PadCopy(u8* field, u32 size, const char* text) {
  std::memset(field, ' ', size);
  const u32 n = text == nullptr ? 0 : static_cast<u32>(std::strlen(text));
  std::memcpy(field, text, n < size ? n : size);
}

}  // namespace

CTokenSession::~CTokenSession() {
  std::free(hiddenName_);
  hiddenName_ = nullptr;
}

CK_RV CTokenSession::Load(CConfig* config, u32 slotId, const char*, const SoftTokenRequest*) {
  LockGuard guard(*this);
  CK_RV rv = CToken::Initialize(config, slotId);
  if (rv != CKR_OK) {
    TraceMessage("TokenSession - Generic initialization failed");
    return rv;
  }
  ProcessContext* ctx = ContextGet();
  PadCopy(tokenInfo_.manufacturerID, sizeof tokenInfo_.manufacturerID,
          ctx != nullptr ? ctx->companyName : "");
  PadCopy(tokenInfo_.label, sizeof tokenInfo_.label, "Virtual");
  PadCopy(tokenInfo_.model, sizeof tokenInfo_.model, "Virtual");
  tokenInfo_.flags = CKF_RNG | CKF_TOKEN_INITIALIZED;
  tokenInfo_.hardwareVersion = {1, 4};
  tokenInfo_.firmwareVersion = {1, 4};
  char version[32] = {};
  HelperFormatVersion(4, false, version, sizeof version);
  PadCopy(tokenInfo_.serialNumber, sizeof tokenInfo_.serialNumber, version);

  keyLength_ = sizeof key_;
  rv = ReadBlob();
  if (rv != CKR_OK) return rv;
  char* password = VscDerivedPassword();
  if (password == nullptr) return CKR_HOST_MEMORY;
  const u32 length = static_cast<u32>(std::strlen(password));
  rv = DeriveKeyFromPin(false, reinterpret_cast<const u8*>(password), length, key_, sizeof key_);
  SecureWipe(password, length);
  std::free(password);
  if (rv != CKR_OK) return rv;
  std::free(hiddenName_);
  hiddenName_ = VscHiddenName();
  return hiddenName_ == nullptr ? CKR_HOST_MEMORY : CKR_OK;
}

CK_RV CTokenSession::Login(CK_USER_TYPE userType, const CBuffer& pin) {
  CK_RV rv = CKR_OK;
  {
    LockGuard guard(*this);
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    u8 derived[sizeof key_] = {};
    rv = DeriveKeyFromPin(false, pin.GetData(), pin.GetLength(), derived, sizeof derived);
    if (rv == CKR_OK && std::memcmp(derived, key_, sizeof key_) != 0) rv = CKR_PIN_INCORRECT;
    SecureWipe(derived, sizeof derived);
    if (rv == CKR_OK) {
      loggedIn_ = true;
      loginUser_ = CKU_USER;
    }
    UpdatePinCountFlags(rv);
  }
  if (rv == CKR_OK) {
    LoadObjects();
  } else if (loggedIn_) {
    Logout();
  }
  return rv;
}

CK_RV CTokenSession::SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) {
  return CToken::SetPin(userType, oldPin, newPin);
}

CK_RV CTokenSession::FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) {
  const u32 nameLength = hiddenName_ != nullptr ? static_cast<u32>(std::strlen(hiddenName_)) : 0;
  if (hiddenName_ == nullptr || !templ.EqualsValue(CKA_HIDDEN_NAME, hiddenName_, nameLength)) {
    if (count != nullptr) *count = 0;
    return CKR_OK;
  }
  CAttributes search;
  CK_RV rv = search.CopyFrom(templ);
  if (rv == CKR_OK) rv = search.Remove(CKA_HIDDEN_NAME);
  if (rv != CKR_OK) return rv;
  return CTokenVSC::FindObjects(search, handles, count);
}

CK_RV CTokenSession::InitToken(const CBuffer& soPin, const char* label) {
  LockGuard guard(*this);
  if (soPin.GetLength() != 0 || label == nullptr || *label == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  objects_.RemoveAllObjects();
  loggedIn_ = false;
  loginUser_ = kNoUser;
  objectsLoaded_ = false;
  loadedLoggedIn_ = false;
  blobPlain_ = false;
  VscDeleteSessionValue();
  return ReadBlob();
}
