// CSerializeCSP, serving side: each call's items are read from the frame,
// the call runs on the provider table and the reply items are written over
// the request. A client sees only extern numbers, positions in its own
// connection's context table; key and hash handles answer only on the
// connection that made them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "rpc/CertStoreText.h"
#include "rpc/ConnectionLogins.h"
#include "rpc/ExternContextTable.h"
#include "rpc/SerializeCSP.h"
#include "system/LoadCrypt32.h"
#include "system/OsError.h"

namespace {

SerializeConnection* RecordOf(void* connection) { return static_cast<SerializeConnection*>(connection); }

// The context field of an entry.
const CExternContextTable kContexts(0, "SerializeCSP");

u64 OwnerKey(u32 handle, bool hash) { return (hash ? 1ull << 32 : 0) | handle; }

}  // namespace

// ---- context mapping ----

void CSerializeCSP::ReleaseLocal(void* owner, uintptr_t local) {
  const CspFunctionTable* table = static_cast<CSerializeCSP*>(owner)->table_;
  if (table && table->CPReleaseContext) table->CPReleaseContext(local, 0);
}

bool CSerializeCSP::MapExternContext(CspHandle* local, void* connection, u8* items, u32 length) {
  u32 k = 0;
  if (!connection || !GetU32Tag1(&k, items, length)) return false;
  return kContexts.Map(local, connection, k, Detail());
}

u32 CSerializeCSP::AddExternContext(CspHandle local, void* connection) {
  return kContexts.Add(local, connection, ReleaseLocal, this, Detail());
}

void CSerializeCSP::RemoveExternContext(CspHandle local, void* connection) {
  kContexts.Remove(local, connection, Detail());
}

void CSerializeCSP::ReleaseExternContexts(void* connection) {
  kContexts.ReleaseAll(connection, ReleaseLocal, this, Detail());
}

bool CSerializeCSP::ReleaseContextsForRetry(void* connection) {
  return kContexts.ReleaseAll(connection, ReleaseLocal, this, false);
}

void CSerializeCSP::CloseConnectionContexts(void* connection) {
  ReleaseExternContexts(connection);
  // The provider keeps a login after its sessions: the next connection
  // must not find this one's, unless it holds that login too.
  for (u32 slot : ConnectionLogins().TakeAll(connection)) {
    if (!ConnectionLogins().OtherHolds(connection, slot)) HelperPkcs11LogoutSlot(slot);
  }
  std::lock_guard<std::recursive_mutex> hold(ownersGuard_);
  for (auto at = owners_.begin(); at != owners_.end();) {
    if (at->second == connection)
      at = owners_.erase(at);
    else
      ++at;
  }
  RemoveClientContexts();
}

u32 CSerializeCSP::TraceConnectionContexts(const SerializeContextEntry* contexts, u32 count) {
  u32 n = 0;
  for (u32 i = 0; contexts && i < count; ++i) {
    CspHandle local = 0;
    std::memcpy(&local, contexts[i].data, sizeof local);
    if (!local) continue;
    TraceMessage("Serialize -    Context 0x%.8X", static_cast<u32>(local));
    ++n;
  }
  return n;
}

void CSerializeCSP::Own(u32 handle, bool hash, void* connection) {
  std::lock_guard<std::recursive_mutex> hold(ownersGuard_);
  if (handle) owners_[OwnerKey(handle, hash)] = connection;
}

bool CSerializeCSP::Owns(u32 handle, bool hash, void* connection) const {
  if (handle == 0) return false;
  std::lock_guard<std::recursive_mutex> hold(ownersGuard_);
  auto found = owners_.find(OwnerKey(handle, hash));
  return found != owners_.end() && found->second == connection;
}

void CSerializeCSP::Disown(u32 handle, bool hash) {
  std::lock_guard<std::recursive_mutex> hold(ownersGuard_);
  owners_.erase(OwnerKey(handle, hash));
}

bool CSerializeCSP::UseCertificateBuffer() { return noStoreSupport_ || !LoadCrypt32().Resolve(); }

// ---- dispatch ----

u32 CSerializeCSP::ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength,
                                  u32* replyLength) {
  const bool locked = LockCall();
  const char* name = GetCallName(callNumber);
  if (Detail()) TraceMessage("SerializeCSP - Receive command '%s' ...", name);
  const u32 capacity = replyLength ? *replyLength : 0;
  u32 result = kCspFail;
  if (!table_) {
    TraceMessage("SerializeCSP - Not loaded");
    if (replyLength) *replyLength = 0;
  } else if (callNumber < cspcall::kAcquireContext || callNumber > cspcall::kDecrypt || !replyLength) {
    if (replyLength) *replyLength = 0;
  } else {
    result = Serve(callNumber, RecordOf(connection), items, itemsLength, replyLength);
    if (result != 0 && result != kCspMoreData) *replyLength = 0;
    if (*replyLength > capacity) {
      *replyLength = 0;
      result = kCspFail;
    }
  }
  if (Detail()) TraceMessage("SerializeCSP - Receive command '%s' ... %s", name, OsGetErrorText(result));
  CountStatistics(replyLength ? *replyLength : 0, itemsLength, false);
  if (locked) UnlockCall();
  return result;
}

namespace {

// What a handler read: numbers in request order by tag, one B item.
struct CspRequest {
  u32 n1[6] = {};
  u32 n2 = 0;
  u32 n5 = 0;
  u8* blob = nullptr;
  u32 blobLength = 0;
};

// Reads `count` N1 items after the context, then the optional N2, N5 and B.
bool ReadItems(CSerialize* s, u8* items, u32 length, u32 count, bool n2, bool n5, bool blob, CspRequest* r) {
  if (n2 && !s->GetU32Tag2(&r->n2, items, length)) return false;
  for (u32 i = 0; i < count; ++i)
    if (!s->GetU32Tag1(&r->n1[i], items, length)) return false;
  if (n5 && !s->GetU32Tag5(&r->n5, items, length)) return false;
  if (blob && !s->GetBlobRef(&r->blob, &r->blobLength, items, length)) return false;
  return true;
}

u32 LastError() {
  const u32 code = OsGetLastError();
  return code ? code : kCspFail;
}

}  // namespace

u32 CSerializeCSP::Serve(u32 callNumber, SerializeConnection* record, u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  const CspFunctionTable& t = *table_;
  u32 used = 0;
  // A reply B of an output the provider wrote in place; a short buffer
  // answers the needed length as a length-only item.
  auto replyOutput = [&](CspBool ok, u8* p, u32 n, u32 room) -> u32 {
    if (!ok) {
      const u32 code = LastError();
      if (code == kCspMoreData && PutItem(kTagBlob, n, nullptr, items, &used, capacity)) *replyLength = used;
      return code;
    }
    if (p && n > room) return kCspFail;
    if (!PutItem(kTagBlob, n, p, items, &used, capacity)) return kCspFail;
    *replyLength = used;
    return 0;
  };
  auto replyHandle = [&](CspBool ok, CspHandle handle, bool hash) -> u32 {
    if (!ok) return LastError();
    if (!PutU32Tag1(static_cast<u32>(handle), items, &used, capacity)) return kCspFail;
    Own(static_cast<u32>(handle), hash, record);
    *replyLength = used;
    return 0;
  };
  auto done = [&](CspBool ok) -> u32 { return ok ? 0 : LastError(); };
  // Where the interface takes 0 for "no key" or "no hash".
  auto ownsOrNone = [&](u32 handle, bool hash) { return handle == 0 || Owns(handle, hash, record); };

  if (callNumber == cspcall::kAcquireContext) {
    char* container = nullptr;
    u32 flags = 0;
    if (!record || !GetAnsiDup(&container, items, length)) return kCspFail;
    if (!GetU32Tag1(&flags, items, length)) {
      std::free(container);
      return kCspFail;
    }
    CspHandle local = 0;
    OsSetLastError(0);
    CspBool ok = t.CPAcquireContext && t.CPAcquireContext(&local, container, flags, nullptr);
    if (!ok && OsGetLastError() == kCspMaxSessions && ReleaseContextsForRetry(record))
      ok = t.CPAcquireContext(&local, container, flags, nullptr);
    std::free(container);
    if (!ok) return LastError();
    const u32 k = AddExternContext(local, record);
    if (k == 0 || !PutU32Tag1(k, items, &used, capacity)) {
      if (k) RemoveExternContext(local, record);
      if (t.CPReleaseContext) t.CPReleaseContext(local, 0);
      return kCspFail;
    }
    *replyLength = used;
    // The window station is the sender's as the transport saw it; what the
    // hello says is only asked for.
    if (record->winStation && record->callerKnown && t.CPSetProvParam) {
      char station[32];
      std::snprintf(station, sizeof station, "uid:%u", record->callerUserId);
      t.CPSetProvParam(local, kCspWinStationParam, reinterpret_cast<const u8*>(station), 0);
    }
    return 0;
  }

  CspHandle ctx = 0;
  if (!MapExternContext(&ctx, record, items, length)) return kCspFail;
  CspRequest r;
  OsSetLastError(0);
  switch (callNumber) {
    case cspcall::kReleaseContext: {
      if (!ReadItems(this, items, length, 1, false, false, false, &r)) return kCspFail;
      RemoveExternContext(ctx, record);
      return done(t.CPReleaseContext && t.CPReleaseContext(ctx, r.n1[0]));
    }
    case cspcall::kGetProvParam: {
      if (!ReadItems(this, items, length, 1, false, false, true, &r) || !GetU32Tag1(&r.n1[1], items, length))
        return kCspFail;
      if (r.n1[0] == kCspUserCertStore || r.n1[0] == kCspRootCertStore) {
        // A store handle cannot cross processes: its text goes instead.
        if (!t.CPGetProvParam) return kCspFail;
        if (UseCertificateBuffer()) {
          const u32 room = capacity > 1024 ? capacity - 256 : capacity / 2;
          std::vector<u8> text(room ? room : 1);
          u32 n = room;
          const u32 param = r.n1[0] == kCspUserCertStore ? kCspUserCertBuffer : kCspRootCertBuffer;
          if (!t.CPGetProvParam(ctx, param, text.data(), &n, r.n1[1])) return LastError();
          if (n > room || !PutItem(kTagBlob, n, text.data(), items, &used, capacity)) return kCspFail;
          *replyLength = used;
          return 0;
        }
        u8 handle[8] = {};
        u32 n = sizeof handle;
        if (!t.CPGetProvParam(ctx, r.n1[0], handle, &n, r.n1[1])) return LastError();
        void* store = nullptr;
        std::memcpy(&store, handle, sizeof store);
        u32 textLength = 0;
        char* text = CertStoreToText(store, &textLength);
        if (store) LoadCrypt32().CertCloseStore(store, 0);
        const bool ok = text && PutItem(kTagBlob, textLength, text, items, &used, capacity);
        std::free(text);
        if (!ok) return kCspFail;
        *replyLength = used;
        return 0;
      }
      u32 n = r.blobLength;
      const CspBool ok = t.CPGetProvParam && t.CPGetProvParam(ctx, r.n1[0], r.blob, &n, r.n1[1]);
      return replyOutput(ok, r.blob, n, r.blobLength);
    }
    case cspcall::kSetProvParam: {
      if (!ReadItems(this, items, length, 1, false, false, true, &r) || !GetU32Tag1(&r.n1[1], items, length))
        return kCspFail;
      return done(t.CPSetProvParam && t.CPSetProvParam(ctx, r.n1[0], r.blob, r.n1[1]));
    }
    case cspcall::kGetKeyParam:
    case cspcall::kGetHashParam: {
      const bool hash = callNumber == cspcall::kGetHashParam;
      if (!ReadItems(this, items, length, 2, false, false, true, &r) || !GetU32Tag1(&r.n1[2], items, length))
        return kCspFail;
      if (!Owns(r.n1[0], hash, record)) return kCspFail;
      u32 n = r.blobLength;
      const CspBool ok = hash ? t.CPGetHashParam && t.CPGetHashParam(ctx, r.n1[0], r.n1[1], r.blob, &n, r.n1[2])
                              : t.CPGetKeyParam && t.CPGetKeyParam(ctx, r.n1[0], r.n1[1], r.blob, &n, r.n1[2]);
      return replyOutput(ok, r.blob, n, r.blobLength);
    }
    case cspcall::kSetKeyParam:
    case cspcall::kSetHashParam: {
      const bool hash = callNumber == cspcall::kSetHashParam;
      if (!ReadItems(this, items, length, 2, false, false, true, &r)) return kCspFail;
      if (hash && !GetU32Tag1(&r.n1[2], items, length)) return kCspFail;
      if (!Owns(r.n1[0], hash, record)) return kCspFail;
      return done(hash ? t.CPSetHashParam && t.CPSetHashParam(ctx, r.n1[0], r.n1[1], r.blob, r.n1[2])
                       : t.CPSetKeyParam && t.CPSetKeyParam(ctx, r.n1[0], r.n1[1], r.blob, 0));
    }
    case cspcall::kGetUserKey: {
      if (!ReadItems(this, items, length, 1, false, false, false, &r)) return kCspFail;
      CspHandle key = 0;
      const CspBool ok = t.CPGetUserKey && t.CPGetUserKey(ctx, r.n1[0], &key);
      return replyHandle(ok, key, false);
    }
    case cspcall::kGenKey: {
      if (!ReadItems(this, items, length, 1, true, false, false, &r)) return kCspFail;
      CspHandle key = 0;
      const CspBool ok = t.CPGenKey && t.CPGenKey(ctx, r.n2, r.n1[0], &key);
      return replyHandle(ok, key, false);
    }
    case cspcall::kDeriveKey: {
      if (!ReadItems(this, items, length, 2, true, false, false, &r) || !Owns(r.n1[0], true, record))
        return kCspFail;
      CspHandle key = 0;
      const CspBool ok = t.CPDeriveKey && t.CPDeriveKey(ctx, r.n2, r.n1[0], r.n1[1], &key);
      return replyHandle(ok, key, false);
    }
    case cspcall::kImportKey: {
      if (!GetBlobRef(&r.blob, &r.blobLength, items, length) ||
          !ReadItems(this, items, length, 2, false, false, false, &r) || !ownsOrNone(r.n1[0], false))
        return kCspFail;
      CspHandle key = 0;
      const CspBool ok = r.blob && t.CPImportKey && t.CPImportKey(ctx, r.blob, r.blobLength, r.n1[0], r.n1[1], &key);
      if (!r.blob) return kCspFail;
      return replyHandle(ok, key, false);
    }
    case cspcall::kExportKey: {
      if (!ReadItems(this, items, length, 4, false, false, true, &r) || !Owns(r.n1[0], false, record) ||
          !ownsOrNone(r.n1[1], false))
        return kCspFail;
      u32 n = r.blobLength;
      const CspBool ok = t.CPExportKey && t.CPExportKey(ctx, r.n1[0], r.n1[1], r.n1[2], r.n1[3], r.blob, &n);
      return replyOutput(ok, r.blob, n, r.blobLength);
    }
    case cspcall::kDuplicateKey:
    case cspcall::kDuplicateHash: {
      const bool hash = callNumber == cspcall::kDuplicateHash;
      if (!ReadItems(this, items, length, 2, false, false, false, &r) || !Owns(r.n1[0], hash, record))
        return kCspFail;
      CspHandle made = 0;
      const CspBool ok = hash ? t.CPDuplicateHash && t.CPDuplicateHash(ctx, r.n1[0], nullptr, r.n1[1], &made)
                              : t.CPDuplicateKey && t.CPDuplicateKey(ctx, r.n1[0], nullptr, r.n1[1], &made);
      return replyHandle(ok, made, hash);
    }
    case cspcall::kDestroyKey:
    case cspcall::kDestroyHash: {
      const bool hash = callNumber == cspcall::kDestroyHash;
      if (!ReadItems(this, items, length, 1, false, false, false, &r) || !Owns(r.n1[0], hash, record))
        return kCspFail;
      const CspBool ok = hash ? t.CPDestroyHash && t.CPDestroyHash(ctx, r.n1[0])
                              : t.CPDestroyKey && t.CPDestroyKey(ctx, r.n1[0]);
      if (ok) Disown(r.n1[0], hash);
      return done(ok);
    }
    case cspcall::kGenRandom: {
      if (!ReadItems(this, items, length, 0, false, false, true, &r)) return kCspFail;
      if (r.blobLength > capacity) return kCspFail;
      std::vector<u8> room;
      u8* out = r.blob;
      if (!out) {
        room.resize(r.blobLength ? r.blobLength : 1);
        out = room.data();
      }
      const CspBool ok = t.CPGenRandom && t.CPGenRandom(ctx, r.blobLength, out);
      const u32 result = replyOutput(ok, out, r.blobLength, r.blobLength);
      if (!room.empty()) SecureWipe(room.data(), room.size());
      return result;
    }
    case cspcall::kCreateHash: {
      if (!ReadItems(this, items, length, 2, true, false, false, &r) || !ownsOrNone(r.n1[0], false))
        return kCspFail;
      CspHandle hash = 0;
      const CspBool ok = t.CPCreateHash && t.CPCreateHash(ctx, r.n2, r.n1[0], r.n1[1], &hash);
      return replyHandle(ok, hash, true);
    }
    case cspcall::kHashData: {
      if (!ReadItems(this, items, length, 1, false, false, true, &r) || !GetU32Tag1(&r.n1[1], items, length) ||
          !Owns(r.n1[0], true, record))
        return kCspFail;
      if (!r.blob && r.blobLength) return kCspFail;
      return done(t.CPHashData && t.CPHashData(ctx, r.n1[0], r.blob, r.blobLength, r.n1[1]));
    }
    case cspcall::kHashSessionKey: {
      if (!ReadItems(this, items, length, 3, false, false, false, &r) || !Owns(r.n1[0], true, record) ||
          !Owns(r.n1[1], false, record))
        return kCspFail;
      return done(t.CPHashSessionKey && t.CPHashSessionKey(ctx, r.n1[0], r.n1[1], r.n1[2]));
    }
    case cspcall::kSignHash: {
      if (!ReadItems(this, items, length, 3, false, false, true, &r) || !Owns(r.n1[0], true, record))
        return kCspFail;
      u32 n = r.blobLength;
      const CspBool ok = t.CPSignHash && t.CPSignHash(ctx, r.n1[0], r.n1[1], nullptr, r.n1[2], r.blob, &n);
      return replyOutput(ok, r.blob, n, r.blobLength);
    }
    case cspcall::kVerifySignature: {
      if (!ReadItems(this, items, length, 1, false, false, true, &r) ||
          !GetU32Tag1(&r.n1[1], items, length) || !GetU32Tag1(&r.n1[2], items, length) ||
          !Owns(r.n1[0], true, record) || !Owns(r.n1[1], false, record))
        return kCspFail;
      if (!r.blob && r.blobLength) return kCspFail;
      return done(t.CPVerifySignature &&
                  t.CPVerifySignature(ctx, r.n1[0], r.blob, r.blobLength, r.n1[1], nullptr, r.n1[2]));
    }
    case cspcall::kEncrypt: {
      if (!ReadItems(this, items, length, 3, false, true, true, &r) || !GetU32Tag1(&r.n1[3], items, length) ||
          !Owns(r.n1[0], false, record) || !ownsOrNone(r.n1[1], true))
        return kCspFail;
      // The buffer length gives the provider its room, the plaintext at its
      // start; the result must come back in one reply.
      const u32 bufferLength = r.n1[3];
      if (bufferLength > capacity || (!r.blob && r.blobLength && bufferLength)) return kCspFail;
      u32 n = r.blobLength;
      CspBool ok;
      if (r.blob) {
        std::vector<u8> room(bufferLength > r.blobLength ? bufferLength : (r.blobLength ? r.blobLength : 1));
        std::memcpy(room.data(), r.blob, r.blobLength);
        ok = t.CPEncrypt && t.CPEncrypt(ctx, r.n1[0], r.n1[1], r.n5, r.n1[2], room.data(), &n, bufferLength);
        const u32 result = replyOutput(ok, room.data(), n, static_cast<u32>(room.size()));
        SecureWipe(room.data(), room.size());
        return result;
      }
      ok = t.CPEncrypt && t.CPEncrypt(ctx, r.n1[0], r.n1[1], r.n5, r.n1[2], nullptr, &n, bufferLength);
      return replyOutput(ok, nullptr, n, 0);
    }
    case cspcall::kDecrypt: {
      if (!ReadItems(this, items, length, 3, false, true, true, &r) || !Owns(r.n1[0], false, record) ||
          !ownsOrNone(r.n1[1], true))
        return kCspFail;
      u32 n = r.blobLength;
      const CspBool ok = t.CPDecrypt && t.CPDecrypt(ctx, r.n1[0], r.n1[1], r.n5, r.n1[2], r.blob, &n);
      return replyOutput(ok, r.blob, n, r.blobLength);
    }
    default:
      return kCspFail;
  }
}
