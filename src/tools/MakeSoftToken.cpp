// vemox-mktoken: creates or deletes a soft token through the library's own
// PKCS#11 interface, the way any application would reach it: the library is
// loaded at run time and only its exported function list is used.
//
//   vemox-mktoken [--module PATH] [--pin-min N] [--pin-max N] LABEL
//   vemox-mktoken [--module PATH] --delete LABEL
//
// Creation leaves a request in "vemox-createtoken", lets C_Reinitialize take
// it and prints the slot id of the new token. The token is not initialised:
// its SO PIN and user PIN are set afterwards with C_InitToken and C_InitPIN
// by whatever client the user prefers. Without --module the library is
// vemox.so beside this program, else where an install puts it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ProgramModule.h"

namespace {

// The host's PKCS#11 ABI as an application sees it: CK_ULONG is unsigned
// long, structures have natural alignment, the list holds the 68 standard
// entries followed by the library's own ones.
using HostUlong = unsigned long;
using HostRv = HostUlong;

constexpr HostRv kOk = 0;
constexpr HostRv kBufferTooSmall = 0x150;

struct HostVersion {
  unsigned char major;
  unsigned char minor;
};

struct HostTokenInfo {
  unsigned char label[32];
  unsigned char manufacturerId[32];
  unsigned char model[16];
  unsigned char serialNumber[16];
  HostUlong flags;
  HostUlong maxSessionCount;
  HostUlong sessionCount;
  HostUlong maxRwSessionCount;
  HostUlong rwSessionCount;
  HostUlong maxPinLen;
  HostUlong minPinLen;
  HostUlong totalPublicMemory;
  HostUlong freePublicMemory;
  HostUlong totalPrivateMemory;
  HostUlong freePrivateMemory;
  HostVersion hardwareVersion;
  HostVersion firmwareVersion;
  unsigned char utcTime[16];
};

// The entries this program calls, by their place in the list.
enum Place : unsigned {
  kInitialize = 0,
  kFinalize = 1,
  kGetSlotList = 4,
  kGetTokenInfo = 6,
  kReinitialize = 70,
  kSetVariable = 77,
  kPlaces = 84,
};

struct HostFunctionList {
  HostVersion version;
  void (*entries[kPlaces])();
};

using GetFunctionListFn = HostRv (*)(HostFunctionList**);
using InitializeFn = HostRv (*)(void*);
using FinalizeFn = HostRv (*)(void*);
using GetSlotListFn = HostRv (*)(unsigned char, HostUlong*, HostUlong*);
using GetTokenInfoFn = HostRv (*)(HostUlong, HostTokenInfo*);
using ReinitializeFn = HostRv (*)(HostUlong);
using SetVariableFn = HostRv (*)(const char*, const char*);

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitLoad = 2;
constexpr int kExitCall = 3;
constexpr int kExitNotFound = 4;

constexpr unsigned kDefaultPinMin = 4;
constexpr unsigned kDefaultPinMax = 16;
// The failure counter is kept with the token, so a guessed PIN blocks it.
constexpr unsigned kPinType = 0x40;
// Keep a token that already has the label: never replace its keys.
constexpr unsigned kKeepExisting = 1;

struct Options {
  std::string module;
  std::string label;
  bool remove = false;
  unsigned pinMin = kDefaultPinMin;
  unsigned pinMax = kDefaultPinMax;
};

void Usage() {
  std::fprintf(stderr,
               "usage: vemox-mktoken [--module PATH] [--pin-min N] [--pin-max N] LABEL\n"
               "       vemox-mktoken [--module PATH] --delete LABEL\n");
}

std::optional<unsigned> PinLength(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != 0 || value < 1 || value > 64) return std::nullopt;
  return static_cast<unsigned>(value);
}

// The label becomes one field of a ';'-separated request: no separator,
// and it must fit the token's 32-character label.
bool IsUsableLabel(std::string_view label) {
  return !label.empty() && label.size() <= 32 && label.find(';') == std::string_view::npos;
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--module" && hasValue) {
      options.module = argv[++i];
    } else if (arg == "--delete") {
      options.remove = true;
    } else if ((arg == "--pin-min" || arg == "--pin-max") && hasValue) {
      const std::optional<unsigned> length = PinLength(argv[++i]);
      if (!length) return std::nullopt;
      (arg == "--pin-min" ? options.pinMin : options.pinMax) = *length;
    } else if (!arg.empty() && arg[0] != '-' && options.label.empty()) {
      options.label = arg;
    } else {
      return std::nullopt;
    }
  }
  if (!IsUsableLabel(options.label) || options.pinMin > options.pinMax) return std::nullopt;
  return options;
}

// The loaded library and its list; finalises and unloads at the end.
class Module {
 public:
  // The library stays loaded: this program ends right after, and the
  // library's own objects are released by its exit handlers.
  ~Module() {
    if (initialized_) Call<FinalizeFn>(kFinalize, nullptr);
  }

  bool Load(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
      std::fprintf(stderr, "vemox-mktoken: cannot load %s: %s\n", path.c_str(), dlerror());
      return false;
    }
    auto getList = reinterpret_cast<GetFunctionListFn>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList) {
      std::fprintf(stderr, "vemox-mktoken: %s has no C_GetFunctionList\n", path.c_str());
      return false;
    }
    const HostRv rv = getList(&list_);
    if (rv != kOk || !list_) {
      std::fprintf(stderr, "vemox-mktoken: C_GetFunctionList failed: 0x%lX\n", rv);
      return false;
    }
    for (unsigned place :
         {kInitialize, kFinalize, kGetSlotList, kGetTokenInfo, kReinitialize, kSetVariable}) {
      if (!list_->entries[place]) {
        std::fprintf(stderr, "vemox-mktoken: %s lacks entry %u of the function list\n", path.c_str(), place);
        return false;
      }
    }
    return true;
  }

  bool Initialize() {
    initialized_ = Check("C_Initialize", Call<InitializeFn>(kInitialize, nullptr));
    return initialized_;
  }

  template <typename Fn, typename... Args>
  HostRv Call(Place place, Args... args) const {
    return reinterpret_cast<Fn>(list_->entries[place])(args...);
  }

  static bool Check(const char* what, HostRv rv) {
    if (rv == kOk) return true;
    std::fprintf(stderr, "vemox-mktoken: %s failed: 0x%lX\n", what, rv);
    return false;
  }

  // The slot whose token carries the label (padded with blanks).
  std::optional<HostUlong> FindSlot(const std::string& label) const {
    HostUlong count = 0;
    if (!Check("C_GetSlotList",
               Call<GetSlotListFn>(kGetSlotList, static_cast<unsigned char>(1), nullptr, &count)))
      return std::nullopt;
    std::vector<HostUlong> slots(count + 1);
    HostRv rv = kBufferTooSmall;
    for (int attempt = 0; attempt < 4 && rv == kBufferTooSmall; ++attempt) {
      count = slots.size();
      rv = Call<GetSlotListFn>(kGetSlotList, static_cast<unsigned char>(1), slots.data(), &count);
      if (rv == kBufferTooSmall) slots.resize(slots.size() * 2 + 8);
    }
    if (!Check("C_GetSlotList", rv)) return std::nullopt;
    std::string padded = label;
    padded.resize(32, ' ');
    for (HostUlong i = 0; i < count && i < slots.size(); ++i) {
      HostTokenInfo info{};
      if (Call<GetTokenInfoFn>(kGetTokenInfo, slots[i], &info) != kOk) continue;
      if (std::memcmp(info.label, padded.data(), sizeof info.label) == 0) return slots[i];
    }
    return std::nullopt;
  }

 private:
  void* handle_ = nullptr;
  HostFunctionList* list_ = nullptr;
  bool initialized_ = false;
};

std::string CreateRequest(const Options& options) {
  // kind;mode;shortest PIN;longest PIN;PIN type;policy;label;data
  return "VSC;" + std::to_string(kKeepExisting) + ";" + std::to_string(options.pinMin) + ";" +
         std::to_string(options.pinMax) + ";" + std::to_string(kPinType) + ";;" + options.label + ";";
}

int Run(const Options& options) {
  Module module;
  if (!module.Load(options.module.empty() ? DefaultModule() : options.module)) return kExitLoad;
  if (!module.Initialize()) return kExitCall;
  const std::string request = options.remove ? options.label : CreateRequest(options);
  const char* variable = options.remove ? "vemox-deletetoken" : "vemox-createtoken";
  if (!Module::Check("C_SetVariable", module.Call<SetVariableFn>(kSetVariable, variable, request.c_str())) ||
      !Module::Check("C_Reinitialize", module.Call<ReinitializeFn>(kReinitialize, HostUlong{0}))) {
    return kExitCall;
  }
  const std::optional<HostUlong> slot = module.FindSlot(options.label);
  if (options.remove) {
    if (slot) {
      std::fprintf(stderr, "vemox-mktoken: token '%s' is still there (slot %lu)\n", options.label.c_str(),
                   *slot);
      return kExitCall;
    }
    return kExitOk;
  }
  if (!slot) {
    std::fprintf(stderr, "vemox-mktoken: no token '%s' after the request\n", options.label.c_str());
    return kExitNotFound;
  }
  std::printf("%lu\n", *slot);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    Usage();
    return kExitUsage;
  }
  return Run(*options);
}
