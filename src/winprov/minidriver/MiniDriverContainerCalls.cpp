#include "winprov/minidriver/MiniDriverContainerCalls.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Encoding.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pki/CapiNames.h"
#include "winprov/minidriver/MiniDriverContainerName.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"
#include "winprov/minidriver/MiniDriverObjects.h"

namespace {

constexpr u32 kGenerate = 1;
constexpr u32 kImport = 2;
constexpr char16_t kContainerInfo[] = u"Container Info";
constexpr char16_t kPinIdentifier[] = u"PIN Identifier";
constexpr u32 kContainerInfoSize = sizeof(CONTAINER_INFO);
constexpr u32 kBlobMagicSpan = 12;

const char* SpecName(u32 keySpec) { return CapiIsSignatureKeySpec(keySpec) ? "signature" : "keyexchange"; }

bool SameText(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (*a != *b) return false;
  }
  return *a == *b;
}

std::string Shown(const char16_t* text) {
  char buffer[128] = {};
  WideToUtf8Buffer(text, buffer, sizeof buffer);
  return buffer;
}

// The token objects of the container's key identifier.
std::vector<u32> KeyObjects(CMiniDriverContext* context, const MiniDriverElement* container, u32* session) {
  std::vector<u32> all;
  *session = 0;
  if (container->keyIdLength == 0 || context->GetSession(container->role, session, nullptr) != SCARD_S_SUCCESS)
    return all;
  for (u32 objectClass : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    for (u32 object : MdFindKeyObjects(*session, objectClass, container->keyId, container->keyIdLength))
      all.push_back(object);
  }
  return all;
}

void DestroyAll(u32 session, const std::vector<u32>& objects, const u32* keep) {
  for (u32 object : objects) {
    if (object == keep[0] || object == keep[1]) continue;
    MdDestroyObject(session, object);
  }
}

}  // namespace

u32 MiniDriverCreateContainerEx(CMiniDriverContext* context, u32 index, u32 flags, u32 keySpec, u32 keyBits,
                                const u8* keyData, u32 pinId) {
  TraceMessage("MD - Create %s key (%u)", SpecName(keySpec), keyBits);
  if (context->readOnlyMode) {
    TraceMessage("MD - Card is read only");
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  if (pinId == ROLE_EVERYONE || pinId == ROLE_ADMIN) {
    TraceMessage("MD - Only ROLE_USER allowed to create containers");
    return SCARD_W_SECURITY_VIOLATION;
  }
  if (!context->IsKeySpecSupported(keySpec)) {
    TraceMessage("MD - Unsupported key spec");
    return keySpec >= 3 && keySpec <= 8 ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_PARAMETER;
  }
  context->CheckFreshness(false);
  MiniDriverElement* old = context->FindContainer(index, 0);
  if (old) {
    // The old key goes only once the new one is there.
    TraceMessage("MD - Container already exist, will de deleted");
    if (!context->MayModify(old)) {
      TraceMessage("MD - Bad access condition");
      return SCARD_W_SECURITY_VIOLATION;
    }
  }
  u32 oldSession = 0;
  const std::vector<u32> oldObjects = old ? KeyObjects(context, old, &oldSession) : std::vector<u32>();
  MiniDriverElement* container = context->NewContainerElement(pinId, index, flags, keySpec, keyBits, nullptr, 0,
                                                              nullptr);
  if (!container) {
    TraceMessage("MD - Failed to create new element");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (!context->MayCreate(container)) {
    TraceMessage("MD - Bad access condition");
    context->FreeElement(container);
    return SCARD_W_SECURITY_VIOLATION;
  }
  u32 created[2] = {};
  u32 rv = SCARD_E_INVALID_PARAMETER;
  if (flags == kImport) {
    // A blob of no known kind still gets its magic checked.
    const u32 length = MiniDriverKeyBlobLength(keyData);
    rv = context->ImportKey(container, keyData, keyData ? (length ? length : kBlobMagicSpan) : 0, created);
    if (rv != SCARD_S_SUCCESS) TraceMessage("MD - Failed to import key");
  } else if (flags == kGenerate) {
    rv = context->GenerateKey(container, created);
    if (rv != SCARD_S_SUCCESS) TraceMessage("MD - Failed to generate key");
  } else {
    TraceMessage("MD - Invalid flags");
  }
  if (rv != SCARD_S_SUCCESS) {
    context->FreeElement(container);
    return rv;
  }
  u32 newSession = 0;
  const auto dropNew = [&]() {
    const std::vector<u32> made = KeyObjects(context, container, &newSession);
    const u32 none[2] = {};
    std::vector<u32> fresh;
    for (u32 object : made) {
      if (std::find(oldObjects.begin(), oldObjects.end(), object) == oldObjects.end()) fresh.push_back(object);
    }
    DestroyAll(newSession, fresh, none);
  };
  // The old container leaves the list before the new one of the same
  // number comes in; it is put back when the new one cannot stay.
  const u32 oldPlace = old ? 1 : 0;
  MiniDriverElement* kept = nullptr;
  if (oldPlace) {
    kept = context->NewContainerElement(old->role, old->index, old->containerFlags, old->keySpec, old->keyBits,
                                        old->keyId, old->keyIdLength, old->fileName);
  }
  if (old) context->RemoveElement(old);
  if (!context->AddElement(container)) {
    TraceMessage("MD - Failed to add new element");
    dropNew();
    context->FreeElement(container);
    if (kept && !context->AddElement(kept)) context->FreeElement(kept);
    return SCARD_E_NO_MEMORY;
  }
  if (!context->StoreFileSystem(pinId)) {
    TraceMessage("MD - Failed to write virtual file system");
    dropNew();
    context->RemoveElement(container);
    if (kept && !context->AddElement(kept)) context->FreeElement(kept);
    return SCARD_E_NO_MEMORY;
  }
  if (kept) {
    DestroyAll(oldSession, oldObjects, created);
    context->FreeElement(kept);
  }
  TraceMessage("MD - Container [%u] (%s, %u bits) created", index, SpecName(keySpec), container->keyBits);
  context->CheckFreshness(true);
  return SCARD_S_SUCCESS;
}

u32 MiniDriverDeleteContainer(CMiniDriverContext* context, u32 index, u32 reserved) {
  if (context->readOnlyMode) {
    TraceMessage("MD - Card is read only");
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  if (reserved != 0) {
    TraceMessage("MD - Bad reserved value (not zero)");
    return SCARD_E_INVALID_PARAMETER;
  }
  TraceMessage("MD - Container [%u]", index);
  context->CheckFreshness(false);
  MiniDriverElement* container = context->FindContainer(index, 0);
  if (!container) {
    TraceMessage("MD - Container not found");
    return SCARD_S_SUCCESS;
  }
  TraceMessage("MD - Delete key %s (%u)", SpecName(container->keySpec), container->keyBits);
  const u32 rv = context->DeleteKeyObjects(container);
  if (rv != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to delete key");
    return rv;
  }
  const u32 role = container->role == ROLE_ADMIN ? ROLE_ADMIN : ROLE_USER;
  context->RemoveElement(container);
  // The keys are gone: a file system that could not follow is a failure.
  if (!context->StoreFileSystem(role)) {
    TraceMessage("MD - Failed to write virtual file system");
    return SCARD_E_UNEXPECTED;
  }
  context->CheckFreshness(true);
  return SCARD_S_SUCCESS;
}

u32 MiniDriverGetContainerInfo(CMiniDriverContext* context, u32 index, u32 flags, CONTAINER_INFO* info) {
  if (!info || flags != 0) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->dwVersion > CONTAINER_INFO_CURRENT_VERSION) {
    TraceMessage("MD - Unsupported info structure");
    return ERROR_REVISION_MISMATCH;
  }
  info->dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  TraceMessage("MD - Container %u", index);
  const MiniDriverElement* container = context->FindContainer(index, 0);
  if (!container) {
    TraceMessage("MD - Container not found");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  u8* blob = nullptr;
  u32 length = 0;
  const bool signature = CapiIsSignatureKeySpec(container->keySpec);
  const u32 rv = context->EncodePublicKey(container, &blob, &length);
  if (rv != SCARD_S_SUCCESS) {
    TraceMessage(signature ? "MD - Failed to encode signature public key"
                           : "MD - Failed to encode key exchange public key");
    return rv;
  }
  if (signature) {
    info->pbSigPublicKey = blob;
    info->cbSigPublicKey = length;
    TraceMessage("MD - Signature key available (%u bytes)", length);
  } else {
    info->pbKeyExPublicKey = blob;
    info->cbKeyExPublicKey = length;
    TraceMessage("MD - Key exchange key available (%u bytes)", length);
  }
  TraceDumpData(signature ? "keys.bin" : "keyx.bin", blob, length);
  return SCARD_S_SUCCESS;
}

u32 MiniDriverGetContainerProperty(CMiniDriverContext* context, u32 index, const char16_t* property, u8* buffer,
                                   u32 size, u32* length, u32 flags) {
  if (!property || !buffer || !length) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  TraceMessage("MD - Get '%s' for container %u (0x%.8X)", Shown(property).c_str(), index, flags);
  const bool info = SameText(property, kContainerInfo);
  if (flags != 0 && !info) {
    TraceMessage("MD - Bad flag value");
    return SCARD_E_INVALID_PARAMETER;
  }
  const MiniDriverElement* container = context->FindContainer(index, 0);
  if (!container) {
    TraceMessage("MD - Container %u not found", index);
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (info) {
    if (size < kContainerInfoSize) return SCARD_E_INSUFFICIENT_BUFFER;
    *length = kContainerInfoSize;
    std::memset(buffer, 0, kContainerInfoSize);
    CONTAINER_INFO record{};
    const u32 rv = MiniDriverGetContainerInfo(context, index, 0, &record);
    std::memcpy(buffer, &record, sizeof record);
    return rv;
  }
  if (SameText(property, kPinIdentifier)) {
    if (size < sizeof(u32)) return SCARD_E_INSUFFICIENT_BUFFER;
    *length = sizeof(u32);
    const u32 role = container->role;
    std::memcpy(buffer, &role, sizeof role);
    return SCARD_S_SUCCESS;
  }
  TraceMessage("MD - Unsupported property");
  return SCARD_E_INVALID_PARAMETER;
}

u32 MiniDriverSetContainerProperty(CMiniDriverContext* context, u32 index, const char16_t* property,
                                   const u8* data, u32 length, u32 flags) {
  if (!property || !data || flags != 0) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  TraceMessage("MD - Set '%s' (0x%.8X)", Shown(property).c_str(), 0u);
  MiniDriverElement* container = context->FindContainer(index, 0);
  if (!container) {
    TraceMessage("MD - Container %u not found", index);
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (!SameText(property, kPinIdentifier)) {
    TraceMessage("MD - Unsupported property");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (length != sizeof(u32)) return SCARD_E_INVALID_PARAMETER;
  if (container->keyBits > 0) {
    TraceMessage("MD - Unable to change pin id after key generation");
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  u32 role = 0;
  std::memcpy(&role, data, sizeof role);
  container->role = role;
  return SCARD_S_SUCCESS;
}
