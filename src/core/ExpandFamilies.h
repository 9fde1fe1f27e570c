// The values of the placeholder names, family by family, for the engine of
// core/Expand.cpp.
#pragma once

#include <string>

#include "core/Expand.h"
#include "core/Types.h"

namespace expand_internal {

enum class ValueKind {
  kUnknown,   // no value: the placeholder is unknown
  kLiteral,   // a value to insert as it is
  kTemplate,  // a product text whose own placeholders are filled in turn
};

// The value of one placeholder name (the text between the braces), at most
// maxLength bytes long; a longer value counts as unknown.
ValueKind ComputeValue(const char* name, const ExpandScope& scope, const ExpandServices& services,
                       u32 maxLength, std::string* value);

// A copy of the registered services.
ExpandServices SnapshotServices();

}  // namespace expand_internal
