// Who may use the plug-in object: for every name of the four kinds of call
// the level it needs and the form its value must have, and the caller's
// level from the host program, the page's site, protected mode, the parent
// processes and, where configured, the user's answer. Also the names whose
// values are secret in the logs, and the optional call log file.
//
// Configuration read here:
//   [Plugin]           AccessGetProperty, AccessSetProperty, AccessEnumProperty,
//                      AccessInvoke ("name,level,type,min,max;..."),
//                      AccessFailMode (0: one refusal blocks the object)
//   [Plugin AllowApp]  1..99 = "program path prefix,level"
//   [Plugin AllowURL]  1..99 = "site pattern,level[;name=value,...]"
//   user [Allowed]     site = 2 once the user said yes to an "ask-once" site
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

class CConfig;

enum PlgLevel : u8 {
  kPlgFull = 1,
  kPlgUse = 2,
  kPlgAskMulti = 3,
  kPlgAskOnce = 4,
  kPlgLow = 5,
  kPlgAlways = 6,
  kPlgBlock = 7,
  kPlgUndetermined = 8,
};

enum PlgCallKind : u32 {
  kPlgGetProperty = 0,
  kPlgSetProperty = 1,
  kPlgEnumProperty = 2,
  kPlgInvoke = 3,
};

enum PlgValueType : u32 {
  kPlgIgnore = 0,
  kPlgBool = 1,
  kPlgNumber = 2,
  kPlgHex = 3,
  kPlgBase64 = 4,
  kPlgOid = 5,
  kPlgString = 6,
  kPlgUrl = 7,
};

struct ParameterRule {
  std::string name;  // a trailing part from the first '*' on makes a prefix
  u8 level;
  u32 type;
  u32 minimum;
  u32 maximum;
};

// The process-wide values the plug-in object's start and the message host
// set: the floors of untrusted and unknown sites and the parent check.
struct PlgSiteFloors {
  u8 untrusted = kPlgUse;
  u8 unknown = kPlgLow;
  bool parentCheck = false;
};
void PlgSetSiteFloors(const PlgSiteFloors& floors);
PlgSiteFloors PlgGetSiteFloors();

const char* PlgLevelName(u32 level);
u8 PlgParseAccessLevel(const char* text);
u32 PlgParseValueType(const char* text);
// Decimal with an optional '-', or "0x" hexadecimal; false for other text.
bool PlgParseNumber(const char* text, u32* value);

class CPlgAccess {
 public:
  CPlgAccess();
  virtual ~CPlgAccess();
  CPlgAccess(const CPlgAccess&) = delete;
  CPlgAccess& operator=(const CPlgAccess&) = delete;

  bool MayGetProperty(const char* name);
  bool MaySetProperty(const char* name, const char* value);
  bool MayEnumProperty(const char* list, const char* index);
  bool MayInvoke(const char* method);

  // Keeps the first site given (scheme, host and port); the caller's level.
  virtual u8 SetServer(const char* site);
  u8 GetAccessLevel(bool mayAsk);
  const char* GetSite() const { return site_.empty() ? nullptr : site_.c_str(); }

  static bool IsSensitiveName(const char* name, bool forWrite);
  static bool IsPrivateName(const char* name);
  static bool MatchSite(const char* site, const char* pattern);
  static bool CheckValue(u32 type, u32 minimum, u32 maximum, const char* value);

  void SetCallLogPath(const char* path) { callLogPath_ = path ? path : ""; }
  void LogCall(u32 kind, const char* name, const char* argument, const char* value, const char* comment);
  void FreeTables();
  // The table of a kind, built on first use; null when it cannot be.
  const std::vector<ParameterRule>* Table(u32 kind);

 protected:
  // Passes a true/false setting of the matching site entry on.
  virtual void ApplySiteSetting(const char* name, const char* value);
  // True when the option write would leave the option as it is.
  virtual bool IsOptionUnchanged(const char* name, const char* value);
  // The program path of the host process (tests stand in for it).
  virtual std::string HostProgramPath();

  // The level of the best "Plugin AllowApp" entry for the program path.
  u8 FindApplicationLevel(CConfig* config, const char* path, bool* found);

  u8 cachedLevel_ = kPlgUndetermined;

 private:
  bool LoadTables();
  u8 CheckParameter(u32 kind, const char* name, const char* value);
  bool CheckNameSize(const char* name);
  bool CheckAccess(u32 kind, const char* name, const char* value);
  u8 DetermineAccessLevel(bool mayAsk);
  u8 LevelForApplication(CConfig* config);
  u8 FindSiteLevel(CConfig* config, const char* site);
  u8 ApplyLevelLimits(CConfig* config, u8 level);
  u8 WalkParents(CConfig* config);
  u8 AskUser(u8 level);

  std::string site_;
  bool tablesBuilt_ = false;
  std::vector<ParameterRule> tables_[4];
  u32 failMode_ = 1;
  std::string callLogPath_;
};
