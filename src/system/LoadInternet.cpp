// The wininet loader.
#include "system/LoadInternet.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/StringUtil.h"
#include "system/LoadWideText.h"

namespace {

// These sixteen names pair by position with the pointers in table_ and with the flags in
// kMandatory, so an added function changes all three.
constexpr const char* kNames[] = {
    "FtpCreateDirectoryW", "FtpGetFileSize",   "FtpOpenFileW",       "HttpEndRequestW",
    "HttpOpenRequestW",    "HttpQueryInfoW",   "HttpSendRequestW",   "HttpSendRequestExW",
    "InternetCloseHandle", "InternetConnectW", "InternetErrorDlg",   "InternetGetLastResponseInfoW",
    "InternetOpenW",       "InternetReadFile", "InternetSetOptionW", "InternetWriteFile"};
constexpr bool kMandatory[] = {true, true, true, true, true, true, true, true,
                               true, true, true, true, true, true, true, true};

}  // namespace

// Only a loader for the standard name, compared without regard to case, enters the registry; one
// built for another library stays private to its owner. A null name means the standard one. If the
// copy of the name fails, library_ is null, nothing is registered and Resolve answers false.
CLoadWinInet::CLoadWinInet(const char* library)
    : library_(StrDuplicate(library ? library : kWinInetLibraryName)) {
  if (library_ && StrCompareNoCase(library_, kWinInetLibraryName) == 0) {
    LoadRegister(this, kWinInetLibraryName, true);
    registered_ = true;
  }
}

CLoadWinInet::~CLoadWinInet() {
  // Mirrors the constructor: a loader for another library was not registered and has nothing to
  // take back.
  if (registered_) LoadUnregister(this);
  CLoadWinInet::Unload();
  std::free(library_);
}

bool CLoadWinInet::Resolve() { return library_ && ResolveTable(library_, kNames, &table_, kMandatory); }

void CLoadWinInet::Unload() { UnloadTable(&table_); }

i32 CLoadWinInet::FtpCreateDirectoryW(InternetHandle connection, const char* directory) {
  // The converted text lives in this local object and so outlasts the call below. A failed
  // conversion returns before the library is touched.
  CLoadWideText name(directory);
  if (!name.Ok()) return 0;
  return Call(table_.FtpCreateDirectoryW, i32{0}, connection, name.Get());
}

// The size comes in two halves: the low 32 bits are returned and the high 32 bits go to *sizeHigh.
// A file of 5 GiB gives 1073741824 with *sizeHigh set to 1.
u32 CLoadWinInet::FtpGetFileSize(InternetHandle file, u32* sizeHigh) {
  return Call(table_.FtpGetFileSize, u32{0}, file, sizeHigh);
}

InternetHandle CLoadWinInet::FtpOpenFileW(InternetHandle connection, const char* fileName, u32 access,
                                          u32 flags, uintptr_t context) {
  CLoadWideText name(fileName);
  if (!name.Ok()) return nullptr;
  return Call(table_.FtpOpenFileW, InternetHandle{nullptr}, connection, name.Get(), access, flags, context);
}

// Closes the sequence begun by HttpSendRequestExW, after the body has been sent with
// InternetWriteFile.
i32 CLoadWinInet::HttpEndRequestW(InternetHandle request, void* buffersOut, u32 flags, uintptr_t context) {
  return Call(table_.HttpEndRequestW, i32{0}, request, buffersOut, flags, context);
}

InternetHandle CLoadWinInet::HttpOpenRequestW(InternetHandle connection, const char* verb,
                                              const char* objectName, const char* version,
                                              const char* referrer, const char* const* acceptTypes, u32 flags,
                                              uintptr_t context) {
  CLoadWideText wideVerb(verb);
  CLoadWideText wideObject(objectName);
  CLoadWideText wideVersion(version);
  CLoadWideText wideReferrer(referrer);
  if (!wideVerb.Ok() || !wideObject.Ok() || !wideVersion.Ok() || !wideReferrer.Ok()) return nullptr;
  try {
    // The list is copied with its end marker.
    std::vector<char16_t*> types;
    bool converted = true;
    for (const char* const* t = acceptTypes; t && *t && converted; ++t) {
      char16_t* wide = nullptr;
      converted = CLoad::ToWide(*t, &wide);
      if (converted) types.push_back(wide);
    }
    types.push_back(nullptr);
    InternetHandle handle = nullptr;
    if (converted) {
      // A null list is passed on as null and not as an empty list, although types then holds the
      // marker. The address is taken after the last push_back, because growth can move the
      // elements.
      const char16_t** list = acceptTypes ? const_cast<const char16_t**>(types.data()) : nullptr;
      handle = Call(table_.HttpOpenRequestW, InternetHandle{nullptr}, connection, wideVerb.Get(),
                    wideObject.Get(), wideVersion.Get(), wideReferrer.Get(), list, flags, context);
    }
    // Frees the entries after the call has returned, and also those gathered before a failed
    // conversion. The end marker is null and does no harm here.
    for (char16_t* t : types) std::free(t);
    return handle;
  } catch (...) {
    return nullptr;
  }
}

i32 CLoadWinInet::HttpQueryInfoW(InternetHandle request, u32 infoLevel, void* buffer, u32* bufferLength,
                                 u32* index) {
  return Call(table_.HttpQueryInfoW, i32{0}, request, infoLevel, buffer, bufferLength, index);
}

i32 CLoadWinInet::HttpSendRequestW(InternetHandle request, const char* headers, u32 headersLength,
                                   void* optional, u32 optionalLength) {
  CLoadWideText wideHeaders(headers);
  if (!wideHeaders.Ok()) return 0;
  // The caller's length does not fit the converted text, which counts in UTF-16 units: "X: é" has
  // 5 bytes in UTF-8 but 4 units. Given headers are therefore read up to their terminator and
  // headersLength is ignored; it is passed on only when headers is null.
  u32 length = headers ? wideHeaders.Units() : headersLength;
  return Call(table_.HttpSendRequestW, i32{0}, request, wideHeaders.Get(), length, optional, optionalLength);
}

// The buffer structures are not converted, so header text inside them must already be UTF-16.
i32 CLoadWinInet::HttpSendRequestExW(InternetHandle request, void* buffersIn, void* buffersOut, u32 flags,
                                     uintptr_t context) {
  return Call(table_.HttpSendRequestExW, i32{0}, request, buffersIn, buffersOut, flags, context);
}

i32 CLoadWinInet::InternetCloseHandle(InternetHandle handle) {
  return Call(table_.InternetCloseHandle, i32{0}, handle);
}

InternetHandle CLoadWinInet::InternetConnectW(InternetHandle internet, const char* server, u16 port,
                                              const char* userName, const char* password, u32 service,
                                              u32 flags, uintptr_t context) {
  CLoadWideText wideServer(server);
  CLoadWideText wideUser(userName);
  CLoadWideText widePassword(password, true);
  if (!wideServer.Ok() || !wideUser.Ok() || !widePassword.Ok()) return nullptr;
  return Call(table_.InternetConnectW, InternetHandle{nullptr}, internet, wideServer.Get(), port,
              wideUser.Get(), widePassword.Get(), service, flags, context);
}

u32 CLoadWinInet::InternetErrorDlg(void* window, InternetHandle request, u32 error, u32 flags, void** data) {
  // The fallback is the caller's own error and not 0, since 0 would mean that the problem was
  // solved. With the library unavailable, 12045 comes back as 12045.
  return Call(table_.InternetErrorDlg, error, window, request, error, flags, data);
}

// Fetches the answer as UTF-16 and hands it out as UTF-8. On entry *length is the buffer size in
// bytes; on success it becomes the text length without the terminator. On failure the buffer and
// *length stay as they were, so no needed size is reported.
i32 CLoadWinInet::InternetGetLastResponseInfoW(u32* error, char* buffer, u32* length) {
  if (!buffer || !length || *length == 0) return 0;
  u32 n = *length;
  // One unit more than offered, so that the answer is always terminated.
  auto* wide = static_cast<char16_t*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char16_t)));
  if (!wide) return 0;
  // Offers only n of the n + 1 units, so the last one keeps the zero from calloc.
  u32 units = n;
  i32 ok = Call(table_.InternetGetLastResponseInfoW, i32{0}, error, wide, &units);
  i32 result = 0;
  char* text = nullptr;
  if (ok && CLoad::ToText(wide, &text)) {
    u32 bytes = StrLength(text);
    // Strictly less, to leave room for the terminator: with n = 16 a text of 15 bytes fits and one
    // of 16 does not. Ten times "é" fits as 10 units but fails here with its 20 bytes.
    if (bytes < n) {
      std::memcpy(buffer, text, bytes + 1);
      *length = bytes;
      result = 1;
    }
  }
  std::free(text);
  std::free(wide);
  return result;
}

// The returned handle is the root for InternetConnectW, whose handle in turn serves the FTP and
// HTTP methods. Each is closed with InternetCloseHandle.
InternetHandle CLoadWinInet::InternetOpenW(const char* agent, u32 accessType, const char* proxy,
                                           const char* proxyBypass, u32 flags) {
  CLoadWideText wideAgent(agent);
  CLoadWideText wideProxy(proxy);
  CLoadWideText wideBypass(proxyBypass);
  if (!wideAgent.Ok() || !wideProxy.Ok() || !wideBypass.Ok()) return nullptr;
  return Call(table_.InternetOpenW, InternetHandle{nullptr}, wideAgent.Get(), accessType, wideProxy.Get(),
              wideBypass.Get(), flags);
}

// The end of the data is a success with *read at 0, so a reading loop has to test both the result
// and the count.
i32 CLoadWinInet::InternetReadFile(InternetHandle file, void* buffer, u32 toRead, u32* read) {
  return Call(table_.InternetReadFile, i32{0}, file, buffer, toRead, read);
}

// The buffer goes through as it is; an option that takes text needs it in UTF-16 already.
i32 CLoadWinInet::InternetSetOptionW(InternetHandle internet, u32 option, void* buffer, u32 bufferLength) {
  return Call(table_.InternetSetOptionW, i32{0}, internet, option, buffer, bufferLength);
}

i32 CLoadWinInet::InternetWriteFile(InternetHandle file, const void* buffer, u32 toWrite, u32* written) {
  return Call(table_.InternetWriteFile, i32{0}, file, buffer, toWrite, written);
}

CLoadWinInet& LoadWinInet() {
  static CLoadWinInet loader;
  return loader;
}
