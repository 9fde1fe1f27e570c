// Certificate lists: merging, copies by slot and serial, searches, their
// text form both ways, the add rule that keeps a certificate while its key
// is on the token (on a soft token of the built-in provider), and the lists
// of the token list on that soft token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/Buffer.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pki/CapiStores.h"
#include "pki/Certificate.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

using Der = std::vector<u8>;

// A self-signed P-256 end-entity certificate for signing, made by openssl.
Der MakeSigningCertificate(const std::string& name) {
  if (access("/usr/bin/openssl", X_OK) != 0) return {};
  char folder[] = "/tmp/vemox-certlist-XXXXXX";
  if (!mkdtemp(folder)) return {};
  const std::string dir = folder;
  std::ofstream(dir + "/req.cnf") << "[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN="
                                  << name << "\n[ext]\nkeyUsage=critical,digitalSignature\n";
  RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.der", "-outform", "DER", "-config",
              dir + "/req.cnf", "-days", "30"});
  std::ifstream in(dir + "/cert.der", std::ios::binary);
  Der der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RunProgram({"/bin/rm", "-rf", dir});
  return der;
}

// Three certificates for the whole program (openssl is slow to start).
const std::vector<Der>& Certificates() {
  static const std::vector<Der> all = {MakeSigningCertificate("Alice"), MakeSigningCertificate("Bob"),
                                       MakeSigningCertificate("Carol")};
  return all;
}

CertificateRecord* Record(const Der& der) {
  return CertificateCreate(der.data(), static_cast<u32>(der.size()));
}

bool Same(const CertListEntry* entry, const Der& der) {
  u8* bytes = nullptr;
  u32 length = 0;
  return entry && entry->certificate && entry->certificate->cert.GetData(&bytes, &length) == 0 &&
         Der(bytes, bytes + length) == der;
}

std::string Text(const char* text) { return text ? text : "<none>"; }

// An entry with every field, added at the front.
CertListEntry* Add(CertListEntry* list, const Der& der, u32 slot, const char* serial, u32 flags = 0) {
  const u8 id[] = {0x4B, 0x00, static_cast<u8>(slot)};
  return CertListAdd(list, "Vemox CSP", 1, "box", 2, slot, "Reader One", serial, 0x40D, id, sizeof id, flags,
                     Record(der));
}

std::vector<u32> Slots(const CertListEntry* list) {
  std::vector<u32> slots;
  for (; list; list = list->next) slots.push_back(list->slotId);
  return slots;
}

// The text form of a list: entries joined with ";", with the final NUL.
std::vector<u8> ListText(const CertListEntry* list) {
  CBuffer text;
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (entry != list) {
      EXPECT_EQ(text.AppendByte(';'), CKR_OK);
    }
    EXPECT_TRUE(CertListEntryToText(entry, &text));
  }
  EXPECT_EQ(text.AppendByte(0), CKR_OK);
  return std::vector<u8>(text.GetData(), text.GetData() + text.GetLength());
}

void ExpectSameFields(const CertListEntry* a, const CertListEntry* b) {
  for (; a && b; a = a->next, b = b->next) {
    EXPECT_TRUE(CertificateIsEqual(a->certificate, b->certificate));
    EXPECT_EQ(Text(a->providerName), Text(b->providerName));
    EXPECT_EQ(a->providerType, b->providerType);
    EXPECT_EQ(Text(a->containerName), Text(b->containerName));
    EXPECT_EQ(a->keySpec, b->keySpec);
    EXPECT_EQ(a->slotId, b->slotId);
    EXPECT_EQ(Text(a->readerName), Text(b->readerName));
    EXPECT_EQ(Text(a->tokenSerial), Text(b->tokenSerial));
    EXPECT_EQ(a->tokenFlags, b->tokenFlags);
    EXPECT_EQ(a->flags, b->flags);
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

class CertListTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    for (const Der& der : Certificates()) {
      if (der.empty()) GTEST_SKIP() << "no openssl program";
    }
  }
  const Der& A() { return Certificates()[0]; }
  const Der& B() { return Certificates()[1]; }
  const Der& C() { return Certificates()[2]; }
};

TEST_F(CertListTest, MergeAddsCopiesOfWhatIsMissing) {
  CertListEntry* list = Add(Add(nullptr, A(), 1, "1111"), B(), 4, "2222");  // B, A
  // C, A and C again, as separate entries.
  CertListEntry* other =
      CertListAppend(CertListAppend(Add(nullptr, C(), 7, nullptr), Add(nullptr, A(), 2, "9999")),
                     Add(nullptr, C(), 8, nullptr));
  // An entry without a certificate is skipped.
  CertListEntry* bare = CertListCopyEntry(other);
  CertificateFree(bare->certificate);
  bare->certificate = nullptr;
  other = CertListAppend(other, bare);
  list = CertListMerge(list, other);
  ASSERT_EQ(CertListCount(list), 3u);
  EXPECT_EQ(Slots(list), (std::vector<u32>{4, 1, 7}));
  EXPECT_EQ(CertListCount(other), 4u);
  EXPECT_NE(list->next->next->certificate, other->certificate);
  // Into itself nothing is added.
  list = CertListMerge(list, list);
  EXPECT_EQ(CertListCount(list), 3u);
  // A single entry, whose next is not looked at.
  CertListEntry* one = Add(nullptr, A(), 5, nullptr);
  one = CertListMergeEntry(one, list->next->next);
  EXPECT_EQ(Slots(one), (std::vector<u32>{5, 7}));
  CertListFree(one);
  CertListFree(other);

  // Equal lists hold the same certificates in the same order.
  CertListEntry* copy = CertListCopy(list);
  EXPECT_TRUE(CertListEqual(list, copy));
  copy = CertListReverse(copy);
  EXPECT_FALSE(CertListEqual(list, copy));
  EXPECT_EQ(Slots(copy), (std::vector<u32>{7, 1, 4}));
  EXPECT_TRUE(CertListEqual(nullptr, nullptr));
  EXPECT_FALSE(CertListEqual(list, nullptr));
  CertListFree(copy);
  CertListFree(list);
}

// Slot 2 stands for the three slots of the first reader; a serial matches
// where an entry has one and falls back to the slot where it has none.
TEST_F(CertListTest, CopiesBySlotAndSerial) {
  CertListEntry* list = nullptr;
  list = Add(list, A(), 1, "AAAA");
  list = Add(list, B(), 3, nullptr);
  list = Add(list, C(), 4, "CCCC");
  list = CertListReverse(list);  // 1, 3, 4
  list->children = Add(nullptr, C(), 9, nullptr);
  struct Row {
    u32 slot;
    const char* serial;
    std::vector<u32> slots;
  } rows[] = {
      {0, nullptr, {1, 3, 4}}, {2, nullptr, {1, 3}}, {1, nullptr, {1, 3}},
      {5, nullptr, {4}},       {91, nullptr, {}},    {0, "CCCC", {4}},
      {2, "CCCC", {3, 4}},     {0, "aaaa", {}},      {4, "", {4}},
      {0, "", {1, 3, 4}},
  };
  for (const Row& row : rows) {
    CertListEntry* copy = CertListCopyMatching(list, row.slot, row.serial);
    EXPECT_EQ(Slots(copy), row.slots) << row.slot << " " << Text(row.serial);
    CertListFree(copy);
  }
  // A copy takes the children along, a one-entry copy does not.
  CertListEntry* copy = CertListCopyForSlot(list, 2);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->children, nullptr);
  EXPECT_EQ(copy->children->slotId, 9u);
  EXPECT_STREQ(copy->readerName, "Reader One");
  EXPECT_EQ(copy->keyIdLength, 3u);
  EXPECT_EQ(copy->keyId[3], 0);
  CertListFree(copy);
  CertListEntry* single = CertListCopyEntry(list);
  EXPECT_EQ(single->children, nullptr);
  EXPECT_EQ(single->next, nullptr);
  CertListFree(single);
  CertListFree(list);
}

TEST_F(CertListTest, SearchesAndRemovals) {
  CertListEntry* list = Add(Add(nullptr, A(), 1, nullptr), B(), 4, nullptr);  // B, A
  list->children = Add(nullptr, C(), 7, nullptr);
  CertListEntry* found = nullptr;
  ASSERT_TRUE(CertListFindDer(list, C().data(), static_cast<u32>(C().size()), 0, &found));
  EXPECT_EQ(found, list->children);
  EXPECT_FALSE(CertListFindDer(list, C().data(), static_cast<u32>(C().size()), 4, &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(CertListFindDer(list, A().data(), static_cast<u32>(A().size()), 1, &found));
  EXPECT_FALSE(CertListFindDer(list, nullptr, 0, 0, &found));
  CertificateRecord* a = Record(A());
  EXPECT_TRUE(CertListFindCertificate(list, a, 0, &found));
  EXPECT_EQ(found, list->next);
  EXPECT_FALSE(CertListFindCertificate(list, nullptr, 0, &found));
  EXPECT_TRUE(CertListFindEntry(list, list->children, 7, &found));

  // By key id in hexadecimal, or by thumbprint.
  EXPECT_EQ(CertListFindByText(list, "4B0001"), list->next);
  EXPECT_EQ(CertListFindByText(list, "4b0004"), list);
  char* thumbprint = a->cert.GetThumbprintText();
  EXPECT_EQ(CertListFindByText(list, thumbprint), list->next);
  std::free(thumbprint);
  EXPECT_EQ(CertListFindByText(list, "4B0002"), nullptr);

  // Equal times keep the first; all three were made within a few seconds,
  // so the newest is one of them and never a later one of equal time.
  CertListEntry* newest = CertListFindNewest(list);
  ASSERT_NE(newest, nullptr);
  for (CertListEntry* e = list; e; e = e->next)
    EXPECT_TRUE(newest->certificate->cert.IsNotBeforeNotEarlier(e->certificate->cert));
  EXPECT_EQ(CertListFindNewest(nullptr), nullptr);

  // Unlinking leaves the entry to the caller; removing destroys it.
  CertListEntry* first = list;
  list = CertListRemoveEntry(list, first);
  EXPECT_EQ(CertListCount(list), 1u);
  EXPECT_EQ(first->next, nullptr);
  list = CertListRemoveEntry(list, first);
  EXPECT_EQ(CertListCount(list), 1u);
  list = CertListAppend(list, first);
  list = CertListRemoveCertificate(list, a);
  EXPECT_EQ(Slots(list), (std::vector<u32>{4}));
  CertificateFree(a);
  CertListFree(list);
}

// The text form gives back every field of every entry; field 9 is a lone NUL.
TEST_F(CertListTest, TheTextFormComesBackFieldForField) {
  CertListEntry* list = Add(nullptr, A(), 1, "1111", 1);
  list = CertListAdd(list, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, Record(B()));
  list = Add(list, C(), 6, "3333");
  const std::vector<u8> text = ListText(list);
  CertListEntry* back = CertListFromText(text.data(), static_cast<u32>(text.size()));
  ExpectSameFields(list, back);
  CertListFree(back);

  const std::string body(text.begin(), text.end() - 1);
  std::vector<std::string> entries;
  for (size_t at = 0;;) {
    const size_t semicolon = body.find(';', at);
    entries.push_back(body.substr(at, semicolon - at));
    if (semicolon == std::string::npos) break;
    at = semicolon + 1;
  }
  ASSERT_EQ(entries.size(), 3u);
  const std::string bare = entries[1].substr(entries[1].find(','));
  // No provider, type 0, no container, key spec 3 (its key usage on P-256), no slot or texts.
  EXPECT_EQ(bare, ",AA==,AAAAAA==,AA==,AwAAAA==,AAAAAA==,AA==,AA==,AAAAAA==,AA==,AAAAAA==");
  std::vector<std::string> fields;
  for (size_t at = 0;;) {
    const size_t comma = entries[2].find(',', at);
    fields.push_back(entries[2].substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  ASSERT_EQ(fields.size(), 11u);
  EXPECT_EQ(fields[1], "VmVtb3ggQ1NQAA==");  // "Vemox CSP" and its NUL
  EXPECT_EQ(fields[2], "AQAAAA==");
  EXPECT_EQ(fields[5], "AQAAAA==");
  EXPECT_EQ(fields[9], "AA==");
  EXPECT_EQ(fields[10], "AQAAAA==");

  u32 length = 0;
  char* one = CertListEntryToString(list, &length);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(length, entries[0].size() + 1);
  EXPECT_EQ(one, entries[0]);
  CertListEntry* single = CertListEntryFromText(one);
  CertListEntry* first = CertListCopyEntry(list);
  ExpectSameFields(single, first);
  CertListFree(first);
  EXPECT_TRUE(Same(single, C()));
  EXPECT_EQ(single->slotId, 6u);
  CertListFree(single);
  std::free(one);
  CertListFree(list);
}

TEST_F(CertListTest, TextsThatCannotBeReadGiveNoListOrSkipTheirEntries) {
  CertListEntry* list = Add(Add(nullptr, A(), 1, nullptr), B(), 2, nullptr);  // B, A
  std::vector<u8> text = ListText(list);
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  EXPECT_EQ(CertListFromText(text.data(), static_cast<u32>(text.size() - 1)), nullptr);  // no NUL
  const u8 nul = 0;
  EXPECT_EQ(CertListFromText(&nul, 1), nullptr);
  EXPECT_EQ(CertListFromText(nullptr, 4), nullptr);
  // A bad entry among good ones: the good ones in order, one line.
  const std::string good(text.begin(), text.end() - 1);
  const std::string mixed =
      good.substr(0, good.find(';')) + ";%%%,AA==;" + good.substr(good.find(';') + 1) + ";";
  std::vector<u8> bytes(mixed.begin(), mixed.end());
  bytes.push_back(0);
  CertListEntry* back = CertListFromText(bytes.data(), static_cast<u32>(bytes.size()));
  EXPECT_EQ(Slots(back), (std::vector<u32>{2, 1}));
  EXPECT_EQ(TraceLines::Count("CSP - Bad certificate store data at position 1"), 1u);
  EXPECT_EQ(TraceLines::Count("CSP - Bad certificate store data at position 3"), 1u);
  EXPECT_EQ(TraceLines::Count("CSP - Bad certificate store data"), 2u);
  CertListFree(back);
  // Short fields read as 0 or absent; a number field of more than 4 bytes is 0.
  const std::string der =
      good.substr(good.find(';') + 1, good.find(',', good.find(';')) - good.find(';') - 1);
  CertListEntry* shortEntry = CertListEntryFromText((der + ",,AQ==,,AAAAAAAA").c_str());
  ASSERT_NE(shortEntry, nullptr);
  EXPECT_EQ(shortEntry->providerName, nullptr);
  EXPECT_EQ(shortEntry->providerType, 1u);
  EXPECT_EQ(shortEntry->keySpec, 0u);
  EXPECT_EQ(shortEntry->slotId, 0u);
  CertListFree(shortEntry);
  EXPECT_EQ(CertListEntryFromText(""), nullptr);
  EXPECT_EQ(CertListEntryFromText(nullptr), nullptr);
  TraceSetCallback(nullptr);
  CertListFree(list);
}

// The other stores' certificates are merged as copies, so the list the
// lookups collect stays whole when the stores' lists are freed.
class CertListStores : public ConfigTestRoot {};

TEST_F(CertListStores, CollectedListsOwnTheirEntries) {
  const Der& a = Certificates()[0];
  const Der& b = Certificates()[1];
  if (a.empty() || b.empty()) GTEST_SKIP() << "no openssl program";
  CLoadCrypt32& crypt = LoadCrypt32();
  for (const char* name : {"MY", "TrustedPeople"}) {
    const std::u16string wide(name, name + std::strlen(name));
    void* store = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW),
                                      kWinX509AsnEncoding, 0, kWinCertSystemStoreCurrentUser, wide.c_str());
    ASSERT_NE(store, nullptr);
    for (const Der* der : {&a, &b}) {
      ASSERT_TRUE(crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der->data(),
                                                         static_cast<u32>(der->size()),
                                                         kWinCertStoreAddReplaceExisting, nullptr));
    }
    crypt.CertCloseStore(store, 0);
  }
  CapiRegisterCertificateCalls();
  CertListEntry* list = CertificateCollectList(0, nullptr, nullptr, true, true, 0);
  EXPECT_EQ(CertListCount(list), 2u);
  CertListFree(list);
  CertificateRegisterListCalls(nullptr);
}

// On a soft token: a certificate that is listed stays listed while its
// public key is on the token; once the key is gone a new entry replaces it.
class CertListSoftToken : public HelperPkcs11SoftFixture {
 protected:
  CertListSoftToken() : HelperPkcs11SoftFixture("certlist") {}
  void SetUp() override {
    for (const Der& der : Certificates()) {
      if (der.empty()) GTEST_SKIP() << "no openssl program";
    }
    HelperPkcs11SoftFixture::SetUp();
  }
  const Der& A() { return Certificates()[0]; }
  const Der& B() { return Certificates()[1]; }
  const Der& C() { return Certificates()[2]; }
  CK_OBJECT_HANDLE Certificate(const Der& der, const std::string& id) { return X509Certificate(der, id); }
  CK_OBJECT_HANDLE KeyPair(const std::string& id) {
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_EC_PARAMS, p256, sizeof p256},
                          {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_SIGN, &yes, 1},
                           {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(fl_->C_GenerateKeyPair(Session(), &mechanism, pub, 3, priv, 3, &publicKey, &privateKey),
              CKR_OK);
    return publicKey;
  }
};

TEST_F(CertListSoftToken, AnEntryStaysWhileItsKeyIsOnTheToken) {
  const CK_OBJECT_HANDLE publicKey = KeyPair("alice");
  Certificate(A(), "alice");
  Certificate(B(), "bob");
  // A second object of Alice's certificate adds no second entry.
  Certificate(A(), "alice");
  CertListEntry* list = CertListReadSlot(slot_, nullptr);
  ASSERT_EQ(CertListCount(list), 2u);
  // The token lists the newest certificate first: which of the two that is
  // depends on the second openssl made each in.
  const CertListEntry* alice = Same(list, A()) ? list : list->next;
  ASSERT_TRUE(Same(alice, A()));
  EXPECT_TRUE(Same(alice == list ? list->next : list, B()));
  EXPECT_EQ(alice->slotId, slot_);
  EXPECT_EQ(alice->certificate->tag, slot_);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(alice->keyId), alice->keyIdLength), "alice");
  ASSERT_NE(alice->readerName, nullptr);
  EXPECT_EQ(alice->keySpec, 3u);  // digital signature on P-256

  list = CertListAdd(list, "Other", 0, "other", 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, Record(A()));
  ASSERT_EQ(CertListCount(list), 2u);
  EXPECT_EQ(list->providerName, nullptr);
  // Bob has no key: his entry gives way to the new one, which comes first.
  list = CertListAdd(list, "Other", 0, "other", 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, Record(B()));
  ASSERT_EQ(CertListCount(list), 2u);
  EXPECT_STREQ(list->providerName, "Other");
  EXPECT_TRUE(Same(list, B()));
  // Alice's key goes: now her entry is replaced too.
  ASSERT_EQ(fl_->C_DestroyObject(Session(), publicKey), CKR_OK);
  list = CertListAdd(list, "Third", 0, "third", 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, Record(A()));
  ASSERT_EQ(CertListCount(list), 2u);
  EXPECT_STREQ(list->providerName, "Third");
  EXPECT_TRUE(Same(list, A()));
  EXPECT_TRUE(Same(list->next, B()));
  CertListFree(list);
}

// The token list's certificates of the soft token: by slot and by serial,
// merged without duplicates, and back from their text form.
TEST_F(CertListSoftToken, TheTokenListsCertificatesCopyMergeAndTravelAsText) {
  KeyPair("alice");
  Certificate(A(), "alice");
  Certificate(C(), "carol");
  ASSERT_TRUE(TokenListOpen(0, nullptr, nullptr));
  CertListEntry* all = TokenListGetCertificates(0);
  TokenListRelease(nullptr);
  ASSERT_EQ(CertListCount(all), 2u);
  ASSERT_NE(all->tokenSerial, nullptr);
  const std::string serial = all->tokenSerial;
  for (const CertListEntry* entry = all; entry; entry = entry->next) EXPECT_EQ(entry->slotId, slot_);

  CertListEntry* bySlot = CertListCopyForSlot(all, slot_);
  EXPECT_TRUE(CertListEqual(bySlot, all));
  CertListEntry* bySerial = CertListCopyMatching(all, 0, serial.c_str());
  EXPECT_TRUE(CertListEqual(bySerial, all));
  CertListEntry* otherSerial = CertListCopyMatching(all, slot_, "not-this-one");
  EXPECT_EQ(otherSerial, nullptr);
  EXPECT_EQ(CertListCopyForSlot(all, slot_ + 1), nullptr);

  CertListEntry* merged = CertListMerge(CertListCopyEntry(all->next), all);
  EXPECT_EQ(CertListCount(merged), 2u);
  EXPECT_TRUE(Same(merged, Same(all, A()) ? C() : A()));

  const std::vector<u8> text = ListText(all);
  CertListEntry* back = CertListFromText(text.data(), static_cast<u32>(text.size()));
  ExpectSameFields(all, back);
  CertListFree(back);
  CertListFree(merged);
  CertListFree(bySerial);
  CertListFree(bySlot);
  CertListFree(all);
}

}  // namespace
