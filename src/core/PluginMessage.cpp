#include "core/PluginMessage.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/Buffer.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/JsonText.h"
#include "core/Memory.h"
#include "core/Option.h"
#include "core/ReverseDigest.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "crypto/SoftDigest.h"
#include "system/OsError.h"

namespace {

std::atomic<const PluginEntries*> g_entries{nullptr};
std::atomic<bool> g_nativeChannel{false};
std::atomic<PingPongChannel> g_pingPong[3] = {nullptr, nullptr, nullptr};
std::atomic<TpmCommandHandler> g_tpm{nullptr};

constexpr const char* kJsonPrefix = "{\"text\":\"";
constexpr u32 kJsonPrefixLength = 9;
constexpr u32 kJsonSuffixLength = 2;
constexpr u32 kEncodingMinimum = 5;
constexpr u32 kEnumLast = 999;
constexpr u32 kWriteAttempts = 100;
constexpr u32 kWriteRetryMs = 9;
constexpr u32 kPingPongStart = 2048;
constexpr u32 kPingPongCount = 256;
constexpr u32 kPingPongLine = 64;
constexpr u32 kResultNoMemory = 2;
constexpr u32 kResultDamaged = 6;
constexpr u32 kResultBadKind = 0x54;
constexpr const char* kMask = "********";

// The object the loop hands around when no plug-in is registered: every
// property command is then refused, "invoke" answers not available.
char g_noPlugin;

enum class Encoding { kNone, kBase64, kHex };

bool Refused(void* plugin) { return plugin == &g_noPlugin || g_entries.load() == nullptr; }

bool Append(CBuffer* reply, const char* text) { return reply->AppendText(text) == CKR_OK; }

bool AppendBase64(CBuffer* reply, const char* text) {
  const u32 n = static_cast<u32>(std::strlen(text));
  if (n == 0) return true;
  char* encoded = Base64Encode(text, n);
  if (encoded == nullptr) return false;
  const bool ok = Append(reply, encoded);
  std::free(encoded);
  return ok;
}

// Reads n bytes; false when a read adds nothing before the end (*done
// tells how many arrived).
bool ReadSome(FILE* in, u8* buffer, u32 n, u32* done) {
  *done = 0;
  while (*done < n) {
    const size_t got = std::fread(buffer + *done, 1, n - *done, in);
    if (got == 0) return false;
    *done += static_cast<u32>(got);
  }
  return true;
}

bool ReadFull(FILE* in, u8* buffer, u32 n) {
  u32 done = 0;
  return ReadSome(in, buffer, n, &done);
}

// Writes with retries; the number of bytes that went out.
u32 WriteFull(FILE* out, const u8* data, u32 n, bool* aborted) {
  u32 done = 0;
  u32 calls = 0;
  while (done < n) {
    const size_t wrote = std::fwrite(data + done, 1, n - done, out);
    ++calls;
    if (wrote == 0) {
      if (std::ferror(out)) {
        TraceMessage("Plugin - Process write file abort (error %d)", errno);
        *aborted = true;
        break;
      }
      if (calls >= kWriteAttempts) {
        TraceMessage("Plugin - Process write file break (too many attempts)");
        *aborted = true;
        break;
      }
      OsSleep(kWriteRetryMs);
      continue;
    }
    done += static_cast<u32>(wrote);
    if (done < n || calls > 1) TraceMessage("Plugin - Process file response part (written %u of %u bytes)", done, n);
  }
  return done;
}

void Dump(const char* name, bool verbose, u32 number, const char* text, u32 length) {
  if (!TraceIsMessageOn()) return;
  char label[32];
  if (verbose) {
    std::snprintf(label, sizeof label, "%s%u", name, number);
  } else {
    std::snprintf(label, sizeof label, "%s", name);
  }
  char* masked = PluginMaskMessage(text, length);
  if (masked) TraceDumpData(label, masked, static_cast<u32>(std::strlen(masked)));
  std::free(masked);
}

u32 MaxMessage() {
  u32 value = 0;
  if (GetConfigNumber("Plugin", "MaxMessageSize", &value, false) && value != 0) return value;
  return kPluginDefaultMaxMessage;
}

enum class Json { kNone, kPayload, kBroken };

// The value of the member "text" of the object at at (its brace); false
// when the object is broken or has no such string member.
bool FindTextMember(const char** at, const char* end, const char** value) {
  const char* p = JsonSkipSpace(*at + 1, end);
  *value = nullptr;
  if (p < end && *p == '}') {
    *at = p + 1;
    return false;
  }
  for (;;) {
    char key[5];
    u32 keyLength = 0;
    const char* keyAt = p;
    u32 checked = 0;
    // Only a key of four bytes can be "text"; others are checked, not kept.
    if (!JsonDecodeString(&p, end, nullptr, &checked)) return false;
    const bool isText =
        checked == 4 && JsonDecodeString(&keyAt, end, key, &keyLength) && std::memcmp(key, "text", 4) == 0;
    p = JsonSkipSpace(p, end);
    if (p >= end || *p != ':') return false;
    p = JsonSkipSpace(p + 1, end);
    const char* valueAt = p;
    if (!JsonSkipValue(&p, end)) return false;
    // A later member of the same name wins, as JavaScript reads it.
    if (isText) *value = *valueAt == '"' ? valueAt : nullptr;
    p = JsonSkipSpace(p, end);
    if (p < end && *p == ',') {
      p = JsonSkipSpace(p + 1, end);
      continue;
    }
    if (p >= end || *p != '}') return false;
    *at = p + 1;
    return *value != nullptr;
  }
}

// The wrapper read as JSON: the whole request one object with a string
// member "text", or one string. The payload is decoded to the front of the
// buffer. kNone leaves the buffer as it was, for the byte rules.
Json UnwrapJson(char* text, u32 n, u32* payloadLength) {
  const char* end = text + n;
  const char* at = JsonSkipSpace(text, end);
  const char* token = nullptr;
  const char* after = at;
  u32 length = 0;
  if (at < end && *at == '"' && n >= 3) {
    token = at;
    if (!JsonDecodeString(&after, end, nullptr, &length)) return Json::kNone;
  } else if (at < end && *at == '{') {
    if (!FindTextMember(&after, end, &token)) return Json::kNone;
  } else {
    return Json::kNone;
  }
  if (JsonSkipSpace(after, end) != end) return Json::kNone;
  if (!JsonDecodeString(&token, end, text, &length)) return Json::kNone;
  // A zero byte would end the payload early.
  if (std::memchr(text, 0, length) != nullptr) return Json::kBroken;
  text[length] = '\0';
  *payloadLength = length;
  return Json::kPayload;
}

// Unwraps and decodes the request in its own buffer; the payload's start.
bool DecodeRequest(char* text, char** payload, bool* wrapped, Encoding* encoding, char* separator) {
  u32 n = static_cast<u32>(std::strlen(text));
  *wrapped = false;
  *encoding = Encoding::kNone;
  u32 unwrapped = 0;
  const Json json = UnwrapJson(text, n, &unwrapped);
  if (json == Json::kBroken) return false;
  if (json == Json::kPayload) {
    n = unwrapped;
    *wrapped = true;
  } else if (n >= kJsonPrefixLength + kJsonSuffixLength &&
             std::strncmp(text, kJsonPrefix, kJsonPrefixLength) == 0 && text[n - 2] == '"' &&
             text[n - 1] == '}') {
    // Not JSON, yet the wrapper's bytes: taken as the payload they frame.
    // The prefix and suffix must not overlap.
    text[n - 2] = '\0';
    text += kJsonPrefixLength;
    n -= kJsonPrefixLength + kJsonSuffixLength;
    *wrapped = true;
  } else if (n >= 3 && text[0] == '"' && text[n - 1] == '"') {
    text[n - 1] = '\0';
    ++text;
    n -= 2;
    *wrapped = true;
  }
  if (n >= kEncodingMinimum && (std::strncmp(text, "B64", 3) == 0 || std::strncmp(text, "HEX", 3) == 0)) {
    const bool base64 = text[0] == 'B';
    *separator = text[3];
    char* body = text + 4;
    const u32 bodyLength = n - 4;
    if (base64) {
      if (!IsBase64TextN(body, bodyLength)) return false;
      const int got = Base64DecodeTo(reinterpret_cast<u8*>(body), bodyLength, body, bodyLength);
      if (got < 0) return false;
      body[got] = '\0';
      *encoding = Encoding::kBase64;
    } else {
      if (bodyLength % 2 != 0) return false;
      for (u32 i = 0; i < bodyLength; ++i) {
        const char c = body[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
      }
      u32 out = 0;
      for (u32 i = 0; i + 1 < bodyLength; i += 2) body[out++] = static_cast<char>(HexPairToByte(body[i], body[i + 1]));
      body[out] = '\0';
      *encoding = Encoding::kHex;
    }
    text = body;
  }
  *payload = text;
  return true;
}

// Splits one command at its first and second blank; false without a blank.
bool SplitCommand(char* command, char** verb, char** name, char** value) {
  char* blank = std::strchr(command, ' ');
  if (blank == nullptr) return false;
  *blank = '\0';
  *verb = command;
  *name = blank + 1;
  char* second = std::strchr(*name, ' ');
  *value = nullptr;
  if (second) {
    *second = '\0';
    *value = second + 1;
  }
  return true;
}

}  // namespace

void PluginRegisterEntries(const PluginEntries* entries) { g_entries.store(entries); }

const PluginEntries* PluginGetEntries() { return g_entries.load(); }

bool PluginIsNativeChannel() { return g_nativeChannel.load(); }

bool PluginIsSecretName(const char* name) {
  if (name == nullptr) return false;
  static constexpr const char* kNames[] = {"Password", "NewPassword", "ConfirmPassword", "UnlockPassword",
                                           "ImportPassword", "OneTimePassword", "Seed", "Key", "TokenData",
                                           "Value", "Data"};
  for (const char* secret : kNames) {
    if (StrCompareNoCase(name, secret) == 0) return true;
  }
  for (const char* prefix : {"Cache", "PrivateData", "Protected|"}) {
    if (StrCompareNoCaseN(name, prefix, static_cast<u32>(std::strlen(prefix))) == 0) return true;
  }
  return false;
}

bool PluginProcessCommand(void* plugin, const char* verb, const char* name, const char* value, CBuffer* reply) {
  if (verb == nullptr || name == nullptr || reply == nullptr) return false;
  const PluginEntries* entries = g_entries.load();
  const bool refused = Refused(plugin);
  if (StrCompareNoCase(verb, "getproperty") == 0) {
    if (refused || entries->getProperty == nullptr) return false;
    char* property = entries->getProperty(plugin, name);
    if (property == nullptr) return false;
    const bool ok = Append(reply, "getproperty ") && Append(reply, name) && Append(reply, " ") &&
                    AppendBase64(reply, property) && Append(reply, ";");
    std::free(property);
    return ok;
  }
  if (StrCompareNoCase(verb, "enumproperty") == 0) {
    if (refused || entries->enumProperty == nullptr) return false;
    if (!Append(reply, "enumproperty ") || !Append(reply, name)) return false;
    for (u32 index = 0; index <= kEnumLast; ++index) {
      char number[4];
      std::snprintf(number, sizeof number, "%u", index);
      char* item = entries->enumProperty(plugin, name, number);
      const bool last = item == nullptr || item[0] == '\0';
      const bool ok = last || (Append(reply, " ") && AppendBase64(reply, item));
      std::free(item);
      if (last) break;
      if (!ok) return false;
    }
    return Append(reply, ";");
  }
  if (StrCompareNoCase(verb, "setproperty") == 0) {
    if (refused || entries->setProperty == nullptr) return false;
    const char* encoded = value ? value : "";
    const u32 n = static_cast<u32>(std::strlen(encoded));
    std::string decoded;
    if (n > 0) {
      if (!IsBase64TextN(encoded, n)) return false;
      u8* bytes = nullptr;
      const int got = Base64Decode(&bytes, encoded, n);
      if (got < 0 || bytes == nullptr) return false;
      decoded.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(got));
      SecureWipe(bytes, static_cast<u32>(got));
      std::free(bytes);
    }
    // The reply carries 0 whatever the object made of the value.
    entries->setProperty(plugin, name, decoded.c_str());
    SecureWipe(decoded.data(), static_cast<u32>(decoded.size()));
    return Append(reply, "setproperty ") && Append(reply, name) && Append(reply, " 0;");
  }
  if (StrCompareNoCase(verb, "invoke") == 0) {
    const u32 result = refused || entries->invoke == nullptr ? kPluginNotAvailable : entries->invoke(plugin, name);
    char number[16];
    std::snprintf(number, sizeof number, "%u", result);
    return Append(reply, "invoke ") && Append(reply, name) && Append(reply, " ") && Append(reply, number) &&
           Append(reply, ";");
  }
  bool ok = Append(reply, verb) && Append(reply, " ") && Append(reply, name);
  if (value) ok = ok && Append(reply, " ") && Append(reply, value);
  return ok && Append(reply, ";");
}

bool PluginProcessMessage(void* plugin, char* request, char** reply) {
  if (reply == nullptr) return false;
  *reply = nullptr;
  if (request == nullptr || request[0] == '\0') return false;
  char* payload = nullptr;
  bool wrapped = false;
  Encoding encoding = Encoding::kNone;
  char separator = ':';
  if (!DecodeRequest(request, &payload, &wrapped, &encoding, &separator)) {
    TraceMessage("Plugin - Undecodable request");
    return false;
  }
  CBuffer collected;
  char* command = payload;
  while (command != nullptr) {
    char* end = std::strchr(command, ';');
    if (end) *end = '\0';
    if (command[0] == '\0' && command != payload) break;
    char* verb = nullptr;
    char* name = nullptr;
    char* value = nullptr;
    if (SplitCommand(command, &verb, &name, &value)) PluginProcessCommand(plugin, verb, name, value, &collected);
    command = end ? end + 1 : nullptr;
  }
  std::string out;
  const char* bytes = reinterpret_cast<const char*>(collected.GetData());
  const u32 n = collected.GetLength();
  if (encoding == Encoding::kBase64) {
    out = std::string("B64") + separator;
    if (n) {
      char* encoded = Base64Encode(bytes, n);
      if (encoded == nullptr) return false;
      out += encoded;
      std::free(encoded);
    }
  } else if (encoding == Encoding::kHex) {
    out = std::string("HEX") + separator;
    if (n) {
      char* encoded = HexEncodeDup(bytes, n);
      if (encoded == nullptr) return false;
      out += encoded;
      std::free(encoded);
    }
  } else if (n) {
    out.assign(bytes, n);
  }
  if (out.find('\0') != std::string::npos) return false;
  // A reply to a wrapped request is a JSON string, its quotes and controls
  // escaped, so that the browser takes it.
  if (wrapped) out = JsonEncodeString(out);
  *reply = StrDuplicate(out.c_str());
  return *reply != nullptr;
}

char* PluginMaskMessage(const char* text, u32 length) {
  if (text == nullptr) return nullptr;
  std::string masked;
  std::string message(text, strnlen(text, length));
  // A wrapped request is masked as its payload: white space and escapes in
  // the wrapper would hide the name of a secret.
  std::string unwrapped = message;
  u32 payloadLength = 0;
  if (UnwrapJson(unwrapped.data(), static_cast<u32>(unwrapped.size()), &payloadLength) == Json::kPayload)
    message.assign(unwrapped.data(), payloadLength);
  SecureWipe(unwrapped.data(), static_cast<u32>(unwrapped.size()));
  size_t at = 0;
  while (at <= message.size()) {
    size_t end = message.find(';', at);
    if (end == std::string::npos) end = message.size();
    std::string command = message.substr(at, end - at);
    const size_t first = command.find(' ');
    const size_t second = first == std::string::npos ? std::string::npos : command.find(' ', first + 1);
    if (second != std::string::npos) {
      const std::string name = command.substr(first + 1, second - first - 1);
      if (HelperIsSecretOption(name.c_str()) || PluginIsSecretName(name.c_str())) command = command.substr(0, second + 1) + kMask;
    }
    masked += command;
    if (end < message.size()) masked += ';';
    at = end + 1;
  }
  return StrDuplicate(masked.c_str());
}

void PluginMessageLoop(FILE* in, FILE* out, bool fileMode, bool verbose) {
  if (in == nullptr || out == nullptr) return;
  TraceMessage("Plugin - Process file started");
  g_nativeChannel.store(true);
  const PluginEntries* entries = g_entries.load();
  void* plugin = nullptr;
  if (entries == nullptr || entries->initialize == nullptr) {
    TraceMessage("Plugin - No plug-in object in this build: property commands are refused");
    std::fprintf(stderr, "The plug-in object is not available in this version; property commands are refused.\n");
    std::fflush(stderr);
    plugin = &g_noPlugin;
  } else {
    plugin = entries->initialize();
  }
  const u32 maxMessage = MaxMessage();
  u32 number = 1;
  while (plugin != nullptr) {
    u8 prefix[4];
    if (!ReadFull(in, prefix, 4)) {
      if (std::ferror(in)) {
        TraceMessage("Plugin - Process read file abort (error %d)", errno);
      } else {
        TraceMessage("Plugin - Process read file done (end-of-file)");
      }
      break;
    }
    u32 length = 0;
    std::memcpy(&length, prefix, 4);
    if (fileMode && std::memcmp(prefix, "####", 4) == 0 && std::fseek(in, 0, SEEK_END) == 0) {
      const long size = std::ftell(in);
      if (size < 4 || std::fseek(in, 4, SEEK_SET) != 0) break;
      length = static_cast<u32>(std::min<long>(size - 4, 0xFFFFFFFFL));
    }
    // A length beyond the bound is refused before anything is allocated.
    if (length > maxMessage) {
      TraceMessage("Plugin - Process read file abort (message of %u bytes above the limit of %u)", length,
                   maxMessage);
      std::fprintf(stderr, "Message of %u bytes refused (limit %u bytes).\n", length, maxMessage);
      std::fflush(stderr);
      break;
    }
    // Not zero-filled: a stream that announces a large message and ends
    // early commits only the pages it sent. What was read is wiped, the
    // message complete or not.
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (!text) break;
    u32 received = 0;
    const bool complete = ReadSome(in, reinterpret_cast<u8*>(text.get()), length, &received);
    if (!complete) {
      SecureWipe(text.get(), received);
      TraceMessage("Plugin - Process read file done (end-of-file)");
      break;
    }
    text[length] = '\0';
    Dump("io-rcv", verbose, number, text.get(), length);
    TraceMessage("Plugin - Process file request %u bytes", length);
    char* reply = nullptr;
    const bool answered = PluginProcessMessage(plugin, text.get(), &reply);
    SecureWipe(text.get(), length);
    if (!answered || reply == nullptr) {
      std::free(reply);
      break;
    }
    const u32 replyLength = static_cast<u32>(std::strlen(reply));
    u8 header[4];
    std::memcpy(header, &replyLength, 4);
    bool aborted = false;
    u32 written = WriteFull(out, header, 4, &aborted);
    if (written == 4) written = WriteFull(out, reinterpret_cast<const u8*>(reply), replyLength, &aborted);
    std::fflush(out);
    Dump("io-rsp", verbose, number, reply, replyLength);
    std::free(reply);
    if (aborted || written != replyLength) break;
    TraceMessage("Plugin - Process file response %u bytes", replyLength);
    OsSleep(1);
    ++number;
  }
  if (plugin != nullptr && plugin != &g_noPlugin && entries->finalize) entries->finalize(plugin);
  g_nativeChannel.store(false);
  TraceMessage("Plugin - Process file finished");
}

void PluginFileCommand(const char* arguments) {
  if (arguments == nullptr) return;
  const u32 size = static_cast<u32>(std::strlen(arguments)) + 1;
  std::string input(size, '\0');
  std::string output(size, '\0');
  if (!HelperGetOption(arguments, "-in", input.data(), size) || !input[0] ||
      !HelperGetOption(arguments, "-out", output.data(), size) || !output[0]) {
    TraceMessage("Plugin - Process file needs -in and -out");
    return;
  }
  FILE* in = HelperFileOpen(input.c_str(), "rb");
  if (in == nullptr) {
    TraceMessage("Plugin - Process file cannot open '%s'", input.c_str());
    return;
  }
  FILE* out = HelperFileOpen(output.c_str(), "wb");
  if (out == nullptr) {
    TraceMessage("Plugin - Process file cannot create '%s'", output.c_str());
    std::fclose(in);
    return;
  }
  PluginMessageLoop(in, out, true, HelperHasOption(arguments, "-verbose"));
  std::fclose(out);
  std::fclose(in);
}

void PingPongRegisterChannel(u32 kind, PingPongChannel channel) {
  if (kind == kPingPongCache || kind == kPingPongPkcs11) g_pingPong[kind].store(channel);
}

u32 PingPongTest(u32 kind) {
  if (kind != kPingPongCache && kind != kPingPongPkcs11) return kResultBadKind;
  bool debug = false;
  GetConfigBool("Service", "Debug", &debug, false);
  u32 start = kPingPongStart;
  u32 count = kPingPongCount;
  if (char* text = GetConfigStringDup("Service", "PingPong", false)) {
    char* rest = nullptr;
    const unsigned long first = std::strtoul(text, &rest, 10);
    const unsigned long second = rest ? std::strtoul(rest, nullptr, 10) : 0;
    if (first != 0 && first < 0x1000000) start = static_cast<u32>(first);
    if (second != 0 && second < 0x10000) count = static_cast<u32>(second);
    std::free(text);
  }
  const PingPongChannel channel = g_pingPong[kind].load();
  if (channel == nullptr) return kPluginNotAvailable;
  std::vector<u8> pattern;
  std::vector<u8> block;
  try {
    pattern.resize(static_cast<size_t>(start) + count);
    block.resize(pattern.size());
  } catch (...) {
    return kResultNoMemory;
  }
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<u8>(i);
  u32 result = 0;
  for (u32 i = 0; i < count && result == 0; ++i) {
    const u32 length = start + i;
    if (length <= kReverseDigestTrailer) {
      result = kResultDamaged;
      break;
    }
    if (debug) TraceMessage("Helper - Ping pong %u (%u bytes)", i, length);
    std::memcpy(block.data(), pattern.data(), length);
    if (!DigestCompute8(CKM_SHA256, block.data(), length - kReverseDigestTrailer,
                        block.data() + length - kReverseDigestTrailer)) {
      result = kResultDamaged;
      break;
    }
    if (i % kPingPongLine == 0) std::fputs("\n    ", stdout);
    std::fputc('.', stdout);
    std::fflush(stdout);
    u32 replyLength = length;
    const u32 rv = channel(block.data(), &replyLength, static_cast<u32>(block.size()));
    if (rv != 0) {
      result = rv;
    } else if (replyLength != length || ReverseWithDigest(block.data(), length) != CKR_OK ||
               std::memcmp(block.data(), pattern.data(), length - kReverseDigestTrailer) != 0) {
      result = kResultDamaged;
    }
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return result;
}

void TpmRegisterCommand(TpmCommandHandler handler) { g_tpm.store(handler); }

u32 HelperTpmRequest(const char* request, char** reply) {
  if (reply) *reply = nullptr;
  const TpmCommandHandler handler = g_tpm.load();
  if (handler == nullptr) {
    TraceMessage("Helper - Request 'tpm' not available");
    return kPluginNotAvailable;
  }
  return handler(request ? request : "", reply);
}
