// The interfaces of Windows logon that the credential provider, its tiles
// and its filter speak with LogonUI and with wrapped providers: each an
// abstract class whose virtual functions are the interface's table in
// order, and the records they pass (64-bit layouts).
#pragma once

#include "core/Guid.h"
#include "core/Types.h"
#include "logon/LogonFieldTable.h"
#include "platform/ComInterfaces.h"

// Describes the COM boundary to LogonUI as plain C++ classes: the identifiers used to ask for an
// interface, the records that are passed, and abstract classes for the calls. LogonUI leads a
// provider through the usage scenario, Advise, the field descriptors and the credentials, then
// works each credential by field index until GetSerialization yields the logon data. Changes
// travel the other way, through the events classes. Calls go by table position, so the order of
// the virtual functions, their parameter widths and the base classes must stay as they are; a
// function inserted in the middle would shift those behind it.
constexpr GUID kIidCredentialProvider = {
    0xD27C3481, 0x5A1C, 0x45B2, {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};
constexpr GUID kIidCredentialProviderSetUserArray = {
    0x095C1484, 0x1C0C, 0x4388, {0x9C, 0x6D, 0x50, 0x0E, 0x61, 0xBF, 0x84, 0xBD}};
constexpr GUID kIidCredentialProviderCredential = {
    0x63913A93, 0x40C1, 0x481A, {0x81, 0x8D, 0x40, 0x72, 0xFF, 0x8C, 0x70, 0xCC}};
constexpr GUID kIidCredentialProviderCredential2 = {
    0xFD672C54, 0x40EA, 0x4D6E, {0x9B, 0x49, 0xCF, 0xB1, 0xA7, 0x50, 0x7B, 0xD7}};
constexpr GUID kIidCredentialProviderCredential3 = {
    0x64A5010E, 0x4363, 0x41F8, {0x97, 0x38, 0x19, 0x04, 0x5C, 0x20, 0xDA, 0xBC}};
constexpr GUID kIidCredentialProviderCredentialWithFieldOptions = {
    0xDBC6FB30, 0xC843, 0x49E3, {0xA6, 0x45, 0x57, 0x3E, 0x6F, 0x39, 0x44, 0x6A}};
constexpr GUID kIidCredentialProviderCredentialEvents2 = {
    0xB53C00B6, 0x9922, 0x4B78, {0xB1, 0xF4, 0xDD, 0xFE, 0x77, 0x4D, 0xC3, 0x9B}};
constexpr GUID kIidCredentialProviderFilterInterface = {
    0xA5DA53F9, 0xD475, 0x4080, {0xA1, 0x20, 0x91, 0x0C, 0x4A, 0x73, 0x98, 0x80}};

// PKEY_Identity_UserName and PKEY_Identity_QualifiedUserName.
struct WinPropertyKey {
  // A property is named by fmtid and pid together, so a comparison has to look at both.
  GUID fmtid;
  u32 pid;
};
constexpr WinPropertyKey kPkeyIdentityUserName = {
    {0xC4322503, 0x78CA, 0x49C6, {0x9A, 0xCC, 0xA6, 0x8E, 0x2A, 0xFD, 0x7B, 0x6B}}, 100};
constexpr WinPropertyKey kPkeyIdentityQualifiedUserName = {
    {0xDA520E51, 0xF4E9, 0x4739, {0xAC, 0x82, 0x02, 0xE0, 0xA9, 0x5C, 0x90, 0x30}}, 100};

// CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION.
struct CredentialSerialization {
  u32 authenticationPackage;
  GUID clsidCredentialProvider;
  // Counts the bytes behind the pointer below, not characters.
  u32 size;
  // By COM convention a buffer handed to LogonUI comes from CoTaskMemAlloc, because the receiver
  // frees it with CoTaskMemFree.
  u8* bytes;
};
// Package (4), GUID (16) and size (4) put the pointer at offset 24 without padding, and its 8
// bytes end the record at 32. With 4-byte pointers the sum is 28 and the build stops here.
static_assert(sizeof(CredentialSerialization) == 32, "the Windows layout");

// CREDENTIAL_PROVIDER_NO_DEFAULT.
constexpr u32 kCredentialNoDefault = 0xFFFFFFFF;
// Scenario flags of the credential dialog.
constexpr u32 kCredUiAuthPackageOnly = 0x10;
// With this flag the credential dialog wants only the credential it passed in, so the tile list
// adds no placeholder tile.
constexpr u32 kCredUiInCredOnly = 0x20;

class WinCredentialProviderEvents : public WinUnknown {
 public:
  // Makes LogonUI ask for the tiles again. The context must be the very value LogonUI gave to
  // Advise, since that is how it recognizes the provider.
  virtual i32 CredentialsChanged(uintptr_t adviseContext) = 0;

 protected:
  // Protected and not virtual, here and in the classes below: an object cannot be deleted through
  // an interface pointer and lives until its last Release, and no destructor entry gets into the
  // function table.
  ~WinCredentialProviderEvents() = default;
};

class WinCredentialProviderUser : public WinUnknown {
 public:
  virtual i32 GetSid(char16_t** sid) = 0;
  virtual i32 GetProviderID(GUID* provider) = 0;
  virtual i32 GetStringValue(const WinPropertyKey* key, char16_t** text) = 0;
  // The Windows interface passes a PROPVARIANT here; the untyped pointer keeps the table position
  // without needing that type.
  virtual i32 GetValue(const WinPropertyKey* key, void* value) = 0;

 protected:
  ~WinCredentialProviderUser() = default;
};

class WinCredentialProviderUserArray : public WinUnknown {
 public:
  virtual i32 SetProviderFilter(const GUID* provider) = 0;
  virtual i32 GetAccountOptions(u32* options) = 0;
  virtual i32 GetCount(u32* count) = 0;
  // Valid indexes run from 0 to the count minus 1. The user comes with a reference that the caller
  // has to release.
  virtual i32 GetAt(u32 index, WinCredentialProviderUser** user) = 0;

 protected:
  ~WinCredentialProviderUserArray() = default;
};

// The events class takes credential pointers and the credential class takes events pointers, so
// one of the two has to be declared ahead.
class WinCredentialProviderCredential;

class WinCredentialProviderCredentialEvents : public WinUnknown {
 public:
  virtual i32 SetFieldState(WinCredentialProviderCredential* credential, u32 field, u32 state) = 0;
  virtual i32 SetFieldInteractiveState(WinCredentialProviderCredential* credential, u32 field, u32 state) = 0;
  virtual i32 SetFieldString(WinCredentialProviderCredential* credential, u32 field,
                             const char16_t* text) = 0;
  // The checked state is a Windows BOOL of 4 bytes, hence i32; a C++ bool would not match the
  // width that the other side writes or reads.
  virtual i32 SetFieldCheckbox(WinCredentialProviderCredential* credential, u32 field, i32 checked,
                               const char16_t* label) = 0;
  virtual i32 SetFieldBitmap(WinCredentialProviderCredential* credential, u32 field, void* bitmap) = 0;
  virtual i32 SetFieldComboBoxSelectedItem(WinCredentialProviderCredential* credential, u32 field,
                                           u32 item) = 0;
  virtual i32 DeleteFieldComboBoxItem(WinCredentialProviderCredential* credential, u32 field, u32 item) = 0;
  virtual i32 AppendFieldComboBoxItem(WinCredentialProviderCredential* credential, u32 field,
                                      const char16_t* text) = 0;
  virtual i32 SetFieldSubmitButton(WinCredentialProviderCredential* credential, u32 field, u32 adjacent) = 0;
  virtual i32 OnCreatingWindow(void** window) = 0;

 protected:
  ~WinCredentialProviderCredentialEvents() = default;
};

// Asked of the events sink (Windows 8 and later): a batch of field changes
// between BeginFieldUpdates and EndFieldUpdates is shown at once.
class WinCredentialProviderCredentialEvents2 : public WinCredentialProviderCredentialEvents {
 public:
  virtual i32 BeginFieldUpdates() = 0;
  virtual i32 EndFieldUpdates() = 0;
  virtual i32 SetFieldOptions(WinCredentialProviderCredential* credential, u32 field, u32 options) = 0;

 protected:
  ~WinCredentialProviderCredentialEvents2() = default;
};

class WinCredentialProviderCredential : public WinUnknown {
 public:
  // A credential that keeps the events pointer needs its own reference, which it gives back in
  // UnAdvise.
  virtual i32 Advise(WinCredentialProviderCredentialEvents* events) = 0;
  virtual i32 UnAdvise() = 0;
  // A nonzero autoLogon makes LogonUI go on to GetSerialization without waiting for the submit
  // button.
  virtual i32 SetSelected(i32* autoLogon) = 0;
  virtual i32 SetDeselected() = 0;
  virtual i32 GetFieldState(u32 field, u32* state, u32* interactiveState) = 0;
  virtual i32 GetStringValue(u32 field, char16_t** text) = 0;
  virtual i32 GetBitmapValue(u32 field, void** bitmap) = 0;
  virtual i32 GetCheckboxValue(u32 field, i32* checked, char16_t** label) = 0;
  virtual i32 GetSubmitButtonValue(u32 field, u32* adjacent) = 0;
  virtual i32 GetComboBoxValueCount(u32 field, u32* count, u32* selected) = 0;
  virtual i32 GetComboBoxValueAt(u32 field, u32 item, char16_t** text) = 0;
  virtual i32 SetStringValue(u32 field, const char16_t* text) = 0;
  virtual i32 SetCheckboxValue(u32 field, i32 checked) = 0;
  virtual i32 SetComboBoxSelectedValue(u32 field, u32 selected) = 0;
  virtual i32 CommandLinkClicked(u32 field) = 0;
  virtual i32 GetSerialization(u32* response, CredentialSerialization* serialization, char16_t** status,
                               u32* icon) = 0;
  virtual i32 ReportResult(i32 status, i32 subStatus, char16_t** text, u32* icon) = 0;

 protected:
  ~WinCredentialProviderCredential() = default;
};

// Adds its function at the end of the table, so a pointer to this class still serves wherever the
// plain credential is expected.
class WinCredentialProviderCredential2 : public WinCredentialProviderCredential {
 public:
  virtual i32 GetUserSid(char16_t** sid) = 0;

 protected:
  ~WinCredentialProviderCredential2() = default;
};

class WinCredentialProviderCredential3 : public WinCredentialProviderCredential2 {
 public:
  virtual i32 GetBitmapBufferValue(u32 field, u32* size, u8** buffer) = 0;

 protected:
  ~WinCredentialProviderCredential3() = default;
};

// Stands outside the chain of credential classes and has its own table, so a tile offers it as a
// second base that callers reach through QueryInterface.
class WinCredentialProviderCredentialWithFieldOptions : public WinUnknown {
 public:
  virtual i32 GetFieldOptions(u32 field, u32* options) = 0;

 protected:
  ~WinCredentialProviderCredentialWithFieldOptions() = default;
};

class WinCredentialProvider : public WinUnknown {
 public:
  virtual i32 SetUsageScenario(u32 scenario, u32 flags) = 0;
  virtual i32 SetSerialization(const CredentialSerialization* serialization) = 0;
  virtual i32 Advise(WinCredentialProviderEvents* events, uintptr_t context) = 0;
  virtual i32 UnAdvise() = 0;
  virtual i32 GetFieldDescriptorCount(u32* count) = 0;
  virtual i32 GetFieldDescriptorAt(u32 index, CredentialFieldDescriptor** descriptor) = 0;
  // A provider without a preferred tile sets defaultIndex to kCredentialNoDefault, since 0 would
  // mean the first tile.
  virtual i32 GetCredentialCount(u32* count, u32* defaultIndex, i32* autoLogon) = 0;
  virtual i32 GetCredentialAt(u32 index, WinCredentialProviderCredential** credential) = 0;

 protected:
  ~WinCredentialProvider() = default;
};

class WinCredentialProviderSetUserArray : public WinUnknown {
 public:
  virtual i32 SetUserArray(WinCredentialProviderUserArray* users) = 0;

 protected:
  ~WinCredentialProviderSetUserArray() = default;
};

class WinCredentialProviderFilter : public WinUnknown {
 public:
  // Works on two parallel arrays of count entries: allow[i] is the verdict on providers[i].
  virtual i32 Filter(u32 scenario, u32 flags, GUID* providers, i32* allow, u32 count) = 0;
  virtual i32 UpdateRemoteCredential(const CredentialSerialization* in, CredentialSerialization* out) = 0;

 protected:
  ~WinCredentialProviderFilter() = default;
};
