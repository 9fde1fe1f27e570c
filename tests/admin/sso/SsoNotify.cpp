// An outside single-sign-on product's notification library for the tests:
// each call appends what it was handed to the file that VEMOX_SSO_RECORD
// names, the logon record's counted UTF-16 texts read back as UTF-8 by its
// own decoder, so that the layout is checked from the outside. The answer
// code is VEMOX_SSO_ANSWER (decimal), 0 by default.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct CountedText {
  uint16_t length;
  uint16_t maximumLength;
  const char16_t* buffer;
};

struct InteractiveLogon {
  uint32_t messageType;
  CountedText domain;
  CountedText user;
  CountedText password;
};

static_assert(sizeof(InteractiveLogon) == 56, "the 64-bit interactive logon layout");

void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// "name=text" and "name.length=L/M", or "name=<bad ...>" when the counted
// text is not well formed.
std::string Field(const char* name, const CountedText& text) {
  std::string line = std::string(name) + ".length=" + std::to_string(text.length) + "/" +
                     std::to_string(text.maximumLength) + "\n" + name + "=";
  if (text.length % 2 || (text.length && !text.buffer)) return line + "<bad counts>\n";
  const size_t units = text.length / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = text.buffer[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text.buffer[i + 1] >= 0xDC00 &&
        text.buffer[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text.buffer[++i] - 0xDC00);
    AppendUtf8(&line, c);
  }
  return line + "\n";
}

uint32_t Record(const std::string& text) {
  if (const char* path = std::getenv("VEMOX_SSO_RECORD")) {
    if (FILE* file = std::fopen(path, "a")) {
      std::fputs(text.c_str(), file);
      std::fclose(file);
    }
  }
  const char* answer = std::getenv("VEMOX_SSO_ANSWER");
  return answer ? static_cast<uint32_t>(std::strtoul(answer, nullptr, 10)) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t SsoNotifyLogon(const InteractiveLogon* record,
                                                                          uint32_t shutdown, uint32_t launch,
                                                                          uint32_t timeout) {
  std::string text = "call=logon\n";
  if (!record) return Record(text + "record=null\n");
  text += "type=" + std::to_string(record->messageType) + "\n";
  text += Field("domain", record->domain) + Field("user", record->user) + Field("password", record->password);
  text += "shutdown=" + std::to_string(shutdown) + "\nlaunch=" + std::to_string(launch) +
          "\ntimeout=" + std::to_string(timeout) + "\n";
  return Record(text);
}

extern "C" __attribute__((visibility("default"))) uint32_t SsoNotifyLogoff(uint32_t shutdown,
                                                                           uint32_t timeout) {
  return Record("call=logoff\nshutdown=" + std::to_string(shutdown) + "\ntimeout=" + std::to_string(timeout) +
                "\n");
}
