// CSerializeCSP, client side: each operation turns a provider call into one
// frame and the reply back into the caller's outputs. Contexts get handles
// of this object's own; a context whose server went away is opened again on
// its next use.
#include "rpc/SerializeCSP.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/HelperProcess.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "logon/CredentialWrapList.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "rpc/CertStoreText.h"
#include "rpc/SerializeCallBuffer.h"
#include "system/LoadCrypt32.h"
#include "system/OsError.h"
#include "system/OsTime.h"
#include "winprov/CspAlgorithms.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"

namespace {

constexpr u32 kCallBase = 0x200;
constexpr u32 kCallGroupCsp = 13;
constexpr i64 kRetryInterval = 10;
constexpr u32 kThumbprintLength = 40;

u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
void WriteLe32(u8* p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

constexpr const char* kCallNames[] = {
    "AcquireContext", "ReleaseContext", "GetProvParam",   "SetProvParam", "GetKeyParam",
    "SetKeyParam",    "GetHashParam",   "SetHashParam",   "GetUserKey",   "GenKey",
    "DeriveKey",      "ImportKey",      "ExportKey",      "DuplicateKey", "DestroyKey",
    "GenRandom",      "CreateHash",     "DuplicateHash",  "HashData",     "HashSessionKey",
    "DestroyHash",    "SignHash",       "VerifySignature", "Encrypt",     "Decrypt"};

bool IsCspFunction(u32 callNumber) {
  const u32 function = callNumber & 0xFF;
  return (callNumber & 0xFFFFFF00) == kCallBase && function >= 1 && function <= 0x19;
}

using CCallBuffer = CSerializeCallBuffer;

// The common sequence: the context's remote number first, then the call's
// own items; the reply is read only on success.
template <typename Put, typename Get>
u32 Exchange(CSerializeCSP* s, u32 call, u64 context, Put put, Get get) {
  CCallBuffer b(s);
  if (!b.data()) return kCspFail;
  CspClientContext* c = s->FindClientContext(context);
  if (!c) return kCspFail;
  if (!s->PutU32Tag1(c->remote, b.data(), &b.used, b.capacity()) || !put(b)) return kCspFail;
  u32 result = s->Call(call, b.data(), &b.used, b.capacity(), 0);
  if (result == 0 && !get(b)) result = kCspFail;
  // A short buffer brings back the needed length.
  if (result == kCspMoreData) get(b);
  s->CheckClientContext(c, result);
  return result;
}

bool NoReply(CCallBuffer&) { return true; }

// An output buffer: the caller's capacity, its bytes when it gave a buffer.
bool PutOutput(CSerialize* s, CCallBuffer& b, u8* data, const u32* length) {
  if (!length) return false;
  return s->PutItem(kTagBlob, *length, data, b.data(), &b.used, b.capacity());
}

// A reply B item into the caller's buffer, never beyond its capacity; a
// length-only one (or a null caller buffer) only sets the length.
bool ReadOutput(CSerialize* s, CCallBuffer& b, u8* data, u32* length) {
  u8* p = nullptr;
  u32 n = 0;
  if (!s->GetBlobRef(&p, &n, b.data(), b.used)) return false;
  if (p && data) {
    if (n > *length) return false;
    if (n) std::memmove(data, p, n);
  }
  *length = n;
  return true;
}

bool ReadHandle(CSerialize* s, CCallBuffer& b, u64* handle) {
  u32 value = 0;
  if (!handle || !s->GetU32Tag1(&value, b.data(), b.used)) return false;
  *handle = value;
  return true;
}

u32 Low(u64 handle) { return static_cast<u32>(handle); }

}  // namespace

CSerializeCSP::CSerializeCSP() { SetIdentity("CSP", kCallBase, true, true); }

CSerializeCSP::~CSerializeCSP() {
  if (containerStore_) LoadCrypt32().CertCloseStore(containerStore_, 0);
  containerStore_ = nullptr;
  enumAlgorithms_ = enumAlgorithmsEx_ = enumContainers_ = 0;
  for (auto& [handle, name] : containers_) std::free(name);
  containers_.clear();
  hashes_.clear();
  RemoveClientContexts();
  table_ = nullptr;
  CSerialize::Unload();
}

bool CSerializeCSP::InitializeProvider(CConfig* config, bool server, bool noTransport,
                                       const CspFunctionTable* table) {
  char* section = GetSectionName();
  sendWinStation_ = GetConfigBool(config, section, "SendWinStation", true);
  minimizeActive_ = GetConfigBool(config, section, "MinimizeActive", true);
  noStoreSupport_ = GetConfigBool(config, section, "NoStoreSupport", false);
  std::free(section);
  if (!server && sendWinStation_ && !winStation_) winStation_ = GetWinStationName();
  if (!Initialize(config, server, noTransport)) return false;
  table_ = table;
  return true;
}

const char* CSerializeCSP::GetCallName(u32 callNumber) {
  if (IsCspFunction(callNumber)) return kCallNames[(callNumber & 0xFF) - 1];
  if ((callNumber & 0xFF) == kSerializeStatus) return "Status";
  return CSerialize::GetCallName(callNumber);
}

u32 CSerializeCSP::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  const char* name = GetCallName(callNumber);
  TraceCall(kCallGroupCsp, "CSP", name, nullptr);
  const u32 result = CSerialize::Call(callNumber, buffer, used, capacity, timeout);
  TraceCall(kCallGroupCsp, "CSP", name, OsGetErrorText(result));
  if (callNumber != cspcall::kReleaseContext) CheckRemoteServer(callNumber, result);
  return result;
}

void CSerializeCSP::IdleCheck() {
  // The idle thread never removes a record while a call runs on it.
  const bool locked = LockCall();
  if (server_) RemoveIdleConnections();
  if (locked) UnlockCall();
  CSerialize::IdleCheck();
}

// ---- client contexts ----

u64 CSerializeCSP::AddClientContext(u32 remote, const char* container, u32 flags) {
  auto* c = static_cast<CspClientContext*>(std::calloc(1, sizeof(CspClientContext)));
  if (!c) return 0;
  c->container = container ? StrDuplicate(container) : nullptr;
  if (container && !c->container) {
    std::free(c);
    return 0;
  }
  ++clientCount_;
  c->handle = 4ull * static_cast<u32>(0xF0000000u + clientCount_);
  c->remote = remote;
  c->flags = flags;
  c->next = clients_;
  clients_ = c;
  return c->handle;
}

void CSerializeCSP::RemoveClientContext(u64 handle) {
  for (CspClientContext** at = &clients_; *at; at = &(*at)->next) {
    if ((*at)->handle != handle) continue;
    CspClientContext* c = *at;
    *at = c->next;
    std::free(c->container);
    std::free(c);
    if (!clients_) TraceMessage("SerializeCSP - All remote connection closed");
    return;
  }
}

void CSerializeCSP::RemoveClientContexts() {
  while (clients_) {
    CspClientContext* next = clients_->next;
    std::free(clients_->container);
    std::free(clients_);
    clients_ = next;
  }
}

u32 CSerializeCSP::CountClientContexts() const {
  u32 n = 0;
  for (const CspClientContext* c = clients_; c; c = c->next) ++n;
  return n;
}

CspClientContext* CSerializeCSP::FindClientContext(u64 handle) {
  CspClientContext* found = nullptr;
  for (CspClientContext* c = clients_; c && !found; c = c->next)
    if (c->handle == handle) found = c;
  if (!found || found->remote != 0) return found;
  const i64 now = OsGetTime(nullptr);
  if (nextRemoteCheck_ == -1 || now < nextRemoteCheck_) return found;
  nextRemoteCheck_ = -1;
  bool adopted = false;
  if (Reconnect(false)) {
    u64 fresh = 0;
    if (AcquireContext(&fresh, found->container, found->flags) == 0) {
      for (CspClientContext* c = clients_; c; c = c->next) {
        if (c->handle != fresh) continue;
        found->remote = c->remote;
        break;
      }
      RemoveContainerName(fresh);
      RemoveClientContext(fresh);
      adopted = found->remote != 0;
    }
  }
  if (adopted) {
    TraceMessage("SerializeCSP - Reconnected remote server");
    nextRemoteCheck_ = 0;
  } else {
    TraceMessage("SerializeCSP - Remote server is still dead");
    nextRemoteCheck_ = OsGetTime(nullptr) + kRetryInterval;
  }
  return found;
}

void CSerializeCSP::CheckClientContext(CspClientContext* context, u32 result) {
  if (!context || result != kSerializeFailed) return;
  context->remote = 0;
  TraceMessage("SerializeCSP - Remote server is dead");
}

// ---- lists ----

void CSerializeCSP::AddContainerName(u64 context, const char* name) {
  if (!name || StrLength(name) <= 4) return;
  char* copy = StrDuplicate(name);
  if (!copy) return;
  RemoveContainerName(context);
  containers_[context] = copy;
}

void CSerializeCSP::RemoveContainerName(u64 context) {
  auto found = containers_.find(context);
  if (found == containers_.end()) return;
  std::free(found->second);
  containers_.erase(found);
}

const char* CSerializeCSP::GetContainerName(u64 context) const {
  auto found = containers_.find(context);
  return found == containers_.end() ? nullptr : found->second;
}

void CSerializeCSP::AddHashAlgorithm(u64 hash, u32 algId) { hashes_[hash] = algId; }

void CSerializeCSP::RemoveHashAlgorithm(u64 hash) { hashes_.erase(hash); }

bool CSerializeCSP::GetHashAlgorithmInfo(u64 hash, u32* bits) const {
  auto found = hashes_.find(hash);
  if (found == hashes_.end()) return false;
  u8 row[kCspEnumAlgsExSize];
  if (!CspGetAlgorithmInfo(found->second, row)) return false;
  *bits = ReadLe32(row + 4);
  return true;
}

// ---- local answers ----

u32 CSerializeCSP::FinishLocalAnswer(u32 callNumber, u32 code) {
  code = CspErrorToWin32(code);
  const char* name = GetCallName(callNumber);
  TraceCall(kCallGroupCsp, "CSP", name, nullptr);
  TraceCall(kCallGroupCsp, "CSP", name, OsGetErrorText(code));
  return code;
}

namespace {

// The two-call rule: a null buffer gets the length, a short one the needed
// length and NTE_BUFFER_TOO_SMALL.
u32 AnswerBytes(const void* value, u32 size, u8* data, u32* length) {
  if (!data) {
    *length = size;
    return 0;
  }
  if (*length < size) {
    *length = size;
    return kCspBufferTooSmall;
  }
  std::memcpy(data, value, size);
  *length = size;
  return 0;
}

}  // namespace

bool CSerializeCSP::LocalGetProvParam(u64 context, u32 param, u8* data, u32* length, u32 flags, u32* result) {
  if (!minimizeActive_ || !length) return false;
  switch (param) {
    case kCspEnumAlgs:
      return LocalEnumAlgorithms(false, flags, data, length, result);
    case kCspEnumAlgsEx:
      return LocalEnumAlgorithms(true, flags, data, length, result);
    case kCspEnumContainers:
      return LocalEnumContainers(context, flags, data, length, result);
    case kCspName:
      return LocalGetProviderName(data, length, result);
    case kCspContainer:
      return LocalGetContainerName(context, data, length, result);
    default:
      return false;
  }
}

bool CSerializeCSP::LocalGetContainerName(u64 context, u8* data, u32* length, u32* result) {
  const char* name = GetContainerName(context);
  if (!name) return false;
  *result = FinishLocalAnswer(cspcall::kGetProvParam, AnswerBytes(name, StrLength(name) + 1, data, length));
  return true;
}

bool CSerializeCSP::LocalGetProviderName(u8* data, u32* length, u32* result) {
  const CspSettings* settings = CspGetSettings();
  if (!settings || settings->providerName.empty()) return false;
  const u32 n = static_cast<u32>(settings->providerName.size()) + 1;
  *result =
      FinishLocalAnswer(cspcall::kGetProvParam, AnswerBytes(settings->providerName.c_str(), n, data, length));
  return true;
}

bool CSerializeCSP::LocalEnumAlgorithms(bool extended, u32 flags, u8* data, u32* length, u32* result) {
  u32 code = 0;
  const bool first = (flags & kCspCryptFirst) != 0;
  if (extended)
    CspEnumAlgorithmEx(&enumAlgorithmsEx_, first, data, length, &code);
  else
    CspEnumAlgorithm(&enumAlgorithms_, first, data, length, &code);
  *result = FinishLocalAnswer(cspcall::kGetProvParam, code);
  return true;
}

// The container names of the certificates of the user's store, in the
// store's order; the store is fetched from the server at CRYPT_FIRST.
bool CSerializeCSP::LocalEnumContainers(u64 context, u32 flags, u8* data, u32* length, u32* result) {
  CLoadCrypt32& crypt = LoadCrypt32();
  if (flags & kCspCryptFirst) {
    enumContainers_ = 0;
    if (containerStore_) crypt.CertCloseStore(containerStore_, 0);
    containerStore_ = nullptr;
    void* store = nullptr;
    u32 n = sizeof store;
    if (GetProvParam(context, kCspUserCertStore, reinterpret_cast<u8*>(&store), &n, 0) == 0 && n == sizeof store)
      containerStore_ = store;
  }
  const WinCertContext* certificate = nullptr;
  if (containerStore_) {
    certificate = crypt.CertEnumCertificatesInStore(containerStore_, nullptr);
    for (u32 i = 0; certificate && i < enumContainers_; ++i)
      certificate = crypt.CertEnumCertificatesInStore(containerStore_, certificate);
  }
  u32 code = kNteNoMoreItems;
  if (certificate) {
    CertKeyProvData keyData;
    const bool named = CertGetKeyProvInfo(certificate, &keyData);
    code = named ? AnswerBytes(keyData.containerName.c_str(),
                               static_cast<u32>(keyData.containerName.size()) + 1, data, length)
                 : kNteFail;
    // A length query or a short buffer stays on the certificate: the caller
    // asks again for its name. One without a container is passed over.
    if ((code == 0 && data) || !named) ++enumContainers_;
    crypt.CertFreeCertificateContext(certificate);
  }
  *result = FinishLocalAnswer(cspcall::kGetProvParam, code);
  return true;
}

CertificateRecord* CSerializeCSP::FindContextCertificate(u64 context) {
  const char* name = GetContainerName(context);
  if (!IsThumbprintContainerName(name)) return nullptr;
  char thumbprint[kThumbprintLength + 1];
  StrCopyN(thumbprint, name, kThumbprintLength);
  return WrapGetCertificate(thumbprint);
}

bool CSerializeCSP::LocalGetKeyParam(u64 context, u32 param, u8* data, u32* length, u32* result) {
  if (!minimizeActive_ || !length || param != kCspKeyCertificate) return false;
  CertificateRecord* certificate = FindContextCertificate(context);
  if (!certificate) return false;
  u8* der = nullptr;
  u32 n = 0;
  const bool have = certificate->cert.GetData(&der, &n) == kDerOk && der && n;
  if (have) *result = FinishLocalAnswer(cspcall::kGetKeyParam, AnswerBytes(der, n, data, length));
  CertificateFree(certificate);
  return have;
}

bool CSerializeCSP::LocalSignHash(u64 context, u8* signature, u32* length, u32* result) {
  if (!minimizeActive_ || !length || signature) return false;
  CertificateRecord* certificate = FindContextCertificate(context);
  if (!certificate) return false;
  const u32 bits = certificate->cert.GetKeyBits();
  CertificateFree(certificate);
  if (bits == 0) return false;
  *length = bits / 8;
  *result = FinishLocalAnswer(cspcall::kSignHash, 0);
  return true;
}

bool CSerializeCSP::LocalGetHashParam(u64 hash, u32 param, u8* data, u32* length, u32* result) {
  if (!minimizeActive_ || !length || param != 4) return false;
  u32 bits = 0;
  if (!GetHashAlgorithmInfo(hash, &bits)) return false;
  u8 size[4];
  WriteLe32(size, bits / 8);
  *result = FinishLocalAnswer(cspcall::kGetHashParam, AnswerBytes(size, 4, data, length));
  return true;
}

// ---- lengths of Set values ----

u32 CSerializeCSP::GetProvParamDataLength(u32 param, const u8* value) {
  if (!value) return 0;
  switch (param) {
    case 1:
      return 8;
    case 6:
    case 21:
    case 32:
    case 33:
    case 44:
      return StrLength(reinterpret_cast<const char*>(value)) + 1;
    default:
      return 0;
  }
}

u32 CSerializeCSP::GetKeyParamDataLength(u64 context, u64 key, u32 param, const u8* value) {
  if (!value) return 0;
  switch (param) {
    case 1: {
      u8 bits[4] = {};
      u32 n = 4;
      if (GetKeyParam(context, key, 8, bits, &n, 0) != 0 || n != 4) return 0;
      return ReadLe32(bits) / 8;
    }
    case 4:
    case 19:
      return 4;
    case 26:
      if (value[0] == 0x30 && value[1] == 0x82) return 4 + ((static_cast<u32>(value[2]) << 8) | value[3]);
      return 0;
    default:
      return 0;
  }
}

u32 CSerializeCSP::GetHashParamDataLength(u64 context, u64 hash, u32 param) {
  if (param != 2) return 0;
  u8 size[4] = {};
  u32 n = 4;
  if (GetHashParam(context, hash, 4, size, &n, 0) != 0 || n != 4) return 0;
  return ReadLe32(size);
}

// ---- client operations ----

u32 CSerializeCSP::AcquireContext(u64* context, const char* container, u32 flags) {
  if (!context) return kCspFail;
  CCallBuffer b(this);
  if (!b.data()) return kCspFail;
  u32 result = kCspFail;
  for (int attempt = 0; attempt < 2; ++attempt) {
    b.used = 0;
    std::memset(b.data(), 0, b.capacity());
    if (!PutString(container, b.data(), &b.used, b.capacity()) ||
        !PutU32Tag1(flags, b.data(), &b.used, b.capacity()))
      return kCspFail;
    result = Call(cspcall::kAcquireContext, b.data(), &b.used, b.capacity(), 0);
    if (result != kSerializeFailed || attempt == 1 || SendHello() != 0) break;
  }
  if (result != 0) return result;
  u32 remote = 0;
  if (!GetU32Tag1(&remote, b.data(), b.used) || remote == 0) return kCspFail;
  const u64 handle = AddClientContext(remote, container, flags);
  if (!handle) return kCspFail;
  AddContainerName(handle, container);
  *context = handle;
  return 0;
}

u32 CSerializeCSP::ReleaseContext(u64 context, u32 flags) {
  CspClientContext* c = nullptr;
  for (CspClientContext* at = clients_; at && !c; at = at->next)
    if (at->handle == context) c = at;
  if (!c) return 0;
  u32 result = kCspFail;
  {
    CCallBuffer b(this);
    if (b.data() && PutU32Tag1(c->remote, b.data(), &b.used, b.capacity()) &&
        PutU32Tag1(flags, b.data(), &b.used, b.capacity()))
      result = Call(cspcall::kReleaseContext, b.data(), &b.used, b.capacity(), 0);
  }
  RemoveContainerName(context);
  CheckClientContext(c, result);
  RemoveClientContext(context);
  return result;
}

u32 CSerializeCSP::GetProvParam(u64 context, u32 param, u8* data, u32* length, u32 flags) {
  if (!length) return kCspFail;
  u32 local = 0;
  if (LocalGetProvParam(context, param, data, length, flags, &local)) return local;
  if (param == kCspUserCertStore || param == kCspRootCertStore) {
    // The server sends the store as text; the caller gets a memory store.
    const u32 roomLength = *length;
    const u32 result = Exchange(
        this, cspcall::kGetProvParam, context,
        [&](CCallBuffer& b) {
          return PutU32Tag1(param, b.data(), &b.used, b.capacity()) &&
                 PutItem(kTagBlob, roomLength, data, b.data(), &b.used, b.capacity()) &&
                 PutU32Tag1(flags, b.data(), &b.used, b.capacity());
        },
        [&](CCallBuffer& b) {
          u8* p = nullptr;
          u32 n = 0;
          if (!data || *length < 8 || !GetBlobRef(&p, &n, b.data(), b.used) || !p || n == 0) return false;
          void* store = CertMemoryStoreFromText(p, n);
          if (!store) return false;
          if (Detail()) CertStoreTrace(store);
          std::memcpy(data, &store, 8);
          *length = 8;
          return true;
        });
    return result == kCspMoreData ? kCspFail : result;
  }
  return Exchange(
      this, cspcall::kGetProvParam, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(param, b.data(), &b.used, b.capacity()) && PutOutput(this, b, data, length) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadOutput(this, b, data, length); });
}

u32 CSerializeCSP::SetProvParam(u64 context, u32 param, const u8* value, u32 flags) {
  const u32 n = GetProvParamDataLength(param, value);
  return Exchange(
      this, cspcall::kSetProvParam, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(param, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, n, n ? value : nullptr, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeCSP::GetKeyParam(u64 context, u64 key, u32 param, u8* data, u32* length, u32 flags) {
  if (!length) return kCspFail;
  u32 local = 0;
  if (LocalGetKeyParam(context, param, data, length, &local)) return local;
  return Exchange(
      this, cspcall::kGetKeyParam, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(param, b.data(), &b.used, b.capacity()) && PutOutput(this, b, data, length) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadOutput(this, b, data, length); });
}

u32 CSerializeCSP::SetKeyParam(u64 context, u64 key, u32 param, const u8* value, u32 flags) {
  const u32 n = GetKeyParamDataLength(context, key, param, value);
  return Exchange(
      this, cspcall::kSetKeyParam, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(param, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, n, n ? value : nullptr, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeCSP::GetHashParam(u64 context, u64 hash, u32 param, u8* data, u32* length, u32 flags) {
  if (!length) return kCspFail;
  u32 local = 0;
  if (LocalGetHashParam(hash, param, data, length, &local)) return local;
  return Exchange(
      this, cspcall::kGetHashParam, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(param, b.data(), &b.used, b.capacity()) && PutOutput(this, b, data, length) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadOutput(this, b, data, length); });
}

u32 CSerializeCSP::SetHashParam(u64 context, u64 hash, u32 param, const u8* value, u32 flags) {
  const u32 n = value ? GetHashParamDataLength(context, hash, param) : 0;
  return Exchange(
      this, cspcall::kSetHashParam, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(param, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, n, n ? value : nullptr, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeCSP::GetUserKey(u64 context, u32 keySpec, u64* key) {
  if (!key) return kCspFail;
  return Exchange(
      this, cspcall::kGetUserKey, context,
      [&](CCallBuffer& b) { return PutU32Tag1(keySpec, b.data(), &b.used, b.capacity()); },
      [&](CCallBuffer& b) { return ReadHandle(this, b, key); });
}

u32 CSerializeCSP::GenKey(u64 context, u32 algId, u32 flags, u64* key) {
  if (!key) return kCspFail;
  return Exchange(
      this, cspcall::kGenKey, context,
      [&](CCallBuffer& b) {
        return PutU32Tag2(algId, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, key); });
}

u32 CSerializeCSP::DeriveKey(u64 context, u32 algId, u64 baseHash, u32 flags, u64* key) {
  if (!key) return kCspFail;
  return Exchange(
      this, cspcall::kDeriveKey, context,
      [&](CCallBuffer& b) {
        return PutU32Tag2(algId, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(baseHash), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, key); });
}

u32 CSerializeCSP::ImportKey(u64 context, const u8* blob, u32 blobLength, u64 importKey, u32 flags, u64* key) {
  if (!key) return kCspFail;
  return Exchange(
      this, cspcall::kImportKey, context,
      [&](CCallBuffer& b) {
        return PutItem(kTagBlob, blob ? blobLength : 0, blob, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(importKey), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, key); });
}

u32 CSerializeCSP::ExportKey(u64 context, u64 key, u64 exportKey, u32 blobType, u32 flags, u8* data,
                             u32* length) {
  if (!length) return kCspFail;
  return Exchange(
      this, cspcall::kExportKey, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(exportKey), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(blobType, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity()) && PutOutput(this, b, data, length);
      },
      [&](CCallBuffer& b) { return ReadOutput(this, b, data, length); });
}

u32 CSerializeCSP::DuplicateKey(u64 context, u64 key, u32*, u32 flags, u64* newKey) {
  if (!newKey) return kCspFail;
  return Exchange(
      this, cspcall::kDuplicateKey, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, newKey); });
}

// Always sent: the key is freed where it lives.
u32 CSerializeCSP::DestroyKey(u64 context, u64 key) {
  return Exchange(
      this, cspcall::kDestroyKey, context,
      [&](CCallBuffer& b) { return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()); }, NoReply);
}

u32 CSerializeCSP::GenRandom(u64 context, u32 length, u8* buffer) {
  if (!buffer && length) return kCspFail;
  return Exchange(
      this, cspcall::kGenRandom, context,
      [&](CCallBuffer& b) { return PutItem(kTagBlob, length, buffer, b.data(), &b.used, b.capacity()); },
      [&](CCallBuffer& b) {
        u32 n = length;
        return ReadOutput(this, b, buffer, &n) && n == length;
      });
}

u32 CSerializeCSP::CreateHash(u64 context, u32 algId, u64 key, u32 flags, u64* hash) {
  if (!hash) return kCspFail;
  const u32 result = Exchange(
      this, cspcall::kCreateHash, context,
      [&](CCallBuffer& b) {
        return PutU32Tag2(algId, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, hash); });
  if (result == 0) AddHashAlgorithm(*hash, algId);
  return result;
}

u32 CSerializeCSP::DuplicateHash(u64 context, u64 hash, u32*, u32 flags, u64* newHash) {
  if (!newHash) return kCspFail;
  const u32 result = Exchange(
      this, cspcall::kDuplicateHash, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, newHash); });
  if (result == 0) {
    auto source = hashes_.find(hash);
    if (source != hashes_.end()) AddHashAlgorithm(*newHash, source->second);
  }
  return result;
}

u32 CSerializeCSP::HashData(u64 context, u64 hash, const u8* data, u32 length, u32 flags) {
  return Exchange(
      this, cspcall::kHashData, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, data ? length : 0, data, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeCSP::HashSessionKey(u64 context, u64 hash, u64 key, u32 flags) {
  return Exchange(
      this, cspcall::kHashSessionKey, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeCSP::DestroyHash(u64 context, u64 hash) {
  const u32 result = Exchange(
      this, cspcall::kDestroyHash, context,
      [&](CCallBuffer& b) { return PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()); }, NoReply);
  if (result == 0) RemoveHashAlgorithm(hash);
  return result;
}

u32 CSerializeCSP::SignHash(u64 context, u64 hash, u32 keySpec, const char16_t*, u32 flags, u8* signature,
                            u32* length) {
  if (!length) return kCspFail;
  u32 local = 0;
  if (LocalSignHash(context, signature, length, &local)) return local;
  return Exchange(
      this, cspcall::kSignHash, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(keySpec, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity()) && PutOutput(this, b, signature, length);
      },
      [&](CCallBuffer& b) { return ReadOutput(this, b, signature, length); });
}

u32 CSerializeCSP::VerifySignature(u64 context, u64 hash, const u8* signature, u32 signatureLength,
                                   u64 publicKey, const char16_t*, u32 flags) {
  return Exchange(
      this, cspcall::kVerifySignature, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, signature ? signatureLength : 0, signature, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(publicKey), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeCSP::Encrypt(u64 context, u64 key, u64 hash, bool final, u32 flags, u8* data, u32* dataLength,
                           u32 bufferLength) {
  if (!dataLength) return kCspFail;
  const u32 plain = *dataLength;
  // Room the caller's buffer has; a size query (null data) has none.
  u32 room = data ? bufferLength : 0;
  return Exchange(
      this, cspcall::kEncrypt, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutU32Tag5(final ? 1 : 0, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, plain, data, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(bufferLength, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        u32 n = room;
        if (!ReadOutput(this, b, data, &n)) return false;
        *dataLength = n;
        return true;
      });
}

u32 CSerializeCSP::Decrypt(u64 context, u64 key, u64 hash, bool final, u32 flags, u8* data, u32* dataLength) {
  if (!dataLength) return kCspFail;
  return Exchange(
      this, cspcall::kDecrypt, context,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(hash), b.data(), &b.used, b.capacity()) &&
               PutU32Tag5(final ? 1 : 0, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, *dataLength, data, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadOutput(this, b, data, dataLength); });
}
