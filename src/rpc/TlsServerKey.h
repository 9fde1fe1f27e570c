// CTlsServerKey: the private key of a server certificate, held for as long
// as a listening TLS context and its clones serve. One session on the key's
// token, logged in once with the certificate's PIN and kept logged in, and
// the key's handle found once: a handshake then costs the key operation
// alone, not a login (which on a soft token derives the PIN keys again).
// A session or login the token lost meanwhile is renewed once.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

class CSerializePKCS11;
struct TlsCertificate;

// The certificate's key on its token: a session on the certificate's slot
// (logged in for a private key), the one certificate object of that value
// (and the access text), and the one key of its CKA_ID. The caller closes
// the session; on failure none is left open.
bool TlsFindKey(CSerializePKCS11* p11, const TlsCertificate* certificate, bool publicKey,
                CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key, CK_KEY_TYPE* keyType);

class CTlsServerKey {
 public:
  using Step = std::function<CK_RV(CSerializePKCS11* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)>;

  // Copies what it needs of the certificate; opens nothing yet.
  CTlsServerKey(CSerializePKCS11* wrapper, const TlsCertificate& certificate);
  CTlsServerKey(const CTlsServerKey&) = delete;
  CTlsServerKey& operator=(const CTlsServerKey&) = delete;

  // Shared by a context and its clones; the last release logs out (when
  // this object logged in) and closes the session.
  void AddRef();
  void Release();

  // One private-key operation, one at a time: the step's result.
  CK_RV Run(const Step& step);

 private:
  ~CTlsServerKey();
  bool Open();
  void Close();

  std::atomic<u32> references_{1};
  std::mutex lock_;
  CSerializePKCS11* wrapper_;
  u32 slot_;
  std::vector<u8> certificate_;
  std::string pin_;
  bool hasPin_;
  std::string access_;
  bool hasAccess_;
  CK_SESSION_HANDLE session_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
  bool loggedInHere_ = false;
};
