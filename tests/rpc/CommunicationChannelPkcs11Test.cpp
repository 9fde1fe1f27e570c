// A PKCS#11 call across a virtual channel: this test's wrapper sends over
// the remote-desktop channel; the channel's client side relays each frame
// to the service host over shared memory and hands the answer back in
// small channel chunks, as the client machine's plug-in does.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "core/Config.h"
#include "faces/WrapperPKCS11.h"
#include "platform/RemoteSession.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/CommunicationWTS.h"
#include "tokens/SoftTokenTestSupport.h"

// Runs one token session through two transports in turn. The wrapper's channel write calls
// Relay::OnWrite, which waits in Transmit for the service host's answer on the memory link and
// then queues that answer as chunks for the wrapper to read. The fixture builds this from the far
// end: settings and token, host process, memory link, channel registration, and last the wrapper's
// configuration. A SharedPrefix that holds the process id leads the host and the relay to the same
// objects.
extern char** environ;

namespace {

constexpr char kPin[] = "1357";
constexpr u32 kRelayChunk = 1000;

// The client machine's side of the channel.
struct Relay {
  CCommunication* server = nullptr;
  std::atomic<u32> frames{0};

  static void OnWrite(void* context, void* channel, const u8* data, u32 length) {
    auto* relay = static_cast<Relay*>(context);
    // Four 0xFF bytes ask for client information. The answer is a row of items, each with a type
    // byte, a length byte and its value; the last item holds 00 00 01 00, low byte first, which is
    // 65536.
    static const u8 kOpening[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<u8> answer;
    if (length == 4 && std::memcmp(data, kOpening, 4) == 0) {
      answer = {0x00, 0x06, 'c', 'l', 'i', 'e', 'n', 't', 0x01, 0x04, 0x00, 0x00, 0x01, 0x00};
    } else {
      ++relay->frames;
      // As large as the limit the link is connected with in SetUp. The size goes into Transmit as
      // the capacity and comes back as the received length.
      answer.resize(0x20000);
      u32 received = static_cast<u32>(answer.size());
      if (!relay->server->Transmit(data, length, answer.data(), &received, 30000)) return;
      answer.resize(received);
    }
    for (size_t at = 0; at < answer.size(); at += kRelayChunk) {
      const size_t n = std::min<size_t>(kRelayChunk, answer.size() - at);
      std::vector<u8> chunk(8 + n);
      // The first word is the length of the whole answer, the same in every chunk; the second
      // carries the last flag just in the chunk that reaches the end. An answer of 2500 bytes
      // leaves as 1000, 1000 and 500, flagged on the third.
      const u32 words[2] = {static_cast<u32>(answer.size()), at + n == answer.size() ? kChannelFlagLast : 0};
      for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 4; ++i) chunk[4 * w + i] = static_cast<u8>(words[w] >> (8 * i));
      }
      std::memcpy(chunk.data() + 8, answer.data() + at, n);
      PlatformRemoteChannelAnswer(channel, chunk.data(), static_cast<u32>(chunk.size()));
    }
  }
};

class ChannelPkcs11Test : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    WriteProfile("SessionKind=rdp\n");
    const std::string prefix = "vemox-vch-" + std::to_string(getpid());
    const std::string settings =
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[Service]\nSharedPrefix=" + prefix + "\n" +
        ServiceHostSettings("PKCS11");
    Write(MainPath(), settings);
    Write(Path("Vemox/vemox.cfg"), settings);
    ClearPathCaches();
    ASSERT_NE(
        RunProgram({VEMOX_MKTOKEN, "--module", VEMOX_LIBRARY, "--pin-min", "4", "--pin-max", "16", "Sent"}),
        "");
    ASSERT_TRUE(server_.Start()) << server_.Output();

    relayText_ = "[Service]\nSharedPrefix=" + prefix + "\n";
    relayConfig_.OpenMemory(relayText_.c_str(), static_cast<u32>(relayText_.size()), true);
    serverLink_.reset(CreateCommunication(&relayConfig_, "mem", "PKCS11", "PKCS11", false, nullptr, nullptr));
    ASSERT_TRUE(serverLink_ && serverLink_->Connect(&relayConfig_, false, 0x20000));
    relay_.server = serverLink_.get();
    registration_ = {Relay::OnWrite, &relay_};
    PlatformRemoteRegisterChannel("P11CH", &registration_);

    clientText_ = "[Service]\nSharedPrefix=" + prefix +
                  "\nActiveClient=4\nAllowLocal=0\n[Service PKCS11]\nConnect=wts current,name=P11CH\n";
    config_.OpenMemory(clientText_.c_str(), static_cast<u32>(clientText_.size()), true);
  }
  void TearDown() override {
    // The channel goes first, so that no write can reach the relay once the link it sends on is
    // gone.
    PlatformRemoteRegisterChannel("P11CH", nullptr);
    serverLink_.reset();
    server_.Stop();
    SoftTokenFixture::TearDown();
  }

  CServiceHostProcess server_{VEMOX_HOST};
  // Both texts stand before the configurations opened over them, and serverLink_ after
  // relayConfig_: members are destroyed in reverse order, so nothing outlives what it was made
  // from.
  std::string relayText_;
  std::string clientText_;
  CConfig relayConfig_;
  CConfig config_;
  std::unique_ptr<CCommunication> serverLink_;
  Relay relay_;
  PlatformChannelPeer registration_{};
};

TEST_F(ChannelPkcs11Test, TokenCallsCrossTheChannel) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.Load(&config_, false, false, false));
  ASSERT_TRUE(wrapper.IsSending());
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  CK_INFO info{};
  ASSERT_EQ(wrapper.C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  CK_ULONG count = 4;
  CK_SLOT_ID slots[4];
  ASSERT_EQ(wrapper.C_GetSlotList(1, slots, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  u8 pin[4];
  std::memcpy(pin, kPin, 4);
  u8 label[33] = "Sent                            ";
  ASSERT_EQ(wrapper.C_InitToken(slots[0], pin, 4, label), CKR_OK);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(wrapper.C_GetTokenInfo(slots[0], &token), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 4), "Sent");
  EXPECT_TRUE(token.flags & CKF_TOKEN_INITIALIZED);
  // Five calls precede this line; a bound of four leaves room for one that needs no frame of its
  // own.
  EXPECT_GE(relay_.frames.load(), 4u);
  wrapper.C_Finalize(nullptr);
  wrapper.Unload();
}

}  // namespace
