/*
 * Gives the CryptoAPI test families their common tools. A family object reads the provider's
 * algorithm table into text lists once, and Decide then tells for each case whether it runs or
 * which status it gets instead. A case creates its container through CTestCspContainer, whose
 * destructor removes it again, and proves a key with TestCspSignVerify, which checks a signature
 * first with the provider and then with the separate code of TestCng. A cancel request, seen at
 * the start or returned by the report callback, sticks to the family object.
 */
#include "admin/TestCsp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "admin/TestCng.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pki/CapiNames.h"
#include "system/LoadAdvapi32.h"
#include "winprov/CspSettings.h"

namespace {

constexpr u32 kProvRsaFull = 1;
constexpr u32 kPpEnumContainers = 2;
constexpr u32 kPpEnumAlgsEx = 22;
constexpr u32 kCryptFirst = 1;
constexpr u32 kCryptDeleteKeyset = 0x10;
constexpr u32 kPublicKeyBlob = 6;
constexpr u32 kEnumAlgsExSize = 88;
// A provider that never ends its table is not followed for ever.
constexpr u32 kMaxAlgorithms = 256;
// Signed and checked by the provider and then checked again by TestCng, so all three must use
// these same bytes.
constexpr u8 kSignData[] = {'T', 'E', 'S', 'T', ' ', 'T', 'E', 'S', 'T', ' ', 'T', 'E', 'S', 'T'};

u32 ReadWord(const u8* at) {
  return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
         static_cast<u32>(at[3]) << 24;
}

bool IsKey(u32 id) { return id == kCalgEcdsa || id == kCalgRsaSign || id == kCalgRsaKeyx || id == kCalgEcdh; }
bool IsHash(u32 id) { return id == kCalgSha1 || id == kCalgSha256 || id == kCalgSha384 || id == kCalgSha512; }
bool IsCipher(u32 id) {
  return id == kCalgDes || id == kCalgRc2 || id == kCalg3Des || id == kCalgAes128 || id == kCalgAes192 ||
         id == kCalgAes256 || id == kCalgRc4;
}

// Entries are joined with semicolons: an algorithm called NAME with sizes 1024 to 4096 becomes
// "NAME,1024,4096". FindEntry reads this form back.
void Append(std::string* list, u32 id, u32 minimum, u32 maximum) {
  if (!list->empty()) list->push_back(';');
  list->append(CapiAlgName(id)).append(",").append(std::to_string(minimum)).append(",").append(
      std::to_string(maximum));
}

// The entry of the algorithm's name: its minimum and maximum.
bool FindEntry(const std::string& list, u32 algorithm, u32* minimum, u32* maximum) {
  const std::string name = CapiAlgName(algorithm);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(at, end - at);
    const size_t comma = entry.find(',');
    // Compares the whole text before the comma, so a name that merely begins another one does not
    // match. The first entry of a name wins.
    if (comma != std::string::npos && entry.compare(0, comma, name) == 0) {
      const char* numbers = entry.c_str() + comma + 1;
      char* next = nullptr;
      *minimum = static_cast<u32>(std::strtoul(numbers, &next, 10));
      *maximum = next && *next == ',' ? static_cast<u32>(std::strtoul(next + 1, nullptr, 10)) : 0;
      return true;
    }
    at = end + 1;
  }
  // Both outputs keep the caller's values when the name is not listed.
  return false;
}

}  // namespace

const u32 kTestCspHashes[4] = {kCalgSha1, kCalgSha256, kCalgSha384, kCalgSha512};
const u32 kTestCspCiphers[7] = {kCalgDes, kCalg3Des, kCalgRc2, kCalgRc4, kCalgAes128, kCalgAes192, kCalgAes256};

// Sorts the provider's table into key, hash and cipher lists; other algorithms are left out. The
// lists are emptied first and stay empty if the provider cannot be opened.
bool TestCspGetAlgorithms(const char* provider, TestCspLists* lists) {
  *lists = TestCspLists();
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv context = 0;
  if (!advapi.CryptAcquireContextW(&context, nullptr, provider, kProvRsaFull, kWinCryptVerifyContext)) return false;
  u8 row[kEnumAlgsExSize];
  // The first call carries the flag that starts the enumeration, the later ones 0 to go on; a
  // refused call is the normal end of the table.
  for (u32 flags = kCryptFirst, rows = 0; rows < kMaxAlgorithms; flags = 0, ++rows) {
    u32 length = sizeof row;
    // A row must reach at least to the end of the maximum at offset 12, which makes 16 bytes.
    if (!advapi.CryptGetProvParam(context, kPpEnumAlgsEx, row, &length, flags) || length < 16) break;
    const u32 id = ReadWord(row);
    std::string* list = IsKey(id) ? &lists->keys : IsHash(id) ? &lists->hashes : IsCipher(id) ? &lists->ciphers
                                                                                                 : nullptr;
    if (list) Append(list, id, ReadWord(row + 8), ReadWord(row + 12));
  }
  advapi.CryptReleaseContext(context, 0);
  return true;
}

// Algorithm 0 means that the case needs none and always passes; bits 0 asks only whether the
// algorithm is listed.
bool TestCspHasAlgorithm(const std::string& list, u32 algorithm, u32 bits) {
  if (algorithm == 0) return true;
  u32 minimum = 0, maximum = 0;
  if (list.empty() || !FindEntry(list, algorithm, &minimum, &maximum)) return false;
  return bits == 0 || (minimum <= bits && bits <= maximum);
}

// A hash whose listed maximum is 512 fits a 521-bit key but not a 384-bit one. An unlisted hash
// never fits.
bool TestCspHashFitsKey(const std::string& hashes, u32 hash, u32 keyBits) {
  u32 minimum = 0, maximum = 0;
  return FindEntry(hashes, hash, &minimum, &maximum) && maximum <= keyBits;
}

// The opposite limit: a listed maximum of 256 is enough for 256 bits but not for 384.
bool TestCspHashLongEnough(const std::string& hashes, u32 hash, u32 bits) {
  u32 minimum = 0, maximum = 0;
  return FindEntry(hashes, hash, &minimum, &maximum) && maximum >= bits;
}

// Only the kTestMdProvider needs the setting; every other provider passes. Missing settings count
// as the setting being off.
bool TestCspCheckConfig(const char* provider) {
  if (!provider || std::strcmp(provider, kTestMdProvider) != 0) return true;
  const CspSettings* settings = CspGetSettings();
  if (settings && settings->storeContainerName) return true;
  TraceMessage("TestCSP - Test require store container name enabled");
  return false;
}

// No PIN, null or empty, is a success with nothing set. Otherwise the key's use selects which of
// the provider's two PIN parameters receives it.
bool TestCspSetPin(WinCryptProv context, u32 keySpec, const char* pin) {
  if (!pin || !*pin) return true;
  const u32 parameter = CapiIsSignatureKeySpec(keySpec) ? kWinPpSignaturePin : kWinPpKeyExchangePin;
  return LoadAdvapi32().CryptSetProvParam(context, parameter, reinterpret_cast<const u8*>(pin), 0) != 0;
}

// For the kTestMdProvider, opens its first existing container and sets the PIN there, before the
// case makes a container of its own. Other providers succeed with extra at 0. On success the
// caller must release a nonzero extra.
bool TestCspOpenMinidriver(const char* provider, const char* pin, u32 keySpec, WinCryptProv* extra) {
  *extra = 0;
  if (!provider || std::strcmp(provider, kTestMdProvider) != 0) return true;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv context = 0;
  if (!advapi.CryptAcquireContextW(&context, nullptr, provider, kProvRsaFull,
                                   kWinCryptVerifyContext | kWinCryptSilent))
    return false;
  char name[101] = {};
  // One byte less than the buffer, so the last one always ends the text.
  u32 length = 100;
  const bool found = advapi.CryptGetProvParam(context, kPpEnumContainers, reinterpret_cast<u8*>(name), &length,
                                              kCryptFirst) != 0;
  // This context served only to find the name; the variable is used again for the container
  // itself.
  advapi.CryptReleaseContext(context, 0);
  if (!found) return false;
  name[100] = 0;
  if (!advapi.CryptAcquireContextW(&context, name, provider, kProvRsaFull, kWinCryptSilent)) return false;
  if (!TestCspSetPin(context, keySpec, pin)) {
    advapi.CryptReleaseContext(context, 0);
    return false;
  }
  *extra = context;
  return true;
}

// Signs with the context's key of keySpec and verifies with key, so both must belong to the same
// pair.
bool TestCspSignVerify(WinCryptProv context, WinCryptKey key, u32 keySpec, u32 hash) {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptHash handle = 0;
  std::vector<u8> signature;
  u32 length = 0;
  bool ok = advapi.CryptCreateHash(context, hash, 0, 0, &handle) &&
            advapi.CryptHashData(handle, kSignData, sizeof kSignData, 0) &&
            advapi.CryptSignHashW(handle, keySpec, nullptr, 0, nullptr, &length) && length > 0;
  if (ok) {
    signature.resize(length);
    ok = advapi.CryptSignHashW(handle, keySpec, nullptr, 0, signature.data(), &length) != 0;
    // Cuts the buffer to the length really written, which may be less than the length announced.
    signature.resize(length);
  }
  if (handle) advapi.CryptDestroyHash(handle);
  handle = 0;
  // Signing finishes a hash object for good, so verification needs a new one over the same data.
  ok = ok && advapi.CryptCreateHash(context, hash, 0, 0, &handle) &&
       advapi.CryptHashData(handle, kSignData, sizeof kSignData, 0) &&
       advapi.CryptVerifySignatureW(handle, signature.data(), length, key, nullptr, 0);
  if (handle) advapi.CryptDestroyHash(handle);
  if (!ok) return false;
  // The public key as CNG takes it.
  u32 blobLength = 0;
  // More than 8 bytes are needed, as the CryptoAPI header alone takes 8 and the key's own magic
  // follows it.
  if (!advapi.CryptExportKey(key, 0, kPublicKeyBlob, 0, nullptr, &blobLength) || blobLength <= 8) return false;
  std::vector<u8> blob(blobLength);
  // Checks the blob type, version 2 and the two reserved zero bytes before the header is dropped.
  if (!advapi.CryptExportKey(key, 0, kPublicKeyBlob, 0, blob.data(), &blobLength) || blobLength <= 8 ||
      blob[0] != kPublicKeyBlob || blob[1] != 2 || blob[2] != 0 || blob[3] != 0)
    return false;
  blob.resize(blobLength);
  std::vector<u8> cng;
  if (blobLength >= 20 && std::memcmp(blob.data() + 8, "RSA1", 4) == 0) {
    const u32 bits = ReadWord(blob.data() + 12);
    const u32 modulus = bits / 8;
    // The bit length comes from the blob, so the modulus must be shown to be there before it is
    // copied.
    if (blobLength < 20 + modulus) return false;
    // Builds the CNG header of six words. A 2048-bit key shrinks its old header from 20 to nothing
    // and becomes 24 + 4 + 256 = 284 bytes.
    for (u32 word : {ReadWord(blob.data() + 8), bits, 4u, modulus, 0u, 0u})
      for (int shift = 0; shift < 32; shift += 8) cng.push_back(static_cast<u8>(word >> shift));
    // Exponent and modulus are turned from little-endian to big-endian.
    for (int i = 3; i >= 0; --i) cng.push_back(blob[16 + i]);
    for (u32 i = modulus; i > 0; --i) cng.push_back(blob[20 + i - 1]);
  } else {
    // An elliptic curve blob already has CNG form behind the 8-byte header.
    cng.assign(blob.begin() + 8, blob.end());
  }
  return TestCngVerify(cng.data(), static_cast<u32>(cng.size()), hash, kSignData, sizeof kSignData,
                       signature.data(), static_cast<u32>(signature.size()));
}

// Names the container together with its reader: reader R, prefix P and digits 0102 give
// \\.\R\P0102. A null reader leaves its part empty; prefix and digits must not be null.
std::string TestCspContainer(const char* reader, const char* prefix, const char* digits) {
  return std::string("\\\\.\\") + (reader ? reader : "") + "\\" + prefix + digits;
}

// Two digits for each number, cut to its last two: 3 and 107 give "0307".
std::string TestCspDigits(u32 outer, u32 inner) {
  char text[12];
  std::snprintf(text, sizeof text, "%02u%02u", outer % 100, inner % 100);
  return text;
}

// The deletion is done by the acquire call itself. A failure is not reported, so the call also
// suits a cleanup.
void TestCspDeleteContainer(const char* provider, const std::string& container) {
  WinCryptProv context = 0;
  if (LoadAdvapi32().CryptAcquireContextW(&context, container.c_str(), provider, kProvRsaFull,
                                          kCryptDeleteKeyset | kWinCryptSilent) &&
      context)
    LoadAdvapi32().CryptReleaseContext(context, 0);
}

CTestCspContainer::CTestCspContainer(const char* provider, std::string name)
    : provider_(provider), name_(std::move(name)) {}

// The order matters: the key before its context, and the extra context last, as it was opened
// before the others.
CTestCspContainer::~CTestCspContainer() {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  if (key_) advapi.CryptDestroyKey(key_);
  // While the case's context still holds the login.
  if (created_) TestCspDeleteContainer(provider_, name_);
  if (context_) advapi.CryptReleaseContext(context_, 0);
  if (extra_) advapi.CryptReleaseContext(extra_, 0);
}

// The new-keyset flag makes this fail if the container exists, so created_ is true only for a
// container made here and the destructor leaves others alone. If just the PIN fails, the container
// is still deleted.
bool CTestCspContainer::Create(const char* pin, u32 keySpec) {
  if (!TestCspOpenMinidriver(provider_, pin, keySpec, &extra_)) return false;
  created_ = LoadAdvapi32().CryptAcquireContextW(&context_, name_.c_str(), provider_, kProvRsaFull,
                                                 kWinCryptNewKeyset | kWinCryptSilent) != 0;
  return created_ && TestCspSetPin(context_, keySpec, pin);
}

std::string TestCspKeyLabel(u32 algorithm, u32 bits) {
  return std::string(CapiAlgShortName(algorithm)) + " (" + std::to_string(bits) + " bits)";
}

// The id carries a flag for listing, which is split off here. When listing, the provider is not
// touched; when cancelled, its algorithms are not read.
CTestCspFamily::CTestCspFamily(u32 id, const char* family, const char* provider, TestReportCallback report)
    : id_(id & ~kTestListing),
      listing_((id & kTestListing) != 0),
      family_(family),
      provider_(provider ? provider : ""),
      report_(report) {
  if (listing_) return;
  cancelled_ = TestToolIsCancelled();
  u32 type = 0;
  registered_ = CapiGetProviderType(provider_, &type);
  if (registered_ && !cancelled_) TestCspGetAlgorithms(provider_, &lists_);
}

// Returns 0 when the case should run, otherwise the status to report. The order decides when
// several reasons hold: a cancelled run reports that first, and a case that does not apply is
// skipped before support is considered.
char CTestCspFamily::Decide(bool applies, bool supported) const {
  if (cancelled_) return kTestCancel;
  if (!registered_) return kTestUnsupported;
  if (!TestCspCheckConfig(provider_)) return kTestBadConfig;
  if (!applies) return kTestSkipped;
  if (!supported) return kTestUnsupported;
  return 0;
}

// A true result of the callback asks to stop, and every later Decide then answers with the cancel
// status. Without a callback nothing is reported.
void CTestCspFamily::Report(const char* label1, const char* label2, char status) {
  if (report_ && report_(id_, family_, label1, label2, status)) cancelled_ = true;
}
