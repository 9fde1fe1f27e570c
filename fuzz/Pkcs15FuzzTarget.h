// The PKCS#15 readers' fuzz target: every reader (DIR record, ODF,
// TokenInfo, UnusedSpace, access rules, paths, object values and each kind
// of directory entry) over the whole input, which lies in a block of exactly
// its size; what a reader returns must point inside the input, the input
// must stay unchanged, and what it read goes through the writers with
// capacities chosen by the driver's generator, whose output must stay
// within them and be one whole element. A broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "pki/DerPkcs15Entries.h"
#include "pki/DerPkcs15Files.h"

namespace fuzz {

inline void Pkcs15Require(bool condition) {
  if (!condition) __builtin_trap();
}

class Pkcs15Check {
 public:
  Pkcs15Check(const std::vector<u8>& input, Random& random) : input_(input), random_(random) {}

  void View(const DerValue& value) {
    if (value.length == 0) return;
    Pkcs15Require(value.data >= input_.data() && value.data + value.length <= input_.data() + input_.size());
  }
  void View(const Pkcs15Path& path) { View(path.path); }
  void View(const Pkcs15ObjectValue& value) { View(value.path); }
  void View(const DerOid& oid) { View(DerValue{oid.der, oid.length}); }
  void View(const Pkcs15CommonObject& common) {
    View(common.label);
    View(common.flags);
    View(common.authId);
    View(common.accessControlRules);
  }
  void View(const Pkcs15CommonKey& key) {
    View(key.iD);
    View(key.usage);
    View(key.accessFlags);
    View(key.startDate);
    View(key.endDate);
    View(key.algReference);
    Pkcs15Require(key.native <= 1);
  }
  void View(const Pkcs15SecurityCondition& condition) {
    View(condition.authId);
    Pkcs15Require(condition.count <= kPkcs15ConditionNodes);
    View(condition.negated.authId);
    View(condition.negated.negated.authId);
    for (u32 i = 0; i < condition.count; ++i) {
      const Pkcs15ConditionInner& inner = condition.nodes[i];
      View(inner.authId);
      View(inner.negated.authId);
      Pkcs15Require(inner.count <= kPkcs15ConditionNodes);
      for (u32 j = 0; j < inner.count; ++j) View(inner.nodes[j].authId);
    }
  }
  void View(const Pkcs15AccessRules& rules) {
    Pkcs15Require(rules.count <= kPkcs15AccessRules);
    for (u32 i = 0; i < rules.count; ++i) {
      View(rules.rules[i].accessMode);
      View(rules.rules[i].condition);
    }
  }

  // A writer's output within its block and one whole element (or nothing).
  template <typename Write>
  void Written(Write&& write) {
    std::vector<u8> out(random_.Below(static_cast<uint32_t>(input_.size()) + 64) + 1);
    u32 length = static_cast<u32>(out.size());
    if (write(out.data(), &length) != kDerOk) return;
    Pkcs15Require(length <= out.size());
    if (length == 0) return;
    u32 header = 0;
    const int content = DerDecodeHeader(out.data(), length, &header);
    Pkcs15Require(content >= 0 && header + static_cast<u32>(content) == length);
  }

 private:
  const std::vector<u8>& input_;
  Random& random_;
};

template <typename Record>
std::unique_ptr<Record> Pkcs15Zeroed() {
  auto record = std::make_unique<Record>();
  std::memset(record.get(), 0, sizeof(Record));
  return record;
}

// Written, read back and written again, a record settles: the second and
// the third writing give the same bytes. (The first may still differ from
// the second, for a field that is present but holds nothing, like a flags
// bit string of zero bits, which is written as 03 01 00 and read back as
// absent. Not every written record reads back either: an entry whose common
// attributes are all absent is written as an empty SEQUENCE, which the
// reader refuses.)
template <typename Record, typename Decode, typename Encode>
void Pkcs15Settles(const Record& record, Decode&& decode, Encode&& encode, size_t inputSize) {
  std::vector<u8> written[3];
  u32 lengths[3] = {};
  std::unique_ptr<Record> read[2];
  const Record* from = &record;
  for (int pass = 0; pass < 3; ++pass) {
    written[pass].resize(inputSize * 2 + 256);
    lengths[pass] = static_cast<u32>(written[pass].size());
    if (encode(*from, written[pass].data(), &lengths[pass]) != kDerOk) {
      // Once written, a record always fits the same room again.
      Pkcs15Require(pass == 0);
      return;
    }
    if (pass == 2) break;
    read[pass] = Pkcs15Zeroed<Record>();
    if (lengths[pass] == 0 || decode(read[pass].get(), written[pass].data(), lengths[pass]) != kDerOk) return;
    from = read[pass].get();
  }
  Pkcs15Require(lengths[1] == lengths[2] &&
                std::memcmp(written[1].data(), written[2].data(), lengths[1]) == 0);
}

inline void Pkcs15CheckFiles(const u8* data, u32 length, Pkcs15Check& check) {
  auto dir = Pkcs15Zeroed<Pkcs15DirRecord>();
  DerPkcs15DecodeDirRecord(dir.get(), data, length);
  check.View(dir->aid);
  check.View(dir->label);
  check.View(dir->path);
  check.View(dir->ddo.oid);
  check.View(dir->ddo.odfPath);
  check.View(dir->ddo.tokenInfoPath);
  check.View(dir->ddo.unusedPath);

  auto odf = Pkcs15Zeroed<Pkcs15Odf>();
  DerPkcs15DecodeOdf(odf.get(), data, length);
  Pkcs15Require(odf->count <= kPkcs15OdfEntries);
  for (u32 i = 0; i < odf->count; ++i) {
    Pkcs15Require(odf->entries[i].kind <= 0x0F && odf->entries[i].form <= 1);
    check.View(odf->entries[i].path);
    check.View(odf->entries[i].objects);
  }

  auto info = Pkcs15Zeroed<Pkcs15TokenInfo>();
  if (DerPkcs15DecodeTokenInfo(info.get(), data, length) == kDerOk) {
    for (const DerValue* v :
         {&info->serialNumber, &info->manufacturerID, &info->label, &info->tokenFlags, &info->seInfo,
          &info->recordInfo, &info->supportedAlgorithms, &info->issuerId, &info->holderId, &info->description,
          &info->preferredLanguage, &info->lastUpdate.time}) {
      check.View(*v);
    }
    check.View(info->lastUpdate.path);
    check.Written([&](u8* out, u32* n) { return DerPkcs15EncodeTokenInfo(*info, out, n); });
    Pkcs15Settles(*info, DerPkcs15DecodeTokenInfo, DerPkcs15EncodeTokenInfo, length);
  }

  auto unused = Pkcs15Zeroed<Pkcs15UnusedSpace>();
  if (DerPkcs15DecodeUnusedSpace(unused.get(), data, length) == kDerOk) {
    check.View(unused->path);
    check.View(unused->authId);
    check.View(unused->ignored);
    check.View(unused->accessControlRules);
    check.Written([&](u8* out, u32* n) { return DerPkcs15EncodeUnusedSpace(*unused, out, n); });
    Pkcs15Settles(*unused, DerPkcs15DecodeUnusedSpace, DerPkcs15EncodeUnusedSpace, length);
  }

  auto rules = Pkcs15Zeroed<Pkcs15AccessRules>();
  DerPkcs15DecodeAccessRules(rules.get(), data, length);
  check.View(*rules);
  check.Written([&](u8* out, u32* n) { return DerPkcs15EncodeAccessRules(*rules, out, n); });

  Pkcs15Path path{};
  if (DerPkcs15DecodePath(&path, data, length) == kDerOk) {
    check.View(path);
    check.Written([&](u8* out, u32* n) { return DerPkcs15EncodePath(path, out, n); });
    Pkcs15Settles(path, DerPkcs15DecodePath, DerPkcs15EncodePath, length);
  }
  Pkcs15ObjectValue value{};
  if (length > 0 && DerPkcs15DecodeObjectValue(&value, data, length) == kDerOk) {
    check.View(value);
    check.Written([&](u8* out, u32* n) { return DerPkcs15EncodeObjectValue(value, out, n); });
  }
}

inline void Pkcs15CheckEntries(const u8* data, u32 length, Pkcs15Check& check) {
  auto key = Pkcs15Zeroed<Pkcs15KeyEntry>();
  if (DerPkcs15DecodePrivateKey(key.get(), data, length) == kDerOk) {
    check.View(key->common);
    check.View(key->key);
    check.View(key->subjectName);
    check.View(key->keyIdentifiers);
    check.View(key->value);
    check.View(key->keyInfo.bytes);
    u32 flags = 0;
    DerPkcs15GetKeyUsage(key->key.usage, &flags);
    DerPkcs15GetAccessFlags(key->key.accessFlags, &flags);
    DerPkcs15GetObjectFlags(key->common.flags, &flags);
    check.Written([&](u8* out, u32* n) { return DerPkcs15EncodePrivateKey(*key, out, n); });
    Pkcs15Settles(*key, DerPkcs15DecodePrivateKey, DerPkcs15EncodePrivateKey, length);
  }
  auto publicKey = Pkcs15Zeroed<Pkcs15PublicKeyEntry>();
  if (DerPkcs15DecodePublicKey(publicKey.get(), data, length) == kDerOk) {
    check.View(publicKey->common);
    check.View(publicKey->key);
    check.View(publicKey->subjectName);
    check.View(publicKey->value);
    check.View(publicKey->keyInfo.bytes);
    check.Written([&](u8* out, u32* n) { return DerPkcs15EncodePublicKey(*publicKey, out, n); });
    Pkcs15Settles(*publicKey, DerPkcs15DecodePublicKey, DerPkcs15EncodePublicKey, length);
  }
  auto secret = Pkcs15Zeroed<Pkcs15SecretKeyEntry>();
  if (DerPkcs15DecodeSecretKey(secret.get(), data, length) == kDerOk) {
    Pkcs15Require(secret->kind >= 1 && secret->kind <= 6);
    check.View(secret->common);
    check.View(secret->key);
    check.View(secret->value);
  }
  auto certificate = Pkcs15Zeroed<Pkcs15CertificateEntry>();
  if (DerPkcs15DecodeCertificate(certificate.get(), data, length) == kDerOk) {
    check.View(certificate->common);
    for (const DerValue* v : {&certificate->iD, &certificate->identifier, &certificate->subject,
                              &certificate->issuer, &certificate->serialNumber}) {
      check.View(*v);
    }
    check.View(certificate->value);
    check.Written([&](u8* out, u32* n) { return DerPkcs15EncodeCertificate(*certificate, out, n); });
    Pkcs15Settles(*certificate, DerPkcs15DecodeCertificate, DerPkcs15EncodeCertificate, length);
  }
  auto object = Pkcs15Zeroed<Pkcs15DataObjectEntry>();
  if (DerPkcs15DecodeDataObject(object.get(), data, length) == kDerOk) {
    check.View(object->common);
    check.View(object->applicationName);
    check.View(object->applicationOID);
    check.View(object->id);
    check.View(object->value);
    if (object->kind != kPkcs15DataNone) {
      check.Written([&](u8* out, u32* n) { return DerPkcs15EncodeDataObject(object.get(), out, n); });
      Pkcs15Settles(
          *object, DerPkcs15DecodeDataObject,
          [](const Pkcs15DataObjectEntry& entry, u8* out, u32* n) {
            Pkcs15DataObjectEntry copy = entry;
            return DerPkcs15EncodeDataObject(&copy, out, n);
          },
          length);
    }
  }
  auto auth = Pkcs15Zeroed<Pkcs15AuthObjectEntry>();
  if (DerPkcs15DecodeAuthObject(auth.get(), data, length) == kDerOk) {
    check.View(auth->common);
    check.View(auth->authId);
    for (const DerValue* v : {&auth->pin.pinFlags, &auth->pin.padChar, &auth->pin.lastPinChange})
      check.View(*v);
    check.View(auth->pin.path);
  }
}

inline void Pkcs15FuzzOne(const uint8_t* data, size_t size, Random& random) {
  // A block of exactly the input's size, so that a read past it is caught.
  const std::vector<u8> input(data, data + size);
  const std::vector<u8> before = input;
  const u8* at = input.empty() ? nullptr : input.data();
  const u32 length = static_cast<u32>(input.size());
  Pkcs15Check check(input, random);
  Pkcs15CheckFiles(at, length, check);
  Pkcs15CheckEntries(at, length, check);
  Pkcs15Require(input == before);
}

}  // namespace fuzz
