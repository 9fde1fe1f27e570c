// The certificate lists of the token list on the simulated PIV card behind
// the real pcscd: every certificate of the card with its slot, reader,
// serial and key id; copies by slot (the three slots of a reader count as
// one) and by serial; merging without duplicates; and the text form that
// carries the list to another process, field for field.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Buffer.h"
#include "core/ConfigTestRoot.h"
#include "pkcs11/FunctionList.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

class CertListPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    ASSERT_TRUE(ProvisionPivSim(&card_, ""));
    ASSERT_NO_FATAL_FAILURE(WaitUntilEmpty());
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
              reader_.Name() + "\nDetect=1\n");
    ClearPathCaches();
    ASSERT_EQ(Pkcs11GetFunctionList(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    running_ = true;
    Pkcs11WrapperCalls calls{f_};
    HelperPkcs11RegisterWrapper(&calls);
    for (int attempt = 0; attempt < 80 && !FindSlot(); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_NE(slot_, 0u) << "no PIV token in " << reader_.Name();
  }
  void TearDown() override {
    HelperPkcs11RegisterWrapper(nullptr);
    if (running_) {
      EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }
  // The card the reader's previous test took out may still be in pcscd's
  // view: it must be gone before this card goes in.
  void WaitUntilEmpty() {
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
  }

  // The certificate objects of the reader's slots.
  u32 CertificateObjects() {
    u32 total = 0;
    for (u32 slot = GetMainSlotId(slot_); slot < GetMainSlotId(slot_) + 3; ++slot) {
      CK_SESSION_HANDLE session = 0;
      if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
      CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
      CK_ATTRIBUTE search{CKA_CLASS, &certificateClass, sizeof certificateClass};
      CK_OBJECT_HANDLE objects[16];
      CK_ULONG found = 0;
      if (f_->C_FindObjectsInit(session, &search, 1) == CKR_OK) {
        if (f_->C_FindObjects(session, objects, 16, &found) == CKR_OK) total += static_cast<u32>(found);
        f_->C_FindObjectsFinal(session);
      }
      f_->C_CloseSession(session);
    }
    return total;
  }
  bool FindSlot() {
    CK_SLOT_ID slot = 0;
    if (!FindSlotOfReader(f_, reader_.Name(), &slot)) return false;
    slot_ = static_cast<u32>(slot);
    return true;
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool running_ = false;
  u32 slot_ = 0;
};

std::vector<u8> TextOf(const CertListEntry* list) {
  CBuffer text;
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (entry != list) text.AppendByte(';');
    EXPECT_TRUE(CertListEntryToText(entry, &text));
  }
  text.AppendByte(0);
  return std::vector<u8>(text.GetData(), text.GetData() + text.GetLength());
}

std::string Text(const char* text) { return text ? text : "<none>"; }

TEST_F(CertListPivPcsc, TheCardsCertificatesCopyMergeAndTravelAsText) {
  ASSERT_TRUE(TokenListOpen(0, nullptr, nullptr));
  CertListEntry* all = TokenListGetCertificates(0);
  // The token list matches the slots of a reader the same way.
  const u32 main = GetMainSlotId(slot_);
  CertListEntry* ofSlot = TokenListGetCertificates(main + 2);
  TokenListRelease(nullptr);
  // Every certificate of the card (9A, 9C, 9D, 9E), each once.
  const u32 count = CertListCount(all);
  ASSERT_GE(count, 4u);
  EXPECT_EQ(count, CertificateObjects());
  ASSERT_NE(all->tokenSerial, nullptr);
  const std::string serial = all->tokenSerial;
  EXPECT_TRUE(CertListEqual(ofSlot, all));
  for (const CertListEntry* entry = all; entry; entry = entry->next) {
    EXPECT_EQ(GetMainSlotId(entry->slotId), main);
    EXPECT_EQ(Text(entry->tokenSerial), serial);
    ASSERT_NE(entry->readerName, nullptr);
    EXPECT_EQ(std::string(entry->readerName).rfind(reader_.Name(), 0), 0u);
    EXPECT_GT(entry->keyIdLength, 0u);
    EXPECT_EQ(entry->certificate->tag, entry->slotId);
  }

  // The middle slot of the reader stands for all three; the next reader's
  // slots match nothing.
  CertListEntry* bySlot = CertListCopyForSlot(all, main + 1);
  EXPECT_TRUE(CertListEqual(bySlot, all));
  EXPECT_EQ(CertListCopyForSlot(all, main + 3), nullptr);
  CertListEntry* bySerial = CertListCopyMatching(all, 0, serial.c_str());
  EXPECT_TRUE(CertListEqual(bySerial, all));
  EXPECT_EQ(CertListCopyMatching(all, main, "another serial"), nullptr);

  // Merged into a part of itself: the missing ones once each, in order.
  CertListEntry* merged = CertListMerge(CertListCopyEntry(all->next->next), all);
  EXPECT_EQ(CertListCount(merged), count);
  merged = CertListMerge(merged, bySlot);
  EXPECT_EQ(CertListCount(merged), count);

  const std::vector<u8> text = TextOf(all);
  CertListEntry* back = CertListFromText(text.data(), static_cast<u32>(text.size()));
  ASSERT_EQ(CertListCount(back), count);
  for (const CertListEntry *a = all, *b = back; a && b; a = a->next, b = b->next) {
    EXPECT_TRUE(CertificateIsEqual(a->certificate, b->certificate));
    EXPECT_EQ(a->slotId, b->slotId);
    EXPECT_EQ(a->keySpec, b->keySpec);
    EXPECT_EQ(Text(a->readerName), Text(b->readerName));
    EXPECT_EQ(Text(a->tokenSerial), Text(b->tokenSerial));
    EXPECT_EQ(a->tokenFlags, b->tokenFlags);
    EXPECT_EQ(a->flags, b->flags);
    EXPECT_EQ(Text(a->providerName), Text(b->providerName));
    EXPECT_EQ(Text(a->containerName), Text(b->containerName));
  }
  // Field 9 of every entry is a lone NUL.
  const std::string body(text.begin(), text.end() - 1);
  size_t entries = 0;
  for (size_t at = 0; at != std::string::npos; ++entries) {
    const size_t end = body.find(';', at);
    const std::string entry = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t field = 0, start = 0;
    for (; field < 9; ++field) start = entry.find(',', start) + 1;
    EXPECT_EQ(entry.substr(start, entry.find(',', start) - start), "AA==");
    at = end == std::string::npos ? end : end + 1;
  }
  EXPECT_EQ(entries, count);
  CertListFree(back);
  CertListFree(merged);
  CertListFree(ofSlot);
  CertListFree(bySerial);
  CertListFree(bySlot);
  CertListFree(all);
}

}  // namespace
