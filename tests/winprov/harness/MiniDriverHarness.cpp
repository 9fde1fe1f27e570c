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
//   auth N PIN              CardAuthenticatePin of "user": "rv R tries T"
//   challenge N             CardGetChallenge: "rv R HEX"
//   response N HEX          CardAuthenticateChallenge: "rv R tries T"
//   keys N                  the containers: "keys I:SPEC,..." (SPEC from the
//                           public key blobs of CardGetContainerInfo)
//   sign N INDEX SPEC ALG HEX PATH [pss]  CardSignData of the hash bytes,
//                           ALG the hash algorithm (0 none); with pss the
//                           caller's callback pads (PSS, SHA-256, salt 32):
//                           "rv R len L", the signature to PATH (RSA in
//                           big-endian order, EC as r || s)
//   decrypt N INDEX SPEC PAD HASH PATH  CardRSADecrypt (version 2) of the
//                           big-endian data of PATH, padding type PAD, OAEP
//                           hash name HASH ("-": none): "rv R len L HEX"
//   agree N INDEX HEX       CardConstructDHAgreement with the peer's
//                           uncompressed point 04 X Y: "rv R slot S"
//   derive N SLOT KDF HASH PREPEND APPEND SIZE  CardDeriveKey ("-": no hash
//                           buffer, no bytes): "rv R len L HEX"
//   destroy N SLOT          CardDestroyDHAgreement: "rv R"
//   log TEXT                "count K": trace lines holding the text
//   tail K                  the last K trace lines to standard error: "ok"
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

#include <openssl/sha.h>

#include <algorithm>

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

// For the message of a failed check.
void PrintLastLines(size_t count) {
  std::lock_guard<std::mutex> hold(g_traceLock);
  const size_t from = g_trace.size() > count ? g_trace.size() - count : 0;
  std::fprintf(stderr, "--- last %zu trace lines of process %d\n", g_trace.size() - from, static_cast<int>(getpid()));
  for (size_t i = from; i < g_trace.size(); ++i) std::fprintf(stderr, "%s\n", g_trace[i].c_str());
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

// SHA-256 MGF1 mask of the seed, combined into the block.
void Mgf1Sha256(const u8* seed, size_t seedLength, u8* block, size_t length) {
  std::vector<u8> input(seed, seed + seedLength);
  input.resize(seedLength + 4);
  for (u32 counter = 0, done = 0; done < length; ++counter) {
    input[seedLength] = static_cast<u8>(counter >> 24);
    input[seedLength + 1] = static_cast<u8>(counter >> 16);
    input[seedLength + 2] = static_cast<u8>(counter >> 8);
    input[seedLength + 3] = static_cast<u8>(counter);
    u8 mask[SHA256_DIGEST_LENGTH];
    SHA256(input.data(), input.size(), mask);
    for (u32 i = 0; i < sizeof mask && done < length; ++i) block[done++] ^= mask[i];
  }
}

// The base CSP's padding callback for PSS: EMSA-PSS of the SHA-256 hash
// with a 32-byte salt, handed back in little-endian order.
u32 PssPad(CARD_SIGNING_INFO* info, u32 width, u32* paddedLength, u8** padded) {
  constexpr size_t kHash = SHA256_DIGEST_LENGTH;
  if (!info || info->cbData != kHash || width < 2 * kHash + 2) return SCARD_E_INVALID_PARAMETER;
  u8 salt[kHash];
  for (u8& b : salt) b = static_cast<u8>(std::rand());
  std::vector<u8> prime(8, 0);
  prime.insert(prime.end(), info->pbData, info->pbData + kHash);
  prime.insert(prime.end(), salt, salt + kHash);
  u8 h[kHash];
  SHA256(prime.data(), prime.size(), h);
  std::vector<u8> block(width, 0);
  const size_t dbLength = width - kHash - 1;
  block[dbLength - kHash - 1] = 0x01;
  std::memcpy(block.data() + dbLength - kHash, salt, kHash);
  Mgf1Sha256(h, kHash, block.data(), dbLength);
  block[0] &= 0x7F;  // the modulus has 8 * width bits
  std::memcpy(block.data() + dbLength, h, kHash);
  block[width - 1] = 0xBC;
  std::reverse(block.begin(), block.end());
  *padded = static_cast<u8*>(mdcaller::Alloc(width));
  if (!*padded) return SCARD_E_NO_MEMORY;
  std::memcpy(*padded, block.data(), width);
  *paddedLength = width;
  return SCARD_S_SUCCESS;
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
    if (command == "login") return Login(in);
    // As the system's smart-card layer does: one transaction per call.
    const PcscHandle card = slot.card;
    const bool hold = card != 0 && pcsc_.BeginTransaction(card) == 0;
    std::string answer = CardCall(command, slot, in);
    if (hold) pcsc_.EndTransaction(card);
    return answer;
  }

  std::string Log(const std::string& text) const { return "count " + std::to_string(CountLines(text)); }

 private:
  struct Slot {
    Record record;
    PcscContext context = 0;
    PcscHandle card = 0;
  };

  std::string CardCall(const std::string& command, Slot& slot, std::istringstream& in) {
    if (command == "acquire") {
      u32 flags = 0;
      in >> flags;
      const u32 rv = acquire_(&slot.record.data, flags);
      return "rv " + Hex(rv) + " version " + std::to_string(slot.record.data.dwVersion) + " written " +
             std::to_string(slot.record.Written()) + " derive " +
             (slot.record.DeriveUntouched() ? "untouched" : "written");
    }
    if (command == "delete") return Delete(slot);
    if (command != "call" && command != "callnull") {
      std::string answer = FileCommand(command, slot.record.data, in);
      if (answer.empty()) answer = KeyCommand(command, slot.record.data, in);
      if (!answer.empty()) return answer;
    }
    if (command == "call" || command == "callnull") {
      std::string member;
      in >> member;
      return Call(command == "call" ? &slot.record.data : nullptr, slot.record.data, member);
    }
    return "error command";
  }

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

  // The authentication and key members; "" for another command.
  static std::string KeyCommand(const std::string& command, CARD_DATA& data, std::istringstream& in) {
    if (!Usable(data.pfnCardSignData) || !Usable(data.pfnCardAuthenticatePin)) return "";
    if (command == "auth" || command == "response") {
      std::string value;
      in >> value;
      std::vector<u8> bytes = command == "auth" ? std::vector<u8>(value.begin(), value.end()) : FromHex(value);
      u32 tries = 0xFFFFFFFF;
      char16_t user[] = u"user";
      const u32 rv = command == "auth" ? data.pfnCardAuthenticatePin(&data, user, bytes.data(),
                                                                     static_cast<u32>(bytes.size()), &tries)
                                       : data.pfnCardAuthenticateChallenge(&data, bytes.data(),
                                                                           static_cast<u32>(bytes.size()), &tries);
      return "rv " + Hex(rv) + " tries " + Hex(tries);
    }
    if (command == "challenge") {
      u8* challenge = nullptr;
      u32 length = 0;
      const u32 rv = data.pfnCardGetChallenge(&data, &challenge, &length);
      const std::string answer = "rv " + Hex(rv) + " " + HexOf(challenge, length);
      if (challenge) data.pfnCspFree(challenge);
      return answer;
    }
    if (command == "keys") {
      std::string list;
      for (u32 index = 0; index < 16; ++index) {
        CONTAINER_INFO info{};
        info.dwVersion = 1;
        if (data.pfnCardGetContainerInfo(&data, static_cast<u8>(index), 0, &info) != 0) continue;
        struct Key {
          u8* blob;
          u32 length;
          u32 rsaSpec;
        };
        for (const Key& key : {Key{info.pbKeyExPublicKey, info.cbKeyExPublicKey, 1u},
                               Key{info.pbSigPublicKey, info.cbSigPublicKey, 2u}}) {
          const u8* blob = key.blob;
          const u32 length = key.length;
          const u32 rsaSpec = key.rsaSpec;
          if (!blob) continue;
          u32 spec = 0;
          // RSA blobs carry their CryptoAPI header; EC blobs their magic,
          // behind such a header or alone.
          auto word = [&](u32 at) {
            return at + 4 > length ? 0u
                                   : blob[at] | blob[at + 1] << 8 | blob[at + 2] << 16 |
                                         static_cast<u32>(blob[at + 3]) << 24;
          };
          const bool header = length >= 8 && blob[0] == 6 && blob[1] == 2;
          const u32 algorithm = header ? word(4) : 0;
          if (algorithm == 0xA400 || algorithm == 0x2400) {
            spec = rsaSpec;
          } else {
            const u32 magic = word(header ? 8 : 0);
            const u32 specs[][2] = {{0x31534345, 3}, {0x33534345, 4}, {0x35534345, 5},
                                    {0x314B4345, 6}, {0x334B4345, 7}, {0x354B4345, 8}};
            for (const auto& pair : specs)
              if (pair[0] == magic) spec = pair[1];
          }
          list += (list.empty() ? "" : ",") + std::to_string(index) + ":" + std::to_string(spec);
          data.pfnCspFree(key.blob);
        }
      }
      return "keys " + list;
    }
    if (command == "sign") {
      u32 index = 0, spec = 0, algorithm = 0;
      std::string hex, path, mode;
      in >> index >> spec >> algorithm >> hex >> path >> mode;
      std::vector<u8> bytes = FromHex(hex);
      CARD_SIGNING_INFO info{};
      info.dwVersion = 2;
      info.bContainerIndex = static_cast<u8>(index);
      info.dwKeySpec = spec;
      info.aiHashAlg = algorithm;
      info.pbData = bytes.data();
      info.cbData = static_cast<u32>(bytes.size());
      const auto pad = data.pfnCspPadData;
      if (mode == "pss") {
        info.dwSigningFlags = 0x40000000;
        info.dwPaddingType = 4;
        data.pfnCspPadData = PssPad;
      }
      const u32 rv = data.pfnCardSignData(&data, &info);
      data.pfnCspPadData = pad;
      std::vector<u8> signature(info.pbSignedData, info.pbSignedData + (info.pbSignedData ? info.cbSignedData : 0));
      if (info.pbSignedData) data.pfnCspFree(info.pbSignedData);
      if (spec == 1 || spec == 2) std::reverse(signature.begin(), signature.end());
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(signature.data()),
                                                  static_cast<std::streamsize>(signature.size()));
      return "rv " + Hex(rv) + " len " + std::to_string(signature.size());
    }
    if (command == "decrypt") {
      u32 index = 0, spec = 0, padding = 0;
      std::string hash, path;
      in >> index >> spec >> padding >> hash >> path;
      std::vector<u8> bytes = ReadPath(path);
      std::reverse(bytes.begin(), bytes.end());
      std::u16string name(hash.begin(), hash.end());
      struct {
        const char16_t* algorithm;
        u8* label;
        u32 labelLength;
      } oaep{name.c_str(), nullptr, 0};
      CARD_RSA_DECRYPT_INFO info{};
      info.dwVersion = 2;
      info.bContainerIndex = static_cast<u8>(index);
      info.dwKeySpec = spec;
      info.pbData = bytes.data();
      info.cbData = static_cast<u32>(bytes.size());
      info.dwPaddingType = padding;
      info.pPaddingInfo = hash == "-" ? nullptr : &oaep;
      const u32 rv = data.pfnCardRSADecrypt(&data, &info);
      const u32 length = rv == 0 ? info.cbData : 0;
      std::reverse(bytes.begin(), bytes.begin() + length);
      return "rv " + Hex(rv) + " len " + std::to_string(length) + " " + HexOf(bytes.data(), length);
    }
    if (command == "agree") {
      u32 index = 0;
      std::string hex;
      in >> index >> hex;
      const std::vector<u8> point = FromHex(hex);
      if (point.size() < 3 || point[0] != 0x04) return "error point";
      const u32 size = static_cast<u32>(point.size() - 1) / 2;
      const u32 magic = size == 32 ? 0x314B4345 : size == 48 ? 0x334B4345 : 0x354B4345;
      std::vector<u8> blob(8);
      for (int i = 0; i < 4; ++i) {
        blob[i] = static_cast<u8>(magic >> (8 * i));
        blob[4 + i] = static_cast<u8>(size >> (8 * i));
      }
      blob.insert(blob.end(), point.begin() + 1, point.end());
      CARD_DH_AGREEMENT_INFO info{};
      info.dwVersion = 2;
      info.bContainerIndex = static_cast<u8>(index);
      info.dwPublicKey = static_cast<u32>(blob.size());
      info.pbPublicKey = blob.data();
      info.bSecretAgreementIndex = 0xFF;
      const u32 rv = data.pfnCardConstructDHAgreement(&data, &info);
      return "rv " + Hex(rv) + " slot " + std::to_string(info.bSecretAgreementIndex);
    }
    if (command == "derive") {
      u32 slot = 0, size = 0;
      std::string kdf, hash, prepend, append;
      in >> slot >> kdf >> hash >> prepend >> append >> size;
      std::u16string kdfName(kdf.begin(), kdf.end());
      std::u16string hashName(hash.begin(), hash.end());
      std::vector<u8> before = prepend == "-" ? std::vector<u8>() : FromHex(prepend);
      std::vector<u8> after = append == "-" ? std::vector<u8>() : FromHex(append);
      struct Buffer {
        u32 length;
        u32 type;
        void* value;
      };
      std::vector<Buffer> buffers;
      if (hash != "-") buffers.push_back({static_cast<u32>(hashName.size() * 2 + 2), 0, hashName.data()});
      if (!before.empty()) buffers.push_back({static_cast<u32>(before.size()), 1, before.data()});
      if (!after.empty()) buffers.push_back({static_cast<u32>(after.size()), 2, after.data()});
      struct {
        u32 version;
        u32 count;
        Buffer* buffers;
      } list{0, static_cast<u32>(buffers.size()), buffers.data()};
      CARD_DERIVE_KEY info{};
      info.dwVersion = 1;
      info.pwszKDF = kdfName.c_str();
      info.bSecretAgreementIndex = static_cast<u8>(slot);
      info.pParameterList = &list;
      info.cbDerivedKey = size;
      const u32 rv = data.pfnCardDeriveKey(&data, &info);
      const std::string answer = "rv " + Hex(rv) + " len " + std::to_string(rv == 0 ? info.cbDerivedKey : 0) +
                                 " " + (rv == 0 ? HexOf(info.pbDerivedKey, info.cbDerivedKey) : "");
      if (info.pbDerivedKey) data.pfnCspFree(info.pbDerivedKey);
      return answer;
    }
    if (command == "destroy") {
      u32 slot = 0;
      in >> slot;
      return "rv " + Hex(data.pfnCardDestroyDHAgreement(&data, static_cast<u8>(slot), 0));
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
    } else if (line.rfind("tail ", 0) == 0) {
      PrintLastLines(std::strtoul(line.c_str() + 5, nullptr, 10));
      answer = "ok";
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
