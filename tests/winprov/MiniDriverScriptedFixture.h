// The minidriver over the scripted layer in a private configuration root:
// section "MiniDriver" on, the trace lines caught, and the callers' records,
// whose contexts the end of each test deletes; no context and no block of
// the callers' allocator may be left then.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/MiniDriverCaller.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "winprov/MiniDriverScriptedToken.h"
#include "winprov/minidriver/MiniDriverSettings.h"
#include "winprov/minidriver/MiniDriverTable.h"

class MiniDriverScriptedFixture : public ConfigTestRoot {
 protected:
  explicit MiniDriverScriptedFixture(u32 records) : count_(records) {}

  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), "[MiniDriver]\nComponentEnable=1\n");
    ClearPathCaches();
    MiniDriverFreeSettings();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    records_ = std::make_unique<mdcaller::Record[]>(count_);
  }
  void TearDown() override {
    for (u32 i = 0; i < count_; ++i) {
      CARD_DATA& data = records_[i].data;
      if (data.pvVendorSpecific && data.pfnCardDeleteContext) data.pfnCardDeleteContext(&data);
    }
    EXPECT_EQ(MiniDriverCountContexts(), 0u);
    EXPECT_EQ(mdcaller::LiveBlocks().load(), 0);
    TraceSetCallback(nullptr);
    MiniDriverFreeSettings();
    ConfigTestRoot::TearDown();
  }

  mdscript::Installation script_;
  std::unique_ptr<mdcaller::Record[]> records_;

 private:
  u32 count_;
};
