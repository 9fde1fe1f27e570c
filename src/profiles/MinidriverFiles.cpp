#include "profiles/MinidriverFiles.h"

#include <cstdio>
#include <cstring>

namespace {

u16 ReadLe16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

void WriteLe16(u8* p, u16 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
}

}  // namespace

bool MdCacheFile::Parse(const u8* data, u32 length) {
  if (data == nullptr || length != kMdCacheFileSize) return false;
  version = data[0];
  pinsFreshness = data[1];
  containersFreshness = ReadLe16(data + 2);
  filesFreshness = ReadLe16(data + 4);
  return true;
}

void MdCacheFile::Serialize(u8 out[kMdCacheFileSize]) const {
  out[0] = version;
  out[1] = pinsFreshness;
  WriteLe16(out + 2, containersFreshness);
  WriteLe16(out + 4, filesFreshness);
}

std::vector<u8> MdCacheFile::Bytes() const {
  std::vector<u8> out(kMdCacheFileSize);
  Serialize(out.data());
  return out;
}

void MdCacheFile::Bump(bool pins, bool containers, bool files) {
  if (pins) pinsFreshness = static_cast<u8>(pinsFreshness + 1);
  if (containers) containersFreshness = static_cast<u16>(containersFreshness + 1);
  if (files) filesFreshness = static_cast<u16>(filesFreshness + 1);
}

u32 MdCacheFile::CombinedCounter() const {
  return (static_cast<u32>(pinsFreshness) << 24) | (static_cast<u32>(containersFreshness & 0x0FFF) << 12) |
         (filesFreshness & 0x0FFFu);
}

bool MdCacheFile::operator==(const MdCacheFile& other) const {
  return version == other.version && pinsFreshness == other.pinsFreshness &&
         containersFreshness == other.containersFreshness && filesFreshness == other.filesFreshness;
}

bool MdContainerRecord::Parse(const u8* data, u32 length) {
  if (data == nullptr || length < kMdContainerRecordSize) return false;
  std::memcpy(guid, data, kMdContainerNameBytes);
  flags = data[80];
  reserved = data[81];
  signatureKeyBits = ReadLe16(data + 82);
  exchangeKeyBits = ReadLe16(data + 84);
  return true;
}

void MdContainerRecord::Serialize(u8 out[kMdContainerRecordSize]) const {
  std::memcpy(out, guid, kMdContainerNameBytes);
  out[80] = flags;
  out[81] = reserved;
  WriteLe16(out + 82, signatureKeyBits);
  WriteLe16(out + 84, exchangeKeyBits);
}

u16 MdContainerRecord::KeyBits(u32 keySpec) const {
  if (keySpec == kMdKeySpecSignature) return signatureKeyBits;
  if (keySpec == kMdKeySpecExchange) return exchangeKeyBits;
  return 0;
}

std::string MdContainerRecord::NameBytes() const {
  std::string name;
  for (u32 i = 0; i < kMdContainerNameChars; ++i) {
    u16 c = ReadLe16(guid + 2 * i);
    if (c == 0) break;
    name.push_back(static_cast<char>(c & 0xFF));
  }
  return name;
}

bool MdContainerRecord::SetName(const u8* name, u32 length) {
  if (length > kMdContainerNameChars || (name == nullptr && length != 0)) return false;
  std::memset(guid, 0, sizeof guid);
  for (u32 i = 0; i < length; ++i) guid[2 * i] = name[i];
  return true;
}

bool MdIsEllipticSize(u32 bits) { return bits == 256 || bits == 384 || bits == 521; }

std::vector<MdContainerRecord> MdParseContainerMap(const u8* data, u32 length, u32 maxRecords) {
  std::vector<MdContainerRecord> records;
  if (data == nullptr) return records;
  u32 count = length / kMdContainerRecordSize;
  if (count > maxRecords) count = maxRecords;
  records.resize(count);
  for (u32 i = 0; i < count; ++i) records[i].Parse(data + i * kMdContainerRecordSize, kMdContainerRecordSize);
  return records;
}

std::vector<u8> MdEncodeContainerMap(const std::vector<MdContainerRecord>& records, u32 count) {
  if (count > records.size()) count = static_cast<u32>(records.size());
  std::vector<u8> out(static_cast<size_t>(count) * kMdContainerRecordSize);
  for (u32 i = 0; i < count; ++i) records[i].Serialize(out.data() + i * kMdContainerRecordSize);
  return out;
}

u32 MdContainerMapUsedCount(const std::vector<MdContainerRecord>& records) {
  u32 used = 1;
  for (u32 i = 0; i < records.size(); ++i) {
    if (!records[i].IsEmpty()) used = i + 1;
  }
  return used;
}

std::string MdCertificateFileName(u32 containerIndex, u32 keySpec, bool decimal) {
  if (containerIndex >= kMdCertificateIndexLimit) return {};
  const char* prefix = nullptr;
  if (keySpec == kMdKeySpecExchange) prefix = "kxc";
  if (keySpec == kMdKeySpecSignature) prefix = "ksc";
  if (prefix == nullptr) return {};
  char name[8];
  std::snprintf(name, sizeof name, decimal ? "%s%02u" : "%s%02x", prefix, containerIndex);
  return name;
}

bool MdIsCompressedCertificate(const u8* data, u32 length) { return data != nullptr && length > 0 && data[0] != 0x30; }
