// The IAS ECC card as its issuer leaves it, for the programs that put it
// behind a vpcd reader.
#include <vector>

#include "sim/IasEccSim.h"
#include "sim/Pkcs15SimProvision.h"

bool IasEccSim::IssuePkcs15(const std::string& pin, const std::string& puk, const std::string& certFolder) {
  const bool gemalto = model_ == Model::Gemalto;
  // The Gemalto ATR offers T=0 only.
  SetT0(gemalto);
  SetPin(0x01, pin, 3, 0);
  SetPin(0x03, puk, 3, 0);
  SetPin(0x02, Pkcs15SimSecrets{}.signPin, 3, 0);
  // The application's keys are the card's key objects (SDOs), named by
  // reference in the PrKDF, each with its certificate. The user key
  // authenticates (INTERNAL AUTHENTICATE of a given DigestInfo) as well;
  // the key of the signature PIN signs by PSO alone.
  Pkcs15SimOptions options;
  options.keysByReference = true;
  options.certFolder = certFolder;
  // The algorithms by the card's references: RSA with the caller's
  // DigestInfo (INTERNAL AUTHENTICATE), with SHA-1 or SHA-256 done by PSO
  // HASH (PSO COMPUTE DIGITAL SIGNATURE), deciphering, and the hashes.
  options.algorithms = {{1, 0x0001, {1}, 0x02}, {2, 0x0006, {1}, 0x12}, {3, 0x0040, {1}, 0x42},
                        {4, 0x0001, {5}, 0x1A}, {5, 0x0220, {6}, 0x10}, {6, 0x0250, {6}, 0x40}};
  Pkcs15SimImage image;
  if (!MakePkcs15SimImage(options, &image)) return false;
  for (const auto& key : image.referencedKeys) {
    const bool signPin = key.pin == 0x82;
    const u8 usage =
        signPin ? kUsageSign | kUsageDecipher : kUsageSign | kUsageInternalAuthenticate | kUsageDecipher;
    const u8 condition = signPin ? (gemalto ? 0x16 : 0x14) : (gemalto ? 0x13 : 0x12);
    if (!ImportRsaKey(key.reference, key.privateKey, usage, condition)) return false;
  }
  // EF.ATR/INFO: card service and capabilities, and the largest command
  // and response sizes.
  AddFile({0x2F01},
          {0x43, 0x01, 0xB8, 0x46, 0x04, 0x11, 0x22, 0x33, 0x44, 0x47, 0x03, 0x94, 0x01, 0x80, 0xE0, 0x10,
           0x02, 0x02, 0x00, 0xE7, 0x02, 0x02, 0x00, 0xE7, 0x02, 0x02, 0x00, 0xE7, 0x02, 0x02, 0x00, 0xE7});
  for (const Pkcs15SimImage::File& file : image.files) {
    const bool added = file.dedicated ? AddDirectory(file.path, file.aid) : AddFile(file.path, file.content);
    if (!added) return false;
  }
  return true;
}
