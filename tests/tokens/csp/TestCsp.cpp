// A CryptoAPI service provider of the tests, reached through the advapi32
// stand-in's router like any registered provider. Its key containers lie
// under $VEMOX_ROOT/testcsp (or $VEMOX_TESTCSP_ROOT): "user/" and, for
// CRYPT_MACHINE_KEYSET, "machine/", one folder per container (its name in
// hex) holding "key.pem" (an RSA key-exchange pair made by OpenSSL), "cert"
// (KP_CERTIFICATE) and "pin" (the container's PIN; without one the store's
// "pin" file applies). A PIN accepted at PP_KEYEXCHANGE_PIN opens the
// container's key to the whole process, as a card provider's PIN cache
// does. Each line of the store's file "fail" names an entry point
// ("CPSignHash") that then fails, or "DeleteKeyset" for the deletion of a
// container; TestCspCalls counts every call.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Handle = uintptr_t;
using Bytes = std::vector<unsigned char>;

// C linkage keeps the entry point's plain name, and default visibility exports it even when the
// library is built with hidden symbols, so it can be looked up by name.
#define CSP_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
// Switched adds one before it reads the "fail" file, so a call that is made to fail counts too.
__attribute__((visibility("default"))) unsigned long TestCspCalls = 0;
}

namespace {

// Four bits that count together: CPAcquireContext compares the whole mask, so a flag word with
// just some of them is no verify context.
constexpr unsigned kVerifyContext = 0xF0000000;
constexpr unsigned kNewKeyset = 0x8;
constexpr unsigned kDeleteKeyset = 0x10;
constexpr unsigned kMachineKeyset = 0x20;
constexpr unsigned kCryptFirst = 1;
constexpr unsigned kPpEnumContainers = 2;
constexpr unsigned kPpName = 4;
constexpr unsigned kPpVersion = 5;
constexpr unsigned kPpKeyExchangePin = 32;
constexpr unsigned kKpCertificate = 26;
constexpr unsigned kHpHashVal = 2;
constexpr unsigned kPublicKeyBlob = 6;
constexpr unsigned kAtKeyExchange = 1;
constexpr unsigned kCalgRsaKeyx = 0xA400;

// What a provider handle stands for. FindContext hands out copies, so a change meant to last has
// to be made in the table under the lock.
struct Context {
  std::string folder;  // empty for a context without a container
  std::string keyset;  // the user or machine folder
  bool verify = false;
  // Index of the next container for PP_ENUMCONTAINERS, in the sorted order of Containers.
  unsigned enumAt = 0;
};
struct Key {
  Handle context;
};
// The value stays empty until CPSetHashParam fills it, and CPSignHash refuses an empty one.
struct Hash {
  Handle context;
  unsigned algid;
  Bytes value;
};

// One lock guards the counter, the three tables and the set of opened folders. It is not
// recursive, so the helpers that take it (IsOpened, FindContext, FindKey, Add) must not be called
// while it is held.
struct State {
  std::mutex lock;
  // Shared by contexts, keys and hashes, so a handle of one kind is not also a valid handle of
  // another.
  Handle next = 0x51;
  std::map<Handle, Context> contexts;
  std::map<Handle, Key> keys;
  std::map<Handle, Hash> hashes;
  std::set<std::string> opened;  // container folders whose PIN was given
};
// Allocated once and not destroyed, so a call that arrives while the process is shutting down
// still finds the tables.
State& S() {
  static State* state = new State;
  return *state;
}

// Reads the environment on each call, so a change takes effect at once. VEMOX_TESTCSP_ROOT is used
// as it stands, while VEMOX_ROOT=/r gives "/r/testcsp".
std::string StoreRoot() {
  if (const char* own = std::getenv("VEMOX_TESTCSP_ROOT")) return own;
  const char* root = std::getenv("VEMOX_ROOT");
  return std::string(root ? root : "/tmp") + "/testcsp";
}

// False means that the file could not be opened, and the text is then left as it was. An empty
// file is a success with an empty text.
bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

bool WriteFile(const std::string& path, const void* data, size_t length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  return static_cast<bool>(out);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Whether the tests switched the entry off (or, "DeleteKeyset", the
// deletion of a container alone).
bool Listed(const char* entry) {
  std::string text;
  if (!ReadFile(StoreRoot() + "/fail", &text)) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == entry) return true;
  }
  return false;
}

// Counts the call; true when it is to fail.
bool Switched(const char* entry) {
  ++TestCspCalls;
  return Listed(entry);
}

// Makes a container name usable as a folder name whatever characters it has: "A/b" becomes
// "412f62". The unsigned char keeps bytes above 7F from giving a negative index.
std::string Hex(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses Hex. The keyset folders must hold nothing but names made by Hex, because std::stoi
// throws on a pair it cannot read.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> Containers(const std::string& keyset) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(keyset.c_str())) {
    while (dirent* entry = readdir(dir)) {
      // Skips "." and ".."; no hex name starts with a dot.
      if (entry->d_name[0] != '.') names.push_back(Unhex(entry->d_name));
    }
    closedir(dir);
  }
  // readdir promises no order, but the enumeration goes by index across several calls and needs a
  // stable one.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the known files first, because rmdir succeeds on an empty folder only. A further kind of
// file in a container has to be added to this list.
void RemoveFolder(const std::string& folder) {
  for (const char* file : {"key.pem", "cert", "pin"}) std::remove((folder + "/" + file).c_str());
  rmdir(folder.c_str());
}

// The caller frees the key. Null covers both a missing file and one that does not parse.
EVP_PKEY* LoadKey(const std::string& folder) {
  FILE* file = std::fopen((folder + "/key.pem").c_str(), "r");
  if (!file) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return key;
}

// The container's own file wins even when it is empty; the store's PIN applies when the container
// has no such file.
std::string PinOf(const Context& c) {
  std::string pin;
  if (!c.folder.empty() && ReadFile(c.folder + "/pin", &pin)) return pin;
  if (ReadFile(StoreRoot() + "/pin", &pin)) return pin;
  return std::string();
}

bool IsOpened(const Context& c) {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().opened.count(c.folder) == 1;
}

bool FindContext(Handle prov, Context* context) {
  std::lock_guard<std::mutex> guard(S().lock);
  auto found = S().contexts.find(prov);
  if (found == S().contexts.end()) return false;
  *context = found->second;
  return true;
}

bool FindKey(Handle prov, Handle key, Context* context) {
  std::lock_guard<std::mutex> guard(S().lock);
  auto found = S().keys.find(key);
  // A key handle works only together with the context it was made for.
  if (found == S().keys.end() || found->second.context != prov) return false;
  *context = S().contexts[prov];
  return true;
}

Handle Add(std::map<Handle, Key>& keys, Handle prov) {
  std::lock_guard<std::mutex> guard(S().lock);
  // The table was passed by reference, but it is touched only under the lock.
  const Handle handle = S().next++;
  keys[handle] = Key{prov};
  return handle;
}

// The two-call rule: a null buffer gets the length, a short one fails.
int Answer(const void* value, unsigned length, unsigned char* data, unsigned* size) {
  if (!size) return 0;
  // Version data of 4 bytes as an example: a null buffer returns 1 with size 4, a buffer of 2
  // returns 0 with size 4, and a buffer of 8 is filled and size drops to 4.
  if (data && *size < length) {
    *size = length;
    return 0;
  }
  if (data) std::memcpy(data, value, length);
  *size = length;
  return 1;
}

// Null marks an unsupported algorithm. CPCreateHash refuses those, so later callers can rely on a
// digest for any stored hash.
const EVP_MD* DigestOf(unsigned algid) {
  switch (algid) {
    case 0x8003: return EVP_md5();
    case 0x8004: return EVP_sha1();
    case 0x800C: return EVP_sha256();
    case 0x800D: return EVP_sha384();
    case 0x800E: return EVP_sha512();
    default: return nullptr;
  }
}

// Writes the number lowest byte first, padded with zeros to the width, as CryptoAPI blobs expect:
// 65537 in four bytes is 01 00 01 00. The number has to fit the width.
Bytes BigNumLittle(const BIGNUM* n, int width) {
  Bytes out(static_cast<size_t>(width));
  BN_bn2lebinpad(n, out.data(), width);
  return out;
}

}  // namespace

CSP_EXPORT int CPAcquireContext(Handle* prov, const char* container, unsigned flags, void*) {
  if (Switched("CPAcquireContext") || !prov) return 0;
  const std::string keyset = StoreRoot() + ((flags & kMachineKeyset) ? "/machine" : "/user");
  Context c;
  c.keyset = keyset;
  c.verify = (flags & kVerifyContext) == kVerifyContext;
  const std::string name = container ? container : "";
  // A verify context keeps an empty folder even when a name is given, so the calls that need a
  // container refuse it.
  if (!name.empty() && !c.verify) c.folder = keyset + "/" + Hex(name);
  if (flags & kDeleteKeyset) {
    // Asks Listed rather than Switched, because the call has already been counted on entry.
    if (c.folder.empty() || !Exists(c.folder) || Listed("DeleteKeyset")) return 0;
    RemoveFolder(c.folder);
    std::lock_guard<std::mutex> guard(S().lock);
    // Forgets the PIN as well; otherwise a new container with the same name would start out
    // opened. Deletion hands out no context, so prov is not written.
    S().opened.erase(c.folder);
    return 1;
  }
  if (flags & kNewKeyset) {
    if (c.folder.empty() || Exists(c.folder)) return 0;
    // The results for the two outer folders are ignored since they may exist already. The
    // container's own mkdir decides, and it also fails when an outer folder could not be made.
    mkdir(StoreRoot().c_str(), 0700);
    mkdir(keyset.c_str(), 0700);
    if (mkdir(c.folder.c_str(), 0700) != 0) return 0;
  } else if (!c.folder.empty() && !Exists(c.folder)) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(S().lock);
  *prov = S().next++;
  S().contexts[*prov] = c;
  return 1;
}

CSP_EXPORT int CPReleaseContext(Handle prov, unsigned) {
  if (Switched("CPReleaseContext")) return 0;
  std::lock_guard<std::mutex> guard(S().lock);
  // Removes the context record alone. Opened containers stay open for the rest of the process.
  return S().contexts.erase(prov) == 1 ? 1 : 0;
}

CSP_EXPORT int CPSetProvParam(Handle prov, unsigned param, const unsigned char* data, unsigned) {
  if (Switched("CPSetProvParam")) return 0;
  Context c;
  if (!FindContext(prov, &c) || param != kPpKeyExchangePin || !data) return 0;
  // The comparison takes the file's bytes as they are, so a newline at the end of a "pin" file
  // would make the PIN fail. An empty or missing PIN opens nothing.
  const std::string expected = PinOf(c);
  if (expected.empty() || expected != reinterpret_cast<const char*>(data)) return 0;
  std::lock_guard<std::mutex> guard(S().lock);
  S().opened.insert(c.folder);
  // The store's PIN opens every container that has none of its own.
  if (c.folder.empty()) {
    // This opens the containers present now, in the context's own keyset; one created later needs
    // the PIN again. Containers and Exists take no lock, so they may run while it is held.
    for (const std::string& name : Containers(c.keyset)) {
      const std::string folder = c.keyset + "/" + Hex(name);
      if (!Exists(folder + "/pin")) S().opened.insert(folder);
    }
  }
  return 1;
}

CSP_EXPORT int CPGetProvParam(Handle prov, unsigned param, unsigned char* data, unsigned* length, unsigned flags) {
  if (Switched("CPGetProvParam")) return 0;
  Context c;
  if (!FindContext(prov, &c)) return 0;
  if (param == kPpVersion) {
    const unsigned version = 0x0203;
    return Answer(&version, 4, data, length);
  }
  if (param == kPpName) {
    static const char name[] = "Vemox Test Provider";
    return Answer(name, sizeof name, data, length);
  }
  if (param != kPpEnumContainers) return 0;
  const std::vector<std::string> names = Containers(c.keyset);
  // CRYPT_FIRST starts over at 0; without it the enumeration goes on where this context stopped.
  unsigned at = (flags & kCryptFirst) ? 0 : c.enumAt;
  if (at >= names.size()) return 0;
  // A null buffer gets the size of the longest name with its terminator and does not advance: for
  // "A" and "Card" that is 5. One buffer then serves the whole enumeration.
  if (!data) {
    size_t longest = 0;
    for (const std::string& name : names) longest = std::max(longest, name.size() + 1);
    *length = static_cast<unsigned>(longest);
    return 1;
  }
  // A buffer that is too short leaves the position alone, so the caller can repeat the call for
  // the same name.
  if (!Answer(names[at].c_str(), static_cast<unsigned>(names[at].size() + 1), data, length)) return 0;
  std::lock_guard<std::mutex> guard(S().lock);
  // Written to the table, as c is only a copy.
  S().contexts[prov].enumAt = at + 1;
  return 1;
}

CSP_EXPORT int CPGetUserKey(Handle prov, unsigned spec, Handle* key) {
  if (Switched("CPGetUserKey") || !key) return 0;
  Context c;
  if (!FindContext(prov, &c) || c.folder.empty() || spec != kAtKeyExchange) return 0;
  // Needs the key file but no PIN; the PIN is asked for at signing and decrypting.
  if (!Exists(c.folder + "/key.pem")) return 0;
  *key = Add(S().keys, prov);
  return 1;
}

CSP_EXPORT int CPGenKey(Handle prov, unsigned algid, unsigned flags, Handle* key) {
  if (Switched("CPGenKey") || !key) return 0;
  Context c;
  if (!FindContext(prov, &c) || c.folder.empty() || (algid != kAtKeyExchange && algid != kCalgRsaKeyx)) return 0;
  // The upper 16 bits of the flags carry the key size: 0x04000000 asks for 1024 bits, and zero
  // there means 2048.
  const unsigned bits = (flags >> 16) ? (flags >> 16) : 2048;
  EVP_PKEY* pair = EVP_RSA_gen(bits);
  if (!pair) return 0;
  // Opening for writing replaces a pair that the container already has. The file is written
  // without encryption, which is why LoadKey needs no passphrase.
  FILE* file = std::fopen((c.folder + "/key.pem").c_str(), "w");
  const bool written = file && PEM_write_PrivateKey(file, pair, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (file) std::fclose(file);
  EVP_PKEY_free(pair);
  if (!written) return 0;
  *key = Add(S().keys, prov);
  return 1;
}

CSP_EXPORT int CPDestroyKey(Handle prov, Handle key) {
  if (Switched("CPDestroyKey")) return 0;
  Context c;
  if (!FindKey(prov, key, &c)) return 0;
  std::lock_guard<std::mutex> guard(S().lock);
  // The handle goes, while key.pem stays in the container.
  S().keys.erase(key);
  return 1;
}

CSP_EXPORT int CPSetKeyParam(Handle prov, Handle key, unsigned param, const unsigned char* data, unsigned) {
  if (Switched("CPSetKeyParam")) return 0;
  Context c;
  if (!FindKey(prov, key, &c) || param != kKpCertificate || !data) return 0;
  // The certificate's length is its DER header's.
  if (data[0] != 0x30) return 0;
  // The short form holds the length in one byte: 30 05 means 2 + 5 = 7 bytes in total.
  if ((data[1] & 0x80) == 0) return WriteFile(c.folder + "/cert", data, 2u + data[1]) ? 1 : 0;
  const unsigned count = data[1] & 0x7F;
  if (count == 0 || count > 3) return 0;
  size_t length = 0;
  // In the long form the low bits give the number of length bytes, highest first. 30 82 01 0A has
  // two of them, so the content is 266 bytes and the file 2 + 2 + 266 = 270. The caller's buffer
  // must really hold that many.
  for (unsigned i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
  return WriteFile(c.folder + "/cert", data, 2 + count + length) ? 1 : 0;
}

CSP_EXPORT int CPGetKeyParam(Handle prov, Handle key, unsigned param, unsigned char* data, unsigned* length,
                             unsigned) {
  if (Switched("CPGetKeyParam")) return 0;
  Context c;
  std::string cert;
  if (!FindKey(prov, key, &c) || param != kKpCertificate || !ReadFile(c.folder + "/cert", &cert)) return 0;
  return Answer(cert.data(), static_cast<unsigned>(cert.size()), data, length);
}

CSP_EXPORT int CPExportKey(Handle prov, Handle key, Handle, unsigned type, unsigned, unsigned char* data,
                           unsigned* length) {
  if (Switched("CPExportKey")) return 0;
  Context c;
  if (!FindKey(prov, key, &c) || type != kPublicKeyBlob || !length) return 0;
  EVP_PKEY* pair = LoadKey(c.folder);
  if (!pair) return 0;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Starting from null makes OpenSSL allocate both numbers, so they outlive the pair and are freed
  // at the end; BN_free accepts null if one was not found.
  EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_E, &e);
  const int bits = EVP_PKEY_get_bits(pair);
  EVP_PKEY_free(pair);
  int ok = 0;
  if (n && e) {
    // An eight-byte blob header with the algorithm lowest byte first, then the "RSA1" mark. Bit
    // length, exponent and modulus follow, all little-endian; a 2048-bit key gives 12 + 4 + 4 +
    // 256 = 276 bytes.
    Bytes blob = {kPublicKeyBlob, 2, 0, 0, kCalgRsaKeyx & 0xFF, kCalgRsaKeyx >> 8, 0, 0, 'R', 'S', 'A', '1'};
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    const Bytes exponent = BigNumLittle(e, 4);
    blob.insert(blob.end(), exponent.begin(), exponent.end());
    const Bytes modulus = BigNumLittle(n, bits / 8);
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    ok = Answer(blob.data(), static_cast<unsigned>(blob.size()), data, length);
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

CSP_EXPORT int CPCreateHash(Handle prov, unsigned algid, Handle, unsigned, Handle* hash) {
  if (Switched("CPCreateHash") || !hash) return 0;
  Context c;
  if (!FindContext(prov, &c) || !DigestOf(algid)) return 0;
  std::lock_guard<std::mutex> guard(S().lock);
  *hash = S().next++;
  S().hashes[*hash] = Hash{prov, algid, {}};
  return 1;
}

CSP_EXPORT int CPSetHashParam(Handle prov, Handle hash, unsigned param, const unsigned char* data, unsigned) {
  if (Switched("CPSetHashParam")) return 0;
  std::lock_guard<std::mutex> guard(S().lock);
  auto found = S().hashes.find(hash);
  if (found == S().hashes.end() || found->second.context != prov || param != kHpHashVal || !data) return 0;
  // The caller passes no length, so the algorithm decides how much is read: 32 bytes for SHA-256.
  // CPHashData is refused, which makes this the way a hash gets its value.
  const int size = EVP_MD_get_size(DigestOf(found->second.algid));
  found->second.value.assign(data, data + size);
  return 1;
}

CSP_EXPORT int CPDestroyHash(Handle prov, Handle hash) {
  if (Switched("CPDestroyHash")) return 0;
  std::lock_guard<std::mutex> guard(S().lock);
  auto found = S().hashes.find(hash);
  if (found == S().hashes.end() || found->second.context != prov) return 0;
  S().hashes.erase(found);
  return 1;
}

CSP_EXPORT int CPSignHash(Handle prov, Handle hash, unsigned spec, const char16_t*, unsigned,
                          unsigned char* signature, unsigned* length) {
  if (Switched("CPSignHash") || !length) return 0;
  Context c;
  Hash h;
  {
    // The block ends the lock before FindContext and IsOpened take it again. The hash is copied,
    // so it may be destroyed while the signature is being made.
    std::lock_guard<std::mutex> guard(S().lock);
    auto found = S().hashes.find(hash);
    if (found == S().hashes.end() || found->second.context != prov) return 0;
    h = found->second;
  }
  // The checks come before the size query too, so asking for the length already needs a hash value
  // and an opened container.
  if (!FindContext(prov, &c) || spec != kAtKeyExchange || h.value.empty() || !IsOpened(c)) return 0;
  EVP_PKEY* pair = LoadKey(c.folder);
  if (!pair) return 0;
  const unsigned size = static_cast<unsigned>(EVP_PKEY_get_size(pair));
  int ok = 0;
  if (!signature || *length < size) {
    // Asking with a null buffer succeeds and a short buffer fails, but both learn the size.
    ok = signature ? 0 : 1;
    *length = size;
  } else {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair, nullptr);
    size_t produced = size;
    Bytes out(size);
    // Naming the digest makes OpenSSL wrap the value in the DigestInfo of PKCS#1 and insist on the
    // digest's exact length.
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, DigestOf(h.algid)) == 1 &&
        EVP_PKEY_sign(ctx, out.data(), &produced, h.value.data(), h.value.size()) == 1) {
      // CryptoAPI hands signatures out little-endian.
      std::reverse_copy(out.begin(), out.begin() + static_cast<long>(produced), signature);
      *length = static_cast<unsigned>(produced);
      ok = 1;
    }
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(pair);
  return ok;
}

CSP_EXPORT int CPDecrypt(Handle prov, Handle key, Handle, int final, unsigned, unsigned char* data,
                         unsigned* length) {
  // Data arriving in several parts is not supported, so final has to be set.
  if (Switched("CPDecrypt") || !data || !length || !final) return 0;
  Context c;
  if (!FindKey(prov, key, &c) || !IsOpened(c)) return 0;
  EVP_PKEY* pair = LoadKey(c.folder);
  if (!pair) return 0;
  Bytes in(data, data + *length);
  // CryptoAPI passes the ciphertext little-endian, while OpenSSL reads it highest byte first.
  std::reverse(in.begin(), in.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair, nullptr);
  Bytes out(in.size());
  size_t produced = out.size();
  int ok = 0;
  if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, out.data(), &produced, in.data(), in.size()) == 1) {
    // The plain text replaces the ciphertext in the caller's buffer. It fits because PKCS#1
    // padding makes it shorter than the block, and unlike the input it is not reversed.
    std::memcpy(data, out.data(), produced);
    *length = static_cast<unsigned>(produced);
    ok = 1;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pair);
  return ok;
}

// Defines an entry point that can be found by name but always fails. Switched is called for its
// count alone; its answer makes no difference here.
#define CSP_REFUSE(name, ...)         \
  CSP_EXPORT int name(__VA_ARGS__) {  \
    Switched(#name);                  \
    return 0;                         \
  }
CSP_REFUSE(CPImportKey, Handle, const unsigned char*, unsigned, Handle, unsigned, Handle*)
CSP_REFUSE(CPDeriveKey, Handle, unsigned, Handle, unsigned, Handle*)
CSP_REFUSE(CPDuplicateKey, Handle, Handle, unsigned*, unsigned, Handle*)
CSP_REFUSE(CPGenRandom, Handle, unsigned, unsigned char*)
CSP_REFUSE(CPGetHashParam, Handle, Handle, unsigned, unsigned char*, unsigned*, unsigned)
CSP_REFUSE(CPHashData, Handle, Handle, const unsigned char*, unsigned, unsigned)
CSP_REFUSE(CPVerifySignature, Handle, Handle, const unsigned char*, unsigned, Handle, const char16_t*, unsigned)
CSP_REFUSE(CPEncrypt, Handle, Handle, Handle, int, unsigned, unsigned char*, unsigned*, unsigned)
