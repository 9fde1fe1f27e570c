// A PKCS#11 module that a card benchmark loads once (vemox.so or OpenSC's
// opensc-pkcs11.so): its function list, the slot of the benchmark's
// reader, and the error of the step that failed last.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"

class CardModule {
 public:
  static constexpr const char* kOpenScPath = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
  // The vemox.so of this build, or the one VEMOX_BENCH_MODULE names (to
  // measure another build beside the same peer).
  static std::string VemoxPath() {
    const char* other = std::getenv("VEMOX_BENCH_MODULE");
    return other && *other ? other : std::string(VEMOX_BINARY_DIR) + "/vemox.so";
  }

  explicit CardModule(const char* name) : name_(name) {}
  CardModule(const CardModule&) = delete;
  CardModule& operator=(const CardModule&) = delete;

  const char* Name() const { return name_; }
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }

  // Ready from here on when the module loads and gives its function list.
  // Never unloaded: OpenSC's module may keep threads of pcsc-lite.
  bool Load(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return Fail("cannot load " + path + ": " + dlerror());
    auto getList =
        reinterpret_cast<host::CK_RV (*)(host::CK_FUNCTION_LIST**)>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList || getList(&f_) != 0 || !f_) return Fail(path + ": no function list");
    ready_ = true;
    return true;
  }

  // A failed step after which the module is no longer used.
  bool Fail(const std::string& error) {
    Note(error);
    ready_ = false;
    return false;
  }

  // A failed operation that leaves the module ready for the next one.
  bool Note(const std::string& error) {
    error_ = std::string(name_) + ": " + error;
    return false;
  }

 protected:
  static unsigned char* Text(const char* text) {
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text));
  }

  // pcscd and the module report the token a moment after start: asked up
  // to `tries` times, `pause` microseconds apart.
  bool WaitForSlot(const std::string& reader, host::CK_SLOT_ID* slot, int tries, useconds_t pause) {
    for (int i = 0; i < tries; ++i) {
      if (FindSlot(reader, slot)) return true;
      usleep(pause);
    }
    return false;
  }

  // The slot with a token whose description starts with the reader's name.
  bool FindSlot(const std::string& reader, host::CK_SLOT_ID* slot) {
    host::CK_ULONG count = 0;
    if (f_->C_GetSlotList(1, nullptr, &count) != 0 || count == 0) return false;
    std::vector<host::CK_SLOT_ID> slots(count);
    if (f_->C_GetSlotList(1, slots.data(), &count) != 0) return false;
    for (host::CK_ULONG i = 0; i < count; ++i) {
      host::CK_SLOT_INFO info{};
      if (f_->C_GetSlotInfo(slots[i], &info) != 0) continue;
      const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                    sizeof info.slotDescription);
      if (description.rfind(reader, 0) == 0) {
        *slot = slots[i];
        return true;
      }
    }
    return false;
  }

  // Up to `room` objects that match the template; how many were found.
  host::CK_ULONG FindObjects(host::CK_SESSION_HANDLE session, host::CK_ATTRIBUTE* templ, host::CK_ULONG count,
                             host::CK_OBJECT_HANDLE* objects, host::CK_ULONG room) {
    host::CK_ULONG found = 0;
    if (f_->C_FindObjectsInit(session, templ, count) != 0) return 0;
    if (f_->C_FindObjects(session, objects, room, &found) != 0) found = 0;
    f_->C_FindObjectsFinal(session);
    return found;
  }

  host::CK_FUNCTION_LIST* f_ = nullptr;

 private:
  const char* name_;
  void* handle_ = nullptr;
  bool ready_ = false;
  std::string error_;
};
