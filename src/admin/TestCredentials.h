// The self-test tool's test credentials: 20 rows of one PKCS#12 file each
// (a self-signed certificate and its private key) for each key kind and
// size and two users, 13 distinct files made with openssl
// (tests/admin/make-test-credentials.sh), all under one password.
//
// Configuration read here:
//   [TestTool]  CredentialPassword  the files' password (default "BirNalto")
#pragma once

#include <string>

#include "core/Types.h"

struct TestCredential {
  u32 algorithm;     // CALG_ ALG_ID; 0 ends the table
  u32 bits;
  const char* text;  // the PKCS#12 file in Base64, one line
  u32 user;          // 1 or 2
};

// The rows in their order, ending with the row of algorithm 0.
const TestCredential* TestCredentials();
// The first row of the algorithm, bits and user (0 means 1) and the
// password; null when there is none.
const TestCredential* TestCredentialFind(u32 algorithm, u32 bits, u32 user, std::string* password);
