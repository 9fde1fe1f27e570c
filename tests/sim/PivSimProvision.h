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

// Makes the card's keys and objects; with a folder, writes the
// certificates there (9a.der ... 9e.der, 82.der, and the authority's ca.der).
bool ProvisionPivSim(PivSim* card, const std::string& certFolder);

// True when the key (3DES or AES) is the card's management key now: the
// card's challenge, answered as a client would. Changes the card's
// selection and security state.
bool IsPivManagementKey(PivSim* card, const std::vector<u8>& key);

// A YubiKey's ATR.
std::vector<u8> YubiKeyAtr();
