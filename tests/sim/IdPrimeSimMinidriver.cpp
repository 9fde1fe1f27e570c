// The minidriver applet's card information files on the IDPrime
// simulator: what a freshly issued IDPrime MD or SIS card carries before
// any key is generated on it.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "sim/IdPrimeSim.h"
#include "sim/IdPrimeSimKeySlot.h"

namespace {

constexpr size_t kContainers = 15;
constexpr size_t kListEntries = 64;
constexpr size_t kEntrySize = 21;

void PutName(IdPrimeSim::Bytes* entry, size_t at, const std::string& text) {
  for (size_t i = 0; i < text.size() && i < 8; ++i) (*entry)[at + i] = static_cast<u8>(text[i]);
}

}  // namespace

bool IdPrimeSim::MayManageFiles() const {
  if (adminAuthenticated_) return true;
  if (!userManagesFiles_) return false;
  for (const auto& pin : pins_) {
    if (pin.second.verified) return true;
  }
  return false;
}

void IdPrimeSim::InstallMinidriver(bool secondPin) {
  userManagesFiles_ = true;
  // Free space: bytes free, maximum and free containers.
  Bytes free(25, 0);
  free[1] = 0x01;  // 65536 bytes
  free[4] = kContainers;
  free[5] = kContainers;
  files_[0x0001] = File{free, 0x00, 0x00};
  files_[0x0002] = File{Bytes(kContainers * 11, 0), 0x00, 0x00};
  // Credentials: PIN 1 at index 0, PIN 2 at index 1, the administrator key
  // at index 5; both PINs unblocked by the administrator key.
  Bytes credentials(7 * 13, 0);
  credentials[0] = 1;
  credentials[2] = 3;
  credentials[3] = 0x20;
  if (secondPin) {
    credentials[13] = 1;
    credentials[13 + 2] = 1;
    credentials[13 + 3] = 0x20;
  }
  credentials[5 * 13] = 1;
  credentials[5 * 13 + 2] = 4;
  files_[0x0003] = File{credentials, 0x00, 0xFF};
  Bytes policies(7 * 14, 0);
  for (size_t i = 0; i < 2; ++i) {
    policies[i * 14 + 1] = 4;
    policies[i * 14 + 2] = 16;
    policies[i * 14 + 12] = 1;
  }
  files_[0x0004] = File{policies, 0x00, 0xFF};
  files_[0x0012] = File{Bytes(50, 0), 0x00, 0x00};
  Bytes list(1 + kListEntries * kEntrySize, 0);
  files_[0x0101] = File{list, 0x00, 0x00};
  files_[0x0102] = File{Bytes(1 + 9, 0), 0x00, 0x00};
  files_[0x0202] = File{Bytes(6, 0), 0x00, 0x00};
  files_[0x0204] = File{Bytes(kContainers * 86, 0), 0x00, 0x00};
  if (isSis_ || MinorTens() >= 0) {
    const bool sis = MinorTens() >= 0 && MinorTens() % 2 == 0;
    if (sis) {
      // Pregenerated references: RSA-2048 exchange keys for PIN 1, one
      // signature key for PIN 2, and one P-256 key each.
      Bytes map;
      const struct {
        u8 id;
        u8 ec;
        u8 signature;
        u16 bits;
        u8 pin;
      } keys[] = {{0x10, 0, 0, 2048, 1}, {0x11, 0, 0, 2048, 1}, {0x12, 0, 1, 2048, 4},
                  {0x13, 1, 1, 256, 1},  {0x14, 1, 0, 256, 1}};
      for (const auto& k : keys) {
        const Bytes record = {0, k.id, 0, k.ec, k.signature, static_cast<u8>(k.bits >> 8), static_cast<u8>(k.bits),
                              k.pin};
        map.insert(map.end(), record.begin(), record.end());
      }
      files_[0x0005] = File{map, 0x00, 0x00};
    }
  }
}

void IdPrimeSim::AddListedFile(u16 fid, const std::string& directory, const std::string& name, Bytes content,
                               u8 kind) {
  const u16 size = static_cast<u16>(content.size());
  files_[fid] = File{std::move(content), 0x00, 0x00};
  Bytes& list = files_[0x0101].content;
  if (list.empty()) list.assign(1 + kListEntries * kEntrySize, 0);
  for (size_t at = 1; at + kEntrySize <= list.size(); at += kEntrySize) {
    if (list[at] || list[at + 1]) continue;
    Bytes entry(kEntrySize, 0);
    entry[0] = static_cast<u8>(fid >> 8);
    entry[1] = static_cast<u8>(fid);
    entry[2] = static_cast<u8>(size >> 8);
    entry[3] = static_cast<u8>(size);
    PutName(&entry, 4, name);
    PutName(&entry, 12, directory);
    entry[20] = kind;
    std::copy(entry.begin(), entry.end(), list.begin() + static_cast<std::ptrdiff_t>(at));
    list[0] = static_cast<u8>((at - 1) / kEntrySize + 1);
    return;
  }
}

u16 IdPrimeSim::ListedFile(const std::string& directory, const std::string& name) const {
  auto found = files_.find(0x0101);
  if (found == files_.end()) return 0;
  const Bytes& list = found->second.content;
  for (size_t at = 1; at + kEntrySize <= list.size(); at += kEntrySize) {
    const std::string n(reinterpret_cast<const char*>(&list[at + 4]), strnlen(reinterpret_cast<const char*>(&list[at + 4]), 8));
    const std::string d(reinterpret_cast<const char*>(&list[at + 12]), strnlen(reinterpret_cast<const char*>(&list[at + 12]), 8));
    const u16 fid = static_cast<u16>(list[at] << 8 | list[at + 1]);
    if (fid && n == name && d == directory) return fid;
  }
  return 0;
}

bool IdPrimeSim::ProvisionContainer(u32 index, u8 reference, const std::string& name,
                                    const std::string& certificateOut) {
  if (index >= kContainers || name.size() > 40) return false;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return false;
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("IDPrime issued"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509_set_pubkey(cert, key);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  Bytes der;
  if (ok) {
    const int n = i2d_X509(cert, nullptr);
    der.resize(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* out = der.data();
    ok = n > 0 && i2d_X509(cert, &out) == n;
  }
  X509_free(cert);
  uLongf packedLength = compressBound(static_cast<uLong>(der.size()));
  Bytes packed(4 + packedLength);
  ok = ok && compress2(packed.data() + 4, &packedLength, der.data(), static_cast<uLong>(der.size()), 9) == Z_OK;
  if (!ok) {
    EVP_PKEY_free(key);
    return false;
  }
  packed.resize(4 + packedLength);
  packed[0] = 0x01;
  packed[1] = 0x00;
  packed[2] = static_cast<u8>(der.size());
  packed[3] = static_cast<u8>(der.size() >> 8);

  KeySlot& slot = Slot(reference);
  slot.Drop();
  slot.key = key;
  slot.bits = 2048;
  // The container map record, the container record and the certificate.
  Bytes& map = files_[0x0204].content;
  Bytes record(86, 0);
  for (size_t i = 0; i < name.size(); ++i) record[2 * i] = static_cast<u8>(name[i]);
  record[80] = 0x03;
  record[84] = 0x00;
  record[85] = 0x08;
  std::copy(record.begin(), record.end(), map.begin() + static_cast<std::ptrdiff_t>(86 * index));
  Bytes& containers = files_[0x0002].content;
  u8* info = containers.data() + 11 * index;
  info[0] = 1;
  info[1] = 0x01;
  info[3] = 0x00;
  info[6] = 0x08;
  info[9] = 0x01;
  Bytes& free = files_[0x0001].content;
  if (free[5]) --free[5];
  char fileName[8];
  std::snprintf(fileName, sizeof fileName, "kxc%02x", index);
  AddListedFile(static_cast<u16>(0xC000 + index), "mscp", fileName, packed);
  if (!certificateOut.empty()) {
    FILE* f = std::fopen(certificateOut.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(der.data(), 1, der.size(), f) == der.size();
    std::fclose(f);
    if (!written) return false;
  }
  return true;
}

bool IdPrimeSim::IssueMd830(const std::string& certificateOut) {
  SetVersionText("4.3.5.D");
  SetOsReleaseLevel(0x0100);
  InstallMinidriver();
  return ProvisionContainer(0, 0x31, "Vemox-0-issued", certificateOut);
}

int IdPrimeSim::MinorTens() const {
  const size_t dot = versionText_.find('.');
  if (dot == std::string::npos || dot + 1 >= versionText_.size()) return -1;
  const char digit = versionText_[dot + 1];
  return digit >= '0' && digit <= '9' ? digit - '0' : -1;
}
