/*
 * Gives a simulated card its PIN, officer key and a fresh RSA-2048 key, then files the certificate
 * and public key in one container.
 */
#include "sim/ActivIdSimIssue.h"

namespace {

// The container number takes the top byte: container 1 and kind 0x172 give 0x01150172.
u32 Tag(u8 container, u32 kind) { return (u32{container} << 24) | 0x150000 | kind; }

}  // namespace

std::vector<u8> ActivIdSimIssue(ActivIdSim* card, bool counter) {
  card->AddTokenContent(counter);
  card->SetPin({'1', '2', '3', '4', '5', '6', '7', '8'});
  card->SetOfficerKey(std::vector<u8>(16, 0x00));
  if (!card->GenerateKey(0, 2048)) return {};
  const std::vector<u8> aid = ActivIdSim::CertificateContainerAid();
  std::vector<u8> certificate = card->Key(0)->Certificate("ActivId Test", "critical,digitalSignature,keyEncipherment");
  card->PutTag(aid, Tag(1, 0x172), {0x00, 0x02, 0x01, 0x01});
  card->PutTag(aid, Tag(1, 0x166), certificate);
  card->PutTag(aid, Tag(1, 0x901), card->Key(0)->PublicKeyInfo());
  return certificate;
}
