// vemox-pkcs15-client: what pkcs11-tool cannot do on the PKCS#15 card, for
// the end-to-end test: several logins in one process (a card that takes a
// second PIN only after the first), and C_InitToken with an initialisation
// script handed over through the module's variables.
//
//   vemox-pkcs15-client logins MODULE READER PIN...
//       logs in to the reader's slots in order, the n-th PIN on the n-th
//       slot, each session kept open: one line "SLOT rv 0xRV" per PIN.
//   vemox-pkcs15-client init MODULE READER SO-PIN LABEL SCRIPT-FILE
//       sets the script as the variable "vemox-init" and initialises the
//       reader's first slot: one line "rv 0xRV".
//   vemox-pkcs15-client set MODULE READER PIN LABEL NEW-LABEL VALUE-FILE
//       logs in to the first slot and gives the object of that label a new
//       label and, unless VALUE-FILE is "-", the file's bytes as its
//       value: one line "rv 0xRV".
//
// Exit 0 when every line was printed, 2 on a usage or module error.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

using host::CK_FUNCTION_LIST;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

unsigned char* Text(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }

// The slots of the reader that hold a token, in order; empty when none
// does within ten seconds.
std::vector<CK_SLOT_ID> FindSlots(CK_FUNCTION_LIST* f, const std::string& reader) {
  std::vector<CK_SLOT_ID> mine;
  for (int attempt = 0; attempt < 40 && mine.empty(); ++attempt) {
    CK_ULONG count = 0;
    if (f->C_GetSlotList(1, nullptr, &count) == 0 && count) {
      std::vector<CK_SLOT_ID> slots(count);
      if (f->C_GetSlotList(1, slots.data(), &count) == 0) {
        for (CK_ULONG i = 0; i < count; ++i) {
          host::CK_SLOT_INFO info{};
          if (f->C_GetSlotInfo(slots[i], &info) != 0) continue;
          const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                        sizeof info.slotDescription);
          if (description.rfind(reader, 0) == 0) mine.push_back(slots[i]);
        }
      }
    }
    if (mine.empty()) usleep(250000);
  }
  return mine;
}

int Logins(CK_FUNCTION_LIST* f, const std::vector<CK_SLOT_ID>& slots, int count, char** pins) {
  if (static_cast<size_t>(count) > slots.size()) {
    std::fprintf(stderr, "%d PINs for %zu slots\n", count, slots.size());
    return 2;
  }
  std::vector<CK_SESSION_HANDLE> sessions;
  int status = 0;
  for (int i = 0; i < count; ++i) {
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0) {
      status = 2;
      break;
    }
    sessions.push_back(session);
    const CK_RV rv = f->C_Login(session, CKU_USER, Text(pins[i]), std::strlen(pins[i]));
    std::printf("%lu rv 0x%lX\n", slots[i], rv);
    std::fflush(stdout);
  }
  for (CK_SESSION_HANDLE session : sessions) {
    f->C_Logout(session);
    f->C_CloseSession(session);
  }
  return status;
}

int Init(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const char* soPin, const char* label, const char* scriptFile) {
  std::ifstream in(scriptFile, std::ios::binary);
  std::stringstream script;
  script << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", scriptFile);
    return 2;
  }
  if (f->C_SetVariable("vemox-init", script.str().c_str()) != 0) {
    std::fprintf(stderr, "the script was not taken\n");
    return 2;
  }
  unsigned char field[32];
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, label, std::min(std::strlen(label), sizeof field));
  const CK_RV rv = f->C_InitToken(slot, Text(soPin), std::strlen(soPin), field);
  std::printf("rv 0x%lX\n", rv);
  return 0;
}

int Set(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const char* pin, const char* label, const char* newLabel,
        const char* valueFile) {
  std::string value;
  const bool withValue = std::strcmp(valueFile, "-") != 0;
  if (withValue) {
    std::ifstream in(valueFile, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", valueFile);
      return 2;
    }
    value = bytes.str();
  }
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv == 0) rv = f->C_Login(session, CKU_USER, Text(pin), std::strlen(pin));
  host::CK_ATTRIBUTE search[] = {{CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  host::CK_OBJECT_HANDLE object = 0;
  CK_ULONG found = 0;
  if (rv == 0) rv = f->C_FindObjectsInit(session, search, 1);
  if (rv == 0) {
    rv = f->C_FindObjects(session, &object, 1, &found);
    f->C_FindObjectsFinal(session);
  }
  if (rv == 0 && found != 1) rv = 0x82;  // object handle invalid: no such object
  host::CK_ATTRIBUTE change[] = {{CKA_LABEL, const_cast<char*>(newLabel), std::strlen(newLabel)},
                                 {CKA_VALUE, value.data(), value.size()}};
  if (rv == 0) rv = f->C_SetAttributeValue(session, object, change, withValue ? 2 : 1);
  std::printf("rv 0x%lX\n", rv);
  if (session) f->C_CloseSession(session);
  return 0;
}

int Run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool logins = command == "logins" && argc >= 5;
  const bool init = command == "init" && argc == 7;
  const bool set = command == "set" && argc == 8;
  if (!logins && !init && !set) {
    std::fprintf(stderr,
                 "usage: %s logins MODULE READER PIN...\n"
                 "       %s init MODULE READER SO-PIN LABEL SCRIPT-FILE\n"
                 "       %s set MODULE READER PIN LABEL NEW-LABEL VALUE-FILE\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  void* module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  auto getList =
      module ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(module, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  if (!getList || getList(&f) != 0 || !f || f->C_Initialize(nullptr) != 0) {
    std::fprintf(stderr, "%s: cannot use %s\n", argv[0], argv[2]);
    return 2;
  }
  const std::vector<CK_SLOT_ID> slots = FindSlots(f, argv[3]);
  int status = 2;
  if (slots.empty()) {
    std::fprintf(stderr, "%s: no token in %s\n", argv[0], argv[3]);
  } else if (logins) {
    status = Logins(f, slots, argc - 4, argv + 4);
  } else if (set) {
    status = Set(f, slots[0], argv[4], argv[5], argv[6], argv[7]);
  } else {
    status = Init(f, slots[0], argv[4], argv[5], argv[6]);
  }
  f->C_Finalize(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
