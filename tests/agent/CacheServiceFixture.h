// The service's cache component in this process, on shared-memory names of
// this test process, with the client mask cleared so that the client under
// test is the only way in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/service/CacheClient.h"
#include "core/ConfigTestRoot.h"
#include "rpc/CacheStore.h"
#include "rpc/CommunicationMemory.h"

// Runs the cache component inside the test process and writes the client under test a
// configuration with the same shared-memory prefix. SetUp builds that prefix from the stem and the
// process id but starts no service: a test calls StartService itself, or leaves it out to see the
// client alone. TearDown stops the service first, then releases the client and resets the store.
class CacheServiceFixture : public ConfigTestRoot {
 protected:
  explicit CacheServiceFixture(const char* stem) : stem_(stem) {}
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    CacheStoreReset(false);
    prefix_ = std::string("Global\\") + stem_ + std::to_string(getpid());
    savedMask_ = ctx_->serviceClientMask;
    Settings("");
  }
  void TearDown() override {
    StopService();
    CacheClientReleaseAll();
    CacheStoreReset(false);
    ctx_->serviceClientMask = savedMask_;
    const std::string mine = stem_ + std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      if (entry.path().filename().string().find(mine) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    }
    ConfigTestRoot::TearDown();
  }
  // The added text follows the "[Service Cache]" section, so bare keys in it belong to that
  // section; a test that means another starts with its own header.
  void Settings(const std::string& more) {
    Write(MainPath(), "[Service]\nCheckLocation=0\nActiveClient=2\nSharedPrefix=" + prefix_ +
                          "\nMaxTransmitTime=2000\n[Service Cache]\nReconnectTimeout=" + std::to_string(reconnect_) + "\n" + more);
    ctx_->serviceClientMask = 0;
  }
  void StartService() {
    CConfig* config = GetConfig();
    service_ = std::make_unique<CWrapperCache>();
    ASSERT_TRUE(service_->Load(config, true, false, true));
    if (config) ReleaseConfig(config);
  }
  // A second call does nothing, because the pointer is empty by then; TearDown relies on this
  // after a test has stopped the service itself.
  void StopService() {
    if (service_) service_->Unload();
    service_.reset();
  }

  std::string stem_;
  std::string prefix_;
  int reconnect_ = 1;  // seconds
  u32 savedMask_ = 0;
  std::unique_ptr<CWrapperCache> service_;
};
