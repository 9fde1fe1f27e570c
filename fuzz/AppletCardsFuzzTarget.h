// The parsers of the ActivIdentity and Buypass profiles over outside data:
// a container's tag and value buffers (looked up, changed and stripped of
// a key container's tags), the data-object directory records, a PKI
// settings record's key size and container name, the Buypass EF(DIR)
// record, pocket file, directory records, status record, public data file
// and a certificate made a pocket's directory record. A broken invariant
// traps, both under libFuzzer and in the corpus replay of the normal test
// run.
//
// Input: chunks of a selector byte, a 16-bit big-endian length and that many
// bytes: 0 tag buffer, 1 value buffer, 2 directory records, 3 EF(DIR)
// record, 4 pocket file, 5 directory records of the pockets, 6 status
// record (6 bytes), 7 public data file, 8 certificate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "cards/CardActivId.h"
#include "cards/CardBuypass.h"
#include "cards/Reader.h"
#include "profiles/ProfileActivId.h"
#include "profiles/ProfileBuypass.h"

namespace fuzz {

inline void AppletRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void AppletCheckBuffers(CCardActivId& card, CProfileActivId& profile,
                               const std::vector<uint8_t>& tagBytes, const std::vector<uint8_t>& valueBytes,
                               Random& random) {
  static const u8 kAid[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x00};
  CBuffer tags;
  CBuffer values;
  tags.SetData(tagBytes.data(), static_cast<u32>(tagBytes.size()));
  values.SetData(valueBytes.data(), static_cast<u32>(valueBytes.size()));
  // Every tag the walk names is found or reported absent, never more.
  u32 id = 0;
  for (u32 i = 0; i < 64 && card.GetTagAt(i, tags, &id); ++i) {
    CBuffer value;
    if (card.GetTagValue(id, tags, values, &value)) AppletRequire(value.GetLength() <= values.GetLength());
  }
  // A value set is found again, unchanged.
  const u8 container = static_cast<u8>(1 + random.Below(8));
  const u32 tag = CCardActivId::MakeContainerTag(container, 0x166, random.Coin() ? 1024 : 2048);
  u8 value[300];
  const u32 length = random.Below(sizeof value);
  for (u32 i = 0; i < length; ++i) value[i] = static_cast<u8>(random.Next());
  if (profile.SetTagValue(&tags, &values, tag, value, length)) {
    CBuffer found;
    const bool present = card.GetTagValue(tag, tags, values, &found);
    AppletRequire(present == (length != 0));
    if (present)
      AppletRequire(found.GetLength() == length && std::memcmp(found.GetData(), value, length) == 0);
    profile.RemoveContainerTags(&tags, &values, container);
    AppletRequire(!card.HasTag(tag, tags));
  }
  // The cache takes the pair over and answers from it.
  CardPath path{};
  CardPathSet(&path, kAid, sizeof kAid);
  path.reference = tag;
  profile.CacheContainerBuffers(kAid, sizeof kAid, &tags, &values);
  AppletRequire(tags.GetLength() == 0 && values.GetLength() == 0);
  CBuffer cached;
  profile.FindCachedTagValue(&path, &cached);
}

inline void AppletCheckDirectory(CProfileActivId& profile, const std::vector<uint8_t>& bytes) {
  profile.DecodeDataObjectDirectory(bytes.data(), static_cast<u32>(bytes.size()));
  ActivIdDataObjectEntry first[kActivIdDataObjects];
  u32 used = 0;
  for (u32 k = 0; k < kActivIdDataObjects; ++k) {
    first[k] = profile.GetDataObjectEntry(k);
    used += first[k].inUse;
    AppletRequire(first[k].labelLength <= kActivIdFieldMax &&
                  first[k].applicationLength <= kActivIdFieldMax &&
                  first[k].objectIdLength <= kActivIdFieldMax);
  }
  // What was decoded encodes and decodes to the same entries.
  CBuffer encoded;
  AppletRequire(profile.EncodeDataObjectDirectory(&encoded, 16384));
  AppletRequire(profile.DecodeDataObjectDirectory(encoded.GetData(), encoded.GetLength()));
  u32 again = 0;
  for (u32 k = 0; k < kActivIdDataObjects; ++k) {
    const ActivIdDataObjectEntry& entry = profile.GetDataObjectEntry(k);
    again += entry.inUse;
    if (k < used) {
      AppletRequire(entry.tag == first[k].tag && entry.flags == first[k].flags &&
                    entry.labelLength == first[k].labelLength &&
                    std::memcmp(entry.label, first[k].label, entry.labelLength) == 0);
    }
  }
  AppletRequire(again == used);
}

inline void AppletCheckBuypass(const std::vector<uint8_t> parts[9]) {
  CReader reader;
  CCardBuypass card(&reader);
  CProfileBuypass profile(&card, nullptr, parts[3].empty() ? nullptr : parts[3].data(),
                          static_cast<u32>(parts[3].size()));
  AppletRequire(profile.GetLabelText() != nullptr);
  profile.ParsePocketFile(parts[4].data(), static_cast<u32>(parts[4].size()));
  AppletRequire(profile.GetPocketCount() <= kBuypassPockets);
  profile.ParseDirElems(parts[5].data(), static_cast<u32>(parts[5].size()));
  if (parts[6].size() >= 6)
    profile.SetStatus(parts[6][0] & 3, parts[6][1] & 0x0C, parts[6][2] & 0x0F, parts[6].data());
  if (profile.DecodePublicData(parts[7].data(), static_cast<u32>(parts[7].size()))) {
    char before[3][kBuypassTimeLength + 1];
    for (u8 i = 0; i < 3; ++i) profile.GetLastUpdate(static_cast<u8>(1 << i), before[i]);
    u8 encoded[100];
    u32 length = sizeof encoded;
    if (profile.EncodePublicData(encoded, &length)) {
      AppletRequire(length <= 80);
      AppletRequire(profile.DecodePublicData(encoded, length));
      for (u8 i = 0; i < 3; ++i) {
        char after[kBuypassTimeLength + 1];
        profile.GetLastUpdate(static_cast<u8>(1 << i), after);
        AppletRequire(std::strcmp(before[i], after) == 0);
      }
    }
  }
  u8 dirElem[kBuypassDirElemSize];
  bool logon = false;
  if (CProfileBuypass::BuildDirElem(parts[8].data(), static_cast<u32>(parts[8].size()), dirElem, &logon)) {
    AppletRequire(dirElem[18] == 0x20 && (dirElem[21] == 0x01 || dirElem[21] == 0x02));
  }
}

inline void AppletCardsFuzzOne(const uint8_t* data, size_t size, Random& random) {
  std::vector<uint8_t> parts[9];
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t selector = data[at];
    const size_t n = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    if (selector < 9) parts[selector].assign(data + at + 3, data + at + 3 + n);
    at += 3 + n;
  }
  CReader reader;
  CCardActivId card(&reader);
  CProfileActivId profile(&card, nullptr, 1);
  AppletCheckBuffers(card, profile, parts[0], parts[1], random);
  AppletCheckDirectory(profile, parts[2]);
  AppletCheckBuypass(parts);
}

}  // namespace fuzz
