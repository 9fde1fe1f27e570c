#include "platform/Ntdsapi.h"

#include <cstdlib>
#include <cstring>

#include "platform/PlatformText.h"

namespace {

constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorNotEnoughMemory = 8;
constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kBindingMagic = 0x4E544453;  // "NTDS"

struct Binding {
  u32 magic;
};

bool Matches(const PlatformDirectoryUser& user, u32 offered, const std::string& name) {
  const bool asNt4 = offered == kDsNt4AccountName || offered == kDsUnknownName;
  const bool asUpn = offered == kDsUserPrincipalName || offered == kDsUnknownName;
  return (asNt4 && PlatformDirectoryLower(user.nt4Name) == PlatformDirectoryLower(name)) || (asUpn && PlatformDirectoryLower(user.principalName) == PlatformDirectoryLower(name));
}

// One item's answer: its status, and on success its domain and name.
u32 Crack(const std::vector<PlatformDirectoryUser>& users, u32 offered, u32 desired, const std::string& name,
          std::string* domain, std::string* out) {
  if (desired != kDsNt4AccountName && desired != kDsUserPrincipalName) return kDsNameErrorNoMapping;
  for (const PlatformDirectoryUser& user : users) {
    if (!Matches(user, offered, name)) continue;
    *domain = user.nt4Name.substr(0, user.nt4Name.find('\\'));
    *out = desired == kDsNt4AccountName ? user.nt4Name : user.principalName;
    return out->empty() ? kDsNameErrorNoMapping : kDsNameNoError;
  }
  return kDsNameErrorNotFound;
}

u32 DsBindW(const char16_t* controller, const char16_t* domain, void** handle) {
  (void)controller;
  (void)domain;
  if (!handle) return kErrorInvalidParameter;
  *handle = nullptr;
  if (PlatformDirectoryUsers().empty()) return kWinErrorNoSuchDomain;
  auto* binding = static_cast<Binding*>(std::malloc(sizeof(Binding)));
  if (!binding) return kErrorNotEnoughMemory;
  binding->magic = kBindingMagic;
  *handle = binding;
  return 0;
}

u32 DsUnBindW(void** handle) {
  if (!handle || !*handle || static_cast<Binding*>(*handle)->magic != kBindingMagic) return kErrorInvalidHandle;
  static_cast<Binding*>(*handle)->magic = 0;
  std::free(*handle);
  *handle = nullptr;
  return 0;
}

// The result is one block: the header, the items, then their texts.
u32 DsCrackNamesW(void* handle, u32 flags, u32 offered, u32 desired, u32 count, const char16_t* const* names,
                  WinDsNameResult** result) {
  (void)flags;
  if (!result) return kErrorInvalidParameter;
  *result = nullptr;
  if (!handle || static_cast<Binding*>(handle)->magic != kBindingMagic) return kErrorInvalidHandle;
  if (count == 0 || count > 1024 || !names) return kErrorInvalidParameter;
  std::vector<u32> statuses(count);
  std::vector<std::u16string> domains(count), outputs(count);
  size_t textUnits = 0;
  const std::vector<PlatformDirectoryUser> users = PlatformDirectoryUsers();
  for (u32 i = 0; i < count; ++i) {
    if (!names[i]) return kErrorInvalidParameter;
    std::string domain, out;
    statuses[i] = Crack(users, offered, desired, PlatformToUtf8(names[i]), &domain, &out);
    if (statuses[i] != kDsNameNoError) continue;
    domains[i] = PlatformToUtf16(domain);
    outputs[i] = PlatformToUtf16(out);
    textUnits += domains[i].size() + outputs[i].size() + 2;
  }
  const size_t head = sizeof(WinDsNameResult) + count * sizeof(WinDsNameResultItem);
  auto* block = static_cast<u8*>(std::calloc(1, head + textUnits * sizeof(char16_t)));
  if (!block) return kErrorNotEnoughMemory;
  auto* answer = reinterpret_cast<WinDsNameResult*>(block);
  answer->count = count;
  answer->items = reinterpret_cast<WinDsNameResultItem*>(block + sizeof(WinDsNameResult));
  auto* text = reinterpret_cast<char16_t*>(block + head);
  for (u32 i = 0; i < count; ++i) {
    answer->items[i].status = statuses[i];
    if (statuses[i] != kDsNameNoError) continue;
    for (auto [from, to] : {std::pair{&domains[i], &answer->items[i].domain},
                            std::pair{&outputs[i], &answer->items[i].name}}) {
      std::memcpy(text, from->c_str(), (from->size() + 1) * sizeof(char16_t));
      *to = text;
      text += from->size() + 1;
    }
  }
  *result = answer;
  return 0;
}

void DsFreeNameResultW(WinDsNameResult* result) { std::free(result); }

const PlatformFunction kNtdsapi[] = {
    {"DsBindW", PlatformAddress(DsBindW)},
    {"DsUnBindW", PlatformAddress(DsUnBindW)},
    {"DsCrackNamesW", PlatformAddress(DsCrackNamesW)},
    {"DsFreeNameResultW", PlatformAddress(DsFreeNameResultW)},
};

}  // namespace

const PlatformFunction* PlatformNtdsapiFunctions(u32* count) {
  *count = sizeof kNtdsapi / sizeof kNtdsapi[0];
  return kNtdsapi;
}
