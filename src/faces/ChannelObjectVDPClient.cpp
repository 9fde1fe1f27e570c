/*
 * Answers the commands the host delivers to the client end. OnInvoke picks the protocol by channel
 * type: named commands are answered through return values of the incoming message, numbered ones
 * through a separate message that is sent back. Either way EchoPing returns the parameters as they
 * came, or ProcessRemote runs blobs through the dispatcher and appends its output.
 * GetProcessingObjects builds the output buffer and dispatcher on first use and keeps them for
 * later calls; the lock taken in OnInvoke covers both.
 */
#include "faces/ChannelObjectVDPClient.h"

#include <cstring>

#include "core/Config.h"
#include "core/Trace.h"
#include "faces/ManagerVDP.h"
#include "faces/WrapperCombined.h"
#include "faces/WtsAddin.h"

namespace {

constexpr u32 kDefaultCapacity = 65536;
constexpr u32 kNumberedPing = 1;
constexpr u32 kNumberedPingReply = 2;
constexpr u32 kNumberedRemote = 3;
constexpr u32 kNumberedRemoteReply = 4;

}  // namespace

CChannelObjectVDPClient::CChannelObjectVDPClient(CManagerVDP* manager, bool detail)
    : CChannelObjectVDP(manager, detail) {}

CChannelObjectVDPClient::~CChannelObjectVDPClient() = default;

bool CChannelObjectVDPClient::AppendAnswer(void* message, void* answer, const VdpVariant* value) {
  const VdpChannelContextTable& context = GetManager()->ChannelContext();
  if (answer) return context.appendParam && context.appendParam(answer, value);
  return context.appendReturn && context.appendReturn(message, value);
}

void CChannelObjectVDPClient::OnInvoke(void* message) {
  // Held for the whole call, because the single output buffer is written by the dispatcher and
  // read again when the reply is appended.
  std::lock_guard<std::mutex> guard(lock_);
  CManagerVDP* manager = GetManager();
  if (manager->GetChannelType() != kVdpTypeTcpRaw) {
    char name[33];
    ReadNamedCommand(message, name);
    if (std::strcmp(name, "PING") == 0) {
      EchoPing(message, nullptr);
    } else if (std::strcmp(name, "REMOTE") == 0) {
      ProcessRemote(message, nullptr);
    } else {
      TraceMessage("VDP - Unknown command '%s'", name);
    }
    return;
  }
  // On the numbered path the answer exists before the command is read, so from here on it must be
  // either sent or destroyed.
  void* answer = nullptr;
  if (!CreateMessage(&answer)) {
    TraceMessage("VDP - Cannot create channel context to send channel type");
    return;
  }
  const VdpChannelContextTable& context = manager->ChannelContext();
  u32 command = 0;
  // Without getCommand the number stays 0, which matches no known command and ends in the branch
  // that destroys the answer.
  if (context.getCommand) context.getCommand(message, &command);
  u32 replyCommand = 0;
  if (command == kNumberedPing) {
    EchoPing(message, answer);
    replyCommand = kNumberedPingReply;
  } else if (command == kNumberedRemote) {
    ProcessRemote(message, answer);
    replyCommand = kNumberedRemoteReply;
  } else {
    TraceMessage("VDP - Unknown command 0x%.8X", command);
    DestroyMessage(answer);
    return;
  }
  if (!context.setCommand || !context.setCommand(answer, replyCommand) || !Send(answer, true)) {
    TraceMessage("VDP - Invoke message failed");
    DestroyMessage(answer);
  }
}

// Parameters go back in their original order and with their original type. One that cannot be read
// is left out, so the later ones move up: if 1 of 0, 1, 2 fails, the answer holds two values.
void CChannelObjectVDPClient::EchoPing(void* message, void* answer) {
  for (i32 index = 0; index < ParamCount(message); ++index) {
    VdpVariant value{};
    if (!ReadParam(message, index, &value)) continue;
    if (IsDetail()) {
      switch (value.type) {
        case kVdpVariantNumber:
          TraceMessage("VDP - Ping value 0x%.8X", value.number);
          break;
        case kVdpVariantText:
          TraceMessage("VDP - Ping text '%s'", value.text ? value.text : "");
          break;
        case kVdpVariantBlob:
          TraceHex("VDP - Ping data", value.blob.data, value.blob.size);
          break;
        default:
          break;
      }
    }
    AppendAnswer(message, answer, &value);
    ClearValue(&value);
  }
}

bool CChannelObjectVDPClient::GetProcessingObjects(CWrapperCombined** processor, u8** buffer, u32* capacity) {
  if (!buffer_) {
    // The size is settled at the first call; a later change of the manager's limit does not resize
    // the buffer.
    const u32 size = GetManager()->GetMaxTransmit() ? GetManager()->GetMaxTransmit() : kDefaultCapacity;
    buffer_.reset(new (std::nothrow) u8[size]);
    capacity_ = buffer_ ? size : 0;
  }
  if (!buffer_) {
    TraceMessage("VDP - No response buffer available");
    return false;
  }
  if (!processor_) {
    // Held locally until Load succeeds, so a failed load frees the object and the next call tries
    // again.
    auto created = std::unique_ptr<CWrapperCombined>(new (std::nothrow) CWrapperCombined);
    CConfig* config = GetConfig();
    const bool loaded = created && config && created->Load(config, true, false);
    if (config) ReleaseConfig(config);
    if (!loaded) {
      TraceMessage("VDP - Unable to load processing object");
      return false;
    }
    processor_ = std::move(created);
  }
  *processor = processor_.get();
  *buffer = buffer_.get();
  *capacity = capacity_;
  return true;
}

void CChannelObjectVDPClient::ProcessRemote(void* message, void* answer) {
  CWrapperCombined* processor = nullptr;
  u8* buffer = nullptr;
  u32 capacity = 0;
  if (!GetProcessingObjects(&processor, &buffer, &capacity)) {
    TraceMessage("VDP - Data processing objects are missing");
    return;
  }
  const VdpVariantTable& variant = GetManager()->Variant();
  for (i32 index = 0; index < ParamCount(message); ++index) {
    VdpVariant value{};
    if (!ReadParam(message, index, &value)) continue;
    if (value.type != kVdpVariantBlob) {
      TraceMessage("VDP - Unsuppoprted message data parameter at index %u (bad type %u)",
                   static_cast<u32>(index), static_cast<u32>(value.type));
      variant.clear(&value);
      continue;
    }
    if (IsDetail()) TraceChannelBlob("VDP", false, value.blob.data, value.blob.size);
    // In: the room in the buffer; out: the bytes produced. It is set again for each blob, since
    // the previous one may have left a smaller number.
    u32 length = capacity;
    const bool processed = processor->OnReceive(value.blob.data, value.blob.size, buffer, &length);
    // Released before the result is tested, so the failure path needs no release of its own; the
    // output lies in the separate buffer.
    ClearValue(&value);
    if (!processed) {
      TraceMessage("VDP - Data processing failed");
      continue;
    }
    if (IsDetail()) TraceChannelBlob("VDP", true, buffer, length);
    VdpVariant reply{};
    variant.init(&reply);
    if (!variant.setBlob(&reply, length, buffer) || !AppendAnswer(message, answer, &reply))
      TraceMessage("VDP - Failed to append response");
    variant.clear(&reply);
  }
}
