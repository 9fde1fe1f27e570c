#include "winprov/ksp/KspAlgorithms.h"

#include <cstring>
#include <string>

#include "core/Trace.h"
#include "rpc/KspMemory.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ksp/KspCall.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspProvider.h"

namespace {

// Interface classes of the records.
constexpr u32 kHashInterface = 2;
constexpr u32 kAsymmetricInterface = 3;
constexpr u32 kSecretAgreementInterface = 4;
constexpr u32 kSignatureInterface = 5;

struct AlgorithmRow {
  const char16_t* name;
  u32 operations;
  u32 interfaceClass;
};

// An RSA key both encrypts and signs; a record has room for one class, and
// the encryption class is the one CNG reports for RSA.
constexpr AlgorithmRow kAlgorithms[] = {
    {u"SHA1", kKspHashOperation, kHashInterface},
    {u"SHA256", kKspHashOperation, kHashInterface},
    {u"SHA384", kKspHashOperation, kHashInterface},
    {u"SHA512", kKspHashOperation, kHashInterface},
    {u"RSA", kKspAsymmetricOperation | kKspSignatureOperation, kAsymmetricInterface},
    {u"ECDSA_P256", kKspSignatureOperation, kSignatureInterface},
    {u"ECDSA_P384", kKspSignatureOperation, kSignatureInterface},
    {u"ECDSA_P521", kKspSignatureOperation, kSignatureInterface},
    {u"ECDH_P256", kKspSecretAgreementOperation, kSecretAgreementInterface},
    {u"ECDH_P384", kKspSecretAgreementOperation, kSecretAgreementInterface},
    {u"ECDH_P521", kKspSecretAgreementOperation, kSecretAgreementInterface},
};

u32 NameBytes(const char16_t* name) { return static_cast<u32>((std::char_traits<char16_t>::length(name) + 1) * 2); }

u32 DoIsAlgSupported(KspHandle provider, const char16_t* algId, u32 flags) {
  TraceMessage("KSP - Algorithm '%s'", KspUtf8(algId).c_str());
  KspTraceFlags(flags);
  if (!KspGetProvider(provider, nullptr, true)) return kNteInvalidHandle;
  if (!algId) return kNteInvalidParameter;
  if (flags & ~kKspSilentFlag) return kNteBadFlags;
  const u32 length = KspWideLength(algId, 64);
  for (const AlgorithmRow& row : kAlgorithms) {
    if (length == std::char_traits<char16_t>::length(row.name) &&
        std::char_traits<char16_t>::compare(algId, row.name, length) == 0) {
      return 0;
    }
  }
  return kNteNotSupported;
}

u32 DoEnumAlgorithms(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list, u32 flags) {
  KspTraceOperations(operations);
  KspTraceFlags(flags);
  if (!KspGetProvider(provider, nullptr, true)) return kNteInvalidHandle;
  if (!count || !list) return kNteInvalidParameter;
  if (flags & ~kKspSilentFlag) return kNteBadFlags;
  u32 selected = 0, size = 0;
  for (const AlgorithmRow& row : kAlgorithms) {
    if (operations != 0 && !(row.operations & operations)) continue;
    ++selected;
    size += sizeof(KspAlgorithmName) + NameBytes(row.name);
  }
  if (selected == 0) return kNteNotSupported;
  auto* block = static_cast<u8*>(KspAllocate(size));
  if (!block) return kNteNoMemory;
  auto* records = reinterpret_cast<KspAlgorithmName*>(block);
  u8* names = block + selected * sizeof(KspAlgorithmName);
  u32 n = 0;
  for (const AlgorithmRow& row : kAlgorithms) {
    if (operations != 0 && !(row.operations & operations)) continue;
    const u32 bytes = NameBytes(row.name);
    std::memcpy(names, row.name, bytes);
    records[n] = KspAlgorithmName{reinterpret_cast<char16_t*>(names), row.interfaceClass, row.operations, 0};
    names += bytes;
    ++n;
    TraceMessage("KSP - Found algorithm '%s'", KspUtf8(row.name).c_str());
  }
  *count = selected;
  *list = records;
  return 0;
}

}  // namespace

namespace kspop {

u32 IsAlgSupported(KspHandle provider, const char16_t* algId, u32 flags) {
  return KspRun("IsAlgSupported", [&] { return DoIsAlgSupported(provider, algId, flags); });
}

u32 EnumAlgorithms(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list, u32 flags) {
  return KspRun("EnumAlgorithms", [&] { return DoEnumAlgorithms(provider, operations, count, list, flags); });
}

u32 CreatePersistedKey(KspHandle, KspHandle* key, const char16_t* algId, const char16_t* name, u32 legacySpec,
                       u32 flags) {
  return KspRun("CreatePersistedKey", [&] {
    TraceMessage("KSP - Algorithm '%s'", KspUtf8(algId).c_str());
    TraceMessage("KSP - Key name '%s'", KspUtf8(name).c_str());
    TraceMessage("KSP - Legacy key spec 0x%.8X", legacySpec);
    KspTraceFlags(flags);
    if (key) *key = 0;
    return kNteNotSupported;
  });
}

u32 FinalizeKey(KspHandle, KspHandle, u32 flags) {
  return KspRun("FinalizeKey", [&] {
    KspTraceFlags(flags);
    return kNteNotSupported;
  });
}

u32 DeleteKey(KspHandle, KspHandle, u32 flags) {
  return KspRun("DeleteKey", [&] {
    KspTraceFlags(flags);
    return kNteNotSupported;
  });
}

u32 PromptUser(KspHandle, KspHandle, const char16_t* operation, u32 flags) {
  return KspRun("PromptUser", [&] {
    TraceMessage("KSP - Operation '%s'", KspUtf8(operation).c_str());
    KspTraceFlags(flags);
    return kNteNotSupported;
  });
}

u32 NotifyChangeKey(KspHandle, KspHandle*, u32 flags) {
  return KspRun("NotifyChangeKey", [&] {
    KspTraceFlags(flags);
    return kNteNotSupported;
  });
}

}  // namespace kspop
