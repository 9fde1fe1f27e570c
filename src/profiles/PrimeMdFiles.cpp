/*
 * Converts between the raw bytes of the card's information files and plain structures, without any
 * card access of its own. Fixed-size records are read by byte offset with big-endian numbers,
 * while labels and data objects are DER elements that pass through ReadElement on the way in and
 * PutElement on the way out. ReadElement keeps each element inside the range it is given, and the
 * nested parsers rely on this by handing it just the content of the enclosing SEQUENCE. The
 * functions share no state, so they can be called in any order.
 */
#include "profiles/PrimeMdFiles.h"

#include <cstdio>
#include <cstring>

#include "core/Encoding.h"

namespace {

constexpr char kPrefixText[] = "Vemox-0-";
constexpr char kPrefixBase64[] = "Vemox-1-";
// Both prefixes must have this length, as the name functions below cut and compare by it.
constexpr u32 kPrefixLength = 8;
constexpr u32 kNameChars = 40;

// A text that fills the whole field has no terminating zero, so the scan also stops at size.
std::string FixedText(const u8* bytes, u32 size) {
  u32 n = 0;
  while (n < size && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// One DER element of short or long (up to 3 length bytes) form; single-byte
// tags only. False when it runs past the end.
bool ReadElement(const u8* data, u32 length, u32* at, u8* tag, u32* valueAt, u32* valueLength) {
  // On failure *at and the outputs keep their values; on success *at moves behind the element, so
  // repeated calls walk a sequence. Offsets count from data.
  if (*at + 2 > length) return false;
  *tag = data[*at];
  u32 pos = *at + 1;
  u32 n = data[pos++];
  if (n & 0x80) {
    const u32 count = n & 0x7F;
    // A count of 0 is the indefinite form, which is refused. With 30 82 01 00 the count is 2, the
    // length 256 and the value starts at offset 4.
    if (count == 0 || count > 3 || pos + count > length) return false;
    n = 0;
    for (u32 i = 0; i < count; ++i) n = (n << 8) | data[pos++];
  }
  // Comparing with the bytes left avoids a sum that could wrap; pos is at most length here.
  if (n > length - pos) return false;
  *valueAt = pos;
  *valueLength = n;
  *at = pos + n;
  return true;
}

// Writes the shortest length form for values up to 0xFFFFFF, the limit ReadElement also has: 200
// becomes 81 C8 and 300 becomes 82 01 2C.
void PutLength(std::vector<u8>* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<u8>(n));
  } else if (n <= 0xFF) {
    out->insert(out->end(), {0x81, static_cast<u8>(n)});
  } else if (n <= 0xFFFF) {
    out->insert(out->end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  } else {
    out->insert(out->end(), {0x83, static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
}

void PutElement(std::vector<u8>* out, u8 tag, const u8* value, size_t n) {
  out->push_back(tag);
  PutLength(out, n);
  if (n) out->insert(out->end(), value, value + n);
}

void PutText(std::vector<u8>* out, u8 tag, const std::string& text) {
  PutElement(out, tag, reinterpret_cast<const u8*>(text.data()), text.size());
}

// The shortest big-endian form, a 00 in front when the top bit is set.
void PutNumber(std::vector<u8>* out, u8 tag, u32 value) {
  // Four value bytes and a possible leading 00: 0xFFFFFFFF needs all five.
  u8 bytes[5];
  u32 n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const u8 b = static_cast<u8>(value >> shift);
    // Leading zero bytes are dropped except the last one, so 0 is still written as a single 00.
    if (n == 0 && b == 0 && shift != 0) continue;
    if (n == 0 && (b & 0x80)) bytes[n++] = 0;
    bytes[n++] = b;
  }
  PutElement(out, tag, bytes, n);
}

// Leading zeros are dropped only while more than four bytes remain, so the five-byte 00 FF FF FF
// FF is accepted and 01 00 00 00 00 is refused. An empty value reads as 0.
bool ReadNumber(const u8* value, u32 n, u32* out) {
  while (n > 4 && *value == 0) {
    ++value;
    --n;
  }
  if (n > 4) return false;
  u32 number = 0;
  for (u32 i = 0; i < n; ++i) number = (number << 8) | value[i];
  *out = number;
  return true;
}

}  // namespace

bool PrimeParseFileList(const u8* data, u32 length, std::vector<PrimeFileEntry>* entries) {
  if (!data || !entries || length < 2) return false;
  // An incomplete entry at the end is dropped: 64 bytes hold (64 - 1) / 21 = 3 entries, and with a
  // first byte of 2 only two are taken.
  u32 count = (length - 1) / kPrimeFileEntrySize;
  if (count > data[0]) count = data[0];
  entries->clear();
  for (u32 i = 0; i < count; ++i) {
    const u8* e = data + 1 + i * kPrimeFileEntrySize;
    PrimeFileEntry entry;
    entry.fileId = static_cast<u16>(e[0] << 8 | e[1]);
    entry.size = static_cast<u16>(e[2] << 8 | e[3]);
    entry.name = FixedText(e + 4, kPrimeNameMax);
    entry.directory = FixedText(e + 12, kPrimeNameMax);
    entry.kind = e[20];
    entries->push_back(entry);
  }
  return true;
}

// Entries behind a free one are written but not counted, so PrimeParseFileList will not return
// them. File identifiers 5, 0, 7 give 64 bytes with a first byte of 1.
bool PrimeEncodeFileList(const std::vector<PrimeFileEntry>& entries, std::vector<u8>* out) {
  if (!out) return false;
  u32 used = 0;
  while (used < entries.size() && entries[used].fileId != 0) ++used;
  // The zero fill pads short names and directories, which is where FixedText stops when reading
  // them back.
  std::vector<u8> bytes(1 + entries.size() * kPrimeFileEntrySize, 0);
  bytes[0] = static_cast<u8>(used > 0xFF ? 0xFF : used);
  for (size_t i = 0; i < entries.size(); ++i) {
    const PrimeFileEntry& entry = entries[i];
    if (entry.name.size() > kPrimeNameMax || entry.directory.size() > kPrimeNameMax) return false;
    u8* e = bytes.data() + 1 + i * kPrimeFileEntrySize;
    e[0] = static_cast<u8>(entry.fileId >> 8);
    e[1] = static_cast<u8>(entry.fileId);
    e[2] = static_cast<u8>(entry.size >> 8);
    e[3] = static_cast<u8>(entry.size);
    std::memcpy(e + 4, entry.name.data(), entry.name.size());
    std::memcpy(e + 12, entry.directory.data(), entry.directory.size());
    e[20] = entry.kind;
  }
  *out = std::move(bytes);
  return true;
}

std::vector<PrimeContainerRecord> PrimeParseContainerRecords(const u8* data, u32 length) {
  std::vector<PrimeContainerRecord> records;
  if (!data) return records;
  // Trailing bytes that do not fill a record are ignored, so 25 bytes give two records.
  records.resize(length / kPrimeContainerRecordSize);
  for (size_t i = 0; i < records.size(); ++i)
    std::memcpy(records[i].bytes, data + i * kPrimeContainerRecordSize, kPrimeContainerRecordSize);
  return records;
}

u8 PrimeKeyType(bool elliptic, bool exchange, u32 bits) {
  if (!elliptic) return exchange ? kPrimeKeyRsaExchange : kPrimeKeyRsaSignature;
  // Sizes other than 384 and 521 count as P-256. An exchange key on P-521 gives 6 + 2 = 8.
  const u8 curve = bits == 384 ? 1 : bits == 521 ? 2 : 0;
  return static_cast<u8>((exchange ? 6 : 3) + curve);
}

// The record 01 10 00 00 00 08 00 01 gives key 0x10, RSA with 0x0800 = 2048 bits, PIN role 1, key
// exchange and container 0. A zero first byte means the key is not bound, whatever byte 2 holds.
PrimeKeyMapEntry PrimeParseKeyMapRecord(const u8 record[kPrimeKeyMapRecordSize]) {
  PrimeKeyMapEntry entry;
  entry.keyId = record[1];
  entry.pinRole = record[7] == 1 ? 1 : record[7] == 4 ? 2 : 0;
  entry.algorithm = record[3] == 1 ? 3 : 0;
  entry.bits = static_cast<u32>(record[5] << 8 | record[6]);
  entry.exchange = record[4] != 1;
  entry.container = record[0] ? record[2] : 0xFF;
  return entry;
}

std::string PrimeDescribeKey(const PrimeKeyMapEntry& entry) {
  char text[96];
  char where[24] = "unused";
  if (entry.container != 0xFF) std::snprintf(where, sizeof where, "container %u", entry.container);
  std::snprintf(text, sizeof text, "0x%.2X %s-%u%s pin%u (%s / %s)", entry.keyId,
                entry.algorithm == 3 ? "ecc" : "rsa", entry.bits, entry.algorithm == 3 ? " " : "", entry.pinRole,
                entry.exchange ? "keyexchange" : "signature", where);
  return text;
}

bool PrimeParseTokenInfo(const u8* data, u32 length, std::string* label) {
  if (!data || !label || length != kPrimeTokenInfoSize || data[0] != 0x01 || data[1] != 0x20) return false;
  // Only blanks and zeros at the end are cut; those inside the label stay.
  u32 n = kPrimeTokenInfoSize - 2;
  while (n && (data[2 + n - 1] == ' ' || data[2 + n - 1] == 0)) --n;
  label->assign(reinterpret_cast<const char*>(data + 2), n);
  return true;
}

// An empty file is valid and gives no nodes. On failure the list may already hold the nodes read
// before the malformed one, so use it only when the result is true.
bool PrimeParseLabels(const u8* data, u32 length, std::vector<PrimeLabelNode>* nodes) {
  if (!nodes || (length && !data)) return false;
  nodes->clear();
  u32 at = 0;
  while (at < length) {
    u8 tag = 0;
    u32 valueAt = 0, valueLength = 0;
    if (!ReadElement(data, length, &at, &tag, &valueAt, &valueLength) || tag != 0x30) return false;
    const u8* inner = data + valueAt;
    u32 in = 0;
    u8 t = 0;
    u32 v = 0, n = 0;
    // The container index must come first and be one byte long; the labels after it may come in
    // any order, and a repeated tag keeps the last text.
    if (!ReadElement(inner, valueLength, &in, &t, &v, &n) || t != 0x04 || n != 1) return false;
    PrimeLabelNode node;
    node.container = inner[v];
    while (in < valueLength) {
      if (!ReadElement(inner, valueLength, &in, &t, &v, &n)) return false;
      const std::string text(reinterpret_cast<const char*>(inner + v), n);
      if (t == 0x80) node.privateKey = text;
      if (t == 0x81) node.publicKey = text;
      if (t == 0x82) node.certificate = text;
    }
    nodes->push_back(node);
  }
  return true;
}

// Container 2 with only the private key label "A" becomes 30 06 04 01 02 80 01 41.
std::vector<u8> PrimeEncodeLabels(const std::vector<PrimeLabelNode>& nodes) {
  std::vector<u8> out;
  for (const PrimeLabelNode& node : nodes) {
    if (node.Empty()) continue;
    std::vector<u8> inner;
    PutElement(&inner, 0x04, &node.container, 1);
    if (!node.privateKey.empty()) PutText(&inner, 0x80, node.privateKey);
    if (!node.publicKey.empty()) PutText(&inner, 0x81, node.publicKey);
    if (!node.certificate.empty()) PutText(&inner, 0x82, node.certificate);
    PutElement(&out, 0x30, inner.data(), inner.size());
  }
  return out;
}

bool PrimeParseDataRecord(const u8* data, u32 length, PrimeDataRecord* record) {
  if (!data || !record) return false;
  u32 at = 0;
  u8 tag = 0;
  u32 valueAt = 0, valueLength = 0;
  if (!ReadElement(data, length, &at, &tag, &valueAt, &valueLength) || tag != 0x30) return false;
  // Collecting into a local record leaves the caller's one unchanged when a later element fails,
  // and gives missing elements their defaults.
  PrimeDataRecord parsed;
  const u8* inner = data + valueAt;
  u32 in = 0;
  for (u32 taken = 0; in < valueLength && taken < 6;) {
    u8 t = 0;
    u32 v = 0, n = 0;
    if (!ReadElement(inner, valueLength, &in, &t, &v, &n)) return false;
    const std::string text(reinterpret_cast<const char*>(inner + v), n);
    switch (t) {
      case 0x80:
        if (!ReadNumber(inner + v, n, &parsed.dataType)) return false;
        break;
      case 0x81:
        if (!ReadNumber(inner + v, n, &parsed.flags)) return false;
        break;
      case 0x82:
        parsed.application = text;
        break;
      case 0x83:
        parsed.objectId = text;
        break;
      case 0x84:
        parsed.label = text;
        break;
      case 0x85:
        parsed.value = text;
        break;
      default:
        // This continues the for loop and so skips ++taken: unknown tags do not use up the six,
        // while a repeated known tag does.
        continue;
    }
    ++taken;
  }
  *record = std::move(parsed);
  return true;
}

// The six elements are written even when empty, with 0 as 80 01 00.
std::vector<u8> PrimeEncodeDataRecord(const PrimeDataRecord& record) {
  std::vector<u8> inner;
  PutNumber(&inner, 0x80, record.dataType);
  PutNumber(&inner, 0x81, record.flags);
  PutText(&inner, 0x82, record.application);
  PutText(&inner, 0x83, record.objectId);
  PutText(&inner, 0x84, record.label);
  PutText(&inner, 0x85, record.value);
  std::vector<u8> out;
  PutElement(&out, 0x30, inner.data(), inner.size());
  return out;
}

bool PrimeKeyIdFromName(const std::string& name, std::string* id) {
  if (!id) return false;
  if (name.compare(0, kPrefixLength, kPrefixText) == 0 && name.size() >= kPrefixLength) {
    *id = name.substr(kPrefixLength);
    return true;
  }
  if (name.compare(0, kPrefixLength, kPrefixBase64) == 0 && name.size() >= kPrefixLength) {
    const std::string text = name.substr(kPrefixLength);
    // The bare prefix stands for an empty identifier and is answered without decoding.
    if (text.empty()) {
      id->clear();
      return true;
    }
    u8 bytes[kNameChars];
    const int n = Base64DecodeTo(bytes, sizeof bytes, text.data(), static_cast<u32>(text.size()));
    if (n < 0) return false;
    id->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    return true;
  }
  *id = name;
  return true;
}

// Printable identifiers of up to 32 bytes get the plain prefix, those of 33 to 40 bytes stand
// alone, and longer ones fail. An empty identifier counts as printable and gives just the prefix.
bool PrimeNameFromKeyId(const u8* id, u32 length, std::string* name) {
  if (!name || (length && !id)) return false;
  bool printable = true;
  for (u32 i = 0; i < length; ++i) printable = printable && id[i] >= 0x20 && id[i] <= 0x7E;
  if (printable) {
    const std::string text(reinterpret_cast<const char*>(id), length);
    if (length + kPrefixLength <= kNameChars) {
      *name = kPrefixText + text;
      return true;
    }
    if (length <= kNameChars) {
      *name = text;
      return true;
    }
    return false;
  }
  char text[kNameChars + 1];
  const int n = Base64EncodeTo(text, sizeof text, id, length);
  // Base64 turns 3 bytes into 4 characters, so 24 bytes give 32 and just fit with the prefix,
  // while 25 give 36 and fail.
  if (n < 0 || static_cast<u32>(n) + kPrefixLength > kNameChars) return false;
  *name = std::string(kPrefixBase64) + text;
  return true;
}
