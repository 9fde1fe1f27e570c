// The token list's reader mode against the real pcscd: the virtual reader is
// listed, and its card, once inserted, is named from the system's smart-card
// database by its ATR.
#include <gtest/gtest.h>

#include <string>

#include "pcsc/PcscSimReader.h"
#include "platform/Registry.h"
#include "system/Registry.h"
#include "tokens/TokenList.h"

namespace {

using TokenListReaders = PcscSimReaderTest;

// Walks the token list from index 0 to find a reader by its description, and uses this lookup to
// follow one reader's entry while it is empty, holds a card and is empty again. The caller's entry
// is written only on a match, so a failed lookup leaves the previous result in it.
bool FindReader(const std::string& name, TokenListEntry* found) {
  TokenListEntry entry{};
  u32 index = 0;
  while (TokenListNext(false, false, &entry, &index)) {
    if (name == entry.description) {
      *found = entry;
      return true;
    }
  }
  return false;
}

TEST_F(TokenListReaders, ListsTheReaderAndNamesItsCard) {
  const std::string key = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Vemox Test Card";
  const Bytes atr = card_.Atr();
  // A mask of 0xFF in every byte makes the whole ATR count in the comparison.
  const Bytes mask(atr.size(), 0xFF);
  ASSERT_EQ(
      RegistrySetBinary(kWinHkeyLocalMachine, key.c_str(), "ATR", atr.data(), static_cast<u32>(atr.size())),
      0);
  ASSERT_EQ(RegistrySetBinary(kWinHkeyLocalMachine, key.c_str(), "ATRMask", mask.data(),
                              static_cast<u32>(mask.size())),
            0);
  // A second entry whose mask is one byte short never matches.
  const std::string other = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\A Short Mask";
  ASSERT_EQ(
      RegistrySetBinary(kWinHkeyLocalMachine, other.c_str(), "ATR", atr.data(), static_cast<u32>(atr.size())),
      0);
  ASSERT_EQ(RegistrySetBinary(kWinHkeyLocalMachine, other.c_str(), "ATRMask", mask.data(),
                              static_cast<u32>(mask.size() - 1)),
            0);

  ASSERT_TRUE(TokenListOpen(0x03, nullptr, nullptr));
  TokenListEntry entry{};
  ASSERT_TRUE(FindReader(reader_.Name(), &entry)) << reader_.Name();
  EXPECT_EQ(entry.present, 0);
  EXPECT_STREQ(entry.label, "");

  // The list was opened with the reader empty, so the refresh below has a real change to report.
  ASSERT_NO_FATAL_FAILURE(InsertAndWait());
  EXPECT_TRUE(TokenListRefreshForce()) << "the card's arrival is a change";
  ASSERT_TRUE(FindReader(reader_.Name(), &entry));
  EXPECT_EQ(entry.present, 1);
  EXPECT_STREQ(entry.label, "Vemox Test Card");

  client_->Remove();
  // pcscd notices the removal some time after the client's call, so the list is read only once the
  // reader reports itself empty.
  ASSERT_TRUE(WaitFor(SCARD_STATE_EMPTY));
  ASSERT_TRUE(FindReader(reader_.Name(), &entry));
  EXPECT_EQ(entry.present, 0);
  EXPECT_STREQ(entry.label, "");
  TokenListRelease(nullptr);
  // The release must also reset the mode that the opening set to 0x03.
  EXPECT_EQ(TokenListGetMode(), 0u);
}

}  // namespace
