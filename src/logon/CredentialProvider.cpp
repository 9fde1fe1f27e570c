/*
 * Implements the COM credential provider object, which fills the Windows logon screen with tiles
 * built from its own tokens and certificates or taken from another provider that it wraps.
 * SetUsageScenario comes first: it works out the mode bits and creates the instance, and
 * SetSerialization may then rebuild that instance for another type. Advise stores the event sink,
 * the field calls build the field table, and GetCredentialCount loads the tiles that
 * GetCredentialAt hands out. With full wrapping, these calls go almost straight to the wrapped
 * provider. callLock_ serialises the interface calls, while listLock_ guards the tile list and the
 * sink, which the monitor thread also uses.
 */
#include "logon/CredentialProvider.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateMatch.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonHelpers.h"
#include "logon/QISearch.h"
#include "logon/TokenMonitor.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "platform/PlatformText.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCng.h"
#include "system/LoadOle32.h"
#include "system/OsError.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/certs/CertificateMover.h"

namespace {

constexpr u32 kClsCtxAll = 0x17;
// Combines CRYPT_VERIFYCONTEXT (0xF0000000) with CRYPT_SILENT (0x40): no stored key container is
// opened and the CSP may not show any window.
constexpr u32 kVerifyContextSilent = 0xF0000040;
constexpr u32 kSourceCsp = 2;
constexpr u32 kSourceKsp = 3;

// LoadInternalCredentials hands this table to the token monitor together with the provider, so
// both functions must stay callable without an instance of their own.
const TokenMonitorCalls kMonitorCalls{CCredentialProvider::CheckTokenChanges,
                                      CCredentialProvider::UpdateInternalCredentials};

const char* ResultText(i32 rv) { return rv == 0 ? "OK" : OsGetErrorText(static_cast<u32>(rv)); }

// Returns false without a record or certificate data. Callers start with an empty buffer of 41
// bytes, enough for 40 characters and the terminator.
bool ThumbprintText(CertificateRecord* record, char* buffer, u32 size) {
  u8* der = nullptr;
  u32 length = 0;
  if (!record || record->cert.GetData(&der, &length) != 0 || !der) return false;
  return CertificateGetThumbprintText(der, length, buffer, size);
}

}  // namespace

// ---- Creation and IUnknown ----

CCredentialProvider::CCredentialProvider(u32 instanceType) : instanceType_(instanceType) {
  // Pairs with the global release in the destructor, so each living provider counts exactly once.
  CredentialProviderGlobalAddRef("CredProv");
}

// ResetProvider goes first because it stops the monitor before anything is freed. It leaves
// wrapped_ alone, so that reference is dropped here.
CCredentialProvider::~CCredentialProvider() {
  ResetProvider();
  if (wrapped_) wrapped_->Release();
  wrapped_ = nullptr;
  CredentialProviderGlobalRelease("CredProv");
}

i32 CreateCredentialProvider(u32 instanceType, const GUID* iid, void** object) {
  if (!object) return kComPointer;
  *object = nullptr;
  auto* provider = new (std::nothrow) CCredentialProvider(instanceType);
  if (!provider) return kComOutOfMemory;
  // QueryInterface takes the caller's reference, then the creation reference is dropped. After a
  // failed query this Release is what destroys the object, so no path needs its own delete.
  const i32 rv = provider->QueryInterface(iid, object);
  provider->Release();
  return rv;
}

i32 CCredentialProvider::QueryInterface(const GUID* iid, void** object) {
  // The object has two COM base classes, each with its own address inside it. The table stores the
  // distance of each from the start of the object, and the null entry ends the search.
  const auto base = reinterpret_cast<uintptr_t>(this);
  const WinQiTab table[] = {
      {&kIidCredentialProvider,
       static_cast<u32>(reinterpret_cast<uintptr_t>(static_cast<WinCredentialProvider*>(this)) - base)},
      {&kIidCredentialProviderSetUserArray,
       static_cast<u32>(reinterpret_cast<uintptr_t>(static_cast<WinCredentialProviderSetUserArray*>(this)) -
                        base)},
      {nullptr, 0},
  };
  return CallQISearch(this, table, iid, object);
}

u32 CCredentialProvider::AddRef() {
  const u32 count = ++references_;
  if (CredentialTraceReferences())
    TraceMessage("CredentialProvider - Local reference count increase (%u)", count);
  return count;
}

u32 CCredentialProvider::Release() {
  u32 count = 0;
  // A refused drop returns 0 at once and never reaches the delete below.
  if (!CredentialDropReference(&references_, &count)) return 0;
  if (CredentialTraceReferences())
    TraceMessage("CredentialProvider - Local reference count decrease (%u)", count);
  // The count lives in a local variable, so it can still be returned after the object is gone.
  // Nothing below this line may touch a member.
  if (count == 0) delete this;
  return count;
}

namespace {

// Each interface method: the call lock and the call lines; a blocked
// object answers E_UNEXPECTED.
template <typename Body>
i32 ProviderCall(std::recursive_mutex& lock, const bool& blocked, const char* name, Body body) {
  // The lock is recursive because a body can lead back into the provider on the same thread, for
  // instance when Advise fires the change event and the sink answers with another interface call.
  std::lock_guard<std::recursive_mutex> guard(lock);
  TraceCall(17, "CredentialProvider", name, nullptr);
  // The flag is a reference read under the lock, before the body runs. A body that sets it
  // therefore still returns its own result, and only later calls are refused.
  const i32 rv = blocked ? kCredentialUnexpected : body();
  TraceCall(17, "CredentialProvider", name, ResultText(rv));
  return rv;
}

}  // namespace

// ---- Mode and instance ----

u32 CCredentialProvider::ComputeMode() {
  // Starts from the configured bits and applies the overrides in order, so a later rule wins.
  // Instance type 2, for example, gets the wrapping bit back even when an open prompt has just
  // removed it.
  u32 mode = CredentialReadMode(CredentialWrappingClsid());
  const ProcessContext* ctx = ContextGet();
  if (ctx && ctx->credentialPromptOpen) mode &= ~kModeWrapping;
  if (scenario_ == kUsageScenarioChangePassword) {
    mode &= ~0x1001u;
    mode |= kModeAllowGeneration2;
  }
  if (instanceType_ == 2) mode |= kModeWrapping;
  // Comes last so that it sees the final bits: full wrapping always brings the second generation
  // interface with it.
  if (mode & kModeFullWrapping) mode |= kModeAllowGeneration2;
  return mode;
}

// Sets the type and mode, then either finds the CLSID of a provider to wrap or prepares the
// certificate sources for internal tiles. It can run more than once on the same object, so it
// frees or keeps what an earlier run left behind. A wrapping mode without any CLSID wraps nothing
// and still returns kComOk.
i32 CCredentialProvider::CreateProviderInstance(u32 type, bool forceWrapping, bool* wrapped) {
  if (wrapped) *wrapped = false;
  instanceType_ = type;
  u32 mode = ComputeMode();
  TraceMessage("CredentialProvider - Create instance '%s' ...", CredentialKindName(type));
  // Has to follow ComputeMode, which builds the mode from the configuration and knows nothing of
  // the caller's wish.
  if (forceWrapping) mode |= kModeWrapping;
  mode_ = mode;
  TraceMessage("CredentialProvider - Mode 0x%.6X", mode_);
  GUID clsid{};
  bool haveClsid = false;
  if (mode_ & kModeWrapping) {
    const GUID* configured = CredentialWrappingClsid();
    static const GUID kZero{};
    // A configured CLSID of all zeros counts as not set, and the choice then falls to the default
    // for the instance type.
    if (configured && std::memcmp(configured, &kZero, sizeof(GUID)) != 0) {
      clsid = *configured;
      haveClsid = true;
    } else if (const GUID* byType = CredentialGetWrappedClsid(type)) {
      clsid = *byType;
      haveClsid = true;
    }
  } else {
    if (type == 1) {
      allowedTokens_ = CredentialGetDword(kCredentialSection, "AllowToken", "1");
      // A configured 0 is raised to 1, so the value is never zero after this step.
      if (!allowedTokens_) allowedTokens_ = 1;
    }
    u32 eventMode = 0;
    // An earlier run may have left a source list, which would leak if it were simply overwritten.
    if (sources_) CertificateSourcesFree(sources_);
    sources_ = CredentialGetReadCertificateSources(&eventMode);
    // Keeps one CSP and one KSP handle open for polling, and ResetProvider closes them. The tests
    // for an empty handle stop a second run from overwriting an open one, and if one source fails
    // to open, the next of the same kind is tried.
    if (eventMode == 4 && (mode_ & kModeCachePollContext)) {
      for (CertificateSource* source = sources_; source; source = source->next) {
        if (source->kind == kSourceCsp && !pollCsp_) {
          WinCryptProv handle = 0;
          if (LoadAdvapi32().CryptAcquireContextW(&handle, nullptr, source->name, source->providerType,
                                                  kVerifyContextSilent)) {
            pollCsp_ = handle;
            TraceMessage("CredentialProvider - Poll CSP cache session opened '%s'",
                         source->name ? source->name : "");
          }
        } else if (source->kind == kSourceKsp && !pollKsp_) {
          NCryptHandle handle = 0;
          const std::u16string name = PlatformToUtf16(source->name ? source->name : "");
          if (LoadNCrypt().NCryptOpenStorageProvider(&handle, name.c_str(), 0) == 0 && handle) {
            pollKsp_ = handle;
            TraceMessage("CredentialProvider - Poll KSP cache session opened '%s'",
                         source->name ? source->name : "");
          }
        }
      }
    }
    // Milliseconds that CredentialsChanged sleeps after it has told the sink; 0 turns the pause
    // off.
    tileUpdateDelay_ = CredentialGetDword(kCredentialSection, "TileUpdateDelay", "99");
  }
  // The bit is added only for type 1 without wrapping, and the hint check runs last, so it is
  // skipped when the cheaper tests already decide.
  if (!(mode_ & (kModeWrapping | kModeAllowNoUpn)) && type == 1 && IsX509HintsNeeded())
    mode_ |= kModeAllowNoUpn;
  i32 rv = kComOk;
  if (haveClsid) {
    void* unknown = nullptr;
    rv = LoadOle32().CoCreateInstance(&clsid, nullptr, kClsCtxAll, &kIidUnknown, &unknown);
    WinCredentialProvider* provider = nullptr;
    if (rv == kComOk && unknown) {
      rv = static_cast<WinUnknown*>(unknown)->QueryInterface(&kIidCredentialProvider,
                                                             reinterpret_cast<void**>(&provider));
      // The provider pointer holds its own reference by now, so the first one is dropped whether
      // or not the query succeeded.
      static_cast<WinUnknown*>(unknown)->Release();
    } else if (rv == kComOk) {
      // Success with a null pointer is turned into an error, so that the code below never works
      // with a missing object.
      rv = kCredentialUnexpected;
    }
    if (rv == kComOk && provider) {
      // The new provider must accept the scenario before it is used. If it refuses, it is released
      // and wrapped_ stays as it was.
      rv = provider->SetUsageScenario(scenario_, scenarioFlags_);
      if (rv != kComOk) {
        provider->Release();
        provider = nullptr;
      }
    } else if (rv == kComOk) {
      rv = kCredentialUnexpected;
    }
    wrappedClsid_ = clsid;
    if (provider) {
      // The old provider goes only now, once its replacement has been created and has accepted the
      // scenario.
      if (wrapped_) wrapped_->Release();
      wrapped_ = provider;
      if (wrapped) *wrapped = true;
      // The registry lookup serves the trace line alone, so it is skipped when messages are off.
      if (TraceIsMessageOn()) {
        char text[40] = "";
        GuidToText(clsid, text, sizeof text, true);
        char name[256] = "";
        CredentialProviderNameFromRegistry(text, name, sizeof name);
        TraceMessage("CredentialProvider - Wrapping %s '%s' %s", text, name, "OK");
      }
    }
  }
  {
    // Tiles from an earlier load keep their own copy of the scenario and need the new one. The
    // lock is needed because the list may change on the monitor thread.
    std::lock_guard<std::recursive_mutex> guard(listLock_);
    for (u32 i = 0; i < tileCount_; ++i) tiles_[i]->SetUsageScenario(scenario_);
  }
  TraceMessage("CredentialProvider - Create instance '%s' ... %s", CredentialKindName(type),
               rv == kComOk ? "OK" : "FAILED");
  return rv;
}

i32 CCredentialProvider::SetUsageScenario(u32 scenario, u32 flags) {
  return ProviderCall(callLock_, blocked_, "SetUsageScenario", [&]() -> i32 {
    scenario_ = scenario;
    scenarioFlags_ = flags;
    i32 rv = kComOk;
    // The bit can only be set here if an earlier call has already stored a mode. The instance is
    // then rebuilt with wrapping forced, and the block, component and activation checks are
    // skipped.
    if (mode_ & kModeFullWrapping) {
      rv = CreateProviderInstance(1, true, nullptr);
    } else {
      bool created = false;
      if (IsScenarioBlocked(scenario)) {
        // This call still answers kComNotImplemented below; from the next one on, ProviderCall
        // refuses every interface method that goes through it.
        blocked_ = true;
      } else {
        CredentialLoadDependLibraries(instanceType_);
        CredentialStartDependServices(instanceType_);
        bool create = false;
        if (scenario == kUsageScenarioLogon || scenario == kUsageScenarioUnlock ||
            scenario == kUsageScenarioCredUI || scenario == kUsageScenarioPlap) {
          create = IsCredentialComponentEnabled(instanceType_);
        } else if (scenario == kUsageScenarioChangePassword) {
          // Password change needs instance type 1 as well as component 5, whereas the other
          // scenarios test the component of the instance type itself.
          create = instanceType_ == 1 && IsCredentialComponentEnabled(5);
        }
        if (create) {
          rv = CreateProviderInstance(1, false, nullptr);
          // "Not implemented" is no hard failure: created stays false and the trace below reports
          // the scenario as missing. Any other error returns at once without that line.
          if (rv == kComNotImplemented) {
            rv = kComOk;
          } else if (rv != kComOk) {
            return rv;
          } else {
            created = true;
          }
        }
      }
      if (!created) {
        TraceMessage("CredentialProvider - Usage scenario %s %s", UsageScenarioName(scenario),
                     blocked_ ? "BLOCKED" : "MISSING");
        return kComNotImplemented;
      }
      // With no bits configured, activation is on for every scenario. Otherwise the bits are
      // tested against this one, and GetCredentialCount uses the result when it picks a default
      // tile.
      const u32 bits = CredentialGetDword(kCredentialSection, "Activate", "0");
      activate_ = bits ? IsActivateForScenario(scenario, bits) : true;
    }
    TraceMessage("CredentialProvider - Usage scenario %s (0x%.4X) %s", UsageScenarioName(scenario), flags,
                 activate_ ? "activate" : "");
    return rv;
  });
}

// Looks at the data passed in to decide which instance type fits it, keeps a copy of data it
// recognises, and rebuilds the instance if the type changes or wrapping must be forced. A wrapped
// provider then receives the same data.
i32 CCredentialProvider::SetSerialization(const CredentialSerialization* serialization) {
  return ProviderCall(callLock_, blocked_, "SetSerialization", [&]() -> i32 {
    if (!serialization) return kComInvalidArgument;
    if (DiagnosticMode() && TraceIsMessageOn()) {
      char text[40] = "";
      GuidToText(serialization->clsidCredentialProvider, text, sizeof text, true);
      TraceMessage("CredentialProvider - Authentication package %u %s", serialization->authenticationPackage,
                   text);
    }
    if (FullWrapping()) return wrapped_->SetSerialization(serialization);
    u32 type = instanceType_;
    bool force = false;
    if (serialization->size) {
      if (!serialization->bytes) return kComInvalidArgument;
      SerializationKind kind = SerializationNone;
      if (ClassifySerialization(serialization->bytes, serialization->size, &kind) &&
          kind != SerializationNone) {
        // Certificate data selects type 2, PIN data type 4, and any other recognised kind type 1.
        type = kind == SerializationCertificate ? 2 : kind == SerializationPin ? 4 : 1;
        // The copy is made before the old data goes, so running out of memory leaves the earlier
        // serialization intact. The old buffer is wiped before it is freed because it may hold a
        // PIN or password.
        auto* copy = static_cast<u8*>(std::malloc(serialization->size));
        if (!copy) return kComOutOfMemory;
        std::memcpy(copy, serialization->bytes, serialization->size);
        if (serialization_) SecureWipe(serialization_, serializationSize_);
        std::free(serialization_);
        serialization_ = copy;
        serializationSize_ = serialization->size;
      } else if (scenarioFlags_ & (kCredUiAuthPackageOnly | kCredUiInCredOnly)) {
        // Unrecognised data is handled only if the caller asked for a certain package or for the
        // given credential. A configured type other than 0 replaces the current one, and wrapping
        // is forced if nothing is wrapped yet.
        const u32 unknown = CredentialGetDword(kCredentialSection, "WrappingTypeUnknownData", "0");
        if (unknown) type = unknown;
        if (!wrapped_) {
          TraceMessage("CredentialProvider - Force wrapping since unsupported serialize data");
          force = true;
        }
      }
      if (scenarioFlags_ & kCredUiInCredOnly) mode_ |= kModeSingleCertificate;
    }
    if (type != instanceType_ || force) {
      // The monitor must not run while the instance is being rebuilt. GetCredentialCount starts a
      // new one if the new instance needs it.
      StopMonitor();
      if (type != instanceType_) CredentialStartDependServices(type);
      // CreateProviderInstance replaces wrapped_ only when it succeeds in wrapping. Without this
      // release, the provider of the old type would go on answering for a type that wraps nothing.
      if (wrapped_) {
        TraceMessage("CredentialProvider - Release already wrapped provider");
        wrapped_->Release();
        wrapped_ = nullptr;
      }
      // CreateProviderInstance computes mode_ afresh and would lose this bit, so it is saved first
      // and put back even when creation fails.
      const u32 single = mode_ & kModeSingleCertificate;
      const i32 rv = CreateProviderInstance(type, force, nullptr);
      mode_ |= single;
      if (rv != kComOk) return rv;
    }
    if (wrapped_) return wrapped_->SetSerialization(serialization);
    return kComOk;
  });
}

// ---- Events ----

i32 CCredentialProvider::Advise(WinCredentialProviderEvents* events, uintptr_t context) {
  return ProviderCall(callLock_, blocked_, "Advise", [&]() -> i32 {
    if (FullWrapping()) return wrapped_->Advise(events, context);
    // The new sink gains its reference before the old one loses its own, so passing the same sink
    // twice cannot destroy it in between.
    if (events) events->AddRef();
    {
      // The monitor thread reports changes to the sink.
      std::lock_guard<std::recursive_mutex> guard(listLock_);
      if (events_) events_->Release();
      events_ = events;
      adviseContext_ = context;
    }
    i32 rv = kComOk;
    if (wrapped_) rv = wrapped_->Advise(events, context);
    // A change that arrived before there was a sink is delivered now. The exchange clears the flag
    // in the same step, so it is reported once only.
    if (changePending_.exchange(false)) CredentialsChanged(nullptr);
    return rv;
  });
}

i32 CCredentialProvider::UnAdvise() {
  // The auto release has to wait until ProviderCall has returned. Release may delete the object,
  // and with it the mutex that the lock guard would still have to unlock.
  bool release = false;
  const i32 result = ProviderCall(callLock_, blocked_, "UnAdvise", [&]() -> i32 {
    if (FullWrapping()) return wrapped_->UnAdvise();
    {
      // CredentialsChanged reads the sink and its context under the same lock, so it never sees
      // one without the other.
      std::lock_guard<std::recursive_mutex> guard(listLock_);
      if (events_) events_->Release();
      events_ = nullptr;
      adviseContext_ = 0;
    }
    i32 rv = kComOk;
    if (wrapped_) rv = wrapped_->UnAdvise();
    StopMonitor();
    if (mode_ & kModeAutoCleanup) {
      TraceMessage("CredentialProvider - Auto cleanup active");
      ResetProvider();
    }
    release = (mode_ & kModeAutoRelease) != 0;
    return rv;
  });
  if (release) {
    TraceMessage("CredentialProvider - Auto release active");
    Release();
  }
  return result;
}

// Tells the sink that the tiles have changed, and makes the given tile the preferred default if it
// is in the list. Without a sink the change is only noted for Advise.
void CCredentialProvider::CredentialsChanged(CCredential* tile) {
  TraceMessage("CredentialProvider - Update credentials ...");
  std::unique_lock<std::recursive_mutex> guard(listLock_);
  if (tile) {
    for (u32 i = 0; i < tileCount_; ++i)
      if (tiles_[i] == tile) preferredDefault_ = i;
  }
  if (!events_) {
    changePending_.store(true);
  } else {
    u32 loading = 0;
    for (u32 i = 0; i < tileCount_; ++i) loading += tiles_[i]->IsLoading() ? 1 : 0;
    // Joins the events of tiles that are still loading. With two tiles loading, the first event
    // goes out and sets the flag; with one left, the next is skipped; once none is loading, the
    // event goes out again and clears the flag.
    if (tilesLoading_.load() && loading) {
      TraceMessage("CredentialProvider - Credentials change event skipped (default %u, loading %u, count %u)",
                   preferredDefault_, loading, tileCount_);
    } else {
      tilesLoading_.store(loading != 0);
      TraceMessage("CredentialProvider - Credentials changed (default %u)", preferredDefault_);
      WinCredentialProviderEvents* events = events_;
      const uintptr_t context = adviseContext_;
      // The extra reference keeps the sink alive if UnAdvise runs meanwhile. The guard is released
      // first because the sink may react by calling for the tiles, which needs listLock_ on
      // whatever thread it uses.
      events->AddRef();
      guard.unlock();
      events->CredentialsChanged(context);
      events->Release();
      if (tileUpdateDelay_) OsSleep(tileUpdateDelay_);
    }
  }
  TraceMessage("CredentialProvider - Update credentials ... DONE");
}

void CCredentialProvider::ReportChanged(CCredential* tile) { CredentialsChanged(tile); }

// ---- Fields ----

i32 CCredentialProvider::EnsureFieldTable() {
  // The table is built once and kept until ResetProvider sets the count to 0. Whether a provider
  // is wrapped at that first call decides which rows it gets; an empty table is an error.
  if (fieldCount_) return kComOk;
  fieldCount_ = CredentialCopyFieldTable(instanceType_, wrapped_ != nullptr, fields_, kFieldCount);
  return fieldCount_ ? kComOk : kCredentialUnexpected;
}

i32 CCredentialProvider::GetFieldDescriptorCount(u32* count) {
  return ProviderCall(callLock_, blocked_, "GetFieldDescriptorCount", [&]() -> i32 {
    if (FullWrapping()) return wrapped_->GetFieldDescriptorCount(count);
    if (!count) return kComInvalidArgument;
    *count = 0;
    i32 rv = EnsureFieldTable();
    if (rv != kComOk) return rv;
    // Cleared first, so that a failed query does not leave an old count behind.
    // GetFieldDescriptorAt uses this value to split the index range and relies on this method
    // having run before it.
    wrappedFieldCount_ = 0;
    if (wrapped_) {
      rv = wrapped_->GetFieldDescriptorCount(&wrappedFieldCount_);
      if (rv != kComOk) {
        wrappedFieldCount_ = 0;
        return rv;
      }
    }
    *count = fieldCount_ + wrappedFieldCount_;
    TraceMessage("CredentialProvider - Fields: %u (%u)", *count, wrappedFieldCount_);
    return kComOk;
  });
}

i32 CCredentialProvider::GetFieldDescriptorAt(u32 index, CredentialFieldDescriptor** descriptor) {
  return ProviderCall(callLock_, blocked_, "GetFieldDescriptorAt", [&]() -> i32 {
    i32 rv = kComOk;
    if (FullWrapping()) {
      rv = wrapped_->GetFieldDescriptorAt(index, descriptor);
    } else {
      rv = EnsureFieldTable();
      if (rv != kComOk) return rv;
      if (!descriptor) return kComInvalidArgument;
      *descriptor = nullptr;
      if (wrapped_ && index < wrappedFieldCount_) {
        rv = wrapped_->GetFieldDescriptorAt(index, descriptor);
        // A wrapped provider that reports success without a descriptor would crash the label step
        // below, so this becomes an error.
        if (rv == kComOk && !*descriptor) rv = kCredentialUnexpected;
        if (rv == kComOk) CredentialApplyLabelField(*descriptor);
      } else if (index - wrappedFieldCount_ < fieldCount_ && index >= wrappedFieldCount_) {
        // Own fields follow the wrapped ones: with 5 wrapped fields, index 6 is row 1 of the
        // table. The clone then gets 6 as its fieldId, the number by which the caller knows the
        // field.
        rv = FieldDescriptorClone(&fields_[index - wrappedFieldCount_].descriptor, descriptor);
        if (rv == kComOk && *descriptor) (*descriptor)->fieldId = index;
      } else {
        TraceMessage("CredentialProvider - Field %u missing", index);
        return kComInvalidArgument;
      }
    }
    // The checks are repeated because the full wrapping branch passes on the result and pointer of
    // the wrapped provider untested.
    if (rv == kComOk && descriptor && *descriptor) {
      const std::string label = (*descriptor)->label ? PlatformToUtf8((*descriptor)->label) : "";
      TraceMessage("CredentialProvider - Field %u '%s' (%s)", index, label.c_str(),
                   FieldTypeName((*descriptor)->fieldType));
    }
    return rv;
  });
}

// ---- Credentials ----

i32 CCredentialProvider::GetCredentialCount(u32* count, u32* defaultIndex, i32* autoLogon) {
  return ProviderCall(callLock_, blocked_, "GetCredentialCount", [&]() -> i32 {
    if (!count || !defaultIndex || !autoLogon) return kComInvalidArgument;
    if (FullWrapping()) {
      const i32 rv = LoadWrappedCredentials(defaultIndex, autoLogon);
      if (rv != kComOk) return rv;
      *count = tileCount_;
      return kComOk;
    }
    *count = 0;
    *defaultIndex = kCredentialNoDefault;
    *autoLogon = 0;
    i32 rv = EnsureFieldTable();
    if (rv != kComOk) return rv;
    if (wrapped_) {
      rv = LoadWrappedCredentials(defaultIndex, autoLogon);
    } else if ((instanceType_ == 1 || instanceType_ == 3 || instanceType_ == 4) && !monitor_) {
      // Runs only while no monitor exists. Once one is running, a repeated call reports the tiles
      // already in the list instead of starting again.
      rv = LoadInternalCredentials(defaultIndex, autoLogon);
    }
    if (rv != kComOk) return rv;
    std::lock_guard<std::recursive_mutex> guard(listLock_);
    *count = tileCount_ - hiddenCount_;
    // Must come before the searches below, because it moves tiles and their results are positions
    // in the list.
    MoveDuplicatesBehind(count);
    for (u32 i = 0; i < tileCount_; ++i) tiles_[i]->HideEditFields();
    if (!*autoLogon) {
      for (u32 i = 0; i < tileCount_ && !*autoLogon; ++i) {
        if (tiles_[i]->IsAutoLogonLastCertificate()) {
          *defaultIndex = i;
          *autoLogon = 1;
        }
      }
      // True when exactly one tile is not counted as empty, for example 3 tiles with 2 empty ones.
      // Tile 0 is then asked whether it can log on by itself.
      if (!*autoLogon && tileCount_ && tileCount_ == emptyCount_ + 1 && tiles_[0]->EvaluateAutoLogon()) {
        *defaultIndex = 0;
        *autoLogon = 1;
      }
      // Secrets stay in the tiles only if automatic logon is about to use them.
      if (!*autoLogon)
        for (u32 i = 0; i < tileCount_; ++i) tiles_[i]->ClearSecrets();
    }
    if (*count > 0 && *defaultIndex == kCredentialNoDefault && (*autoLogon || activate_))
      *defaultIndex = FindDefault();
    if (*count > 0 && !*autoLogon && !activate_) {
      // With activation off and no automatic logon, no tile is preselected, not even one that the
      // wrapped provider suggested.
      TraceMessage("CredentialProvider - Activate off (no default position)");
      *defaultIndex = kCredentialNoDefault;
    }
    // The preferred position may point at a tile that went.
    if (*defaultIndex != kCredentialNoDefault && *defaultIndex >= *count)
      *defaultIndex = *count ? 0 : kCredentialNoDefault;
    TraceMessage("CredentialProvider - Found %u credentials (default %d) %s", *count,
                 static_cast<i32>(*defaultIndex), *autoLogon ? "auto" : "");
    return kComOk;
  });
}

// Picks the default in three steps: the certificates last used in this scenario, then the
// configured rules, then preferredDefault_. With fewer than two tiles the last applies directly.
// The caller must hold listLock_.
u32 CCredentialProvider::FindDefault() {
  if (tileCount_ >= 2) {
    char key[64];
    std::snprintf(key, sizeof key, "LastUsed_%s", UsageScenarioName(scenario_));
    char* list = CredentialGetTextDup(kCredentialSection, key, nullptr);
    if (list) {
      const char* item = list;
      while (*item) {
        const char* end = std::strchr(item, ';');
        const size_t length = end ? static_cast<size_t>(end - item) : std::strlen(item);
        // The outer loop follows the stored list, newest first, so recent use beats tile order.
        // With "11112222;33334444" stored, and tile 0 starting with 33334444 and tile 1 with
        // 11112222, the answer is 1. Entries that are not 8 characters long match nothing.
        for (u32 i = 0; length == 8 && i < tileCount_ - hiddenCount_; ++i) {
          char thumbprint[41] = "";
          if (ThumbprintText(tiles_[i]->GetCertificate(), thumbprint, sizeof thumbprint) &&
              strncasecmp(thumbprint, item, 8) == 0) {
            std::free(list);
            return i;
          }
        }
        if (!end) break;
        item = end + 1;
      }
      std::free(list);
    }
    char* rules = CredentialGetTextDup(kCredentialSection, "DefaultCertificate", nullptr);
    if (rules) {
      char* save = nullptr;
      // strtok_r cuts the text in place, which is fine for this private copy. Rules are tried in
      // their configured order, so an earlier rule wins even if it matches a later tile.
      for (char* rule = strtok_r(rules, ";", &save); rule; rule = strtok_r(nullptr, ";", &save)) {
        for (u32 i = 0; i < tileCount_ - hiddenCount_; ++i) {
          CertificateRecord* certificate = tiles_[i]->GetCertificate();
          if (certificate && CertificateMatchRule(certificate, rule)) {
            std::free(rules);
            return i;
          }
        }
      }
      std::free(rules);
    }
  }
  return preferredDefault_;
}

void CCredentialProvider::RememberLastUsed(CCredential* tile) {
  // This is the number of certificates to keep; 0 switches the memory off.
  const u32 keep = CredentialGetDword(kCredentialSection, "RememberLastUsed", "10");
  char thumbprint[41] = "";
  if (!keep || !tile || !ThumbprintText(tile->GetCertificate(), thumbprint, sizeof thumbprint)) return;
  // Eight characters is the length that FindDefault accepts for an entry.
  thumbprint[8] = '\0';
  char key[64];
  std::snprintf(key, sizeof key, "LastUsed_%s", UsageScenarioName(scenario_));
  std::string list = thumbprint;
  char* old = CredentialGetTextDup(kCredentialSection, key, nullptr);
  u32 kept = 1;
  if (old) {
    char* save = nullptr;
    // Puts the old entries behind the new one, leaving out its earlier copy. With a limit of 3 and
    // "A;B;C" stored, using B gives "B;A;C", and using D gives "D;A;B", because kept already
    // counts the new entry.
    for (char* item = strtok_r(old, ";", &save); item && kept < keep; item = strtok_r(nullptr, ";", &save)) {
      if (strcasecmp(item, thumbprint) == 0) continue;
      list += ";";
      list += item;
      ++kept;
    }
    std::free(old);
  }
  if (CConfig* config = CredentialConfig()) config->SetString(kCredentialSection, key, list.c_str());
}

i32 CCredentialProvider::GetCredentialAt(u32 index, WinCredentialProviderCredential** credential) {
  return ProviderCall(callLock_, blocked_, "GetCredentialAt", [&]() -> i32 {
    if (!credential) return kComInvalidArgument;
    *credential = nullptr;
    std::lock_guard<std::recursive_mutex> guard(listLock_);
    if (index >= tileCount_ || !tiles_[index]) return kComInvalidArgument;
    // The same test moved duplicates out of the counted range, so a caller that stays within the
    // count does not normally get here.
    if (IsDuplicateCredential(index)) {
      TraceMessage("Credential - DUPLICATE ignored at %u", index);
      return kCredentialUnexpected;
    }
    // The query adds a reference for the caller, while the list keeps its own.
    return tiles_[index]->QueryInterface(&kIidCredentialProviderCredential,
                                         reinterpret_cast<void**>(credential));
  });
}

// The tiles that GetCredentialAt refuses as duplicates go behind the
// others and are not counted, so that count and enumeration agree.
void CCredentialProvider::MoveDuplicatesBehind(u32* visible) {
  u32 end = *visible;
  for (u32 i = 0; i < end;) {
    if (!IsDuplicateCredential(i)) {
      ++i;
      continue;
    }
    CCredential* duplicate = tiles_[i];
    // Closes the gap one by one so that the other tiles keep their order. With A, B, A, C the
    // third moves to the end, giving A, B, C, A and a count of 3. The index stays put, because C
    // now sits there untested.
    for (u32 j = i + 1; j < tileCount_; ++j) tiles_[j - 1] = tiles_[j];
    tiles_[tileCount_ - 1] = duplicate;
    --end;
  }
  *visible = end;
}

bool CCredentialProvider::IsDuplicateCredential(u32 index) {
  // With at most one tile that is not empty there can be no duplicate, so neither the setting nor
  // a certificate has to be read.
  if (emptyCount_ + 1 >= tileCount_) return false;
  if (!CredentialGetBool(kCredentialSection, "CheckDuplicates", "0")) return false;
  CertificateRecord* copy = tiles_[index]->GetCertificateCopy();
  if (!copy) return false;
  bool duplicate = false;
  // Compares with earlier tiles only, so the first of several equal ones is never a duplicate and
  // stays visible. The copy belongs to this method and is freed on the way out.
  for (u32 i = 0; i < index && !duplicate; ++i) duplicate = tiles_[i]->IsSameCertificate(copy);
  CCredential::FreeCertificateCopy(copy);
  return duplicate;
}

i32 CCredentialProvider::SetUserArray(WinCredentialProviderUserArray* users) {
  return ProviderCall(callLock_, blocked_, "SetUserArray", [&]() -> i32 {
    // Either the mode as configured now or the stored one may allow user arrays. If neither does,
    // a null array is still accepted, since there is nothing to support.
    if (!(ComputeMode() & kModeAllowGeneration2) && !(mode_ & kModeAllowGeneration2))
      return users ? kComNotImplemented : kComOk;
    if (FullWrapping()) {
      void* second = nullptr;
      // A wrapped provider need not offer this second interface; its absence is reported as not
      // implemented.
      if (wrapped_->QueryInterface(&kIidCredentialProviderSetUserArray, &second) != kComOk || !second)
        return kComNotImplemented;
      auto* setter = static_cast<WinCredentialProviderSetUserArray*>(second);
      const i32 rv = setter->SetUserArray(users);
      setter->Release();
      return rv;
    }
    if (users) users->AddRef();
    if (users_) users_->Release();
    users_ = users;
    u32 count = 0;
    // The loop only writes the users to the trace. What counts later is users_ itself, which makes
    // LoadWrappedCredentials create second generation tiles if the mode allows them.
    if (users_ && users_->GetCount(&count) == kComOk && count) {
      for (u32 i = 0; i < count; ++i) {
        WinCredentialProviderUser* user = nullptr;
        if (users_->GetAt(i, &user) != kComOk || !user) {
          TraceMessage("CredentialProvider - User position %u missing", i);
          continue;
        }
        char16_t* name = nullptr;
        char16_t* qualified = nullptr;
        user->GetStringValue(&kPkeyIdentityUserName, &name);
        user->GetStringValue(&kPkeyIdentityQualifiedUserName, &qualified);
        TraceMessage("CredentialProvider - User position %u '%s' '%s'", i,
                     name ? PlatformToUtf8(name).c_str() : "",
                     qualified ? PlatformToUtf8(qualified).c_str() : "");
        // The strings come from the COM task allocator and must go back to it. CoTaskMemFree
        // accepts null, so a value that could not be read needs no test.
        LoadOle32().CoTaskMemFree(name);
        LoadOle32().CoTaskMemFree(qualified);
        user->Release();
      }
    } else {
      TraceMessage("CredentialProvider - User array empty");
    }
    return kComOk;
  });
}

// Builds a single tile from stored serialization data if the caller or a remote automatic logon
// supplied it. Otherwise it starts the token monitor and leaves the tile list to its callbacks.
i32 CCredentialProvider::LoadInternalCredentials(u32* defaultIndex, i32* autoLogon) {
  TraceMessage("CredentialProvider - Load internal credentials ...");
  i32 rv = kComOk;
  ProcessContext* ctx = ContextGet();
  const bool remote = ctx && ctx->credentialRemoteAutoLogon;
  if ((remote || (scenarioFlags_ & kCredUiInCredOnly)) && serialization_) {
    ReleaseTiles();
    auto* tile = new (std::nothrow) CCredential(scenario_, false, this);
    if (!tile) return kCredentialUnexpected;
    // The tile is completed before it enters the list, so other threads never find one that is
    // half set up. If either step fails, Release destroys it.
    if (tile->Initialize(mode_, fields_, fieldCount_, nullptr, 0) != kComOk ||
        !tile->LoadInformation(serialization_, serializationSize_)) {
      tile->Release();
      rv = kCredentialUnexpected;
    } else {
      std::lock_guard<std::recursive_mutex> guard(listLock_);
      // From here on the list owns the creation reference of the tile, which ReleaseTiles gives
      // back.
      tiles_ = new (std::nothrow) CCredential*[4]();
      if (!tiles_) {
        tile->Release();
        return kCredentialUnexpected;
      }
      tileCapacity_ = 4;
      tiles_[0] = tile;
      tileCount_ = 1;
      *defaultIndex = 0;
      *autoLogon = remote ? 1 : 0;
    }
  } else {
    // An old monitor is stopped first, since starting a new one overwrites the handle.
    StopMonitor();
    if (!TokenMonitorStart(true, this, &kMonitorCalls, &monitor_)) rv = kCredentialUnexpected;
  }
  TraceMessage("CredentialProvider - Load internal credentials ... DONE");
  return rv;
}

// Replaces the tile list with one tile around each credential of the wrapped provider, in the same
// order, so the default index it returned still fits. An error on any credential empties the list
// again.
i32 CCredentialProvider::LoadWrappedCredentials(u32* defaultIndex, i32* autoLogon) {
  TraceMessage("CredentialProvider - Load wrapped credentials ...");
  ReleaseTiles();
  u32 count = 0;
  i32 rv = wrapped_->GetCredentialCount(&count, defaultIndex, autoLogon);
  if (rv != kComOk) return rv;
  TraceMessage("CredentialProvider - Found %u credentials", count);
  // A count beyond reason is a broken provider, not a reason to allocate.
  if (count > 0x10000) return kCredentialUnexpected;
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  CCredential** tiles = count ? new (std::nothrow) CCredential*[count]() : nullptr;
  if (count && !tiles) return kComOutOfMemory;
  tiles_ = tiles;
  tileCapacity_ = count;
  emptyCount_ = 0;
  hiddenCount_ = 0;
  const bool second = users_ && (mode_ & kModeAllowGeneration2);
  for (u32 i = 0; i < count; ++i) {
    auto* tile = new (std::nothrow) CCredential(scenario_, second, this);
    if (!tile) {
      rv = kComOutOfMemory;
      break;
    }
    WinCredentialProviderCredential* credential = nullptr;
    rv = wrapped_->GetCredentialAt(i, &credential);
    if (rv == kComOk && !credential) rv = kCredentialUnexpected;
    if (rv != kComOk) {
      tile->Release();
      break;
    }
    u32 fields = 0;
    // A failed field query is not fatal: the tile is set up with no wrapped fields.
    if (wrapped_->GetFieldDescriptorCount(&fields) != kComOk) fields = 0;
    const bool full = (mode_ & kModeFullWrapping) != 0;
    // With full wrapping the tile gets no fields of its own and shows those of the wrapped
    // credential alone.
    rv = tile->Initialize(mode_, full ? nullptr : fields_, full ? 0 : fieldCount_, credential, fields);
    // Ends this method's own reference before the result is tested, so that success and failure
    // both release it.
    credential->Release();
    if (rv != kComOk) {
      tile->Release();
      break;
    }
    tiles_[i] = tile;
    // Grows only after the slot is filled, so ReleaseTiles finds no gaps if a later credential
    // fails.
    tileCount_ = i + 1;
  }
  if (rv != kComOk) ReleaseTiles();
  TraceMessage("CredentialProvider - Load wrapped credentials ... DONE");
  return rv;
}

void CCredentialProvider::ReleaseTiles() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  for (u32 i = 0; i < tileCount_; ++i) {
    if (!tiles_[i]) continue;
    // The logon screen may still hold a reference, so a tile can outlive this list and even the
    // provider. Detaching it first cuts its way back to an object that may be gone.
    tiles_[i]->DetachProvider();
    tiles_[i]->Release();
  }
  delete[] tiles_;
  tiles_ = nullptr;
  tileCount_ = tileCapacity_ = emptyCount_ = hiddenCount_ = 0;
  // The old position means nothing for the next list.
  preferredDefault_ = 0;
}

// UnAdvise and ResetProvider may call this one after the other, so stopping must also work when no
// monitor is left.
void CCredentialProvider::StopMonitor() { TokenMonitorStop(&monitor_); }

// Returns the object to an empty state but keeps the wrapped provider, the type and the mode. Each
// pointer is cleared after it is freed, because UnAdvise may run this under auto cleanup and the
// destructor runs it again.
void CCredentialProvider::ResetProvider() {
  TraceMessage("CredentialProvider - Reset started");
  // Has to be first: the monitor works with the handles, tiles and lists released below.
  StopMonitor();
  if (pollCsp_) {
    LoadAdvapi32().CryptReleaseContext(pollCsp_, 0);
    pollCsp_ = 0;
    TraceMessage("CredentialProvider - Poll CSP cache session closed");
  }
  if (pollKsp_) {
    LoadNCrypt().NCryptFreeObject(pollKsp_);
    pollKsp_ = 0;
    TraceMessage("CredentialProvider - Poll KSP cache session closed");
  }
  ClearCertificateCache();
  ReleaseTiles();
  // Wiped before it is freed, so that logon data does not linger in the heap.
  if (serialization_) SecureWipe(serialization_, serializationSize_);
  std::free(serialization_);
  serialization_ = nullptr;
  serializationSize_ = 0;
  CertListFree(certificates_);
  certificates_ = nullptr;
  delete[] tokens_;
  tokens_ = nullptr;
  tokenCount_ = 0;
  if (sources_) CertificateSourcesFree(sources_);
  sources_ = nullptr;
  LogonTokenClose(&session_);
  // The labels are separate allocations, and their pointers would be lost if the table were
  // cleared first.
  for (CredentialFieldRow& row : fields_) FieldRowFreeLabel(&row);
  std::memset(fields_, 0, sizeof fields_);
  // A count of 0 makes EnsureFieldTable build the table again at the next field call.
  fieldCount_ = 0;
  wrappedFieldCount_ = 0;
  if (events_) events_->Release();
  events_ = nullptr;
  if (users_) users_->Release();
  users_ = nullptr;
  TraceMessage("CredentialProvider - Reset completed");
}

// ---- Tile calls ----

void CCredentialProvider::WaitUpdateAtSetSelected() {
  // Without this mode bit the call returns at once. With it, the caller blocks and looks again
  // every 99 ms until updating_ is cleared.
  if (!(mode_ & kModeWaitUpdateAtSetSelected)) return;
  while (updating_.load()) OsSleep(99);
}

void CCredentialProvider::UpdateLockedCredentials(CCredential* except, const char* text, bool value) {
  TraceMessage("CredentialProvider - Update locked credentials ...");
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  // Passes an unlock on to the other tiles; the excepted one is left out.
  for (u32 i = 0; i < tileCount_; ++i)
    if (tiles_[i] != except) tiles_[i]->OnTokenUnlocked(text, value);
  TraceMessage("CredentialProvider - Update locked credentials ... DONE");
}

char16_t* CCredentialProvider::GetCertificateUserSid(CertificateRecord* certificate) {
  // The leading :: selects the free function. Without it the name would find this member, which
  // hides the other one and takes no mode.
  return ::GetCertificateUserSid(certificate, mode_);
}

void CCredentialProvider::PauseTokenMonitor(u32 milliseconds) { TokenMonitorPause(monitor_, milliseconds); }

void CCredentialProvider::ReleaseTokenAccess(i32 result) {
  // Negative results are failures in COM terms. The monitor and the token session then stay open;
  // only success, including positive codes, gives them up.
  if (result < 0) return;
  StopMonitor();
  if (LogonTokenIsReady(&session_)) LogonTokenClose(&session_);
}

// ---- Views ----

u32 CCredentialProvider::TileCount() {
  // The lock covers only the read, so the number may be out of date as soon as it is returned.
  // Code that walks the tiles must accept a null from TileAt.
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  return tileCount_;
}

u32 CCredentialProvider::HiddenCount() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  return hiddenCount_;
}

u32 CCredentialProvider::EmptyCount() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  return emptyCount_;
}

CCredential* CCredentialProvider::TileAt(u32 index) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  if (index >= tileCount_) return nullptr;
  // The reference is added under the lock, so the tile survives even if the list is released right
  // afterwards. The caller has to release it.
  tiles_[index]->AddRef();
  return tiles_[index];
}
