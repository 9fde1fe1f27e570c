// The PKCS#15 card the end-to-end tests and the benchmark use, made from
// OpenSSL keys and certificates: an EF(DIR) naming the application DF 5015,
// which holds EF(ODF), EF(TokenInfo), EF(UnusedSpace), an AODF with two
// user PINs, their PUKs and a security officer's PIN, a PrKDF with one
// RSA-1024 key per user PIN, a CDF with their certificates and the test
// authority's, and a DODF with a public and a private data object and the
// update-counter object. The blank card has the master file only.
//
// The image is plain data, so that the card side shares no code with the
// library: the simulator takes files, PINs and keys as they are listed.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

class Pkcs15Sim;

enum class Pkcs15SimLayout {
  SetCos,      // the layout of a personalised SetCOS 4.4 card
  CosmopolIC,  // one user PIN and a second one that needs it first, PrKDF in 44 01
  Blank,       // the master file only: for personalisation
};

struct Pkcs15SimSecrets {
  std::string userPin = "123456";
  std::string userPuk = "12345678";
  std::string signPin = "654321";
  std::string signPuk = "87654321";
  std::string soPin = "11223344";
};

struct Pkcs15SimImage {
  struct File {
    std::vector<u16> path;  // below the master file
    bool dedicated = false;
    std::vector<u8> aid;  // of a DF that is an application
    std::vector<u8> content;
    u8 readPin = 0;  // the PIN reference that reading needs, 0 for none
  };
  struct Pin {
    u8 reference = 0;  // P2 of VERIFY as the card takes it
    std::string value;
    u8 unblockedBy = 0;  // the PUK's reference, 0 for none
    std::string label;
  };
  struct Key {
    std::vector<u16> path;          // the key file
    std::vector<u8> rsaPrivateKey;  // PKCS#1 DER
    u8 pin = 0;                     // the reference of the PIN that allows its use
  };
  struct KeyByReference {
    u8 reference = 0;
    std::vector<u8> privateKey;  // PKCS#8 DER
    u8 pin = 0;
  };
  std::vector<File> files;
  std::vector<Pin> pins;
  std::vector<Key> keys;
  std::vector<KeyByReference> referencedKeys;
};

// The token label and the labels its slots show.
constexpr const char* kPkcs15SimTokenLabel = "PKCS15 sim";
constexpr const char* kPkcs15SimUserPinLabel = "User PIN";
constexpr const char* kPkcs15SimSignPinLabel = "Sign PIN";

// One entry of EF(TokenInfo)'s supportedAlgorithms: the algorithm
// (a PKCS#11 mechanism) under a reference of the token, the operations it
// serves (bit numbers: compute-signature 1, decipher 5, hash 6) and the
// card's own reference of it.
struct Pkcs15SimAlgorithm {
  u8 reference = 0;
  u32 mechanism = 0;
  std::vector<int> operations;
  u8 cardReference = 0;
};

struct Pkcs15SimOptions {
  Pkcs15SimLayout layout = Pkcs15SimLayout::SetCos;
  Pkcs15SimSecrets secrets;
  // EF(TokenInfo) names a lastUpdate file (5015 5034) instead of giving
  // no time.
  bool lastUpdateFile = false;
  // The application under the ISO/IEC 7816-15 identifier (E8 28 BD 08 0F)
  // instead of the PKCS#15 one.
  bool iso7816 = false;
  // A P-256 key of the user PIN besides the RSA keys (key reference 3, iD
  // 45 03, for signing and key agreement) with a certificate of its own
  // (ec.der in the certificate folder); for the CardOS 5 card.
  bool ecKey = false;
  // The RSA keys as key objects of the application named by key reference
  // (1, 2) in the PrKDF, as CardOS keeps its keys, instead of key files.
  bool keysByReference = false;
  // EF(TokenInfo)'s supportedAlgorithms (none when empty), as a card that
  // names its algorithms to its clients publishes them.
  std::vector<Pkcs15SimAlgorithm> algorithms;
  // Where the certificates go (user.der, sign.der, ca.der) with the data
  // objects' contents (public.bin, private.bin); none when empty.
  std::string certFolder;
};

// Makes the image with new keys; false when OpenSSL fails or a file cannot
// be written.
bool MakePkcs15SimImage(const Pkcs15SimOptions& options, Pkcs15SimImage* image);

// Puts the image on the card (made in the options' mode): its files, PINs
// with their unblocking values, the security officer's key and the keys.
bool ProvisionPkcs15Sim(Pkcs15Sim* card, const Pkcs15SimOptions& options);

// An initialisation script (the module's variable "init") that turns the
// blank card into a PKCS#15 card: the application with one user PIN
// (unblocked by the script's PUK, the officer's PIN), empty key and
// certificate directories, and one public data object.
constexpr const char* kPkcs15SimInitLabel = "PKCS15 init";
constexpr const char* kPkcs15SimInitData = "personalised by its script";
// For a CardOS card the script formats the card first (its master file)
// and the PIN object holds the PIN alone, as CardOS stores it.
std::string Pkcs15SimInitScript(const Pkcs15SimSecrets& secrets, bool cardOs = false);

// Paths and values the host program changes from outside.
constexpr u16 kPkcs15SimApplication = 0x5015;
constexpr u16 kPkcs15SimLastUpdate = 0x5034;
constexpr u16 kPkcs15SimUpdateCount = 0x4349;

// The 12-byte value of the update-counter object for the two times.
std::vector<u8> Pkcs15SimUpdateCountValue(u32 objectTime, u32 pinTime);
// A lastUpdate file of `size` bytes holding the time (seconds since 1970).
std::vector<u8> Pkcs15SimLastUpdateValue(u64 time, size_t size);
