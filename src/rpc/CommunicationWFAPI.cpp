#include "rpc/CommunicationWFAPI.h"

#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/LoadWFAPI.h"

namespace {

constexpr const char* kSection = "Service";
constexpr u32 kTextSize = 256;

// The option's value, else the fallback.
void OptionText(const char* command, const char* option, const char* fallback, char* buffer, u32 size) {
  if (!HelperGetOption(command, option, buffer, size)) StrCopyN(buffer, fallback, size - 1);
}

u32 OptionNumber(const char* command, const char* option, u32 fallback) {
  u32 value = 0;
  return HelperGetOptionNumber(command, option, &value) && value != 0xFFFFFFFFu ? value : fallback;
}

}  // namespace

CCommunicationWFAPI::CCommunicationWFAPI(const char* name, const char* arguments, bool trace)
    : CCommunicationWTS(name, arguments, trace) {
  typeName_ = "WFAPI";
}

CCommunicationWFAPI::~CCommunicationWFAPI() { Close(); }

bool CCommunicationWFAPI::DefaultChannelName(CConfig* config, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  char text[kChannelNameSize] = {};
  if (config && config->GetStringCopy(kSection, "ChannelName", text, sizeof text, nullptr) && *text) {
    text[std::strcspn(text, ";")] = 0;
  }
  if (!*text) StrCopyN(text, ContextText(&ProcessContext::key), sizeof text - 1);
  text[kWfapiChannelNameLimit] = 0;
  if (std::strlen(text) >= size) return false;
  StrCopyN(buffer, text, size - 1);
  return *buffer != 0;
}

void* CCommunicationWFAPI::OpenChannel(u32 session, const char* channelName, u32 flags) {
  if (flags != 0) return nullptr;
  char name[kChannelNameSize];
  StrCopyN(name, channelName ? channelName : "", sizeof name - 1);
  return LoadWFAPI().WFVirtualChannelOpen(nullptr, session, name);
}

bool CCommunicationWFAPI::CloseChannelHandle(void* handle) {
  return IsHandleValid(handle) && LoadWFAPI().WFVirtualChannelClose(handle) != 0;
}

bool CCommunicationWFAPI::WriteChannel(void* handle, const u8* bytes, u32 length, u32* written) {
  if (written) *written = 0;
  return IsHandleValid(handle) && LoadWFAPI().WFVirtualChannelWrite(handle, bytes, length, written) != 0;
}

bool CCommunicationWFAPI::ReadChannel(void* handle, u32 timeout, u8* buffer, u32 size, u32* read) {
  if (read) *read = 0;
  return IsHandleValid(handle) && LoadWFAPI().WFVirtualChannelRead(handle, timeout, buffer, size, read) != 0;
}

u32 CCommunicationWFAPI::SendMessage(const char* command) {
  const char* arguments = arguments_ ? arguments_ : "";
  if (std::strlen(arguments) >= kTextSize) return 0;
  char expanded[kTextSize];
  StrCopyN(expanded, arguments, sizeof expanded - 1);
  if (!ExpandVariables(expanded, sizeof expanded)) return 0;
  expanded[std::strcspn(expanded, ",")] = 0;
  char* selector = expanded;
  while (*selector == ' ') ++selector;
  for (size_t n = std::strlen(selector); n && selector[n - 1] == ' '; --n) selector[n - 1] = 0;

  char message[kTextSize];
  if (!command || !HelperGetOption(command, "-message", message, sizeof message)) {
    return Connect(nullptr, false, GetMaxTransmitSize(false)) ? 1 : 0;
  }
  u32 session = 0;
  if (!SelectSession(selector, &session)) return 0;
  char title[kTextSize];
  OptionText(command, "-title", ContextText(&ProcessContext::productName), title, sizeof title);
  const u32 style = OptionNumber(command, "-style", kWfapiDefaultStyle);
  const u32 timeout = OptionNumber(command, "-timeout", 0);

  char16_t* wideTitle = nullptr;
  char16_t* wideMessage = nullptr;
  const u32 titleLength = Utf8ToWide(title, &wideTitle);
  const u32 messageLength = Utf8ToWide(message, &wideMessage);
  u32 answer = 0;
  const bool ok = wideTitle && wideMessage &&
                  LoadWFAPI().WFSendMessageW(nullptr, session, wideTitle, titleLength * 2, wideMessage,
                                             messageLength * 2, style, timeout, &answer, timeout != 0) != 0;
  std::free(wideTitle);
  std::free(wideMessage);
  if (!ok) {
    TraceMessage("CommunicationWFAPI - Send message failed");
    return 0;
  }
  TraceMessage("CommunicationWFAPI - Send message success (%u)", answer);
  return answer;
}
