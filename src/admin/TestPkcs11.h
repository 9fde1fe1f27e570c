// The PKCS#11 families of the self-test tool, on one slot through the
// process's wrapper: ECDH agreement between a token and a session key pair
// in both directions, RSA signatures that hash themselves, separate digest
// and signature (DigestInfo raw, PKCS#1 or PSS), and RSA PKCS#1 and OAEP
// encryption with the decryption back. The signing and encryption families
// use the RSA keys already on the token; the derive family makes its own
// EC keys and leaves none behind.
//
// A case opens its family's session when there is none (read-write, logged
// in with the PIN; slot 0 has none) and each group of cases starts with a
// fresh one. Statuses: '1' for a failed call or session, '-' for a mechanism
// the slot lacks (or an ECDH of a card done in software), '_' for no key of
// the size, 'X' after a cancel.
#pragma once

#include "admin/TestTool.h"
#include "pkcs11/Pkcs11Definitions.h"

// With create, the first key pair is generated ("PKCS11 Derive Create"),
// else the one on the token is searched ("PKCS11 Derive Search").
bool TestPkcs11Derive(u32 id, bool create, CK_SLOT_ID slot, const char* pin, TestReportCallback report);
// The label prefix names the PIN ("PIN1" or "PIN2").
bool TestPkcs11SignWithDigest(u32 id, CK_SLOT_ID slot, const char* pin, const char* prefix,
                              TestReportCallback report);
bool TestPkcs11DigestAndSign(u32 id, CK_SLOT_ID slot, const char* pin, const char* prefix,
                             TestReportCallback report);
bool TestPkcs11Encrypt(u32 id, CK_SLOT_ID slot, const char* pin, TestReportCallback report);
// Forgets the slots whose PIN was refused: at the start of every run.
void TestPkcs11ResetRun();
