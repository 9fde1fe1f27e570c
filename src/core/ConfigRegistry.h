// CConfigRegistry: the configuration source over a registry key, and the
// built-in ("static") configuration text of the embedded data store.
//
// A registry path is 'ROOT\key path' (it begins with "HK"). Sections are
// subkeys of the configuration key (in structured mode every blank of a
// section name is a level: "Service Cache" is 'Service\Cache'), keys are
// values of the section's subkey: a string value is the value text, a
// binary value reads as the Base64 text of its bytes, values of other types
// do not exist for the configuration. Data entries are the values of the
// subkey "_DATA_", Base64 text or binary.
//
// Policy overlay: a read-only open of 'HKLM\SOFTWARE\<rest>' also opens
// 'HKLM\SOFTWARE\Policies\<rest>' when it exists; value reads and key
// enumeration ask it first, so what the machine policy sets wins over what
// was installed. Section enumeration, writes and deletions use the
// configuration key alone.
#pragma once

#include <string>
#include <vector>

#include "core/ConfigSource.h"
#include "core/Types.h"

class CConfigRegistry : public CConfigSource {
 public:
  CConfigRegistry() = default;
  ~CConfigRegistry() override;

  // Writable: the key is opened or created with all access (no overlay).
  // Read-only: a missing key fails. A path of 260 characters or more, one
  // without '\' or one whose root is unknown fails.
  bool Open(const char* path, bool writable, bool silent, bool structured) override;
  bool Close() override;

  // Cursor: the low 16 bits index the subkeys of the configuration key,
  // the high 16 bits are 0 before that subkey was returned and otherwise
  // one more than the index of its next subkey. Two levels are listed;
  // "_DATA_" and first-level subkeys without values are passed over.
  const char* EnumSections(u32* cursor) override;
  // Cursor: the low 16 bits index the values; bit 16 selects the policy
  // key, which is listed after the configuration key. The value given with
  // a name is the effective one (the policy's when it holds the name).
  const char* EnumKeys(const char* section, const char** value, u32* cursor) override;
  const char* EnumData(const u8** bytes, u32* length, u32* cursor) override;
  bool GetData(const char* name, const u8** bytes, u32* length) override;
  bool GetValue(const char* section, const char* key, const char** value) override;
  // Changes need a writable open. A value of 16,385 characters or more that
  // is Base64 text is stored as the binary value it decodes to.
  bool SetData(const char* name, const u8* bytes, u32 length) override;
  bool SetValue(const char* section, const char* key, const char* value) override;
  bool DeleteData(const char* name) override;
  // No key: the section's subkey, unless it has subkeys of its own.
  bool Delete(const char* section, const char* key) override;

  // New text (std::free): the section's subkey path below the configuration
  // key.
  char* KeyPath(const char* section) const;
  bool HasPolicyKey() const { return policyKey_ != nullptr; }

 private:
  std::string SubkeyPath(const char* section) const;
  // The value of the subkey of `parent` as configuration text; false for a
  // missing value or one of another type.
  bool ReadValue(OsHandle parent, const std::string& subkey, const char* key, std::string* text) const;
  // The name of the next string or binary value of the subkey from *index.
  bool NextValueName(OsHandle parent, const std::string& subkey, u32* index, std::string* name) const;
  bool WriteValue(const char* section, const char* key, const char* value);
  void CloseKeys();

  OsHandle mainKey_ = nullptr;
  OsHandle policyKey_ = nullptr;
  // What the last enumeration or lookup returned.
  std::string lastSection_;
  std::string lastKey_;
  std::string lastValue_;
  std::vector<u8> lastData_;
};

// The built-in configuration: the data-store file "<file-name key>.cfg".
//
// Looks the text up when none was looked up yet, or when forced and what is
// held is shorter than 256 bytes. A non-forced lookup takes it only when
// its "ConfigurationGlobal" of section "Install" is missing or begins with
// "static". True when a text is held; with both out-parameters a new
// NUL-terminated copy (std::free) and its length.
bool LoadStaticConfiguration(bool force, char** copy, u32* length);
// True when a text is held; the first call takes the data-store file as it
// is.
bool HasStaticConfiguration();
// Replaces the held text (the data store hands over the one it loaded).
bool SetStaticConfiguration(const char* text, u32 length);
// False when the text's "ConfigurationGlobal" of section "Install" is
// present and empty or exactly "static"; true otherwise, also for a text
// that does not parse.
bool HasGlobalConfigurationLink(const char* text, u32 length);

namespace config_internal {
// Forgets the built-in text, as if no lookup had been made; for tests.
void ForgetStaticConfiguration();
}  // namespace config_internal
