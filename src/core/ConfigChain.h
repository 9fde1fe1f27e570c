// The configuration chain and conditional values: how a configuration
// object finds and stacks its sources (main, user, and the configurations
// named by "ConfigurationGlobal" of section "Install"), and how values
// choose between alternatives by condition. The operations are those of
// CConfig (core/Config.h); this header adds the plain entry.
//
// A registry path ("HK...") opens a registry source (core/ConfigRegistry.h),
// which never follows a chain; "static" opens the built-in configuration.
#pragma once

#include "core/Types.h"

// CConfig::CheckCondition on the shared main configuration, traced as
// "Helper - Condition '%s' TRUE|FALSE". False for null or without one.
bool EvaluateConfigCondition(const char* condition);

namespace config_internal {
// Drops the process's answer whether "ConfigurationGlobal" may be followed,
// so that the next open asks again; for tests only.
void ForgetMayUseGlobal();
}  // namespace config_internal
