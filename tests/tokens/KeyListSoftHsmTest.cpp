// The key list of a SoftHSM2 token, read through the registered wrapper,
// next to what pkcs11-tool shows of the same token in a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "core/Encoding.h"
#include "pkcs11/HelperPkcs11SoftHsmFixture.h"
#include "tokens/KeyList.h"

namespace {

class KeyListSoftHsm : public HelperPkcs11SoftHsmFixture {
 protected:
  void Generate(const std::string& id, const std::string& label) {
    static const u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = 1;
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_EC_PARAMS, const_cast<u8*>(p256), sizeof p256},
        {CKA_TOKEN, &yes, 1},
        {CKA_VERIFY, &yes, 1},
        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())},
        {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_SIGN, &yes, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(list_->C_GenerateKeyPair(LoggedIn(), &mechanism, publicTemplate, 5, privateTemplate, 4,
                                       &publicKey, &privateKey),
              CKR_OK);
  }
};

TEST_F(KeyListSoftHsm, EqualsWhatPkcs11ToolLists) {
  if (access("/usr/bin/pkcs11-tool", X_OK) != 0) GTEST_SKIP() << "pkcs11-tool is not installed";
  Generate("sign-1", "first");
  Generate(std::string("\x01\x02\x03", 3), "second");
  Generate("third key", "third");

  const u32 slots[] = {static_cast<u32>(slot_)};
  KeyListEntry* list = ReadKeyList(slots, 1);
  std::vector<std::string> ours;
  for (const KeyListEntry* key = list; key; key = key->next) {
    char* hex = HexEncodeDup(key->id, key->idLength);
    std::string text = hex ? hex : "";
    std::free(hex);
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    ours.push_back(text);
    EXPECT_EQ(key->slot, slot_);
    EXPECT_TRUE(key->verify);
  }
  FreeKeyList(list);
  ASSERT_EQ(ours.size(), 3u);

  const std::string output = RunProgram({"/usr/bin/pkcs11-tool", "--module", kLibrary, "--token-label",
                                         kLabel, "--list-objects", "--type", "pubkey"});
  ASSERT_FALSE(output.empty()) << "pkcs11-tool failed";
  std::vector<std::string> theirs;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("ID:");
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    std::string id = line.substr(at + 3);
    id.erase(0, id.find_first_not_of(' '));
    theirs.push_back(id);
  }
  std::vector<std::string> sortedOurs = ours, sortedTheirs = theirs;
  std::sort(sortedOurs.begin(), sortedOurs.end());
  std::sort(sortedTheirs.begin(), sortedTheirs.end());
  EXPECT_EQ(sortedOurs, sortedTheirs) << output;
}

}  // namespace
