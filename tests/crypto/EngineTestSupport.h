// Shared fixture of the engine tests: a small token and session that keep
// their objects as attribute sets, so that engines can be driven without the
// token and session layers, plus builders for buffers, mechanisms and keys.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "core/Buffer.h"
#include "crypto/Rsa.h"
#include "crypto/RsaKeyAttributes.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/Session.h"
#include "tokens/TokenSC.h"

namespace enginetest {

// ---- attribute lists ----

struct Attr {
  u32 type;
  std::vector<u8> value;
};

inline Attr Ulong(u32 type, u32 v) { return {type, testbytes::Ulong(v)}; }
inline Attr Bool(u32 type, bool b) { return {type, testbytes::Bool(b)}; }
inline Attr Bytes(u32 type, std::vector<u8> v) { return {type, std::move(v)}; }
inline Attr Text(u32 type, const char* text) {
  return {type, std::vector<u8>(text, text + std::strlen(text))};
}

// The list with the attribute replaced (same type) or appended.
inline std::vector<Attr> With(std::vector<Attr> list, Attr attribute) {
  for (Attr& a : list) {
    if (a.type == attribute.type) {
      a.value = std::move(attribute.value);
      return list;
    }
  }
  list.push_back(std::move(attribute));
  return list;
}
// The list without the type.
inline std::vector<Attr> Without(std::vector<Attr> list, u32 type) {
  std::erase_if(list, [type](const Attr& a) { return a.type == type; });
  return list;
}

inline bool IsKeyMaterial(u32 type) {
  switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

inline const Attr* FindAttr(const std::vector<Attr>& list, u32 type) {
  for (const Attr& a : list)
    if (a.type == type) return &a;
  return nullptr;
}

inline bool ListHasBool(const std::vector<Attr>& list, u32 type, bool value) {
  const Attr* a = FindAttr(list, type);
  return a != nullptr && a->value.size() == 1 && (a->value[0] != 0) == value;
}

// Rebuilds the set from the list (trusted path, no type checks). The key
// material of private and secret keys is flagged sensitive, as stored
// objects have it.
inline CK_RV Fill(CAttributes& set, const std::vector<Attr>& list) {
  u32 bytes = 0;
  for (const Attr& a : list) bytes += static_cast<u32>(a.value.size());
  CK_RV rv = set.Allocate(static_cast<u32>(list.size()), bytes);
  if (rv != CKR_OK) return rv;
  u32 keyClass = 0xFFFFFFFF;
  if (const Attr* c = FindAttr(list, CKA_CLASS); c != nullptr && c->value.size() == 4) {
    std::memcpy(&keyClass, c->value.data(), 4);
  }
  const bool secretClass = keyClass == CKO_PRIVATE_KEY || keyClass == CKO_SECRET_KEY;
  for (const Attr& a : list) {
    AttributeEntry entry{a.type, secretClass && IsKeyMaterial(a.type) ? ATTRIBUTE_SENSITIVE : 0u,
                         const_cast<u8*>(a.value.data()), static_cast<u32>(a.value.size())};
    if (a.value.empty()) entry.value = nullptr;
    rv = set.AddEntry(entry);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

inline std::unique_ptr<CAttributes> MakeSet(const std::vector<Attr>& list) {
  auto set = std::make_unique<CAttributes>();
  Fill(*set, list);
  return set;
}

// ---- buffers and mechanisms ----

// A buffer of n zero bytes: an output with room for n.
inline CBuffer Room(u32 n) {
  CBuffer b;
  b.SetLength(n);
  return b;
}
inline CBuffer Data(const std::vector<u8>& bytes) {
  CBuffer b;
  b.SetData(bytes.data(), static_cast<u32>(bytes.size()));
  return b;
}
inline std::vector<u8> Bytes(const CBuffer& b) {
  return b.GetLength() == 0 ? std::vector<u8>{} : std::vector<u8>(b.GetData(), b.GetData() + b.GetLength());
}
using testbytes::Hex;
inline CK_MECHANISM Mechanism(u32 type, const void* parameter = nullptr, u32 length = 0) {
  return CK_MECHANISM{type, const_cast<void*>(parameter), length};
}

// CK_RSA_PKCS_OAEP_PARAMS as the interface lays it out (24 bytes); the label
// must outlive the engine's Init.
inline std::vector<u8> OaepParameter(u32 hash, u32 mgf, const std::vector<u8>& label) {
  std::vector<u8> p(24, 0);
  std::memcpy(p.data(), &hash, 4);
  std::memcpy(p.data() + 4, &mgf, 4);
  const u32 source = CKZ_DATA_SPECIFIED;
  std::memcpy(p.data() + 8, &source, 4);
  const u8* pointer = label.empty() ? nullptr : label.data();
  std::memcpy(p.data() + 12, &pointer, 8);
  const u32 length = static_cast<u32>(label.size());
  std::memcpy(p.data() + 20, &length, 4);
  return p;
}
// CK_RSA_PKCS_PSS_PARAMS (12 bytes), followed by a fixed salt when one is given.
inline std::vector<u8> PssParameter(u32 hash, u32 mgf, u32 saltLength, const std::vector<u8>& salt = {}) {
  std::vector<u8> p(12, 0);
  std::memcpy(p.data(), &hash, 4);
  std::memcpy(p.data() + 4, &mgf, 4);
  std::memcpy(p.data() + 8, &saltLength, 4);
  p.insert(p.end(), salt.begin(), salt.end());
  return p;
}

// ---- token and session ----

// A smart-card token whose objects are attribute sets (handles from
// 0x80000001). The card operations go to the onCard hook.
class TestToken : public CTokenSC {
 public:
  // decrypt false for EncryptOnCard (parameter null then).
  using CardHook = std::function<CK_RV(bool decrypt, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                                       const void* parameter, const CBuffer& input, CBuffer& output)>;

  u32 number = 1;
  CardHook onCard;
  u32 encryptOnCardCalls = 0;
  u32 decryptOnCardCalls = 0;
  u32 findObjectsCalls = 0;
  // The objects of every GetAttributes call, in order.
  std::vector<CK_OBJECT_HANDLE> attributeReads;
  // Answer of TakeMechanismParameters; the last mechanism given to it.
  bool appliesMechanismParameters = false;
  CK_MECHANISM_TYPE lastParameterMechanism = 0;

  // A token object; CKA_TOKEN true is added when the list lacks it.
  CK_OBJECT_HANDLE Add(std::vector<Attr> attributes) {
    if (FindAttr(attributes, CKA_TOKEN) == nullptr) attributes.push_back(Bool(CKA_TOKEN, true));
    const CK_OBJECT_HANDLE handle = next_++;
    objects_[handle] = MakeSet(attributes);
    return handle;
  }
  CK_OBJECT_HANDLE Store(const CAttributes& attributes) {
    auto copy = std::make_unique<CAttributes>();
    copy->CopyFrom(attributes);
    const CK_OBJECT_HANDLE handle = next_++;
    objects_[handle] = std::move(copy);
    return handle;
  }
  CAttributes* Object(CK_OBJECT_HANDLE handle) {
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second.get();
  }
  bool Remove(CK_OBJECT_HANDLE handle) { return objects_.erase(handle) != 0; }
  size_t ObjectCount() const { return objects_.size(); }
  const void* PaddingParameters() const { return mechanismParameters_; }

  // Each wanted type is replaced by the object's value; a type the object
  // lacks gives 0x12, a value longer than a non-empty wanted entry 0x150
  // (that entry is left as it was). Every entry is visited.
  CK_RV GetAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes, bool = false) override {
    attributeReads.push_back(object);
    CAttributes* source = Object(object);
    if (source == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    std::vector<std::pair<u32, u32>> wanted;
    u32 type, flags, length, index = 0xFFFFFFFF;
    const void* value;
    while (attributes.GetEntryFields(&type, &flags, &value, &length, &index) == CKR_OK)
      wanted.emplace_back(type, length);
    CK_RV result = CKR_OK;
    for (auto [wantedType, room] : wanted) {
      CK_RV rv = CKR_OK;
      if (!source->Has(wantedType)) {
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (room != 0 && source->GetValueLength(wantedType) > room) {
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        rv = attributes.SetValue(wantedType, source->GetValuePointer(wantedType),
                                 source->GetValueLength(wantedType));
      }
      if (result == CKR_OK) result = rv;
    }
    return result;
  }

  CK_RV FindObjects(const CAttributes& search, CK_OBJECT_HANDLE* handles, u32* count) override {
    ++findObjectsCalls;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    u32 found = 0;
    for (const auto& [handle, object] : objects_) {
      if (found >= *count) break;
      if (!object->Matches(search)) continue;
      if (handles != nullptr) handles[found] = handle;
      ++found;
    }
    *count = found;
    return CKR_OK;
  }

  u32 GetNumber() const override { return number; }

  bool TakeMechanismParameters(const CK_MECHANISM* mechanism) override {
    lastParameterMechanism = mechanism != nullptr ? mechanism->mechanism : 0;
    return appliesMechanismParameters;
  }

  CK_RV EncryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                      CBuffer& output) override {
    ++encryptOnCardCalls;
    return onCard ? onCard(false, key, mechanism, nullptr, input, output) : CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV DecryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const void* parameter,
                      const CBuffer& input, CBuffer& output) override {
    ++decryptOnCardCalls;
    return onCard ? onCard(true, key, mechanism, parameter, input, output) : CKR_FUNCTION_NOT_SUPPORTED;
  }

  // ---- the token's own key operations ----
  // An unset hook answers as the base token does (0x54); GetCardMechanismInfo
  // without a hook answers from cardMechanisms (0 when listed, else 0x70).
  // Every call is counted and its arguments are kept in the last* fields.
  using KeyHook = std::function<CK_RV(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                                      CBuffer& output)>;
  using DeriveHook =
      std::function<CK_RV(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, CBuffer& output)>;
  using GenerateHook = std::function<CK_RV(const CK_MECHANISM* mechanism, CAttributes& publicTemplate,
                                           CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                                           CK_OBJECT_HANDLE* privateKey)>;
  using MechanismInfoHook = std::function<CK_RV(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)>;

  KeyHook onSign;
  KeyHook onDecrypt;
  DeriveHook onDeriveKey;
  KeyHook onDeriveKeyOnCard;  // input is the other party's point
  GenerateHook onGenerateKeyPair;
  MechanismInfoHook onMechanismInfo;
  std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> cardMechanisms;

  u32 signCalls = 0;
  u32 decryptCalls = 0;
  u32 deriveKeyCalls = 0;
  u32 deriveKeyOnCardCalls = 0;
  u32 generateKeyPairCalls = 0;
  u32 mechanismInfoCalls = 0;
  u32 paddingParametersCalls = 0;
  CK_OBJECT_HANDLE lastKey = 0;
  CK_MECHANISM_TYPE lastMechanism = 0;
  // Input of the last Sign/Decrypt/DeriveKeyOnCard; the parameter bytes of
  // the last DeriveKey/GenerateKeyPair mechanism.
  std::vector<u8> lastInput;
  std::vector<u8> lastParameter;
  // Room (capacity or length) of the output of the last Sign/Decrypt/DeriveKey/DeriveKeyOnCard.
  u32 lastOutputRoom = 0;
  // Copies of the templates of the last GenerateKeyPair.
  CAttributes lastPublicTemplate;
  CAttributes lastPrivateTemplate;
  std::vector<CK_MECHANISM_TYPE> mechanismInfoAsked;

  // A GenerateKeyPair hook that stores both templates as token objects.
  GenerateHook StoreTemplates() {
    return [this](const CK_MECHANISM*, CAttributes& publicTemplate, CAttributes& privateTemplate,
                  CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
      const CK_OBJECT_HANDLE pub = Store(publicTemplate);
      const CK_OBJECT_HANDLE priv = Store(privateTemplate);
      if (publicKey != nullptr) *publicKey = pub;
      if (privateKey != nullptr) *privateKey = priv;
      return CKR_OK;
    };
  }

  void SetMechanismParameters(const void* parameters) override {
    ++paddingParametersCalls;
    CTokenSC::SetMechanismParameters(parameters);
  }

  CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data,
             CBuffer& signature) override {
    ++signCalls;
    Note(key, mechanism, &data, signature);
    return onSign ? onSign(key, mechanism, data, signature) : CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                CBuffer& output) override {
    ++decryptCalls;
    Note(key, mechanism, &input, output);
    return onDecrypt ? onDecrypt(key, mechanism, input, output) : CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV DeriveKey(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, CBuffer& output) override {
    ++deriveKeyCalls;
    Note(key, mechanism != nullptr ? mechanism->mechanism : 0, nullptr, output);
    NoteParameter(mechanism);
    return onDeriveKey ? onDeriveKey(key, mechanism, output) : CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV DeriveKeyOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& otherPoint,
                        CBuffer& output) override {
    ++deriveKeyOnCardCalls;
    Note(key, mechanism, &otherPoint, output);
    return onDeriveKeyOnCard ? onDeriveKeyOnCard(key, mechanism, otherPoint, output)
                             : CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, CAttributes& publicTemplate,
                        CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                        CK_OBJECT_HANDLE* privateKey) override {
    ++generateKeyPairCalls;
    lastMechanism = mechanism != nullptr ? mechanism->mechanism : 0;
    NoteParameter(mechanism);
    lastPublicTemplate.CopyFrom(publicTemplate);
    lastPrivateTemplate.CopyFrom(privateTemplate);
    return onGenerateKeyPair
               ? onGenerateKeyPair(mechanism, publicTemplate, privateTemplate, publicKey, privateKey)
               : CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV GetCardMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override {
    ++mechanismInfoCalls;
    mechanismInfoAsked.push_back(mechanism);
    if (onMechanismInfo) return onMechanismInfo(mechanism, info);
    auto it = cardMechanisms.find(mechanism);
    if (it == cardMechanisms.end()) return CKR_MECHANISM_INVALID;
    if (info != nullptr) *info = it->second;
    return CKR_OK;
  }

 private:
  void Note(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer* input, const CBuffer& output) {
    lastKey = key;
    lastMechanism = mechanism;
    lastInput = input != nullptr ? Bytes(*input) : std::vector<u8>{};
    lastOutputRoom = output.capacity > output.GetLength() ? output.capacity : output.GetLength();
  }
  void NoteParameter(const CK_MECHANISM* mechanism) {
    lastParameter.clear();
    if (mechanism != nullptr && mechanism->pParameter != nullptr) {
      const u8* p = static_cast<const u8*>(mechanism->pParameter);
      lastParameter.assign(p, p + mechanism->ulParameterLen);
    }
  }

  std::map<CK_OBJECT_HANDLE, std::unique_ptr<CAttributes>> objects_;
  CK_OBJECT_HANDLE next_ = kTokenObjectHandleBase + 1;
};

// A session whose objects are attribute sets (handles from 1); objects with
// CKA_TOKEN true go to the token when there is one.
class TestSession : public CSession {
 public:
  explicit TestSession(TestToken* token = nullptr) : CSession(token), testToken_(token) {}

  // Returned by every GetAttributeValue when non-zero.
  CK_RV failAttributeReads = 0;
  // Returned by CreateObject when non-zero (nothing is stored then).
  CK_RV createResult = 0;
  u32 attributeValueCalls = 0;
  // Handles that CreateObject gave out, in order.
  std::vector<CK_OBJECT_HANDLE> created;

  CK_OBJECT_HANDLE Add(std::vector<Attr> attributes) {
    if (testToken_ != nullptr && ListHasBool(attributes, CKA_TOKEN, true)) return testToken_->Add(attributes);
    const CK_OBJECT_HANDLE handle = next_++;
    objects_[handle] = MakeSet(attributes);
    return handle;
  }
  CAttributes* Object(CK_OBJECT_HANDLE handle) {
    auto it = objects_.find(handle);
    if (it != objects_.end()) return it->second.get();
    return testToken_ != nullptr ? testToken_->Object(handle) : nullptr;
  }
  TestToken* Token() const { return testToken_; }

  CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count,
                          bool internal) override {
    ++attributeValueCalls;
    if (failAttributeReads != 0) return failAttributeReads;
    CAttributes* source = Object(object);
    if (source == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return source->GetTemplate(attributes, count, internal);
  }

  CK_RV GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes, u32) override {
    CAttributes* source = Object(object);
    if (source == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return attributes.CopyFrom(*source);
  }

  // Exactly one match among the session objects (search CKA_TOKEN false or
  // absent) and the token objects (CKA_TOKEN true or absent), else 6.
  CK_RV FindObject(const CAttributes& search, CK_OBJECT_HANDLE* handle) override {
    const bool wantToken = !search.EqualsBool(CKA_TOKEN, false);
    const bool wantSession = !search.EqualsBool(CKA_TOKEN, true);
    CAttributes rest;
    rest.CopyFrom(search);
    rest.Remove(CKA_TOKEN);
    u32 found = 0;
    CK_OBJECT_HANDLE match = 0;
    if (wantSession) {
      for (const auto& [h, object] : objects_) {
        if (object->Matches(rest)) {
          ++found;
          match = h;
        }
      }
    }
    if (wantToken && testToken_ != nullptr) {
      CK_OBJECT_HANDLE handles[2];
      u32 n = 2;
      testToken_->FindObjects(rest, handles, &n);
      found += n;
      if (n > 0) match = handles[0];
    }
    if (found != 1) return CKR_FUNCTION_FAILED;
    if (handle != nullptr) *handle = match;
    return CKR_OK;
  }

  CK_RV CreateObject(CAttributes& attributes, CK_OBJECT_HANDLE* handle) override {
    if (createResult != 0) return createResult;
    CK_OBJECT_HANDLE h;
    if (testToken_ != nullptr && attributes.EqualsBool(CKA_TOKEN, true)) {
      h = testToken_->Store(attributes);
    } else {
      auto copy = std::make_unique<CAttributes>();
      const CK_RV rv = copy->CopyFrom(attributes);
      if (rv != CKR_OK) return rv;
      h = next_++;
      objects_[h] = std::move(copy);
    }
    created.push_back(h);
    if (handle != nullptr) *handle = h;
    return CKR_OK;
  }

  CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override {
    if (objects_.erase(handle) != 0) return CKR_OK;
    if (testToken_ != nullptr && testToken_->Remove(handle)) return CKR_OK;
    return CKR_OBJECT_HANDLE_INVALID;
  }

 private:
  TestToken* testToken_;
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<CAttributes>> objects_;
  CK_OBJECT_HANDLE next_ = 1;
};

// ---- keys ----

// Every usage allowed; a session object unless the caller adds CKA_TOKEN.
inline std::vector<Attr> AllUsages() {
  return {Bool(CKA_ENCRYPT, true),      Bool(CKA_DECRYPT, true), Bool(CKA_SIGN, true),
          Bool(CKA_SIGN_RECOVER, true), Bool(CKA_VERIFY, true),  Bool(CKA_VERIFY_RECOVER, true),
          Bool(CKA_WRAP, true),         Bool(CKA_UNWRAP, true),  Bool(CKA_DERIVE, true)};
}

// A secret key (AES, DES, DES3, generic secret ...) with every usage allowed.
inline std::vector<Attr> SecretKey(u32 keyType, std::vector<u8> value, bool extractable = true) {
  std::vector<Attr> list = {Ulong(CKA_CLASS, CKO_SECRET_KEY),
                            Ulong(CKA_KEY_TYPE, keyType),
                            Bool(CKA_TOKEN, false),
                            Bool(CKA_SENSITIVE, !extractable),
                            Bool(CKA_EXTRACTABLE, extractable),
                            Ulong(CKA_VALUE_LEN, static_cast<u32>(value.size())),
                            Bytes(CKA_VALUE, std::move(value))};
  for (Attr& a : AllUsages()) list.push_back(std::move(a));
  return list;
}

// RSA components, big-endian without leading zeros (as the key record has them).
struct RsaParts {
  std::vector<u8> n, e, d, p, q, dp, dq, qinv;
};

inline RsaParts PartsFromRsaKey(const RsaKey& key) {
  auto take = [&key](u32 i) {
    return key.values[i] == nullptr ? std::vector<u8>{}
                                    : std::vector<u8>(key.values[i], key.values[i] + key.lengths[i]);
  };
  return {take(kRsaModulus), take(kRsaPublicExponent), take(kRsaPrivateExponent), take(kRsaPrime1),
          take(kRsaPrime2),  take(kRsaExponent1),      take(kRsaExponent2),       take(kRsaCoefficient)};
}

// A fresh key of the size (public exponent 65537); empty parts on failure.
inline RsaParts GenerateRsaParts(u32 bits) {
  RsaKey key;
  RsaKeyInit(&key);
  const u8 e[3] = {1, 0, 1};
  RsaParts parts;
  if (RsaGenerateKey(bits, e, 3, &key) == CKR_OK) parts = PartsFromRsaKey(key);
  RsaKeyFree(&key);
  return parts;
}

inline std::vector<Attr> RsaPublicKey(const RsaParts& k) {
  std::vector<Attr> list = {
      Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA),
      Bool(CKA_TOKEN, false),           Ulong(CKA_MODULUS_BITS, static_cast<u32>(k.n.size() * 8)),
      Bytes(CKA_MODULUS, k.n),          Bytes(CKA_PUBLIC_EXPONENT, k.e),
      Bool(CKA_ENCRYPT, true),          Bool(CKA_VERIFY, true),
      Bool(CKA_VERIFY_RECOVER, true),   Bool(CKA_WRAP, true)};
  return list;
}

inline std::vector<Attr> RsaPrivateKey(const RsaParts& k, bool extractable = false) {
  std::vector<Attr> list = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                            Ulong(CKA_KEY_TYPE, CKK_RSA),
                            Bool(CKA_TOKEN, false),
                            Bool(CKA_SENSITIVE, !extractable),
                            Bool(CKA_EXTRACTABLE, extractable),
                            Bytes(CKA_MODULUS, k.n),
                            Bytes(CKA_PUBLIC_EXPONENT, k.e),
                            Bytes(CKA_PRIVATE_EXPONENT, k.d),
                            Bool(CKA_DECRYPT, true),
                            Bool(CKA_SIGN, true),
                            Bool(CKA_SIGN_RECOVER, true),
                            Bool(CKA_UNWRAP, true)};
  // Keys held by a card may lack the CRT parts.
  const std::pair<u32, const std::vector<u8>*> crt[] = {{CKA_PRIME_1, &k.p},
                                                        {CKA_PRIME_2, &k.q},
                                                        {CKA_EXPONENT_1, &k.dp},
                                                        {CKA_EXPONENT_2, &k.dq},
                                                        {CKA_COEFFICIENT, &k.qinv}};
  for (const auto& [type, value] : crt)
    if (!value->empty()) list.push_back(Bytes(type, *value));
  return list;
}

}  // namespace enginetest
