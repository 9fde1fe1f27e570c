// vemox-md-harness: a caller of vemox.so's smart-card minidriver as
// Windows' smart-card base CSP is one. It loads the library, connects to a
// reader through pcsc-lite, fills CARD_DATA records with its own callbacks
// and those handles, and runs one command per input line, answering one
// line each, so that a test can drive one or more of these processes step
// by step.
//
//   vemox-md-harness MODULE READER
//
// Commands (N and M are record numbers 0..39):
//   connect N [VERSION]     new PC/SC context and card handle into a fresh record
//   reconnect N             a new card handle on the record's context
//   set N FIELD [VALUE]     version V | atrlen L | atrnull | ctx0 | card0 |
//                           nameless | noalloc | norealloc | nofree | vendor HEX
//   copy M N                record M becomes a copy of record N
//   acquire N [FLAGS]       CardAcquireContext: "rv R version V written W derive D"
//   acquirenull             CardAcquireContext on no record: "rv R"
//   delete N                the record's pfnCardDeleteContext: "rv R written W cleared C vendor V"
//   call N MEMBER           one member with harmless arguments: "rv R", or "rv none"
//   callnull N MEMBER       the record's member on no record: "rv R"
//   login N PIN             C_Login as user on the card's first slot, through
//                           the library's PKCS#11 face: "rv R"
//   read N DIR FILE         CardReadFile: "rv R len L HEX" (DIR "-": the root)
//   readto N DIR FILE PATH  CardReadFile into the file PATH: "rv R len L"
//   write N DIR FILE HEX    CardWriteFile: "rv R"
//   writefrom N DIR FILE PATH  CardWriteFile of the bytes of PATH: "rv R"
//   createfile N DIR FILE SIZE ACCESS  CardCreateFile: "rv R"
//   deletefile N DIR FILE   CardDeleteFile: "rv R"
//   mkdir N DIR ACCESS      CardCreateDirectory: "rv R"
//   rmdir N DIR             CardDeleteDirectory: "rv R"
//   enum N DIR              CardEnumFiles: "rv R names A,B,..."
//   fileinfo N DIR FILE     CardGetFileInfo: "rv R size S access A"
//   container N INDEX FLAGS SPEC BITS [PATH]  CardCreateContainerEx, PIN id 1,
//                           key data from PATH: "rv R"
//   delcontainer N INDEX    CardDeleteContainer: "rv R"
//   coninfo N INDEX         CardGetContainerInfo: "rv R sig S kex K"
//   log TEXT                "count K": trace lines holding the text
//   live                    "live K": blocks the minidriver holds of the callbacks
//   quit
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/MiniDriverCaller.h"
#include "faces/Pkcs11HostAbi.h"

namespace {

using mdcaller::Record;

constexpr size_t kRecords = 40;

std::mutex g_traceLock;
std::vector<std::string> g_trace;

bool g_echo = false;

void Collect(const char* text, u32 length) {
  std::lock_guard<std::mutex> hold(g_traceLock);
  g_trace.emplace_back(text, length);
  if (g_echo) std::fprintf(stderr, "%.*s\n", static_cast<int>(length), text);
}

size_t CountLines(const std::string& part) {
  std::lock_guard<std::mutex> hold(g_traceLock);
  size_t count = 0;
  for (const std::string& line : g_trace) count += line.find(part) != std::string::npos;
  return count;
}

std::string Hex(u32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

class Harness {
 public:
  Harness(void* module, std::string reader) : reader_(std::move(reader)) {
    acquire_ = reinterpret_cast<u32 (*)(CARD_DATA*, u32)>(dlsym(module, "CardAcquireContext"));
    getList_ = reinterpret_cast<host::CK_RV (*)(host::CK_FUNCTION_LIST**)>(dlsym(module, "C_GetFunctionList"));
  }
  bool Ready() const { return acquire_ && pcsc_.Ready(); }

  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "acquirenull") return "rv " + Hex(acquire_(nullptr, 0));
    size_t n = 0;
    if (!(in >> n) || n >= kRecords) return "error record";
    Slot& slot = slots_[n];
    if (command == "connect") return Connect(slot, in);
    if (command == "reconnect") return Reconnect(slot);
    if (command == "set") return Set(slot, in);
    if (command == "copy") {
      size_t from = 0;
      if (!(in >> from) || from >= kRecords) return "error record";
      slot.record.CopyFrom(slots_[from].record);
      return "ok";
    }
    if (command == "acquire") {
      u32 flags = 0;
      in >> flags;
      const u32 rv = acquire_(&slot.record.data, flags);
      return "rv " + Hex(rv) + " version " + std::to_string(slot.record.data.dwVersion) + " written " +
             std::to_string(slot.record.Written()) + " derive " +
             (slot.record.DeriveUntouched() ? "untouched" : "written");
    }
    if (command == "delete") return Delete(slot);
    if (command == "login") return Login(in);
    if (command != "call" && command != "callnull") {
      const std::string answer = FileCommand(command, slot.record.data, in);
      if (!answer.empty()) return answer;
    }
    if (command == "call" || command == "callnull") {
      std::string member;
      in >> member;
      return Call(command == "call" ? &slot.record.data : nullptr, slot.record.data, member);
    }
    return "error command";
  }

  std::string Log(const std::string& text) const { return "count " + std::to_string(CountLines(text)); }

 private:
  struct Slot {
    Record record;
    PcscContext context = 0;
    PcscHandle card = 0;
  };

  std::string Connect(Slot& slot, std::istringstream& in) {
    u32 version = kCardDataVersionSeven;
    in >> version;
    if (pcsc_.Establish(&slot.context) != 0) return "error establish";
    const PcscLong rv = ConnectCard(slot);
    if (rv != 0) return "error connect " + Hex(static_cast<u32>(rv));
    slot.record.Fill(version, slot.context, slot.card, pcsc_.Atr(slot.card));
    return slot.record.atr.empty() ? "error status" : "ok";
  }

  std::string Reconnect(Slot& slot) {
    if (slot.card) pcsc_.Disconnect(slot.card);
    slot.card = 0;
    const PcscLong rv = ConnectCard(slot);
    if (rv != 0) return "error connect " + Hex(static_cast<u32>(rv));
    slot.record.data.hScard = slot.card;
    return "ok";
  }

  // A card just put in may take pcscd a moment to see.
  PcscLong ConnectCard(Slot& slot) {
    PcscLong rv = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      rv = pcsc_.Connect(slot.context, reader_, &slot.card);
      if (rv != static_cast<PcscLong>(SCARD_E_NO_SMARTCARD) &&
          rv != static_cast<PcscLong>(SCARD_W_REMOVED_CARD))
        break;
      usleep(100000);
    }
    return rv;
  }

  std::string Set(Slot& slot, std::istringstream& in) {
    std::string field;
    in >> field;
    CARD_DATA& data = slot.record.data;
    if (field == "version") {
      in >> data.dwVersion;
    } else if (field == "atrlen") {
      u32 length = 0;
      in >> length;
      slot.record.atr.resize(length, 0x3B);
      data.pbAtr = slot.record.atr.data();
      data.cbAtr = length;
    } else if (field == "atrnull") {
      data.pbAtr = nullptr;
    } else if (field == "ctx0") {
      data.hSCardCtx = 0;
    } else if (field == "card0") {
      data.hScard = 0;
    } else if (field == "nameless") {
      data.pwszCardName = nullptr;
    } else if (field == "noalloc") {
      data.pfnCspAlloc = nullptr;
    } else if (field == "norealloc") {
      data.pfnCspReAlloc = nullptr;
    } else if (field == "nofree") {
      data.pfnCspFree = nullptr;
    } else if (field == "vendor") {
      unsigned long long value = 0;
      in >> std::hex >> value;
      data.pvVendorSpecific = reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
    } else {
      return "error field";
    }
    return "ok";
  }

  std::string Delete(Slot& slot) {
    CARD_DATA& data = slot.record.data;
    auto member = data.pfnCardDeleteContext;
    if (!member || reinterpret_cast<void*>(member) == mdcaller::Sentinel()) return "rv none";
    const u32 rv = member(&data);
    return "rv " + Hex(rv) + " written " + std::to_string(slot.record.Written()) + " cleared " +
           std::to_string(slot.record.Cleared()) + " vendor " + (data.pvVendorSpecific ? "set" : "null");
  }

  template <typename Member>
  static bool Usable(Member member) {
    return member && reinterpret_cast<void*>(member) != mdcaller::Sentinel();
  }

  // Each member gets arguments its caller may pass; the answer is its code.
  static std::string Call(CARD_DATA* target, const CARD_DATA& table, const std::string& name) {
    u32 rv = 0;
    bool known = true;
    if (name == "QueryCapabilities" && Usable(table.pfnCardQueryCapabilities)) {
      CARD_CAPABILITIES capabilities{CARD_CAPABILITIES_CURRENT_VERSION, 0, 0};
      rv = table.pfnCardQueryCapabilities(target, &capabilities);
    } else if (name == "QueryKeySizes" && Usable(table.pfnCardQueryKeySizes)) {
      CARD_KEY_SIZES sizes{CARD_KEY_SIZES_CURRENT_VERSION, 0, 0, 0, 0};
      rv = table.pfnCardQueryKeySizes(target, kCapiKeyExchange, 0, &sizes);
    } else if (name == "AuthenticatePin" && Usable(table.pfnCardAuthenticatePin)) {
      char16_t user[] = u"user";
      u8 pin[] = {'1', '2', '3', '4', '5', '6'};
      u32 tries = 0;
      rv = table.pfnCardAuthenticatePin(target, user, pin, sizeof pin, &tries);
    } else if (name == "ReadFile" && Usable(table.pfnCardReadFile)) {
      char file[] = "cardid";
      u8* data = nullptr;
      u32 length = 0;
      rv = table.pfnCardReadFile(target, nullptr, file, 0, &data, &length);
      if (rv == 0 && data && target) target->pfnCspFree(data);
    } else if (name == "GetProperty" && Usable(table.pfnCardGetProperty)) {
      u8 buffer[64];
      u32 length = 0;
      rv = table.pfnCardGetProperty(target, u"Read Only Mode", buffer, sizeof buffer, &length, 0);
    } else if (name == "CreateContainerEx" && Usable(table.pfnCardCreateContainerEx)) {
      rv = table.pfnCardCreateContainerEx(target, 0, 0, 0, 0, nullptr, ROLE_USER);
    } else if (name == "DeleteContext" && Usable(table.pfnCardDeleteContext)) {
      rv = table.pfnCardDeleteContext(target);
    } else {
      known = false;
    }
    return known ? "rv " + Hex(rv) : "rv none";
  }

  static constexpr u32 kCapiKeyExchange = 1;
  static constexpr host::CK_RV kAlreadyInitialized = 0x191;

  static char* Directory(std::string& text) { return text == "-" ? nullptr : text.data(); }

  static std::string HexOf(const u8* data, u32 length) {
    std::string text;
    char pair[3];
    for (u32 i = 0; i < length; ++i) {
      std::snprintf(pair, sizeof pair, "%02X", data[i]);
      text += pair;
    }
    return text;
  }

  static std::vector<u8> FromHex(const std::string& text) {
    std::vector<u8> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
  }

  static std::vector<u8> ReadPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The card file system and container members; "" for another command.
  static std::string FileCommand(const std::string& command, CARD_DATA& data, std::istringstream& in) {
    std::string directory;
    std::string file;
    const bool known = command == "read" || command == "readto" || command == "write" || command == "writefrom" ||
                       command == "createfile" || command == "deletefile" || command == "mkdir" ||
                       command == "rmdir" || command == "enum" || command == "fileinfo" || command == "container" ||
                       command == "delcontainer" || command == "coninfo";
    if (!known) return "";
    // Members an acquisition did not write are never called.
    if (!Usable(data.pfnCardReadFile) || !Usable(data.pfnCardCreateContainerEx)) return "rv none";
    if (command == "read" || command == "readto") {
      std::string path;
      in >> directory >> file >> path;
      if (!Usable(data.pfnCardReadFile)) return "rv none";
      u8* content = nullptr;
      u32 length = 0;
      const u32 rv = data.pfnCardReadFile(&data, Directory(directory), file.data(), 0, &content, &length);
      std::string answer = "rv " + Hex(rv) + " len " + std::to_string(length);
      if (command == "read") {
        answer += " " + HexOf(content, length);
      } else {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content), length);
      }
      if (content) data.pfnCspFree(content);
      return answer;
    }
    if (command == "write" || command == "writefrom") {
      std::string value;
      in >> directory >> file >> value;
      std::vector<u8> bytes = command == "write" ? FromHex(value) : ReadPath(value);
      if (!Usable(data.pfnCardWriteFile)) return "rv none";
      return "rv " + Hex(data.pfnCardWriteFile(&data, Directory(directory), file.data(), 0, bytes.data(),
                                               static_cast<u32>(bytes.size())));
    }
    if (command == "createfile") {
      u32 size = 0;
      u32 access = 0;
      in >> directory >> file >> size >> access;
      return "rv " + Hex(data.pfnCardCreateFile(&data, Directory(directory), file.data(), size, access));
    }
    if (command == "deletefile") {
      in >> directory >> file;
      return "rv " + Hex(data.pfnCardDeleteFile(&data, Directory(directory), file.data(), 0));
    }
    if (command == "mkdir") {
      u32 access = 0;
      in >> directory >> access;
      return "rv " + Hex(data.pfnCardCreateDirectory(&data, directory.data(), access));
    }
    if (command == "rmdir") {
      in >> directory;
      return "rv " + Hex(data.pfnCardDeleteDirectory(&data, directory.data()));
    }
    if (command == "enum") {
      in >> directory;
      char* names = nullptr;
      u32 length = 0;
      const u32 rv = data.pfnCardEnumFiles(&data, Directory(directory), &names, &length, 0);
      std::string list;
      for (u32 i = 0; names && i + 2 < length; ++i) list += names[i] ? names[i] : ',';
      if (names) data.pfnCspFree(names);
      return "rv " + Hex(rv) + " names " + list;
    }
    if (command == "fileinfo") {
      in >> directory >> file;
      CARD_FILE_INFO info{1, 0, 0};
      const u32 rv = data.pfnCardGetFileInfo(&data, Directory(directory), file.data(), &info);
      return "rv " + Hex(rv) + " size " + std::to_string(info.cbFileSize) + " access " +
             std::to_string(info.AccessCondition);
    }
    if (command == "container") {
      u32 index = 0;
      u32 flags = 0;
      u32 spec = 0;
      u32 bits = 0;
      std::string path;
      in >> index >> flags >> spec >> bits >> path;
      std::vector<u8> key = path.empty() ? std::vector<u8>() : ReadPath(path);
      if (!Usable(data.pfnCardCreateContainerEx)) return "rv none";
      return "rv " + Hex(data.pfnCardCreateContainerEx(&data, static_cast<u8>(index), flags, spec, bits,
                                                       key.empty() ? nullptr : key.data(), ROLE_USER));
    }
    if (command == "delcontainer") {
      u32 index = 0;
      in >> index;
      return "rv " + Hex(data.pfnCardDeleteContainer(&data, static_cast<u8>(index), 0));
    }
    if (command == "coninfo") {
      u32 index = 0;
      in >> index;
      CONTAINER_INFO info{};
      info.dwVersion = 1;
      const u32 rv = data.pfnCardGetContainerInfo(&data, static_cast<u8>(index), 0, &info);
      const std::string answer = "rv " + Hex(rv) + " sig " + std::to_string(info.cbSigPublicKey) + " kex " +
                                 std::to_string(info.cbKeyExPublicKey);
      if (info.pbSigPublicKey) data.pfnCspFree(info.pbSigPublicKey);
      if (info.pbKeyExPublicKey) data.pfnCspFree(info.pbKeyExPublicKey);
      return answer;
    }
    return "";
  }

  // The library's PKCS#11 face lists only the slots the minidriver added.
  std::string Login(std::istringstream& in) {
    std::string pin;
    in >> pin;
    host::CK_FUNCTION_LIST* f = nullptr;
    if (!getList_ || getList_(&f) != 0 || !f) return "error module";
    // The application's own start; the minidriver's stays as it is.
    const host::CK_RV started = f->C_Initialize(nullptr);
    if (started != 0 && started != kAlreadyInitialized) return "error initialize " + Hex(static_cast<u32>(started));
    host::CK_ULONG count = 0;
    const host::CK_RV listed = f->C_GetSlotList(1, nullptr, &count);
    if (listed != 0 || count == 0) return "error slots " + Hex(static_cast<u32>(listed));
    std::vector<host::CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(1, slots.data(), &count) != 0) return "error slots";
    if (!loginSession_ && f->C_OpenSession(slots[0], 6, nullptr, nullptr, &loginSession_) != 0) return "error session";
    const host::CK_RV rv = f->C_Login(loginSession_, 1, reinterpret_cast<host::CK_UTF8CHAR*>(pin.data()), pin.size());
    return "rv " + Hex(static_cast<u32>(rv));
  }

  std::string reader_;
  mdcaller::Pcsc pcsc_;
  u32 (*acquire_)(CARD_DATA*, u32) = nullptr;
  host::CK_RV (*getList_)(host::CK_FUNCTION_LIST**) = nullptr;
  host::CK_SESSION_HANDLE loginSession_ = 0;
  Slot slots_[kRecords];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE READER\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  // The trace lines come back through the library's own trace callback;
  // VEMOX_MD_HARNESS_ECHO copies them to standard error.
  g_echo = std::getenv("VEMOX_MD_HARNESS_ECHO") != nullptr;
  auto setTrace =
      reinterpret_cast<unsigned long (*)(void (*)(const char*, u32))>(dlsym(module, "C_SetTraceCallback"));
  if (setTrace) setTrace(Collect);
  Harness harness(module, argv[2]);
  if (!harness.Ready()) {
    std::fprintf(stderr, "the module or pcsc-lite lacks a function\n");
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::string answer;
    if (line.rfind("log ", 0) == 0) {
      answer = harness.Log(line.substr(4));
    } else if (line == "live") {
      answer = "live " + std::to_string(mdcaller::LiveBlocks().load());
    } else {
      answer = harness.Run(line);
    }
    std::cout << answer << std::endl;
  }
  // The library stays loaded, and what it keeps until the process ends is
  // no leak of the caller's: the process ends without the exit handlers.
  std::fflush(stdout);
  std::_Exit(0);
}
