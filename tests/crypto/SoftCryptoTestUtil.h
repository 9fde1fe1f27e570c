// The fixture parameter of the digest and cipher tests that runs a test once
// on the portable code and once on the processor's extensions; hex text both
// ways comes with common/Bytes.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "core/Types.h"
#include "crypto/CpuFeatures.h"

namespace softcrypto {

// true runs the processor's extensions where present, false the portable code.
class Implementations : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { CpuSetExtensionsEnabled(GetParam()); }
  void TearDown() override { CpuSetExtensionsEnabled(true); }
};

inline std::string ImplementationName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Native" : "Portable";
}

}  // namespace softcrypto

#define VEMOX_BOTH_IMPLEMENTATIONS(fixture) \
  INSTANTIATE_TEST_SUITE_P(, fixture, ::testing::Bool(), softcrypto::ImplementationName)
