// The 16 fields a credential tile shows, how an instance copies the rows it
// shows (labels from [Dialog Field] "Edit"), the Windows credential
// providers wrapped per instance type with the positions of their fields,
// and the names of the Windows enumerations for the log.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"

// CREDENTIAL_PROVIDER_FIELD_TYPE.
enum : u32 {
  kFieldTypeInvalid = 0,
  kFieldTypeLargeText = 1,
  kFieldTypeSmallText = 2,
  kFieldTypeCommandLink = 3,
  kFieldTypeEditText = 4,
  kFieldTypePasswordText = 5,
  kFieldTypeTileImage = 6,
  kFieldTypeCheckbox = 7,
  kFieldTypeCombobox = 8,
  kFieldTypeSubmitButton = 9,
};

// CREDENTIAL_PROVIDER_FIELD_STATE and _INTERACTIVE_STATE.
constexpr u32 kFieldStateHidden = 0;
constexpr u32 kFieldStateSelected = 1;
constexpr u32 kFieldStateBoth = 3;
constexpr u32 kFieldInteractiveNone = 0;
constexpr u32 kFieldInteractiveFocused = 3;

constexpr u32 kFieldCount = 16;

// Field GUIDs of Windows.
constexpr GUID kFieldGuidProviderLogo = {0x2D837775, 0xF6CD, 0x464E, {0xA7, 0x45, 0x48, 0x2F, 0xD0, 0xB4, 0x74, 0x93}};
constexpr GUID kFieldGuidProviderLabel = {0x286BBFF3, 0xBAD4, 0x438F, {0xB0, 0x07, 0x79, 0xB7, 0x26, 0x7C, 0x3D, 0x48}};
constexpr GUID kFieldGuidLogonPassword = {0x4FE5263B, 0x9181, 0x46C1, {0xB0, 0xA4, 0x9D, 0xED, 0xD4, 0xDB, 0x7D, 0xEA}};

// CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR as Windows lays it out (32 bytes).
struct CredentialFieldDescriptor {
  u32 fieldId;
  u32 fieldType;
  char16_t* label;
  GUID fieldGuid;
};
static_assert(sizeof(CredentialFieldDescriptor) == 32, "the Windows layout");

// A row of the table, or a holder's copy of one (its label in COM task
// memory, owned by the holder).
struct CredentialFieldRow {
  CredentialFieldDescriptor descriptor;
  u32 state;
  u32 interactiveState;
};

// The process-wide table; rows in id order.
const CredentialFieldRow* CredentialFieldTable();

// The rows the instance shows copied into the output (labels from "Edit"
// where it has one); the number of rows copied.
u32 CredentialCopyFieldTable(u32 type, bool wrapped, CredentialFieldRow* output, u32 maximum);
bool IsFieldHidden(u32 type, bool wrapped, u32 fieldId);
// All six members; the label is a COM-task-memory copy of the given label,
// else of the row's own (null stays null). NTE_NO_MEMORY on failure.
i32 FieldDescriptorCopy(const CredentialFieldRow* row, const char16_t* label, CredentialFieldRow* output);
// A descriptor in COM task memory with a copy of the label; E_OUTOFMEMORY
// when the block cannot be had. Null output on any failure.
i32 FieldDescriptorClone(const CredentialFieldDescriptor* descriptor, CredentialFieldDescriptor** output);
// Frees a clone or a copied row's label.
void FieldDescriptorFree(CredentialFieldDescriptor* descriptor);
void FieldRowFreeLabel(CredentialFieldRow* row);
// A wrapped provider's text field: the provider-label GUID for the field
// that "LabelField" names, no GUID for the others.
void CredentialApplyLabelField(CredentialFieldDescriptor* descriptor);

// The wrapped Windows provider of an instance type (1..4), cached; null
// when the type wraps none.
const GUID* CredentialGetWrappedClsid(u32 type);
// Forgets the cached CLSIDs (configuration changes in tests and reloads).
void CredentialResetWrappedClsids();
// "WrappedFieldPosition" of the type: nine comma-separated positions, ":"
// and a hexadecimal flag word.
bool CredentialGetWrappedFieldPosition(u32 type, char* buffer, u32 size);

// Names for the log.
const char* LogonMessageTypeName(u32 type);
const char* FieldTypeName(u32 type);
const char* FieldOptionName(u32 option);
const char* FieldStateName(u32 state);
const char* StatusIconName(u32 icon);
const char* UsageScenarioName(u32 scenario);
