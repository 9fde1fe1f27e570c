// A card family's simulator behind a vpcd reader of the shared test pcscd,
// and the family's card object made by the card factory for it, so that
// every command goes through the PC/SC reader layer and the real pcscd.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "cards/CardFactory.h"
#include "cards/CardSettings.h"
#include "cards/PcscSettings.h"
#include "cards/Reader.h"
#include "cards/ReaderFactory.h"
#include "core/ConfigTestRoot.h"
#include "sim/CardSim.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/OsError.h"

class CardFamilyPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(sim_.Claim()) << sim_.Error();
    savedCard_ = CardGetSettings();
    savedReader_ = ReaderGetSettings();
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    CConfig* config = GetConfig();
    ReaderLoadSettings(config);
    LoadReaderTypes(config);
    ReleaseConfig(config);
  }
  void TearDown() override {
    TakeOut();
    ReleaseReaderTypes();
    CardGetSettings() = savedCard_;
    ReaderGetSettings() = savedReader_;
    ConfigTestRoot::TearDown();
  }

  template <typename Test>
  static bool Eventually(Test test, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (test()) return true;
      OsSleep(50);
    }
    return false;
  }

  // Drops the card object and the reader and takes the simulated card out,
  // so that another simulator can go in.
  void TakeOut() {
    card_.reset();
    reader_.reset();
    if (client_) client_->Remove();
  }

  // Inserts the simulated card into a fresh reader object, without making
  // the card object yet, for tests that set the simulator up from the reader.
  void InsertCard(CardSim* card) {
    TakeOut();
    ASSERT_TRUE(Eventually([&] {
      std::vector<char> names(8192);
      u32 size = static_cast<u32>(names.size());
      return ListAllReaders(names.data(), &size) == CKR_OK &&
             IsNameInReaderList(sim_.Name().c_str(), names.data(), size);
    })) << sim_.Name();
    reader_.reset(CreateReaderByName(sim_.Name().c_str()));
    ASSERT_TRUE(reader_);
    ASSERT_TRUE(reader_->Initialize());
    ASSERT_TRUE(Eventually([&] { return !reader_->IsCardPresent(); }));
    client_ = std::make_unique<VpcdClient>(card, sim_.Port());
    ASSERT_TRUE(client_->Insert());
    ASSERT_TRUE(Eventually([&] { return reader_->IsCardPresent(); }));
  }

  // Inserts the simulated card and makes the card object for it.
  void Open(CardSim* card) {
    ASSERT_NO_FATAL_FAILURE(InsertCard(card));
    card_.reset(CreateCard(reader_.get()));
    ASSERT_TRUE(card_);
  }

  SimReader sim_;
  std::unique_ptr<VpcdClient> client_;
  std::unique_ptr<CReader> reader_;
  std::unique_ptr<CCard> card_;
  CardSettings savedCard_;
  ReaderSettings savedReader_;
};
