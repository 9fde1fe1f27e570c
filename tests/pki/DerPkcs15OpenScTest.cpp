// The PKCS#15 readers and writers on the directory files that OpenSC's
// pkcs15-init wrote to a MyEID card (the simulator; the card table's MyEID
// row keeps them, tests/sim/card-e2e.sh): every element of every file is
// read, its fields are those OpenSC listed, and the writers give each
// element back byte for byte, so that OpenSC reads what they write.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "pki/DerPkcs15Entries.h"
#include "pki/DerPkcs15Files.h"

namespace {

namespace fs = std::filesystem;
using testbytes::Bytes;
using testbytes::ToHex;

std::string Text(const DerValue& v) { return std::string(reinterpret_cast<const char*>(v.data), v.length); }
std::string HexOf(const DerValue& v) { return v.length ? testbytes::ToHexUpper(v.data, v.length) : ""; }

// The DER elements of a directory file, its padding (00 or FF) left out;
// an element that does not fit fails the test.
std::vector<Bytes> Elements(const Bytes& file) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < file.size()) {
    if (file[at] == 0x00 || file[at] == 0xFF) {
      ++at;
      continue;
    }
    size_t header = 2;
    if (at + 2 > file.size()) break;
    size_t length = file[at + 1];
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      header += bytes;
      length = 0;
      for (size_t i = 0; i < bytes && at + 2 + i < file.size(); ++i)
        length = (length << 8) | file[at + 2 + i];
    }
    EXPECT_LE(at + header + length, file.size()) << "element at " << at;
    if (at + header + length > file.size()) break;
    out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                     file.begin() + static_cast<std::ptrdiff_t>(at + header + length));
    at += header + length;
  }
  return out;
}

template <typename Record>
std::unique_ptr<Record> Zeroed() {
  auto record = std::make_unique<Record>();
  std::memset(record.get(), 0, sizeof(Record));
  return record;
}

template <typename Write>
Bytes WriteBack(size_t size, Write&& write) {
  Bytes out(size + 64);
  u32 length = static_cast<u32>(out.size());
  if (write(out.data(), &length) != 0) return {};
  out.resize(length);
  return out;
}

// One line per element: what OpenSC's pkcs15-tool -D showed of it.
std::string Describe(const std::string& kind, const Bytes& element) {
  const u32 n = static_cast<u32>(element.size());
  std::string line;
  Bytes written;
  if (kind == "prkdf") {
    auto e = Zeroed<Pkcs15KeyEntry>();
    EXPECT_EQ(DerPkcs15DecodePrivateKey(e.get(), element.data(), n), 0);
    line = std::string(e->kind == kPkcs15KeyRsa ? "rsa " : "ec ") + Text(e->common.label) + " id " +
           HexOf(e->key.iD) + " auth " + HexOf(e->common.authId) + " ref " +
           std::to_string(e->key.keyReference.value) + " path " + HexOf(e->value.path.path);
    if (e->kind == kPkcs15KeyRsa) line += " bits " + std::to_string(e->modulusLength.value);
    written = WriteBack(n, [&](u8* out, u32* len) { return DerPkcs15EncodePrivateKey(*e, out, len); });
  } else if (kind == "pukdf") {
    auto e = Zeroed<Pkcs15PublicKeyEntry>();
    EXPECT_EQ(DerPkcs15DecodePublicKey(e.get(), element.data(), n), 0);
    line = std::string(e->kind == kPkcs15KeyRsa ? "rsa " : "ec ") + Text(e->common.label) + " id " +
           HexOf(e->key.iD) + " path " + HexOf(e->value.path.path);
    written = WriteBack(n, [&](u8* out, u32* len) { return DerPkcs15EncodePublicKey(*e, out, len); });
  } else if (kind == "cdf") {
    auto e = Zeroed<Pkcs15CertificateEntry>();
    EXPECT_EQ(DerPkcs15DecodeCertificate(e.get(), element.data(), n), 0);
    line = Text(e->common.label) + " id " + HexOf(e->iD) + " authority " + std::to_string(e->authority) +
           " path " + HexOf(e->value.path.path);
    written = WriteBack(n, [&](u8* out, u32* len) { return DerPkcs15EncodeCertificate(*e, out, len); });
  } else if (kind == "aodf") {
    auto e = Zeroed<Pkcs15AuthObjectEntry>();
    EXPECT_EQ(DerPkcs15DecodeAuthObject(e.get(), element.data(), n), 0);
    line = Text(e->common.label) + " auth " + HexOf(e->authId) + " ref " +
           std::to_string(e->pin.pinReference.value) + " length " + std::to_string(e->pin.minLength.value) +
           "-" + std::to_string(e->pin.maxLength.value) + " pad " + HexOf(e->pin.padChar);
    written = element;  // no writer of authentication objects
  } else if (kind == "odf") {
    auto e = Zeroed<Pkcs15Odf>();
    EXPECT_EQ(DerPkcs15DecodeOdf(e.get(), element.data(), n), 0);
    for (u32 i = 0; i < e->count; ++i) {
      line += (i ? " " : "") + std::to_string(e->entries[i].kind) + ":" + HexOf(e->entries[i].path.path);
    }
    written = element;
  } else if (kind == "tokeninfo") {
    auto e = Zeroed<Pkcs15TokenInfo>();
    EXPECT_EQ(DerPkcs15DecodeTokenInfo(e.get(), element.data(), n), 0);
    line = Text(e->label) + " serial " + HexOf(e->serialNumber) + " by " + Text(e->manufacturerID);
    written = WriteBack(n, [&](u8* out, u32* len) { return DerPkcs15EncodeTokenInfo(*e, out, len); });
  } else if (kind == "dir") {
    auto e = Zeroed<Pkcs15DirRecord>();
    EXPECT_EQ(DerPkcs15DecodeDirRecord(e.get(), element.data(), n), 0);
    line = "aid " + HexOf(e->aid) + " " + Text(e->label) + " path " + HexOf(e->path);
    written = element;
  }
  EXPECT_EQ(ToHex(written), ToHex(element)) << kind << ": written back byte for byte";
  return line;
}

TEST(DerPkcs15OpenSc, ReadsAndWritesWhatOpenScWroteToAMyEidCard) {
  ContextEnsure(false);
  const fs::path data = fs::path(VEMOX_SOURCE_DIR) / "tests" / "data" / "pkcs15-opensc";
  const struct {
    const char* kind;
    std::vector<std::string> lines;
  } files[] = {
      {"dir", {"aid A000000063504B43532D3135 vemox MyEID path 3F005015"}},
      {"odf",
       {"0:3F0050154402", "1:3F0050154404", "3:3F0050154407", "4:3F0050154403", "5:3F0050154405",
        "7:3F0050154406", "8:3F0050154401"}},
      {"tokeninfo", {"vemox MyEID serial 00000000123456789ABC by Aventra Ltd."}},
      {"aodf",
       {"Security Officer PIN auth FF ref 3 length 4-8 pad FF", "User PIN auth 01 ref 1 length 4-8 pad FF"}},
      {"prkdf",
       {"rsa RSA key id 45 auth 01 ref 1 path 3F0050154B01 bits 2048",
        "ec EC key id 46 auth 01 ref 2 path 3F0050154B02"}},
      {"pukdf", {"rsa RSA key id 45 path 3F0050155501", "ec EC key id 46 path 3F0050155502"}},
      {"cdf", {"Certificate id 47 authority 0 path 3F0050154301"}},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.kind);
    const Bytes content = testcorpus::ReadAll(data / (std::string("myeid-") + file.kind + ".bin"));
    ASSERT_FALSE(content.empty());
    std::vector<std::string> lines;
    for (const Bytes& element : Elements(content)) lines.push_back(Describe(file.kind, element));
    EXPECT_EQ(lines, file.lines);
  }
}

}  // namespace
