// The soft-token requests that administration tools leave in the PKCS#11
// variables "createtoken" and "deletetoken" for the next reinitialisation.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextVariables.h"
#include "core/HelperProcess.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "tokens/Token.h"
#include "tokens/TokenTPM.h"
#include "tokens/VscAdmin.h"

namespace {

// Turns a semicolon-separated text into a soft-token request for the VSC or TPM code, and removes
// such tokens by label. For creation, the variable is read into a VariableText, parsed into a
// SoftTokenRequest, dispatched by its kind and then wiped and freed. Deletion starts the same way
// but takes the text as a bare label. A kind is used only if its component is enabled in the
// configuration.
constexpr u32 kRequestFields = 8;
constexpr u32 kDeleteBufferSize = 256;
constexpr u32 kCreateBufferSizeWithoutContext = 1024;

// A heap text that is wiped before it is freed: requests may carry a PIN.
void FreeSecretText(char*& text) {
  if (text) {
    SecureWipe(text, static_cast<u32>(std::strlen(text)));
    std::free(text);
  }
  text = nullptr;
}

// Scratch must hold the longest field and its terminator, and is wiped after use so that no field
// lingers there. An empty field yields an allocated empty string, so null means only that memory
// ran out.
char* FieldCopy(const char* text, u32 index, char* scratch, u32 size) {
  const u32 length = StrGetField(text, ';', index, scratch, size);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy) {
    std::memcpy(copy, scratch, length);
    copy[length] = 0;
  }
  SecureWipe(scratch, size);
  return copy;
}

u8 FieldNumber(const char* text, u32 index, char* scratch, u32 size) {
  u8 value = 0;
  if (StrGetField(text, ';', index, scratch, size) > 0) value = static_cast<u8>(TextToNumber(scratch));
  SecureWipe(scratch, size);
  return value;
}

// A request variable read into a wiped buffer of the given size; empty when
// the variable is missing or does not fit.
struct VariableText {
  explicit VariableText(u32 size) : size(size), text(static_cast<char*>(std::calloc(size, 1))) {}
  ~VariableText() {
    if (text) SecureWipe(text, size);
    std::free(text);
  }
  VariableText(const VariableText&) = delete;
  VariableText& operator=(const VariableText&) = delete;

  bool Read(const char* name) { return text && ContextVariableGet(name, text, size) == CKR_OK && text[0]; }

  u32 size;
  char* text;
};

u32 CreateBufferSize() {
  ProcessContext* ctx = ContextGet();
  return ctx ? ctx->settings.maxBlobSize : kCreateBufferSizeWithoutContext;
}


}  // namespace

bool ParseCreateTokenText(const char* text, SoftTokenRequest* request) {
  if (!request) return false;
  // Old contents are overwritten without being freed, so the request must not still own strings
  // here. The zeroed pointers also let SoftTokenRequestFree run after an early return.
  std::memset(request, 0, sizeof *request);
  if (!text) return false;
  // No field is longer than the whole text, so this size fits each one. "VSC;1;4;8;0;p;Card;x" has
  // 20 characters and gets 21 bytes; it gives mode 1, pinMin 4, pinMax 8, pinType 0, policy "p",
  // label "Card" and data "x".
  const u32 size = static_cast<u32>(std::strlen(text)) + 1;
  char* scratch = static_cast<char*>(std::malloc(size));
  if (!scratch) return false;
  request->kind = FieldCopy(text, 0, scratch, size);
  request->mode = FieldNumber(text, 1, scratch, size);
  request->pinMin = FieldNumber(text, 2, scratch, size);
  request->pinMax = FieldNumber(text, 3, scratch, size);
  request->pinType = FieldNumber(text, 4, scratch, size);
  request->policy = FieldCopy(text, 5, scratch, size);
  request->label = FieldCopy(text, 6, scratch, size);
  request->data = FieldCopy(text, kRequestFields - 1, scratch, size);
  std::free(scratch);
  if (!request->kind || !request->policy || !request->label || !request->data) {
    SoftTokenRequestFree(request);
    return false;
  }
  // An empty label is refused with the strings still allocated, so the caller must free the
  // request after false as well.
  return request->label[0] != 0;
}

void SoftTokenRequestFree(SoftTokenRequest* request) {
  if (!request) return;
  FreeSecretText(request->kind);
  FreeSecretText(request->policy);
  FreeSecretText(request->label);
  FreeSecretText(request->data);
}

bool CreateSoftToken(const char* text) {
  SoftTokenRequest request{};
  bool created = false;
  if (ParseCreateTokenText(text, &request)) {
    CConfig* config = GetConfig();
    if (StrCompareNoCase(request.kind, "VSC") == 0 && ConfigIsComponentEnabled(config, kTokenKindVsc)) {
      created = VscCreateToken(&request, config);
    } else if (StrCompareNoCase(request.kind, "TPM") == 0 &&
               ConfigIsComponentEnabled(config, kTokenKindTpm)) {
      created = TpmCreateToken(&request);
    }
    if (config) ReleaseConfig(config);
  }
  SoftTokenRequestFree(&request);
  return created;
}

bool DeleteSoftToken(const char* label) {
  if (!label || !label[0]) return false;
  CConfig* config = GetConfig();
  const bool vsc = ConfigIsComponentEnabled(config, kTokenKindVsc);
  const bool tpm = ConfigIsComponentEnabled(config, kTokenKindTpm);
  if (config) ReleaseConfig(config);
  bool removed = false;
  if (vsc) removed = VscRemoveToken(label);
  // The call stands left of the || so that TPM removal runs even when a VSC token was already
  // removed; one success is enough for true.
  if (tpm) removed = TpmRemoveToken(label) || removed;
  return removed;
}

bool CreateTokenFromVariable() {
  VariableText value(CreateBufferSize());
  if (!value.Read("createtoken")) return false;
  const bool created = CreateSoftToken(value.text);
  // Set to null after a failure too, so that a refused request is not tried again.
  ContextVariablePut("createtoken", nullptr);
  return created;
}

bool DeleteTokenFromVariable() {
  VariableText value(kDeleteBufferSize);
  if (!value.Read("deletetoken")) return false;
  const bool removed = DeleteSoftToken(value.text);
  ContextVariablePut("deletetoken", nullptr);
  return removed;
}
