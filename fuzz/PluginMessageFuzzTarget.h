// The parsers of native messaging and of XML settings files: the input is
// run as one message through the command grammar (wrappers, B64/HEX
// encodings, commands) against an echoing plug-in object, as frames through
// the file loop, through the dump mask, and as an XML document edited by
// the key/value editor. A broken invariant traps, both under libFuzzer and
// in the corpus replay of the normal test run.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "core/PluginMessage.h"
#include "core/XmlKeyValue.h"

namespace fuzz {

inline void PluginRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline char g_pluginObject;

inline const PluginEntries kEchoPlugin = {
    [] { return static_cast<void*>(&g_pluginObject); },
    [](void*) {},
    [](void*, const char* name) -> char* { return std::strlen(name) % 2 ? strdup(name) : nullptr; },
    [](void*, const char*, const char*) { return true; },
    [](void*, const char* name, const char* index) -> char* {
      return std::strtoul(index, nullptr, 10) < std::strlen(name) ? strdup(index) : nullptr;
    },
    [](void*, const char* name) -> u32 { return static_cast<u32>(std::strlen(name)); },
};

inline void PluginMessageFuzzOne(const uint8_t* data, size_t size, Random& random) {
  PluginRegisterEntries(&kEchoPlugin);
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  char* reply = nullptr;
  if (PluginProcessMessage(&g_pluginObject, text.data(), &reply)) {
    PluginRequire(reply != nullptr);
  } else {
    PluginRequire(reply == nullptr);
  }
  std::free(reply);

  char* masked = PluginMaskMessage(reinterpret_cast<const char*>(data), static_cast<u32>(size));
  std::free(masked);

  // The same bytes as a frame stream; the output never exceeds what the
  // loop could have answered.
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size ? size : 1, "rb");
  std::vector<char> output(size * 4 + 4096);
  FILE* out = fmemopen(output.data(), output.size(), "wb");
  if (in && out) PluginMessageLoop(in, out, random.Coin(), false);
  if (out) std::fclose(out);
  if (in) std::fclose(in);
  PluginRegisterEntries(nullptr);

  // An XML document with the editor's searches and a replacement, in the
  // state root where one is given (fuzz/run-fuzz.sh keeps it in memory: a
  // file cut short on a disk is flushed on every close).
  static std::string path = [] {
    const char* root = std::getenv("VEMOX_ROOT");
    std::string pattern = std::string(root && root[0] ? root : "/tmp") + "/vemox-fuzz-xml-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    return pattern;
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  CXmlKeyValue xml;
  if (xml.Open(path.c_str(), true, random.Coin())) {
    u32 start = 0;
    u32 length = 0;
    const char* document = xml.Document();
    const u32 total = document ? static_cast<u32>(std::strlen(document)) : 0;
    if (xml.FindElement("a", &start, &length, random.Coin())) PluginRequire(start <= total && length <= total - start);
    xml.SetValue("a", "k", "value");
    xml.ReplaceAll("  ", " ");
    xml.Close(random.Coin());
  }
}

}  // namespace fuzz
