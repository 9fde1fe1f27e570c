// Hostile TLS input: blocks of records handed to a server and to a client
// context, before and after the keys are active, and handshake bodies read
// directly; protected records are examined too (the record cipher is the
// engine's own, a stand-in token answers its other PKCS#11 calls). Every
// call must answer inside the output's capacity; a broken invariant traps,
// both under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "crypto/Aes.h"
#include "rpc/SerializePKCS11.h"
#include "rpc/TlsContext.h"
#include "rpc/TlsKeySchedule.h"

namespace fuzz {

inline void TlsRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// Session 1, one key object; AES-CBC without padding as the token does.
class CFuzzTlsToken : public CSerializePKCS11 {
 public:
  CK_RV C_Initialize(void*) override { return CKR_OK; }
  CK_RV C_Finalize(void*) override { return CKR_OK; }
  CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) override {
    *session = 1;
    return CKR_OK;
  }
  CK_RV C_CloseSession(CK_SESSION_HANDLE) override { return CKR_OK; }
  CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object) override {
    for (CK_ULONG i = 0; i < count; ++i)
      if (templ[i].type == CKA_VALUE) AesSetKey(&key_, static_cast<const u8*>(templ[i].pValue), templ[i].ulValueLen);
    *object = 1;
    return key_.rounds ? CKR_OK : CKR_KEY_SIZE_RANGE;
  }
  CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) override { return CKR_OK; }
  CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM* m, CK_OBJECT_HANDLE) override { return Start(m); }
  CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM* m, CK_OBJECT_HANDLE) override { return Start(m); }
  CK_RV C_Encrypt(CK_SESSION_HANDLE, u8* in, CK_ULONG n, u8* out, CK_ULONG* outLength) override {
    return Run(0, in, n, out, outLength);
  }
  CK_RV C_Decrypt(CK_SESSION_HANDLE, u8* in, CK_ULONG n, u8* out, CK_ULONG* outLength) override {
    return Run(kCipherDecrypt, in, n, out, outLength);
  }

 private:
  CK_RV Start(CK_MECHANISM* m) {
    if (m->mechanism != CKM_AES_CBC || m->ulParameterLen != 16) return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(iv_, m->pParameter, 16);
    return CKR_OK;
  }
  CK_RV Run(u32 flags, u8* in, CK_ULONG n, u8* out, CK_ULONG* outLength) {
    if (n % 16 || *outLength < n) return CKR_DATA_LEN_RANGE;
    AesCryptBlocks(&key_, flags, out, in, n / 16, iv_);
    *outLength = n;
    return CKR_OK;
  }
  AesKey key_{};
  u8 iv_[16]{};
};

inline CFuzzTlsToken& FuzzTlsToken() {
  static CFuzzTlsToken token;
  return token;
}

// Keys of the suite in both contexts, as after a handshake.
inline void TlsFuzzActivate(TlsContext* c, u16 suite) {
  c->selectedSuite = suite;
  c->selectedVersion = 0x0303;
  std::memset(c->clientRandom, 1, 32);
  std::memset(c->serverRandom, 2, 32);
  c->keys->premaster.length = 48;
  std::memset(c->keys->premaster.bytes, 7, 48);
  TlsRequire(TlsDeriveKeys(c));
  c->keys->keysDerived = c->keys->readActive = c->keys->writeActive = true;
  c->applicationPhase = true;
  c->stage = kTlsStageApplication;
}

inline bool TlsFuzzEcho(void*, const u8* request, u32 length, u8* response, u32* size) {
  if (length > *size) return false;
  if (length) std::memcpy(response, request, length);
  *size = length;
  return true;
}

inline void TlsRecordFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const u32 length = static_cast<u32>(size);
  std::vector<u8> output(random.Below(20000) + 1);
  // As they come, to a fresh server and client.
  for (u32 role : {kTlsRoleServer, kTlsRoleClient}) {
    // A server without a certificate, made as a client and turned round.
    TlsContext* c = TlsCreate(kTlsRoleClient, random.Coin() ? "" : "v1.2 any any any", nullptr, 0, &FuzzTlsToken());
    TlsRequire(c != nullptr);
    c->role = static_cast<u8>(role);
    for (int call = 0; call < 2; ++call) {
      u32 outputLength = static_cast<u32>(output.size());
      bool more = false;
      if (TlsProcess(c, call ? nullptr : data, call ? 0 : length, output.data(), &outputLength, &more, TlsFuzzEcho,
                     nullptr))
        TlsRequire(outputLength <= output.size());
    }
    TlsDecodeHandshake(c, data, length);
    TlsFree(c);
  }
  // To a client that has sent its hello, at each stage of the server's
  // flight (its chain has no anchor, so a Certificate fails on its own).
  static const u8 kClientStages[] = {kTlsStageServerHello, kTlsStageCertificate, kTlsStageKeyExchange,
                                     kTlsStageHelloDone, kTlsStageChangeCipher, kTlsStageFinished};
  {
    TlsContext* c = TlsCreate(kTlsRoleClient, "", nullptr, 0, &FuzzTlsToken());
    TlsRequire(c != nullptr);
    std::vector<u8> hello(4096);
    u32 helloLength = static_cast<u32>(hello.size());
    TlsRequire(TlsStart(c, hello.data(), &helloLength) && helloLength <= hello.size());
    TlsRequire(!TlsStart(c, hello.data(), &helloLength));
    const u8 stage = kClientStages[random.Below(sizeof kClientStages)];
    if (stage != kTlsStageServerHello) {
      c->stage = stage;
      c->selectedSuite = random.Coin() ? 0xC013 : 0x002F;
      c->selectedVersion = 0x0303;
    }
    u32 outputLength = static_cast<u32>(output.size());
    bool more = false;
    if (TlsProcess(c, data, length, output.data(), &outputLength, &more, TlsFuzzEcho, nullptr))
      TlsRequire(outputLength <= output.size());
    TlsFree(c);
  }
  // As records of a context whose keys are active: the bytes as they are,
  // and as the plain content of records protected honestly and then changed.
  static const u16 kSuites[] = {0x002F, 0x003C, 0x0035, 0xC014};
  const u16 suite = kSuites[random.Below(4)];
  TlsContext* server = TlsCreate(kTlsRoleClient, "", nullptr, 0, &FuzzTlsToken());
  TlsContext* client = TlsCreate(kTlsRoleClient, "", nullptr, 0, &FuzzTlsToken());
  TlsRequire(server && client);
  server->role = kTlsRoleServer;
  TlsFuzzActivate(server, suite);
  TlsFuzzActivate(client, suite);
  u32 outputLength = static_cast<u32>(output.size());
  bool more = false;
  if (TlsProcess(server, data, length, output.data(), &outputLength, &more, TlsFuzzEcho, nullptr))
    TlsRequire(outputLength <= output.size());
  // A fatal alert ended that one: the honest records go to a fresh server.
  TlsFree(server);
  server = TlsCreate(kTlsRoleClient, "", nullptr, 0, &FuzzTlsToken());
  TlsRequire(server != nullptr);
  server->role = kTlsRoleServer;
  TlsFuzzActivate(server, suite);

  const u32 chunk = length < 16000 ? length : 16000;
  if (chunk) std::memcpy(client->application, data, chunk);
  client->pending = chunk;
  std::vector<u8> record(chunk + 200);
  u32 recordLength = static_cast<u32>(record.size());
  TlsRequire(TlsEncryptApplicationData(client, record.data(), &recordLength, &more));
  record.resize(recordLength);
  const std::vector<u8> sent = record;
  const u32 changes = random.Below(3);
  for (u32 i = 0; i < changes; ++i)
    record[random.Below(recordLength)] ^= static_cast<u8>(1 + random.Below(255));
  std::vector<u8> answer(40000);
  u32 answerLength = static_cast<u32>(answer.size());
  TlsRequire(TlsProcess(server, record.data(), recordLength, answer.data(), &answerLength, &more, TlsFuzzEcho, nullptr));
  TlsRequire(answerLength <= answer.size());
  // A changed record gets its alert; an honest one comes back whole as the
  // echo, and an empty one gets nothing (no empty record goes out).
  TlsRequire(record == sent || answerLength >= 5);
  if (record == sent && chunk == 0) TlsRequire(answerLength == 0);
  if (record == sent && chunk) {
    TlsRequire(answer[0] == kTlsApplicationData);
    client->keys->serverCounter = server->keys->serverCounter - 1;
    TlsRequire(TlsReadRecords(client, answer.data(), answerLength));
    TlsRequire(client->pending == chunk && (chunk == 0 || std::memcmp(client->application, data, chunk) == 0));
  }
  TlsFree(server);
  TlsFree(client);
}

}  // namespace fuzz
