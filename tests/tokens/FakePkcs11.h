// A small PKCS#11 function list for the token list, key list and key
// container tests: slots with token information and objects held as
// attribute maps, a slot-event counter, and a record of the calls made.
// Registered as the process's wrapper while it lives.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"

struct FakePkcs11 {
  using Attributes = std::map<CK_ATTRIBUTE_TYPE, std::string>;
  struct Slot {
    CK_SLOT_ID id = 0;
    std::string description;
    CK_FLAGS flags = CKF_TOKEN_PRESENT;
    std::string label, serial, manufacturer = "Maker", model = "Model";
    CK_FLAGS tokenFlags = 0x40D;
    bool slotInfoFails = false;
    bool openFails = false;
    CK_STATE state = 2;  // CKS_RW_PUBLIC_SESSION
    std::map<CK_OBJECT_HANDLE, Attributes> objects;
  };

  std::vector<Slot> slots;
  CK_ULONG eventCounter = 1;
  bool hasNewEventFails = false;
  std::map<std::string, int> calls;
  std::vector<CK_SLOT_ID> reinitialized;
  int openSessions = 0;
  CK_OBJECT_HANDLE nextHandle = 100;
  CK_FUNCTION_LIST list{};

  FakePkcs11() {
    list.version = {2, 11};
    list.C_Initialize = &Initialize;
    list.C_Finalize = &Finalize;
    list.C_GetSlotList = &GetSlotList;
    list.C_GetSlotInfo = &GetSlotInfo;
    list.C_GetTokenInfo = &GetTokenInfo;
    list.C_OpenSession = &OpenSession;
    list.C_CloseSession = &CloseSession;
    list.C_GetSessionInfo = &GetSessionInfo;
    list.C_FindObjectsInit = &FindObjectsInit;
    list.C_FindObjects = &FindObjects;
    list.C_FindObjectsFinal = &FindObjectsFinal;
    list.C_GetAttributeValue = &GetAttributeValue;
    list.C_SetAttributeValue = &SetAttributeValue;
    list.C_CreateObject = &CreateObject;
    list.C_DestroyObject = &DestroyObject;
    list.C_HasNewEvent = &HasNewEvent;
    list.C_Reinitialize = &Reinitialize;
    Current() = this;
    Pkcs11WrapperCalls calls{&list};
    HelperPkcs11RegisterWrapper(&calls);
  }
  ~FakePkcs11() {
    HelperPkcs11RegisterWrapper(nullptr);
    Current() = nullptr;
  }
  FakePkcs11(const FakePkcs11&) = delete;
  FakePkcs11& operator=(const FakePkcs11&) = delete;

  Slot& AddSlot(CK_SLOT_ID id, const std::string& description, const std::string& label = "",
                const std::string& serial = "") {
    Slot slot;
    slot.id = id;
    slot.description = description;
    slot.label = label;
    slot.serial = serial;
    slots.push_back(slot);
    return slots.back();
  }
  Slot* Find(CK_SLOT_ID id) {
    for (Slot& slot : slots) {
      if (slot.id == id) return &slot;
    }
    return nullptr;
  }
  CK_OBJECT_HANDLE AddObject(CK_SLOT_ID id, const Attributes& attributes) {
    const CK_OBJECT_HANDLE handle = nextHandle++;
    Find(id)->objects[handle] = attributes;
    return handle;
  }
  static std::string Ulong(CK_ULONG value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
  static std::string Bool(bool value) { return std::string(1, value ? '\1' : '\0'); }
  // Tells the list that slots changed.
  void Event() { ++eventCounter; }
  int Count(const std::string& name) const {
    auto found = calls.find(name);
    return found == calls.end() ? 0 : found->second;
  }

  static FakePkcs11*& Current() {
    static FakePkcs11* current = nullptr;
    return current;
  }

 private:
  // Session handles: slot id * 1000 + a running number; the search state
  // lives per session.
  std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> found_;
  CK_SESSION_HANDLE nextSession_ = 1;

  static FakePkcs11& Self() { return *Current(); }
  static void Pad(u8* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
  }
  Slot* SlotOfSession(CK_SESSION_HANDLE session) { return Find(session / 1000); }

  static CK_RV Initialize(void*) {
    ++Self().calls["C_Initialize"];
    return CKR_OK;
  }
  static CK_RV Finalize(void*) {
    ++Self().calls["C_Finalize"];
    return CKR_OK;
  }
  static CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* ids, CK_ULONG* count) {
    FakePkcs11& self = Self();
    ++self.calls["C_GetSlotList"];
    std::vector<CK_SLOT_ID> listed;
    for (const Slot& slot : self.slots) {
      if (!present || (slot.flags & CKF_TOKEN_PRESENT)) listed.push_back(slot.id);
    }
    if (ids) {
      if (*count < listed.size()) {
        *count = static_cast<CK_ULONG>(listed.size());
        return CKR_BUFFER_TOO_SMALL;
      }
      std::copy(listed.begin(), listed.end(), ids);
    }
    *count = static_cast<CK_ULONG>(listed.size());
    return CKR_OK;
  }
  static CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
    FakePkcs11& self = Self();
    ++self.calls["C_GetSlotInfo"];
    Slot* slot = self.Find(id);
    if (!slot || slot->slotInfoFails) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription, slot->description);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
    info->flags = slot->flags;
    return CKR_OK;
  }
  static CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
    FakePkcs11& self = Self();
    ++self.calls["C_GetTokenInfo"];
    Slot* slot = self.Find(id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (!(slot->flags & CKF_TOKEN_PRESENT)) return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, slot->label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, slot->manufacturer);
    Pad(info->model, sizeof info->model, slot->model);
    Pad(info->serialNumber, sizeof info->serialNumber, slot->serial);
    info->flags = slot->tokenFlags;
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 8;
    return CKR_OK;
  }
  static CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    FakePkcs11& self = Self();
    ++self.calls["C_OpenSession"];
    Slot* slot = self.Find(id);
    if (!slot || !(slot->flags & CKF_TOKEN_PRESENT)) return CKR_TOKEN_NOT_PRESENT;
    if (slot->openFails) return CKR_FUNCTION_FAILED;
    *session = id * 1000 + self.nextSession_++ % 1000;
    ++self.openSessions;
    return CKR_OK;
  }
  static CK_RV CloseSession(CK_SESSION_HANDLE session) {
    FakePkcs11& self = Self();
    ++self.calls["C_CloseSession"];
    self.found_.erase(session);
    --self.openSessions;
    return CKR_OK;
  }
  static CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    FakePkcs11& self = Self();
    ++self.calls["C_GetSessionInfo"];
    Slot* slot = self.SlotOfSession(session);
    if (!slot) return CKR_SESSION_HANDLE_INVALID;
    *info = CK_SESSION_INFO{slot->id, slot->state, 6, 0};
    return CKR_OK;
  }
  static CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
    FakePkcs11& self = Self();
    ++self.calls["C_FindObjectsInit"];
    Slot* slot = self.SlotOfSession(session);
    if (!slot) return CKR_SESSION_HANDLE_INVALID;
    std::vector<CK_OBJECT_HANDLE> hits;
    for (const auto& [handle, attributes] : slot->objects) {
      bool match = true;
      for (CK_ULONG i = 0; i < count && match; ++i) {
        auto value = attributes.find(templ[i].type);
        match = value != attributes.end() &&
                value->second == std::string(static_cast<const char*>(templ[i].pValue), templ[i].ulValueLen);
      }
      if (match) hits.push_back(handle);
    }
    self.found_[session] = hits;
    return CKR_OK;
  }
  static CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                           CK_ULONG* count) {
    FakePkcs11& self = Self();
    auto& hits = self.found_[session];
    *count = 0;
    while (*count < max && !hits.empty()) {
      objects[(*count)++] = hits.front();
      hits.erase(hits.begin());
    }
    return CKR_OK;
  }
  static CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    ++Self().calls["C_FindObjectsFinal"];
    Self().found_.erase(session);
    return CKR_OK;
  }
  static CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                 CK_ULONG count) {
    Slot* slot = Self().SlotOfSession(session);
    if (!slot || !slot->objects.count(object)) return CKR_OBJECT_HANDLE_INVALID;
    const Attributes& attributes = slot->objects[object];
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
      auto value = attributes.find(templ[i].type);
      if (value == attributes.end()) {
        templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (!templ[i].pValue) {
        templ[i].ulValueLen = static_cast<CK_ULONG>(value->second.size());
      } else if (templ[i].ulValueLen < value->second.size()) {
        templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        std::memcpy(templ[i].pValue, value->second.data(), value->second.size());
        templ[i].ulValueLen = static_cast<CK_ULONG>(value->second.size());
      }
    }
    return rv;
  }
  static CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                 CK_ULONG count) {
    ++Self().calls["C_SetAttributeValue"];
    Slot* slot = Self().SlotOfSession(session);
    if (!slot || !slot->objects.count(object)) return CKR_OBJECT_HANDLE_INVALID;
    for (CK_ULONG i = 0; i < count; ++i) {
      slot->objects[object][templ[i].type] =
          std::string(static_cast<const char*>(templ[i].pValue), templ[i].ulValueLen);
    }
    return CKR_OK;
  }
  static CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                            CK_OBJECT_HANDLE* object) {
    FakePkcs11& self = Self();
    ++self.calls["C_CreateObject"];
    Slot* slot = self.SlotOfSession(session);
    if (!slot) return CKR_SESSION_HANDLE_INVALID;
    Attributes attributes;
    for (CK_ULONG i = 0; i < count; ++i) {
      attributes[templ[i].type] = std::string(static_cast<const char*>(templ[i].pValue), templ[i].ulValueLen);
    }
    *object = self.AddObject(slot->id, attributes);
    return CKR_OK;
  }
  static CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    ++Self().calls["C_DestroyObject"];
    Slot* slot = Self().SlotOfSession(session);
    if (!slot || !slot->objects.erase(object)) return CKR_OBJECT_HANDLE_INVALID;
    return CKR_OK;
  }
  static CK_RV HasNewEvent(CK_ULONG* counter) {
    FakePkcs11& self = Self();
    ++self.calls["C_HasNewEvent"];
    if (self.hasNewEventFails) return CKR_FUNCTION_FAILED;
    if (*counter == self.eventCounter) return CKR_NO_EVENT;
    *counter = self.eventCounter;
    return CKR_OK;
  }
  static CK_RV Reinitialize(CK_SLOT_ID id) {
    Self().reinitialized.push_back(id);
    return CKR_OK;
  }
};
