/*
 * Describes a loaded token to the page: its identity, flags, certificates and image, then the
 * common arguments. The label is shortened in token_ itself, so later readers of it see the short
 * form too. Texts are encoded into heap copies that are freed once appended.
 */
#include "agent/dialogs/DlgWebViewToken.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

CDlgWebViewToken::CDlgWebViewToken() : CDlgWeb("ViewToken") { SetTitleIds(1000, 0); }

bool CDlgWebViewToken::BuildArguments(char** arguments) {
  // Without a token there is nothing to describe, and building fails before arguments is touched.
  if (!hasToken_) return false;
  // The label without the reader's part in parentheses.
  if (char* cut = std::strstr(token_.label, " (")) *cut = 0;
  // Base room plus 512 bytes a certificate, with one share to spare: two certificates give 3 * 512
  // + 8192 = 9728.
  const u32 room = (certificateCount_ + 1) * 512 + 8192;
  std::vector<char> buffer(room, 0);
  const struct {
    const char* key;
    const char* value;
  } texts[] = {{"number", token_.serialNumber}, {"label", token_.label}};
  for (const auto& text : texts) {
    char* encoded = Encode(text.value);
    AppendArgument(text.key, encoded, buffer.data(), room);
    std::free(encoded);
  }
  char flags[16];
  // Eight hex digits with leading zeros, so flags of 0x40D are sent as "0000040D".
  std::snprintf(flags, sizeof flags, "%08X", token_.tokenFlags);
  AppendArgument("flags", flags, buffer.data(), room);
  const struct {
    const char* key;
    const char* value;
  } more[] = {{"model", token_.model}, {"manufacturer", token_.manufacturer}, {"slot", token_.description}};
  for (const auto& text : more) {
    char* encoded = Encode(text.value);
    AppendArgument(text.key, encoded, buffer.data(), room);
    std::free(encoded);
  }
  std::vector<char> list(certificateCount_ * 512 + 1, 0);
  // With no certificates the argument is left out altogether instead of being sent empty.
  if (certificateCount_ && GetCertificateList(list.data(), static_cast<u32>(list.size()))) {
    char* encoded = Encode(list.data());
    AppendArgument("certificates", encoded, buffer.data(), room);
    std::free(encoded);
  }
  if (char* image = GetImage(nullptr)) {
    AppendArgument("image", image, buffer.data(), room);
    std::free(image);
  }
  AppendCommonArguments(buffer.data(), room);
  return TakeArguments(buffer.data(), arguments);
}
