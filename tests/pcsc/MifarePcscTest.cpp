// The MIFARE token through the whole module, the real pcscd and a vpcd
// reader holding the MIFARE Classic simulator: the card number and the value
// objects, values written with C_SetAttributeValue in their sectors with
// every trailer untouched, private values enciphered and read back after a
// new login and after a PIN change, and a wrong sector key that writes
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cards/Reader.h"
#include "cards/ReaderFactory.h"
#include "common/Bytes.h"
#include "core/ConfigTestRoot.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/FunctionsVendor.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileMifare.h"
#include "sim/MifareSim.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"

namespace {

using testbytes::Bytes;
using Entries = std::vector<std::pair<std::string, std::string>>;

const MifareSim::Key kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const MifareSim::Key kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

constexpr const char* kObjects =
    "1=Name,public;1;A0A1A2A3A4A5;B0B1B2B3B4B5\n"
    "2=Secret,private;2;A0A1A2A3A4A5;B0B1B2B3B4B5\n";
// The first public value's write key is wrong.
constexpr const char* kWrongKey =
    "1=Name,public;1;A0A1A2A3A4A5;B0B1B2B3B4B6\n"
    "2=Secret,private;2;A0A1A2A3A4A5;B0B1B2B3B4B5\n";

Bytes List(const Entries& entries) {
  Bytes list{0x00};
  for (const auto& [name, value] : entries) {
    list.push_back(0x00);
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0x00);
    list.insert(list.end(), value.begin(), value.end());
    list.push_back(0x00);
  }
  return list;
}

u8* Text(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }

class MifarePcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    for (u32 sector = 1; sector < 4; ++sector) sim_.SetKeys(sector, kKeyA, kKeyB);
    MifareSim::Block alice{};
    std::memcpy(alice.data(), "Alice", 5);
    sim_.SetBlock(4, alice);
    ASSERT_NO_FATAL_FAILURE(WaitUntilEmpty());
    client_ = std::make_unique<VpcdClient>(&sim_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
  }
  // The card the reader's previous test took out may still be in pcscd's
  // view; a card put in before pcscd saw it go would keep the old ATR.
  void WaitUntilEmpty() {
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
  }

  void TearDown() override {
    Stop();
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  // The module with only this test's reader, and its slot with the token.
  void Start(const char* objects) {
    Write(MainPath(), std::string("[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n"
                                  "[SmartCard]\nComponentEnable=1\n[SmartCardReader PCSC]\nComponentEnable=1\n"
                                  "[SmartCardReader]\nNameAllow=") +
                          reader_.Name() + "\nDetect=1\n[SmartCard Mifare]\nEnable=1\n" + objects);
    ClearPathCaches();
    ASSERT_EQ(Pkcs11GetFunctionList(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    running_ = true;
    for (int attempt = 0; attempt < 80 && !FindSlot(); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(slotFound_) << "no MIFARE token in " << reader_.Name();
    ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
  }
  void Stop() {
    if (!running_) return;
    f_->C_CloseAllSessions(slot_);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    running_ = false;
    slotFound_ = false;
  }
  bool FindSlot() {
    slotFound_ = FindSlotOfReader(f_, reader_.Name(), &slot_);
    return slotFound_;
  }
  // The data objects' handles: the serial number, the public and (after a
  // login) the private values.
  std::vector<CK_OBJECT_HANDLE> DataObjects() {
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &data, sizeof data}};
    EXPECT_EQ(f_->C_FindObjectsInit(session_, find, 1), CKR_OK);
    CK_OBJECT_HANDLE handles[16];
    CK_ULONG found = 0;
    EXPECT_EQ(f_->C_FindObjects(session_, handles, 16, &found), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(session_), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(handles, handles + found);
  }
  Bytes Attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f_->C_GetAttributeValue(session_, handle, &a, 1) != CKR_OK || a.ulValueLen > 4096) return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (f_->C_GetAttributeValue(session_, handle, &a, 1) != CKR_OK) return {};
    value.resize(a.ulValueLen);
    return value;
  }
  bool IsPrivate(CK_OBJECT_HANDLE handle) {
    const Bytes flag = Attribute(handle, CKA_PRIVATE);
    return !flag.empty() && flag[0];
  }
  // The values object of one kind.
  CK_OBJECT_HANDLE Values(bool privateValues) {
    for (CK_OBJECT_HANDLE handle : DataObjects()) {
      if (Attribute(handle, CKA_LABEL).empty() && IsPrivate(handle) == privateValues) return handle;
    }
    return 0;
  }
  Entries Read(bool privateValues) {
    const Bytes value = Attribute(Values(privateValues), CKA_VALUE);
    Entries entries;
    EXPECT_TRUE(CProfileMifare::SplitValueList(value.data(), static_cast<u32>(value.size()), &entries));
    return entries;
  }
  CK_RV Set(bool privateValues, const Entries& entries) {
    Bytes list = List(entries);
    CK_ATTRIBUTE value[] = {{CKA_VALUE, list.data(), static_cast<CK_ULONG>(list.size())}};
    return f_->C_SetAttributeValue(session_, Values(privateValues), value, 1);
  }
  CK_RV Login(const char* pin) { return f_->C_Login(session_, CKU_USER, Text(pin), std::strlen(pin)); }
  std::vector<MifareSim::Block> Trailers() {
    std::vector<MifareSim::Block> trailers;
    for (u32 sector = 0; sector < sim_.Sectors(); ++sector) trailers.push_back(sim_.GetBlock(4 * sector + 3));
    return trailers;
  }
  std::string Sector(u32 sector, size_t n) {
    const Bytes data = sim_.SectorData(sector);
    return std::string(data.begin(), data.begin() + static_cast<long>(n));
  }

  SimReader reader_;
  MifareSim sim_;
  std::unique_ptr<VpcdClient> client_;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool running_ = false;
  bool slotFound_ = false;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

TEST_F(MifarePcsc, TokenOfNamedValuesThroughTheModule) {
  ASSERT_NO_FATAL_FAILURE(Start(kObjects));
  const auto trailers = Trailers();

  CK_TOKEN_INFO token{};
  ASSERT_EQ(f_->C_GetTokenInfo(slot_, &token), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token.serialNumber), 8), "C3B2A104");
  // Before the login: the serial number and the public values.
  const std::vector<CK_OBJECT_HANDLE> before = DataObjects();
  ASSERT_EQ(before.size(), 2u);
  bool sawSerial = false;
  for (CK_OBJECT_HANDLE handle : before) {
    const Bytes label = Attribute(handle, CKA_LABEL);
    if (std::string(label.begin(), label.end()) == "TokenSerialNumber") {
      const Bytes value = Attribute(handle, CKA_VALUE);
      EXPECT_EQ(std::string(value.begin(), value.end()), "C3B2A104");
      sawSerial = true;
    }
  }
  EXPECT_TRUE(sawSerial);
  EXPECT_EQ(Read(false), (Entries{{"Name", "Alice"}}));

  // Changes need the login; public values land in their sector.
  EXPECT_EQ(Set(false, {{"Name", "Zed"}}), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login("1234"), CKR_OK);
  ASSERT_EQ(Set(false, {{"Name", "Zed"}}), CKR_OK);
  EXPECT_EQ(Sector(1, 4), std::string("Zed") + '\0');
  ASSERT_EQ(DataObjects().size(), 3u);
  EXPECT_EQ(Read(true), (Entries{{"Secret", ""}}));
  ASSERT_EQ(Set(true, {{"Secret", "hush"}}), CKR_OK);
  const std::string stored = Sector(2, 17);
  EXPECT_EQ(stored.find("hush"), std::string::npos);
  EXPECT_EQ(stored[16], '\0') << "one cipher block as hexadecimal text";
  EXPECT_EQ(Trailers(), trailers);

  // A new module, the same PIN: the value is read back from the card.
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start(kObjects));
  EXPECT_EQ(Read(false), (Entries{{"Name", "Zed"}}));
  ASSERT_EQ(Login("1234"), CKR_OK);
  EXPECT_EQ(Read(true), (Entries{{"Secret", "hush"}}));

  // A PIN change with another old PIN than the login's changes nothing.
  const u32 writes = sim_.TotalWrites();
  EXPECT_EQ(f_->C_SetPIN(session_, Text("9999"), 4, Text("5678"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(sim_.TotalWrites(), writes);
  ASSERT_EQ(Login("1234"), CKR_OK);
  ASSERT_EQ(f_->C_SetPIN(session_, Text("1234"), 4, Text("5678"), 4), CKR_OK);
  EXPECT_NE(Sector(2, 16), stored.substr(0, 16));
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start(kObjects));
  ASSERT_EQ(Login("5678"), CKR_OK);
  EXPECT_EQ(Read(true), (Entries{{"Secret", "hush"}}));
  EXPECT_EQ(Trailers(), trailers);

  // Values by sector and key through the module's variables.
  char text[200] = {};
  ASSERT_EQ(Pkcs11GetVariable("vemox-MIFARE:supported", text, sizeof text), CKR_OK);
  EXPECT_STREQ(text, "true");
  ASSERT_EQ(Pkcs11GetVariable("vemox-MIFARE:1:A0A1A2A3A4A5", text, sizeof text), CKR_OK);
  EXPECT_EQ(std::string(text).substr(0, 10), "0x5A656400");
  ASSERT_EQ(Pkcs11GetVariable("vemox-MIFARE:reader", text, sizeof text), CKR_OK);
  EXPECT_EQ(std::string(text), reader_.Name());
  ASSERT_EQ(Pkcs11SetVariable("vemox-MIFARE:3:B0B1B2B3B4B5", "0x4142"), CKR_OK);
  EXPECT_EQ(Sector(3, 3), std::string("AB") + '\0');
  EXPECT_EQ(Trailers(), trailers);

  // A wrong sector key: a clean error, nothing written.
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start(kWrongKey));
  ASSERT_EQ(Login("5678"), CKR_OK);
  const u32 before_writes = sim_.TotalWrites();
  const CK_RV rv = Set(false, {{"Name", "Mallory"}});
  EXPECT_NE(rv, CKR_OK);
  EXPECT_NE(rv, CKR_GENERAL_ERROR);
  EXPECT_EQ(sim_.TotalWrites(), before_writes);
  EXPECT_EQ(Sector(1, 4), std::string("Zed") + '\0');
  EXPECT_EQ(Read(false), (Entries{{"Name", "Zed"}}));
  EXPECT_EQ(Trailers(), trailers);
}

}  // namespace
