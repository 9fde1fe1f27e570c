// The card file system and key containers of vemox.so's minidriver as
// Windows' smart-card base CSP sees them, on the simulated PIV card (and
// an IDPrime MD card, which makes and takes keys under the user PIN) behind
// pcscd: vemox-md-harness processes read and write the files and make
// containers; pkcs11-tool and OpenSSL, through the same library, show the
// token's objects they stand for.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/FileBytes.h"
#include "common/RunProgram.h"
#include "pcsc/MiniDriverPivSupport.h"
#include "tokens/SmartCardGuid.h"
#ifdef VEMOX_IDPRIME_SIM
#include "sim/IdPrimeSim.h"
#endif

namespace {

using Bytes = std::vector<u8>;

constexpr char kOk[] = "rv 00000000";
constexpr u32 kKeyManagementObject = 0x5FC10B;

Bytes FromHex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

void PutTlv(Bytes* out, u8 tag, const Bytes& value) {
  out->push_back(tag);
  const size_t n = value.size();
  if (n < 0x80) {
    out->push_back(static_cast<u8>(n));
  } else if (n < 0x100) {
    out->insert(out->end(), {0x81, static_cast<u8>(n)});
  } else {
    out->insert(out->end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out->insert(out->end(), value.begin(), value.end());
}

Bytes Der(X509* cert) {
  u8* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// A certificate for the public key of `model`, signed by a key of its own,
// with the smart-card logon usage when asked.
Bytes CertificateFor(const Bytes& model, const char* subject, bool logon) {
  const u8* p = model.data();
  X509* source = d2i_X509(nullptr, &p, static_cast<long>(model.size()));
  EVP_PKEY* signer = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 77);
  X509_gmtime_adj(X509_getm_notBefore(cert), -7200);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>(subject), -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, name);
  X509_NAME_free(name);
  X509_set_pubkey(cert, X509_get0_pubkey(source));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const char* usages[] = {"critical,digitalSignature,keyEncipherment", logon ? "1.3.6.1.4.1.311.20.2.2" : nullptr};
  const int nids[] = {NID_key_usage, NID_ext_key_usage};
  for (int i = 0; i < 2; ++i) {
    if (!usages[i]) continue;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nids[i], usages[i]);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, signer, EVP_sha256());
  Bytes der = Der(cert);
  X509_free(cert);
  X509_free(source);
  EVP_PKEY_free(signer);
  return der;
}

// The container name of a certificate: its thumbprint's first 32 digits as
// a GUID text.
std::string GuidName(const Bytes& der) {
  u8 digest[20];
  unsigned length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
  std::string text = Hex(Bytes(digest, digest + 16));
  for (size_t at : {20, 16, 12, 8}) text.insert(at, "-");
  return text;
}

struct MapRecord {
  std::string name;
  u8 flags;
  u16 signatureBits;
  u16 exchangeBits;
};

std::vector<MapRecord> ParseMap(const Bytes& map) {
  std::vector<MapRecord> records;
  for (size_t at = 0; at + 86 <= map.size(); at += 86) {
    MapRecord r{};
    for (size_t i = 0; i < 80 && map[at + i]; i += 2) r.name += static_cast<char>(map[at + i]);
    r.flags = map[at + 80];
    r.signatureBits = static_cast<u16>(map[at + 82] | map[at + 83] << 8);
    r.exchangeBits = static_cast<u16>(map[at + 84] | map[at + 85] << 8);
    records.push_back(r);
  }
  return records;
}

// A CryptoAPI PRIVATEKEYBLOB ("RSA2") of an OpenSSL RSA key.
Bytes RsaPrivateBlob(EVP_PKEY* key, u32 bits) {
  const auto part = [key](const char* name, size_t size) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    Bytes out(size, 0);
    BN_bn2lebinpad(value, out.data(), static_cast<int>(size));
    BN_free(value);
    return out;
  };
  Bytes blob = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '2'};
  for (u32 v : {bits, 65537u}) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<u8>(v >> (8 * i)));
  }
  const size_t whole = bits / 8;
  const size_t half = bits / 16;
  for (const auto& [name, size] : std::vector<std::pair<const char*, size_t>>{
           {OSSL_PKEY_PARAM_RSA_N, whole},
           {OSSL_PKEY_PARAM_RSA_FACTOR1, half},
           {OSSL_PKEY_PARAM_RSA_FACTOR2, half},
           {OSSL_PKEY_PARAM_RSA_EXPONENT1, half},
           {OSSL_PKEY_PARAM_RSA_EXPONENT2, half},
           {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half},
           {OSSL_PKEY_PARAM_RSA_D, whole}}) {
    const Bytes value = part(name, size);
    blob.insert(blob.end(), value.begin(), value.end());
  }
  return blob;
}

class MiniDriverFiles : public MiniDriverPiv {
 protected:
  // The simulated card's key-management certificate is replaced by one
  // with the logon usage, on the same key, before the card goes in. A key
  // reference may stay free for new keys; a YubiKey takes imported keys.
  void SetUp() override { Insert(0, false); }

  void Insert(u8 freeReference, bool yubiKey) {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    sim_ = std::make_unique<PivSim>(yubiKey ? PivSim::YubiKeyAtr() : PivSim::PivAtr());
    certs_ = Path("certs");
    mkdir(certs_.c_str(), 0700);
    ASSERT_TRUE(ProvisionPivSim(sim_.get(), certs_, freeReference));
    logon_ = CertificateFor(ReadBytes(certs_ + "/9d.der"), "logon user", true);
    Bytes content;
    PutTlv(&content, 0x70, logon_);
    PutTlv(&content, 0x71, {0x00});
    PutTlv(&content, 0xFE, {});
    sim_->SetObject(kKeyManagementObject, content);
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    ASSERT_NO_FATAL_FAILURE(WaitForEmptyReader(reader_.Name()));
    client_ = std::make_unique<VpcdClient>(sim_.get(), reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    WriteConfig("");
  }

  std::unique_ptr<HarnessProcess> Start() {
    auto process = std::make_unique<HarnessProcess>(reader_.Name());
    EXPECT_TRUE(process->Started());
    EXPECT_EQ(process->Send("connect 0"), "ok");
    EXPECT_EQ(process->Send("acquire 0").substr(0, 11), kOk);
    return process;
  }

  // The content CardReadFile hands out, or the answer when it fails.
  static Bytes Read(HarnessProcess* h, const std::string& directory, const std::string& file, std::string* answer) {
    const std::string line = h->Send("read 0 " + directory + " " + file);
    if (answer) *answer = line.substr(0, 11);
    const size_t last = line.rfind(' ');
    return line.rfind(kOk, 0) == 0 && last != std::string::npos ? FromHex(line.substr(last + 1)) : Bytes();
  }

  static std::vector<std::string> Names(const std::string& answer) {
    std::vector<std::string> names;
    const size_t at = answer.find("names ");
    std::stringstream list(at == std::string::npos ? "" : answer.substr(at + 6));
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    return names;
  }

  // The token's serial number as pkcs11-tool lists it for the slot.
  std::string Serial() {
    const std::string listing = Tool({"-L"}, true);
    size_t at = listing.find(reader_.Name());
    at = at == std::string::npos ? at : listing.find("serial num", at);
    if (at == std::string::npos) return "";
    std::string serial = listing.substr(listing.find(':', at) + 1);
    serial = serial.substr(serial.find_first_not_of(' '));
    return serial.substr(0, serial.find_first_of(" \n"));
  }

  // Every certificate of the token by pkcs11-tool: DER by identifier.
  std::map<std::string, Bytes> TokenCertificates() {
    std::map<std::string, Bytes> found;
    std::stringstream list(Tool({"--list-objects", "--type", "cert"}));
    for (std::string line; std::getline(list, line);) {
      const size_t at = line.find("ID:");
      if (at == std::string::npos) continue;
      std::string id = line.substr(at + 3);
      id.erase(0, id.find_first_not_of(' '));
      id.erase(id.find_last_not_of(" \r") + 1);
      const std::string path = Path("cert-" + id + ".der");
      Tool({"--read-object", "--type", "cert", "--id", id, "--output-file", path});
      found[id] = ReadBytes(path);
    }
    return found;
  }

  std::unique_ptr<PivSim> sim_;
  std::string certs_;
  Bytes logon_;
};

// The PIV authentication key reference is free for a new key.
class MiniDriverContainers : public MiniDriverFiles {
 protected:
  void SetUp() override { Insert(0x9A, false); }
};


TEST_F(MiniDriverFiles, TheDefaultFilesAndTheMapShowTheCardsCertificates) {
  auto h = Start();
  std::string answer;
  // The card identifier from the token's serial number text.
  const std::string serial = Serial();
  ASSERT_FALSE(serial.empty());
  u8 guid[16];
  ASSERT_TRUE(SmartCardGuidFromText(serial.c_str(), guid, 16));
  // The token's label shows the last 16 digits of the serial number that
  // the identifier holds in full.
  const Bytes cardid = Read(h.get(), "-", "cardid", &answer);
  ASSERT_EQ(cardid.size(), 16u);
  EXPECT_EQ(Bytes(cardid.begin() + 8, cardid.end()), Bytes(guid + 8, guid + 16)) << serial;
  EXPECT_EQ(Read(h.get(), "-", "cardcf", &answer).size(), 6u);
  EXPECT_EQ(Read(h.get(), "-", "cardapps", &answer), (Bytes{'m', 's', 'c', 'p', 0, 0, 0, 0}));
  EXPECT_EQ(Names(h->Send("enum 0 -")), (std::vector<std::string>{"cardid", "cardcf", "cardapps"}));

  // One record and one certificate file per certificate of the card, each
  // file what pkcs11-tool reads from the token.
  const std::map<std::string, Bytes> token = TokenCertificates();
  ASSERT_GE(token.size(), 4u);
  std::map<std::string, Bytes> byName;
  for (const auto& [id, der] : token) byName[GuidName(der)] = der;
  const std::vector<MapRecord> records = ParseMap(Read(h.get(), "MSCP", "CMAPFILE", &answer));
  ASSERT_EQ(answer, kOk);
  const std::vector<std::string> files = Names(h->Send("enum 0 mscp"));
  u32 defaults = 0;
  std::set<std::string> served;
  for (size_t n = 0; n < records.size(); ++n) {
    SCOPED_TRACE(records[n].name);
    ASSERT_EQ(byName.count(records[n].name), 1u);
    const Bytes& der = byName[records[n].name];
    const bool isLogon = der == logon_;
    EXPECT_EQ(records[n].flags, isLogon ? 3 : 1);
    defaults += (records[n].flags & 2) != 0;
    const bool signature = records[n].signatureBits != 0;
    EXPECT_NE(signature, records[n].exchangeBits != 0);
    char file[8];
    std::snprintf(file, sizeof file, "k%cc%02u", signature ? 's' : 'x', static_cast<u32>(n));
    EXPECT_EQ(std::count(files.begin(), files.end(), std::string(file)), 1) << file;
    EXPECT_EQ(Read(h.get(), "mscp", file, &answer), der) << file;
    served.insert(records[n].name);
    // A certificate file lives on the token: its own size is 0.
    EXPECT_EQ(h->Send("fileinfo 0 mscp " + std::string(file)), std::string(kOk) + " size 0 access 1");
  }
  EXPECT_EQ(served.size(), token.size());
  EXPECT_EQ(defaults, 1u);
  EXPECT_EQ(files.back(), "cmapfile");
  EXPECT_EQ(files.size(), records.size() + 1);
  EXPECT_EQ(h->Send("delete 0").substr(0, 11), kOk);
  EXPECT_EQ(h->Send("live"), "live 0");
}

TEST_F(MiniDriverFiles, NamesAccessAndSizesAreCheckedAsTables) {
  auto h = Start();
  const std::string invalid = "rv 80100004";
  const std::string refused = "rv 8010006A";
  struct Case {
    std::string command;
    std::string answer;
  };
  // Nobody logged in.
  const Case anonymous[] = {
      {"createfile 0 - newfile 10 1", refused},
      {"createfile 0 mscp kxc09 0 1", refused},
      {"mkdir 0 newdir 1", refused},
      {"write 0 - cardcf 000102030405", refused},
      {"write 0 mscp cmapfile 00", refused},
      {"deletefile 0 - cardapps", refused},
      {"rmdir 0 mscp", refused},
      {"createfile 0 - abcdefghi 10 1", invalid},
      {"createfile 0 - a?b 10 1", invalid},
      {"createfile 0 - a|b 10 1", invalid},
      {"createfile 0 - newfile 10 4", invalid},
      {"createfile 0 - newfile 10 7", invalid},
      {"createfile 0 - newfile 16385 1", invalid},
      {"createfile 0 - mscp 0 1", "rv 00000050"},
      {"createfile 0 - CARDID 0 1", "rv 00000050"},
      {"createfile 0 nodir newfile 0 1", "rv 80100023"},
      {"mkdir 0 abcdefghi 1", invalid},
      {"mkdir 0 a?b 1", invalid},
      {"mkdir 0 newdir 3", invalid},
      {"mkdir 0 MSCP 1", "rv 00000050"},
      {"read 0 - nofile", "rv 80100024"},
      {"read 0 nodir nofile", "rv 80100023"},
      {"read 0 mscp kxc77", "rv 80100024"},
      {"rmdir 0 nodir", "rv 80100023"},
      {"enum 0 nodir", "rv 80100023"},
      {"enum 0 abcdefghi", invalid},
      {"fileinfo 0 - cardid", std::string(kOk) + " size 16 access 3"},
  };
  for (const Case& c : anonymous) EXPECT_EQ(h->Send(c.command).substr(0, c.answer.size()), c.answer) << c.command;
  EXPECT_GE(h->Count("MD - No user logged on"), 7);

  // The user: the limit of a file's content, and what the card cannot keep.
  ASSERT_EQ(h->Send("login 0 123456"), kOk);
  const Case user[] = {
      {"write 0 - cardcf " + std::string(2 * 16385, 'A'), "rv 80100028"},
      {"write 0 - cardcf " + std::string(2 * 16384, 'A'), kOk},
      {"read 0 - cardcf", std::string(kOk) + " len 16384"},
      {"deletefile 0 - cardid", refused},
      {"rmdir 0 mscp", "rv 00000091"},
      {"createfile 0 mscp kxc09 0 1", kOk},
      {"fileinfo 0 mscp kxc09", std::string(kOk) + " size 0 access 1"},
      {"deletefile 0 mscp kxc09", kOk},
      // A file with content that the card cannot keep is not shown either.
      {"createfile 0 - newfile 10 1", "rv 80100006"},
      {"fileinfo 0 - newfile", "rv 80100024"},
  };
  for (const Case& c : user) EXPECT_EQ(h->Send(c.command).substr(0, c.answer.size()), c.answer) << c.command.substr(0, 40);
  EXPECT_GE(h->Count("MD - Failed to write public virtual file system"), 1);
  EXPECT_EQ(h->Send("delete 0").substr(0, 11), kOk);
  EXPECT_EQ(h->Send("live"), "live 0");
}

// The PIV card makes and takes keys only under its management key, which
// the minidriver's user does not hold: the card refuses every new key, and
// the container the new key was to replace stays as it was.
TEST_F(MiniDriverContainers, AKeyTheCardRefusesLeavesTheOldContainerWhole) {
  auto h = Start();
  const std::string keys = Tool({"--login", "--pin", "123456", "--list-objects", "--type", "privkey"});
  ASSERT_NE(keys.find("ID:"), std::string::npos) << keys;
  EXPECT_EQ(h->Send("container 0 6 1 1 2048"), "rv 8010006A");
  ASSERT_EQ(h->Send("login 0 123456"), kOk);
  const std::string info = h->Send("coninfo 0 0");
  ASSERT_EQ(info.substr(0, 11), kOk);
  const std::vector<std::string> files = Names(h->Send("enum 0 mscp"));
  ASSERT_FALSE(files.empty());
  std::string answer;
  const Bytes certificate = Read(h.get(), "mscp", files.front(), &answer);
  ASSERT_FALSE(certificate.empty());
  struct Case {
    std::string command;
    std::string answer;
  };
  const Case cases[] = {
      {"container 0 6 1 9 2048", "rv 80100004"},  // no such key spec
      {"container 0 6 3 1 2048", "rv 80100004"},  // neither generation nor import
      {"container 0 6 1 1 2048", "rv 80100004"},  // the card refuses
      {"container 0 0 1 1 2048", "rv 80100004"},  // the card refuses a replacement
      {"container 0 0 1 2 2048", "rv 80100004"},
  };
  for (const Case& c : cases) EXPECT_EQ(h->Send(c.command), c.answer) << c.command;
  EXPECT_GE(h->Count("MD - Failed to generate key"), 3);
  EXPECT_EQ(h->Count("MD - Container already exist, will de deleted"), 2);
  EXPECT_EQ(h->Send("coninfo 0 0"), info);
  EXPECT_EQ(h->Send("coninfo 0 6").substr(0, 11), "rv 80100030");
  EXPECT_EQ(Read(h.get(), "mscp", files.front(), &answer), certificate);
  EXPECT_EQ(Tool({"--login", "--pin", "123456", "--list-objects", "--type", "privkey"}), keys);

  // Key data whose magic is a public key's is no key to import.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  Bytes blob = RsaPrivateBlob(key, 1024);
  EVP_PKEY_free(key);
  blob[11] = '1';
  const std::string path = Path("key.blob");
  WriteBytes(path, blob);
  EXPECT_EQ(h->Send("container 0 6 2 1 1024 " + path), "rv 80100004");
  EXPECT_EQ(h->Count("MD - Bad key data"), 1);
  EXPECT_EQ(h->Send("delete 0").substr(0, 11), kOk);
  EXPECT_EQ(h->Send("live"), "live 0");
}

// The PIV card writes certificates only under its management key: the
// minidriver's user gets a refusal and the file stays as it was, while
// pkcs11-tool, as the card's security officer, writes a certificate that a
// minidriver process running beside it picks up at its next call.
TEST_F(MiniDriverFiles, ACertificateWrittenByAnotherProcessIsServedAfterAReload) {
  auto h = Start();
  ASSERT_EQ(h->Send("login 0 123456"), kOk);
  const std::vector<std::string> files = Names(h->Send("enum 0 mscp"));
  ASSERT_FALSE(files.empty());
  std::string answer;
  const std::string file = files.front();
  const Bytes old = Read(h.get(), "mscp", file, &answer);
  ASSERT_FALSE(old.empty());
  const Bytes written = CertificateFor(old, "written by another process", false);
  const std::string path = Path("written.der");
  WriteBytes(path, written);
  EXPECT_EQ(h->Send("writefrom 0 mscp " + file + " " + path), "rv 80100028");
  EXPECT_EQ(h->Count("MD - Write pkcs11 certificate ... FAILED"), 1);
  EXPECT_EQ(Read(h.get(), "mscp", file, &answer), old);
  // Data that is no plain certificate would stay the content of its own
  // file, which this card cannot keep: the old certificate stays.
  EXPECT_EQ(h->Send("write 0 mscp " + file + " 0102030405"), "rv 80100028");
  EXPECT_EQ(h->Count("MD - Writing bad certificate data, kept as the file's content"), 1);
  EXPECT_EQ(Read(h.get(), "mscp", file, &answer), old);

  std::string id;
  for (const auto& [each, der] : TokenCertificates()) {
    if (der == old) id = each;
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(h->Count("MD - Reload virtual file system"), 0);
  const std::string officer = "0x010203040506070801020304050607080102030405060708";
  Tool({"--login", "--login-type", "so", "--so-pin", officer, "--write-object", path, "--type", "cert", "--id", id});
  bool onToken = false;
  for (const auto& [each, der] : TokenCertificates()) onToken = onToken || der == written;
  ASSERT_TRUE(onToken);
  // The listing makes no freshness check; the next read does.
  EXPECT_EQ(Read(h.get(), "-", "cardapps", &answer).size(), 8u);
  EXPECT_EQ(h->Count("MD - Reload virtual file system"), 1);
  bool served = false;
  for (const std::string& name : Names(h->Send("enum 0 mscp"))) {
    if (name != "cmapfile") served = served || Read(h.get(), "mscp", name, &answer) == written;
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(h->Count("MD - Reload virtual file system"), 1);
  EXPECT_EQ(h->Send("delete 0").substr(0, 11), kOk);
  EXPECT_EQ(h->Send("live"), "live 0");
}

#ifdef VEMOX_IDPRIME_SIM
// A fresh IDPrime MD card, which makes and takes keys under the user PIN.
class MiniDriverIdPrime : public MiniDriverFiles {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    idPrime_ = std::make_unique<IdPrimeSim>(IdPrimeSim::MdAtr());
    idPrime_->SetPin(0x11, "123456", "87654321");
    idPrime_->SetPin(0x83, "123456", "87654321");
    Bytes master;
    for (u8 i = 0; i < 16; ++i) master.push_back(static_cast<u8>(0x40 + i));
    idPrime_->SetMasterKey(master);
    idPrime_->SetChaining(true);
    idPrime_->InstallMinidriver();
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    ASSERT_NO_FATAL_FAILURE(WaitForEmptyReader(reader_.Name()));
    client_ = std::make_unique<VpcdClient>(idPrime_.get(), reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    // The card's secure messaging takes the simulator's test master key.
    WriteConfig("[SmartCard Keys]\n1=clear," + Hex(master) + " " + Hex(IdPrimeSim::MdAtr()) + "\n");
  }

  // The identifiers of the token's private keys.
  std::set<std::string> KeyIds() {
    std::set<std::string> ids;
    std::stringstream list(Tool({"--login", "--pin", "123456", "--list-objects", "--type", "privkey"}));
    for (std::string line; std::getline(list, line);) {
      const size_t at = line.find("ID:");
      if (at == std::string::npos) continue;
      std::string id = line.substr(at + 3);
      id.erase(0, id.find_first_not_of(' '));
      id.erase(id.find_last_not_of(" \r") + 1);
      ids.insert(id);
    }
    return ids;
  }

  // The one identifier of `after` that `before` lacks.
  static std::string Added(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::vector<std::string> added;
    for (const std::string& id : after) {
      if (!before.count(id)) added.push_back(id);
    }
    return added.size() == 1 ? added.front() : "";
  }

  // Whether pkcs11-tool's signature with the key `id` verifies under `key`.
  bool SignsFor(const std::string& id, EVP_PKEY* key) {
    const std::string data = Path("data.bin");
    const std::string signature = Path("signature.bin");
    const Bytes message = {'m', 'i', 'n', 'i', 'd', 'r', 'i', 'v', 'e', 'r'};
    WriteBytes(data, message);
    unlink(signature.c_str());
    Tool({"--login", "--pin", "123456", "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", id, "--input-file", data,
          "--output-file", signature});
    const Bytes sig = ReadBytes(signature);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = !sig.empty() && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  std::unique_ptr<IdPrimeSim> idPrime_;
};

// A private file's content lives only in the user's private object: a
// process whose user is logged in reads it after a reload, and a store
// after the reload keeps it on the card.
TEST_F(MiniDriverIdPrime, APrivateFileKeepsItsContentAcrossReloadsAndProcesses) {
  auto h = Start();
  ASSERT_EQ(h->Send("login 0 123456"), kOk);
  std::string answer;
  ASSERT_EQ(h->Send("createfile 0 - secret 4 5"), kOk);
  ASSERT_EQ(h->Send("write 0 - secret 0A0B0C0D"), kOk);
  EXPECT_EQ(Read(h.get(), "-", "secret", &answer), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  const auto onToken = [this]() {
    const std::string path = Path("private.bin");
    unlink(path.c_str());
    Tool({"--login", "--pin", "123456", "--read-object", "--type", "data", "--label",
          "Smart Card Minidriver VFS (user)", "--output-file", path});
    const Bytes value = ReadBytes(path);
    const Bytes wanted = {0x04, 0x04, 0x0A, 0x0B, 0x0C, 0x0D};
    return std::search(value.begin(), value.end(), wanted.begin(), wanted.end()) != value.end();
  };
  EXPECT_TRUE(onToken());

  auto second = Start();
  ASSERT_EQ(second->Send("login 0 123456"), kOk);
  EXPECT_EQ(Read(second.get(), "-", "secret", &answer), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  ASSERT_EQ(second->Send("createfile 0 - other 2 1"), kOk);
  EXPECT_EQ(Read(h.get(), "-", "secret", &answer), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(h->Count("MD - Reload virtual file system"), 1);
  ASSERT_EQ(h->Send("createfile 0 - more 1 1"), kOk);
  EXPECT_TRUE(onToken());
  EXPECT_EQ(Read(second.get(), "-", "secret", &answer), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  for (HarnessProcess* p : {h.get(), second.get()}) {
    EXPECT_EQ(p->Send("delete 0").substr(0, 11), kOk);
    EXPECT_EQ(p->Send("live"), "live 0");
  }
}

// With the map kept on the card ("IgnoreFileCMap" 0) a map the caller
// writes is what this process and a second one read, also after a reload;
// a process's own changes make it reload nothing, another's make it reload
// once.
TEST_F(MiniDriverIdPrime, AWrittenMapStaysForThisAndAnotherProcess) {
  WriteConfig("[SmartCard Keys]\n1=clear,404142434445464748494A4B4C4D4E4F " + Hex(IdPrimeSim::MdAtr()) +
              "\n[MiniDriver]\nIgnoreFileCMap=0\n");
  auto h = Start();
  ASSERT_EQ(h->Send("login 0 123456"), kOk);
  std::string answer;
  ASSERT_EQ(Read(h.get(), "mscp", "cmapfile", &answer), Bytes());
  ASSERT_EQ(answer, kOk);
  // Record 0 empty, record 1 a valid exchange container: the stored file
  // system outgrows the size its object was made with.
  Bytes map(2 * 86, 0);
  const std::string name = "11111111-2222-3333-4444-555555555555";
  for (size_t i = 0; i < name.size(); ++i) map[86 + 2 * i] = static_cast<u8>(name[i]);
  map[86 + 80] = 1;
  map[86 + 85] = 0x08;
  ASSERT_EQ(h->Send("write 0 mscp cmapfile " + Hex(map)), kOk);
  ASSERT_EQ(h->Send("createfile 0 - first 3 1"), kOk);
  EXPECT_EQ(Read(h.get(), "mscp", "cmapfile", &answer), map);
  EXPECT_EQ(Read(h.get(), "-", "first", &answer), Bytes(3, 0));
  EXPECT_EQ(h->Count("MD - Reload virtual file system"), 0);

  auto second = Start();
  EXPECT_EQ(Read(second.get(), "mscp", "cmapfile", &answer), map);
  ASSERT_EQ(second->Send("login 0 123456"), kOk);
  ASSERT_EQ(second->Send("createfile 0 - second 5 1"), kOk);
  EXPECT_EQ(Read(second.get(), "-", "first", &answer), Bytes(3, 0));
  EXPECT_EQ(second->Count("MD - Reload virtual file system"), 0);

  EXPECT_EQ(Read(h.get(), "mscp", "cmapfile", &answer), map);
  EXPECT_EQ(h->Count("MD - Reload virtual file system"), 1);
  EXPECT_EQ(Read(h.get(), "-", "second", &answer), Bytes(5, 0));
  EXPECT_EQ(h->Count("MD - Reload virtual file system"), 1);
  for (HarnessProcess* p : {h.get(), second.get()}) {
    EXPECT_EQ(p->Send("delete 0").substr(0, 11), kOk);
    EXPECT_EQ(p->Send("live"), "live 0");
  }
}

// A new container gets a generated RSA-2048 key, another one a key that
// OpenSSL made and wrote as a CryptoAPI private key blob: both are the
// token's keys under an identifier of their own, and both sign.
TEST_F(MiniDriverIdPrime, ContainersGenerateAndImportRsaKeysUnderTheUserPin) {
  // In diagnostic mode the public key blobs go to the dump beside the trace.
  const std::string traceFolder = Path("trace");
  mkdir(traceFolder.c_str(), 0700);
  WriteConfig("[SmartCard Keys]\n1=clear,404142434445464748494A4B4C4D4E4F " + Hex(IdPrimeSim::MdAtr()) +
              "\n[General]\nDiagnosticMode=1\n[Trace]\nPath=" + traceFolder + "/md.log\n");
  auto h = Start();
  ASSERT_EQ(h->Send("login 0 123456"), kOk);
  std::set<std::string> before = KeyIds();

  ASSERT_EQ(h->Send("container 0 1 1 1 2048"), kOk);
  EXPECT_EQ(h->Send("coninfo 0 1"), std::string(kOk) + " sig 0 kex 276");
  std::string dumped;
  for (const auto& entry : std::filesystem::directory_iterator(traceFolder)) {
    if (entry.path().filename().string().rfind("~", 0) == 0) dumped += OsTestRoot::ReadText(entry.path().string());
  }
  const size_t at = dumped.find("<keyx.bin=");
  ASSERT_NE(at, std::string::npos) << dumped.substr(0, 200);
  // A PUBLICKEYBLOB of an exchange key: 06 02 00 00 00 A4 00 00 "RSA1", in
  // base64.
  EXPECT_EQ(dumped.substr(dumped.find_first_not_of(" \r\n", at + 10), 16), "BgIAAACkAABSU0Ex");
  std::set<std::string> after = KeyIds();
  const std::string generated = Added(before, after);
  ASSERT_FALSE(generated.empty()) << Tool({"--login", "--pin", "123456", "--list-objects"});
  const std::string listed = Tool({"--login", "--pin", "123456", "--list-objects", "--type", "privkey", "--id", generated});
  EXPECT_NE(listed.find("Private Key Object; RSA"), std::string::npos) << listed;
  const std::string publicPath = Path("generated.pub");
  Tool({"--read-object", "--type", "pubkey", "--id", generated, "--output-file", publicPath});
  const Bytes spki = ReadBytes(publicPath);
  const u8* p = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> generatedKey(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
  ASSERT_NE(generatedKey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(generatedKey.get()), 2048);
  EXPECT_TRUE(SignsFor(generated, generatedKey.get()));

  // The blob as OpenSSL's own command line writes it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(EVP_RSA_gen(2048), EVP_PKEY_free);
  EVP_PKEY* key = owned.get();
  const std::string pem = Path("import.pem");
  const std::string blob = Path("import.blob");
  FILE* out = fopen(pem.c_str(), "w");
  ASSERT_NE(out, nullptr);
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(out);
  RunProgram({"/usr/bin/openssl", "rsa", "-in", pem, "-outform", "MSBLOB", "-out", blob});
  const Bytes blobBytes = ReadBytes(blob);
  ASSERT_GT(blobBytes.size(), 12u);
  ASSERT_EQ(std::string(blobBytes.begin() + 8, blobBytes.begin() + 12), "RSA2");
  EXPECT_EQ(blobBytes, RsaPrivateBlob(key, 2048));
  before = after;
  ASSERT_EQ(h->Send("container 0 2 2 1 2048 " + blob), kOk);
  EXPECT_EQ(h->Send("coninfo 0 2"), std::string(kOk) + " sig 0 kex 276");
  after = KeyIds();
  const std::string imported = Added(before, after);
  ASSERT_FALSE(imported.empty()) << Tool({"--login", "--pin", "123456", "--list-objects"});
  EXPECT_TRUE(SignsFor(imported, key));

  EXPECT_EQ(h->Send("delete 0").substr(0, 11), kOk);
  EXPECT_EQ(h->Send("live"), "live 0");
}
#endif

}  // namespace
