// The import of a PKCS#12 file through object creation: the private keys,
// their public keys and the certificates of the file become objects of the
// session's token, a key and its certificate sharing one CKA_ID.
#include <cstring>
#include <memory>
#include <new>

#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/Pkcs12KeyId.h"
#include "pkcs11/Session.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "pki/Pkcs12Import.h"
#include "tokens/Token.h"

namespace {

// Size of the single identifier buffer used during an import; it is also the length handed in
// wherever that buffer is filled.
constexpr u32 kIdCapacity = 64;
// A certificate whose key information cannot be fetched into this much room is still imported;
// only its public key object is left out.
constexpr u32 kPublicKeyInfoMax = 4096;
// A set takes values only once it has a block; it grows as needed.
constexpr u32 kSetEntries = 24;
constexpr u32 kSetBytes = 1024;

// The decrypted file and its password leave no copy behind.
class WipedBytes {
 public:
  WipedBytes() = default;
  // Wipes the terminator along with the contents; an object that was never assigned has no block
  // and nothing to wipe.
  ~WipedBytes() {
    if (data_) SecureWipe(data_.get(), length_);
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;

  // A terminated copy, so that a text can be read from it.
  bool Assign(const void* bytes, u32 length) {
    data_.reset(new (std::nothrow) u8[length + 1]);
    if (!data_) return false;
    // An absent password or label arrives as a null pointer with length 0, which must not reach
    // memcpy.
    if (length) std::memcpy(data_.get(), bytes, length);
    data_[length] = 0;
    // Counts the terminator, so a text of 5 bytes occupies, and later has wiped, 6.
    length_ = length + 1;
    return true;
  }
  u8* Data() { return data_.get(); }
  const char* Text() const { return reinterpret_cast<const char*>(data_.get()); }

 private:
  std::unique_ptr<u8[]> data_;
  u32 length_ = 0;
};

// The usage flags of the key type; every key may derive.
void SetUsage(CAttributes& set, bool isPublic) {
  u32 keyType = 0;
  // A set whose key type cannot be read counts as not EC and gets the wider flags; an EC key is
  // left with signing or verifying, and deriving.
  const bool ec = set.GetUlong(CKA_KEY_TYPE, &keyType) == CKR_OK && keyType == CKK_EC;
  if (isPublic) {
    set.SetBool(CKA_VERIFY, true);
    set.SetBool(CKA_VERIFY_RECOVER, !ec);
    set.SetBool(CKA_WRAP, !ec);
    set.SetBool(CKA_ENCRYPT, !ec);
  } else {
    set.SetBool(CKA_SIGN, true);
    set.SetBool(CKA_SIGN_RECOVER, !ec);
    set.SetBool(CKA_UNWRAP, !ec);
    set.SetBool(CKA_DECRYPT, !ec);
  }
  set.SetBool(CKA_DERIVE, true);
}

// A private key is known by its public values: a stored key need not
// answer a search by its secret ones.
bool PrivateKeyExists(CSession& session, const CAttributes& key) {
  CAttributes search;
  if (search.Allocate(8, kSetBytes) != CKR_OK) return false;
  // Values the key lacks are left out of the search. CKA_TOKEN takes part, so a session object
  // does not pass for the stored copy of a token key.
  for (u32 type :
       {CKA_CLASS, CKA_TOKEN, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT}) {
    // Gives up instead of searching with fewer values, since a looser search could match a
    // different key. The caller then goes on to create the key.
    if (key.Has(type) && search.CopyAttribute(type, key) != CKR_OK) return false;
  }
  return session.ObjectExists(search);
}

void SetLabel(CAttributes& set, const char* label) {
  // A null or empty label leaves the set without CKA_LABEL.
  if (label && label[0]) set.SetString(CKA_LABEL, label);
}

}  // namespace

// Takes the file, password and label from the template, decodes and decrypts the file, then lets
// ImportPkcs12Items create the objects. On success the handle can still be 0, because only a newly
// created certificate that is not a CA's fills it.
CK_RV CSession::ImportPkcs12(const CAttributes& attributes, CK_OBJECT_HANDLE* handle) {
  *handle = 0;
  const void* value = nullptr;
  u32 valueLength = 0;
  if (attributes.GetValueRef(CKA_VALUE, &value, &valueLength) != CKR_OK || !value || valueLength == 0) {
    TraceMessage("Token - No CKA_VALUE specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The decoder and the decryption rewrite the bytes: they work on a copy.
  WipedBytes file;
  WipedBytes password;
  WipedBytes label;
  const void* text = nullptr;
  u32 textLength = 0;
  // A missing password is no error: it becomes an empty text, and the decryption decides whether
  // that opens the file.
  if (attributes.GetValueRef(CKA_PASSWORD, &text, &textLength) != CKR_OK) textLength = 0;
  const void* labelText = nullptr;
  u32 labelLength = 0;
  if (attributes.GetValueRef(CKA_LABEL, &labelText, &labelLength) != CKR_OK) labelLength = 0;
  // Declared after the file copy, so it is destroyed before the bytes it was decoded from are
  // wiped and freed.
  auto pfx = std::unique_ptr<Pkcs12Data>(new (std::nothrow) Pkcs12Data);
  if (!file.Assign(value, valueLength) || !password.Assign(text, textLength) ||
      !label.Assign(labelText, labelLength) || !pfx) {
    TraceMessage("Token - Out of memory");
    return CKR_HOST_MEMORY;
  }
  // Takes the length of the value itself, without the terminator that Assign added.
  if (Pkcs12Decode(file.Data(), valueLength, pfx.get()) != kDerOk) {
    TraceMessage("Token - Failed to decode PKCS12 data");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (Pkcs12Import(password.Text(), pfx.get()) != 0) {
    TraceMessage("Token - Failed to decrypt PKCS12 data");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const bool token = !attributes.EqualsBool(CKA_TOKEN, false);
  const bool extractable = attributes.EqualsBool(CKA_EXTRACTABLE, true);
  // The key is non-sensitive only if the template asks for both: CKA_EXTRACTABLE true with
  // CKA_SENSITIVE false. With CKA_EXTRACTABLE true alone the key is extractable yet sensitive.
  const bool sensitive = !(extractable && attributes.EqualsBool(CKA_SENSITIVE, false));
  return ImportPkcs12Items(*pfx, token, label.Text(), extractable, sensitive, handle);
}

// Runs after a private key and again for a certificate, so the same key may come twice; the second
// time ObjectExists stops it. True means that a new object was made; the import ignores the
// result, as a missing public key does not fail it.
bool CSession::ImportPublicKey(const CDerKeyPair& pair, bool token, const u8* id, u32 idLength,
                               const char* label) {
  CToken* owner = GetToken();
  if (!owner) return false;
  CAttributes set;
  if (set.Allocate(kSetEntries, kSetBytes) != CKR_OK) return false;
  // The search must come before the identifier, label and flags are added: a key already present
  // under another label or identifier still counts as the same key.
  if (set.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY) != CKR_OK || set.SetBool(CKA_TOKEN, token) != CKR_OK ||
      !owner->KeyPairToAttributes(pair, true, set) || ObjectExists(set))
    return false;
  if (idLength) set.SetValue(CKA_ID, id, idLength);
  set.SetBool(CKA_MODIFIABLE, true);
  set.SetBool(CKA_PRIVATE, false);
  SetUsage(set, true);
  SetLabel(set, label);
  set.Dump();
  CK_OBJECT_HANDLE created = 0;
  if (CreateObject(set, &created) != CKR_OK) {
    TraceMessage("Token - Failed to create public key (ignored)");
    return false;
  }
  return true;
}

// Walks the bags twice, keys first and then certificates. The order matters on a token that
// chooses its own identifiers, because the certificates use the identifier that the key pass left
// in id. Nothing is rolled back: objects created before a failure stay.
CK_RV CSession::ImportPkcs12Items(const Pkcs12Data& pfx, bool token, const char* label, bool extractable,
                                  bool sensitive, CK_OBJECT_HANDLE* handle) {
  *handle = 0;
  CToken* owner = GetToken();
  if (!owner) return CKR_TOKEN_NOT_PRESENT;
  CK_SESSION_INFO info{};
  CK_RV rv = GetSessionInfo(&info);
  if (rv != CKR_OK) return rv;
  // A private key is never stored as a public object: without a logged-in
  // user nothing is imported.
  if (info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION) {
    TraceMessage("Token - Import of PKCS12 data needs a logged in user");
    return CKR_USER_NOT_LOGGED_IN;
  }
  const bool caAllowed = HelperPkcs11IsVscSlot(info.slotID);
  const bool staticIds = owner->IsStaticKeyIdModel();

  u8 id[kIdCapacity] = {};
  u32 idLength = kIdCapacity;
  // A key that cannot be created does not stop the loop; the remaining keys are still tried and
  // the latest failure is returned after it.
  CK_RV keyFailure = CKR_OK;
  u32 kind = 0;
  const u8* bag = nullptr;
  u32 bagLength = 0;
  u32 position = 0;
  while (Pkcs12NextBag(pfx, &kind, &bag, &bagLength, &position) == 0) {
    if (kind != kPkcs12BagKey) continue;
    if (!staticIds) idLength = kIdCapacity;
    CDerKeyPair pair;
    // A bag that does not decode is skipped without counting as a failure, so the import can still
    // return CKR_OK.
    if (pair.Load(bag, bagLength) != kDerOk) {
      TraceMessage("Token - Failed to decode key pair (ignored)");
      continue;
    }
    CAttributes set;
    if (set.Allocate(kSetEntries, kSetBytes) != CKR_OK) return CKR_HOST_MEMORY;
    if (set.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY) != CKR_OK || set.SetBool(CKA_TOKEN, token) != CKR_OK ||
        !owner->KeyPairToAttributes(pair, false, set))
      continue;
    // The key's identifier also serves its public key when the key
    // itself is there already.
    if (!staticIds) {
      u32 length = kIdCapacity;
      // A key without an identifier in the file gets length 0 and is stored without CKA_ID.
      idLength = Pkcs12GetKeyId(pfx, 0, bag, bagLength, id, &length) ? length : 0;
    }
    // Must be asked before the flags and label are set. A key already present is not created
    // again, but its public key is still imported unless an earlier key failed.
    if (PrivateKeyExists(*this, set)) {
      if (keyFailure != CKR_OK) continue;
    } else {
      if (!staticIds && idLength) set.SetValue(CKA_ID, id, idLength);
      set.SetBool(CKA_MODIFIABLE, true);
      set.SetBool(CKA_PRIVATE, true);
      set.SetBool(CKA_SENSITIVE, sensitive);
      // The key existed outside the token, in the file, so neither this history flag nor
      // CKA_NEVER_EXTRACTABLE can be true.
      set.SetBool(CKA_ALWAYS_SENSITIVE, false);
      set.SetBool(CKA_EXTRACTABLE, extractable);
      set.SetBool(CKA_NEVER_EXTRACTABLE, false);
      SetUsage(set, false);
      SetLabel(set, label);
      set.Dump();
      CK_OBJECT_HANDLE created = 0;
      CK_RV createdRv = CreateObject(set, &created);
      if (createdRv != CKR_OK) {
        TraceMessage("Token - Failed to create private key");
        keyFailure = createdRv;
        continue;
      }
      if (staticIds) {
        // The token chose the identifier: the public key and the
        // certificate take it from the new key.
        idLength = 0;
        // Reads back with a 64-byte placeholder for the token to fill; an identifier of 20 bytes
        // then sets idLength to 20. If any step fails, idLength stays 0 and the previous key's
        // identifier is not reused.
        CAttributes read;
        if (read.Allocate(1, kIdCapacity) == CKR_OK && read.SetZeroValue(CKA_ID, kIdCapacity) == CKR_OK &&
            owner->GetAttributes(created, read) == CKR_OK) {
          u32 length = kIdCapacity;
          if (read.GetValue(CKA_ID, id, &length) == CKR_OK && length <= kIdCapacity) idLength = length;
        }
      }
    }
    ImportPublicKey(pair, token, id, idLength, label);
  }
  // After a key failure no certificate is imported, so none is stored without its key.
  if (keyFailure != CKR_OK) return keyFailure;

  CK_RV certificateFailure = CKR_OK;
  // Rewinds the cursor, which the key pass left at the end of the bags.
  position = 0;
  while (Pkcs12NextBag(pfx, &kind, &bag, &bagLength, &position) == 0) {
    if (kind != kPkcs12BagCertificate) continue;
    CDerCertificate certificate;
    if (certificate.Load(bag, bagLength) != kDerOk) {
      TraceMessage("Token - Failed to decode certificate (ignored)");
      continue;
    }
    const bool ca = certificate.IsCa(false);
    if (ca && !caAllowed) {
      TraceMessage("Token - Ignored import CA certificate");
      continue;
    }
    CAttributes set;
    if (set.Allocate(kSetEntries, kSetBytes) != CKR_OK) return CKR_HOST_MEMORY;
    // The comparison covers the encoded certificate but not its label or identifier. Importing a
    // file whose certificates are all present therefore skips them and leaves the handle at 0.
    if (set.SetUlong(CKA_CLASS, CKO_CERTIFICATE) != CKR_OK ||
        set.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509) != CKR_OK || set.SetBool(CKA_TOKEN, token) != CKR_OK ||
        set.SetValue(CKA_VALUE, bag, bagLength) != CKR_OK || ObjectExists(set))
      continue;
    if (!staticIds) {
      u32 length = kIdCapacity;
      // Unlike a key, a certificate for which no identifier is found is not stored at all.
      if (!Pkcs12GetKeyId(pfx, GetHandle(), bag, bagLength, id, &length)) continue;
      idLength = length;
    }
    set.SetValue(CKA_ID, id, idLength);
    set.SetBool(CKA_PRIVATE, false);
    set.SetBool(CKA_MODIFIABLE, true);
    SetLabel(set, label);
    set.Dump();
    CK_OBJECT_HANDLE created = 0;
    rv = CreateObject(set, &created);
    if (rv != CKR_OK) {
      TraceMessage("Token - Failed to create certificate");
      // A CA certificate that cannot be stored is only traced; for the others the latest failure
      // becomes the result.
      if (!ca) certificateFailure = rv;
      continue;
    }
    // The caller gets the first certificate created that is not a CA's, never a key.
    if (!ca && *handle == 0) *handle = created;
    u8 keyInfo[kPublicKeyInfoMax];
    u32 keyInfoLength = sizeof keyInfo;
    CDerKeyPair pair;
    if (certificate.GetPublicKeyInfo(keyInfo, &keyInfoLength) != kDerOk ||
        pair.Load(keyInfo, keyInfoLength) != kDerOk)
      continue;
    // Adds the public key of a certificate whose private key is not in the file; if the key pass
    // already made it, nothing happens.
    ImportPublicKey(pair, token, id, idLength, label);
  }
  // Can be a failure even though the handle is set, when one certificate was stored and a later
  // one was not.
  return certificateFailure;
}
