// vemox-service-server: the serving process of the trace serializer tests
// (the service host has no Trace component yet), and the clients of the
// cache and trace services that talk to them from other processes (also as
// another user).
//   vemox-service-server trace <connection> <prefix> <trace file> [MaxSize]
//       listen; print "ready"; end when the input closes
//   vemox-service-server client <uid> <connection> <prefix> <command> [arguments]
//       runs as that user id (when it differs) one cache command:
//       set <name> <value> | get <name> | list <prefix> <suffix> | clear <name> <flags>
//       | action <verb> <text> | text-insert <key> <record> | text-find <key> [names]
//       | text-clear; prints "result <n>" and what it read
//   vemox-service-server write <connection> <prefix> <tag> <n>
//       sends n trace lines "<tag> <i>" to the trace service
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/SerializeCache.h"
#include "rpc/SerializeTrace.h"

namespace {

std::string Settings(const char* prefix, const std::string& more) {
  return std::string("[Service]\nSharedPrefix=") + prefix + "\nMaxTransmitTime=3000\n" + more;
}

void WaitForInput() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

int ServeTrace(const char* connection, const char* prefix, const char* path, const char* maxSize) {
  std::string more = "[Service Trace]\nFlushTimeout=20\n";
  if (maxSize) more += std::string("[Trace]\nMaxSize=") + maxSize + "\n";
  const std::string text = Settings(prefix, more);
  CConfig config;
  config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  CSerializeTrace server;
  server.SetSendName(connection);
  if (!server.Listen(&config, nullptr, path, false)) {
    std::fprintf(stderr, "vemox-service-server: cannot listen\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  WaitForInput();
  server.Unload();
  return 0;
}

bool BecomeUser(u32 uid) {
  if (geteuid() == uid) return true;
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

int CacheClient(int argc, char** argv) {
  const u32 uid = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
  if (!BecomeUser(uid)) {
    std::fprintf(stderr, "vemox-service-server: cannot become user %u\n", uid);
    return 3;
  }
  ContextEnsure(false);
  const std::string text = Settings(argv[4], "");
  CConfig config;
  config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  CSerializeCache client;
  client.SetSendName(argv[3]);
  if (!client.Initialize(&config, false, false)) {
    std::fprintf(stderr, "vemox-service-server: cannot connect\n");
    return 1;
  }
  const std::string command = argv[5];
  const char* a = argc > 6 ? argv[6] : "";
  const char* b = argc > 7 ? argv[7] : "";
  u32 result = 0;
  if (command == "set") {
    result = client.SetValue(a, reinterpret_cast<const u8*>(b), static_cast<u32>(std::strlen(b)), nullptr);
    std::printf("result %u\n", result);
  } else if (command == "get") {
    u8* value = nullptr;
    u32 length = 0;
    result = client.GetValue(a, &value, &length);
    std::printf("result %u\nvalue %u '%s'\n", result, length, value ? reinterpret_cast<char*>(value) : "");
    std::free(value);
  } else if (command == "list") {
    char* list = nullptr;
    result = client.GetNameList(a[0] ? a : nullptr, b[0] ? b : nullptr, &list);
    std::printf("result %u\nlist '%s'\n", result, list ? list : "(none)");
    std::free(list);
  } else if (command == "clear") {
    result = client.ClearValue(a, static_cast<u32>(std::strtoul(b, nullptr, 0)));
    std::printf("result %u\n", result);
  } else if (command == "action") {
    char* reply = nullptr;
    result = client.Action(a, b, &reply);
    std::printf("result %u\nreply '%s'\n", result, reply ? reply : "(none)");
    std::free(reply);
  } else if (command == "text-insert") {
    result = client.TextInsert(static_cast<u32>(std::strtoul(a, nullptr, 0)), b);
    std::printf("result %u\n", result);
  } else if (command == "text-find") {
    char* record = nullptr;
    result = client.TextFind(static_cast<u32>(std::strtoul(a, nullptr, 0)), 0, b[0] ? b : nullptr, &record);
    std::printf("result %u\nrecord '%s'\n", result, record ? record : "(none)");
    std::free(record);
  } else if (command == "text-clear") {
    result = client.TextClear();
    std::printf("result %u\n", result);
  } else {
    return 2;
  }
  std::fflush(stdout);
  client.Unload();
  return 0;
}

int TraceWriter(const char* connection, const char* prefix, const char* tag, int count) {
  const std::string text = Settings(prefix, "");
  CConfig config;
  config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  CSerializeTrace client;
  client.SetSendName(connection);
  if (!client.Initialize(&config, false, false)) return 1;
  for (int i = 0; i < count; ++i) {
    const std::string line = std::string("12345678 12:00:00.000 ") + tag + " " + std::to_string(i) + "\n";
    if (client.TraceWrite(line.c_str()) != 0) return 1;
  }
  std::printf("ok %d\n", count);
  client.Unload();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  if (mode == "client") return argc >= 6 ? CacheClient(argc, argv) : 2;
  ContextEnsure(false);
  if (mode == "trace" && argc >= 5)
    return ServeTrace(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : nullptr);
  if (mode == "write" && argc >= 6) return TraceWriter(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  return 2;
}
