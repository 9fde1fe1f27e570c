// CSerializeKSP, serving side: each call's items are read from the frame,
// its packed forms rebuilt, the call run on the function table and the
// reply written over the request. A client sees only extern numbers,
// positions in its own connection's table; key, secret and enumeration
// handles answer only on the connection that got them.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "rpc/ConnectionLogins.h"
#include "rpc/ExternContextTable.h"
#include "rpc/KspMemory.h"
#include "rpc/SerializeKSP.h"
#include "system/OsError.h"

namespace {

SerializeConnection* RecordOf(void* connection) { return static_cast<SerializeConnection*>(connection); }

// The key storage field of a context entry.
const CExternContextTable kProviders(8, "SerializeKSP");

u64 OwnerKey(u32 kind, u32 wire) { return (static_cast<u64>(kind) << 32) | wire; }

// A rebuilt form, given back whatever happens.
struct CRebuilt {
  void* p = nullptr;
  ~CRebuilt() { KspFree(p); }
};

}  // namespace

void CSerializeKSP::FreeLocal(void* owner, uintptr_t provider) {
  const KspFunctionTable* table = static_cast<CSerializeKSP*>(owner)->table_;
  if (table && table->FreeProvider) table->FreeProvider(provider);
}

bool CSerializeKSP::MapExternProvider(KspHandle* provider, void* connection, u8* items, u32 length) {
  u32 k = 0;
  if (!connection || !GetU32Tag1(&k, items, length)) return false;
  return kProviders.Map(provider, connection, k, Detail());
}

u32 CSerializeKSP::AddExternProvider(KspHandle provider, void* connection) {
  return kProviders.Add(provider, connection, FreeLocal, this, Detail());
}

void CSerializeKSP::RemoveExternProvider(KspHandle provider, void* connection) {
  kProviders.Remove(provider, connection, Detail());
}

void CSerializeKSP::ReleaseExternProviders(void* connection) {
  kProviders.ReleaseAll(connection, FreeLocal, this, Detail());
}

void CSerializeKSP::CloseConnectionContexts(void* connection) {
  ReleaseExternProviders(connection);
  // The token keeps a login after its sessions: the next connection must
  // not find this one's, unless it holds that login too.
  for (u32 slot : ConnectionLogins().TakeAll(connection)) {
    if (!ConnectionLogins().OtherHolds(connection, slot)) HelperPkcs11LogoutSlot(slot);
  }
  std::lock_guard<std::recursive_mutex> hold(ownersGuard_);
  for (auto at = owners_.begin(); at != owners_.end();) {
    if (at->second.connection == connection)
      at = owners_.erase(at);
    else
      ++at;
  }
}

void CSerializeKSP::Own(Kind kind, KspHandle handle, void* connection) {
  std::lock_guard<std::recursive_mutex> hold(ownersGuard_);
  if (handle) owners_[OwnerKey(kind, static_cast<u32>(handle))] = {connection, handle};
}

bool CSerializeKSP::Resolve(Kind kind, u32 wire, void* connection, KspHandle* full) const {
  if (wire == 0) return false;
  std::lock_guard<std::recursive_mutex> hold(ownersGuard_);
  auto found = owners_.find(OwnerKey(kind, wire));
  if (found == owners_.end() || found->second.connection != connection) return false;
  *full = found->second.full;
  return true;
}

void CSerializeKSP::Disown(Kind kind, u32 wire) {
  std::lock_guard<std::recursive_mutex> hold(ownersGuard_);
  owners_.erase(OwnerKey(kind, wire));
}

u32 CSerializeKSP::ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength,
                                  u32* replyLength) {
  const bool locked = LockCall();
  const char* name = GetCallName(callNumber);
  if (Detail()) TraceMessage("SerializeKSP - Receive command '%s' ...", name);
  const u32 capacity = replyLength ? *replyLength : 0;
  u32 result = kKspFail;
  if (!table_) {
    TraceMessage("SerializeKSP - Not loaded");
    if (replyLength) *replyLength = 0;
  } else if (callNumber < kspcall::kOpenProvider || callNumber > kspcall::kFreeSecret || !replyLength) {
    if (replyLength) *replyLength = 0;
  } else {
    result = Serve(callNumber, RecordOf(connection), items, itemsLength, replyLength);
    if (result != 0 || *replyLength > capacity) *replyLength = 0;
  }
  if (Detail()) TraceMessage("SerializeKSP - Receive command '%s' ... %s", name, OsGetErrorText(result));
  CountStatistics(replyLength ? *replyLength : 0, itemsLength, false);
  if (locked) UnlockCall();
  return result;
}

u32 CSerializeKSP::Serve(u32 callNumber, SerializeConnection* record, u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  const KspFunctionTable& t = *table_;
  u32 used = 0;
  auto n1 = [&](u32* v) { return GetU32Tag1(v, items, length); };
  // A text item may sit at any byte of the frame: the operations get an
  // aligned copy.
  std::deque<std::u16string> texts;
  auto wide = [&](char16_t** v) {
    if (!GetWideRef(v, items, length)) return false;
    if (*v && reinterpret_cast<uintptr_t>(*v) % alignof(char16_t) != 0) {
      const u8* at = reinterpret_cast<const u8*>(*v);
      std::u16string copy;
      for (char16_t c = 0;; at += 2) {
        std::memcpy(&c, at, 2);
        if (c == 0) break;
        copy.push_back(c);
      }
      texts.push_back(std::move(copy));
      *v = texts.back().data();
    }
    return true;
  };
  auto blob = [&](u8** p, u32* n) { return GetBlobRef(p, n, items, length); };
  auto key = [&](Kind kind, KspHandle* full) {
    u32 wire = 0;
    return n1(&wire) && Resolve(kind, wire, record, full);
  };
  // Where the interface takes 0 for "no key".
  auto keyOrNone = [&](Kind kind, KspHandle* full) {
    u32 wire = 0;
    if (!n1(&wire)) return false;
    *full = 0;
    return wire == 0 || Resolve(kind, wire, record, full);
  };
  // An output the provider wrote in place into the request's item.
  auto replyOutput = [&](u32 status, u8* p, u32 room, u32 result) -> u32 {
    if (status != 0) return status;
    if (p && result > room) return kKspFail;
    if (!PutItem(kTagBlob, result, p, items, &used, capacity)) return kKspFail;
    *replyLength = used;
    return 0;
  };
  auto replyHandle = [&](u32 status, Kind kind, KspHandle handle) -> u32 {
    if (status != 0) return status;
    if (!PutU32Tag1(static_cast<u32>(handle), items, &used, capacity)) return kKspFail;
    Own(kind, handle, record);
    *replyLength = used;
    return 0;
  };
  auto call = [](auto function, auto... args) -> u32 { return function ? function(args...) : kKspFail; };

  if (callNumber == kspcall::kOpenProvider) {
    char16_t* name = nullptr;
    u32 flags = 0;
    if (!record || !wide(&name) || !n1(&flags)) return kKspFail;
    KspHandle provider = 0;
    const u32 status = call(t.OpenProvider, &provider, name, flags);
    if (status != 0) return status;
    const u32 k = AddExternProvider(provider, record);
    if (k == 0 || !PutU32Tag1(k, items, &used, capacity)) {
      if (k) RemoveExternProvider(provider, record);
      call(t.FreeProvider, provider);
      return kKspFail;
    }
    *replyLength = used;
    return 0;
  }
  if (callNumber == kspcall::kFreeBuffer) return kKspNotSupported;

  KspHandle prov = 0;
  if (!MapExternProvider(&prov, record, items, length)) return kKspFail;
  u32 flags = 0;
  switch (callNumber) {
    case kspcall::kOpenKey:
    case kspcall::kCreatePersistedKey: {
      char16_t* algId = nullptr;
      char16_t* name = nullptr;
      u32 spec = 0;
      const bool create = callNumber == kspcall::kCreatePersistedKey;
      if ((create && !wide(&algId)) || !wide(&name) || !n1(&spec) || !n1(&flags)) return kKspFail;
      KspHandle made = 0;
      const u32 status = create ? call(t.CreatePersistedKey, prov, &made, algId, name, spec, flags)
                                : call(t.OpenKey, prov, &made, name, spec, flags);
      return replyHandle(status, kKey, made);
    }
    case kspcall::kGetProviderProperty:
    case kspcall::kGetKeyProperty: {
      const bool ofKey = callNumber == kspcall::kGetKeyProperty;
      KspHandle k = 0;
      char16_t* property = nullptr;
      u8* out = nullptr;
      u32 room = 0;
      if ((ofKey && !key(kKey, &k)) || !wide(&property) || !blob(&out, &room) || !n1(&flags)) return kKspFail;
      u32 result = 0;
      const u32 status = ofKey ? call(t.GetKeyProperty, prov, k, property, out, room, &result, flags)
                               : call(t.GetProviderProperty, prov, property, out, room, &result, flags);
      return replyOutput(status, out, room, result);
    }
    case kspcall::kSetProviderProperty:
    case kspcall::kSetKeyProperty: {
      const bool ofKey = callNumber == kspcall::kSetKeyProperty;
      KspHandle k = 0;
      char16_t* property = nullptr;
      u8* value = nullptr;
      u32 n = 0;
      if ((ofKey && !key(kKey, &k)) || !wide(&property) || !blob(&value, &n) || !n1(&flags)) return kKspFail;
      if (!value && n) return kKspFail;
      return ofKey ? call(t.SetKeyProperty, prov, k, property, value, n, flags)
                   : call(t.SetProviderProperty, prov, property, value, n, flags);
    }
    case kspcall::kFinalizeKey:
    case kspcall::kDeleteKey: {
      KspHandle k = 0;
      u32 wire = 0;
      if (!n1(&wire) || !Resolve(kKey, wire, record, &k) || !n1(&flags)) return kKspFail;
      if (callNumber == kspcall::kFinalizeKey) return call(t.FinalizeKey, prov, k, flags);
      const u32 status = call(t.DeleteKey, prov, k, flags);
      if (status == 0) Disown(kKey, wire);
      return status;
    }
    case kspcall::kFreeProvider:
      RemoveExternProvider(prov, record);
      return call(t.FreeProvider, prov);
    case kspcall::kFreeKey:
    case kspcall::kFreeSecret: {
      const Kind kind = callNumber == kspcall::kFreeKey ? kKey : kSecret;
      KspHandle h = 0;
      u32 wire = 0;
      if (!n1(&wire) || !Resolve(kind, wire, record, &h)) return kKspFail;
      const u32 status = kind == kKey ? call(t.FreeKey, prov, h) : call(t.FreeSecret, prov, h);
      if (status == 0) Disown(kind, wire);
      return status;
    }
    case kspcall::kEncrypt:
    case kspcall::kDecrypt: {
      KspHandle k = 0;
      u8 *input = nullptr, *padding = nullptr, *out = nullptr;
      u32 inputLength = 0, paddingLength = 0, room = 0;
      if (!key(kKey, &k) || !blob(&input, &inputLength) || !blob(&padding, &paddingLength) ||
          !blob(&out, &room) || !n1(&flags))
        return kKspFail;
      if (!input && inputLength) return kKspFail;
      CRebuilt info;
      if (!UnpackCipherPadding(padding, paddingLength, flags, &info.p)) return kKspFail;
      u32 result = 0;
      const u32 status =
          callNumber == kspcall::kEncrypt
              ? call(t.Encrypt, prov, k, input, inputLength, info.p, out, room, &result, flags)
              : call(t.Decrypt, prov, k, input, inputLength, info.p, out, room, &result, flags);
      return replyOutput(status, out, room, result);
    }
    case kspcall::kIsAlgSupported: {
      char16_t* algId = nullptr;
      if (!wide(&algId) || !n1(&flags)) return kKspFail;
      return call(t.IsAlgSupported, prov, algId, flags);
    }
    case kspcall::kEnumAlgorithms: {
      u32 operations = 0;
      if (!n1(&operations) || !n1(&flags)) return kKspFail;
      u32 count = 0;
      KspAlgorithmName* list = nullptr;
      const u32 status = call(t.EnumAlgorithms, prov, operations, &count, &list, flags);
      if (status != 0) return status;
      u32 packed = 0;
      const bool ok = capacity > kItemHeadSize &&
                      PackAlgorithmList(list, count, items + kItemHeadSize, capacity - kItemHeadSize, &packed);
      if (list) call(t.FreeBuffer, static_cast<void*>(list));
      if (!ok) return kKspFail;
      items[0] = kTagBlob;
      const u8 word[4] = {static_cast<u8>(packed), static_cast<u8>(packed >> 8), static_cast<u8>(packed >> 16),
                          static_cast<u8>(packed >> 24)};
      std::memcpy(items + 1, word, 4);
      *replyLength = kItemHeadSize + packed;
      return 0;
    }
    case kspcall::kEnumKeys: {
      char16_t* scope = nullptr;
      u32 wire = 0;
      KspHandle full = 0;
      if (!wide(&scope) || !n1(&wire) || (wire != 0 && !Resolve(kEnumState, wire, record, &full)) ||
          !n1(&flags))
        return kKspFail;
      void* state = reinterpret_cast<void*>(full);
      KspKeyName* name = nullptr;
      const u32 status = call(t.EnumKeys, prov, scope, &name, &state, flags);
      if (status != 0) return status;
      const KspHandle next = reinterpret_cast<KspHandle>(state);
      u32 packed = 0;
      // The item head, the packed name, then N1 of the state.
      const bool ok = capacity > kItemHeadSize + 9 &&
                      PackKeyName(name, items + kItemHeadSize, capacity - kItemHeadSize - 9, &packed);
      if (name) call(t.FreeBuffer, static_cast<void*>(name));
      if (!ok) return kKspFail;
      items[0] = kTagBlob;
      for (int i = 0; i < 4; ++i) items[1 + i] = static_cast<u8>(packed >> (8 * i));
      used = kItemHeadSize + packed;
      if (next != full) {
        if (wire) Disown(kEnumState, wire);
        Own(kEnumState, next, record);
      }
      if (!PutU32Tag1(static_cast<u32>(next), items, &used, capacity)) return kKspFail;
      *replyLength = used;
      return 0;
    }
    case kspcall::kImportKey: {
      KspHandle importKey = 0;
      char16_t* blobType = nullptr;
      u8 *list = nullptr, *data = nullptr;
      u32 listLength = 0, dataLength = 0;
      if (!keyOrNone(kKey, &importKey) || !wide(&blobType) || !blob(&list, &listLength) ||
          !blob(&data, &dataLength) || !n1(&flags))
        return kKspFail;
      if (!data && dataLength) return kKspFail;
      KspBufferDesc* parameters = nullptr;
      if (!UnpackParameterList(list, listLength, &parameters)) return kKspFail;
      CRebuilt hold;
      hold.p = parameters;
      KspHandle made = 0;
      const u32 status = call(t.ImportKey, prov, importKey, blobType, static_cast<const KspBufferDesc*>(parameters),
                              &made, static_cast<const u8*>(data), dataLength, flags);
      return replyHandle(status, kKey, made);
    }
    case kspcall::kExportKey: {
      KspHandle k = 0, exportKey = 0;
      char16_t* blobType = nullptr;
      u8 *list = nullptr, *out = nullptr;
      u32 listLength = 0, room = 0;
      if (!key(kKey, &k) || !keyOrNone(kKey, &exportKey) || !wide(&blobType) || !blob(&list, &listLength) ||
          !blob(&out, &room) || !n1(&flags))
        return kKspFail;
      KspBufferDesc* parameters = nullptr;
      if (!UnpackParameterList(list, listLength, &parameters)) return kKspFail;
      CRebuilt hold;
      hold.p = parameters;
      u32 result = 0;
      const u32 status = call(t.ExportKey, prov, k, exportKey, blobType, static_cast<const KspBufferDesc*>(parameters),
                              out, room, &result, flags);
      return replyOutput(status, out, room, result);
    }
    case kspcall::kSignHash:
    case kspcall::kVerifySignature: {
      KspHandle k = 0;
      u8 *padding = nullptr, *hash = nullptr, *signature = nullptr;
      u32 paddingLength = 0, hashLength = 0, signatureLength = 0;
      if (!key(kKey, &k) || !blob(&padding, &paddingLength) || !blob(&hash, &hashLength) ||
          !blob(&signature, &signatureLength) || !n1(&flags))
        return kKspFail;
      if (!hash && hashLength) return kKspFail;
      CRebuilt info;
      if (!UnpackSignaturePadding(padding, paddingLength, flags, &info.p)) return kKspFail;
      if (callNumber == kspcall::kVerifySignature) {
        if (!signature && signatureLength) return kKspFail;
        return call(t.VerifySignature, prov, k, static_cast<const void*>(info.p), static_cast<const u8*>(hash),
                    hashLength, static_cast<const u8*>(signature), signatureLength, flags);
      }
      u32 result = 0;
      const u32 status = call(t.SignHash, prov, k, static_cast<const void*>(info.p), static_cast<const u8*>(hash),
                              hashLength, signature, signatureLength, &result, flags);
      return replyOutput(status, signature, signatureLength, result);
    }
    case kspcall::kPromptUser: {
      KspHandle k = 0;
      char16_t* operation = nullptr;
      if (!keyOrNone(kKey, &k) || !wide(&operation) || !n1(&flags)) return kKspFail;
      return call(t.PromptUser, prov, k, operation, flags);
    }
    case kspcall::kNotifyChangeKey:
      // The server's event handle means nothing in the client's process.
      return kKspNotSupported;
    case kspcall::kSecretAgreement: {
      KspHandle privateKey = 0, publicKey = 0;
      if (!key(kKey, &privateKey) || !key(kKey, &publicKey) || !n1(&flags)) return kKspFail;
      KspHandle secret = 0;
      const u32 status = call(t.SecretAgreement, prov, privateKey, publicKey, &secret, flags);
      return replyHandle(status, kSecret, secret);
    }
    case kspcall::kDeriveKey: {
      KspHandle secret = 0;
      char16_t* kdf = nullptr;
      u8 *list = nullptr, *out = nullptr;
      u32 listLength = 0, room = 0;
      if (!key(kSecret, &secret) || !wide(&kdf) || !blob(&list, &listLength) || !blob(&out, &room) || !n1(&flags))
        return kKspFail;
      KspBufferDesc* parameters = nullptr;
      if (!UnpackParameterList(list, listLength, &parameters)) return kKspFail;
      CRebuilt hold;
      hold.p = parameters;
      u32 result = 0;
      const u32 status = call(t.DeriveKey, prov, secret, static_cast<const char16_t*>(kdf),
                              static_cast<const KspBufferDesc*>(parameters), out, room, &result, flags);
      return replyOutput(status, out, room, result);
    }
    default:
      return kKspFail;
  }
}
