// The crypt32 stand-in: certificate stores, contexts, properties, the
// certificate signature check and data protection.
#include "platform/CertStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "core/Memory.h"
#include "crypto/Random.h"
#include "crypto/Rsa.h"
#include "crypto/SoftDigest.h"
#include "pki/Der.h"
#include "platform/Advapi32.h"
#include "platform/DataProtection.h"
#include "platform/PlatformKey.h"
#include "platform/PlatformLibrary.h"
#include "platform/PlatformText.h"
#include "platform/ProviderRouter.h"
#include "system/OsError.h"
#include "system/OsFolder.h"

namespace {

constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorAccessDenied = 5;
constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorOutOfMemory = 14;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorMoreData = 234;
// The number of 100-nanosecond ticks from the start of 1601, where Windows file times begin, to
// the start of 1970, where Unix time begins. ParseTime scales seconds to ticks and adds this, so
// Unix second 0 becomes exactly this value.
constexpr u64 kFileTimeOf1970 = 116444736000000000ull;

// Keeps C++ exceptions from leaving the exported functions: whatever body throws becomes the
// out-of-memory error and the given failure value. Unwinding has finished before the error is set,
// so locks and buffers held by body are already released and cannot overwrite it.
template <typename R, typename F>
R Guarded(R failure, F&& body) {
  try {
    return body();
  } catch (...) {
    OsSetLastError(kErrorOutOfMemory);
    return failure;
  }
}

// Lets a failing branch set the last error and produce its result in a single return statement.
// The one-argument form below suits the functions whose failure value is 0.
template <typename R>
R Fail(u32 code, R value) {
  OsSetLastError(code);
  return value;
}
i32 Fail(u32 code) { return Fail<i32>(code, 0); }

// Writes two lower-case digits a byte, so 0a ff becomes "0aff". Store entries use this text as
// file name and as identity, so a change of case would stop new hashes from matching the files
// already on disk.
std::string Hex(const u8* data, u32 length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (u32 i = 0; i < length; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Accepts either case and fails on an odd length or a foreign character; out may then hold the
// bytes read so far. Empty text succeeds with no bytes, which lets a property with an empty value
// survive a round trip through its file.
bool FromHex(const std::string& text, std::vector<u8>* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<u8>(hi * 16 + lo));
  }
  return true;
}

// ---- DER walking ----

struct Tlv {
  // A view of one element: the pointers lead into the buffer that was parsed and are good only as
  // long as that buffer is. A null start marks an element that was not there, which is how
  // VerifySigner recognises a signer without signed attributes.
  u8 tag = 0;
  const u8* start = nullptr;  // the whole element
  u32 total = 0;
  const u8* content = nullptr;
  u32 length = 0;
};

// The next element of a definite-length run; false at the end or on error.
bool Next(const u8** p, u32* remaining, Tlv* out) {
  // Both the end of the run and a malformed element give false. The cursor moves only on success,
  // so a caller that must tell them apart looks at remaining: 0 means a proper end, anything else
  // means bytes that could not be read.
  if (*remaining == 0) return false;
  const u8* content = nullptr;
  u32 length = 0, header = 0;
  if (DerGetValue(*p, *remaining, &content, &length, &header) != kDerOk) return false;
  // The sum is taken in 64 bits because it could wrap in 32: a header of 6 with a length of
  // 0xFFFFFFFF would come out as 5 and seem to fit. A length byte of 0x80 announces the indefinite
  // form, which has no stated end.
  if (u64{header} + length > *remaining || (*p)[1] == 0x80) return false;
  *out = {(*p)[0], *p, header + length, content, length};
  *p += out->total;
  *remaining -= out->total;
  return true;
}

// Succeeds only if the buffer is exactly one element with the wanted tag. The bytes 30 00 pass for
// tag 0x30, while 30 00 00 fail because one byte is left over.
bool Element(const u8* data, u32 length, u8 tag, Tlv* out) {
  u32 remaining = length;
  return Next(&data, &remaining, out) && out->tag == tag && remaining == 0;
}

bool OidText(const Tlv& oid, std::string* text) {
  char buffer[kDerOidTextSize];
  if (oid.tag != 0x06 || DerOidToText(oid.start, oid.total, buffer, sizeof buffer) != kDerOk) return false;
  *text = buffer;
  return true;
}

// Tells the two ASN.1 time forms apart by tag and exact length. The short form has a two-digit
// year split at 50, so "491231235959Z" falls in 2049 and "500101000000Z" in 1950; the long form
// carries four digits. Forms without seconds, with fractions or with a zone offset fail on the
// length or the final Z.
bool ParseTime(const Tlv& t, WinFileTimeRecord* out) {
  std::string s(reinterpret_cast<const char*>(t.content), t.length);
  int year = 0;
  size_t at = 0;
  if (t.tag == 0x17 && s.size() == 13) {
    year = std::atoi(s.substr(0, 2).c_str());
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (t.tag == 0x18 && s.size() == 15) {
    year = std::atoi(s.substr(0, 4).c_str());
    at = 4;
  } else {
    return false;
  }
  if (s.back() != 'Z') return false;
  // atoi would take blanks and signs and stop quietly at a letter, so every character before the Z
  // has to be a digit before the fields are converted.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = std::atoi(s.substr(at, 2).c_str()) - 1;
  parts.tm_mday = std::atoi(s.substr(at + 2, 2).c_str());
  parts.tm_hour = std::atoi(s.substr(at + 4, 2).c_str());
  parts.tm_min = std::atoi(s.substr(at + 6, 2).c_str());
  parts.tm_sec = std::atoi(s.substr(at + 8, 2).c_str());
  i64 seconds = timegm(&parts);
  // Dates before 1970 give negative seconds. The unsigned arithmetic wraps and the addition wraps
  // it back: the start of 1950 is -631152000 seconds and ends as 110133216000000000 ticks.
  u64 ft = static_cast<u64>(seconds) * 10000000ull + kFileTimeOf1970;
  out->dwLowDateTime = static_cast<u32>(ft);
  out->dwHighDateTime = static_cast<u32>(ft >> 32);
  return true;
}

// The parts of a certificate, as views into its encoding.
struct Parsed {
  // The elements are views and depend on the encoding staying in place; the OID texts and the two
  // times are copies. tbs is kept whole, header included, because those are the bytes the
  // certificate's signature covers.
  Tlv tbs, signatureAlgorithm, signature;
  // The number as encoded, which is one less than the usual name of the version: a v3 certificate
  // holds 2. It stays 0 when the field is absent, which means v1.
  u32 version = 0;
  Tlv serial, tbsAlgorithm, issuer, validity, subject, spki, spkiAlgorithm, publicKey;
  std::string signatureOid, keyOid;
  WinFileTimeRecord notBefore{}, notAfter{};
};

// Walks the outer SEQUENCE into its three parts, which must fill it completely, then goes through
// the signed part field by field. On failure out is partly filled and must not be used. It checks
// structure only; the signature is the business of VerifyRsa.
bool ParseCertificate(const u8* der, u32 length, Parsed* out) {
  Tlv certificate;
  if (!der || !Element(der, length, 0x30, &certificate)) return false;
  const u8* p = certificate.content;
  u32 n = certificate.length;
  if (!Next(&p, &n, &out->tbs) || out->tbs.tag != 0x30 || !Next(&p, &n, &out->signatureAlgorithm) ||
      out->signatureAlgorithm.tag != 0x30 || !Next(&p, &n, &out->signature) || out->signature.tag != 0x03 ||
      n != 0 || out->signature.length < 1) {
    return false;
  }
  const u8* q = out->tbs.content;
  u32 m = out->tbs.length;
  Tlv field;
  if (!Next(&q, &m, &field)) return false;
  // The version is optional and wrapped in a [0] tag. When it is missing, the element just read is
  // already the serial number, so another one is fetched only inside this branch.
  if (field.tag == 0xA0) {
    Tlv version;
    if (!Element(field.content, field.length, 0x02, &version) || version.length != 1) return false;
    out->version = version.content[0];
    if (!Next(&q, &m, &field)) return false;
  }
  out->serial = field;
  Tlv oid, time1, time2;
  // These fields have a fixed order, and the short-circuit evaluation reads them in that order, so
  // the conditions cannot be rearranged. Whatever follows the public key, such as extensions, is
  // left unread and does not fail the certificate.
  if (out->serial.tag != 0x02 || out->serial.length == 0 || !Next(&q, &m, &out->tbsAlgorithm) ||
      out->tbsAlgorithm.tag != 0x30 || !Next(&q, &m, &out->issuer) || out->issuer.tag != 0x30 ||
      !Next(&q, &m, &out->validity) || out->validity.tag != 0x30 || !Next(&q, &m, &out->subject) ||
      out->subject.tag != 0x30 || !Next(&q, &m, &out->spki) || out->spki.tag != 0x30) {
    return false;
  }
  const u8* v = out->validity.content;
  u32 vn = out->validity.length;
  if (!Next(&v, &vn, &time1) || !Next(&v, &vn, &time2) || vn != 0 || !ParseTime(time1, &out->notBefore) ||
      !ParseTime(time2, &out->notAfter)) {
    return false;
  }
  const u8* s = out->spki.content;
  u32 sn = out->spki.length;
  // The first content byte of a bit string counts its unused bits. Requiring at least one byte
  // here is what lets MakeContext read content[0] and subtract 1 from the length without going
  // below zero.
  if (!Next(&s, &sn, &out->spkiAlgorithm) || out->spkiAlgorithm.tag != 0x30 ||
      !Next(&s, &sn, &out->publicKey) || out->publicKey.tag != 0x03 || out->publicKey.length < 1 || sn != 0) {
    return false;
  }
  const u8* a = out->spkiAlgorithm.content;
  u32 an = out->spkiAlgorithm.length;
  // The OID is the first element of an algorithm identifier. Parameters behind it are not looked
  // at, so both a NULL and missing parameters are accepted.
  if (!Next(&a, &an, &oid) || !OidText(oid, &out->keyOid)) return false;
  a = out->signatureAlgorithm.content;
  an = out->signatureAlgorithm.length;
  return Next(&a, &an, &oid) && OidText(oid, &out->signatureOid);
}

// The values of the attributes of a name, joined by ", ".
std::string NameValues(const Tlv& name) {
  // A name is a sequence of sets of pairs of OID and value, and one level of loop handles each.
  // Values are taken byte for byte whatever their string type, in encoded order: a common name
  // "host" followed by an organisation "Lab" gives "host, Lab". A pair without a value is skipped.
  std::string out;
  const u8* p = name.content;
  u32 n = name.length;
  Tlv set;
  while (Next(&p, &n, &set)) {
    const u8* q = set.content;
    u32 m = set.length;
    Tlv pair;
    while (Next(&q, &m, &pair)) {
      const u8* r = pair.content;
      u32 k = pair.length;
      Tlv oid, value;
      if (!Next(&r, &k, &oid) || !Next(&r, &k, &value)) continue;
      if (!out.empty()) out += ", ";
      out.append(reinterpret_cast<const char*>(value.content), value.length);
    }
  }
  return out;
}

// Folds the ASCII letters alone, so accented letters in UTF-8 have to match exactly. An empty
// needle is found in any text, including an empty one.
bool ContainsNoCase(const std::string& haystack, const std::string& needle) {
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// ---- files ----

bool ReadFile(const std::string& path, std::vector<u8>* out) {
  // An empty file is a success with no bytes. When reading breaks off, the result is false
  // although out already holds the first chunks, so callers must go by the return value.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  u8 chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Writes to a temporary file in the same folder and renames it over the target. The rename
// replaces the name in one step, so a reader sees either the old content or the new, and a failure
// before it leaves the old file untouched.
bool WriteFileAtomic(const std::string& path, const std::vector<u8>& data) {
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // A user's store is the user's alone; the machine's every user reads.
  bool ok = fchmod(fd, OsIsUserStatePath(path.c_str()) ? 0600 : 0644) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The calls stand to the left of "&& ok" so that they run even after a failed write; otherwise
  // the descriptor would stay open. The data is flushed before the rename, so that the new name is
  // not given to a file whose content is still unwritten.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

using Properties = std::map<u32, std::vector<u8>>;

// One line for each property, the decimal id and the value in hex: id 11 with the bytes 41 42
// becomes "11=4142". Hex keeps line breaks out of the values, which ParseProperties needs because
// it splits at them.
std::vector<u8> FormatProperties(const Properties& props) {
  std::string text;
  for (const auto& [id, value] : props)
    text += std::to_string(id) + "=" + Hex(value.data(), static_cast<u32>(value.size())) + "\n";
  return std::vector<u8>(text.begin(), text.end());
}

// Unreadable lines are left out rather than failing the certificate.
Properties ParseProperties(const std::vector<u8>& data) {
  Properties props;
  std::string text(data.begin(), data.end());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t eq = line.find('=');
    std::vector<u8> value;
    // The first non-digit must be the '=' itself, so the id is purely decimal, and nine digits at
    // most keep it below the 32-bit limit. When an id occurs twice, the later line wins.
    if (eq != std::string::npos && eq > 0 && eq < 10 && line.find_first_not_of("0123456789") == eq &&
        FromHex(line.substr(eq + 1), &value)) {
      props[static_cast<u32>(std::strtoul(line.substr(0, eq).c_str(), nullptr, 10))] = value;
    }
    start = end + 1;
  }
  return props;
}

// ---- stores and contexts ----

constexpr u32 kStoreMagic = 0x43535431;    // "CST1"
// Stores and contexts share one set of live handles, so the set alone cannot tell them apart. Find
// compares this value and thereby refuses a store handle passed where a certificate is expected,
// and the other way round.
constexpr u32 kContextMagic = 0x43435831;  // "CCX1"

struct Entry {
  // In a system store the key is the hash, since the files are listed by name. In a memory store
  // it is a 20-digit running number, so certificates are enumerated in the order they were added.
  std::string key;   // the enumeration order
  std::string hash;  // SHA-1 hex
  std::vector<u8> der;
  Properties props;
};

struct StoreObject {
  // Serves both kinds of store. A memory store keeps its certificates in entries; a system store
  // leaves entries empty and reads its folder anew on each access. The lock covers the users of
  // this one object: a second open of the same system store makes another object with its own
  // lock, and the two meet only in the files.
  u32 magic = kStoreMagic;
  std::atomic<u32> refs{1};  // the open handle and every context of it
  std::mutex lock;
  bool memory = false;
  bool readOnly = false;
  std::string folder;          // a system store's, with a trailing '/'
  // Another user's store written by the system account: what it creates
  // at or below that user's state root becomes the user's.
  std::string ownerRoot;
  uid_t ownerUid = 0;
  gid_t ownerGid = 0;
  std::vector<Entry> entries;  // the memory store's certificates
  // The number given to the latest memory entry. SaveEntry increments before use, so the first
  // entry gets 1, and the number of a removed entry is not used again.
  u64 sequence = 0;
};

struct ContextObject {
  WinCertContext context{};  // first: callers hold a pointer to it
  u32 magic = kContextMagic;
  std::atomic<u32> refs{1};
  std::vector<u8> der;
  // Its pointers lead into der, serial and the OID strings of this same object. Copying the object
  // or changing those members after MakeContext would leave the caller's view dangling.
  WinCertInfo info{};
  std::string signatureOid, keyOid;
  std::vector<u8> serial;  // little-endian
  std::string hash;
  std::string key;               // the position in its store's enumeration
  StoreObject* store = nullptr;  // null for a context of no store
  Properties props;              // the properties of a context of no store
};

struct Handles {
  std::mutex lock;
  std::set<void*> live;
};

// The registry is allocated once and never deleted, so handles can still be looked up or released
// while static objects are being destroyed at exit.
Handles& Live() {
  static Handles* handles = new Handles;
  return *handles;
}

void Track(void* handle) {
  Handles& h = Live();
  std::lock_guard<std::mutex> guard(h.lock);
  h.live.insert(handle);
}

void Untrack(void* handle) {
  Handles& h = Live();
  std::lock_guard<std::mutex> guard(h.lock);
  h.live.erase(handle);
}

// Checks that the pointer is registered before reading through it, so a stale or foreign pointer
// is turned away without being dereferenced. A caller's certificate pointer can be looked up
// directly because the public structure is the first member of ContextObject. No reference is
// taken: the caller's own reference must keep the object alive during the call.
template <typename T>
T* Find(const void* handle, u32 magic) {
  Handles& h = Live();
  std::lock_guard<std::mutex> guard(h.lock);
  void* p = const_cast<void*>(handle);
  if (!p || !h.live.count(p)) return nullptr;
  T* object = static_cast<T*>(p);
  return object->magic == magic ? object : nullptr;
}

// fetch_sub returns the count before the subtraction, so 1 means the last reference is gone. The
// handle leaves the registry before the memory is freed; in the other order a new object could get
// the same address and be struck off in its place.
void ReleaseStore(StoreObject* store) {
  if (store && store->refs.fetch_sub(1) == 1) {
    Untrack(store);
    delete store;
  }
}

// A SHA-1 digest has 20 bytes, so the text is 40 characters long. LoadEntries relies on that
// length to recognise the store's files.
std::string Sha1Hex(const std::vector<u8>& der) {
  u8 digest[kSha1Length];
  u32 length = sizeof digest;
  DigestCompute(CKM_SHA_1, der.data(), static_cast<u32>(der.size()), digest, &length);
  return Hex(digest, length);
}

// Builds a context with one reference, which belongs to the caller, or returns null if the
// encoding does not parse. With a store given, the context holds a reference to it, so the store
// outlives its own closing while contexts are in use.
ContextObject* MakeContext(const std::vector<u8>& der, StoreObject* store) {
  auto context = std::make_unique<ContextObject>();
  context->der = der;
  Parsed parsed;
  // Parses the context's own copy rather than the argument, because the issuer, subject and key
  // pointers set below lead into the parsed bytes and must last as long as the context.
  if (!ParseCertificate(context->der.data(), static_cast<u32>(context->der.size()), &parsed)) return nullptr;
  context->hash = Sha1Hex(der);
  context->signatureOid = parsed.signatureOid;
  context->keyOid = parsed.keyOid;
  context->serial.assign(parsed.serial.content, parsed.serial.content + parsed.serial.length);
  // DER stores integers with the highest byte first, while the Windows structure wants the lowest
  // first: 01 02 03 becomes 03 02 01. This has to happen before info takes the pointer and the
  // size.
  std::reverse(context->serial.begin(), context->serial.end());
  WinCertInfo& info = context->info;
  auto blob = [](const Tlv& t) { return WinCryptBlob{t.total, const_cast<u8*>(t.start)}; };
  info.dwVersion = parsed.version;
  info.SerialNumber = {static_cast<u32>(context->serial.size()), context->serial.data()};
  info.SignatureAlgorithm.pszObjId = context->signatureOid.data();
  info.Issuer = blob(parsed.issuer);
  info.Subject = blob(parsed.subject);
  info.NotBefore = parsed.notBefore;
  info.NotAfter = parsed.notAfter;
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = context->keyOid.data();
  // Splits the bit string into the key bytes and the leading count of unused bits. A 65-byte key
  // sits in 66 content bytes, and the pointer starts at the second.
  info.SubjectPublicKeyInfo.PublicKey = {parsed.publicKey.length - 1,
                                         const_cast<u8*>(parsed.publicKey.content + 1),
                                         parsed.publicKey.content[0]};
  context->context = {kWinX509AsnEncoding, context->der.data(), static_cast<u32>(context->der.size()), &info,
                      store};
  if (store) store->refs.fetch_add(1);
  context->store = store;
  ContextObject* raw = context.release();
  Track(raw);
  return raw;
}

// Drops one reference and destroys the context with the last. The store pointer is saved before
// the delete, and the store is released last because this may have been the reference that kept it
// alive. Null is accepted.
void ReleaseContext(ContextObject* context) {
  if (!context || context->refs.fetch_sub(1) != 1) return;
  Untrack(context);
  StoreObject* store = context->store;
  delete context;
  ReleaseStore(store);
}

// A system store's certificates, in file-name order; the caller holds the
// store's lock.
std::vector<Entry> LoadEntries(StoreObject* store) {
  // The result is a copy for a memory store too, so changing a returned entry has no effect until
  // it goes back through SaveEntry.
  if (store->memory) return store->entries;
  std::vector<Entry> entries;
  DIR* dir = opendir(store->folder.c_str());
  if (!dir) return entries;
  std::vector<std::string> names;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    // 40 hex digits and ".der" make 44 characters. That also leaves out the property files and the
    // temporary files of WriteFileAtomic, whose longer suffix brings a name to 51. The digits
    // themselves are not checked here.
    if (name.size() == 44 && name.compare(40, 4, ".der") == 0) names.push_back(name.substr(0, 40));
  }
  closedir(dir);
  // readdir returns names in no particular order. NextMatch resumes by comparing keys, so entries
  // have to come in ascending order or an enumeration would skip some of them.
  std::sort(names.begin(), names.end());
  for (const std::string& hash : names) {
    Entry entry;
    entry.key = entry.hash = hash;
    std::vector<u8> props;
    Parsed parsed;
    if (!ReadFile(store->folder + hash + ".der", &entry.der) ||
        !ParseCertificate(entry.der.data(), static_cast<u32>(entry.der.size()), &parsed)) {
      continue;  // a broken file is skipped, never taken for a certificate
    }
    // A missing or unreadable property file just leaves the certificate without properties; the
    // certificate itself is still listed.
    if (ReadFile(store->folder + hash + ".prop", &props)) entry.props = ParseProperties(props);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The folders from the owner's state root down and the entry's two files
// go to the store's owner; failures leave them root's (still readable).
void GiveToOwner(const StoreObject* store, const std::string& hash) {
  // An empty ownerRoot means the store belongs to the running account and nothing changes hands.
  // Otherwise the loop cuts the folder at each slash from the root on: with root "/r/" and folder
  // "/r/certstores/MY/" it collects "/r", "/r/certstores" and "/r/certstores/MY", and the two
  // files are added after that.
  if (store->ownerRoot.empty()) return;
  std::vector<std::string> paths;
  for (size_t at = store->ownerRoot.size() - 1; at != std::string::npos && at < store->folder.size();
       at = store->folder.find('/', at + 1))
    paths.push_back(store->folder.substr(0, at));
  paths.push_back(store->folder + hash + ".prop");
  paths.push_back(store->folder + hash + ".der");
  for (const std::string& path : paths) {
    if (chown(path.c_str(), store->ownerUid, store->ownerGid) != 0) continue;
  }
}

// Inserts the entry or replaces the one with the same hash. The caller must hold the store's lock.
// Replacing in a memory store keeps the old key, so the certificate does not move within a running
// enumeration.
bool SaveEntry(StoreObject* store, const Entry& entry) {
  if (store->memory) {
    for (Entry& e : store->entries) {
      if (e.hash == entry.hash) {
        e.der = entry.der;
        e.props = entry.props;
        return true;
      }
    }
    Entry copy = entry;
    char key[24];
    // Keys are compared as text, and the zero padding makes that agree with the numeric order:
    // without it "10" would sort before "9". Twenty digits hold the largest 64-bit number, and the
    // buffer has room for the terminator.
    std::snprintf(key, sizeof key, "%020llu", static_cast<unsigned long long>(++store->sequence));
    copy.key = key;
    store->entries.push_back(std::move(copy));
    return true;
  }
  if (!OsCreateFolderPath(store->folder.c_str(), 0755)) return false;
  // The properties are written first because the .der file is what makes a certificate visible to
  // LoadEntries. In the other order a reader could list a new certificate before its properties
  // exist.
  if (!WriteFileAtomic(store->folder + entry.hash + ".prop", FormatProperties(entry.props))) return false;
  if (!WriteFileAtomic(store->folder + entry.hash + ".der", entry.der)) return false;
  GiveToOwner(store, entry.hash);
  return true;
}

// The caller holds the lock. In a system store the .der file goes first, so the certificate
// vanishes before its properties do. Success depends on that file alone, since a certificate
// without a property file is normal.
bool RemoveEntry(StoreObject* store, const std::string& hash) {
  if (store->memory) {
    auto before = store->entries.size();
    std::erase_if(store->entries, [&](const Entry& e) { return e.hash == hash; });
    return store->entries.size() != before;
  }
  bool removed = unlink((store->folder + hash + ".der").c_str()) == 0;
  unlink((store->folder + hash + ".prop").c_str());
  return removed;
}

// The property map of a context: its store's entry or its own.
bool ReadProperties(ContextObject* context, Properties* props) {
  if (!context->store) {
    *props = context->props;
    return true;
  }
  std::lock_guard<std::mutex> guard(context->store->lock);
  for (const Entry& entry : LoadEntries(context->store)) {
    if (entry.hash == context->hash) {
      *props = entry.props;
      return true;
    }
  }
  // If the entry has been deleted while the context lived on, it reads as having no properties,
  // and this still counts as success.
  props->clear();
  return true;
}

// Returns an error code rather than setting the last error, which is left to the caller. A null
// value removes the property, and removing one that is not set succeeds. A context of no store
// keeps the change in itself, so it is lost when that context is freed.
u32 WriteProperty(ContextObject* context, u32 id, const std::vector<u8>* value) {
  if (!context->store) {
    if (value)
      context->props[id] = *value;
    else
      context->props.erase(id);
    return 0;
  }
  StoreObject* store = context->store;
  std::lock_guard<std::mutex> guard(store->lock);
  if (store->readOnly) return kErrorAccessDenied;
  // The entries are copies, so the change takes effect only through SaveEntry, which for a system
  // store rewrites both files. The lock spans reading and writing so that two changes through the
  // same store object cannot lose one another.
  for (Entry& entry : LoadEntries(store)) {
    if (entry.hash != context->hash) continue;
    if (value)
      entry.props[id] = *value;
    else
      entry.props.erase(id);
    return SaveEntry(store, entry) ? 0 : kErrorAccessDenied;
  }
  return kWinCryptENotFound;
}

// ---- property values ----

std::vector<u8> EncodeKeyProvInfo(const WinCryptKeyProvInfo& info) {
  // Stores five lines: container, provider, type, flags and key spec. A container "k" with
  // provider "P", type 1, flags 0 and spec 2 becomes the lines k, P, 1, 0 and 2. As text it holds
  // no pointers, so it can go into a file and be read by another process.
  std::string text = PlatformToUtf8(info.pwszContainerName) + '\n' + PlatformToUtf8(info.pwszProvName) + '\n' +
                     std::to_string(info.dwProvType) + '\n' + std::to_string(info.dwFlags) + '\n' +
                     std::to_string(info.dwKeySpec);
  return std::vector<u8>(text.begin(), text.end());
}

// The self-relative record: the fields, then the two strings.
std::vector<u8> DecodeKeyProvInfo(const std::vector<u8>& value) {
  std::string text(value.begin(), value.end());
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t end = text.find('\n', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A value with fewer than five lines gives an empty record, which the property getter reports as
  // not found.
  if (parts.size() != 5) return {};
  std::u16string container = PlatformToUtf16(parts[0]), provider = PlatformToUtf16(parts[1]);
  size_t head = sizeof(WinCryptKeyProvInfo);
  // Both strings are counted with their terminators. For a container of 3 characters and a
  // provider of 5 that is 4 + 6 = 10 units, so 20 bytes behind the structure.
  size_t size = head + (container.size() + 1 + provider.size() + 1) * sizeof(char16_t);
  std::vector<u8> out(size);
  // The string pointers stay null here because the final address is not known yet. FixKeyProvInfo
  // sets them once the record lies in the caller's buffer.
  WinCryptKeyProvInfo info{};
  info.dwProvType = static_cast<u32>(std::strtoul(parts[2].c_str(), nullptr, 10));
  info.dwFlags = static_cast<u32>(std::strtoul(parts[3].c_str(), nullptr, 10));
  info.dwKeySpec = static_cast<u32>(std::strtoul(parts[4].c_str(), nullptr, 10));
  std::memcpy(out.data() + head, container.c_str(), (container.size() + 1) * sizeof(char16_t));
  std::memcpy(out.data() + head + (container.size() + 1) * sizeof(char16_t), provider.c_str(),
              (provider.size() + 1) * sizeof(char16_t));
  std::memcpy(out.data(), &info, head);
  return out;
}

// Points the strings of a self-relative record at its copy in the buffer.
void FixKeyProvInfo(u8* buffer) {
  // Works only on a record laid out by DecodeKeyProvInfo: the container starts right behind the
  // structure, and the provider right behind the container's terminator. The pointers refer into
  // this buffer, so moving the record afterwards breaks them.
  auto* info = reinterpret_cast<WinCryptKeyProvInfo*>(buffer);
  auto* container = reinterpret_cast<char16_t*>(buffer + sizeof(WinCryptKeyProvInfo));
  char16_t* provider = container;
  while (*provider) ++provider;
  ++provider;
  info->pwszContainerName = container;
  info->pwszProvName = provider;
}

// Computes the hash properties from the encoding instead of storing them. False also serves as the
// answer that the id is no derived property; the setter uses this to refuse such ids and the
// getter to fall through to the stored ones.
bool ComputedHash(const ContextObject& context, u32 id, std::vector<u8>* value) {
  u32 mechanism = id == kWinCertSha1HashPropId     ? CKM_SHA_1
                  : id == kWinCertMd5HashPropId    ? CKM_MD5
                  : id == kWinCertSha256HashPropId ? CKM_SHA256
                                                   : 0;
  if (!mechanism) return false;
  value->resize(DigestLength(mechanism));
  u32 length = static_cast<u32>(value->size());
  return DigestCompute(mechanism, context.der.data(), static_cast<u32>(context.der.size()), value->data(),
                       &length);
}

// The user id of a user's SID text: "S-1-22-1-<uid>", or the facade's
// account form "S-1-5-21-0-0-0-<uid>".
bool UidOfSid(const std::string& sid, uid_t* uid) {
  for (const char* prefix : {"S-1-22-1-", "S-1-5-21-0-0-0-"}) {
    const size_t n = std::strlen(prefix);
    // The length test demands at least one character after the prefix, so a bare "S-1-22-1-" is
    // not a user, while "S-1-22-1-1000" gives 1000.
    if (sid.size() <= n || sid.compare(0, n, prefix) != 0) continue;
    const std::string digits = sid.substr(n);
    // Ten digits are enough for any 32-bit number and keep the conversion far from overflow in 64
    // bits.
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    // The largest 32-bit value is excluded because as a user id it is -1, which chown takes to
    // mean "leave the owner as it is".
    if (value > 0xFFFFFFFEull) return false;
    *uid = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

// "<SID>\<name>": the named store of that user. Only the system account
// reaches another user's stores. 0 or the error code.
u32 OpenUsersStore(const std::string& path, StoreObject* store) {
  const size_t at = path.find('\\');
  uid_t uid = 0;
  if (at == std::string::npos || !UidOfSid(path.substr(0, at), &uid)) return kErrorInvalidParameter;
  // An account opens its own stores through this form freely; any other user's need effective user
  // id 0. This is decided before a path is worked out, so a refused caller does not learn whether
  // the store name is known.
  if (uid != geteuid() && geteuid() != 0) return kErrorAccessDenied;
  char folder[kMaxPath];
  if (!PlatformCertStorePathOfUser(path.substr(at + 1).c_str(), uid, folder, sizeof folder))
    return kErrorFileNotFound;
  store->folder = folder;
  // Runs only when the system account opens somebody else's store. Setting ownerRoot here is what
  // makes GiveToOwner act later; for the user's own stores it stays empty.
  if (uid != geteuid()) {
    char root[kMaxPath];
    passwd entry{};
    passwd* found = nullptr;
    char scratch[4096];
    if (!OsGetStateRootOfUser(uid, root, sizeof root) ||
        getpwuid_r(uid, &entry, scratch, sizeof scratch, &found) != 0 || !found)
      return kErrorFileNotFound;
    store->ownerRoot = root;
    store->ownerUid = uid;
    store->ownerGid = found->pw_gid;
  }
  return 0;
}

// ---- the crypt32 functions ----

void* CertOpenStore(const char* provider, u32 encoding, uintptr_t prov, u32 flags, const void* para) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    (void)encoding;
    (void)prov;
    // The provider argument is either a string or a small number cast to a pointer. Only the
    // numbers are understood here, so it is compared as an integer and never read as text; a
    // provider named by a string ends in the not-implemented error.
    auto kind = reinterpret_cast<uintptr_t>(provider);
    auto store = std::make_unique<StoreObject>();
    store->readOnly = (flags & kWinCertStoreReadOnly) != 0;
    if (kind == kWinCertStoreProvMemory) {
      store->memory = true;
    } else if (kind == kWinCertStoreProvSystemW || kind == kWinCertStoreProvSystemA) {
      std::string name = kind == kWinCertStoreProvSystemW
                             ? PlatformToUtf8(static_cast<const char16_t*>(para))
                             : std::string(para ? static_cast<const char*>(para) : "");
      // The location bits of the flags select whose store is meant. For the users location the
      // name has the form that OpenUsersStore splits, and that function fills in the folder
      // itself.
      u32 location = flags & kWinCertSystemStoreLocationMask;
      if (location != kWinCertSystemStoreCurrentUser && location != kWinCertSystemStoreLocalMachine &&
          location != kWinCertSystemStoreUsers) {
        return Fail<void*>(kErrorInvalidParameter, nullptr);
      }
      if (flags & kWinCertStoreDelete) return Fail<void*>(kErrorAccessDenied, nullptr);
      char folder[kMaxPath];
      if (location == kWinCertSystemStoreUsers) {
        const u32 error = OpenUsersStore(name, store.get());
        if (error) return Fail<void*>(error, nullptr);
      } else if (!PlatformCertStorePath(name.c_str(), location == kWinCertSystemStoreLocalMachine, folder,
                                        sizeof folder)) {
        return Fail<void*>(kErrorFileNotFound, nullptr);
      } else {
        // The folder need not exist. Opening succeeds all the same, LoadEntries then finds
        // nothing, and SaveEntry creates the folder with the first certificate.
        store->folder = folder;
      }
    } else {
      return Fail<void*>(kWinErrorCallNotImplemented, nullptr);
    }
    StoreObject* raw = store.release();
    Track(raw);
    OsSetLastError(0);
    return raw;
  });
}

void* CertOpenSystemStoreW(uintptr_t prov, const char16_t* name) {
  return CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW), kWinX509AsnEncoding, prov,
                       kWinCertSystemStoreCurrentUser, name);
}

i32 CertCloseStore(void* handle, u32 flags) {
  (void)flags;
  StoreObject* store = Find<StoreObject>(handle, kStoreMagic);
  if (!store) return Fail(kErrorInvalidHandle);
  // Contexts still in use keep the store's data until they are freed.
  ReleaseStore(store);
  return 1;
}

// Copies the bytes, so the caller may free them at once. The context belongs to no store, and
// properties set on it live in the context itself.
const WinCertContext* CertCreateCertificateContext(u32 encoding, const u8* der, u32 length) {
  return Guarded<const WinCertContext*>(nullptr, [&]() -> const WinCertContext* {
    if (encoding != kWinX509AsnEncoding && encoding != (kWinX509AsnEncoding | kWinPkcs7AsnEncoding)) {
      return Fail<const WinCertContext*>(kWinEInvalidArg, nullptr);
    }
    if (!der || !length) return Fail<const WinCertContext*>(kWinCryptEAsn1Error, nullptr);
    ContextObject* context = MakeContext(std::vector<u8>(der, der + length), nullptr);
    if (!context) return Fail<const WinCertContext*>(kWinCryptEAsn1Error, nullptr);
    return &context->context;
  });
}

// Adds a reference and returns the same pointer, not a copy. Each duplicate needs its own
// CertFreeCertificateContext.
const WinCertContext* CertDuplicateCertificateContext(const WinCertContext* handle) {
  ContextObject* context = Find<ContextObject>(handle, kContextMagic);
  if (!context) return nullptr;
  context->refs.fetch_add(1);
  return handle;
}

i32 CertFreeCertificateContext(const WinCertContext* handle) {
  if (!handle) return 1;
  ContextObject* context = Find<ContextObject>(handle, kContextMagic);
  if (!context) return Fail(kErrorInvalidHandle);
  ReleaseContext(context);
  return 1;
}

// Adds the encoding with its properties in one write, so that a reader of
// the store never sees the certificate without them.
i32 AddToStore(void* handle, const u8* der, u32 length, const Properties& props, u32 disposition,
               const WinCertContext** out) {
  // Cleared before anything can fail, so the caller does not find an old pointer there after an
  // error.
  if (out) *out = nullptr;
  StoreObject* store = Find<StoreObject>(handle, kStoreMagic);
  if (!store) return Fail(kErrorInvalidHandle);
  if (disposition < kWinCertStoreAddNew || disposition > kWinCertStoreAddReplaceExistingInheritProperties) {
    return Fail(kWinEInvalidArg);
  }
  Parsed parsed;
  if (!der || !ParseCertificate(der, length, &parsed)) return Fail(kWinCryptEAsn1Error);
  Entry entry;
  entry.der.assign(der, der + length);
  entry.hash = Sha1Hex(entry.der);
  entry.props = props;
  std::string key = entry.hash;
  {
    // One lock spans the lookup and the write, so two callers using this store object cannot both
    // find the certificate missing and both add it as new.
    std::lock_guard<std::mutex> guard(store->lock);
    const Entry* existing = nullptr;
    std::vector<Entry> entries = LoadEntries(store);
    // existing points into the local copy, not into the store, so it stays valid when RemoveEntry
    // changes store->entries further down.
    for (const Entry& e : entries) {
      if (e.hash == entry.hash) existing = &e;
    }
    if (existing && disposition == kWinCertStoreAddNew) return Fail(kWinCryptEExists);
    // Nothing is written when the certificate is present and the caller settles for the existing
    // one; that path therefore works on a read-only store as well, and the stored properties stay
    // as they are.
    if (!existing || disposition != kWinCertStoreAddUseExisting) {
      if (store->readOnly) return Fail(kErrorAccessDenied);
      if (existing && disposition == kWinCertStoreAddReplaceExistingInheritProperties) {
        // emplace leaves an id alone that is already there, so the properties that came with the
        // call win over the inherited ones.
        for (const auto& [id, value] : existing->props) entry.props.emplace(id, value);
      }
      // With the old entry gone, SaveEntry appends and hands out a new number, so a replaced
      // certificate moves to the end of a memory store. In a system store the file name fixes the
      // position and the files are simply overwritten.
      if (existing && store->memory) RemoveEntry(store, entry.hash);
      if (!SaveEntry(store, entry)) return Fail(kErrorAccessDenied);
    }
    // A memory store assigns the key during saving, so it is looked up here. For a system store
    // this list is empty and key stays the hash set above.
    for (const Entry& e : store->entries) {
      if (e.hash == entry.hash) key = e.key;
    }
  }
  if (out) {
    // The new context holds its own reference to the store and comes back with one reference for
    // the caller to free.
    ContextObject* context = MakeContext(entry.der, store);
    if (!context) return Fail(kErrorOutOfMemory);
    context->key = key;
    *out = &context->context;
  }
  OsSetLastError(0);
  return 1;
}

i32 CertAddEncodedCertificateToStore(void* handle, u32 encoding, const u8* der, u32 length, u32 disposition,
                                     const WinCertContext** out) {
  return Guarded<i32>(0, [&]() -> i32 {
    (void)encoding;
    return AddToStore(handle, der, length, Properties(), disposition, out);
  });
}

// The context's properties go with it.
i32 CertAddCertificateContextToStore(void* handle, const WinCertContext* certificate, u32 disposition,
                                     const WinCertContext** out) {
  return Guarded<i32>(0, [&]() -> i32 {
    if (out) *out = nullptr;
    ContextObject* context = Find<ContextObject>(certificate, kContextMagic);
    if (!context) return Fail(kErrorInvalidHandle);
    Properties props;
    // The source store's lock is taken and released inside this call, before AddToStore takes the
    // target's. Holding both would deadlock when a context is added to the store it came from,
    // since the mutex is not recursive.
    ReadProperties(context, &props);
    return AddToStore(handle, context->der.data(), static_cast<u32>(context->der.size()), props, disposition,
                      out);
  });
}

// The first certificate after prev (or the first of all) that matches.
template <typename Match>
const WinCertContext* NextMatch(void* handle, const WinCertContext* prev, Match match) {
  return Guarded<const WinCertContext*>(nullptr, [&]() -> const WinCertContext* {
    // With valid handles, prev is consumed: its reference is dropped and the caller must not use
    // it again. This makes the usual loop work, in which each result is passed back in and the
    // final null leaves nothing to free.
    StoreObject* store = Find<StoreObject>(handle, kStoreMagic);
    ContextObject* previous = prev ? Find<ContextObject>(prev, kContextMagic) : nullptr;
    if (!store || (prev && !previous)) return Fail<const WinCertContext*>(kErrorInvalidHandle, nullptr);
    std::vector<Entry> entries;
    {
      std::lock_guard<std::mutex> guard(store->lock);
      // Every step takes a fresh copy of the store, and the lock is released before any matching.
      // Certificates added or removed between two steps are therefore noticed.
      entries = LoadEntries(store);
    }
    // The position of the previous certificate, also when it has been
    // deleted in between.
    std::string after;
    if (previous) {
      // The position has to be copied before the release, which may destroy the context. A context
      // that was not obtained from a store has no key, and its hash stands in.
      after = previous->key.empty() ? previous->hash : previous->key;
      ReleaseContext(previous);
    }
    for (const Entry& e : entries) {
      // Skips up to and including the previous key by comparison rather than by looking for it. If
      // "b" was deleted after being returned from a, b, c, the search still goes on with c.
      if (!after.empty() && e.key <= after) continue;
      ContextObject* context = MakeContext(e.der, store);
      if (!context) continue;
      context->key = e.key;
      if (match(*context, e)) return &context->context;
      // A candidate that does not match is released at once; the one that matches leaves the loop
      // with its single reference passed to the caller.
      ReleaseContext(context);
    }
    return Fail<const WinCertContext*>(kWinCryptENotFound, nullptr);
  });
}

const WinCertContext* CertEnumCertificatesInStore(void* handle, const WinCertContext* prev) {
  return NextMatch(handle, prev, [](const ContextObject&, const Entry&) { return true; });
}

const WinCertContext* CertFindCertificateInStore(void* handle, u32 encoding, u32 findFlags, u32 findType,
                                                 const void* para, const WinCertContext* prev) {
  (void)encoding;
  (void)findFlags;
  // Each search type below turns para into a test on one certificate, and NextMatch does the
  // walking. NextMatch runs the test before it returns, which is why most of the tests may capture
  // local variables by reference.
  auto blob = static_cast<const WinCryptBlob*>(para);
  // An absent value matches nothing. Two empty values match without their pointers being looked
  // at, as memcmp must not be given a null pointer.
  auto sameBytes = [](const WinCryptBlob* b, const u8* data, u32 length) {
    return b && b->cbData == length &&
           (length == 0 || (b->pbData && std::memcmp(b->pbData, data, length) == 0));
  };
  switch (findType) {
    case kWinCertFindAny:
      return NextMatch(handle, prev, [](const ContextObject&, const Entry&) { return true; });
    case kWinCertFindSha1Hash:
    case kWinCertFindMd5Hash:
      if (!blob) return Fail<const WinCertContext*>(kWinEInvalidArg, nullptr);
      return NextMatch(handle, prev, [&](const ContextObject& c, const Entry&) {
        std::vector<u8> value;
        u32 id = findType == kWinCertFindSha1Hash ? kWinCertSha1HashPropId : kWinCertMd5HashPropId;
        return ComputedHash(c, id, &value) && sameBytes(blob, value.data(), static_cast<u32>(value.size()));
      });
    case kWinCertFindSubjectName:
    case kWinCertFindIssuerName:
      if (!blob) return Fail<const WinCertContext*>(kWinEInvalidArg, nullptr);
      return NextMatch(handle, prev, [&](const ContextObject& c, const Entry&) {
        const WinCryptBlob& name = findType == kWinCertFindSubjectName ? c.info.Subject : c.info.Issuer;
        return sameBytes(blob, name.pbData, name.cbData);
      });
    case kWinCertFindSubjectStrW:
    case kWinCertFindIssuerStrW: {
      if (!para) return Fail<const WinCertContext*>(kWinEInvalidArg, nullptr);
      std::string text = PlatformToUtf8(static_cast<const char16_t*>(para));
      return NextMatch(handle, prev, [&](const ContextObject& c, const Entry&) {
        const WinCryptBlob& name = findType == kWinCertFindSubjectStrW ? c.info.Subject : c.info.Issuer;
        Tlv tlv;
        // Searches the joined attribute values, so the text may lie anywhere in them, and one that
        // contains ", " can even span two attributes. The comparison ignores the case of ASCII
        // letters.
        return Element(name.pbData, name.cbData, 0x30, &tlv) && ContainsNoCase(NameValues(tlv), text);
      });
    }
    case kWinCertFindExisting: {
      ContextObject* wanted = Find<ContextObject>(para, kContextMagic);
      if (!wanted) return Fail<const WinCertContext*>(kWinEInvalidArg, nullptr);
      // The encoding is copied because the wanted context may be the same one as prev, which
      // NextMatch releases before it runs the test.
      std::vector<u8> der = wanted->der;
      return NextMatch(handle, prev, [der](const ContextObject& c, const Entry&) { return c.der == der; });
    }
    case kWinCertFindProperty: {
      if (!para) return Fail<const WinCertContext*>(kWinEInvalidArg, nullptr);
      u32 id = *static_cast<const u32*>(para);
      return NextMatch(handle, prev, [id](const ContextObject& c, const Entry& e) {
        std::vector<u8> ignored;
        // The hash properties can be computed for any certificate, so a search for one of their
        // ids matches every certificate although nothing is stored.
        return e.props.count(id) != 0 || ComputedHash(c, id, &ignored);
      });
    }
    default:
      return Fail<const WinCertContext*>(kWinEInvalidArg, nullptr);
  }
}

i32 CertDeleteCertificateFromStore(const WinCertContext* handle) {
  return Guarded<i32>(0, [&]() -> i32 {
    ContextObject* context = Find<ContextObject>(handle, kContextMagic);
    if (!context) return Fail(kErrorInvalidHandle);
    u32 error = 0;
    // The lock's scope must end before the context is released below. That release may drop the
    // last reference to the store, and the store's mutex must not be destroyed while it is held.
    if (StoreObject* store = context->store) {
      std::lock_guard<std::mutex> guard(store->lock);
      if (store->readOnly)
        error = kErrorAccessDenied;
      else if (!RemoveEntry(store, context->hash))
        error = kWinCryptENotFound;
    }
    // The context is freed whatever the outcome, as the system does.
    ReleaseContext(context);
    return error ? Fail(error) : 1;
  });
}

i32 CertSetCertificateContextProperty(const WinCertContext* handle, u32 id, u32 flags, const void* data) {
  return Guarded<i32>(0, [&]() -> i32 {
    (void)flags;
    ContextObject* context = Find<ContextObject>(handle, kContextMagic);
    if (!context) return Fail(kErrorInvalidHandle);
    std::vector<u8> scratch;
    if (ComputedHash(*context, id, &scratch)) return Fail(kWinEInvalidArg);  // derived from the encoding
    std::vector<u8> value;
    // What data points to depends on the id: the key provider property takes the structure itself,
    // the others take a blob. Null data deletes the property in either case.
    if (data && id == kWinCertKeyProvInfoPropId) {
      value = EncodeKeyProvInfo(*static_cast<const WinCryptKeyProvInfo*>(data));
    } else if (data) {
      auto* blob = static_cast<const WinCryptBlob*>(data);
      if (blob->cbData && !blob->pbData) return Fail(kErrorInvalidParameter);
      value.assign(blob->pbData, blob->pbData + blob->cbData);
    }
    u32 error = WriteProperty(context, id, data ? &value : nullptr);
    return error ? Fail(error) : 1;
  });
}

i32 CertGetCertificateContextProperty(const WinCertContext* handle, u32 id, void* data, u32* size) {
  return Guarded<i32>(0, [&]() -> i32 {
    ContextObject* context = Find<ContextObject>(handle, kContextMagic);
    if (!context) return Fail(kErrorInvalidHandle);
    // The usual length protocol: with null data only the needed size is reported, and a buffer
    // that is too small gives the more-data error along with the size. On success size becomes the
    // number of bytes written.
    if (!size) return Fail(kErrorInvalidParameter);
    std::vector<u8> value;
    if (!ComputedHash(*context, id, &value)) {
      Properties props;
      ReadProperties(context, &props);
      auto it = props.find(id);
      if (it == props.end()) return Fail(kWinCryptENotFound);
      value = id == kWinCertKeyProvInfoPropId ? DecodeKeyProvInfo(it->second) : it->second;
      if (value.empty() && id == kWinCertKeyProvInfoPropId) return Fail(kWinCryptENotFound);
    }
    u32 need = static_cast<u32>(value.size());
    if (!data) {
      *size = need;
      return 1;
    }
    if (*size < need) {
      *size = need;
      return Fail(kErrorMoreData);
    }
    std::memcpy(data, value.data(), need);
    // Must follow the copy, because the pointers it sets are addresses within the caller's own
    // buffer.
    if (id == kWinCertKeyProvInfoPropId) FixKeyProvInfo(static_cast<u8*>(data));
    *size = need;
    return 1;
  });
}

i32 CertSetEnhancedKeyUsage(const WinCertContext* handle, const WinCertEnhKeyUsage* usage) {
  return Guarded<i32>(0, [&]() -> i32 {
    if (!usage) return CertSetCertificateContextProperty(handle, kWinCertEnhKeyUsagePropId, 0, nullptr);
    // Allows 64 bytes for each encoded OID and 16 more for the header that DerWrap puts in front.
    // An identifier that does not fit its remaining room fails the call.
    std::vector<u8> der(16 + 64 * static_cast<size_t>(usage->cUsageIdentifier));
    u32 used = 0;
    for (u32 i = 0; i < usage->cUsageIdentifier; ++i) {
      // room goes in as the space left and comes out as the bytes written, so the identifiers are
      // packed one behind another.
      u32 room = static_cast<u32>(der.size()) - used;
      if (!usage->rgpszUsageIdentifier || !usage->rgpszUsageIdentifier[i] ||
          DerEncodeOid(usage->rgpszUsageIdentifier[i], der.data() + used, &room) != kDerOk) {
        return Fail(kWinEInvalidArg);
      }
      used += room;
    }
    if (DerWrap(0x30, der.data(), &used, static_cast<u32>(der.size())) != kDerOk)
      return Fail(kWinEInvalidArg);
    WinCryptBlob blob{used, der.data()};
    return CertSetCertificateContextProperty(handle, kWinCertEnhKeyUsagePropId, 0, &blob);
  });
}

// ---- the signature check ----

struct DigestRow {
  const char* oid;
  u32 mechanism;
  // The fixed bytes that stand before the digest in the signed block, of which the first
  // prefixLength count. VerifyPkcs1 compares them as they are instead of parsing the structure.
  u8 prefix[19];
  u32 prefixLength;
};
const DigestRow kRsaSignatures[] = {
    {"1.2.840.113549.1.1.5",
     CKM_SHA_1,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
     15},
    {"1.2.840.113549.1.1.11",
     CKM_SHA256,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20},
     19},
    {"1.2.840.113549.1.1.12",
     CKM_SHA384,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30},
     19},
    {"1.2.840.113549.1.1.13",
     CKM_SHA512,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40},
     19},
};

// The RSA public key of a PublicKey bit string (RSAPublicKey).
bool RsaKeyFromBits(const WinCryptBitBlob& bits, RsaKey* key) {
  // Reads the SEQUENCE of modulus and exponent and copies both numbers into the key. The caller
  // must run RsaKeyInit first and RsaKeyFree afterwards even when this returns false, since the
  // modulus may already be allocated.
  Tlv sequence, n, e;
  if (!bits.pbData || !Element(bits.pbData, bits.cbData, 0x30, &sequence)) return false;
  const u8* p = sequence.content;
  u32 m = sequence.length;
  if (!Next(&p, &m, &n) || !Next(&p, &m, &e) || n.tag != 0x02 || e.tag != 0x02 || m != 0) return false;
  // DER puts a zero byte before a number whose top bit is set, so a 256-byte modulus arrives as
  // 257 bytes. The length checks and modulusBits count real bytes, so leading zeros have to go
  // first; one byte is kept for the number 0.
  auto strip = [](Tlv* t) {
    while (t->length > 1 && t->content[0] == 0) {
      ++t->content;
      --t->length;
    }
  };
  strip(&n);
  strip(&e);
  // The modulus must have at least 64 bytes, which is 512 bits, and at most what the RSA code
  // supports. The exponent may take up to 8 bytes.
  if (n.length < 64 || n.length > kRsaMaxModulusBits / 8 || e.length > 8) return false;
  for (auto [index, tlv] : {std::pair{kRsaModulus, &n}, std::pair{kRsaPublicExponent, &e}}) {
    key->values[index] = static_cast<u8*>(std::malloc(tlv->length));
    if (!key->values[index]) return false;
    std::memcpy(key->values[index], tlv->content, tlv->length);
    key->lengths[index] = tlv->length;
  }
  key->modulusBits = n.length * 8;
  return true;
}

// RSASSA-PKCS1-v1_5 over a digest already computed.
bool VerifyPkcs1(const DigestRow& row, const u8* digest, u32 digestLength, const u8* signature,
                 u32 signatureLength, const WinCryptBitBlob& publicKey) {
  // Applies the public key to the signature, builds the one block that a valid signature must
  // produce and compares the two in full. Because the padding is not parsed, a block with extra or
  // misplaced bytes cannot pass.
  RsaKey key;
  RsaKeyInit(&key);
  bool ok = false;
  if (RsaKeyFromBits(publicKey, &key)) {
    u32 length = key.lengths[kRsaModulus];
    u32 tail = row.prefixLength + digestLength;
    // The 11 bytes are 00, 01, the closing 00 and the eight padding bytes that the scheme requires
    // at least. A 256-byte key with SHA-256 has a tail of 19 + 32 = 51, which puts the closing
    // zero at index 204 and leaves 202 bytes of FF.
    if (signatureLength == length && length >= tail + 11) {
      std::vector<u8> block(signature, signature + length);
      if (RsaPublic(&key, block.data(), length) == CKR_OK) {
        // EMSA-PKCS1-v1_5: 00 01 FF..FF 00 DigestInfo.
        std::vector<u8> expected(length, 0xFF);
        expected[0] = 0x00;
        expected[1] = 0x01;
        expected[length - tail - 1] = 0x00;
        std::memcpy(expected.data() + length - tail, row.prefix, row.prefixLength);
        std::memcpy(expected.data() + length - digestLength, digest, digestLength);
        ok = expected == block;
      }
    }
  }
  RsaKeyFree(&key);
  return ok;
}

const DigestRow* RowOfSignature(const std::string& oid) {
  for (const DigestRow& r : kRsaSignatures) {
    if (oid == r.oid) return &r;
  }
  return nullptr;
}

bool VerifyRsa(const Parsed& subject, const WinCryptBitBlob& publicKey) {
  const DigestRow* row = RowOfSignature(subject.signatureOid);
  // Sized for SHA-512, the longest digest in the table; DigestCompute replaces the length by the
  // actual one.
  u8 digest[kSha512Length];
  u32 digestLength = sizeof digest;
  // The first byte of the signature's bit string counts unused bits and must be 0, since a
  // signature consists of whole bytes. It is left out of the value passed on, hence the + 1 and -
  // 1 below. The digest covers the signed part with its header.
  if (!row || subject.signature.content[0] != 0 ||
      !DigestCompute(row->mechanism, subject.tbs.start, subject.tbs.total, digest, &digestLength)) {
    return false;
  }
  return VerifyPkcs1(*row, digest, digestLength, subject.signature.content + 1, subject.signature.length - 1,
                     publicKey);
}

i32 CryptVerifyCertificateSignatureEx(uintptr_t prov, u32 encoding, u32 subjectType, void* subject,
                                      u32 issuerType, void* issuer, u32 flags, void* extra) {
  return Guarded<i32>(0, [&]() -> i32 {
    (void)prov;
    (void)encoding;
    (void)flags;
    (void)extra;
    const u8* der = nullptr;
    u32 length = 0;
    // The subject may be a plain encoding or a context; either way its bytes are parsed again
    // here. The structures are read directly without Find, so a caller may fill them in itself.
    if (subjectType == kWinCryptVerifyCertSignSubjectBlob && subject) {
      der = static_cast<WinCryptBlob*>(subject)->pbData;
      length = static_cast<WinCryptBlob*>(subject)->cbData;
    } else if (subjectType == kWinCryptVerifyCertSignSubjectCert && subject) {
      der = static_cast<WinCertContext*>(subject)->pbCertEncoded;
      length = static_cast<WinCertContext*>(subject)->cbCertEncoded;
    } else {
      return Fail(kWinEInvalidArg);
    }
    const WinCertPublicKeyInfo* key = nullptr;
    if (issuerType == kWinCryptVerifyCertSignIssuerPubkey && issuer) {
      key = static_cast<WinCertPublicKeyInfo*>(issuer);
    } else if (issuerType == kWinCryptVerifyCertSignIssuerCert && issuer) {
      auto* context = static_cast<WinCertContext*>(issuer);
      if (!context->pCertInfo) return Fail(kWinEInvalidArg);
      key = &context->pCertInfo->SubjectPublicKeyInfo;
    } else {
      return Fail(kWinEInvalidArg);
    }
    Parsed parsed;
    if (!der || !ParseCertificate(der, length, &parsed)) return Fail(kWinCryptEAsn1Error);
    // Only RSA issuer keys are handled. This check gives other key types an error of their own
    // rather than reporting a bad signature.
    if (!key->Algorithm.pszObjId || std::strcmp(key->Algorithm.pszObjId, "1.2.840.113549.1.1.1") != 0) {
      return Fail(kWinNteBadAlgid);
    }
    return VerifyRsa(parsed, key->PublicKey) ? 1 : Fail(kWinNteBadSignature);
  });
}

// ---- data protection ----

i32 CryptProtectData(const WinCryptBlob* in, const char16_t* description, const WinCryptBlob* entropy,
                     void* reserved, void* prompt, u32 flags, WinCryptBlob* out) {
  return Guarded<i32>(0, [&]() -> i32 {
    (void)description;
    (void)reserved;
    if (!in || !out || (in->cbData && !in->pbData)) return Fail(kErrorInvalidParameter);
    *out = {};
    // Extra entropy and prompting are refused rather than ignored, since the caller would
    // otherwise believe that the data is bound to the entropy. An entropy blob of length 0 counts
    // as none. The description is dropped.
    if ((entropy && entropy->cbData) || prompt) return Fail(kWinErrorCallNotImplemented);
    u8* blob = nullptr;
    u32 length = 0;
    // A failure returns 0 without setting an error at this point. On success the buffer made by
    // the platform function passes to the caller through out.
    if (!PlatformCryptProtectData(in->pbData, in->cbData, flags, &blob, &length)) return 0;
    *out = {length, blob};
    return 1;
  });
}

i32 CryptUnprotectData(const WinCryptBlob* in, char16_t** description, const WinCryptBlob* entropy,
                       void* reserved, void* prompt, u32 flags, WinCryptBlob* out) {
  return Guarded<i32>(0, [&]() -> i32 {
    (void)reserved;
    // Descriptions are not kept when data is protected, so null is what the caller gets. It is set
    // ahead of the checks, so it holds after a failure too.
    if (description) *description = nullptr;
    if (!in || !out || !in->pbData) return Fail(kErrorInvalidParameter);
    *out = {};
    if ((entropy && entropy->cbData) || prompt) return Fail(kWinErrorCallNotImplemented);
    u8* data = nullptr;
    u32 length = 0;
    if (!PlatformCryptUnprotectData(in->pbData, in->cbData, flags, &data, &length)) return 0;
    *out = {length, data};
    return 1;
  });
}

// ---- PKCS#7 signed messages (verification only) ----

constexpr u32 kCryptENoSigner = 0x8009200E;  // CRYPT_E_NO_SIGNER
constexpr u32 kCryptEUnexpectedMsgType = 0x8009200A;
constexpr u32 kCryptEHashValue = 0x80091007;  // CRYPT_E_HASH_VALUE

using VerifyMessagePara = WinCryptVerifyMessagePara;

struct DigestOid {
  // Joins the name of a digest to the name of the RSA signature made with it. A signer states the
  // digest separately, and VerifySigner uses rsaOid both to find the block prefix and to check
  // that the stated signature algorithm agrees.
  const char* oid;
  u32 mechanism;
  const char* rsaOid;  // the row of the signature table
};
const DigestOid kDigestOids[] = {
    {"1.3.14.3.2.26", CKM_SHA_1, "1.2.840.113549.1.1.5"},
    {"2.16.840.1.101.3.4.2.1", CKM_SHA256, "1.2.840.113549.1.1.11"},
    {"2.16.840.1.101.3.4.2.2", CKM_SHA384, "1.2.840.113549.1.1.12"},
    {"2.16.840.1.101.3.4.2.3", CKM_SHA512, "1.2.840.113549.1.1.13"},
};

struct SignerPart {
  // Views into the message that was parsed, so the message bytes must outlive them.
  // signedAttributes keeps a null start when the signer has none.
  Tlv issuer, serial, signedAttributes, signature;
  std::string digestOid, signatureOid;
};

struct SignedMessage {
  std::vector<Tlv> certificates;
  std::vector<SignerPart> signers;
  // Separates a message with empty content from a detached signature without any; contentLength is
  // 0 for both.
  bool hasContent = false;
  const u8* content = nullptr;
  u32 contentLength = 0;
};

bool FirstOid(const Tlv& algorithm, std::string* oid) {
  const u8* p = algorithm.content;
  u32 n = algorithm.length;
  Tlv element;
  return algorithm.tag == 0x30 && Next(&p, &n, &element) && OidText(element, oid);
}

// Reads one signer's record in its fixed order. Attributes behind the signature are not read, and
// they do not fail the signer.
bool ParseSigner(const Tlv& info, SignerPart* out) {
  const u8* p = info.content;
  u32 n = info.length;
  Tlv version, sid, digest, element;
  if (info.tag != 0x30 || !Next(&p, &n, &version) || !Next(&p, &n, &sid) || sid.tag != 0x30 ||
      !Next(&p, &n, &digest) || !FirstOid(digest, &out->digestOid) || !Next(&p, &n, &element)) {
    return false;  // only signers named by issuer and serial number
  }
  const u8* q = sid.content;
  u32 m = sid.length;
  if (!Next(&q, &m, &out->issuer) || out->issuer.tag != 0x30 || !Next(&q, &m, &out->serial) ||
      out->serial.tag != 0x02) {
    return false;
  }
  // The signed attributes are optional and marked by the [0] tag. Without them the element already
  // read is the signature algorithm, so the next one is fetched only here.
  if (element.tag == 0xA0) {
    out->signedAttributes = element;
    if (!Next(&p, &n, &element)) return false;
  }
  if (!FirstOid(element, &out->signatureOid) || !Next(&p, &n, &out->signature) ||
      out->signature.tag != 0x04) {
    return false;
  }
  return true;
}

// Unwraps the outer content info, checks that it announces signed data and collects views of the
// content, the certificates and the signers. The version numbers and the list of digest algorithms
// are stepped over without being checked.
bool ParseSignedMessage(const u8* data, u32 length, SignedMessage* out) {
  Tlv info, oid, wrapper, signedData;
  if (!data || !Element(data, length, 0x30, &info)) return false;
  const u8* p = info.content;
  u32 n = info.length;
  std::string type;
  if (!Next(&p, &n, &oid) || !OidText(oid, &type) || type != "1.2.840.113549.1.7.2" ||
      !Next(&p, &n, &wrapper) || wrapper.tag != 0xA0 ||
      !Element(wrapper.content, wrapper.length, 0x30, &signedData)) {
    return false;
  }
  const u8* q = signedData.content;
  u32 m = signedData.length;
  Tlv version, digests, encapsulated, element;
  if (!Next(&q, &m, &version) || !Next(&q, &m, &digests) || !Next(&q, &m, &encapsulated) ||
      encapsulated.tag != 0x30) {
    return false;
  }
  const u8* e = encapsulated.content;
  u32 en = encapsulated.length;
  Tlv contentType, explicitContent, octets;
  if (!Next(&e, &en, &contentType)) return false;
  // The content is optional. If it is absent, hasContent stays false, and the caller has to supply
  // the signed bytes by way of the detached function.
  if (Next(&e, &en, &explicitContent)) {
    if (explicitContent.tag != 0xA0 ||
        !Element(explicitContent.content, explicitContent.length, 0x04, &octets)) {
      return false;
    }
    out->hasContent = true;
    out->content = octets.content;
    out->contentLength = octets.length;
  }
  // The remaining fields are told apart by tag: 0xA0 holds certificates and 0x31 the signers,
  // while others such as revocation lists are passed over. One unreadable signer fails the whole
  // message, so that the signer index of the caller keeps its meaning.
  while (Next(&q, &m, &element)) {
    if (element.tag == 0xA0) {
      const u8* c = element.content;
      u32 cn = element.length;
      Tlv certificate;
      while (Next(&c, &cn, &certificate)) out->certificates.push_back(certificate);
    } else if (element.tag == 0x31) {
      const u8* s = element.content;
      u32 sn = element.length;
      Tlv signer;
      while (Next(&s, &sn, &signer)) {
        SignerPart part;
        if (!ParseSigner(signer, &part)) return false;
        out->signers.push_back(part);
      }
    }
  }
  return true;
}

// The messageDigest attribute of the signed attributes.
bool MessageDigestOf(const Tlv& attributes, std::vector<u8>* digest) {
  // Goes through the attributes until the digest one turns up and returns the first. Its value set
  // must hold exactly one octet string. False stands both for a malformed attribute and for a
  // missing one, and VerifySigner treats either as a wrong hash.
  const u8* p = attributes.content;
  u32 n = attributes.length;
  Tlv attribute;
  while (Next(&p, &n, &attribute)) {
    const u8* q = attribute.content;
    u32 m = attribute.length;
    Tlv oid, values, value;
    std::string type;
    if (!Next(&q, &m, &oid) || !OidText(oid, &type) || !Next(&q, &m, &values)) return false;
    if (type != "1.2.840.113549.1.9.4") continue;
    if (!Element(values.content, values.length, 0x04, &value)) return false;
    digest->assign(value.content, value.content + value.length);
    return true;
  }
  return false;
}

// Compares the encoded bytes. DER gives each number a single shortest form, so equal numbers have
// equal bytes and no stripping of zeros is needed.
bool SameInteger(const Tlv& a, const Tlv& b) {
  return a.length == b.length && std::memcmp(a.content, b.content, a.length) == 0;
}

// Verifies one signer over the content; the answer is a Windows code (0 ok)
// and the signer's certificate as a new context.
u32 VerifySigner(const VerifyMessagePara* para, const SignedMessage& message, u32 index, const u8* content,
                 u32 contentLength, const WinCertContext** signerOut) {
  // The steps are: choose the algorithms, find the certificate, digest the content, and check the
  // signature over that digest or over the signed attributes. The returns before the certificate
  // is settled hold no context; after that point the end of the function releases it or hands it
  // over.
  if (index >= message.signers.size()) return kCryptENoSigner;
  const SignerPart& signer = message.signers[index];
  const DigestOid* digestRow = nullptr;
  for (const DigestOid& d : kDigestOids) {
    if (signer.digestOid == d.oid) digestRow = &d;
  }
  const DigestRow* row = digestRow ? RowOfSignature(digestRow->rsaOid) : nullptr;
  // The signature algorithm may be given as plain RSA or as RSA combined with a digest. In the
  // combined form it has to name the same digest as the signer's digest field.
  if (!row || (signer.signatureOid != "1.2.840.113549.1.1.1" && signer.signatureOid != digestRow->rsaOid)) {
    return kWinNteBadAlgid;
  }
  // The signer's certificate: from the caller's callback, else the message.
  ContextObject* certificate = nullptr;
  for (const Tlv& candidate : message.certificates) {
    Parsed parsed;
    if (!ParseCertificate(candidate.start, candidate.total, &parsed)) continue;
    // A certificate is identified by issuer and serial number together, since serial numbers are
    // unique only within one issuer. The issuers are compared as encoded bytes, header included.
    if (parsed.issuer.total == signer.issuer.total &&
        std::memcmp(parsed.issuer.start, signer.issuer.start, signer.issuer.total) == 0 &&
        SameInteger(parsed.serial, signer.serial)) {
      certificate = MakeContext(std::vector<u8>(candidate.start, candidate.start + candidate.total), nullptr);
      break;
    }
  }
  // A callback overrides the certificate found in the message, and if it returns null there is no
  // signer. It receives the issuer and the serial number in little-endian order; both are valid
  // during the call only. The context it returns is owned from here on and is released or passed
  // on below.
  if (para && para->pfnGetSignerCertificate) {
    WinCertInfo id{};
    std::vector<u8> serial(signer.serial.content, signer.serial.content + signer.serial.length);
    std::reverse(serial.begin(), serial.end());
    id.Issuer = {signer.issuer.total, const_cast<u8*>(signer.issuer.start)};
    id.SerialNumber = {static_cast<u32>(serial.size()), serial.data()};
    const WinCertContext* chosen = para->pfnGetSignerCertificate(
        para->pvGetArg, kWinX509AsnEncoding | kWinPkcs7AsnEncoding, &id, nullptr);
    ReleaseContext(certificate);
    certificate = chosen ? Find<ContextObject>(chosen, kContextMagic) : nullptr;
    if (chosen && !certificate) return kWinEInvalidArg;
  }
  if (!certificate) return kCryptENoSigner;
  u8 digest[kSha512Length];
  u32 digestLength = sizeof digest;
  bool ok = DigestCompute(digestRow->mechanism, content, contentLength, digest, &digestLength);
  u32 error = ok ? 0 : kWinNteBadAlgid;
  // With signed attributes the signature covers them and not the content. The content is bound in
  // through the digest attribute, so that has to equal the computed digest first; without this
  // comparison the content could be exchanged unnoticed.
  if (ok && signer.signedAttributes.start) {
    // The attributes are signed as a SET, not under their [0] tag.
    std::vector<u8> expected;
    if (!MessageDigestOf(signer.signedAttributes, &expected) ||
        expected != std::vector<u8>(digest, digest + digestLength)) {
      error = kCryptEHashValue;
    } else {
      std::vector<u8> attributes(signer.signedAttributes.start,
                                 signer.signedAttributes.start + signer.signedAttributes.total);
      // Both tags take one byte and the length is unchanged, so replacing the first byte gives
      // exactly the encoding that was signed.
      attributes[0] = 0x31;
      digestLength = sizeof digest;
      DigestCompute(digestRow->mechanism, attributes.data(), static_cast<u32>(attributes.size()), digest,
                    &digestLength);
    }
  }
  if (!error && !VerifyPkcs1(*row, digest, digestLength, signer.signature.content, signer.signature.length,
                             certificate->info.SubjectPublicKeyInfo.PublicKey)) {
    error = kWinNteBadSignature;
  }
  // Ownership ends here: on success with an output pointer the caller gets the reference, in the
  // other cases it is dropped.
  if (error || !signerOut) {
    ReleaseContext(certificate);
  } else {
    *signerOut = &certificate->context;
  }
  return error;
}

i32 CryptVerifyMessageSignature(const void* para, u32 index, const u8* blob, u32 length, u8* decoded,
                                u32* decodedLength, const WinCertContext** signer) {
  return Guarded<i32>(0, [&]() -> i32 {
    if (signer) *signer = nullptr;
    SignedMessage message;
    if (!ParseSignedMessage(blob, length, &message)) {
      if (decodedLength) *decodedLength = 0;
      return Fail(kCryptEUnexpectedMsgType);
    }
    if (!message.hasContent) return Fail(kWinEInvalidArg);  // a detached signature
    // The size is checked before the costly verification. A more-data result therefore says
    // nothing about whether the signature is good; the caller has to call again with a larger
    // buffer.
    if (decoded && decodedLength && *decodedLength < message.contentLength) {
      *decodedLength = message.contentLength;
      return Fail(kErrorMoreData);
    }
    u32 error = VerifySigner(static_cast<const VerifyMessagePara*>(para), message, index, message.content,
                             message.contentLength, signer);
    // After a failed check the length is reported as 0 and nothing has been copied, so the caller
    // is not handed content that did not verify. The copy below happens only once VerifySigner has
    // succeeded.
    if (error) {
      if (decodedLength) *decodedLength = 0;
      return Fail(error);
    }
    if (decodedLength) {
      if (decoded) std::memcpy(decoded, message.content, message.contentLength);
      *decodedLength = message.contentLength;
    }
    return 1;
  });
}

i32 CryptVerifyDetachedMessageSignature(const void* para, u32 index, const u8* blob, u32 length, u32 count,
                                        const u8** parts, u32* partLengths, const WinCertContext** signer) {
  return Guarded<i32>(0, [&]() -> i32 {
    if (signer) *signer = nullptr;
    SignedMessage message;
    if (!ParseSignedMessage(blob, length, &message)) return Fail(kCryptEUnexpectedMsgType);
    if (count && (!parts || !partLengths)) return Fail(kErrorInvalidParameter);
    // The parts are joined in order and digested as one run of bytes, so how the caller cuts the
    // data makes no difference. Content embedded in the message itself is not used here.
    std::vector<u8> content;
    for (u32 i = 0; i < count; ++i) {
      if (partLengths[i] && !parts[i]) return Fail(kErrorInvalidParameter);
      content.insert(content.end(), parts[i], parts[i] + partLengths[i]);
    }
    u32 error = VerifySigner(static_cast<const VerifyMessagePara*>(para), message, index, content.data(),
                             static_cast<u32>(content.size()), signer);
    return error ? Fail(error) : 1;
  });
}

// ---- PKCS#7 messages written with provider keys ----

using Bytes = std::vector<u8>;

constexpr u32 kCryptENoDecryptCert = 0x8009200C;  // CRYPT_E_NO_DECRYPT_CERT
constexpr u32 kCryptEUnknownAlgo = 0x80091002;    // CRYPT_E_UNKNOWN_ALGO
constexpr u32 kCryptEInvalidMsgType = 0x80091004;  // CRYPT_E_INVALID_MSG_TYPE
constexpr u8 kSimpleBlob = 1;
constexpr u8 kBlobVersion = 2;
constexpr char kOidData[] = "1.2.840.113549.1.7.1";
constexpr char kOidSignedData[] = "1.2.840.113549.1.7.2";
constexpr char kOidEnvelopedData[] = "1.2.840.113549.1.7.3";
constexpr char kOidRsa[] = "1.2.840.113549.1.1.1";
constexpr char kOidEcPublicKey[] = "1.2.840.10045.2.1";
constexpr char kOidContentType[] = "1.2.840.113549.1.9.3";
constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kOidRc2Cbc[] = "1.2.840.113549.3.2";

// Wraps content in a header. The 8 spare bytes cover the tag and the longest length field of a
// 32-bit size, 1 + 5 bytes. An encoding error gives an empty result, while empty content gives a
// header alone.
Bytes Tagged(u8 tag, const Bytes& content) {
  Bytes out(content.size() + 8);
  u32 length = static_cast<u32>(out.size());
  if (DerEncodeBytes(tag, content.data(), static_cast<u32>(content.size()), out.data(), &length) != kDerOk)
    return {};
  out.resize(length);
  return out;
}

// Empty parts add nothing, which is how the message builders leave out optional fields.
Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Oid(const char* text) {
  u8 buffer[64];
  u32 length = sizeof buffer;
  if (DerEncodeOid(text, buffer, &length) != kDerOk) return {};
  return Bytes(buffer, buffer + length);
}

// Eight bytes suffice for any 32-bit value: tag, length, and up to five content bytes when a
// leading zero is needed to keep the number positive.
Bytes Integer(u32 value) {
  u8 buffer[8];
  u32 length = sizeof buffer;
  DerEncodeUInt32(0x02, value, buffer, &length);
  return Bytes(buffer, buffer + length);
}

Bytes ViewBytes(const Tlv& t) { return Bytes(t.start, t.start + t.total); }

// AlgorithmIdentifier with NULL parameters, as the system writes them.
Bytes AlgorithmWithNull(const char* oid) { return Tagged(0x30, Joined({Oid(oid), Bytes{0x05, 0x00}})); }

// A SET OF in DER order: the encodings sorted.
Bytes SetOf(std::vector<Bytes> members) {
  // Comparing byte vectors orders them by their first differing byte, as DER requires for a SET
  // OF. The order matters because the signed attributes are digested in this form.
  std::sort(members.begin(), members.end());
  Bytes content;
  for (const Bytes& m : members) content.insert(content.end(), m.begin(), m.end());
  return Tagged(0x31, content);
}

struct HashChoice {
  // One row ties together the names a digest goes by: its OID in messages, the mechanism for
  // DigestCompute, the algorithm number for the provider and the OID of ECDSA with this digest.
  const char* oid;
  u32 mechanism, algid;
  const char* ecdsaOid;
};
constexpr HashChoice kHashChoices[] = {
    {"1.3.14.3.2.26", CKM_SHA_1, kWinCalgSha1, "1.2.840.10045.4.1"},
    {"2.16.840.1.101.3.4.2.1", CKM_SHA256, kWinCalgSha256, "1.2.840.10045.4.3.2"},
    {"2.16.840.1.101.3.4.2.2", CKM_SHA384, kWinCalgSha384, "1.2.840.10045.4.3.3"},
    {"2.16.840.1.101.3.4.2.3", CKM_SHA512, kWinCalgSha512, "1.2.840.10045.4.3.4"},
};

const HashChoice* HashOf(const char* oid) {
  for (const HashChoice& h : kHashChoices)
    if (oid && std::strcmp(oid, h.oid) == 0) return &h;
  return nullptr;
}

// The CryptoAPI router's functions, by their system names.
template <typename F>
F* Router(const char* name) {
  // Looks a function up by name in the router's table and returns null if the name is not there.
  // The cast is unchecked, so the type written at each use has to match the real signature.
  u32 count = 0;
  const PlatformFunction* table = PlatformCryptoFunctions(&count);
  for (u32 i = 0; i < count; ++i)
    if (std::strcmp(table[i].name, name) == 0) return reinterpret_cast<F*>(table[i].address);
  return nullptr;
}

struct RouterApi {
  i32 (*acquire)(WinCryptProv*, const char16_t*, const char16_t*, u32, u32) =
      Router<i32(WinCryptProv*, const char16_t*, const char16_t*, u32, u32)>("CryptAcquireContextW");
  i32 (*release)(WinCryptProv, u32) = Router<i32(WinCryptProv, u32)>("CryptReleaseContext");
  i32 (*createHash)(WinCryptProv, u32, WinCryptKey, u32, WinCryptHash*) =
      Router<i32(WinCryptProv, u32, WinCryptKey, u32, WinCryptHash*)>("CryptCreateHash");
  i32 (*hashData)(WinCryptHash, const u8*, u32, u32) = Router<i32(WinCryptHash, const u8*, u32, u32)>("CryptHashData");
  i32 (*destroyHash)(WinCryptHash) = Router<i32(WinCryptHash)>("CryptDestroyHash");
  i32 (*signHash)(WinCryptHash, u32, const char16_t*, u32, u8*, u32*) =
      Router<i32(WinCryptHash, u32, const char16_t*, u32, u8*, u32*)>("CryptSignHashW");
  i32 (*getUserKey)(WinCryptProv, u32, WinCryptKey*) = Router<i32(WinCryptProv, u32, WinCryptKey*)>("CryptGetUserKey");
  i32 (*importKey)(WinCryptProv, const u8*, u32, WinCryptKey, u32, WinCryptKey*) =
      Router<i32(WinCryptProv, const u8*, u32, WinCryptKey, u32, WinCryptKey*)>("CryptImportKey");
  i32 (*setKeyParam)(WinCryptKey, u32, const u8*, u32) = Router<i32(WinCryptKey, u32, const u8*, u32)>("CryptSetKeyParam");
  i32 (*decrypt)(WinCryptKey, WinCryptHash, i32, u32, u8*, u32*) =
      Router<i32(WinCryptKey, WinCryptHash, i32, u32, u8*, u32*)>("CryptDecrypt");
  i32 (*destroyKey)(WinCryptKey) = Router<i32(WinCryptKey)>("CryptDestroyKey");
};

const RouterApi& Api() {
  // The table is searched once, on the first call, and the result is kept for the life of the
  // process.
  static const RouterApi api;
  return api;
}

// The error a failed router call left, or the fallback.
u32 LastErrorOr(u32 fallback) {
  const u32 error = OsGetLastError();
  return error ? error : fallback;
}

// The provider context of a certificate's key (its key provider data);
// 0 with the error set when there is none or the provider refuses.
struct KeyContext {
  // Holds a provider context and releases it at the end of the scope, so the early returns of the
  // callers need no clean-up. Copying is disabled because two copies would release the same
  // context twice; prov stays 0 until one has been acquired.
  WinCryptProv prov = 0;
  u32 keySpec = 0;
  KeyContext() = default;
  KeyContext(const KeyContext&) = delete;
  KeyContext& operator=(const KeyContext&) = delete;
  ~KeyContext() {
    if (prov) Api().release(prov, 0);
  }
};

u32 AcquireKeyOf(const WinCertContext* certificate, bool silent, KeyContext* out) {
  u32 size = 0;
  // Asks for the size, then fetches the record. The strings in the record point into buffer, which
  // must therefore live until the provider has been acquired.
  if (!CertGetCertificateContextProperty(certificate, kWinCertKeyProvInfoPropId, nullptr, &size))
    return kCryptENoKeyProperty;
  Bytes buffer(size);
  if (!CertGetCertificateContextProperty(certificate, kWinCertKeyProvInfoPropId, buffer.data(), &size))
    return kCryptENoKeyProperty;
  const auto* info = reinterpret_cast<const WinCryptKeyProvInfo*>(buffer.data());
  // A key storage provider's key (type 0) is not reached through the legacy router.
  if (info->dwProvType == 0) return kWinNteBadProvType;
  const RouterApi& api = Api();
  if (!api.acquire) return kWinErrorCallNotImplemented;
  // Of the stored flags only the machine-keyset bit is passed on; the silent bit comes from the
  // caller.
  const u32 flags = (info->dwFlags & kWinCryptMachineKeyset) | (silent ? kWinCryptSilent : 0);
  if (!api.acquire(&out->prov, info->pwszContainerName, info->pwszProvName, info->dwProvType, flags)) {
    out->prov = 0;
    return LastErrorOr(kWinNteBadKeyset);
  }
  out->keySpec = info->dwKeySpec;
  return 0;
}

// The DER ECDSA-Sig-Value of r || s.
Bytes EcdsaDer(const Bytes& raw) {
  // Turns one fixed-width number into a DER integer: leading zeros go, and a zero is put back if
  // the top bit is set, as the number would otherwise read as negative. The bytes 00 00 8f become
  // 02 02 00 8f.
  auto integer = [](const u8* p, size_t n) {
    while (n > 1 && *p == 0) {
      ++p;
      --n;
    }
    Bytes value(p, p + n);
    if (value[0] & 0x80) value.insert(value.begin(), 0);
    return Tagged(0x02, value);
  };
  const size_t half = raw.size() / 2;
  return Tagged(0x30, Joined({integer(raw.data(), half), integer(raw.data() + half, half)}));
}

// The public key's byte length: the RSA modulus, or the EC field size.
u32 KeyBytesOf(const ContextObject& signer) {
  const WinCryptBitBlob& bits = signer.info.SubjectPublicKeyInfo.PublicKey;
  // An uncompressed EC point is one form byte followed by two coordinates of equal size, so 65
  // bytes give 32. A result of 0 means an unusable key and is refused by CryptSignMessage.
  if (signer.keyOid == kOidEcPublicKey) return bits.cbData > 1 ? (bits.cbData - 1) / 2 : 0;
  RsaKey key;
  RsaKeyInit(&key);
  const u32 length = RsaKeyFromBits(bits, &key) ? key.lengths[kRsaModulus] : 0;
  RsaKeyFree(&key);
  return length;
}

// The signature over the data by the provider: big-endian RSA, or the DER
// form of an EC signature.
u32 ProviderSign(const KeyContext& key, const HashChoice& hash, bool ec, const Bytes& data, Bytes* signature) {
  const RouterApi& api = Api();
  WinCryptHash handle = 0;
  if (!api.createHash(key.prov, hash.algid, 0, 0, &handle)) return LastErrorOr(kWinNteBadAlgid);
  u32 error = 0, length = 0;
  // Signs in two calls, the first with a null buffer to learn the length. The second may report a
  // shorter length, so the result is trimmed to it. Every path after the hash is created reaches
  // destroyHash.
  if (!api.hashData(handle, data.data(), static_cast<u32>(data.size()), 0) ||
      !api.signHash(handle, key.keySpec, nullptr, 0, nullptr, &length)) {
    error = LastErrorOr(kWinNteBadSignature);
  } else {
    signature->assign(length, 0);
    if (!api.signHash(handle, key.keySpec, nullptr, 0, signature->data(), &length)) {
      error = LastErrorOr(kWinNteBadSignature);
    } else {
      signature->resize(length);
      if (ec)
        *signature = EcdsaDer(*signature);
      else
        std::reverse(signature->begin(), signature->end());
    }
  }
  api.destroyHash(handle);
  return error;
}

// CRYPT_ATTRIBUTE records as DER Attribute encodings.
bool EncodeAttributes(const WinCryptAttribute* attributes, u32 count, std::vector<Bytes>* out) {
  for (u32 i = 0; i < count; ++i) {
    const WinCryptAttribute& a = attributes[i];
    if (!a.pszObjId || (a.cValue && !a.rgValue)) return false;
    std::vector<Bytes> values;
    for (u32 v = 0; v < a.cValue; ++v) {
      // The values must already be DER elements, as they are copied unchanged into the set. An
      // empty one is refused, because it would vanish in the joined encoding without a trace.
      if (!a.rgValue[v].pbData || !a.rgValue[v].cbData) return false;
      values.emplace_back(a.rgValue[v].pbData, a.rgValue[v].pbData + a.rgValue[v].cbData);
    }
    Bytes oid = Oid(a.pszObjId);
    if (oid.empty()) return false;
    out->push_back(Tagged(0x30, Joined({oid, SetOf(values)})));
  }
  return true;
}

// The common ending of the message functions: a null buffer asks for the length, one that is too
// small gets the more-data error with the needed length, and otherwise the message is copied and
// its exact length reported.
i32 CopyOut(const Bytes& message, u8* out, u32* outLength) {
  if (!out) {
    *outLength = static_cast<u32>(message.size());
    return 1;
  }
  if (*outLength < message.size()) {
    *outLength = static_cast<u32>(message.size());
    return Fail(kErrorMoreData);
  }
  std::memcpy(out, message.data(), message.size());
  *outLength = static_cast<u32>(message.size());
  return 1;
}

i32 CryptSignMessage(const void* para, i32 detached, u32 count, const u8** parts, u32* lengths, u8* out,
                     u32* outLength) {
  return Guarded<i32>(0, [&]() -> i32 {
    const auto* p = static_cast<const WinCryptSignMessagePara*>(para);
    if (!p || p->cbSize < sizeof(WinCryptSignMessagePara) || !p->pSigningCert || !outLength ||
        (count && (!parts || !lengths)))
      return Fail(kErrorInvalidParameter);
    ContextObject* signer = Find<ContextObject>(p->pSigningCert, kContextMagic);
    const HashChoice* hash = HashOf(p->HashAlgorithm.pszObjId);
    if (!signer) return Fail(kErrorInvalidParameter);
    if (!hash) return Fail(kCryptEUnknownAlgo);
    const bool ec = signer->keyOid == kOidEcPublicKey;
    if (!ec && signer->keyOid != kOidRsa) return Fail(kWinNteBadAlgid);
    Bytes content;
    for (u32 i = 0; i < count; ++i) {
      if (lengths[i] && !parts[i]) return Fail(kErrorInvalidParameter);
      content.insert(content.end(), parts[i], parts[i] + lengths[i]);
    }
    Parsed parsed;
    if (!ParseCertificate(signer->der.data(), static_cast<u32>(signer->der.size()), &parsed))
      return Fail(kWinCryptEAsn1Error);
    // Signed attributes: the caller's, with the content type and digest.
    std::vector<Bytes> attributes;
    if (!EncodeAttributes(p->rgAuthAttr, p->cAuthAttr, &attributes)) return Fail(kErrorInvalidParameter);
    u8 digest[kSha512Length];
    u32 digestLength = sizeof digest;
    if (!DigestCompute(hash->mechanism, content.data(), static_cast<u32>(content.size()), digest, &digestLength))
      return Fail(kWinNteBadAlgid);
    Bytes signedAttributes;
    // Without attributes from the caller the message has none, and the signature covers the
    // content directly. As soon as there is one, the content type and the digest must be added,
    // since the signature then covers the attributes alone and the digest is their link to the
    // content.
    if (!attributes.empty()) {
      attributes.push_back(Tagged(0x30, Joined({Oid(kOidContentType), SetOf({Oid(kOidData)})})));
      attributes.push_back(
          Tagged(0x30, Joined({Oid(kOidMessageDigest), SetOf({Tagged(0x04, Bytes(digest, digest + digestLength))})})));
      signedAttributes = SetOf(attributes);
    }
    // The length asked for first is the longest the signature can make.
    Bytes signature;
    const u32 keyBytes = KeyBytesOf(*signer);
    if (!keyBytes) return Fail(kWinNteBadKey);
    KeyContext key;
    // The private key is used only when there is a buffer to fill, so a length query needs no
    // access to the provider.
    if (out) {
      u32 error = AcquireKeyOf(p->pSigningCert, false, &key);
      if (!error) {
        const Bytes toSign =
            signedAttributes.empty() ? content : signedAttributes;
        error = ProviderSign(key, *hash, ec, toSign, &signature);
      }
      if (error) return Fail(error);
    } else {
      // An EC signature varies in length. Two integers of up to keyBytes + 1 bytes with 2-byte
      // headers and an outer header of 2 make 2 * keyBytes + 8 at most, which is 72 for a 32-byte
      // field. The final message may thus come out shorter than the length first reported.
      signature.assign(ec ? 2 * keyBytes + 8 : keyBytes, 0);
    }
    Bytes certificates;
    for (u32 i = 0; i < p->cMsgCert; ++i) {
      const WinCertContext* c = p->rgpMsgCert ? p->rgpMsgCert[i] : nullptr;
      if (!c || !c->pbCertEncoded) return Fail(kErrorInvalidParameter);
      certificates.insert(certificates.end(), c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    Bytes digestAlgorithm = AlgorithmWithNull(hash->oid);
    Bytes signatureAlgorithm = ec ? Tagged(0x30, Oid(hash->ecdsaOid)) : AlgorithmWithNull(kOidRsa);
    Bytes attributesField;
    if (!signedAttributes.empty()) {
      attributesField = signedAttributes;
      // In the message the attributes carry the [0] tag, while the signature was made over the SET
      // form. Only this copy is changed; VerifySigner undoes the same swap.
      attributesField[0] = 0xA0;
    }
    Bytes signerInfo = Tagged(
        0x30, Joined({Integer(1), Tagged(0x30, Joined({ViewBytes(parsed.issuer), ViewBytes(parsed.serial)})),
                      digestAlgorithm, attributesField, signatureAlgorithm, Tagged(0x04, signature)}));
    Bytes encapsulated = Oid(kOidData);
    // A detached message names the content type but leaves the content out, which
    // ParseSignedMessage reports as hasContent false.
    if (!detached) encapsulated = Joined({encapsulated, Tagged(0xA0, Tagged(0x04, content))});
    Bytes signedData =
        Tagged(0x30, Joined({Integer(1), Tagged(0x31, digestAlgorithm), Tagged(0x30, encapsulated),
                             certificates.empty() ? Bytes() : Tagged(0xA0, certificates),
                             Tagged(0x31, signerInfo)}));
    return CopyOut(Tagged(0x30, Joined({Oid(kOidSignedData), Tagged(0xA0, signedData)})), out, outLength);
  });
}

// Content ciphers of enveloped data: OID, CryptoAPI algorithm, key and block
// lengths.
struct ContentCipher {
  const char* oid;
  // Lengths in bytes. The fixed key and IV arrays in CryptEncryptMessage are sized for the largest
  // values in this table, so a row with a longer key or block requires larger arrays there.
  u32 algid, keyLength, blockLength;
};
constexpr ContentCipher kContentCiphers[] = {
    {"2.16.840.1.101.3.4.1.2", 0x660E, 16, 16},
    {"2.16.840.1.101.3.4.1.22", 0x660F, 24, 16},
    {"2.16.840.1.101.3.4.1.42", 0x6610, 32, 16},
    {"1.2.840.113549.3.7", 0x6603, 24, 8},
    {kOidRc2Cbc, 0x6602, 16, 8},
};

const ContentCipher* CipherOf(const std::string& oid) {
  for (const ContentCipher& c : kContentCiphers)
    if (oid == c.oid) return &c;
  return nullptr;
}

// CBC with PKCS#5 padding over the data, in place.
bool EncryptCbc(const ContentCipher& cipher, const u8* keyBytes, u32 rc2Bits, const u8* iv, Bytes* data) {
  std::unique_ptr<CPlatformKey> key;
  // The key functions return 0 for success, so a non-zero result is the failure branch here and
  // below.
  if (CPlatformKey::FromValue(cipher.algid, keyBytes, cipher.keyLength, &key)) return false;
  u32 length = static_cast<u32>(data->size());
  // Padding adds between 1 and blockLength bytes, so one more block is always enough room: 16
  // bytes under a 16-byte block grow to 32. Encrypt gets the data length in length and returns the
  // padded one.
  data->resize(length + cipher.blockLength);
  const u8* bits = reinterpret_cast<const u8*>(&rc2Bits);
  if ((cipher.algid == kWinCalgRc2 && key->SetParam(kWinKpEffectiveKeylen, bits, 0)) ||
      key->SetParam(kWinKpIv, iv, 0) || key->Encrypt(true, 0, data->data(), &length, static_cast<u32>(data->size())))
    return false;
  data->resize(length);
  return true;
}

// RSAES-PKCS1-v1_5 of the content key for the recipient's public key.
bool WrapForRecipient(const ContextObject& recipient, const u8* keyBytes, u32 keyLength, Bytes* wrapped) {
  RsaKey key;
  RsaKeyInit(&key);
  // The key is freed whether or not it could be read, as RsaKeyFromBits may leave it half filled.
  const bool ok = RsaKeyFromBits(recipient.info.SubjectPublicKeyInfo.PublicKey, &key) &&
                  PlatformRsaWrap(&key, keyBytes, keyLength, wrapped);
  RsaKeyFree(&key);
  return ok;
}

i32 CryptEncryptMessage(const void* para, u32 count, const WinCertContext** recipients, const u8* data,
                        u32 length, u8* out, u32* outLength) {
  return Guarded<i32>(0, [&]() -> i32 {
    const auto* p = static_cast<const WinCryptEncryptMessagePara*>(para);
    if (!p || p->cbSize < sizeof(WinCryptEncryptMessagePara) || !outLength || !count || !recipients ||
        (length && !data))
      return Fail(kErrorInvalidParameter);
    const ContentCipher* cipher =
        p->ContentEncryptionAlgorithm.pszObjId ? CipherOf(p->ContentEncryptionAlgorithm.pszObjId) : nullptr;
    if (!cipher) return Fail(kCryptEUnknownAlgo);
    // The effective key strength of RC2, separate from the 16 key bytes. Without the auxiliary
    // structure it is the full 128 bits, and the other ciphers do not use it.
    u32 rc2Bits = 128;
    const bool rc2 = cipher->algid == 0x6602;
    if (rc2 && p->pvEncryptionAuxInfo) {
      const auto* aux = static_cast<const WinCmsgRc2AuxInfo*>(p->pvEncryptionAuxInfo);
      if (aux->dwBitLen != 40 && aux->dwBitLen != 64 && aux->dwBitLen != 128) return Fail(kErrorInvalidParameter);
      rc2Bits = aux->dwBitLen;
    }
    u8 key[32], iv[16];
    // A length query runs through the whole encryption too, with a key and IV that are then thrown
    // away. The real call draws new ones, but the lengths depend only on the inputs, so the
    // reported size still fits.
    RandomBytes(key, cipher->keyLength);
    RandomBytes(iv, cipher->blockLength);
    std::vector<Bytes> infos;
    // The content is encrypted once, and each recipient gets the same content key wrapped with
    // their own public key. Their certificates are named by issuer and serial number, which is
    // what FindRecipientIn searches for.
    for (u32 i = 0; i < count; ++i) {
      ContextObject* recipient = Find<ContextObject>(recipients[i], kContextMagic);
      if (!recipient) return Fail(kErrorInvalidParameter);
      if (recipient->keyOid != kOidRsa) return Fail(kWinNteBadAlgid);
      Parsed parsed;
      Bytes wrapped;
      if (!ParseCertificate(recipient->der.data(), static_cast<u32>(recipient->der.size()), &parsed) ||
          !WrapForRecipient(*recipient, key, cipher->keyLength, &wrapped)) {
        SecureWipe(key, sizeof key);
        return Fail(kWinNteBadKey);
      }
      infos.push_back(Tagged(0x30, Joined({Integer(0),
                                          Tagged(0x30, Joined({ViewBytes(parsed.issuer), ViewBytes(parsed.serial)})),
                                          AlgorithmWithNull(kOidRsa), Tagged(0x04, wrapped)})));
    }
    Bytes encrypted(data, data + length);
    const bool encryptedOk = EncryptCbc(*cipher, key, rc2Bits, iv, &encrypted);
    SecureWipe(key, sizeof key);
    if (!encryptedOk) return Fail(kWinNteBadKey);
    Bytes parameters = Tagged(0x04, Bytes(iv, iv + cipher->blockLength));
    if (rc2) {
      // RC2CBCParameter: the version that names the effective bits, and the IV.
      const u32 version = rc2Bits == 128 ? 58 : rc2Bits == 64 ? 120 : 160;
      parameters = Tagged(0x30, Joined({Integer(version), parameters}));
    }
    // The encrypted bytes carry a [0] tag in place of an octet string tag, so they appear as 0x80,
    // the form ParseEnveloped expects.
    Bytes contentInfo = Tagged(0x30, Joined({Oid(kOidData), Tagged(0x30, Joined({Oid(cipher->oid), parameters})),
                                             Tagged(0x80, encrypted)}));
    Bytes enveloped = Tagged(0x30, Joined({Integer(0), SetOf(infos), contentInfo}));
    return CopyOut(Tagged(0x30, Joined({Oid(kOidEnvelopedData), Tagged(0xA0, enveloped)})), out, outLength);
  });
}

struct RecipientPart {
  Tlv issuer, serial, encryptedKey;
};

struct EnvelopedMessage {
  // Views into the encoded message, which has to stay in place while this is used; only the
  // cipher's OID is a copy.
  std::vector<RecipientPart> recipients;
  std::string cipherOid;
  Tlv parameters, encryptedContent;
};

// Enveloped data with key transport recipients named by issuer and serial
// number; other recipients are passed over.
bool ParseEnveloped(const u8* data, u32 length, EnvelopedMessage* out) {
  Tlv info, oid, wrapper, enveloped;
  std::string type;
  if (!data || !Element(data, length, 0x30, &info)) return false;
  const u8* p = info.content;
  u32 n = info.length;
  if (!Next(&p, &n, &oid) || !OidText(oid, &type) || type != kOidEnvelopedData || !Next(&p, &n, &wrapper) ||
      wrapper.tag != 0xA0 || !Element(wrapper.content, wrapper.length, 0x30, &enveloped))
    return false;
  const u8* q = enveloped.content;
  u32 m = enveloped.length;
  Tlv version, element, recipients, contentInfo;
  if (!Next(&q, &m, &version) || version.tag != 0x02 || !Next(&q, &m, &element)) return false;
  // Originator information is optional and comes before the recipients. If present it is skipped,
  // and the element after it takes its place.
  if (element.tag == 0xA0 && !Next(&q, &m, &element)) return false;  // originator information
  recipients = element;
  if (recipients.tag != 0x31 || !Next(&q, &m, &contentInfo) || contentInfo.tag != 0x30) return false;
  const u8* r = recipients.content;
  u32 rn = recipients.length;
  Tlv recipient;
  while (Next(&r, &rn, &recipient)) {
    if (recipient.tag != 0x30) continue;
    const u8* f = recipient.content;
    u32 fn = recipient.length;
    Tlv v, id, algorithm, key;
    // A recipient of another kind, or one that is malformed, is skipped instead of failing the
    // message, as a different recipient may be the one whose certificate the caller has.
    if (!Next(&f, &fn, &v) || v.tag != 0x02 || !Next(&f, &fn, &id) || id.tag != 0x30 ||
        !Next(&f, &fn, &algorithm) || !Next(&f, &fn, &key) || key.tag != 0x04)
      continue;
    RecipientPart part;
    part.encryptedKey = key;
    const u8* s = id.content;
    u32 sn = id.length;
    if (!Next(&s, &sn, &part.issuer) || part.issuer.tag != 0x30 || !Next(&s, &sn, &part.serial) ||
        part.serial.tag != 0x02)
      continue;
    out->recipients.push_back(part);
  }
  const u8* c = contentInfo.content;
  u32 cn = contentInfo.length;
  Tlv contentType, algorithm, encrypted;
  if (!Next(&c, &cn, &contentType) || !Next(&c, &cn, &algorithm) || algorithm.tag != 0x30 ||
      !FirstOid(algorithm, &out->cipherOid) || !Next(&c, &cn, &encrypted) || encrypted.tag != 0x80)
    return false;
  const u8* a = algorithm.content;
  u32 an = algorithm.length;
  Tlv algorithmOid;
  // The cipher parameters are mandatory here because they carry the IV, without which the content
  // cannot be decrypted.
  if (!Next(&a, &an, &algorithmOid) || !Next(&a, &an, &out->parameters)) return false;
  out->encryptedContent = encrypted;
  return true;
}

// The first certificate of the stores named by the issuer and serial number.
const WinCertContext* FindRecipientIn(const WinCryptDecryptMessagePara& p, const RecipientPart& recipient) {
  for (u32 i = 0; i < p.cCertStore; ++i) {
    void* store = p.rghCertStore ? p.rghCertStore[i] : nullptr;
    if (!store) continue;
    const WinCertContext* found = nullptr;
    // Passing the last result back in releases it, so the loop leaves no contexts behind. The one
    // returned leaves the loop early and belongs to the caller.
    while ((found = CertEnumCertificatesInStore(store, found)) != nullptr) {
      Parsed parsed;
      if (ParseCertificate(found->pbCertEncoded, found->cbCertEncoded, &parsed) &&
          parsed.issuer.total == recipient.issuer.total &&
          std::memcmp(parsed.issuer.start, recipient.issuer.start, recipient.issuer.total) == 0 &&
          SameInteger(parsed.serial, recipient.serial))
        return found;
    }
  }
  return nullptr;
}

// The IV (and for RC2 the effective bits) of the content cipher's parameters.
bool CipherParameters(const ContentCipher& cipher, const Tlv& parameters, Bytes* iv, u32* rc2Bits) {
  Tlv octets = parameters;
  // For the other ciphers the parameters are the IV itself. RC2 wraps it in a sequence behind a
  // version number: 58 stands for 128 effective bits and 120 for 64, and an unknown number is
  // refused.
  if (cipher.algid == 0x6602) {
    const u8* p = parameters.content;
    u32 n = parameters.length;
    Tlv version;
    if (parameters.tag != 0x30 || !Next(&p, &n, &version) || version.tag != 0x02 || version.length != 1 ||
        !Next(&p, &n, &octets))
      return false;
    *rc2Bits = version.content[0] == 58 ? 128 : version.content[0] == 120 ? 64 : version.content[0] == 160 ? 40 : 0;
    if (!*rc2Bits) return false;
  }
  // The IV has to be exactly one block long, because the provider receives it as a bare pointer
  // without a length.
  if (octets.tag != 0x04 || octets.length != cipher.blockLength) return false;
  iv->assign(octets.content, octets.content + octets.length);
  return true;
}

i32 CryptDecryptMessage(const void* para, const u8* blob, u32 length, u8* out, u32* outLength,
                        const WinCertContext** exchange) {
  return Guarded<i32>(0, [&]() -> i32 {
    if (exchange) *exchange = nullptr;
    const auto* p = static_cast<const WinCryptDecryptMessagePara*>(para);
    if (!p || p->cbSize < sizeof(WinCryptDecryptMessagePara) || !blob) return Fail(kErrorInvalidParameter);
    EnvelopedMessage message;
    if (!ParseEnveloped(blob, length, &message)) return Fail(kCryptEInvalidMsgType);
    const ContentCipher* cipher = CipherOf(message.cipherOid);
    if (!cipher) return Fail(kCryptEUnknownAlgo);
    Bytes iv;
    u32 rc2Bits = 0;
    if (!CipherParameters(*cipher, message.parameters, &iv, &rc2Bits)) return Fail(kWinCryptEAsn1Error);
    const WinCertContext* certificate = nullptr;
    const RecipientPart* recipient = nullptr;
    // Recipients are tried in message order against all the stores given, and the search stops at
    // the first certificate found. Whether its private key can be used turns out only later, and
    // no other recipient is tried then.
    for (const RecipientPart& r : message.recipients) {
      certificate = FindRecipientIn(*p, r);
      if (certificate) {
        recipient = &r;
        break;
      }
    }
    if (!certificate) return Fail(kCryptENoDecryptCert);
    // Releases the certificate on each return from here on. The caller's exchange pointer
    // therefore gets a reference of its own at the end.
    struct Held {
      const WinCertContext* c;
      ~Held() { CertFreeCertificateContext(c); }
    } held{certificate};
    const u32 encryptedLength = message.encryptedContent.length;
    // Padded CBC data is never empty and always a whole number of blocks, so anything else is
    // refused before a key is touched.
    if (encryptedLength == 0 || encryptedLength % cipher->blockLength) return Fail(kWinNteBadData);
    if (!outLength) return Fail(kErrorInvalidParameter);
    // The caller learns the upper bound before any key is used.
    if (!out) {
      *outLength = encryptedLength;
      return 1;
    }
    KeyContext key;
    u32 error = AcquireKeyOf(certificate, (p->dwFlags & kCryptMessageSilentKeysetFlag) != 0, &key);
    if (error) return Fail(error);
    const RouterApi& api = Api();
    WinCryptKey exchangeKey = 0, contentKey = 0;
    if (!api.getUserKey(key.prov, key.keySpec, &exchangeKey)) return Fail(LastErrorOr(kWinNteNoKey));
    // SIMPLEBLOB: header, the key's wrapping algorithm, the wrapped key little-endian.
    Bytes simple = {kSimpleBlob, kBlobVersion, 0, 0};
    const u32 algids[] = {cipher->algid, kWinCalgRsaKeyx};
    // Writes both algorithm numbers with the lowest byte first, so 0x6610 becomes 10 66 00 00.
    // With the 4 bytes before them the header has 12 bytes.
    for (u32 v : algids)
      for (int i = 0; i < 4; ++i) simple.push_back(static_cast<u8>(v >> (8 * i)));
    simple.insert(simple.end(), recipient->encryptedKey.content,
                  recipient->encryptedKey.content + recipient->encryptedKey.length);
    // The message carries the wrapped key with the highest byte first, the blob wants the lowest
    // first. The reversal starts behind the 12-byte header, which must stay as it is.
    std::reverse(simple.begin() + 12, simple.end());
    Bytes content(message.encryptedContent.content, message.encryptedContent.content + encryptedLength);
    u32 contentLength = encryptedLength;
    // The provider unwraps the content key with the recipient's private key, so the plain key does
    // not pass through this code.
    if (!api.importKey(key.prov, simple.data(), static_cast<u32>(simple.size()), exchangeKey, 0, &contentKey)) {
      error = LastErrorOr(kWinNteBadKey);
    } else {
      const u32 bits = rc2Bits;
      // The effective length is set only for RC2, as rc2Bits is 0 for the other ciphers. Both
      // parameters must be in place before decrypting. The final flag of 1 makes decrypt remove
      // the padding and reduce contentLength accordingly.
      if ((rc2Bits && !api.setKeyParam(contentKey, kWinKpEffectiveKeylen, reinterpret_cast<const u8*>(&bits), 0)) ||
          !api.setKeyParam(contentKey, kWinKpIv, iv.data(), 0) ||
          !api.decrypt(contentKey, 0, 1, 0, content.data(), &contentLength))
        error = LastErrorOr(kWinNteBadData);
      api.destroyKey(contentKey);
    }
    api.destroyKey(exchangeKey);
    if (error) {
      // A failed decryption may have left part of the plain text in the buffer, so it is wiped
      // here as well as after the copy below.
      SecureWipe(content.data(), static_cast<u32>(content.size()));
      return Fail(error);
    }
    content.resize(contentLength);
    const i32 copied = CopyOut(content, out, outLength);
    SecureWipe(content.data(), static_cast<u32>(content.size()));
    // The exchange certificate is reported only if the content was delivered. A more-data result
    // leaves it null, so a caller that retries has nothing to free in between.
    if (copied && exchange) *exchange = CertDuplicateCertificateContext(certificate);
    return copied;
  });
}

i32 CryptQueryObject(u32, const void*, u32, u32, u32, u32*, u32*, u32*, void**, void**, const void**) {
  return Fail(kWinErrorCallNotImplemented);
}
i32 CryptMsgGetParam(void*, u32, u32, void*, u32*) { return Fail(kWinErrorCallNotImplemented); }
// No function here hands out a message handle, so any handle other than null must be wrong.
// Closing null succeeds.
i32 CryptMsgClose(void* message) { return message ? Fail(kErrorInvalidHandle) : 1; }

const PlatformFunction kFunctions[] = {
    {"CertCreateCertificateContext", PlatformAddress(CertCreateCertificateContext)},
    {"CertDuplicateCertificateContext", PlatformAddress(CertDuplicateCertificateContext)},
    {"CertFreeCertificateContext", PlatformAddress(CertFreeCertificateContext)},
    {"CertOpenStore", PlatformAddress(CertOpenStore)},
    {"CertOpenSystemStoreW", PlatformAddress(CertOpenSystemStoreW)},
    {"CertCloseStore", PlatformAddress(CertCloseStore)},
    {"CertAddEncodedCertificateToStore", PlatformAddress(CertAddEncodedCertificateToStore)},
    {"CertAddCertificateContextToStore", PlatformAddress(CertAddCertificateContextToStore)},
    {"CertEnumCertificatesInStore", PlatformAddress(CertEnumCertificatesInStore)},
    {"CertFindCertificateInStore", PlatformAddress(CertFindCertificateInStore)},
    {"CertDeleteCertificateFromStore", PlatformAddress(CertDeleteCertificateFromStore)},
    {"CertSetCertificateContextProperty", PlatformAddress(CertSetCertificateContextProperty)},
    {"CertGetCertificateContextProperty", PlatformAddress(CertGetCertificateContextProperty)},
    {"CertSetEnhancedKeyUsage", PlatformAddress(CertSetEnhancedKeyUsage)},
    {"CryptEncryptMessage", PlatformAddress(CryptEncryptMessage)},
    {"CryptDecryptMessage", PlatformAddress(CryptDecryptMessage)},
    {"CryptSignMessage", PlatformAddress(CryptSignMessage)},
    {"CryptVerifyMessageSignature", PlatformAddress(CryptVerifyMessageSignature)},
    {"CryptVerifyDetachedMessageSignature", PlatformAddress(CryptVerifyDetachedMessageSignature)},
    {"CryptVerifyCertificateSignatureEx", PlatformAddress(CryptVerifyCertificateSignatureEx)},
    {"CryptQueryObject", PlatformAddress(CryptQueryObject)},
    {"CryptMsgGetParam", PlatformAddress(CryptMsgGetParam)},
    {"CryptMsgClose", PlatformAddress(CryptMsgClose)},
    {"CryptProtectData", PlatformAddress(CryptProtectData)},
    {"CryptUnprotectData", PlatformAddress(CryptUnprotectData)},
};

// Besides limiting which stores exist, these are the folder names on disk. Changing the spelling
// of one would separate a store from its existing files on a case-sensitive file system.
constexpr const char* kStoreNames[] = {"MY", "Root", "CA", "TrustedPeople", "AddressBook"};

}  // namespace

namespace {

// The store's folder below a state root; root empty: none.
bool StoreFolderBelow(const char* name, const char* root, char* buffer, u32 size) {
  // Emptied first, so that a caller who ignores the result sees an empty path and not leftover
  // bytes.
  if (buffer && size) buffer[0] = 0;
  if (!name || !buffer || !root || !root[0]) return false;
  for (const char* known : kStoreNames) {
    // The name is compared without regard to case, but the folder is built from the table's
    // spelling. "my" and "MY" thus reach the same folder, and the caller's text never becomes part
    // of a path: with root "/r" both give "/r/certstores/MY/".
    if (StrCompareNoCase(known, name) != 0) continue;
    std::string folder = root;
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += std::string("certstores/") + known + "/";
    // The path needs one byte more for its terminator, so a length equal to the buffer size is
    // already too long. The path is refused rather than cut short.
    if (folder.size() >= size) return false;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

bool PlatformCertStorePath(const char* name, bool machine, char* buffer, u32 size) {
  char root[kMaxPath] = {};
  // A root that cannot be determined becomes an empty one, which StoreFolderBelow turns into false
  // with an emptied buffer. Both path functions thus share a single failure path.
  if (!OsGetStateRoot(!machine, root, sizeof root)) root[0] = 0;
  return StoreFolderBelow(name, root, buffer, size);
}

bool PlatformCertStorePathOfUser(const char* name, u32 uid, char* buffer, u32 size) {
  char root[kMaxPath] = {};
  if (!OsGetStateRootOfUser(uid, root, sizeof root)) root[0] = 0;
  return StoreFolderBelow(name, root, buffer, size);
}

// The table has static storage, so the pointer stays valid and must not be freed. A crypt32
// function becomes reachable by name through a row in it.
const PlatformFunction* PlatformCrypt32Functions(u32* count) {
  if (count) *count = sizeof kFunctions / sizeof kFunctions[0];
  return kFunctions;
}
