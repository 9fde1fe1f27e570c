// The .NET card profile's card files: the custom data information file, the
// labels object and the container map. The first input byte picks the file
// (0 information file, 1 labels, 2 container map, others all three); the
// rest is the file. Records read from the information file encode and read
// back to the same record; label texts stay within 31 bytes; no more than
// 15 containers are read and every key identifier that a name can be made
// for reads back from that name. A broken invariant traps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "profiles/MinidriverFiles.h"
#include "profiles/ProfileDotNet.h"

namespace fuzz {

inline void DotNetFilesRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline bool SameRecord(const DotNetCustomRecord& a, const DotNetCustomRecord& b) {
  return a.type == b.type && a.path == b.path && a.label == b.label && a.application == b.application &&
         a.objectId == b.objectId && a.flags == b.flags && a.size == b.size;
}

inline void DotNetInfoFileOne(const u8* bytes, u32 length) {
  DotNetInfoFile info;
  if (!DotNetParseInfoFile(bytes, length, &info)) {
    DotNetFilesRequire(info.count == 0);
    return;
  }
  DotNetFilesRequire(info.count <= kDotNetCustomRecords);
  for (u32 i = 0; i < info.count; ++i) {
    std::vector<u8> out(2048);
    u32 n = 0;
    if (!DotNetEncodeCustomRecord(info.records[i], out.data(), static_cast<u32>(out.size()), &n)) continue;
    DotNetFilesRequire(n >= 2 && n <= out.size());
    DotNetCustomRecord back;
    DotNetFilesRequire(DotNetDecodeCustomRecord(out.data(), n, &back));
    DotNetFilesRequire(SameRecord(back, info.records[i]));
  }
}

inline void DotNetLabelsOne(const u8* bytes, u32 length) {
  DotNetLabels labels;
  DotNetParseLabels(bytes, length, &labels);
  DotNetFilesRequire(labels.tokenLabel.size() <= kDotNetNameMax && labels.manufacturer.size() <= kDotNetNameMax);
  for (const std::string& name : labels.roleNames) DotNetFilesRequire(name.size() <= kDotNetNameMax);
}

inline void DotNetMapOne(const u8* bytes, u32 length) {
  const std::vector<MdContainerRecord> records = MdParseContainerMap(bytes, length, kDotNetContainerCount);
  DotNetFilesRequire(records.size() <= kDotNetContainerCount);
  DotNetFilesRequire(length >= kMdContainerRecordSize || records.empty());
  for (const MdContainerRecord& record : records) {
    const std::string id = DotNetKeyIdBytes(DotNetKeyIdFromName(record.guid, nullptr));
    if (id.empty() || id.size() > kDotNetKeyIdMax) continue;
    u8 guid[kMdContainerNameBytes];
    if (!DotNetNameFromKeyId(reinterpret_cast<const u8*>(id.data()), static_cast<u32>(id.size()), guid)) continue;
    DotNetFilesRequire(DotNetKeyIdBytes(DotNetKeyIdFromName(guid, nullptr)) == id);
  }
}

inline void DotNetFilesFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size == 0) return;
  const std::vector<u8> file(data + 1, data + size);
  const u8* bytes = file.empty() ? nullptr : file.data();
  const u32 length = static_cast<u32>(file.size());
  const u8 which = data[0];
  if (which == 0 || which > 2) DotNetInfoFileOne(bytes, length);
  if (which == 1 || which > 2) DotNetLabelsOne(bytes, length);
  if (which == 2 || which > 2) DotNetMapOne(bytes, length);
}

}  // namespace fuzz
