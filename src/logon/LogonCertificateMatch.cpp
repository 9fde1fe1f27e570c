#include "logon/LogonCertificateMatch.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pki/CertListEntry.h"
#include "platform/PlatformText.h"

namespace {

// The place of " (" in a container name made from a certificate's
// thumbprint: 40 hexadecimal digits first.
constexpr size_t kThumbprintDigits = 40;
constexpr size_t kGuidDigits = 32;
constexpr char kReaderPrefix[] = "\\\\.\\";

bool Same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

char16_t* Wide(const char* text) {
  char16_t* wide = nullptr;
  Utf8ToWide(text ? text : "", &wide);
  return wide;
}

const CertListEntry* ByReader(const CertListEntry* list, const std::string& provider, const std::string& reader) {
  for (const CertListEntry* e = list; e; e = e->next)
    if (Same(e->providerName, provider.c_str()) && Same(e->readerName, reader.c_str()) && (e->flags & 1)) return e;
  for (const CertListEntry* e = list; e; e = e->next)
    if (Same(e->providerName, provider.c_str()) && Same(e->readerName, reader.c_str())) return e;
  return nullptr;
}

}  // namespace

bool MatchContainerName(const CertListEntry* entry, const char* provider, const char* container) {
  if (!entry || !container || !entry->containerName) return false;
  if (Same(entry->providerName, provider) && Same(entry->containerName, container)) return true;
  const std::string own = entry->containerName;
  if (own.size() < kThumbprintDigits + 2 || own.compare(kThumbprintDigits, 2, " (") != 0) return false;
  std::string given;
  for (const char* p = container; *p; ++p)
    if (*p != '-') given.push_back(*p);
  const size_t cut = given.find(" (");
  if (cut != std::string::npos) given.resize(cut);
  if (given.size() != kGuidDigits && given.size() != kThumbprintDigits) return false;
  return own.compare(0, given.size(), given) == 0;
}

bool FindCertificateByContainer(const CertListEntry* list, const char16_t* provider, const char16_t* container,
                                char16_t** foundProvider, char16_t** foundContainer, char16_t** foundReader,
                                u32* keySpec) {
  for (char16_t** out : {foundProvider, foundContainer, foundReader})
    if (out) *out = nullptr;
  if (keySpec) *keySpec = 0;
  if (!container) return false;
  const std::string name = PlatformToUtf8(provider);
  std::string wanted = PlatformToUtf8(container);
  const CertListEntry* found = nullptr;
  if (wanted.rfind(kReaderPrefix, 0) == 0) {
    const size_t last = wanted.rfind('\\');
    const std::string reader = wanted.substr(4, last - 4);
    if (last + 1 == wanted.size()) {
      if (last < 4) return false;
      found = ByReader(list, name, reader);
    } else {
      wanted = wanted.substr(last + 1);
    }
  }
  if (!found && wanted.rfind(kReaderPrefix, 0) != 0)
    for (const CertListEntry* e = list; e && !found; e = e->next)
      if (MatchContainerName(e, name.c_str(), wanted.c_str())) found = e;
  if (!found) return false;
  char16_t* texts[3] = {Wide(found->providerName), Wide(found->containerName), Wide(found->readerName)};
  if (!texts[0] || !texts[1] || !texts[2]) {
    FreeCredentialStrings(&texts[0], &texts[1], &texts[2]);
    return false;
  }
  char16_t** outputs[3] = {foundProvider, foundContainer, foundReader};
  for (u32 i = 0; i < 3; ++i) {
    if (outputs[i])
      *outputs[i] = texts[i];
    else
      FreeCredentialStrings(&texts[i]);
  }
  if (keySpec) *keySpec = found->keySpec;
  return true;
}

void FreeCredentialStrings(char16_t** a, char16_t** b, char16_t** c, char16_t** d, char16_t** e, char16_t** f,
                           char16_t** g) {
  for (char16_t** text : {a, b, c, d, e, f, g}) {
    if (!text || !*text) continue;
    SecureWipe(*text, WStrLength(*text) * sizeof(char16_t));
    std::free(*text);
    *text = nullptr;
  }
}

void LogFilterCredential(const char16_t* domain, const char16_t* user, const char16_t* card, const char16_t* csp,
                         const char16_t* container, const char16_t* reader, const char16_t* pin) {
  const struct {
    const char* label;
    const char16_t* text;
  } lines[] = {{"Domain:   ", domain}, {"User:     ", user},      {"Card:     ", card},
               {"CSP:      ", csp},    {"Container:", container}, {"Reader:   ", reader}};
  for (const auto& line : lines)
    TraceMessage("CredentialProviderFilter - %s '%s'", line.label,
                 line.text ? PlatformToUtf8(line.text).c_str() : "[null]");
  TraceMessage("CredentialProviderFilter - PIN:       %u bytes", WStrLength(pin));
}
