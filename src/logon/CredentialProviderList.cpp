// The provider's internal tile list: tiles per reader and per usable
// certificate, kept in line with the token list and the certificate list of
// the sources by the token monitor.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/CallTrace.h"
#include "core/Context.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonHelpers.h"
#include "logon/LogonTokenContext.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

// Turns changes of readers, tokens and certificates into changes of the tile list that LogonUI is
// shown. CheckTokenChanges detects a change; UpdateInternalCredentials then compares the stored
// tokens and certificates with fresh ones and inserts, resets or removes just the tiles that
// differ. Insertions go through InsertInternal, where CheckInsertPosition picks an existing tile,
// a new one or a refusal. SortCredentials finally moves tiles without a certificate to the end and
// counts the hidden ones. The tile array is guarded by listLock_, which is recursive because
// locked methods call each other.
constexpr u32 kAllTokenKinds = 0x2F;
// The extended key usage for smart card logon, demanded of a certificate only under
// kModeRequireLogon.
constexpr char kLogonEku[] = "1.3.6.1.4.1.311.20.2.2";

// The kind is the low four bits of the list mode. Zero there means no kind was chosen, and the
// default mode's kind is used.
u32 TokenListKind() {
  const u32 kind = TokenListGetMode() & 0xF;
  return kind ? kind : (kTokenListDefaultMode & 0xF);
}

bool HasDigitalSignature(CertificateRecord* record) {
  u8* der = nullptr;
  u32 length = 0;
  u8 usage = 0;
  if (!record || record->cert.GetData(&der, &length) != 0 || !der) return false;
  // Key usage bits count from the top of the byte, so digitalSignature, the first one, is 0x80. A
  // usage that cannot be read counts as no signature right.
  return CertificateGetKeyUsage(der, length, &usage) && (usage & 0x80) != 0;
}

// A null name matches nothing, not even another null, so entries without a reader name are never
// taken for the same reader.
bool SameName(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// The result points into the process context or to a constant, so callers must not free it.
const char* ProductTileName() {
  const ProcessContext* ctx = ContextGet();
  return ctx && ctx->productName[0] ? ctx->productName : "Vemox";
}

}  // namespace

// The untyped argument must be the provider itself. Kind 2 relies on the forced refresh to report
// a change; the other kinds refresh first and compare the result with the stored tokens.
bool CCredentialProvider::CheckTokenChanges(void* object) {
  auto* provider = static_cast<CCredentialProvider*>(object);
  if (TokenListKind() != 2) {
    TokenListRefresh(0);
    return provider->TokenEntriesDiffer();
  }
  if (!TokenListRefreshForce()) return false;
  // The tiles are marked as loading before the second refresh, so that LogonUI can show the state
  // while that refresh runs.
  provider->SetLoadingForIdleTiles();
  TokenListRefresh(0);
  return true;
}

// Compares the allowed entries with tokens_ position by position, so a mere change of order counts
// as a difference too.
bool CCredentialProvider::TokenEntriesDiffer() {
  TokenListEntry* entries = nullptr;
  const u32 count = TokenListGetEntries(true, &entries);
  u32 allowed = 0;
  bool differ = false;
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  for (u32 i = 0; i < count && !differ; ++i) {
    if (!IsTokenAllowed(&entries[i], nullptr)) continue;
    // The index counts allowed entries only, because tokens_ was filtered the same way. An entry
    // beyond the stored ones has no partner and is a difference.
    const TokenListEntry* stored = allowed < tokenCount_ ? &tokens_[allowed] : nullptr;
    differ = !stored || stored->slotId != entries[i].slotId || stored->present != entries[i].present ||
             std::strcmp(stored->description, entries[i].description) != 0 ||
             std::strcmp(stored->serialNumber, entries[i].serialNumber) != 0;
    ++allowed;
  }
  delete[] entries;
  // The count catches tokens missing at the end: with two stored and one equal entry left the loop
  // finds nothing, but 1 is not 2.
  return differ || allowed != tokenCount_;
}

void CCredentialProvider::UpdateInternalCredentials(void* object, bool tokensOnly) {
  auto* provider = static_cast<CCredentialProvider*>(object);
  TraceCall(17, "CredentialProvider", "UpdateInternalCredentials", nullptr);
  provider->updating_.store(true);
  // Presence has to be checked first: it compares with the old tokens_, which UpdateTokenEntries
  // replaces. In the other order a change would no longer be visible and no tile would be marked
  // as loading.
  const bool presence = provider->UpdateTokenPresence();
  const bool entries = provider->UpdateTokenEntries();
  // With tokensOnly set, the certificates are not read and loading marks stay on the tiles.
  if (!tokensOnly) {
    const u32 kind = TokenListKind();
    // A presence change has already been reported by UpdateTokenPresence, so only other entry
    // changes are reported here. Kind 4 waits for the single report in FinishLoading.
    if (entries && !presence && kind != 4) provider->ReportChanged(nullptr);
    bool changed = provider->UpdateCertificateCredentials();
    // For kind 4 FinishLoading reports only a change. A first tile still loading counts as one, or
    // LogonUI would not hear that the mark was cleared.
    if (!changed && kind == 4) {
      std::lock_guard<std::recursive_mutex> guard(provider->listLock_);
      if (provider->tileCount_) changed = provider->tiles_[0]->IsLoading();
    }
    provider->FinishLoading(false, changed);
  }
  provider->updating_.store(false);
  TraceCall(17, "CredentialProvider", "UpdateInternalCredentials", "OK");
}

bool CCredentialProvider::UpdateTokenPresence() {
  bool changed = false;
  {
    std::lock_guard<std::recursive_mutex> guard(listLock_);
    for (u32 i = 0; i < tokenCount_; ++i) {
      const bool present = TokenListIsTokenPresent(tokens_[i].slotId);
      // The stored flag is left as it is; UpdateTokenEntries still needs the old value to tell
      // which tokens came or went.
      if (present == (tokens_[i].present != 0)) continue;
      changed = true;
      for (u32 t = 0; t < tileCount_; ++t)
        if (tiles_[t]->IsReader(tokens_[i].description, nullptr)) tiles_[t]->SetLoading(true);
    }
  }
  // Reported after the block has released the lock, so this method does not hold the list while
  // LogonUI is notified.
  if (changed && TokenListKind() != 4) ReportChanged(nullptr);
  return changed;
}

// Matches old and new entries by reader name, in two passes. With A (token) and B (empty) stored
// and A (empty) and C (token) found now, the first pass resets A and removes B's tiles, and the
// second refreshes A and adds C.
bool CCredentialProvider::UpdateTokenEntries() {
  TokenListEntry* all = nullptr;
  const u32 total = TokenListGetEntries(true, &all);
  // Sized for the unfiltered total, so the allowed entries always fit.
  auto* entries = total ? new (std::nothrow) TokenListEntry[total] : nullptr;
  u32 count = 0;
  for (u32 i = 0; entries && i < total; ++i)
    if (IsTokenAllowed(&all[i], nullptr)) entries[count++] = all[i];
  delete[] all;
  bool changed = false;
  for (u32 s = 0; s < tokenCount_; ++s) {
    const TokenListEntry& stored = tokens_[s];
    const TokenListEntry* now = nullptr;
    for (u32 i = 0; i < count && !now; ++i)
      if (SameName(entries[i].description, stored.description)) now = &entries[i];
    if (!now) {
      RemoveInternalByReader(stored.description);
      changed = true;
    } else if (stored.present && !now->present) {
      // The reader is still there without its token, so one empty tile is kept for it instead of
      // removing them all.
      ResetInternalByReader(now->slotId, stored.description);
      changed = true;
    }
  }
  for (u32 i = 0; i < count; ++i) {
    const TokenListEntry* stored = nullptr;
    for (u32 s = 0; s < tokenCount_ && !stored; ++s)
      if (SameName(tokens_[s].description, entries[i].description)) stored = &tokens_[s];
    // Only a new reader or a changed presence gets past these two checks. The tile goes in without
    // a certificate; UpdateCertificateCredentials fills that in later.
    if (stored && stored->present && entries[i].present) continue;
    if (stored && !stored->present && !entries[i].present) continue;
    InsertInternal(entries[i].slotId, entries[i].description, entries[i].present != 0, nullptr, nullptr,
                   nullptr, 0, nullptr, nullptr);
    changed = true;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(listLock_);
    delete[] tokens_;
    // The provider takes over the filtered array, which is null when there are no entries.
    tokens_ = entries;
    tokenCount_ = count;
  }
  if (changed) SortCredentials();
  return changed;
}

// Adds the certificate of the serialization received from outside to the list, so that it gets a
// tile like the others. The tile built here only serves to parse the data. On failure the list
// comes back unchanged.
CertListEntry* CCredentialProvider::AddProvidedCredential(CertListEntry* list) {
  if (!(instanceType_ == 1 || instanceType_ == 4) || !serialization_) return list;
  auto* tile = new (std::nothrow) CCredential(scenario_, false, this);
  if (!tile) return list;
  if (tile->LoadInformation(serialization_, serializationSize_) && tile->GetCertificate()) {
    if (!CertListFindCertificate(list, tile->GetCertificate(), 0, nullptr)) {
      // The list needs its own duplicate, as the temporary tile is released below.
      CertificateRecord* copy = CertificateDuplicate(tile->GetCertificate());
      if (copy) {
        list = CertListAdd(list, tile->CspName(), 0, tile->ContainerName(), tile->KeySpec(), 0, nullptr,
                           nullptr, 0, nullptr, 0, 0, copy);
        TraceMessage("CredentialProvider - Added provided credential");
      }
    }
  }
  tile->Release();
  return list;
}

bool CCredentialProvider::UpdateCertificateCredentials() {
  if (!sources_) return false;
  CertListEntry* list = AddProvidedCredential(ReadCertUsingThread());
  bool changed = false;
  if (CertListEqual(list, certificates_)) {
    CertListFree(list);
  } else {
    // Tiles of vanished certificates must go before the old list is freed, because the search uses
    // the old entries' certificates.
    for (CertListEntry* old = certificates_; old; old = old->next)
      if (old->certificate && !CertListFindCertificate(list, old->certificate, 0, nullptr))
        RemoveInternalByCertificate(old->certificate);
    CertListFree(certificates_);
    certificates_ = list;
    changed = true;
    for (CertListEntry* entry = certificates_; entry; entry = entry->next) {
      if (!entry->certificate) continue;
      TraceMessage("CredentialProvider - Certificate '%s/%s'", entry->providerName ? entry->providerName : "",
                   entry->containerName ? entry->containerName : "");
      TokenListEntry token{};
      bool found = false;
      {
        std::lock_guard<std::recursive_mutex> guard(listLock_);
        for (u32 i = 0; i < tokenCount_ && !found; ++i) {
          // The slot number decides when the entry has one; the reader name is compared only for
          // entries without a slot.
          if ((entry->slotId && tokens_[i].slotId == entry->slotId) ||
              (!entry->slotId && SameName(tokens_[i].description, entry->readerName))) {
            // Copied rather than pointed to, because tokens_ may be replaced once the lock is
            // released.
            token = tokens_[i];
            found = true;
          }
        }
      }
      // No stored token fits, so one is made up from the certificate entry. Names are copied only
      // when shorter than the field, which leaves room for the terminating zero.
      if (!found) {
        token.present = 1;
        token.slotId = entry->slotId;
        if (entry->readerName && std::strlen(entry->readerName) < sizeof token.description)
          std::strcpy(token.description, entry->readerName);
        if (entry->tokenSerial && std::strlen(entry->tokenSerial) < sizeof token.serialNumber)
          std::strcpy(token.serialNumber, entry->tokenSerial);
        token.pinType = -1;
      }
      if (!IsTokenAllowed(&token, entry) || !IsCertificateUsable(entry, certificates_)) continue;
      InsertInternal(token.slotId ? token.slotId : entry->slotId, token.description, true, entry->certificate,
                     entry->providerName, entry->containerName, entry->keySpec, &token, nullptr);
    }
  }
  // Keeps a placeholder tile under the product name while there are no readers. Once readers exist
  // it is removed only under kModeShowMultipleEmpty; in the other modes it stays in the list.
  if ((mode_ & kModeTileAlwaysPresent) && !(scenarioFlags_ & kCredUiInCredOnly)) {
    const char* name = ProductTileName();
    u32 index = 0;
    const bool present = FindTileByReader(name, &index);
    if (!tokenCount_ && !present) {
      InsertInternal(0, name, false, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
      changed = true;
    } else if (tokenCount_ && present && (mode_ & kModeShowMultipleEmpty)) {
      RemoveInternalByReader(name);
      changed = true;
    }
  }
  SortCredentials();
  return changed;
}

bool CCredentialProvider::IsTokenAllowed(const TokenListEntry* entry, const CertListEntry* certificate) {
  // Without a certificate there is no password or PIN owner to act for, so this scenario gets no
  // tiles for bare readers.
  if (scenario_ == kUsageScenarioChangePassword && !certificate) return false;
  // All bits of the mask must be set: 0x3F passes everything, while 0x0F lacks 0x20 and goes on to
  // the checks by slot.
  if ((allowedTokens_ & kAllTokenKinds) == kAllTokenKinds) return true;
  u32 slot = entry ? entry->slotId : 0;
  if (!slot && certificate) slot = certificate->slotId;
  if (slot) return HelperPkcs11IsSlotOfKinds(slot, allowedTokens_);
  // Without a slot there is nothing to ask the PKCS#11 helper, so a certificate known only by
  // reader name depends on bit 0.
  if (certificate && certificate->readerName && certificate->readerName[0]) return (allowedTokens_ & 1) != 0;
  return false;
}

// An expired certificate is usable only as a last resort. If its reader also holds a valid signing
// certificate, the expired one gets no tile; if it is alone, it is still shown.
bool CCredentialProvider::IsCertificateUsable(const CertListEntry* entry, const CertListEntry* list) {
  if (!HasDigitalSignature(entry->certificate)) return false;
  if (!CertificateIsExpired(entry->certificate)) return true;
  for (const CertListEntry* other = list; other; other = other->next) {
    if (other == entry || !other->certificate || !SameName(other->readerName, entry->readerName)) continue;
    if (HasDigitalSignature(other->certificate) && !CertificateIsExpired(other->certificate)) return false;
  }
  return true;
}

bool CCredentialProvider::IsSerializationCertificate(CertificateRecord* certificate) {
  // The received serialization restricts the choice only when the dialog asked for its
  // authentication package alone.
  if (!(scenarioFlags_ & kCredUiAuthPackageOnly) || !serialization_) return true;
  SerializationKind kind = SerializationNone;
  ClassifySerialization(serialization_, serializationSize_, &kind);
  return SerializationMatchesCertificate(kind, serialization_, serializationSize_, certificate);
}

bool CCredentialProvider::IsCertificateAllowed(CertificateRecord* certificate) {
  if (scenario_ == kUsageScenarioChangePassword) {
    // Only the existence of a user SID matters here, so the text is freed at once.
    char16_t* sid = GetCertificateUserSid(certificate);
    if (!sid) return false;
    CredentialFreeWideText(sid);
  } else if (!IsSerializationCertificate(certificate)) {
    return false;
  }
  char* rule = CredentialGetTextDup(kCredentialSection, "AllowCertificate", nullptr);
  // Without a configured rule every certificate that got this far is allowed.
  const bool allowed = !rule || CertificateMatchRule(certificate, rule);
  std::free(rule);
  return allowed;
}

// Expects listLock_ to be held. False refuses the insertion; true with position -1 asks for a new
// tile, and any other position names the tile to overwrite.
bool CCredentialProvider::CheckInsertPosition(const char* reader, CertificateRecord* certificate,
                                              i32* position) {
  *position = -1;
  for (u32 i = 0; i < tileCount_ && *position < 0; ++i) {
    u32 slot = 0;
    if (reader && tiles_[i]->IsReader(reader, &slot)) {
      *position = static_cast<i32>(i);
      TraceMessage("CredentialProvider - Slot already present at position %u (%u)", i, slot);
    }
  }
  // For a bare reader the first tile of that reader is the answer. A certificate drops this result
  // and searches again below.
  if (!certificate) return true;
  if (!IsCertificateAllowed(certificate)) {
    TraceMessage("CredentialProvider - Not allowed");
    return false;
  }
  *position = -1;
  // A tile with the same certificate comes first, then a missing or empty tile of the same reader.
  // This way a new certificate fills the reader's empty tile before the list grows.
  for (u32 i = 0; i < tileCount_ && *position < 0; ++i)
    if (tiles_[i]->IsSameCertificate(certificate)) *position = static_cast<i32>(i);
  for (u32 i = 0; i < tileCount_ && *position < 0; ++i)
    if (reader && tiles_[i]->IsReader(reader, nullptr) && (tiles_[i]->IsMissing() || tiles_[i]->IsEmpty()))
      *position = static_cast<i32>(i);
  // One certificate only: the first tile, or the first tile of an empty list.
  if ((mode_ & kModeSingleCertificate) && *position != 0 && !(*position < 0 && tileCount_ == 0)) return false;
  if (!(mode_ & kModeAllowNoUpn)) {
    char upn[256] = "";
    if (!CertificateGetUpnPart(certificate, 0, upn, sizeof upn) || !upn[0]) return false;
  }
  if ((mode_ & kModeRequireLogon) && !certificate->cert.HasExtendedKeyUsage(kLogonEku)) return false;
  return true;
}

// Updates or adds one tile and returns its index, or -1 when it was refused or failed. Without a
// certificate the tile just stands for the reader.
i32 CCredentialProvider::InsertInternal(u32 slotId, const char* reader, bool present,
                                        CertificateRecord* certificate, const char* providerName,
                                        const char* containerName, u32 keySpec, const TokenListEntry* entry,
                                        const char* protectedPin) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  TraceMessage("CredentialProvider - Insert internal ...");
  if (reader) TraceMessage("CredentialProvider - Slot '%s' (%u)", reader, slotId);
  if (entry && entry->serialNumber[0])
    TraceMessage("CredentialProvider - Token '%s' (0x%.8X)", entry->serialNumber, entry->tokenFlags);
  if (providerName && containerName)
    TraceMessage("CredentialProvider - Certificate '%s/%s'", providerName, containerName);
  i32 position = -1;
  i32 result = -1;
  if (CheckInsertPosition(reader, certificate, &position)) {
    // The token's serial number is needed to unprotect the PIN, so without an entry the PIN is
    // ignored.
    char16_t* pin = protectedPin && entry ? UnprotectTokenPin(entry->serialNumber, protectedPin) : nullptr;
    if (position >= 0) {
      if (tiles_[position]->SetInformation(slotId, reader, present, certificate, providerName, containerName,
                                           keySpec, entry, pin) == 0) {
        result = position;
        TraceMessage("CredentialProvider - Updated credential %u", position);
      }
    } else {
      bool room = true;
      if (tileCount_ == tileCapacity_) {
        // Grows in steps of four (0, 4, 8). The old array is given up only after the new one
        // exists, so a failed allocation leaves the list intact.
        auto* grown = new (std::nothrow) CCredential*[tileCapacity_ + 4]();
        if (grown) {
          for (u32 i = 0; i < tileCount_; ++i) grown[i] = tiles_[i];
          delete[] tiles_;
          tiles_ = grown;
          tileCapacity_ += 4;
        } else {
          room = false;
        }
      }
      auto* tile = room ? new (std::nothrow) CCredential(scenario_, users_ != nullptr, this) : nullptr;
      if (tile) {
        // The tile joins the list only after both steps succeeded; otherwise its only reference is
        // released and the list stays unchanged.
        if (tile->Initialize(mode_, fields_, fieldCount_, nullptr, 0) == 0 &&
            tile->SetInformation(slotId, reader, present, certificate, providerName, containerName, keySpec,
                                 entry, pin) == 0) {
          tiles_[tileCount_] = tile;
          // The index is taken before counting up: with three tiles the new one gets 3 and the
          // count becomes 4.
          result = static_cast<i32>(tileCount_++);
          TraceMessage("CredentialProvider - Added credential %d", result);
        } else {
          tile->Release();
        }
      }
    }
    if (pin) {
      // Wipes the clear PIN before its memory is freed, whether or not the insertion worked; six
      // characters make 12 bytes.
      SecureWipe(pin, static_cast<u32>(std::char_traits<char16_t>::length(pin) * sizeof(char16_t)));
      std::free(pin);
    }
  }
  TraceMessage("CredentialProvider - Insert internal ... %s", result >= 0 ? "OK" : "FAILED");
  return result;
}

// The caller must hold listLock_ and pass an index below tileCount_. Later tiles move down one
// place, so A, B, C without index 1 becomes A, C.
void CCredentialProvider::RemoveTile(u32 index) {
  CCredential* tile = tiles_[index];
  for (u32 i = index + 1; i < tileCount_; ++i) tiles_[i - 1] = tiles_[i];
  tiles_[--tileCount_] = nullptr;
  TraceMessage("CredentialProvider - Found %u", index);
  // LogonUI may still hold a reference to the tile, which then outlives its place here, so it is
  // cut off from the provider first.
  tile->DetachProvider();
  tile->Release();
}

void CCredentialProvider::RemoveInternalByCertificate(CertificateRecord* certificate) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  TraceMessage("CredentialProvider - Remove internal ...");
  for (u32 i = 0; i < tileCount_; ++i) {
    if (tiles_[i]->IsCertificate(certificate)) {
      RemoveTile(i);
      // The tiles behind have moved, so the loop must not simply go on; one match is enough.
      break;
    }
  }
  TraceMessage("CredentialProvider - Remove internal ... DONE");
}

void CCredentialProvider::RemoveInternalByReader(const char* reader) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  TraceMessage("CredentialProvider - Remove internal ...");
  TraceMessage("CredentialProvider - Reader '%s'", reader);
  // Runs backwards, since a removal only moves tiles that were already visited.
  for (u32 i = tileCount_; i-- > 0;)
    if (tiles_[i]->IsReader(reader, nullptr)) RemoveTile(i);
  TraceMessage("CredentialProvider - Remove internal ... DONE");
}

void CCredentialProvider::ResetInternalByReader(u32 slotId, const char* reader) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  TraceMessage("CredentialProvider - Reset internal ...");
  TraceMessage("CredentialProvider - Reader '%s'", reader);
  bool first = true;
  // The index stays put after a removal because the next tile has moved into its place. Of a
  // reader's tiles at 0, 1 and 2, the first is emptied and position 1 is removed twice.
  for (u32 i = 0; i < tileCount_;) {
    if (!tiles_[i]->IsReader(reader, nullptr)) {
      ++i;
    } else if (first) {
      TraceMessage("CredentialProvider - Found %u", i);
      tiles_[i]->SetInformation(slotId, reader, false, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
      first = false;
      ++i;
    } else {
      RemoveTile(i);
    }
  }
  TraceMessage("CredentialProvider - Reset internal ... DONE");
}

// Leaves index untouched when nothing is found. A found index holds only until the list changes.
bool CCredentialProvider::FindTileByReader(const char* reader, u32* index) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  for (u32 i = 0; i < tileCount_; ++i) {
    if (tiles_[i]->IsReader(reader, nullptr)) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

// Orders the tiles as certificates first, then empty ones, then missing ones, and derives the
// counts from that.
void CCredentialProvider::SortCredentials() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  u32 empty = 0;
  for (u32 i = 0; i < tileCount_; ++i) empty += tiles_[i]->IsMissing() || tiles_[i]->IsEmpty() ? 1 : 0;
  // Swaps each tile that belongs behind with the next one that does not. E1, C1, E2, C2 becomes
  // C1, C2, E2, E1: the front group keeps its order, the rear group may not.
  auto moveBehind = [this](auto isBehind) {
    for (u32 i = 0; i < tileCount_; ++i) {
      if (!isBehind(tiles_[i])) continue;
      for (u32 j = i + 1; j < tileCount_; ++j) {
        if (!isBehind(tiles_[j])) {
          CCredential* swap = tiles_[i];
          tiles_[i] = tiles_[j];
          tiles_[j] = swap;
          break;
        }
      }
    }
  };
  if (empty && empty < tileCount_)
    moveBehind([](CCredential* tile) { return tile->IsMissing() || tile->IsEmpty(); });
  // Runs second so that missing tiles end up behind the empty ones as well.
  moveBehind([](CCredential* tile) { return tile->IsMissing(); });
  emptyCount_ = empty;
  if (users_) {
    hiddenCount_ = empty;
  } else if (!(mode_ & kModeShowMultipleEmpty)) {
    // Without a user array one tile must stay visible: of three tiles with one certificate two are
    // hidden, and of three empty ones also two, not three.
    hiddenCount_ = tileCount_ == 0 ? 0 : empty == tileCount_ ? tileCount_ - 1 : empty;
  }
  if (TraceIsMessageOn()) {
    for (u32 i = 0; i < tileCount_; ++i) {
      char name[65] = "";
      bool present = false;
      tiles_[i]->GetReaderName(name, sizeof name, &present);
      TraceMessage("CredentialProvider - Slot '%s' with token %s", name, present ? "present" : "missing");
    }
    TraceMessage("CredentialProvider - Total %u credentials (%u hidden, %u empty)", tileCount_, hiddenCount_,
                 emptyCount_);
  }
}

void CCredentialProvider::SetLoadingForIdleTiles() {
  bool marked = false;
  {
    std::lock_guard<std::recursive_mutex> guard(listLock_);
    for (u32 i = 0; i < tileCount_; ++i) {
      if (tiles_[i]->IsLoading()) continue;
      tiles_[i]->SetLoading(true);
      marked = true;
    }
  }
  // LogonUI is told only if a mark was really set, and after the lock is released.
  if (marked) ReportChanged(nullptr);
}

void CCredentialProvider::FinishLoading(bool keepLoading, bool changed) {
  if (!keepLoading) {
    std::lock_guard<std::recursive_mutex> guard(listLock_);
    for (u32 i = 0; i < tileCount_; ++i)
      if (tiles_[i]->IsLoading()) tiles_[i]->SetLoading(false);
  }
  // Kinds other than 4 report each time, even without a change, so that cleared loading marks
  // reach LogonUI.
  if (changed || TokenListKind() != 4) ReportChanged(nullptr);
}
