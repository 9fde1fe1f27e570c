// CConfig: the configuration object every module reads its settings
// through. It stacks up to three sources; a read asks them in order and the
// first that holds the key decides, even with an empty value; writes go to
// the first. Values may carry alternatives ('value|conditions||other'),
// resolved at every read (see ConfigChain.cpp).
//
// One object serves one use: obtain it (GetConfig, GetConfigEx,
// GetWritableConfig, OpenConfigFile, OpenConfigMemory), use it, and hand
// it back with ReleaseConfig exactly once. Texts a getter returns belong to
// the object and stay valid until its next read, enumeration or change.
// "New" texts and bytes are std::malloc'd for the caller to free.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/Types.h"

class CConfigSource;

constexpr u32 kConfigPlaces = 3;

class CConfig {
 public:
  CConfig();
  ~CConfig();
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;

  // Opening (ConfigChain.cpp). Each first closes what the object held.
  bool OpenLocalAndMain();
  bool OpenSource(const char* path, bool writable, bool structured, bool followChain);
  bool OpenMemory(const char* text, u32 length, bool structured);
  bool OpenWritable(bool writable, bool virtualized);
  bool OpenMain(bool writable);
  // Closes every source (writing back what changed). False when a change
  // could not be stored; *full then tells a source that had no room left.
  bool Close(bool* full = nullptr);
  bool IsOpen() const;
  void ResetConditions();

  const char* GetPath();
  bool CopySections(CConfig* other, const char* list);
  bool MergeFrom(const char* name, const char* list);
  bool Sort();

  // Enumeration of one source: place 0, or the last open place.
  const char* EnumSections(u32* cursor, bool last = false);
  bool GetNumberedCopy(const char* section, u32* counter, char* buffer, u32 capacity);
  const char* GetNumbered(const char* section, u32* counter);
  // Keys beginning '#' or ';' are passed over. Returns the key name.
  const char* EnumValues(const char* section, const char** value, u32* cursor, bool last = false);
  const char* EnumData(const u8** bytes, u32* length, u32* cursor, bool last = false);
  char* FindValueByPrefix(const char* section, const char* word);
  char* FindAction(const char* unused, const char* word);
  bool HasSection(const char* section);

  // Reading.
  bool GetDataBase64(const char* name, char* buffer, u32 capacity);
  bool GetData(const char* name, const u8** bytes, u32* length);
  bool GetNumberedValue(const char* section, u32 n, const char** value);
  bool GetHex(const char* section, const char* key, u8* buffer, u32* length);
  bool GetBool(const char* section, const char* key, bool* value, const char* defaultText);
  bool GetDwordValue(const char* section, const char* key, u32* value, const char* defaultText);
  bool GetDword(const char* section, const char* key, u32* value, const char* defaultText);
  bool GetNumber64(const char* section, const char* key, i64* value, const char* defaultText);
  bool GetWideString(const char* section, const char* key, char16_t* buffer, u32 capacity,
                     const char* defaultText);
  bool GetStringCopy(const char* section, const char* key, char* buffer, u32 capacity,
                     const char* defaultText);
  // True with the value when a source holds the key (or the default text is
  // taken). A value whose alternatives all fail gives false and null.
  bool GetString(const char* section, const char* key, const char** value, const char* defaultText);
  u32 CopyText(char* buffer, u32 capacity);
  bool GetText(const char** text, u32* length);
  char* GetStringDup(const char* section, const char* key, const char* defaultText, bool expand);
  u32 GetDwordDefault(const char* section, const char* key, u32 defaultValue);
  i64 GetNumber64Default(const char* section, const char* key, i64 defaultValue);
  bool GetBoolDefault(const char* section, const char* key, bool defaultValue);
  u32 GetFlag(const char* section, const char* key, u32 mask, bool defaultValue);
  u32 GetAutoBool(const char* section, const char* key, u32 defaultValue);
  bool GetMappedNumber(const char* section, const char* key, const char* name, u32* value, u32 defaultValue);
  bool GetMappedString(const char* section, const char* key, const char* name, char* buffer, u32 capacity,
                       const char* defaultText);

  // Writing, always into place 0.
  bool SetData(const char* name, const u8* bytes, u32 length);
  bool SetNumberedValue(const char* section, u32 n, const char* value);
  bool SetBool(const char* section, const char* key, bool value);
  bool SetHex64(const char* section, const char* key, u64 value);
  bool SetHexDword(const char* section, const char* key, u32 value);
  bool SetDecimal(const char* section, const char* key, i32 value);
  bool SetWideString(const char* section, const char* key, const char16_t* value);
  bool SetString(const char* section, const char* key, const char* value);
  bool UpdatePairList(const char* section, const char* key, const char* name, const char* value, u32 maximum);
  bool DeleteData(const char* name);
  // A '*' in the key (or, without key, in the section) deletes every match.
  bool Delete(const char* section, const char* key);
  bool SelectSource(bool last, u32* place);

  // The chain and the conditions (ConfigChain.cpp).
  bool IsMainPath(const char* path);
  bool WriteInstallVersion(u32 place);
  void OpenGlobalChain(u32 place);
  bool MayUseGlobal();
  char* GetIdentity();
  const char* ResolveAlternatives(const char* value);
  bool CheckConditionList(const char* list);
  bool CheckCondition(const char* condition);
  bool CheckNamedExpression(const char* expression);
  bool IsNamedConditionActive(const char* name);
  void StoreNamedConditions();
  bool LoadNamedConditions();
  bool CheckMode(const char* word);
  bool CheckExpression(const char* text);

  // The source of a place (tests and the registry tools look at it).
  CConfigSource* Source(u32 place) const { return place < kConfigPlaces ? sources_[place].get() : nullptr; }

 private:
  bool IsEnumerable(const char* key) const;
  CConfigSource* EnumSource(bool last) const;
  bool DeletePattern(CConfigSource* source, const char* section, const char* key);
  void CollectNamedConditions();
  u32 FreePlace() const;

  std::unique_ptr<CConfigSource> sources_[kConfigPlaces];
  std::string resolved_;    // the alternative chosen by the last read
  std::string conditions_;  // the active named conditions, "{a}{b}"
  bool conditionsCollected_ = false;
  bool collecting_ = false;
  // Guards the shared object that every thread may read at once.
  std::recursive_mutex lock_;
};

// "auto" 1; "true", "yes", "1" 2; "false", "no", "0" 0; anything else 3.
u32 ParseAutoBool(const char* text);

// Opening an object and choosing among the alternatives of a value lie
// above it, with the sources and their chain (ConfigChain.cpp); the
// context's creation plugs them in. Until then no object opens.
struct ConfigOpening {
  bool (*openMain)(CConfig* config, bool writable);
  bool (*openWritable)(CConfig* config, bool writable, bool virtualized);
  bool (*openSource)(CConfig* config, const char* path, bool writable, bool structured, bool followChain);
  bool (*openMemory)(CConfig* config, const char* text, u32 length, bool structured);
  const char* (*resolveAlternatives)(CConfig* config, const char* value);
};
void ConfigSetOpening(const ConfigOpening* opening);

// Expands the placeholders of an owned text (the contract of
// ExpandVariablesDup); until one is set, texts stay as they are.
using ConfigExpander = char* (*)(char* text);
void ConfigSetExpander(ConfigExpander expander);

// Obtaining and releasing.
CConfig* AcquireConfig(bool main, bool writable);
CConfig* GetConfigEx(bool writable);
CConfig* GetConfig();
CConfig* GetWritableConfig(bool writable);
CConfig* OpenConfigFile(const char* path, bool writable, bool structured, bool followChain);
CConfig* OpenConfigMemory(const char* text, u32 length);
// True unless a change of a released (not shared) object was lost.
bool ReleaseConfig(CConfig* config);
// The release step of the process context: keeps no shared object beyond
// its last user and switches "CacheConfigObject" off.
void ReleaseCachedConfig();

// Plain functions on the main (user false) or the user configuration; each
// obtains and releases an object per call.
bool GetConfigString(const char* section, const char* key, char* buffer, u32 capacity, bool user);
char* GetConfigStringDup(const char* section, const char* key, bool user);
char* GetConfigStringDupEx(const char* section, const char* key, bool expand, bool user);
bool GetConfigNumber(const char* section, const char* key, u32* value, bool user);
u32 GetConfigDword(const char* section, const char* key, bool user);
bool GetConfigBool(const char* section, const char* key, bool* value, bool user);
u32 GetConfigAutoBool(const char* section, const char* key, u32 defaultValue);
char* GetConfigValueByPath(const char* path, bool user);
bool GetConfigDataBase64(const char* name, char* buffer, u32 capacity, bool user);
bool GetConfigData(const char* name, u8** bytes, u32* length, bool user);
// True only when the change reached the configuration's file: a
// configuration that lives in memory keeps nothing.
bool SetConfigValue(const char* section, const char* key, const char* value, bool user);
bool SetConfigDword(const char* section, const char* key, u32 value, bool user);
bool DeleteConfigValue(const char* section, const char* key, bool user);
