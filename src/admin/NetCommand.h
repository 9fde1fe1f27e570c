// "-net": downloads, uploads and posts over HTTP(S) and FTP(S) through the
// wininet loader, and the recording TCP relay ("sniffer") of the remote
// calls. Outcomes are the result and the trace lines; nothing is printed.
// Linking this module registers it.
#pragma once

#include "core/Types.h"

// A parsed address: service 1 (FTP) or 3 (HTTP), the request flags of
// its scheme, host, port and the object path without its leading '/'.
struct NetUrl {
  u32 service = 0;
  u32 requestFlags = 0;
  bool secure = false;
  u16 port = 0;
  char host[256] = {};
  char object[2048] = {};
};

// False for any other scheme or a part that does not fit.
bool NetParseUrl(const char* url, NetUrl* out);

// The text after "-net "; true on success.
bool NetCommand(const char* text);

// The steps of the commands, for tests: each answers 0 or the error.
u32 NetDownload(const char* url, const char* file, const char* user, const char* password,
                const char* certificate, bool passive);
u32 NetUpload(const char* url, const char* file, const char* user, const char* password,
              const char* certificate, bool passive);
u32 NetPost(const char* url, const char* headers, const u8* body, u32 length);
