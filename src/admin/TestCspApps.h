// The "CSP Application" families of the self-test tool and the timed
// application command "-test app": the call sequences of smart-card logon
// (LOGON), TLS client authentication (SSL), e-mail signing (MAIL_SIGN) and
// decryption (MAIL_ENCRYPT) and a VPN client (VPN), replayed against a
// CryptoAPI provider on a container that first receives one of the test
// credentials (admin/TestCredentials), whose PIN a simulated PIN answer
// gives; the container is deleted afterwards.
#pragma once

#include <vector>

#include "admin/TestTool.h"
#include "core/Types.h"

bool TestCspApplications(u32 id, const char* provider, const char* reader, const char* pin,
                         TestReportCallback report);
// True when the sequence passed; "LOGON" and "MAIL_ENCRYPT" only with
// CALG_RSA_KEYX, an unknown name fails.
bool TestCspApplication(const char* application, const char* provider, const char* container, const char* pin,
                        u32 algorithm, u32 bits, u32 hash, u32 cipher);
// The "app" word of "-test": 0, or 1 when nothing ran or a repetition
// failed.
u32 TestAppCommand(const char* text);

bool TestCspImportCredential(const char* provider, const char* container, const char* pin, u32 algorithm,
                             u32 bits);
void TestCspRemoveCredential(const char* provider, const char* container, const char* pin, u32 algorithm,
                             u32 bits);
// The PKCS#12 file (Base64) through the library's PKCS#11 face: the
// private key as a CryptoAPI PRIVATEKEYBLOB for the key spec and the
// certificate (DER). Nothing of it stays on a token. The file's objects
// are session objects of the slot (0: the default slot); a token that
// keeps private session objects only after a login gets the PIN.
bool TestPkcs12Decode(const char* text, const char* password, u32 keySpec, u32 slot, const char* pin,
                      std::vector<u8>* blob, std::vector<u8>* certificate);
