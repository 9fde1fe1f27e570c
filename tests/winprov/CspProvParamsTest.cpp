// The provider's parameters on soft tokens: the algorithm enumerations
// with and without overrides, the texts and numbers by the two-call rule,
// the container list to its end, the reader and the card GUID, what goes to
// the system's software provider, the parameters an application sets, and
// random numbers, refused until allowed.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "system/LoadCrypt32.h"
#include "rpc/SerializeCSP.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSoftFixture.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspGenKey.h"
#include "winprov/csp/CspProvParams.h"

namespace {

using Bytes = std::vector<u8>;
// Win32 error codes, as the provider leaves them for OsGetLastError: ERROR_MORE_DATA,
// ERROR_NO_MORE_ITEMS, ERROR_CALL_NOT_IMPLEMENTED and ERROR_NOT_FOUND.
constexpr u32 kMoreData = 234;
constexpr u32 kNoMoreItems = 259;
constexpr u32 kNotImplemented = 120;
constexpr u32 kNotFound = 1168;

// The top byte is widened to u32 before its shift, because a value of 0x80 or more would run into
// the sign bit of an int. The bytes 02 66 00 00 give 0x6602.
u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// A test calls Token() for a soft token with two keys, acquires a context by slot name or
// certificate thumbprint, and then asks the provider directly in this process. Besides the
// answers, the tests count the lines the provider traced, so what TraceLines holds is part of what
// they check.
class CspProvParamsTest : public CspSoftFixture {
 protected:
  void SetUp() override {
    CspSoftFixture::SetUp();
    // Cleared after the base's SetUp, so the exact counts below start from zero for each test.
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  // Must run before a test uses slot_, exchange_ or signer_. The token is made before Start(), and
  // the keys are added once its slot is known.
  void Token() {
    MakeToken("Params");
    Start();
    slot_ = SlotOf("Params");
    testcert::Spec spec;
    spec.subject = "Params Exchange";
    exchange_ = AddKey(slot_, "params-exchange", spec);
    // The spec is reused: the second certificate differs from the first in subject, key usage and
    // serial number and keeps the other fields.
    spec.subject = "Params Signer";
    spec.keyUsage = 0x40;
    spec.serial = 2;
    signer_ = AddKey(slot_, "params-signer", spec);
  }

  // Every record of an enumeration from CRYPT_FIRST to its end, which must
  // be ERROR_NO_MORE_ITEMS.
  std::vector<Bytes> Enumerate(u32 context, u32 param) {
    std::vector<Bytes> rows;
    // CRYPT_FIRST goes with both calls of the first round and with no later one, so the length
    // query must not step past the record it measured. The cap of 40 ends the loop if the provider
    // never reports an end.
    for (u32 flags = kCspCryptFirst; rows.size() < 40; flags = 0) {
      u32 length = 0;
      if (!GetProvParam(context, param, nullptr, &length, flags)) break;
      Bytes row(length);
      if (!GetProvParam(context, param, row.data(), &length, flags)) break;
      // The second call may report fewer bytes than the query asked room for, so the row is cut to
      // what was written.
      row.resize(length);
      rows.push_back(row);
    }
    // Read straight after the failing call. A loop that stopped for another reason, in the query
    // or in the fetch, shows here.
    EXPECT_EQ(OsGetLastError(), kNoMoreItems);
    return rows;
  }
  // A text by the two-call rule, a short buffer tried first.
  std::string Text(u32 context, u32 param) {
    u32 length = 0;
    if (!GetProvParam(context, param, nullptr, &length, 0)) return "<failed>";
    Bytes text(length);
    // One byte too few must fail and bring back the full length. For "Vemox CSP" the need is 10
    // with the NUL: 9 goes in and 10 comes back.
    u32 shorter = length - 1;
    EXPECT_FALSE(GetProvParam(context, param, text.data(), &shorter, 0));
    EXPECT_EQ(OsGetLastError(), kMoreData);
    EXPECT_EQ(shorter, length);
    EXPECT_TRUE(GetProvParam(context, param, text.data(), &length, 0));
    // Built from a char pointer, so the string ends at the NUL and compares with plain literals.
    return std::string(reinterpret_cast<const char*>(text.data()));
  }
  u32 Number(u32 context, u32 param) {
    // The filler keeps an answer that was not written from passing as 0, which is the expected
    // value of kCspPpKeysetType.
    u32 value = 0xEEEEEEEE, length = 4;
    EXPECT_TRUE(GetProvParam(context, param, reinterpret_cast<u8*>(&value), &length, 0))
        << std::hex << param << " " << OsGetLastError();
    EXPECT_EQ(length, 4u);
    return value;
  }

  u32 slot_ = 0;
  SoftKey exchange_, signer_;
};

// Checks the default table first, then the same enumeration under a configured AlgorithmInfo. The
// context is released and acquired again around the change.
TEST_F(CspProvParamsTest, TheEnumerationsFollowTheTableAndItsOverrides) {
  Token();
  const u32 context = CspTestAcquire("Slot" + std::to_string(slot_));
  ASSERT_NE(context, 0u);
  std::vector<Bytes> rows = Enumerate(context, kCspPpEnumAlgsEx);
  ASSERT_EQ(rows.size(), 13u);
  std::set<std::string> names;
  for (const Bytes& row : rows) {
    // Stops the test on a wrong size, because the next line reads at offset 24. A PROV_ENUMALGS_EX
    // is six 4-byte numbers (24), a 20-byte short name, a 4-byte length and a 40-byte long name,
    // 88 in all.
    ASSERT_EQ(row.size(), 88u);
    names.insert(reinterpret_cast<const char*>(row.data() + 24));
  }
  for (const char* off : {"DES", "MD5", "ECDH", "ECDSA"}) EXPECT_EQ(names.count(off), 0u) << off;
  EXPECT_EQ(names.count("AES 256"), 1u);
  const std::vector<Bytes> short32 = Enumerate(context, kCspPpEnumAlgs);
  ASSERT_EQ(short32.size(), 13u);
  // A PROV_ENUMALGS is three 4-byte numbers and a 20-byte name: 32 bytes, with the algorithm
  // identifier first.
  EXPECT_EQ(short32[0].size(), 32u);
  EXPECT_EQ(Le32(short32[0].data()), 0x6602u);
  // The two enumerations keep their own positions.
  u8 row[88];
  u32 length = sizeof row;
  ASSERT_TRUE(GetProvParam(context, kCspPpEnumAlgsEx, row, &length, kCspCryptFirst));
  length = 32;
  ASSERT_TRUE(GetProvParam(context, kCspPpEnumAlgs, row, &length, kCspCryptFirst));
  // One byte short of a record: the call must fail, report 88 and stay where it is. The retry then
  // gets the second record, 0x6801, and not the third.
  length = 87;
  EXPECT_FALSE(GetProvParam(context, kCspPpEnumAlgsEx, row, &length, 0));
  EXPECT_EQ(OsGetLastError(), kMoreData);
  EXPECT_EQ(length, 88u);
  length = 88;
  ASSERT_TRUE(GetProvParam(context, kCspPpEnumAlgsEx, row, &length, 0));
  EXPECT_EQ(Le32(row), 0x6801u);
  EXPECT_TRUE(ReleaseContext(context, 0));

  // Entries are separated by semicolons: a name with its smallest and largest key length, or a
  // name and "off". This list replaces the default one of what is off, so only DES stays out and
  // 13 rows become 16. RSA_SIGN changes its row and adds none.
  Configure("AlgorithmInfo=RSA_SIGN,1024,4096;DES,off\n");
  const u32 widened = CspTestAcquire("Slot" + std::to_string(slot_));
  rows = Enumerate(widened, kCspPpEnumAlgsEx);
  EXPECT_EQ(rows.size(), 16u);  // MD5, ECDH and ECDSA come back
  bool found = false;
  for (const Bytes& r : rows) {
    // 0x2400 is the row of RSA_SIGN. Behind the identifier come the default, smallest and largest
    // lengths at offsets 4, 8 and 12; the default is expected to be the new minimum of 1024.
    if (Le32(r.data()) != 0x2400) continue;
    found = true;
    EXPECT_EQ(Le32(r.data() + 4), 1024u);
    EXPECT_EQ(Le32(r.data() + 8), 1024u);
    EXPECT_EQ(Le32(r.data() + 12), 4096u);
  }
  EXPECT_TRUE(found);
  EXPECT_GE(TraceLines::Count("CSP - Algorithm 'RSA_SIGN' (1024 > 4096)"), 1u);
}

// Asks first without a context, then with one opened by thumbprint, and last walks the containers
// with one opened by slot name.
TEST_F(CspProvParamsTest, TextsAndNumbersFollowTheTwoCallRule) {
  Token();
  // Three parameters need no context.
  EXPECT_EQ(Text(0, kCspPpName), "Vemox CSP");
  EXPECT_EQ(Number(0, kCspPpImpType), kCspImplRemovable);
  const u32 version = Number(0, kCspPpVersion);
  EXPECT_NE(version, 0u);
  u32 length = 4;
  u8 value[4];
  // The provider type belongs to a context, so handle 0 is refused with NTE_BAD_UID. A null length
  // pointer is refused even for the name, which needs no context.
  EXPECT_FALSE(GetProvParam(0, kCspPpProvType, value, &length, 0));
  EXPECT_EQ(OsGetLastError(), kNteBadUid);
  EXPECT_FALSE(GetProvParam(0, kCspPpName, value, nullptr, 0));

  const u32 context = CspTestAcquire(exchange_.thumbprint);
  ASSERT_NE(context, 0u);
  EXPECT_EQ(Number(context, kCspPpProvType), 1u);
  EXPECT_EQ(Number(context, kCspPpKeySpec), 3u);
  EXPECT_EQ(Number(context, kCspPpKeysetType), 0u);
  // The container is reported as the text it was acquired with, here the thumbprint; the slot
  // context further down reports "Slot" and its number.
  EXPECT_EQ(Text(context, kCspPpContainer), exchange_.thumbprint);
  // A PKCS#11 slot description is 64 characters padded with blanks, so the buffer adds one for a
  // NUL. The padding is stripped below because the reader name is expected without it.
  char description[65] = {};
  ASSERT_TRUE(HelperPkcs11GetSlotDescription(slot_, description, sizeof description));
  std::string reader(description);
  while (!reader.empty() && reader.back() == ' ') reader.pop_back();
  EXPECT_EQ(Text(context, kCspPpSmartCardReader), reader);
  length = 0;
  ASSERT_TRUE(GetProvParam(context, kCspPpSmartCardGuid, nullptr, &length, 0));
  EXPECT_EQ(length, 16u);
  // Random numbers are off: no hardware generator is offered.
  EXPECT_FALSE(GetProvParam(context, kCspPpUseHardwareRng, nullptr, &length, 0));
  EXPECT_EQ(OsGetLastError(), kNotFound);
  // These five numbers fail with an error of the provider's own and not with the NTE_BAD_TYPE that
  // a redirected parameter brings. SetProvParam, in contrast, accepts 0x8002.
  for (u32 entrust = 0x8000; entrust <= 0x8004; ++entrust) {
    length = 4;
    EXPECT_FALSE(GetProvParam(context, entrust, value, &length, 0));
    EXPECT_EQ(OsGetLastError(), kCspErrorFunctionFailed);
  }

  // The container list: a length query and a short buffer stay on the
  // name; the end is ERROR_NO_MORE_ITEMS, also for a query.
  const u32 slotContext = CspTestAcquire("Slot" + std::to_string(slot_));
  std::vector<std::string> names;
  // Each name is asked for three times with the same flags: a query, a buffer that is too short,
  // and the real fetch. In the first round all three carry CRYPT_FIRST and must mean the first
  // name.
  for (u32 flags = kCspCryptFirst; names.size() < 10; flags = 0) {
    length = 0;
    if (!GetProvParam(slotContext, kCspPpEnumContainers, nullptr, &length, flags)) break;
    // The query answers with a fixed room and not with the length of the current name; only the
    // fetch reports the real length, with the NUL.
    EXPECT_EQ(length, kCspContainerNameRoom);
    char name[256];
    length = 3;
    EXPECT_FALSE(GetProvParam(slotContext, kCspPpEnumContainers, reinterpret_cast<u8*>(name), &length, flags));
    length = sizeof name;
    ASSERT_TRUE(GetProvParam(slotContext, kCspPpEnumContainers, reinterpret_cast<u8*>(name), &length, flags));
    EXPECT_EQ(length, std::strlen(name) + 1);
    names.push_back(name);
  }
  EXPECT_EQ(OsGetLastError(), kNoMoreItems);
  // One container for each of the two keys Token() added.
  EXPECT_EQ(names.size(), 2u);
  // Counted before the next query, which runs past the end once more.
  EXPECT_EQ(TraceLines::Count("CSP - No more containers"), 1u);
  length = 0;
  // Without CRYPT_FIRST an ended enumeration stays ended and does not start over.
  EXPECT_FALSE(GetProvParam(slotContext, kCspPpEnumContainers, nullptr, &length, 0));
  EXPECT_EQ(OsGetLastError(), kNoMoreItems);
  EXPECT_EQ(Text(slotContext, kCspPpContainer), "Slot" + std::to_string(slot_));
}

// Runs CspSmartCardGuid over a table, without a token or a context.
TEST_F(CspProvParamsTest, TheCardGuidOfASerialNumber) {
  struct Case {
    const char* serial;
    Bytes guid;
  };
  // In the GUID's byte order the first three fields are reversed one by one: 00112233 becomes 33
  // 22 11 00, 4455 becomes 55 44 and 6677 becomes 77 66, while the last eight bytes stay. "1234"
  // gets 28 digits of "F" in front, hence fourteen bytes of 0xFF. A 20-character text that is not
  // hexadecimal loses its first five characters, a 21-character one its first six.
  const std::vector<Case> cases = {
      // 32 digits: the GUID's byte order.
      {"00112233445566778899AABBCCDDEEFF",
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      // The last 32 of a longer text.
      {"XY00112233445566778899aabbccddeeff",
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      // Fewer digits: "F" in front, no reordering.
      {"1234", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34}},
      // Not hexadecimal: 0xEE and the last 15 characters.
      {"Serial-No.0123456789", {0xEE, 'l', '-', 'N', 'o', '.', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
      {"Serial-No.01234567890", {0xEE, '-', 'N', 'o', '.', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}},
      // Shorter than 15: zero bytes behind it.
      {"PIV-7", {0xEE, 'P', 'I', 'V', '-', '7', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    u8 guid[16];
    // Filled with a value no row expects, so a byte the function leaves alone shows, above all the
    // zeros behind "PIV-7".
    std::memset(guid, 0x55, sizeof guid);
    CspSmartCardGuid(c.serial, guid);
    EXPECT_EQ(Bytes(guid, guid + 16), c.guid) << c.serial;
  }
}

// A parameter the provider does not answer itself is passed on, and the system provider's error
// reaches the caller unchanged.
TEST_F(CspProvParamsTest, UnknownParametersGoToTheSystemProvider) {
  Token();
  const u32 context = CspTestAcquire(signer_.thumbprint);
  ASSERT_NE(context, 0u);
  u8 value[64];
  u32 length = sizeof value;
  // The stand-in's verify-only provider answers no parameter.
  EXPECT_FALSE(GetProvParam(context, kCspPpKeysetSecDescr, value, &length, 0));
  EXPECT_EQ(OsGetLastError(), kNteBadType);
  EXPECT_EQ(TraceLines::Count("CSP - Redirect call to Microsoft provider"), 1u);
  EXPECT_EQ(TraceLines::Count("CSP - Failed to get provider parameter from Microsoft provider"), 1u);
  // CspGetContext hands out a counted reference to the record; each use here is paired with
  // CspReleaseContextRef.
  CspContext* record = CspGetContext(context);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->systemProvider, 0u);  // released after its failure
  CspReleaseContextRef(record);
  length = sizeof value;
  // An unknown number takes the same path. The count of 2 shows that the system provider is tried
  // again and the earlier failure is not remembered.
  EXPECT_FALSE(GetProvParam(context, 0x77777777, value, &length, 0));
  EXPECT_EQ(TraceLines::Count("CSP - Redirect call to Microsoft provider"), 2u);
}

// Covers parameters that work without a context, those that need one, and those that are accepted
// without effect on anything checked here.
TEST_F(CspProvParamsTest, SetParametersWithAndWithoutAContext) {
  Token();
  void* window = reinterpret_cast<void*>(0x1234);
  // The data is a pointer to the window handle, hence the address of the variable. With context 0
  // the window is kept for the process, and CspParentWindow reads it back. The handle is only
  // compared here.
  EXPECT_TRUE(SetProvParam(0, kCspPpClientHwnd, reinterpret_cast<const u8*>(&window), 0));
  EXPECT_EQ(CspParentWindow(), window);
  const char station[] = "WinSta7";
  EXPECT_FALSE(SetProvParam(0, kCspPpWinStation, reinterpret_cast<const u8*>(station), 0));
  EXPECT_EQ(OsGetLastError(), kNteBadUid);
  const u32 context = CspTestAcquire(exchange_.thumbprint);
  ASSERT_NE(context, 0u);
  EXPECT_TRUE(SetProvParam(context, kCspPpWinStation, reinterpret_cast<const u8*>(station), 0));
  CspContext* record = CspGetContext(context);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->windowStation, "WinSta7");
  CspReleaseContextRef(record);
  // The prompt arrives as UTF-16 and must appear in the trace as plain text.
  const char16_t prompt[] = u"Enter the PIN";
  EXPECT_TRUE(SetProvParam(context, kCspPpPinPromptString, reinterpret_cast<const u8*>(prompt), 0));
  EXPECT_EQ(TraceLines::Count("CSP - PIN prompt string: 'Enter the PIN'"), 1u);
  // An unsupported parameter still reports success; only the trace tells.
  EXPECT_TRUE(SetProvParam(context, 0x4242, nullptr, 0));
  EXPECT_EQ(TraceLines::Count("CSP - Unsupported parameter"), 1u);
  EXPECT_TRUE(SetProvParam(context, kCspPpKeysetSecDescr, nullptr, 0));
  EXPECT_TRUE(SetProvParam(context, 0x8002, nullptr, 0));
  // A certificate the container text names becomes the default of its kind.
  const std::string slotName = exchange_.thumbprint;
  // The thumbprint names the exchange certificate, so it is stored as DefaultKeyExchange in the
  // CSP section, where the next lines read it.
  EXPECT_TRUE(SetProvParam(context, kCspPpContainer, reinterpret_cast<const u8*>(slotName.c_str()), 0));
  char stored[64] = {};
  EXPECT_TRUE(GetConfigString("CSP", "DefaultKeyExchange", stored, sizeof stored, false));
  EXPECT_EQ(std::string(stored), exchange_.thumbprint);
  // Null data clears the window. It outlives the context, so it is reset here and not left to
  // later tests in the process.
  SetProvParam(0, kCspPpClientHwnd, nullptr, 0);
  EXPECT_EQ(CspParentWindow(), nullptr);
}

// Random numbers are refused by default and come only with DisableRandom=0. The context is
// acquired anew after the change.
TEST_F(CspProvParamsTest, RandomNumbersOnlyWhenAllowed) {
  Token();
  u32 context = CspTestAcquire(exchange_.thumbprint);
  u8 random[48] = {};
  EXPECT_FALSE(GenRandom(context, sizeof random, random));
  EXPECT_EQ(OsGetLastError(), kNotImplemented);
  EXPECT_EQ(TraceLines::Count("CSP - Generate random disabled"), 1u);
  EXPECT_TRUE(ReleaseContext(context, 0));

  Configure("DisableRandom=0\n");
  context = CspTestAcquire(exchange_.thumbprint);
  // Even when allowed, a missing context and a null buffer are refused.
  EXPECT_FALSE(GenRandom(0, sizeof random, random));
  EXPECT_EQ(OsGetLastError(), kNteBadUid);
  EXPECT_FALSE(GenRandom(context, sizeof random, nullptr));
  u8 other[48] = {};
  ASSERT_TRUE(GenRandom(context, sizeof random, random)) << std::hex << OsGetLastError();
  ASSERT_TRUE(GenRandom(context, sizeof other, other));
  // Two draws of 48 bytes must differ, and the first must not be the zeros the buffer started
  // with.
  EXPECT_NE(Bytes(random, random + 48), Bytes(other, other + 48));
  EXPECT_NE(Bytes(random, random + 48), Bytes(48, 0));
  // The soft token has a generator of its own.
  u32 length = 0;
  // The answer is the success itself: no data follows, so the length is 0. With random numbers
  // off, the same query fails with ERROR_NOT_FOUND.
  EXPECT_TRUE(GetProvParam(context, kCspPpUseHardwareRng, nullptr, &length, 0)) << std::hex << OsGetLastError();
  EXPECT_EQ(length, 0u);
}

// The token's certificates come in two forms, as an open store handle and as a text that
// CertListFromText reads.
TEST_F(CspProvParamsTest, TheStoreParametersAndBuffers) {
  Token();
  const u32 context = CspTestAcquire("Slot" + std::to_string(slot_));
  // The answer is a handle of 8 bytes, so a buffer of 4 must fail with ERROR_MORE_DATA before the
  // real fetch.
  u64 store = 0;
  u32 length = 0;
  ASSERT_TRUE(GetProvParam(context, kCspPpUserCertStore, nullptr, &length, 0));
  EXPECT_EQ(length, 8u);
  length = 4;
  EXPECT_FALSE(GetProvParam(context, kCspPpUserCertStore, reinterpret_cast<u8*>(&store), &length, 0));
  EXPECT_EQ(OsGetLastError(), kMoreData);
  length = 8;
  ASSERT_TRUE(GetProvParam(context, kCspPpUserCertStore, reinterpret_cast<u8*>(&store), &length, 0));
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(store));
  // A set, so the order in the store does not matter.
  std::set<Bytes> inStore;
  CLoadCrypt32& crypt = LoadCrypt32();
  // CertEnumCertificatesInStore frees the context it is given and returns the next one. Running on
  // to null therefore leaves no certificate context to free.
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(handle, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(handle, c))
    inStore.emplace(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  // The handle belongs to the caller, who must close it.
  crypt.CertCloseStore(handle, 0);
  EXPECT_EQ(inStore, (std::set<Bytes>{exchange_.der, signer_.der}));
  length = 8;
  ASSERT_TRUE(GetProvParam(context, kCspPpRootCertStore, reinterpret_cast<u8*>(&store), &length, 0));
  handle = reinterpret_cast<void*>(static_cast<uintptr_t>(store));
  // The root store opens, but its first certificate is already null: it is empty.
  EXPECT_EQ(crypt.CertEnumCertificatesInStore(handle, nullptr), nullptr);
  crypt.CertCloseStore(handle, 0);
  length = 0;
  ASSERT_TRUE(GetProvParam(context, kCspPpUserCertBuffer, nullptr, &length, 0));
  Bytes text(length);
  ASSERT_TRUE(GetProvParam(context, kCspPpUserCertBuffer, text.data(), &length, 0));
  CertListEntry* list = CertListFromText(text.data(), length);
  EXPECT_EQ(CertListCount(list), 2u);
  CertListFree(list);
  length = 0;
  ASSERT_TRUE(GetProvParam(context, kCspPpRootCertBuffer, nullptr, &length, 0));
  // An empty list still takes one byte, so the length is 1 and not 0.
  EXPECT_EQ(length, 1u);
}

// The configured name as a diagnostic sees it through CryptoAPI: the
// stand-in's own provider for a system name, which enumerates nothing.
TEST_F(CspProvParamsTest, TheAlgorithmLogTellsAnEnumerationThatDidNotEnd) {
  Configure("ProviderName=Microsoft Enhanced Cryptographic Provider v1.0\n");
  CspLogProviderAlgorithms();
  EXPECT_EQ(TraceLines::Count("CSP - Algorithm 0x"), 0u);
  // 0x8009000A is NTE_BAD_TYPE: the enumeration failed at its first call, which the log must tell
  // apart from a normal end.
  EXPECT_EQ(TraceLines::Count("CSP - Last error 0x8009000A (expected ERROR_NO_MORE_ITEMS)"), 1u);
}

}  // namespace
