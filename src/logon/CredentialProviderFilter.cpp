/*
 * Decides which credential providers logon may offer and turns a credential received from a remote
 * client into a certificate logon for our own provider. UpdateRemoteCredential parses the incoming
 * buffer, lets a replaceable resolver complete it and builds the outgoing one. It leaves its
 * verdict in the process context, where the block-self flag makes a later Filter call refuse our
 * own providers. Filter otherwise goes by the scenario and the configured GUID list. Both hold the
 * same non-recursive lock, so neither may call the other.
 */
#include "logon/CredentialProviderFilter.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/service/CspRemoteRegistration.h"
#include "core/CallTrace.h"
#include "core/Context.h"
#include "core/NumberText.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateMatch.h"
#include "logon/LogonHelpers.h"
#include "logon/QISearch.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/Registry.h"
#include "winprov/certs/CertListSources.h"

namespace {

constexpr u32 kFilterKind = 8;
constexpr i32 kFilterFail = static_cast<i32>(0x80004005);
// The trailing backslash matters in both paths, since LogRegisteredProviders appends the
// enumerated subkey name directly.
constexpr char kFiltersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\";
constexpr char kProvidersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\";

// Atomic because a resolver can be registered while a logon call is reading it. Storing null is
// allowed: the credential then counts as unresolved and no logon is built.
std::atomic<RemoteCredentialResolver> g_resolver{ResolveRemoteCredential};

struct RemoteFlag {
  const char* key;
  u32 bit;
};
// The bits must agree with the kUpdateRemote constants that UpdateRemoteCredential tests.
const RemoteFlag kRemoteFlags[] = {
    {"UpdateRemoteEnable", 0x1},
    {"UpdateRemoteUseLastCert", 0x2},
    {"UpdateRemoteUseSingleCert", 0x4},
    {"UpdateRemoteUseAnyCert", 0x8},
    {"UpdateRemoteTranslateUser", 0x10},
    {"UpdateRemoteTranslateUserDomain", 0x20},
    {"UpdateRemoteBlockSelfHasAll", 0x40},
    {"UpdateRemoteBlockSelfFailure", 0x80},
    {"UpdateRemoteRegisterAllCert", 0x100},
    {"UpdateRemoteUseSeparateThread", 0x200},
};

// Combines the bits of the enabled settings; UpdateRemoteEnable and UpdateRemoteUseSingleCert
// alone give 0x1 | 0x4 = 0x5.
u32 ReadRemoteFlags() {
  u32 flags = 0;
  for (const RemoteFlag& flag : kRemoteFlags)
    flags |= CredentialGetFlag(kCredentialSection, flag.key, flag.bit, false);
  return flags;
}

// Copies the terminator too, so five characters take 12 bytes. Returns null for null input or when
// memory runs out; the caller owns the copy.
char16_t* WideDup(const char16_t* text) {
  if (!text) return nullptr;
  const size_t n = std::char_traits<char16_t>::length(text);
  auto* copy = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (copy) std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
  return copy;
}

}  // namespace

void CredentialFilterRegisterResolver(RemoteCredentialResolver resolver) { g_resolver.store(resolver); }

CCredentialProviderFilter::CCredentialProviderFilter(i32 kind) : kind_(kind) {
  CredentialProviderGlobalAddRef("CredProvFilter");
}

CCredentialProviderFilter::~CCredentialProviderFilter() {
  std::free(blockGuid_);
  CredentialProviderGlobalRelease("CredProvFilter");
}

// The release after QueryInterface gives back the creation reference. On success the caller holds
// the only one left; on failure it was the last, so the filter is deleted and the out pointer must
// not be used.
i32 CreateCredentialProviderFilter(u32 kind, const GUID* iid, void** object) {
  if (!object) return kComPointer;
  *object = nullptr;
  auto* filter = new (std::nothrow) CCredentialProviderFilter(static_cast<i32>(kind));
  if (!filter) return kComOutOfMemory;
  const i32 rv = filter->QueryInterface(iid, object);
  filter->Release();
  return rv;
}

i32 CCredentialProviderFilter::QueryInterface(const GUID* iid, void** object) {
  static const WinQiTab kTable[] = {
      {&kIidCredentialProviderFilterInterface, 0},
      {nullptr, 0},
  };
  return CallQISearch(static_cast<WinCredentialProviderFilter*>(this), kTable, iid, object);
}

u32 CCredentialProviderFilter::AddRef() {
  const u32 count = ++references_;
  if (CredentialTraceReferences())
    TraceMessage("CredentialProviderFilter - Local reference count increase (%u)", count);
  return count;
}

// The count is kept in a local because no member may be touched after the delete. A refused drop
// returns 0 without deleting, so a surplus release cannot destroy the object a second time.
u32 CCredentialProviderFilter::Release() {
  u32 count = 0;
  if (!CredentialDropReference(&references_, &count)) return 0;
  if (CredentialTraceReferences())
    TraceMessage("CredentialProviderFilter - Local reference count decrease (%u)", count);
  if (count == 0) delete this;
  return count;
}

// Matches the provider's GUID text against the semicolon-separated BlockGUID setting. The list is
// read once per filter object and cached, so a changed setting needs a new filter. The caller must
// hold the lock, as the cache has none of its own.
bool CCredentialProviderFilter::IsBlockedProvider(const GUID* clsid) {
  if (!blockGuidRead_) {
    blockGuidRead_ = true;
    blockGuid_ = CredentialGetTextDup(kCredentialSection, "BlockGUID", "-");
    for (char* c = blockGuid_; c && *c; ++c)
      *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  // A list of one character or less, such as the default "-", means that nothing is blocked.
  if (!clsid || !blockGuid_ || std::strlen(blockGuid_) <= 1) return false;
  char text[40] = "";
  if (!GuidToText(*clsid, text, sizeof text, false)) return false;
  const char* item = blockGuid_;
  while (*item) {
    const char* end = std::strchr(item, ';');
    size_t length = end ? static_cast<size_t>(end - item) : std::strlen(item);
    // The GUID buffer holds at most 39 characters plus the terminator, so comparing more has no
    // use.
    if (length > 39) length = 39;
    const char* star = static_cast<const char*>(std::memchr(item, '*', length));
    // A star cuts the entry to a prefix: "1A2B*" has length 5, is cut to 4 and matches each GUID
    // text starting with 1A2B. A lone "*" shrinks to length 0 and is skipped, so it blocks
    // nothing, as do empty entries.
    if (star) length = static_cast<size_t>(star - item);
    if (length && std::strncmp(text, item, length) == 0) return true;
    if (!end) break;
    item = end + 1;
  }
  return false;
}

// Diagnostic only: nothing here affects which providers are allowed. If the key cannot be opened,
// the summary still reports 0.
void CCredentialProviderFilter::LogRegisteredProviders(bool filters) {
  const char* keyPath = filters ? kFiltersKey : kProvidersKey;
  const OsHandle root = RegistryParseRoot("HKLM");
  OsHandle key = nullptr;
  u32 found = 0;
  if (RegistryOpenKey(root, keyPath, &key)) {
    char name[128];
    u32 index = 0;
    while (RegistryEnumKey(key, name, sizeof name, &index)) {
      const std::string subkey = std::string(keyPath) + name;
      char title[256] = "";
      // The length is passed by address, so it is set to the full buffer size again for each
      // subkey.
      u32 length = sizeof title;
      if (RegistryReadString(root, subkey.c_str(), "", title, &length) != 0) continue;
      ++found;
      u32 disabled = 0;
      std::string state;
      if (RegistryGetDword(root, subkey.c_str(), "Disabled", &disabled) == 0 && disabled) {
        state = "disabled";
      } else {
        char path[260] = "";
        u32 pathLength = sizeof path;
        const std::string server = std::string("CLSID\\") + name + "\\InprocServer32";
        if (RegistryReadString(RegistryParseRoot("HKCR"), server.c_str(), "", path, &pathLength) == 0 &&
            OsFileExists(path)) {
          state = path;
        } else {
          // Covers both a class without a readable server path and a path whose file does not
          // exist.
          state = "missing";
        }
      }
      TraceMessage("CredentialProviderFilter - Component %s '%s' (%s)", name, title, state.c_str());
    }
    RegistryCloseKey(key);
  }
  // The suffix goes before the plural s, giving "credential provider filters" or "credential
  // providers".
  TraceMessage("CredentialProviderFilter - Found %u credential provider%ss", found, filters ? " filter" : "");
}

// Overwrites each allow entry with 1 or 0, whatever the caller put there. Without a context or one
// of the arrays nothing is written, and the result is still success.
i32 CCredentialProviderFilter::Filter(u32 scenario, u32 flags, GUID* providers, i32* allow, u32 count) {
  std::lock_guard<std::mutex> guard(lock_);
  TraceCall(17, "CredentialProviderFilter", "Filter", nullptr);
  (void)flags;
  ProcessContext* ctx = ContextGet();
  if (ctx && providers && allow) {
    TraceMessage("CredentialProviderFilter - Usage %s (%u)", UsageScenarioName(scenario),
                 static_cast<u32>(kind_));
    CredentialLoadDependLibraries(kFilterKind);
    if (!ctx->credentialBlockSelf) CredentialStartDependServices(kFilterKind);
    const bool tracing = TraceIsMessageOn();
    if (tracing) {
      LogRegisteredProviders(true);
      LogRegisteredProviders(false);
    }
    u32 blocked = 0;
    for (u32 i = 0; i < count; ++i) {
      allow[i] = 1;
      const bool own = IsCredentialProviderClsid(&providers[i]);
      // While the block-self flag is set, just our own providers are refused and the BlockGUID
      // list is not consulted.
      if (ctx->credentialBlockSelf) {
        if (own) allow[i] = 0;
      } else if (scenario != kUsageScenarioChangePassword || IsCredentialComponentEnabled(5)) {
        if (IsBlockedProvider(&providers[i])) allow[i] = 0;
      } else if (own) {
        allow[i] = 0;
        // Reached for password change with component 5 disabled. The flag outlives this call, and
        // the rest of the loop takes the first branch: for another vendor's provider followed by
        // two of ours, allow becomes 1, 0, 0 and two are counted as blocked.
        ctx->credentialBlockSelf = true;
      }
      if (!allow[i]) ++blocked;
      if (tracing) {
        char text[40] = "";
        GuidToText(providers[i], text, sizeof text, true);
        char name[256] = "";
        CredentialProviderNameFromRegistry(text, name, sizeof name);
        TraceMessage("CredentialProviderFilter - Allow %s %s '%s'", text, allow[i] ? "TRUE " : "FALSE", name);
      }
    }
    TraceMessage("CredentialProviderFilter - Checked %u credential providers (%u blocked)", count, blocked);
  }
  TraceCall(17, "CredentialProviderFilter", "Filter", "OK");
  return kComOk;
}

// Returns success only when a complete certificate logon was built; on each other path the out
// structure stays untouched and the result is the general failure code.
i32 CCredentialProviderFilter::UpdateRemoteCredential(const CredentialSerialization* in,
                                                      CredentialSerialization* out) {
  std::lock_guard<std::mutex> guard(lock_);
  TraceCall(17, "CredentialProviderFilter", "UpdateRemoteCredential", nullptr);
  i32 rv = kFilterFail;
  ProcessContext* ctx = ContextGet();
  if (ctx) {
    // Cleared before any check, so the verdict on an earlier remote credential does not carry over
    // to this one, even when the feature is off.
    ctx->credentialBlockSelf = false;
    ctx->credentialRemoteAutoLogon = false;
    const u32 flags = ReadRemoteFlags();
    if (in && out && (flags & kUpdateRemoteEnable)) {
      if (!in->size || !in->bytes) {
        TraceMessage("CredentialProviderFilter - No credential data");
      } else {
        char16_t* domain = nullptr;
        char16_t* user = nullptr;
        char16_t* pin = nullptr;
        char16_t* card = nullptr;
        char16_t* csp = nullptr;
        char16_t* container = nullptr;
        char16_t* reader = nullptr;
        u32 keySpec = 0;
        bool parsed = ParseCertificateLogon(in->bytes, in->size, &domain, &user, &pin, &card, &csp,
                                            &container, &reader, &keySpec);
        // The fallback fills just domain, user and PIN. Card, provider, container and reader stay
        // null unless the resolver supplies them.
        if (!parsed) parsed = ParseInteractiveLogon(in->bytes, in->size, &domain, &user, &pin);
        if (!parsed) {
          TraceMessage("CredentialProviderFilter - Remote credential type not supported");
        } else {
          // Taken before the resolver runs, because that may replace the user; the logon built
          // below carries the name as it was received.
          char16_t* received = WideDup(user);
          LogFilterCredential(domain, user, card, csp, container, reader, pin);
          // Loaded once, so the null check and the call use the same pointer even if another
          // resolver is registered in between.
          const RemoteCredentialResolver resolve = g_resolver.load();
          const bool resolved =
              resolve && resolve(flags, &domain, &user, &card, &csp, &container, &reader, &pin);
          LogFilterCredential(domain, user, card, csp, container, reader, pin);
          // Tested after resolving, since the resolver may have supplied or changed the provider
          // name. The certificate is registered even if resolving failed; the logon itself also
          // needs a resolved credential and the Kerberos package.
          if (CapiIsOwnProvider(csp)) {
            CspRegisterCertificateW(csp, container);
            u32 package = 0;
            if (resolved && LookupKerberosPackage(true, &package) == 0) {
              u8* buffer = nullptr;
              u32 size = 0;
              if (BuildCertificateLogon(CredentialReadMode(nullptr), nullptr, received, pin, nullptr, csp,
                                        container, reader, 1, &buffer, &size)) {
                out->authenticationPackage = package;
                out->clsidCredentialProvider = kClsidCredentialProvider;
                // From here the buffer belongs to the caller, so it is not freed below.
                out->bytes = buffer;
                out->size = size;
                // A success sets one of the two flags: either our providers are blocked in the
                // next Filter call, or they stay available and remote auto-logon is marked.
                if (flags & kUpdateRemoteBlockSelfHasAll) {
                  TraceMessage("CredentialProviderFilter - Will block self to start auto-logon");
                  ctx->credentialBlockSelf = true;
                } else {
                  ctx->credentialRemoteAutoLogon = true;
                }
                rv = kComOk;
              }
            }
          }
          FreeCredentialStrings(&received);
        }
        FreeCredentialStrings(&domain, &user, &pin, &card, &csp, &container, &reader);
      }
    }
    // Applies to each failure, including a disabled feature, null arguments and an unsupported
    // credential type.
    if (rv != kComOk && (flags & kUpdateRemoteBlockSelfFailure) && !ctx->credentialBlockSelf) {
      TraceMessage("CredentialProviderFilter - Will block self so other may try auto-logon");
      ctx->credentialBlockSelf = true;
    }
  }
  TraceCall(17, "CredentialProviderFilter", "UpdateRemoteCredential",
            rv == kComOk ? "OK" : OsGetErrorText(static_cast<u32>(rv)));
  return rv;
}
