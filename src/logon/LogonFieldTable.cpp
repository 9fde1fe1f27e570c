/*
 * Holds the constant table of a tile's fields and hands out filtered, relabelled copies of it,
 * next to per-type settings for wrapped Windows providers and log names for numeric codes.
 * CredentialCopyFieldTable walks the rows, skips those IsFieldHidden rejects, takes a label from
 * the configured "Edit" list where one applies, and has FieldDescriptorCopy place it in COM task
 * memory. Holders own those label copies and give them back through FieldRowFreeLabel, or
 * FieldDescriptorFree for a clone. Wrapped CLSIDs are parsed once and then kept process-wide until
 * CredentialResetWrappedClsids forgets them.
 */
#include "logon/LogonFieldTable.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/StringUtil.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonHelpers.h"
#include "system/LoadOle32.h"
#include "system/OsTrust.h"

namespace {

constexpr GUID kNoGuid{};

// A row's position equals its fieldId, so kTable[id] works as a lookup; keep both in step when
// adding a row. The labels are string literals cast to fit the Windows layout, so they must never
// be written to or given to CoTaskMemFree.
const CredentialFieldRow kTable[kFieldCount] = {
    {{0, kFieldTypeTileImage, const_cast<char16_t*>(u"Image"), kFieldGuidProviderLogo}, kFieldStateBoth, 0},
    {{1, kFieldTypeLargeText, const_cast<char16_t*>(u"Title"), kFieldGuidProviderLabel}, kFieldStateBoth, 0},
    {{2, kFieldTypeSmallText, const_cast<char16_t*>(u"Subtitle"), kNoGuid}, kFieldStateBoth, 0},
    {{3, kFieldTypeSmallText, const_cast<char16_t*>(u"Information"), kNoGuid}, kFieldStateSelected, 0},
    {{4, kFieldTypeEditText, const_cast<char16_t*>(u"Username"), kNoGuid}, kFieldStateHidden, 0},
    {{5, kFieldTypeEditText, const_cast<char16_t*>(u"Domain"), kNoGuid}, kFieldStateHidden, 0},
    {{6, kFieldTypePasswordText, const_cast<char16_t*>(u"PIN"), kFieldGuidLogonPassword}, kFieldStateHidden, 0},
    {{7, kFieldTypeEditText, const_cast<char16_t*>(u"Hint"), kNoGuid}, kFieldStateHidden, 0},
    {{8, kFieldTypeLargeText, const_cast<char16_t*>(u"Challenge"), kNoGuid}, kFieldStateHidden, 0},
    {{9, kFieldTypeEditText, const_cast<char16_t*>(u"Response"), kNoGuid}, kFieldStateHidden,
     kFieldInteractiveFocused},
    {{10, kFieldTypePasswordText, const_cast<char16_t*>(u"PUK"), kNoGuid}, kFieldStateHidden,
     kFieldInteractiveFocused},
    {{11, kFieldTypePasswordText, const_cast<char16_t*>(u"New PIN"), kNoGuid}, kFieldStateHidden, 0},
    {{12, kFieldTypePasswordText, const_cast<char16_t*>(u"Confirm PIN"), kNoGuid}, kFieldStateHidden, 0},
    {{13, kFieldTypeSmallText, const_cast<char16_t*>(u"Extra Information"), kNoGuid}, kFieldStateSelected, 0},
    {{14, kFieldTypeCommandLink, const_cast<char16_t*>(u"Extra Link"), kNoGuid}, kFieldStateSelected, 0},
    {{15, kFieldTypeSubmitButton, const_cast<char16_t*>(u"Submit"), kNoGuid}, kFieldStateSelected, 0},
};

// The "Edit" item that labels a field, or -1 for a field it does not label.
int EditItemOf(u32 fieldId) {
  // The list has its own order: "New PIN" (field 11) takes item 2, the third entry. No field uses
  // items 1 and 5, yet they still count as positions in the list.
  switch (fieldId) {
    case 4: return 7;
    case 5: return 8;
    case 6: return 0;
    case 7: return 9;
    case 9: return 6;
    case 10: return 4;
    case 11: return 2;
    case 12: return 3;
    default: return -1;
  }
}

// The item of a ";" list, cut at its first ",".
std::u16string EditItem(const std::u16string& list, int index) {
  // With the list "PIN,8;Old;New" index 0 gives "PIN" and index 2 gives "New". Index 3 runs out of
  // separators and gives an empty text, which makes CredentialCopyFieldTable fall back to the
  // table's label.
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    const size_t next = list.find(u';', start);
    if (next == std::u16string::npos) return std::u16string();
    start = next + 1;
  }
  size_t end = list.find(u';', start);
  if (end == std::u16string::npos) end = list.size();
  std::u16string item = list.substr(start, end - start);
  const size_t comma = item.find(u',');
  if (comma != std::u16string::npos) item.resize(comma);
  return item;
}

// Indexed by type - 1. A slot is filled only after its text parsed to a non-zero GUID, so a failed
// lookup is tried again on the next call.
GUID g_wrapped[4];
bool g_wrappedSet[4];

bool IsZero(const GUID& guid) { return std::memcmp(&guid, &kNoGuid, sizeof guid) == 0; }

std::string DefaultWrappedGuids() {
  // Only the "std" entry depends on the Windows version. DefaultFieldPositions has to switch at
  // the same version, because its positions count the fields of the provider chosen here.
  const char* standard = OsIsWindowsVersionAtLeast(6, 2) ? "8FD7E19C-3BF7-489B-A72C-846AB3678C96"
                                                          : "8bf9a910-a8ff-457f-999f-a5ca10b4a885";
  return std::string("std:") + standard +
         ";crt:E74E57B0-6C6D-44D5-9CDA-FB2DF5ED7435;pin:94596c7e-3744-41ce-893e-bbf09122f76a";
}

std::string DefaultFieldPositions() {
  const char* standard =
      OsIsWindowsVersionAtLeast(6, 2) ? "13,15,0,1,2,,-,-,6:0x00020000" : "11,12,0,1,4,,-,-,5:0x00000000";
  return std::string("std:") + standard + ";crt:0,-,1,2,3,4,-,-,-:0x00000000;pin:3,4,-,-,-,,-,-,0:0x00000000";
}

}  // namespace

const CredentialFieldRow* CredentialFieldTable() { return kTable; }

// Hidden here means left out of the copy, whereas kFieldStateHidden keeps the row but does not
// display it. The two rules add up: a wrapped instance of type 2 loses 0 to 3 and 15 as well as 4
// to 12, and so keeps just 13 and 14.
bool IsFieldHidden(u32 type, bool wrapped, u32 fieldId) {
  if (wrapped && (fieldId <= 3 || fieldId == 15)) return true;
  if (type == 2 && ((fieldId >= 4 && fieldId <= 12) || fieldId > 15)) return true;
  return false;
}

i32 FieldDescriptorCopy(const CredentialFieldRow* row, const char16_t* label, CredentialFieldRow* output) {
  if (!row || !output) return kCredentialUnexpected;
  *output = *row;
  // The struct assignment also copied the table's pointer to a literal. Clearing it first means
  // that a failed allocation leaves null, which FieldRowFreeLabel can handle.
  output->descriptor.label = nullptr;
  const char16_t* source = label ? label : row->descriptor.label;
  if (!source) return kCredentialOk;
  return CredentialAllocWideCopy(source, &output->descriptor.label);
}

i32 FieldDescriptorClone(const CredentialFieldDescriptor* descriptor, CredentialFieldDescriptor** output) {
  if (!output) return kCredentialUnexpected;
  *output = nullptr;
  if (!descriptor) return kCredentialUnexpected;
  // Block and label both come from the COM allocator, so whoever receives the clone can free them
  // with CoTaskMemFree.
  auto* clone = static_cast<CredentialFieldDescriptor*>(LoadOle32().CoTaskMemAlloc(sizeof(CredentialFieldDescriptor)));
  if (!clone) return kCredentialOutOfMemory;
  *clone = *descriptor;
  // Until the copy succeeds the clone must not share the source's label, or two owners would free
  // the same text.
  clone->label = nullptr;
  if (descriptor->label) {
    const i32 rc = CredentialAllocWideCopy(descriptor->label, &clone->label);
    if (rc != kCredentialOk) {
      // The label is still null after a failed copy, so the block is all there is to free.
      LoadOle32().CoTaskMemFree(clone);
      return rc;
    }
  }
  *output = clone;
  return kCredentialOk;
}

void FieldDescriptorFree(CredentialFieldDescriptor* descriptor) {
  if (!descriptor) return;
  // The label goes first, because its pointer is read from the block freed next.
  LoadOle32().CoTaskMemFree(descriptor->label);
  LoadOle32().CoTaskMemFree(descriptor);
}

void FieldRowFreeLabel(CredentialFieldRow* row) {
  if (!row) return;
  LoadOle32().CoTaskMemFree(row->descriptor.label);
  // With the pointer cleared a second call on the same row does nothing.
  row->descriptor.label = nullptr;
}

// The output is packed, so an index in it is not a field id. For type 2, not wrapped, ids 0 to 3
// land at 0 to 3 and ids 13, 14 and 15 at 4, 5 and 6, with 7 returned; callers must look at
// descriptor.fieldId.
u32 CredentialCopyFieldTable(u32 type, bool wrapped, CredentialFieldRow* output, u32 maximum) {
  if (!output) return 0;
  char16_t edit[257] = {};
  CredentialGetWideText("Dialog Field", "Edit", edit, 257, nullptr);
  const std::u16string labels = edit;
  u32 copied = 0;
  for (u32 id = 0; id < kFieldCount && copied < maximum; ++id) {
    if (IsFieldHidden(type, wrapped, id)) continue;
    std::u16string label;
    const int item = EditItemOf(id);
    if (item >= 0) {
      char16_t expanded[257] = {};
      const std::u16string raw = EditItem(labels, item);
      // At most 256 units are copied into the zeroed 257, which keeps the terminator in place for
      // the expansion.
      const u32 n = raw.size() < 256 ? static_cast<u32>(raw.size()) : 256;
      std::memcpy(expanded, raw.data(), n * sizeof(char16_t));
      if (n) ExpandVariablesWide(expanded, 257);
      label = expanded;
    }
    // A failed copy ends the loop without being counted. The rows before it stay valid, and the
    // caller still has to free their labels.
    if (FieldDescriptorCopy(&kTable[id], label.empty() ? nullptr : label.c_str(), &output[copied]) !=
        kCredentialOk)
      break;
    ++copied;
  }
  return copied;
}

void CredentialApplyLabelField(CredentialFieldDescriptor* descriptor) {
  if (!descriptor) return;
  if (descriptor->fieldType != kFieldTypeLargeText && descriptor->fieldType != kFieldTypeSmallText) return;
  const u32 labelField = CredentialGetDword(kCredentialSection, "LabelField", "0");
  // The old GUID is overwritten either way. With the default "0" only a text field whose id is 0
  // gets the provider-label GUID.
  descriptor->fieldGuid = descriptor->fieldId == labelField ? kFieldGuidProviderLabel : kNoGuid;
}

const GUID* CredentialGetWrappedClsid(u32 type) {
  if (type < 1 || type > 4) return nullptr;
  GUID& cached = g_wrapped[type - 1];
  if (g_wrappedSet[type - 1] && !IsZero(cached)) return &cached;
  char value[128];
  const std::string defaults = DefaultWrappedGuids();
  if (!CredentialGetKindText(type, "WrappedGUID", value, sizeof value, defaults.c_str())) return nullptr;
  GUID parsed{};
  if (!ParseGuidText(value, &parsed) || IsZero(parsed)) return nullptr;
  cached = parsed;
  g_wrappedSet[type - 1] = true;
  // The pointer leads into the cache, so the caller must not free it, and a later reset turns what
  // it points to into a zero GUID.
  return &cached;
}

void CredentialResetWrappedClsids() {
  for (u32 i = 0; i < 4; ++i) {
    g_wrapped[i] = GUID{};
    g_wrappedSet[i] = false;
  }
}

bool CredentialGetWrappedFieldPosition(u32 type, char* buffer, u32 size) {
  const std::string defaults = DefaultFieldPositions();
  return CredentialGetKindText(type, "WrappedFieldPosition", buffer, size, defaults.c_str());
}

const char* LogonMessageTypeName(u32 type) {
  // Only the low byte selects the name, so 0x102 also reads "InteractiveLogon".
  switch (type & 0xFF) {
    case 2: return "InteractiveLogon";
    case 6: return "SmartCardLogon";
    case 7: return "WorkstationUnlockLogon";
    case 8: return "SmartCardUnlockLogon";
    case 13: return "CertificateLogon";
    case 15: return "CertificateUnlockLogon";
    default: return "UnknownLogon";
  }
}

const char* FieldTypeName(u32 type) {
  // The order must follow the kFieldType constants, as the value is the index; 10 and above give
  // null.
  static const char* const kNames[] = {"INVALID",   "LARGE_TEXT", "SMALL_TEXT", "COMMAND_LINK", "EDIT_TEXT",
                                       "PASSWORD_TEXT", "TILE_IMAGE", "CHECKBOX", "COMBOBOX", "SUBMIT_BUTTON"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : nullptr;
}

const char* FieldOptionName(u32 option) {
  // Only single options have names; a combination such as 3 is written as "0x00000003".
  switch (option) {
    case 0: return "NONE";
    case 1: return "ENABLE_PASSWORD_REVEAL";
    case 2: return "IS_EMAIL_ADDRESS";
    case 4: return "ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE";
    case 8: return "NUMBERS_ONLY";
    default: {
      // Eleven bytes hold "0x", eight digits and the terminator. The buffer is shared, so the text
      // is good until the next unnamed option.
      static char text[11];
      std::snprintf(text, sizeof text, "0x%08X", option);
      return text;
    }
  }
}

const char* FieldStateName(u32 state) {
  static const char* const kNames[] = {"HIDDEN", "DISPLAY_SELECTED", "DISPLAY_DESELECTED", "DISPLAY_BOTH"};
  return state < 4 ? kNames[state] : nullptr;
}

const char* StatusIconName(u32 icon) {
  static const char* const kNames[] = {"NONE", "ERROR", "WARNING", "SUCCESS"};
  return icon < 4 ? kNames[icon] : nullptr;
}

const char* UsageScenarioName(u32 scenario) {
  static const char* const kNames[] = {"INVALID", "LOGON", "UNLOCK_WORKSTATION", "CHANGE_PASSWORD", "CREDUI",
                                       "PLAP"};
  if (scenario < 6) return kNames[scenario];
  // Room for the ten digits of 4294967295 and a terminator; the next unknown scenario overwrites
  // it.
  static char text[12];
  std::snprintf(text, sizeof text, "%u", scenario);
  return text;
}
