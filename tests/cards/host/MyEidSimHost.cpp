// vemox-myeid-sim: the MyEID simulator (MyEidSim) behind one virtual reader
// of the test pcscd, driven from standard input (the commands of SimHost,
// and these of the card's own). The card starts blank, as a MyEID card
// leaves the factory.
//
//   vemox-myeid-sim [--port PORT] [--fineid FOLDER [--pin PIN] [--puk PUK]]
//
// --fineid makes it a FINEID version 3 card issued with the PKCS#15 files
// of FOLDER (NAME.bin) and a P-256 key (see MyEidSimIssueFineid).
//   activated               "ok yes" or "ok no": the applet is operational
//   tries REF               "ok N": the remaining tries of PIN reference REF
//   dump DIR                writes every transparent file to DIR, named by
//                           its path of file ids in hex (3F0050154401.bin)
//   key PATH                "ok yes" or "ok no": the key file at PATH (hex
//                           ids below the MF) holds a key
//   rewrite PATH KIND       reads every element of the directory file at
//                           PATH with the library's PKCS#15 reader of KIND
//                           (prkdf, pukdf, cdf, tokeninfo) and puts back what
//                           its writer makes of them; "ok N" elements
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pki/DerPkcs15Entries.h"
#include "pki/DerPkcs15Files.h"
#include "sim/MyEidSim.h"
#include "sim/MyEidSimFineid.h"
#include "sim/SimHost.h"

namespace {

std::vector<u16> ParsePath(const std::string& hex) {
  std::vector<u16> path;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
    path.push_back(static_cast<u16>(std::strtoul(hex.substr(i, 4).c_str(), nullptr, 16)));
  }
  return path;
}

bool Dump(MyEidSim& card, const SimFile* file, const std::string& name, const std::string& folder,
          int* count) {
  for (const auto& child : file->children) {
    char id[8];
    std::snprintf(id, sizeof id, "%04X", child->id);
    const std::string childName = name + id;
    if (child->dedicated) {
      if (!Dump(card, child.get(), childName, folder, count)) return false;
      continue;
    }
    if (card.HasKey(ParsePath(childName.substr(4)))) continue;
    std::ofstream out(folder + "/" + childName + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(child->content.data()),
              static_cast<std::streamsize>(child->content.size()));
    if (!out) return false;
    ++*count;
  }
  return true;
}

template <typename Record>
std::unique_ptr<Record> Zeroed() {
  auto record = std::make_unique<Record>();
  std::memset(record.get(), 0, sizeof(Record));
  return record;
}

// One element read and written again; false when either side refuses it.
bool Rewrite(const std::string& kind, const u8* element, u32 length, std::vector<u8>* out) {
  std::vector<u8> written(length + 256);
  u32 n = static_cast<u32>(written.size());
  int rv = -1;
  if (kind == "prkdf") {
    auto e = Zeroed<Pkcs15KeyEntry>();
    if (DerPkcs15DecodePrivateKey(e.get(), element, length) == 0)
      rv = DerPkcs15EncodePrivateKey(*e, written.data(), &n);
  } else if (kind == "pukdf") {
    auto e = Zeroed<Pkcs15PublicKeyEntry>();
    if (DerPkcs15DecodePublicKey(e.get(), element, length) == 0)
      rv = DerPkcs15EncodePublicKey(*e, written.data(), &n);
  } else if (kind == "cdf") {
    auto e = Zeroed<Pkcs15CertificateEntry>();
    if (DerPkcs15DecodeCertificate(e.get(), element, length) == 0) {
      rv = DerPkcs15EncodeCertificate(*e, written.data(), &n);
    }
  } else if (kind == "tokeninfo") {
    auto e = Zeroed<Pkcs15TokenInfo>();
    if (DerPkcs15DecodeTokenInfo(e.get(), element, length) == 0)
      rv = DerPkcs15EncodeTokenInfo(*e, written.data(), &n);
  }
  if (rv != 0) return false;
  out->insert(out->end(), written.begin(), written.begin() + n);
  return true;
}

// The file's elements rewritten, its padding kept; -1 on an element that
// cannot be read or written, or when the result no longer fits.
int RewriteFile(const std::string& kind, std::vector<u8>* content) {
  std::vector<u8> out;
  int count = 0;
  size_t at = 0;
  const std::vector<u8>& in = *content;
  while (at < in.size() && in[at] != 0x00 && in[at] != 0xFF) {
    if (at + 2 > in.size()) return -1;
    size_t header = 2;
    size_t length = in[at + 1];
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      if (bytes > 2 || at + 2 + bytes > in.size()) return -1;
      header += bytes;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | in[at + 2 + i];
    }
    if (at + header + length > in.size()) return -1;
    if (!Rewrite(kind, in.data() + at, static_cast<u32>(header + length), &out)) return -1;
    at += header + length;
    ++count;
  }
  if (out.size() > in.size()) return -1;
  out.resize(in.size(), 0x00);
  *content = std::move(out);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  SimHost::Options options;
  std::string fineid;
  if (!SimHost::ParseOptions(argc, argv, {}, &options, [&](const std::string& name, const char* value) {
        if (name != "--fineid" || !value) return false;
        fineid = value;
        return true;
      })) {
    return 2;
  }
  MyEidSim card(fineid.empty() ? MyEidSim::Mode::MyEid : MyEidSim::Mode::FineidV3);
  const auto read = [&fineid](const std::string& name) {
    std::ifstream in(fineid + "/" + name + ".bin", std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  if (!fineid.empty() && !MyEidSimIssueFineid(&card, read, options.pin, options.puk)) {
    std::printf("error the card could not be made\n");
    return 1;
  }
  SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
    std::string argument;
    words >> argument;
    if (command == "activated") {
      *reply = card.Activated() ? "ok yes" : "ok no";
    } else if (command == "tries") {
      *reply =
          "ok " + std::to_string(card.PinTries(static_cast<u8>(std::strtoul(argument.c_str(), nullptr, 10))));
    } else if (command == "key") {
      *reply = card.HasKey(ParsePath(argument)) ? "ok yes" : "ok no";
    } else if (command == "rewrite") {
      std::string kind;
      words >> kind;
      SimFile* file = card.Files().Find(ParsePath(argument));
      const int count = file && !file->dedicated ? RewriteFile(kind, &file->content) : -1;
      *reply = count < 0 ? "error the file could not be rewritten" : "ok " + std::to_string(count);
    } else if (command == "dump") {
      int count = 0;
      if (argument.empty() || !Dump(card, card.Files().Find({}), "3F00", argument, &count)) {
        *reply = "error the files could not be written";
      } else {
        *reply = "ok " + std::to_string(count);
      }
    } else {
      return false;
    }
    return true;
  });
  return host.Run(options.port);
}
