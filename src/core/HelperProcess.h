// Who and where the running code is: the process chain up to the first
// ancestor, the "-process" tool command, the account, window-station and
// protected-mode questions, the component enable switches of the
// configuration and the name prefix of shared kernel objects.
#pragma once

#include "core/Types.h"

class CConfig;

// One process of a chain: the process asked for, then its parent,
// grandparent and so on.
struct HelperProcessNode {
  u32 processId;
  char* path;  // new text, null when unknown
  HelperProcessNode* next;
};

// New chain from the process (0: this one); null on allocation failure.
HelperProcessNode* HelperListParents(u32 processId, bool askService);
bool HelperGetParentProcess(u32 processId, u32* parentId, char* path, u32 size, bool askService);
// The first node whose path (with a separator in the item) or file name
// (without) starts with the item, ASCII case ignored; null for an empty item.
const HelperProcessNode* HelperFindInParents(const HelperProcessNode* chain, const char* item);
void HelperFreeParents(HelperProcessNode* chain);
// "a and b", "a + b", "a or b", "a | b": every (AND) or one (OR) of the
// programs is this process or one of its ancestors. Mixing both is false.
bool HelperHasApplication(const char* expression);
// "Process: ..." and "Parent:  ..." lines on standard output.
void HelperPrintProcessTree(u32 processId);
void HelperTraceProcessUsage();
// "-process" with its subcommands "tree <id>", "trace", "find <expression>"
// and "wait -id <id> [-timeout <s>] [-action <list>] [-terminate]". True
// when a subcommand ran and, for "wait", the process has ended at the end.
bool HelperProcessCommand(const char* arguments);

// Session and account.
char* GetWinStationName();
bool IsServicesSession();
bool HelperIsWinStationType(const char* prefix);
bool IsSystemAccountName(const char* name);
bool IsRunningAsSystem();
bool IsProtectedMode();
// Forgets the cached answers above and the shared prefix (the context is
// released or its settings reloaded).
void HelperResetProcessCaches();
bool HelperIsProgramInList(const char* list);
bool HelperIsProcessInList(const char* list);
bool HelperGetSharedPrefix(CConfig* config, char* buffer, u32 size);
bool ProtectUserDataForSession(const char* winStation, const char* text, char* buffer, u32 size);
bool HelperAddToEnvironmentList(const char* name, const char* value);

// Token kinds of the component switches.
enum HelperTokenKind : u32 {
  kTokenKindSmartCard = 0,
  kTokenKindVsc = 1,
  kTokenKindCsp = 2,
  kTokenKindTpm = 3,
  kTokenKindLocal = 4,
  kTokenKindRtk = 5,
};

// The switches of CConfig (IsSectionEnabled, IsComponentEnabled) on a
// given object: the section exists, "ComponentEnable" (default 1) is set
// and "ComponentDisable" (default 0) is not.
bool ConfigIsSectionEnabled(CConfig* config, const char* section);
bool ConfigIsComponentEnabled(CConfig* config, u32 kind);
// ConfigIsSectionEnabled (null: the shared configuration), logging a
// blocked section.
bool HelperIsSectionAllowed(const char* section, CConfig* config);
