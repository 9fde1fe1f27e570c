// Match conditions: comparisons such as '{token-model}=PIV*' and the named
// match expressions of section "Match", combined with "}and{", "}or{" and
// "!" and with 'include;exclude' lists.
#pragma once

#include "core/Types.h"

struct TokenListEntry;
struct CertListEntry;

// A match condition: a list of named references when it holds "}and{" or
// "}or{" or is one '{name}' or '!{name}', else one comparison.
bool EvaluateCondition(TokenListEntry* token, const CertListEntry* node, const char* text);
// 'include;exclude' lists of references. A null or empty text holds.
bool EvaluateConditionList(TokenListEntry* token, const CertListEntry* node, const char* text);
// One comparison: '=', '!=', '&', '!&', '<' or '>' between two expanded
// sides.
bool EvaluateComparison(TokenListEntry* token, const CertListEntry* node, const char* text);

// The process-wide list of named expressions, loaded on first use from the
// main configuration: "-" followed by the numbered values of section
// "Match". Null without a process context. The list stays owned by the
// module.
char** GetMatchList();
// Frees the list, so that the next use loads it again.
void FreeMatchList();
