// The PIV simulator as the end-to-end tests and the benchmark use it: PIN,
// PUK and the published factory management key (3DES), RSA-2048 keys in
// 9A and 9D, P-256 keys in 9C, 9E and the first retired reference 82 (for
// key agreement), each with a certificate issued by a test authority, the
// key history, a CHUID, a CCC and the discovery object.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

class PivSim;

// Makes the card's keys and objects, leaving the key reference
// freeReference (if any) without key and certificate; with a folder,
// writes the certificates there (9a.der ... 9e.der, 82.der, and the
// authority's ca.der).
// The certificate of nonRepudiationReference (0: none) also has the
// non-repudiation usage.
bool ProvisionPivSim(PivSim* card, const std::string& certFolder, u8 freeReference = 0,
                     u8 nonRepudiationReference = 0);

// The certificate inside a certificate object's content (70 L DER ...);
// empty when the content holds none.
std::vector<u8> PivCertificateOfObject(const std::vector<u8>& content);
