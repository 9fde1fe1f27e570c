// The ActivIdentity card the tests and benchmarks use: user PIN 12345678,
// officer key 16 zero bytes, PKI applet 0 holding an RSA-2048 key (iD 01)
// with its certificate ("ActivId Test") and public key in the certificate
// container; the other seven applets empty.
#pragma once

#include <vector>

#include "sim/ActivIdSim.h"

// The certificate's DER, empty when the card could not be made. Without
// `counter` the card has no counter object.
std::vector<u8> ActivIdSimIssue(ActivIdSim* card, bool counter);
