/*
 * Finds which certificate a logon means when the client sends only some of its parts, and looks up
 * account SIDs. ResolveRemoteCredential drives the search: it reads one certificate list, tries
 * the given container, then the user, then the rules its flags allow, and leaves the verdict to
 * CheckContainerNoNeedPin. The parts are heap texts owned by the caller and exchanged in place
 * through Replace and TakeEntry, so a part left empty by one step is what lets the next step run.
 * Names are compared either as marshalled certificate credentials or, through the directory, as
 * NT4 names. List entries are borrowed, so what outlives the list is copied before CertListFree.
 */
#include "logon/LogonCertificateMatch.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/service/CspRemoteRegistration.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonHelpers.h"
#include "logon/LogonTokenContext.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "platform/CredMarshal.h"
#include "platform/PlatformText.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadKernel32.h"
#include "system/LoadNtdsapi.h"
#include "system/OsError.h"
#include "tokens/CertList.h"
#include "winprov/certs/CertListSources.h"

namespace {

// The place of " (" in a container name made from a certificate's
// thumbprint: 40 hexadecimal digits first.
constexpr size_t kThumbprintDigits = 40;
// A GUID without its dashes. MatchContainerName compares these with the first 32 of the 40
// thumbprint digits.
constexpr size_t kGuidDigits = 32;
// Four characters once unescaped; FindCertificateByContainer skips them with a literal 4, so the
// two must change together.
constexpr char kReaderPrefix[] = "\\\\.\\";

bool Same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Two passes: an entry with flag 1 wins wherever it stands in the list, and only without one does
// the first entry of that provider and reader count.
const CertListEntry* ByReader(const CertListEntry* list, const std::string& provider, const std::string& reader) {
  for (const CertListEntry* e = list; e; e = e->next)
    if (Same(e->providerName, provider.c_str()) && Same(e->readerName, reader.c_str()) && (e->flags & 1)) return e;
  for (const CertListEntry* e = list; e; e = e->next)
    if (Same(e->providerName, provider.c_str()) && Same(e->readerName, reader.c_str())) return e;
  return nullptr;
}


// The longest marshalled user compared.
constexpr u32 kMarshalledUserSize = 64;
// A protected or cached PIN beyond this is no PIN.
constexpr u32 kPinSize = 256;
constexpr u32 kThreadPollMs = 9;

// Null and zero-length texts both count as absent throughout the matching.
bool Empty(const char16_t* text) { return !text || !text[0]; }

bool SameWide(const char16_t* a, const char16_t* b) { return a && b && WStrCompare(a, b) == 0; }

// Takes ownership of value: it either becomes the part, after the old text is wiped and freed, or
// is itself wiped and freed when the caller does not want that output.
void Replace(char16_t** part, char16_t* value) {
  if (!part) {
    FreeCredentialStrings(&value);
    return;
  }
  FreeCredentialStrings(part);
  *part = value;
}

// The NT4 name "DOMAIN\user" belongs to the user (and the domain, when one
// is given).
bool MatchSamUser(const std::u16string& nt4, const char16_t* domain, const char16_t* user) {
  // For "CORP\anna" the slash is at 4: "anna" must equal the user and "CORP" the domain, both
  // exactly, case included. A name without a backslash does not match.
  const size_t slash = nt4.find(u'\\');
  if (slash == std::u16string::npos || nt4.compare(slash + 1, std::u16string::npos, user) != 0) return false;
  return Empty(domain) || nt4.compare(0, slash, domain) == 0;
}

// The result says whether a PIN is known for the entry; equal is written only then, so callers
// must set it beforehand.
bool PinObtainable(const CertListEntry* entry, const char16_t* given, bool* equal) {
  char16_t* own = GetEntryPin(entry);
  if (!own) return false;
  *equal = SameWide(own, given);
  FreeCredentialStrings(&own);
  return true;
}

// Takes the entry's names into the credential parts.
bool TakeEntry(const CertListEntry* entry, char16_t** csp, char16_t** container, char16_t** reader,
               u32* keySpec) {
  char16_t* texts[3] = {nullptr, nullptr, nullptr};
  const char* from[3] = {entry->providerName, entry->containerName, entry->readerName};
  // A missing name becomes an empty text, so a null here means that the conversion failed.
  for (u32 i = 0; i < 3; ++i) Utf8ToWide(from[i] ? from[i] : "", &texts[i]);
  // All three conversions must succeed before a part is touched; a failure leaves the caller's
  // credential as it was rather than half replaced.
  if (!texts[0] || !texts[1] || !texts[2]) {
    FreeCredentialStrings(&texts[0], &texts[1], &texts[2]);
    return false;
  }
  Replace(csp, texts[0]);
  Replace(container, texts[1]);
  Replace(reader, texts[2]);
  *keySpec = entry->keySpec;
  return true;
}

// Guards the later searches of ResolveRemoteCredential: once one of them has filled in an entry's
// names, the following ones are passed over.
bool NoneOf(char16_t** a, char16_t** b, char16_t** c, char16_t** d) {
  return Empty(*a) && Empty(*b) && Empty(*c) && Empty(*d);
}

// Carries the arguments and result of ResolveRemoteCredential across the thread. The parts stand
// in its parameter order: domain, user, card, csp, container, reader, pin.
struct ResolveCall {
  u32 flags;
  char16_t** parts[7];
  bool result;
};

// The call structure lives on the stack of the waiting caller, so it may be used only until this
// function returns.
u32 ResolveThread(void* parameter) {
  auto* call = static_cast<ResolveCall*>(parameter);
  char16_t*** p = call->parts;
  call->result = ResolveRemoteCredential(call->flags, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
  return 0;
}

}  // namespace

// Accepts an exact provider and container match, or a container that names the same certificate
// thumbprint; the second way does not look at the provider.
bool MatchContainerName(const CertListEntry* entry, const char* provider, const char* container) {
  if (!entry || !container || !entry->containerName) return false;
  if (Same(entry->providerName, provider) && Same(entry->containerName, container)) return true;
  const std::string own = entry->containerName;
  // Only names of the form "40 digits, space, parenthesis" go on, so the shortest one has 42
  // characters.
  if (own.size() < kThumbprintDigits + 2 || own.compare(kThumbprintDigits, 2, " (") != 0) return false;
  std::string given;
  for (const char* p = container; *p; ++p)
    if (*p != '-') given.push_back(*p);
  // Dashes are already gone and the suffix is cut here. A 36-character dashed GUID leaves 32
  // digits, and a full thumbprint name leaves 40; other lengths are refused, so a short fragment
  // cannot match by prefix.
  const size_t cut = given.find(" (");
  if (cut != std::string::npos) given.resize(cut);
  if (given.size() != kGuidDigits && given.size() != kThumbprintDigits) return false;
  return own.compare(0, given.size(), given) == 0;
}

// Takes a plain container name, a reader path such as "\\.\Reader 1\", or a reader path followed
// by a container. Outputs start as null and 0, and on success the three texts belong to the
// caller.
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
    // A trailing backslash means that no container follows: "\\.\Reader 1\" selects by reader
    // alone. For "\\.\Reader 1\abc" only "abc" is kept and the reader is not used.
    if (last + 1 == wanted.size()) {
      // With the bare prefix the last backslash is at 3, so there is no reader name to look for.
      if (last < 4) return false;
      found = ByReader(list, name, reader);
    } else {
      wanted = wanted.substr(last + 1);
    }
  }
  // A reader path that found nothing still has its prefix here and is not tried as a container
  // name.
  if (!found && wanted.rfind(kReaderPrefix, 0) != 0)
    for (const CertListEntry* e = list; e && !found; e = e->next)
      if (MatchContainerName(e, name.c_str(), wanted.c_str())) found = e;
  if (!found) return false;
  u32 spec = 0;
  if (!TakeEntry(found, foundProvider, foundContainer, foundReader, &spec)) return false;
  if (keySpec) *keySpec = spec;
  return true;
}

// Any argument may be the PIN, so each text is wiped before it is freed. Null arguments and null
// texts are skipped, and freed pointers become null, which makes a second call harmless.
void FreeCredentialStrings(char16_t** a, char16_t** b, char16_t** c, char16_t** d, char16_t** e, char16_t** f,
                           char16_t** g) {
  for (char16_t** text : {a, b, c, d, e, f, g}) {
    if (!text || !*text) continue;
    SecureWipe(*text, WStrLength(*text) * sizeof(char16_t));
    std::free(*text);
    *text = nullptr;
  }
}

// Shows a null text as [null], so that it can be told from an empty one.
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
  // Only the length is traced; the PIN itself must not reach the log.
  TraceMessage("CredentialProviderFilter - PIN:       %u bytes", WStrLength(pin));
}


// Looks the PIN up in the cache by token serial. Returns a new text to be released with
// FreeCredentialStrings, or null when the entry has no serial or no PIN is cached.
char16_t* GetEntryPin(const CertListEntry* entry) {
  if (!entry || !entry->tokenSerial || !entry->tokenSerial[0]) return nullptr;
  char pin[kPinSize] = {};
  char16_t* wide = nullptr;
  if (GetCachedPin(entry->tokenSerial, pin, sizeof pin) && pin[0]) Utf8ToWide(pin, &wide);
  // The 8-bit copy is wiped whether or not the PIN was found.
  SecureWipe(pin, sizeof pin);
  return wide;
}

// Builds the user name Windows uses for a certificate credential, from the certificate's
// thumbprint. The buffer is emptied first, so it holds an empty text on every later failure.
bool CertificateMarshalledUser(const CertListEntry* entry, char16_t* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (!entry || !entry->certificate) return false;
  WinCertCredentialInfo info{};
  info.cbSize = sizeof info;
  u32 length = sizeof info.rgbHashOfCert;
  if (entry->certificate->cert.GetThumbprint(info.rgbHashOfCert, &length) != 0) return false;
  char16_t* marshalled = nullptr;
  if (!LoadAdvapi32().CredMarshalCredentialW(kCertCredential, &info, &marshalled) || !marshalled) return false;
  // The size counts the terminator: a buffer of 65 takes a name of up to 64 characters. A longer
  // one is refused, not cut.
  const bool fits = WStrLength(marshalled) < size;
  if (fits) {
    WStrCopy(buffer, marshalled);
    TraceMessage("CredentialProvider - User '%s' for '%s'", PlatformToUtf8(marshalled).c_str(),
                 entry->containerName ? entry->containerName : "");
  }
  // The text was allocated by CredMarshalCredentialW and must go back through CredFree, also when
  // it did not fit.
  LoadAdvapi32().CredFree(marshalled);
  return fits;
}

// The reverse of CertificateMarshalledUser: each listed certificate is marshalled and compared in
// full with the given name. The outputs are new texts for std::free.
bool FindMarshalledCertificate(const char16_t* marshalledUser, char** csp, char** container, u32* keySpec) {
  for (char** out : {csp, container})
    if (out) *out = nullptr;
  if (keySpec) *keySpec = 0;
  if (Empty(marshalledUser)) return false;
  CertListEntry* list = ReadCertUsingThread();
  const CertListEntry* found = nullptr;
  for (const CertListEntry* e = list; e && !found; e = e->next) {
    char16_t name[256] = {};
    if (CertificateMarshalledUser(e, name, 256) && SameWide(name, marshalledUser)) found = e;
  }
  bool ok = found != nullptr;
  if (ok) {
    // Copied because the entry goes away with the list below. If either copy fails, both are freed
    // and no output is set.
    char* names[2] = {StrDuplicate(found->providerName ? found->providerName : ""),
                      StrDuplicate(found->containerName ? found->containerName : "")};
    ok = names[0] && names[1];
    for (u32 i = 0; i < 2; ++i) {
      char** out = i == 0 ? csp : container;
      if (ok && out)
        *out = names[i];
      else
        std::free(names[i]);
    }
    if (ok && keySpec) *keySpec = found->keySpec;
  }
  CertListFree(list);
  return ok;
}

bool CertificateKeyProvInfoFromStore(CertificateRecord* record, char** provider, u32* providerType,
                                     char** container, u32* keySpec) {
  for (char** out : {provider, container})
    if (out) *out = nullptr;
  if (providerType) *providerType = 0;
  if (keySpec) *keySpec = 0;
  if (!record) return false;
  CertListEntry* my = CertListReadUserStore("MY", nullptr, nullptr);
  CertListEntry* found = nullptr;
  // A certificate in the store without both a provider and a container name has no usable key here
  // and counts as not found.
  bool ok = CertListFindCertificate(my, record, 0, &found) && found && found->providerName &&
            found->containerName;
  char* texts[2] = {nullptr, nullptr};
  if (ok) {
    const char* from[2] = {found->providerName, found->containerName};
    for (u32 i = 0; i < 2; ++i) {
      // Zero-filled and one byte longer than the copy limit, so the text stays terminated even
      // when a name is cut at 255 bytes.
      texts[i] = static_cast<char*>(std::calloc(256, 1));
      if (texts[i]) StrCopyN(texts[i], from[i], 255);
    }
    ok = texts[0] && texts[1];
  }
  // The numbers are set only after both texts exist, so a failed call leaves all outputs null or
  // 0.
  if (ok) {
    if (providerType) *providerType = found->providerType;
    if (keySpec) *keySpec = found->keySpec;
  }
  for (u32 i = 0; i < 2; ++i) {
    char** out = i == 0 ? provider : container;
    if (ok && out)
      *out = texts[i];
    else
      std::free(texts[i]);
  }
  CertListFree(my);
  return ok;
}

char16_t* CrackName(const char16_t* name, u32 offeredFormat) {
  char16_t* result = nullptr;
  void* binding = nullptr;
  // With neither a controller nor a domain named, DsBindW looks for a global catalog itself, so
  // this can take network time on each call.
  if (!Empty(name) && LoadNtdsapi().DsBindW(nullptr, nullptr, &binding) == 0 && binding) {
    WinDsNameResult* answer = nullptr;
    const char16_t* names[1] = {name};
    if (LoadNtdsapi().DsCrackNamesW(binding, 0, offeredFormat, kDsNt4AccountName, 1, names, &answer) == 0 &&
        answer) {
      // The call can succeed while the single name failed, so the item's own status decides. The
      // name is duplicated before the answer that holds it is freed.
      if (answer->count > 0 && answer->items && answer->items[0].status == kDsNameNoError &&
          answer->items[0].name)
        result = WStrDuplicate(answer->items[0].name);
      LoadNtdsapi().DsFreeNameResultW(answer);
    }
    LoadNtdsapi().DsUnBindW(&binding);
  }
  TraceMessage("Credential - '%s' convert '%s'", name ? PlatformToUtf8(name).c_str() : "[null]",
               result ? PlatformToUtf8(result).c_str() : "[null]");
  return result;
}

char16_t* CrackNameToSam(const char16_t* principalName) {
  return CrackName(principalName, kDsUserPrincipalName);
}

bool MatchCertificateUser(const CertListEntry* entry, const char16_t* domain, const char16_t* user) {
  if (!entry || !entry->certificate || Empty(user)) return false;
  // Names marshalled by CredMarshalCredentialW start with "@@". They are settled by the thumbprint
  // alone, without the domain or a directory query.
  if (user[0] == u'@' && user[1] == u'@') {
    char16_t marshalled[kMarshalledUserSize + 1] = {};
    if (!CertificateMarshalledUser(entry, marshalled, sizeof marshalled / sizeof marshalled[0])) return false;
    const u32 length = WStrLength(user);
    // Compared over the length of the given user, so a name that was cut short on its way still
    // matches its certificate.
    return length <= WStrLength(marshalled) && WStrCompareN(marshalled, user, length) == 0;
  }
  // The principal name is tried first, then the e-mail name. Each one present costs a directory
  // bind in CrackName, for each entry tested.
  for (bool email : {false, true}) {
    char altName[256] = {};
    if (!CertificateGetAltName(entry->certificate, altName, sizeof altName, email)) continue;
    const std::u16string principal = PlatformToUtf16(altName);
    char16_t* nt4 = CrackNameToSam(principal.c_str());
    const bool match = nt4 && MatchSamUser(nt4, domain, user);
    std::free(nt4);
    if (match) return true;
  }
  return false;
}

// Takes the first entry that matches both user and PIN. On success foundPin receives the entry's
// cached PIN, or null when none is known.
bool FindCertificateByUser(const CertListEntry* list, const char16_t* domain, const char16_t* user,
                           const char16_t* pin, char16_t** foundProvider, char16_t** foundContainer,
                           char16_t** foundReader, u32* keySpec, char16_t** foundPin) {
  for (char16_t** out : {foundProvider, foundContainer, foundReader, foundPin})
    if (out) *out = nullptr;
  if (keySpec) *keySpec = 0;
  if (Empty(user)) return false;
  for (const CertListEntry* e = list; e; e = e->next) {
    if (!MatchCertificateUser(e, domain, user)) continue;
    char16_t* own = GetEntryPin(e);
    // With a cached PIN, the given one must be absent or equal. Without a cached PIN the caller
    // has to supply one, since otherwise nothing could open the key.
    const bool fits = own ? (Empty(pin) || SameWide(own, pin)) : !Empty(pin);
    if (!fits) {
      FreeCredentialStrings(&own);
      continue;
    }
    u32 spec = 0;
    if (!TakeEntry(e, foundProvider, foundContainer, foundReader, &spec)) {
      FreeCredentialStrings(&own);
      return false;
    }
    if (keySpec) *keySpec = spec;
    Replace(foundPin, own);
    return true;
  }
  return false;
}

// Completes the parts in place; all seven pointers are required, though the texts behind them may
// be null. A part changed here is wiped and freed first, so the caller must not keep old pointers
// to it.
bool ResolveRemoteCredential(u32 flags, char16_t** domain, char16_t** user, char16_t** card, char16_t** csp,
                             char16_t** container, char16_t** reader, char16_t** pin) {
  if (!domain || !user || !card || !csp || !container || !reader || !pin) return false;
  if (flags & kResolveInThread) {
    // The thread flag is removed, or the new thread would start another one instead of resolving.
    ResolveCall call{flags & ~kResolveInThread, {domain, user, card, csp, container, reader, pin}, false};
    OsThread* thread = StartThread(ResolveThread, &call);
    if (!thread) return false;
    while (IsThreadHandleRunning(thread)) OsSleep(kThreadPollMs);
    // The loop above has no time limit because the thread writes into call and the caller's parts;
    // returning earlier would leave it with a dead stack frame.
    ThreadJoin(thread, 1000);
    ThreadClose(thread);
    return call.result;
  }
  // An empty PIN becomes null, so that "no PIN" has one form for the final check.
  if (*pin && !(*pin)[0]) FreeCredentialStrings(pin);
  CertListEntry* list = ReadCertUsingThread();
  if (!list) return false;
  u32 keySpec = 0;
  if (!Empty(*csp) && !Empty(*container)) {
    // Separate outputs keep the client's own provider and container when the list has no match;
    // they then still go to the final check, with key spec 0.
    char16_t *provider = nullptr, *name = nullptr, *readerName = nullptr;
    if (FindCertificateByContainer(list, *csp, *container, &provider, &name, &readerName, &keySpec)) {
      Replace(csp, provider);
      Replace(container, name);
      Replace(reader, readerName);
      // The certificate is settled, so the user, domain and card name sent by the client no longer
      // count. The PIN is kept.
      FreeCredentialStrings(domain, user, card);
    }
  }
  // kResolveUseLast and kResolveTranslateUser open the search only as a pair; each of the other
  // three flags does so alone.
  const bool search = (flags & kResolveRegisterAll) ||
                      (flags & (kResolveUseLast | kResolveTranslateUser)) ==
                          (kResolveUseLast | kResolveTranslateUser) ||
                      (flags & (kResolveUseSingle | kResolveUseAny));
  if (search) {
    // By the user, in the given domain.
    if (Empty(*csp) && Empty(*container) && !Empty(*user)) {
      // Kept apart from the PIN part, which is still being compared during the search.
      char16_t* entryPin = nullptr;
      if (FindCertificateByUser(list, *domain, *user, *pin, csp, container, reader, &keySpec, &entryPin)) {
        // Null means that the entry has no cached PIN; the client's PIN was accepted for it and
        // must stay.
        if (entryPin) Replace(pin, entryPin);
        FreeCredentialStrings(user, domain);
      }
    }
    // By the user, whatever the domain.
    if ((flags & kResolveTranslateUser) && NoneOf(csp, container, card, reader) && !Empty(*user)) {
      char16_t* entryPin = nullptr;
      if (FindCertificateByUser(list, nullptr, *user, *pin, csp, container, reader, &keySpec, &entryPin)) {
        if (entryPin) Replace(pin, entryPin);
        FreeCredentialStrings(user, domain);
      }
    }
    // Without a user only the client's PIN opens a certificate: one whose
    // PIN is known must have that one.
    auto pinFits = [&](const CertListEntry* e) {
      if (Empty(*pin)) return false;
      bool equal = false;
      // An unknown PIN lets the entry through, leaving the client's PIN to be tried; a known one
      // must be equal.
      return !PinObtainable(e, *pin, &equal) || equal;
    };
    if ((flags & kResolveUseLast) && NoneOf(csp, container, card, reader)) {
      for (const CertListEntry* e = list; e; e = e->next) {
        if (!(e->flags & 1)) continue;
        if (pinFits(e)) TakeEntry(e, csp, container, reader, &keySpec);
        // Only the first entry with flag 1 is considered: if its PIN does not fit, the search does
        // not go on to another one.
        break;
      }
    }
    // kResolveUseSingle takes precedence over kResolveUseAny: with both set and two certificates
    // listed, neither rule applies and nothing is chosen.
    const bool single = (flags & kResolveUseSingle) && CertListCount(list) == 1;
    const bool any = !(flags & kResolveUseSingle) && (flags & kResolveUseAny);
    if ((single || any) && NoneOf(csp, container, card, reader)) {
      for (const CertListEntry* e = list; e; e = e->next) {
        if (!pinFits(e)) continue;
        if (TakeEntry(e, csp, container, reader, &keySpec)) FreeCredentialStrings(user, domain);
        break;
      }
    }
    // Covers the whole list, whichever entry was chosen, and has to come before the list is freed.
    if (flags & kResolveRegisterAll)
      for (const CertListEntry* e = list; e; e = e->next)
        if (e->providerName && e->containerName) CspRegisterCertificate(e->providerName, e->containerName);
  }
  CertListFree(list);
  // The result is this check's answer, not whether a list entry was found. The key spec is 0
  // unless an entry was taken above.
  return CheckContainerNoNeedPin(*csp, *container, keySpec, *pin);
}

// Tries the SID held in the certificate when the mode asks for it, then falls back to looking up
// the account of its principal name. The result is a new text from CredentialAllocWideCopy on both
// paths, so callers release it in one way.
char16_t* GetCertificateUserSid(CertificateRecord* certificate, u32 mode) {
  if (!certificate) return nullptr;
  char text[256] = {};
  if ((mode & kModeCertificateSid) && certificate->cert.GetNtdsSecurityId(text, sizeof text) == 0 && text[0]) {
    char16_t* sid = nullptr;
    const std::u16string wide = PlatformToUtf16(text);
    if (CredentialAllocWideCopy(wide.c_str(), &sid) == kCredentialOk) return sid;
  }
  char upn[256] = {};
  if (!CertificateGetAltName(certificate, upn, sizeof upn, false)) return nullptr;
  std::string account;
  if (mode & kModeConvertUpnToSam) {
    const std::u16string wide = PlatformToUtf16(upn);
    char16_t* nt4 = CrackNameToSam(wide.c_str());
    // When conversion is asked for and fails, the lookup ends here; the part before "@" is not
    // used in its place.
    if (!nt4) return nullptr;
    account = PlatformToUtf8(nt4);
    std::free(nt4);
  } else {
    account = std::string(upn).substr(0, std::string(upn).find('@'));
  }
  if (account.empty()) return nullptr;
  u8 sid[68] = {};
  u32 sidSize = sizeof sid;
  char domainName[256] = {};
  u32 domainLength = sizeof domainName;
  u32 use = 0;
  if (!LoadAdvapi32().LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, domainName, &domainLength, &use))
    return nullptr;
  char16_t* local = nullptr;
  if (!LoadAdvapi32().ConvertSidToStringSidW(sid, &local) || !local) return nullptr;
  char16_t* result = nullptr;
  if (CredentialAllocWideCopy(local, &result) != kCredentialOk) result = nullptr;
  // ConvertSidToStringSidW allocates with LocalAlloc, so its text is copied for the caller and
  // released here with LocalFree.
  LoadKernel32().LocalFree(local);
  return result;
}

// Takes the first user whose plain or qualified name equals the given one exactly. The result is a
// new copy, or null when there is no match, no SID or no memory.
char16_t* LookupUserSid(const LogonUserIdentity* users, u32 count, const char16_t* name, u32 mode) {
  const LogonUserIdentity* found = nullptr;
  for (u32 i = 0; users && i < count && !found && !Empty(name); ++i)
    if (SameWide(users[i].userName, name) || SameWide(users[i].qualifiedUserName, name)) found = &users[i];
  const std::string shown = name ? PlatformToUtf8(name) : "";
  // This fallback also applies to a null or empty name, which the loop above does not search for.
  if (!found && (mode & kModeUnknownUseFirstSid) && users && count) found = &users[0];
  char16_t* sid = nullptr;
  if (found && found->sid && CredentialAllocWideCopy(found->sid, &sid) != kCredentialOk) sid = nullptr;
  if (sid)
    TraceMessage("CredentialProvider - User '%s' has SID '%s'", shown.c_str(), PlatformToUtf8(sid).c_str());
  else
    TraceMessage("CredentialProvider - User '%s' SID not found", shown.c_str());
  return sid;
}
