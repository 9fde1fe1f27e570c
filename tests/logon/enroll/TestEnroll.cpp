// The enrolment library of the logon tests: "EnrollFunctionList" gives the
// seven-entry table. Its command is "<folder>|<mode>": the folder holds a
// test CA (ca.pem, ca.key); mode "issue" makes an EC key pair on the token
// through the product's function list it was opened with, a PKCS#10
// request signed by that key, and the CA's certificate for it (signed by
// the openssl program); mode "hold" accepts the command but never completes
// its first stage; mode "late" completes its second stage only on the
// second question; mode "refuse" fails the command.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "faces/Pkcs11HostAbi.h"

namespace {

using derwriter::Bytes;
using derwriter::Cat;
using derwriter::Tlv;
using HUL = host::CK_ULONG;

// What one Open hands out and Close deletes. Run fills it, and Stage, Failed and Data answer from
// it. The function list is borrowed from the caller and has to outlive the session.
struct Session {
  host::CK_FUNCTION_LIST* f = nullptr;
  HUL slot = 0;
  // True only when this session's own C_Initialize succeeded, which is what entitles Close to
  // finalize.
  bool initialised = false;
  // Set once the signed request exists. Together with an empty certificate it means that the CA
  // step failed.
  bool requested = false;
  bool hold = false;
  u32 lateQuestions = 0;  // second-stage questions still to be answered "not yet"
  std::vector<unsigned char> certificate;
};

Bytes Oid(std::initializer_list<u8> body) { return Tlv(0x06, Bytes(body)); }

// The ECDSA value of a raw r || s signature.
Bytes EcdsaValue(const Bytes& raw) {
  // The token gives both numbers at equal width, so 64 bytes for P-256 split into 32 for r and 32
  // for s. X.509 signatures want them as two DER INTEGERs in a SEQUENCE.
  const size_t half = raw.size() / 2;
  return Tlv(0x30, Cat({derwriter::Integer(Bytes(raw.begin(), raw.begin() + half)),
                        derwriter::Integer(Bytes(raw.begin() + half, raw.end()))}));
}

// Every step is chained through ok, so the first failure skips the rest but still reaches
// C_CloseSession. The request is written only when all steps succeeded.
bool Request(Session* s, const char* user, const char* pin, Bytes* request) {
  host::CK_FUNCTION_LIST* f = s->f;
  host::CK_SESSION_HANDLE h = 0;
  // Flags 6 are serial (4) plus read/write (2). Creating token objects needs a read/write session.
  if (f->C_OpenSession(s->slot, 6, nullptr, nullptr, &h) != 0) return false;
  const HUL login = f->C_Login(h, 1, reinterpret_cast<unsigned char*>(const_cast<char*>(pin)), std::strlen(pin));
  // 0x100 means the user is already logged in. PKCS#11 shares the login among an application's
  // sessions, so an earlier login by the host is as good as this one.
  bool ok = login == 0 || login == 0x100;
  u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  u8 yes = 1;
  host::CK_MECHANISM generate{0x1040, nullptr, 0};  // CKM_EC_KEY_PAIR_GEN
  // The curve goes into the public template only, and both templates ask for token objects, so the
  // pair outlives the session closed below.
  host::CK_ATTRIBUTE publicTemplate[] = {{0x180, p256, sizeof p256}, {0x1, &yes, 1}};
  host::CK_ATTRIBUTE privateTemplate[] = {{0x1, &yes, 1}, {0x2, &yes, 1}, {0x103, &yes, 1}, {0x108, &yes, 1}};
  host::CK_OBJECT_HANDLE pub = 0, priv = 0;
  ok = ok && f->C_GenerateKeyPair(h, &generate, publicTemplate, 2, privateTemplate, 4, &pub, &priv) == 0;
  u8 point[200] = {};
  host::CK_ATTRIBUTE pointAttribute{0x181, point, sizeof point};  // CKA_EC_POINT
  // The length must exceed 2 because the tag and length bytes are skipped next. An uncompressed
  // P-256 point has 65 bytes, so its length fits one byte and the whole value is 67.
  ok = ok && f->C_GetAttributeValue(h, pub, &pointAttribute, 1) == 0 && pointAttribute.ulValueLen > 2;
  if (ok) {
    // CKA_EC_POINT is the DER OCTET STRING of the point.
    const Bytes raw(point + 2, point + pointAttribute.ulValueLen);
    const Bytes algorithm = Tlv(0x30, Cat({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}), Bytes(p256, p256 + 10)}));
    // A BIT STRING begins with its number of unused bits, here 0, before the point.
    const Bytes key = Tlv(0x30, Cat({algorithm, Tlv(0x03, Cat({{0x00}, raw}))}));
    const std::string cn = user && user[0] ? user : "enrolled";
    const Bytes name =
        Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({Oid({0x55, 0x04, 0x03}), Tlv(0x0C, Bytes(cn.begin(), cn.end()))}))));
    // Version 0, subject, public key and an empty attribute set, in the order PKCS#10 fixes. The
    // signature covers exactly these encoded bytes.
    const Bytes info = Tlv(0x30, Cat({derwriter::Integer({0}), name, key, Tlv(0xA0, {})}));
    host::CK_MECHANISM sha256{0x250, nullptr, 0};  // CKM_SHA256
    u8 digest[32] = {};
    HUL digestLength = sizeof digest;
    // The hash is taken separately because the plain ECDSA mechanism signs a finished digest.
    ok = f->C_DigestInit(h, &sha256) == 0 &&
         f->C_Digest(h, const_cast<u8*>(info.data()), info.size(), digest, &digestLength) == 0;
    host::CK_MECHANISM ecdsa{0x1041, nullptr, 0};  // CKM_ECDSA
    u8 signature[132] = {};
    HUL signatureLength = sizeof signature;
    ok = ok && f->C_SignInit(h, &ecdsa, priv) == 0 &&
         f->C_Sign(h, digest, digestLength, signature, &signatureLength) == 0;
    if (ok) {
      const Bytes ecdsaSha256 = Tlv(0x30, Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
      const Bytes value = EcdsaValue(Bytes(signature, signature + signatureLength));
      *request = Tlv(0x30, Cat({info, ecdsaSha256, Tlv(0x03, Cat({{0x00}, value}))}));
    }
  }
  f->C_CloseSession(h);
  return ok;
}

// The request and the certificate pass through files in the test CA's folder. False means that
// openssl failed or left nothing to read, and the certificate then has no bytes.
bool Issue(const std::string& folder, const Bytes& request, std::vector<unsigned char>* certificate) {
  const std::string in = folder + "/request.der", out = folder + "/issued.der";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before openssl opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(request.data()),
                                            static_cast<std::streamsize>(request.size()));
  const std::string command = "/usr/bin/openssl x509 -req -inform DER -in '" + in + "' -CA '" + folder +
                              "/ca.pem' -CAkey '" + folder + "/ca.key' -days 2 -set_serial 7 -outform DER -out '" +
                              out + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream file(out, std::ios::binary);
  certificate->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !certificate->empty();
}

void* Open(host::CK_FUNCTION_LIST* functions, void*, const char* section, u32 slotId, const char*) {
  if (!functions || !section || std::strcmp(section, "LRA") != 0) return nullptr;
  auto* s = new Session;
  s->f = functions;
  s->slot = slotId;
  const HUL rv = functions->C_Initialize(nullptr);
  s->initialised = rv == 0;
  // 0x191 means the library is already initialised, which is accepted. The flag then stays false
  // and Close leaves the host's initialisation alone.
  if (rv != 0 && rv != 0x191) {
    delete s;
    return nullptr;
  }
  return s;
}

void Close(void* session, u32) {
  auto* s = static_cast<Session*>(session);
  if (s && s->initialised) s->f->C_Finalize(nullptr);
  delete s;
}

// Returns 7 for a null argument, 6 when refused or when no request could be made, and 0 otherwise.
// The work is done before it returns, and Stage only reports it.
u32 Run(void* session, const char* command, const char* unblock, const char* user, const char* pin) {
  auto* s = static_cast<Session*>(session);
  if (!s || !command || !unblock || !user || !pin) return 7;
  const std::string text = command;
  const size_t bar = text.find('|');
  // "/tmp/ca|late" gives folder "/tmp/ca" and mode "late". Without a bar the whole text is the
  // folder and the mode is "issue".
  const std::string folder = text.substr(0, bar), mode = bar == std::string::npos ? "issue" : text.substr(bar + 1);
  if (mode == "refuse") return 6;
  if (mode == "hold") {
    s->hold = true;
    return 0;
  }
  if (mode == "late") s->lateQuestions = 1;
  Bytes request;
  if (!Request(s, user, pin, &request)) return 6;
  s->requested = true;
  // The result is not returned here: a failed issue leaves the certificate empty, and Failed
  // reports it while Run still answers 0.
  Issue(folder, request, &s->certificate);
  return 0;
}

// Stage 0 is the request and any other stage the certificate. In mode "late" the first question
// about the certificate counts lateQuestions from 1 to 0 and gets 0, and the second gets the real
// answer.
i32 Stage(void* session, u32 stage, u32) {
  auto* s = static_cast<Session*>(session);
  if (!s || s->hold) return 0;
  if (stage == 0) return s->requested;
  if (s->lateQuestions) {
    --s->lateQuestions;
    return 0;
  }
  return s->requested && !s->certificate.empty();
}

i32 Failed(void* session, u32) {
  auto* s = static_cast<Session*>(session);
  return s && s->requested && s->certificate.empty();
}

// Called with a null buffer it gives the size, then with a buffer it copies. A buffer too small
// gets 0 and leaves the size as it was.
i32 Data(void* session, const char* name, unsigned char* buffer, u32* size) {
  auto* s = static_cast<Session*>(session);
  if (!s || !name || !size || std::strcmp(name, "Certificate") != 0 || s->certificate.empty()) return 0;
  const u32 n = static_cast<u32>(s->certificate.size());
  if (!buffer) {
    *size = n;
    return 1;
  }
  if (*size < n) return 0;
  std::memcpy(buffer, s->certificate.data(), n);
  *size = n;
  return 1;
}

// Callers pick functions by position, so the null third entry must stay to keep Run, Stage, Failed
// and Data in their places. The casts drop the signatures, and a changed parameter list would go
// unnoticed by the compiler.
void* const kTable[] = {reinterpret_cast<void*>(&Open),  reinterpret_cast<void*>(&Close),
                        nullptr,                         reinterpret_cast<void*>(&Run),
                        reinterpret_cast<void*>(&Stage), reinterpret_cast<void*>(&Failed),
                        reinterpret_cast<void*>(&Data)};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* const* EnrollFunctionList() { return kTable; }
