// The PKCS#15 readers and writers against an independent codec (pyasn1,
// tests/pki/pkcs15_reference.py) over realistic files it made: the reader's
// fields and the writer's bytes of every file are dumped, and the script
// decodes them and compares field by field in both directions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/CorpusReplay.h"
#include "common/DerWriter.h"
#include "common/RunProgram.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "pki/DerPkcs15Entries.h"
#include "pki/DerPkcs15Files.h"

namespace {

namespace fs = std::filesystem;
using testbytes::Bytes;

// ---- Fields in the script's names and forms --------------------------------

std::string Hex(const DerValue& v) { return v.length ? testbytes::ToHex(v.data, v.length) : ""; }

std::string Bits(const DerValue& v) {
  std::string text;
  for (u32 i = 0; i < v.length * 8; ++i) {
    if (v.data[i / 8] & (0x80 >> (i % 8))) text += (text.empty() ? "" : ",") + std::to_string(i);
  }
  return text.empty() ? "-" : text;
}

std::string PathText(const Pkcs15Path& p) {
  std::string text = Hex(p.path);
  if (p.index.present) text += ";i=" + std::to_string(p.index.value);
  if (p.length.present) text += ";l=" + std::to_string(p.length.value);
  return text;
}

bool HasPath(const Pkcs15Path& p) { return p.path.length || p.index.present || p.length.present; }

template <typename Node>
std::string Condition(const Node& node);

std::string Leaf(const Pkcs15ConditionLeaf& leaf) { return "id:" + Hex(leaf.authId); }
std::string Condition(const Pkcs15ConditionLeaf& leaf) { return Leaf(leaf); }

template <typename Node>
std::string Condition(const Node& node) {
  switch (node.kind) {
    case kPkcs15ConditionAuthId:
      return "id:" + Hex(node.authId);
    case kPkcs15ConditionAlways:
      return "always";
    case kPkcs15ConditionNot:
      return "not(" + Condition(node.negated) + ")";
    default: {
      std::string text = node.kind == kPkcs15ConditionAnd ? "and(" : "or(";
      for (u32 i = 0; i < node.count; ++i) text += (i ? "," : "") + Condition(node.nodes[i]);
      return text + ")";
    }
  }
}

std::string RulesText(const Pkcs15AccessRules& rules) {
  std::string text;
  for (u32 i = 0; i < rules.count; ++i) {
    text += (i ? "|" : "") + Bits(rules.rules[i].accessMode) + "=" + Condition(rules.rules[i].condition);
  }
  return text;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

void Put(Fields& f, const char* key, const DerValue& v) {
  if (v.length) f.emplace_back(key, Hex(v));
}
void Put(Fields& f, const char* key, const DerUInt32& v) {
  if (v.present) f.emplace_back(key, std::to_string(v.value));
}

void CommonFields(Fields& f, const Pkcs15CommonObject& c) {
  Put(f, "label", c.label);
  if (c.flags.length) f.emplace_back("flags", Bits(c.flags));
  Put(f, "authId", c.authId);
  Put(f, "userConsent", c.userConsent);
  if (c.accessControlRules.length) {
    auto rules = std::make_unique<Pkcs15AccessRules>();
    std::memset(rules.get(), 0, sizeof *rules);
    EXPECT_EQ(DerPkcs15DecodeAccessRules(rules.get(), c.accessControlRules.data, c.accessControlRules.length),
              0);
    f.emplace_back("accessControlRules", RulesText(*rules));
  }
}

std::string KeyInfoElement(const Pkcs15KeyInfo& info) {
  const Bytes bytes(info.bytes.data, info.bytes.data + info.bytes.length);
  const Bytes inner = info.kind == kPkcs15KeyInfoReference ? derwriter::Tlv(0x04, bytes) : bytes;
  return testbytes::ToHex(derwriter::Tlv(info.tag ? info.tag : 0x30, inner));
}

template <typename Entry>
void KeyFields(Fields& f, const Entry& e) {
  f.emplace_back("kind", std::to_string(e.kind));
  CommonFields(f, e.common);
  f.emplace_back("iD", Hex(e.key.iD));
  f.emplace_back("usage", Bits(e.key.usage));
  f.emplace_back("native", std::to_string(e.key.native));
  if (e.key.accessFlags.length) f.emplace_back("accessFlags", Bits(e.key.accessFlags));
  Put(f, "keyReference", e.key.keyReference);
  Put(f, "startDate", e.key.startDate);
  Put(f, "endDate", e.key.endDate);
  Put(f, "algReference", e.key.algReference);
  Put(f, "subjectName", e.subjectName);
  f.emplace_back("value", PathText(e.value.path));
  Put(f, "modulusLength", e.modulusLength);
  if (e.keyInfo.kind != kPkcs15KeyInfoNone) f.emplace_back("keyInfo", KeyInfoElement(e.keyInfo));
}

// ---- One file: read, dump, write back ------------------------------------------

struct Result {
  Fields fields;
  Bytes written;
  int writeResult = -100;
};

template <typename Record>
std::unique_ptr<Record> Zeroed() {
  auto record = std::make_unique<Record>();
  std::memset(record.get(), 0, sizeof(Record));
  return record;
}

template <typename Write>
void WriteBack(Result& r, size_t inputSize, Write&& write) {
  r.written.resize(inputSize + 64);
  u32 length = static_cast<u32>(r.written.size());
  r.writeResult = write(r.written.data(), &length);
  r.written.resize(r.writeResult == 0 ? length : 0);
}

Result Process(const std::string& kind, const Bytes& in) {
  Result r;
  Fields& f = r.fields;
  const u32 n = static_cast<u32>(in.size());
  if (kind == "prkey") {
    auto e = Zeroed<Pkcs15KeyEntry>();
    EXPECT_EQ(DerPkcs15DecodePrivateKey(e.get(), in.data(), n), 0);
    KeyFields(f, *e);
    Put(f, "keyIdentifiers", e->keyIdentifiers);
    WriteBack(r, in.size(), [&](u8* out, u32* len) { return DerPkcs15EncodePrivateKey(*e, out, len); });
  } else if (kind == "pubkey") {
    auto e = Zeroed<Pkcs15PublicKeyEntry>();
    EXPECT_EQ(DerPkcs15DecodePublicKey(e.get(), in.data(), n), 0);
    KeyFields(f, *e);
    WriteBack(r, in.size(), [&](u8* out, u32* len) { return DerPkcs15EncodePublicKey(*e, out, len); });
  } else if (kind == "skey") {
    auto e = Zeroed<Pkcs15SecretKeyEntry>();
    EXPECT_EQ(DerPkcs15DecodeSecretKey(e.get(), in.data(), n), 0);
    f.emplace_back("kind", std::to_string(e->kind));
    CommonFields(f, e->common);
    f.emplace_back("iD", Hex(e->key.iD));
    f.emplace_back("usage", Bits(e->key.usage));
    if (e->key.accessFlags.length) f.emplace_back("accessFlags", Bits(e->key.accessFlags));
    Put(f, "keyReference", e->key.keyReference);
    Put(f, "keyLen", e->keyLen);
    f.emplace_back("value", PathText(e->value.path));
  } else if (kind == "cert") {
    auto e = Zeroed<Pkcs15CertificateEntry>();
    EXPECT_EQ(DerPkcs15DecodeCertificate(e.get(), in.data(), n), 0);
    CommonFields(f, e->common);
    f.emplace_back("iD", Hex(e->iD));
    f.emplace_back("authority", std::to_string(e->authority));
    Put(f, "identifier", e->identifier);
    f.emplace_back("value", PathText(e->value.path));
    Put(f, "subject", e->subject);
    Put(f, "issuer", e->issuer);
    Put(f, "serialNumber", e->serialNumber);
    WriteBack(r, in.size(), [&](u8* out, u32* len) { return DerPkcs15EncodeCertificate(*e, out, len); });
  } else if (kind == "data") {
    auto e = Zeroed<Pkcs15DataObjectEntry>();
    EXPECT_EQ(DerPkcs15DecodeDataObject(e.get(), in.data(), n), 0);
    f.emplace_back("kind", std::to_string(e->kind));
    CommonFields(f, e->common);
    Put(f, "applicationName", e->applicationName);
    if (e->applicationOID.length) f.emplace_back("applicationOID", e->applicationOID.text);
    if (e->id.length) f.emplace_back("id", e->id.text);
    f.emplace_back("value", PathText(e->value.path));
    WriteBack(r, in.size(), [&](u8* out, u32* len) { return DerPkcs15EncodeDataObject(e.get(), out, len); });
  } else if (kind == "pin") {
    auto e = Zeroed<Pkcs15AuthObjectEntry>();
    EXPECT_EQ(DerPkcs15DecodeAuthObject(e.get(), in.data(), n), 0);
    CommonFields(f, e->common);
    f.emplace_back("authId", Hex(e->authId));
    f.emplace_back("pinFlags", Bits(e->pin.pinFlags));
    f.emplace_back("pinType", std::to_string(e->pin.pinType.value));
    f.emplace_back("minLength", std::to_string(e->pin.minLength.value));
    f.emplace_back("storedLength", std::to_string(e->pin.storedLength.value));
    f.emplace_back("pinReference", std::to_string(e->pin.pinReference.value));
    Put(f, "maxLength", e->pin.maxLength);
    Put(f, "padChar", e->pin.padChar);
    Put(f, "lastPinChange", e->pin.lastPinChange);
    if (HasPath(e->pin.path)) f.emplace_back("path", PathText(e->pin.path));
  } else if (kind == "tokeninfo") {
    auto e = Zeroed<Pkcs15TokenInfo>();
    EXPECT_EQ(DerPkcs15DecodeTokenInfo(e.get(), in.data(), n), 0);
    Put(f, "version", e->version);
    Put(f, "serialNumber", e->serialNumber);
    Put(f, "manufacturerID", e->manufacturerID);
    Put(f, "label", e->label);
    Put(f, "issuerId", e->issuerId);
    Put(f, "holderId", e->holderId);
    Put(f, "preferredLanguage", e->preferredLanguage);
    Put(f, "description", e->description);
    f.emplace_back("tokenFlags", Bits(e->tokenFlags));
    Put(f, "seInfo", e->seInfo);
    Put(f, "recordInfo", e->recordInfo);
    Put(f, "supportedAlgorithms", e->supportedAlgorithms);
    if (e->lastUpdate.kind == kPkcs15LastUpdateReferenced) {
      f.emplace_back("lastUpdate", "path:" + PathText(e->lastUpdate.path));
    } else if (e->lastUpdate.time.length) {
      f.emplace_back("lastUpdate", "time:" + Hex(e->lastUpdate.time));
    }
    WriteBack(r, in.size(), [&](u8* out, u32* len) { return DerPkcs15EncodeTokenInfo(*e, out, len); });
  } else if (kind == "dir") {
    auto e = Zeroed<Pkcs15DirRecord>();
    EXPECT_EQ(DerPkcs15DecodeDirRecord(e.get(), in.data(), n), 0);
    Put(f, "aid", e->aid);
    Put(f, "label", e->label);
    Put(f, "path", e->path);
    if (e->ddo.oid.length) f.emplace_back("ddo.oid", e->ddo.oid.text);
    if (HasPath(e->ddo.odfPath)) f.emplace_back("ddo.odfPath", PathText(e->ddo.odfPath));
    if (HasPath(e->ddo.tokenInfoPath)) f.emplace_back("ddo.tokenInfoPath", PathText(e->ddo.tokenInfoPath));
    if (HasPath(e->ddo.unusedPath)) f.emplace_back("ddo.unusedPath", PathText(e->ddo.unusedPath));
  } else if (kind == "unused") {
    auto e = Zeroed<Pkcs15UnusedSpace>();
    EXPECT_EQ(DerPkcs15DecodeUnusedSpace(e.get(), in.data(), n), 0);
    f.emplace_back("path", PathText(e->path));
    Put(f, "authId", e->authId);
    if (e->accessControlRules.count) f.emplace_back("accessControlRules", RulesText(e->accessControlRules));
    WriteBack(r, in.size(), [&](u8* out, u32* len) { return DerPkcs15EncodeUnusedSpace(*e, out, len); });
  } else if (kind == "odf") {
    auto e = Zeroed<Pkcs15Odf>();
    EXPECT_EQ(DerPkcs15DecodeOdf(e.get(), in.data(), n), 0);
    for (u32 i = 0; i < e->count; ++i) {
      const Pkcs15OdfEntry& entry = e->entries[i];
      f.emplace_back(
          "entry." + std::to_string(i),
          std::to_string(entry.kind) + (entry.form == kPkcs15OdfFormPath ? " path " + PathText(entry.path)
                                                                         : " objects " + Hex(entry.objects)));
    }
    f.emplace_back("count", std::to_string(e->count));
  } else {
    ADD_FAILURE() << "no reader for " << kind;
  }
  return r;
}

std::string Folder() {
  const char* base = std::getenv("VEMOX_TEST_TMP");
  const std::string parent = base && base[0] ? base : "/tmp";
  fs::create_directories(parent);
  std::string pattern = parent + "/pkcs15-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : "";
}

TEST(DerPkcs15Reference, AgreesWithAnIndependentCodec) {
  ContextEnsure(false);
  const fs::path data = fs::path(VEMOX_SOURCE_DIR) / "tests" / "data" / "pkcs15";
  const std::string dump = Folder();
  ASSERT_FALSE(dump.empty());
  size_t files = 0;
  for (const auto& item : fs::directory_iterator(data)) {
    const std::string file = item.path().filename().string();
    if (item.path().extension() != ".der") continue;
    SCOPED_TRACE(file);
    ++files;
    const Bytes input = testcorpus::ReadAll(item.path());
    const std::string kind = file.substr(0, file.find('-'));
    const Result r = Process(kind, input);
    std::ofstream fields(dump + "/" + file + ".fields");
    for (const auto& [key, value] : r.fields) fields << key << " " << value << "\n";
    if (r.writeResult == -100) continue;  // no writer for the kind
    if (file.find("readonly") != std::string::npos) {
      EXPECT_EQ(r.writeResult, -1) << "and/or conditions can't be written";
      continue;
    }
    ASSERT_EQ(r.writeResult, 0);
    EXPECT_EQ(testbytes::ToHex(r.written), testbytes::ToHex(input)) << "written back byte-exact";
    std::ofstream out(dump + "/" + file + ".out", std::ios::binary);
    out.write(reinterpret_cast<const char*>(r.written.data()),
              static_cast<std::streamsize>(r.written.size()));
  }
  EXPECT_GT(files, 20u);
  const std::string script = std::string(VEMOX_SOURCE_DIR) + "/tests/pki/pkcs15_reference.py";
  const std::string printed = RunProgram({"/usr/bin/env", "python3", script, "check", data.string(), dump});
  // A failing check exits non-zero, so its findings come from its report.
  const Bytes report = testcorpus::ReadAll(dump + "/report.txt");
  EXPECT_NE(printed.find(" 0 problems"), std::string::npos)
      << (report.empty() ? std::string("no report: the check needs python3 with pyasn1")
                         : std::string(report.begin(), report.end()));
  fs::remove_all(dump);
}

}  // namespace
