// The key containers of CMiniDriverContext: containers and map records
// made from the token's certificates and key pairs, the certificate files
// kept in step with the token's certificate objects, new key identifiers,
// key generation and import.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "logon/CredentialWrapList.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Mechanisms.h"
#include "pki/CapiNames.h"
#include "pki/CapiStores.h"
#include "pki/CertListEntry.h"
#include "pki/CertListFilters.h"
#include "pki/Certificate.h"
#include "profiles/MinidriverFiles.h"
#include "tokens/CertList.h"
#include "winprov/ProviderAgent.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/minidriver/MiniDriverContainerName.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"
#include "winprov/minidriver/MiniDriverObjects.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

// A container map holds at most 16 records, numbered 0 to 15. AppendMapRecord refuses a higher
// number, and the loops in BuildContainerMap stop at the same limit.
constexpr u32 kMaxRecords = 16;
// Longest key identifier TakeKeyId accepts, and also the size of the stack buffers that
// GenerateKey and ImportKey hand to NewKeyId. Changing it moves both limits together.
constexpr u32 kMaxKeyId = 64;
// Extended key usage for smart card logon. BuildContainerMap makes the first unexpired certificate
// that carries it the default container.
constexpr char kLogonUsage[] = "1.3.6.1.4.1.311.20.2.2";
constexpr char kBaseProvider[] = "Microsoft Base Smart Card Crypto Provider";

// The bytes handed back are not copied and not freed by the callers, so they must be used before
// the list that holds the entry goes to CertListFree. On false the two outputs are left as they
// were.
bool CertificateDer(const CertListEntry* entry, const u8** data, u32* length) {
  u8* bytes = nullptr;
  u32 count = 0;
  if (!entry || !entry->certificate || entry->certificate->cert.GetData(&bytes, &count) != 0 || !bytes) return false;
  *data = bytes;
  *length = count;
  return true;
}

// The card's certificates that the minidriver shows, in the configured
// order.
CertListEntry* EligibleCertificates(const CMiniDriverContext* context) {
  // Slot 0 stands for no token, as it does in IsKeySpecSupported. The null result is an empty
  // list, over which the callers' loops simply do nothing.
  if (context->binding.firstSlot == 0) return nullptr;
  const MiniDriverSettings* s = context->settings;
  CertListEntry* list = CertListReadTokens(context->binding.firstSlot);
  list = CertListSort(s ? s->sortCertificate : 0, list);
  const char* rule = s ? s->allowCertificate : nullptr;
  // The survivors are chained through a pointer to the last next field, which appends without a
  // walk and keeps the sorted order. Record numbers are given out by position, so this order
  // matters.
  CertListEntry* kept = nullptr;
  CertListEntry** tail = &kept;
  while (list) {
    CertListEntry* entry = list;
    list = list->next;
    // The entry is cut off while list already points at the rest, so it can be freed or appended
    // on its own and the kept chain ends in null after each append.
    entry->next = nullptr;
    // An entry without a certificate is treated like a CA certificate and dropped. That is why
    // callers may use e->certificate on this list without a null check.
    const bool ca = !entry->certificate || CertificateIsCa(entry->certificate);
    const bool allowed = !rule || !*rule || CertificateMatchRule(entry->certificate, rule);
    if (ca || !allowed) {
      CertListFreeEntry(entry);
      continue;
    }
    *tail = entry;
    tail = &entry->next;
  }
  return kept;
}

// The container's key identifier becomes a copy of the bytes.
bool TakeKeyId(CMiniDriverContext* context, MiniDriverElement* container, const u8* id, u32 length) {
  if (!id || length == 0 || length > kMaxKeyId) return false;
  // The copy is made before the old identifier is released, so a refused length or a failed
  // allocation leaves the container with the identifier it had. It comes from Alloc because
  // FreeElement returns it through Free.
  u8* copy = static_cast<u8*>(context->Alloc(length));
  if (!copy) return false;
  std::memcpy(copy, id, length);
  context->Free(container->keyId);
  container->keyId = copy;
  container->keyIdLength = length;
  return true;
}

// A certificate for which no key spec is found (0) is handled as a key exchange key.
u32 KeySpecOf(CertListEntry* entry) {
  const u32 spec = CapiKeySpecForCertificate(entry->certificate);
  return spec ? spec : kMdKeySpecExchange;
}

// Sorts a key spec into one of the two kinds a map record knows. The answer picks the size field
// in AppendMapRecord and the 1 or 2 from which certificate file names are made.
bool SignatureKind(u32 keySpec) { return CapiIsSignatureKeySpec(keySpec); }

std::vector<MdContainerRecord> Records(const MiniDriverElement* map) {
  if (!map || !map->content) return {};
  // The division rounds down, so a trailing partial record is not asked for. A missing or empty
  // map gives an empty vector, and the callers' index checks then read it as having no such
  // record.
  return MdParseContainerMap(map->content, map->contentLength, map->contentLength / kMdContainerRecordSize);
}

// Offset 0 takes a CNG blob, offset 8 a CryptoAPI private-key blob.
bool BlobMagicMatches(u32 keySpec, const u8* data, u32 length) {
  // Indexed by key spec: spec 3 needs "ECS2" and spec 7 needs "ECK4". Entry 0 is just a filler,
  // since the range check below refuses spec 0 before the table is read.
  static const char* const kMagic[] = {nullptr, "RSA2", "RSA2", "ECS2", "ECS4", "ECS6", "ECK2", "ECK4", "ECK6"};
  if (keySpec < 1 || keySpec > 8 || !data) return false;
  const char* magic = kMagic[keySpec];
  // Each length test stands before its memcmp to keep the read inside the blob: 4 bytes for a
  // magic at offset 0, 12 for one at offset 8.
  return (length >= 4 && std::memcmp(data, magic, 4) == 0) ||
         (length >= 12 && std::memcmp(data + 8, magic, 4) == 0);
}


}  // namespace

// Writes one record at a given position, overwriting what is there or growing the map to reach it.
// The position need not be the next free one, which AddKeyContainers relies on when it writes at
// the container's own index.
bool CMiniDriverContext::AppendMapRecord(MiniDriverElement* map, u32 record, const char* name, u32 keySpec,
                                         u32 keyBits, u8 flags) {
  if (!map || record >= kMaxRecords || !name || !*name) return false;
  MdContainerRecord entry;
  if (!entry.SetName(reinterpret_cast<const u8*>(name), static_cast<u32>(std::strlen(name)))) return false;
  entry.flags = flags;
  // The size goes into the field of the key's kind, and LoadContainerMap later tells from the
  // nonzero field which container to make.
  if (SignatureKind(keySpec)) {
    entry.signatureKeyBits = static_cast<u16>(keyBits);
  } else {
    entry.exchangeKeyBits = static_cast<u16>(keyBits);
  }
  // Record 2 needs room for three records. If the map holds one, the new block keeps record 0,
  // takes the new record at 2, and leaves record 1 as zeros because Alloc clears its blocks.
  const u32 needed = (record + 1) * kMdContainerRecordSize;
  if (map->contentLength < needed) {
    u8* grown = static_cast<u8*>(Alloc(needed));
    if (!grown) return false;
    if (map->content) std::memcpy(grown, map->content, map->contentLength);
    // The old block goes after its bytes have been copied. When Alloc fails the function has
    // already returned, and the map still has its former content and length.
    Free(map->content);
    map->content = grown;
    map->contentLength = needed;
  }
  entry.Serialize(map->content + record * kMdContainerRecordSize);
  return true;
}

// Rebuilds the map from the token's certificates in two passes over one list: the first picks the
// default, the second writes the records. With create set, certificate files and containers are
// made on the way; without it, a certificate gets a record just when its container is already in
// the element list. A token without eligible certificates still gives true, with an empty map.
bool CMiniDriverContext::BuildContainerMap(MiniDriverElement* map, bool create) {
  if (!map) return false;
  Free(map->content);
  map->content = static_cast<u8*>(Alloc(kMaxRecords * kMdContainerRecordSize));
  // With length 0, Records sees no entries until the first append, so container names are not
  // compared with those of the map being replaced.
  map->contentLength = 0;
  if (!map->content) return false;
  CertListEntry* list = EligibleCertificates(this);
  u32 position = 0;
  // Stays 0 when no certificate qualifies, and record 0 then carries the default flag.
  u32 defaultIndex = 0;
  for (CertListEntry* e = list; e && position < kMaxRecords; e = e->next, ++position) {
    if (!CertificateIsExpired(e->certificate) && e->certificate->cert.HasExtendedKeyUsage(kLogonUsage)) {
      defaultIndex = position;
      // The first match wins, so the configured sort order decides between several logon
      // certificates.
      break;
    }
  }
  u32 i = 0;
  for (CertListEntry* e = list; e && i < kMaxRecords; e = e->next) {
    const u32 role = RoleOfSlot(e->slotId);
    const u32 bits = e->certificate->cert.GetKeyBits();
    const u8* der = nullptr;
    u32 length = 0;
    // Skipping does not advance i, so the next usable certificate takes the same number and the
    // records stay without gaps.
    if (role == ROLE_EVERYONE || bits == 0 || !CertificateDer(e, &der, &length)) continue;
    const u32 spec = KeySpecOf(e);
    char thumbprint[41] = {};
    CertificateGetThumbprintText(der, length, thumbprint, sizeof thumbprint);
    TraceMessage("MD - Found '%s' %s (%u bits)", thumbprint, SignatureKind(spec) ? "signature" : "keyexchange",
                 bits);
    // Must come before the lookup below, because this call is what adds the container whose key
    // identifier goes into the record's name.
    if (create) AddCertificateFile(der, length, role, i, spec, bits);
    const MiniDriverElement* container = FindContainer(i, 0);
    if (!container) continue;
    // Parsed again on each turn so that the name is chosen with the records written so far in
    // view.
    const std::vector<MdContainerRecord> so = Records(map);
    char name[kMdContainerNameChars + 1] = {};
    MiniDriverContainerName(so, i, der, length, container->keyId, container->keyIdLength, name, sizeof name);
    const u8 flags = kMdContainerValid | (i == defaultIndex ? kMdContainerDefault : 0);
    // The number moves on after a successful write; if the append fails, the next certificate
    // tries the same record.
    if (AppendMapRecord(map, i, name, spec, bits, flags)) ++i;
  }
  CertListFree(list);
  return true;
}

// Makes sure the index has a certificate file and, when certificate bytes are passed, a container
// too. LoadContainerMap passes null and 0 because it has added the container itself and wants just
// the file checked.
bool CMiniDriverContext::AddCertificateFile(const u8* certificate, u32 certificateLength, u32 role, u32 index,
                                            u32 keySpec, u32 keyBits) {
  u32 cursor = 0;
  bool present = false;
  while (MiniDriverElement* file = NextFileInDirectory("mscp", &cursor)) {
    u32 number = 0;
    // The kind is not compared, so an exchange or a signature file with this number both count as
    // present. The scan uses up the whole directory either way.
    if (MiniDriverIsCertificateFile("mscp", file->fileName, &number, nullptr) && number == index) present = true;
  }
  if (present) {
    TraceMessage("MD - Internal certificate already present");
  } else {
    const std::string name = MdCertificateFileName(index, SignatureKind(keySpec) ? 2 : 1, true);
    if (name.empty()) return false;
    // The element is created without content. ReadCertificateFile fetches the certificate from the
    // token instead of from this element.
    MiniDriverElement* file = NewFileElement("mscp", name.c_str(), kMdFileEveryoneReadUserWrite, nullptr, 0);
    if (!file) {
      TraceMessage("MD - Failed to create %s", name.c_str());
      return false;
    }
    if (!AddElement(file)) {
      TraceMessage("MD - Failed to add %s", name.c_str());
      // AddElement takes ownership only when it succeeds, so the element still belongs to this
      // function here.
      FreeElement(file);
      return false;
    }
  }
  // Reached also when the file was already there, so a container missing beside an existing file
  // is added.
  if (certificate && certificateLength &&
      !AddContainer(certificate, certificateLength, role, index, keySpec, keyBits, nullptr)) {
    TraceMessage("MD - Failed to add container using certificate");
    return false;
  }
  return true;
}

// Returns the container for this index and key spec, creating it if needed. An existing one comes
// back unchanged, with the given certificate, size and name ignored. The element list owns the
// result; callers must not free it. Null means that no new container was left in the list.
MiniDriverElement* CMiniDriverContext::AddContainer(const u8* certificate, u32 certificateLength, u32 role,
                                                    u32 index, u32 keySpec, u32 keyBits, const char* name) {
  if (MiniDriverElement* known = FindContainer(index, keySpec)) {
    TraceMessage("MD - Container already present");
    return known;
  }
  MiniDriverElement* container = NewContainerElement(role, index, 0, keySpec, keyBits, nullptr, 0, name);
  if (!container) {
    TraceMessage("MD - Failed to allocate container");
    return nullptr;
  }
  if (!AddElement(container)) {
    TraceMessage("MD - Failed to add container");
    FreeElement(container);
    return nullptr;
  }
  // The certificate is the first source of the key identifier. A failure here is just logged,
  // because the name may still supply one in the next step.
  if (certificate && certificateLength && !KeyIdFromCertificate(container, certificate, certificateLength)) {
    TraceMessage("MD - Unable to get key id from certificate");
  }
  // A container without a key identifier could not be tied to objects on the token, so it is not
  // kept. When no name was passed either, KeyIdFromName fails and the container goes.
  if (container->keyIdLength == 0 && !KeyIdFromName(container, name)) {
    TraceMessage("MD - Unable to get key id from guid");
    // RemoveElement takes the element out of the list and frees it, so no FreeElement may follow,
    // unlike in the failure branch above.
    RemoveElement(container);
    return nullptr;
  }
  return container;
}

// Finds the certificate object on the token by its exact bytes and takes over its CKA_ID. This
// leads to the key because a PKCS#11 certificate and its key pair normally carry the same
// identifier.
bool CMiniDriverContext::KeyIdFromCertificate(MiniDriverElement* container, const u8* certificate, u32 length) {
  u32 session = 0;
  if (GetSession(container->role, &session, nullptr) != SCARD_S_SUCCESS) return false;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_VALUE, const_cast<u8*>(certificate), length}};
  const u32 object = MdFindFirstObject(session, search, 3);
  std::vector<u8> id;
  // Handle 0 means not found. An empty identifier or one above 64 bytes is refused by TakeKeyId,
  // and the container then keeps what it had.
  return object != 0 && MdReadAttribute(session, object, CKA_ID, &id) &&
         TakeKeyId(this, container, id.data(), static_cast<u32>(id.size()));
}

// Derives the identifier from the container name, accepting it only if a public key on the token
// really has it. For the name "abc" and key spec 4 it tries "abc" and then "abc>4"; for key spec 1
// the second try is "abc>1".
bool CMiniDriverContext::KeyIdFromName(MiniDriverElement* container, const char* name) {
  if (!name || !*name) return false;
  std::string id(name, std::min<size_t>(std::strlen(name), kMdContainerNameChars));
  if (!KeyIdExists(reinterpret_cast<const u8*>(id.data()), static_cast<u32>(id.size()))) {
    id += SignatureKind(container->keySpec) ? ">2" : ">1";
    // Specs above 2 put their own digit in place of the 1 or 2 just appended. One character is
    // replaced, so this works for single-digit specs.
    if (container->keySpec > 2) id.back() = static_cast<char>('0' + container->keySpec);
    if (!KeyIdExists(reinterpret_cast<const u8*>(id.data()), static_cast<u32>(id.size()))) return false;
  }
  return TakeKeyId(this, container, reinterpret_cast<const u8*>(id.data()), static_cast<u32>(id.size()));
}

// Looks for a public key with this identifier in every slot of the binding, with a short session
// of its own per slot. A slot that cannot be opened is passed over, so false can also mean that a
// slot was not searched.
bool CMiniDriverContext::KeyIdExists(const u8* keyId, u32 length) {
  if (!keyId || length == 0) return false;
  for (u32 s = 0; s < binding.slotCount; ++s) {
    CK_SESSION_HANDLE session = 0;
    if (HelperPkcs11OpenSession(binding.firstSlot + s, &session) != CKR_OK) continue;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                             {CKA_TOKEN, &yes, sizeof yes},
                             {CKA_ID, const_cast<u8*>(keyId), length}};
    const bool found = MdFindFirstObject(session, search, 3) != 0;
    // Closed before the result is tested, so that the early return does not leave the session
    // open.
    HelperPkcs11CloseSession(session);
    if (found) return true;
  }
  return false;
}

// Turns the records of a stored map into containers. A failure is noted and the loop goes on, so
// false means that at least one container or file failed while the others may have been loaded.
bool CMiniDriverContext::LoadContainerMap(MiniDriverElement* map) {
  const std::vector<MdContainerRecord> records = Records(map);
  bool ok = true;
  for (u32 n = 0; n < records.size(); ++n) {
    const MdContainerRecord& record = records[n];
    if (record.IsEmpty()) {
      TraceMessage("MD - Map entry %u empty", n);
      // An empty record is skipped but still counts, so the records after it keep their numbers
      // and with them their certificate files.
      continue;
    }
    const std::string name = record.NameBytes();
    struct Kind {
      u32 spec;
      u32 bits;
      const char* containerFailed;
      const char* certificateFailed;
    };
    // One record can describe two keys. Sizes of 2048 for exchange and 0 for signature give one
    // container; two nonzero sizes give two with the same index and different key specs, which the
    // element list keeps apart.
    const Kind kinds[] = {
        {kMdKeySpecExchange, record.exchangeKeyBits, "MD - Failed to load key exchange container",
         "MD - Failed to load key exchange certificate"},
        {kMdKeySpecSignature, record.signatureKeyBits, "MD - Failed to load signature container",
         "MD - Failed to load signature certificate"},
    };
    for (const Kind& kind : kinds) {
      if (kind.bits == 0) continue;
      const std::string fileName = MdCertificateFileName(n, kind.spec, true);
      TraceMessage("MD - Load map entry '%s'", fileName.c_str());
      const MiniDriverElement* file = fileName.empty() ? nullptr : FindFile("mscp", fileName.c_str());
      // The certificate file, when there is one, serves as the source of the key identifier.
      // Without it AddContainer has just the record's name to go by.
      if (!AddContainer(file ? file->content : nullptr, file ? file->contentLength : 0, map->role, n, kind.spec,
                        kind.bits, name.c_str())) {
        TraceMessage("%s", kind.containerFailed);
        ok = false;
      }
      if (file && !AddCertificateFile(nullptr, 0, map->role, n, kind.spec, kind.bits)) {
        TraceMessage("%s", kind.certificateFailed);
        ok = false;
      }
    }
  }
  return ok;
}

// Adds a container for each usable public key on the token that none covers yet, such as a key
// pair without a certificate. The count includes containers for which no map record could be
// written.
u32 CMiniDriverContext::AddKeyContainers(MiniDriverElement* map) {
  u32 added = 0;
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  if (!f) return 0;
  for (u32 s = 0; s < binding.slotCount; ++s) {
    const u32 slot = binding.firstSlot + s;
    CK_SESSION_HANDLE session = 0;
    if (HelperPkcs11OpenSession(slot, &session) != CKR_OK) continue;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_TOKEN, &yes, sizeof yes}};
    for (u32 object : MdFindObjects(session, search, 2)) {
      std::vector<u8> id;
      std::vector<u8> type;
      if (!MdReadAttribute(session, object, CKA_ID, &id) || id.empty() || id.size() > kMaxKeyId) continue;
      // The value arrives as raw bytes, so its size must equal CK_ULONG before the memcpy below
      // may read it.
      if (!MdReadAttribute(session, object, CKA_KEY_TYPE, &type) || type.size() != sizeof(CK_ULONG)) continue;
      // Keys known by identifier are passed over. This also keeps a second public key with the
      // same identifier, in this slot or a later one, from getting another container.
      if (FindContainerByKeyId(id.data(), static_cast<u32>(id.size()))) continue;
      CK_ULONG keyType = 0;
      std::memcpy(&keyType, type.data(), sizeof keyType);
      // An attribute that is missing or not exactly one byte long counts as false.
      const auto flag = [&](u32 attribute) {
        std::vector<u8> value;
        return MdReadAttribute(session, object, attribute, &value) && value.size() == 1 && value[0];
      };
      u32 bits = 0;
      u32 spec = 0;
      if (keyType == CKK_RSA) {
        std::vector<u8> value;
        if (MdReadAttribute(session, object, CKA_MODULUS_BITS, &value) && value.size() == sizeof(CK_ULONG)) {
          CK_ULONG modulusBits = 0;
          std::memcpy(&modulusBits, value.data(), sizeof modulusBits);
          bits = modulusBits;
        }
        // An RSA key counts as a signature key (2) only if it verifies and can neither encrypt nor
        // wrap. Any other combination, missing flags included, gives exchange (1).
        spec = flag(CKA_VERIFY) && !flag(CKA_ENCRYPT) && !flag(CKA_WRAP) ? 2 : 1;
      } else if (keyType == CKK_EC) {
        std::vector<u8> params;
        if (MdReadAttribute(session, object, CKA_EC_PARAMS, &params)) {
          EccGetCurveBitsByOid(params.data(), static_cast<u32>(params.size()), &bits);
        }
        // The curve size becomes an offset from the first spec of its family. A 384-bit key gives
        // step 1: spec 7 (6 + 1) if it can derive, spec 4 (3 + 1) if not.
        const u32 step = bits == 256 ? 0 : bits == 384 ? 1 : bits == 521 ? 2 : 3;
        // Another curve is given size 0 and so is skipped below. Without this, step 3 would turn a
        // plain signing key into spec 6, which belongs to the derive family.
        if (step == 3) bits = 0;
        spec = (flag(CKA_DERIVE) ? 6 : 3) + step;
      }
      if (bits == 0 || spec == 0) continue;
      // A suffix like the one NewKeyId appends outranks the usage flags: an identifier ending in
      // ">2" gives key spec 2 even where the flags suggested 1.
      if (id.size() >= 2 && id[id.size() - 2] == '>' && id.back() >= '1' && id.back() <= '9') spec = id.back() - '0';
      u32 index = 0;
      while (FindContainer(index, 0)) ++index;
      MiniDriverElement* container = NewContainerElement(RoleOfSlot(slot), index, 0, spec, bits, id.data(),
                                                         static_cast<u32>(id.size()), nullptr);
      if (!container) {
        TraceMessage("MD - Failed to create container");
        continue;
      }
      if (!AddElement(container)) {
        TraceMessage("MD - Failed to add container");
        FreeElement(container);
        continue;
      }
      ++added;
      // The record takes the container's number, so that index and record
      // never drift apart.
      if (map && map->contentLength / kMdContainerRecordSize <= kMaxRecords - 2 && index < kMaxRecords) {
        // Taken after earlier appends in this loop, so the name is chosen against the records
        // added for previous keys too.
        const std::vector<MdContainerRecord> so = Records(map);
        char name[kMdContainerNameChars + 1] = {};
        if (MiniDriverContainerName(so, static_cast<u32>(so.size()), nullptr, 0, container->keyId,
                                    container->keyIdLength, name, sizeof name) &&
            AppendMapRecord(map, index, name, spec, bits, kMdContainerValid)) {
          TraceMessage("MD - Added key container");
        }
      }
    }
    HelperPkcs11CloseSession(session);
  }
  return added;
}

// Proposes an identifier for a new key. A length of 0 means that none could be made; GenerateKey
// and ImportKey then pass null and learn the identifier from the finished object.
void CMiniDriverContext::NewKeyId(u32 index, u32 keySpec, u8* keyId, u32* length) {
  *length = 0;
  if (!settings || !settings->guidKeyId) {
    // Without the setting the identifier is the name of the certificate file for this index. The
    // certificate functions below also start from the file name when no container supplies an
    // identifier.
    const std::string name = MdCertificateFileName(index, SignatureKind(keySpec) ? 2 : 1, true);
    std::memcpy(keyId, name.data(), name.size());
    *length = static_cast<u32>(name.size());
    return;
  }
  const std::vector<MdContainerRecord> records = Records(FindFile("mscp", "cmapfile"));
  if (index >= records.size()) return;
  std::string base = records[index].NameBytes();
  if (base.empty()) return;
  TraceMessage("MD - Guid: '%s'", base.c_str());
  for (u32 attempt = 0; attempt < 10; ++attempt) {
    // For the name "abc" and key spec 1 the tries are "abc>1", then "abc_1" up to "abc_9". Every
    // spec other than 1 begins with ">2".
    std::string id = base + (attempt == 0 ? (keySpec == 1 ? ">1" : ">2") : "_" + std::to_string(attempt));
    // Each try adds two characters to the name, so a later one would be no shorter and the search
    // can end here.
    if (id.size() > kMaxKeyId) return;
    const u8* bytes = reinterpret_cast<const u8*>(id.data());
    const u32 size = static_cast<u32>(id.size());
    // The identifier must be free both among the containers and among the token's public keys,
    // which may include keys that have no container yet. If all ten are taken, the length stays 0.
    if (FindContainerByKeyId(bytes, size) || KeyIdExists(bytes, size)) continue;
    std::memcpy(keyId, bytes, size);
    *length = size;
    TraceMessage("MD - New key id '%.*s'", static_cast<int>(size), id.c_str());
    return;
  }
}

// Maps the key spec to the generation mechanism it needs, RSA for 1 and 2 and EC for 3 to 8, and
// asks whether the first slot offers it. The curve or key size is not looked at.
bool CMiniDriverContext::IsKeySpecSupported(u32 keySpec) {
  if (binding.firstSlot == 0) return false;
  u32 mechanism = 0;
  if (keySpec == 1 || keySpec == 2) {
    mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
  } else if (keySpec >= 3 && keySpec <= 8) {
    mechanism = CKM_EC_KEY_PAIR_GEN;
  } else {
    return false;
  }
  CK_MECHANISM_TYPE* mechanisms = nullptr;
  CK_MECHANISM_INFO* infos = nullptr;
  const u32 count = HelperPkcs11GetMechanisms(binding.firstSlot, &mechanisms, &infos);
  const bool supported = HelperPkcs11IsHardwareMechanism(count, mechanisms, infos, mechanism);
  // The mechanism tables belong to this function and are released after the check has read them.
  // Both start as null, which free accepts.
  std::free(mechanisms);
  std::free(infos);
  return supported;
}

namespace {

// Stores the identifier the token really gave the key, which need not be the one proposed by
// NewKeyId. Callers ignore the result: the key exists by then, and a container whose identifier
// cannot be read keeps its old one.
bool ReadBackKeyId(CMiniDriverContext* context, MiniDriverElement* container, u32 session, u32 object) {
  std::vector<u8> id;
  if (!MdReadAttribute(session, object, CKA_ID, &id) ||
      !TakeKeyId(context, container, id.data(), static_cast<u32>(id.size()))) {
    TraceMessage("MD - Key id missing");
    return false;
  }
  return true;
}

// For EC the key spec fixes the size, as with 384 for specs 4 and 7. RSA takes the default from
// the card's key sizes, or 2048 if that is zero.
u32 DefaultBits(const CMiniDriverContext* context, u32 keySpec) {
  if (keySpec == 3 || keySpec == 6) return 256;
  if (keySpec == 4 || keySpec == 7) return 384;
  if (keySpec == 5 || keySpec == 8) return 521;
  return context->keySizes.dwDefaultBitlen ? context->keySizes.dwDefaultBitlen : 2048;
}

}  // namespace

// Creates a key pair for the container. The created array needs two entries: the public handle
// goes first and the private one second, and both stay 0 on failure.
u32 CMiniDriverContext::GenerateKey(MiniDriverElement* container, u32* created) {
  created[0] = created[1] = 0;
  if (!IsKeySpecSupported(container->keySpec)) return SCARD_E_UNSUPPORTED_FEATURE;
  u8 id[kMaxKeyId];
  u32 idLength = 0;
  NewKeyId(container->index, container->keySpec, id, &idLength);
  // A size set by the caller is kept. The default is written into the container itself, so it
  // remains there even if the generation fails.
  if (container->keyBits == 0) container->keyBits = DefaultBits(this, container->keySpec);
  u32 session = 0;
  if (GetSession(container->role, &session, nullptr) != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to get session");
    return SCARD_E_INVALID_PARAMETER;
  }
  u32 publicKey = 0;
  u32 privateKey = 0;
  if (!KeyPairGenerate(container->keySpec, container->keyBits, session, true, false, idLength ? id : nullptr,
                       idLength, nullptr, nullptr, &publicKey, &privateKey)) {
    TraceMessage("MD - Failed to generate key");
    return SCARD_E_INVALID_PARAMETER;
  }
  created[0] = publicKey;
  created[1] = privateKey;
  // Read from the private key, on the session that created it.
  ReadBackKeyId(this, container, session, privateKey);
  return SCARD_S_SUCCESS;
}

// Unlike GenerateKey, this puts the private key's handle into created[0] and leaves created[1] at
// 0, so callers cannot read the array the same way for both.
u32 CMiniDriverContext::ImportKey(MiniDriverElement* container, const u8* data, u32 length, u32* created) {
  created[0] = created[1] = 0;
  if (!data || length == 0) {
    TraceMessage("MD - No key data specified");
    return SCARD_E_INVALID_PARAMETER;
  }
  u8 id[kMaxKeyId];
  u32 idLength = 0;
  NewKeyId(container->index, container->keySpec, id, &idLength);
  // The blob must fit the container's key spec before a session is requested, so an RSA blob for
  // an EC container is turned away without touching the token.
  if (!BlobMagicMatches(container->keySpec, data, length)) {
    TraceMessage("MD - Bad key data");
    return SCARD_E_INVALID_PARAMETER;
  }
  u32 session = 0;
  if (GetSession(container->role, &session, nullptr) != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to get session");
    return SCARD_E_UNEXPECTED;
  }
  u32 handle = 0;
  const bool writePublic = settings && settings->writePublicKey;
  if (!KeyBlobImportPrivate(container->keySpec, session, true, false, writePublic, idLength ? id : nullptr,
                            idLength, data, length, &handle)) {
    TraceMessage("MD - Failed to import key");
    return SCARD_E_INVALID_PARAMETER;
  }
  created[0] = handle;
  ReadBackKeyId(this, container, session, handle);
  return SCARD_S_SUCCESS;
}

// Deletes the objects that share the container's key identifier but leaves the container element
// in the list.
u32 CMiniDriverContext::DeleteKeyObjects(const MiniDriverElement* container) {
  if (!MayModify(container)) {
    TraceMessage("MD - Bad access condition");
    return SCARD_W_SECURITY_VIOLATION;
  }
  u32 session = 0;
  if (GetSession(container->role, &session, nullptr) != SCARD_S_SUCCESS) return SCARD_E_UNEXPECTED;
  // Without an identifier there is nothing to match objects by, so this counts as done and no
  // search is run.
  if (container->keyIdLength == 0) return SCARD_S_SUCCESS;
  // The private key goes last, so an earlier failure leaves it on the token. Nothing is rolled
  // back: objects deleted before the failure stay deleted.
  for (u32 objectClass : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    for (u32 object : MdFindKeyObjects(session, objectClass, container->keyId, container->keyIdLength)) {
      if (MdDestroyObject(session, object) != CKR_OK) {
        TraceMessage("MD - Failed to delete object type %u", objectClass);
        return SCARD_E_UNEXPECTED;
      }
      TraceMessage("MD - Object type %u deleted", objectClass);
    }
  }
  return SCARD_S_SUCCESS;
}

// Returns the first object of the class with the container's identifier, or 0. The session comes
// back with it because callers go on to use the handle; it can be set even when no object was
// found.
u32 CMiniDriverContext::FindKeyObject(const MiniDriverElement* container, u32 objectClass, u32* session) {
  *session = 0;
  if (GetSession(container->role, session, nullptr) != SCARD_S_SUCCESS || container->keyIdLength == 0) return 0;
  const std::vector<u32> found = MdFindKeyObjects(*session, objectClass, container->keyId, container->keyIdLength);
  return found.empty() ? 0 : found.front();
}

u32 CMiniDriverContext::EncodePublicKey(const MiniDriverElement* container, u8** blob, u32* length) {
  *blob = nullptr;
  *length = 0;
  u32 session = 0;
  const u32 key = FindKeyObject(container, CKO_PUBLIC_KEY, &session);
  if (key == 0) {
    TraceMessage("MD - Failed to get public key");
    return SCARD_E_UNEXPECTED;
  }
  u32 size = 0;
  // The first call passes no buffer and just learns the size; the second one below fills a block
  // of that size.
  if (!KeyBlobExportPublic(session, key, container->keySpec, true, nullptr, &size) || size == 0) {
    TraceMessage("MD - Failed to get public key value length");
    return SCARD_E_UNEXPECTED;
  }
  u8* block = static_cast<u8*>(Alloc(size));
  if (!block) {
    TraceMessage("MD - Out of memory");
    return SCARD_E_NO_MEMORY;
  }
  if (!KeyBlobExportPublic(session, key, container->keySpec, true, block, &size)) {
    TraceMessage("MD - Failed to get public key value");
    // The outputs have not been set yet, so a failed export hands nothing to the caller. After
    // success the caller owns the block, which came from Alloc.
    Free(block);
    return SCARD_E_UNEXPECTED;
  }
  *blob = block;
  *length = size;
  return SCARD_S_SUCCESS;
}

// Serves a certificate file from the token: it works out the key identifier that belongs to the
// file and then searches the eligible certificates for it. The caller owns the copy it gets.
bool CMiniDriverContext::ReadCertificateFile(const MiniDriverElement* file, u8** data, u32* length) {
  *data = nullptr;
  *length = 0;
  u32 index = 0;
  u32 kind = 0;
  if (!MiniDriverIsCertificateFile(file->directoryName, file->fileName, &index, &kind)) return false;
  // The file name serves as the identifier unless the map record has a key of this kind and the
  // container matches it; in that case the container's identifier replaces it.
  std::string wanted(file->fileName);
  const std::vector<MdContainerRecord> records = Records(FindFile("mscp", "cmapfile"));
  const bool hasRecord = index < records.size();
  if (hasRecord && records[index].KeyBits(kind) != 0) {
    const MiniDriverElement* container = FindContainer(index, 0);
    if (container && SignatureKind(container->keySpec) == (kind == 2))
      wanted.assign(reinterpret_cast<const char*>(container->keyId), container->keyIdLength);
  }
  CertListEntry* list = EligibleCertificates(this);
  bool found = false;
  for (CertListEntry* e = list; e && !found; e = e->next) {
    const u8* der = nullptr;
    u32 size = 0;
    if (!CertificateDer(e, &der, &size) || e->keyIdLength != wanted.size() ||
        std::memcmp(e->keyId, wanted.data(), wanted.size()) != 0)
      continue;
    if (hasRecord) {
      char name[kMdContainerNameChars + 1] = {};
      MiniDriverContainerName(records, index, der, size, e->keyId, e->keyIdLength, name, sizeof name);
      // With a record present, the certificate must also lead to the record's container name. This
      // tells apart certificates that share one key identifier.
      if (records[index].NameBytes() != name) continue;
    }
    // The caller needs a copy, because the bytes belong to the list freed at the end.
    u8* copy = static_cast<u8*>(Alloc(size));
    if (!copy) break;
    std::memcpy(copy, der, size);
    *data = copy;
    *length = size;
    found = true;
    // Registers just the certificate that was read. It has to run before CertListFree, since der
    // still points into this list.
    RegisterCertificates(der, size);
  }
  CertListFree(list);
  return found;
}

// Stores the certificate as a token object under the container's key identifier, or under the file
// name when no container of the same kind has one.
bool CMiniDriverContext::WriteCertificateFile(MiniDriverElement* file, u32 index, u32 keySpec, const u8* data,
                                              u32 length) {
  std::string id(file->fileName);
  const MiniDriverElement* container = FindContainer(index, 0);
  if (container && SignatureKind(container->keySpec) == (keySpec == 2) && container->keyIdLength)
    id.assign(reinterpret_cast<const char*>(container->keyId), container->keyIdLength);
  u32 session = 0;
  // A file element without a role is written with the user's session.
  if (GetSession(file->role ? file->role : ROLE_USER, &session, nullptr) != SCARD_S_SUCCESS) return false;
  TraceMessage("MD - Write pkcs11 certificate ...");
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ULONG type = CKC_X_509;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
                           {CKA_VALUE, const_cast<u8*>(data), length}};
  // The search uses the first four attributes, so it finds a certificate with the same identifier
  // whatever its bytes are. CKA_VALUE must stay last, because the create call below takes all
  // five.
  const u32 old = settings && settings->replaceCertificate ? MdFindFirstObject(session, search, 4) : 0;
  // The new certificate first: a refused one leaves the old in place.
  u32 created = 0;
  const bool ok = MdCreateObject(session, search, 5, &created) == CKR_OK;
  // The comparison keeps the new certificate from being destroyed if the token hands back the
  // handle of the old one.
  if (ok && old && old != created) MdDestroyObject(session, old);
  if (ok) WinprovTaskbarRefresh();
  TraceMessage("MD - Write pkcs11 certificate ... %s", ok ? "OK" : "FAILED");
  if (ok) {
    // The certificate now lives on the token, so bytes held in the file element are dropped
    // instead of being kept as a second copy.
    Free(file->content);
    file->content = nullptr;
    file->contentLength = 0;
  }
  return ok;
}

// Chooses the identifier as WriteCertificateFile does, so a certificate stored under its key
// identifier or its file name is found again. The container also supplies the role for the
// session; otherwise the user's is used.
bool CMiniDriverContext::DeleteCertificateFile(const char* file, u32 index, u32 keySpec) {
  std::string id(file ? file : "");
  u32 role = ROLE_USER;
  const MiniDriverElement* container = FindContainer(index, 0);
  if (container && SignatureKind(container->keySpec) == (keySpec == 2) && container->keyIdLength) {
    TraceMessage("MD - Delete certficate by key id");
    id.assign(reinterpret_cast<const char*>(container->keyId), container->keyIdLength);
    role = container->role;
  } else {
    TraceMessage("MD - Delete certficate by file name");
  }
  u32 session = 0;
  if (GetSession(role, &session, nullptr) != SCARD_S_SUCCESS) return false;
  TraceMessage("MD - Delete pkcs11 certificate ...");
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ULONG type = CKC_X_509;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
  const u32 object = MdFindFirstObject(session, search, 4);
  // Just the first match is destroyed. If there is none, the result is false and not a silent
  // success.
  const bool ok = object != 0 && MdDestroyObject(session, object) == CKR_OK;
  TraceMessage("MD - Delete pkcs11 certificate ... %s", ok ? "OK" : "FAILED");
  return ok;
}

// Passes certificates that have a map record to BuildWrapRecord, together with the container name,
// reader and token details. With null for only it handles the whole list, otherwise just the
// certificate with exactly these bytes.
void CMiniDriverContext::RegisterCertificates(const u8* only, u32 onlyLength) {
  const std::vector<MdContainerRecord> records = Records(FindFile("mscp", "cmapfile"));
  CertListEntry* list = EligibleCertificates(this);
  u32 i = 0;
  for (CertListEntry* e = list; e; e = e->next) {
    const u8* der = nullptr;
    u32 length = 0;
    if (!CertificateDer(e, &der, &length) || e->certificate->cert.GetKeyBits() == 0) continue;
    // Counted before the filter below, so a single certificate still gets the number of its place
    // in the list and with it the right map record.
    const u32 n = i++;
    if (only && (length != onlyLength || std::memcmp(der, only, length) != 0)) continue;
    if (n >= records.size()) continue;
    std::string name = records[n].NameBytes();
    if (name.size() > 255) name.resize(255);
    BuildWrapRecord(kBaseProvider, name.c_str(), binding.readerName, KeySpecOf(e), binding.tokenLabel,
                    binding.serialNumber, e->tokenFlags, der, length);
  }
  CertListFree(list);
}

// Brings the identifiers of the private keys in line with the names in the map. For the name "abc"
// the key gets "abc>1" with key spec 1 and "abc>2" with any other.
void CMiniDriverContext::RenameKeyIds(const MiniDriverElement* map) {
  const std::vector<MdContainerRecord> records = Records(map);
  u32 session = 0;
  if (GetSession(map->role ? map->role : ROLE_USER, &session, nullptr) != SCARD_S_SUCCESS) return;
  for (u32 n = 0; n < records.size(); ++n) {
    const std::string name = records[n].NameBytes();
    bool printable = !name.empty();
    // Names with bytes outside 0x20 to 0x7F are left alone, as are empty ones, because the name
    // becomes the text of the identifier.
    for (char c : name) printable = printable && static_cast<u8>(c) >= 0x20 && static_cast<u8>(c) <= 0x7F;
    const MiniDriverElement* container = printable ? FindContainer(n, 0) : nullptr;
    if (!container) continue;
    const std::string id = name + (container->keySpec == 1 ? ">1" : ">2");
    // A key that already has the wanted identifier is skipped, which saves a write to the token.
    if (container->keyIdLength == id.size() && std::memcmp(container->keyId, id.data(), id.size()) == 0) continue;
    u32 keySession = 0;
    const u32 key = FindKeyObject(container, CKO_PRIVATE_KEY, &keySession);
    if (key) MdSetAttribute(session, key, CKA_ID, id.data(), static_cast<u32>(id.size()));
  }
}
