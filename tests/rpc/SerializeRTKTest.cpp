// The remote-token calls over protected frames: a client in this process, a
// serving object running them on the test library's function table or on a
// local object, the Read cache and the missing and oversized items.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/SerializeProtection.h"
#include "rpc/SerializeRTK.h"
#include "system/OsModule.h"

namespace {

using Bytes = std::vector<u8>;

// The top byte is widened to u32 before its shift, because a byte of 0x80 or more shifted left by
// 24 does not fit a signed int. The bytes FF FF FF 80 give 0x80FFFFFF.
u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// The test library's table, loaded once.
const RtkFunctionList* LibraryTable() {
  // The initialiser runs on the first call and its outcome is kept, a failure included: a null
  // table stays null for the whole process. The list itself is static too, so the returned pointer
  // stays valid after the lambda ends.
  static const RtkFunctionList* table = [] {
    static RtkFunctionList list{};
    list.size = kRtkFunctionListSize;
    OsHandle module = OsLoadLibrary(VEMOX_TEST_RTK);
    auto get = module ? reinterpret_cast<RtkGetFunctionList>(OsGetProcAddress(module, "R_GetFunctionList"))
                      : nullptr;
    // A missing module, a missing export and a refusing library all end as null here, which the
    // fixture's SetUp turns into a test failure.
    return get && get(&list) ? &list : nullptr;
  }();
  return table;
}

// The stand-in for the process's remote-token wrapper.
class CLocalToken : public CRemoteTokenOperations {
 public:
  CK_RV Connect() override { return CKR_OK; }
  CK_RV Disconnect() override { return CKR_OK; }
  // Hands back a value without a text, so that a null text has to cross the frames as null.
  CK_RV Update(u32* value, char** text) override {
    *value = 7;
    *text = nullptr;
    return CKR_OK;
  }
  // The text is allocated with strdup, so it belongs to the receiver and is released with free. A
  // null name yields "local " alone.
  CK_RV Read(const char* name, char** text) override {
    *text = strdup((std::string("local ") + (name ? name : "")).c_str());
    return CKR_OK;
  }
  CK_RV Open(u32, const char*, u32* handle) override {
    *handle = 99;
    return CKR_OK;
  }
  CK_RV Close(u32, u32* value) override {
    *value = 0;
    return CKR_OK;
  }
  CK_RV Status(u32, u32* value, CK_BBOOL* flag) override {
    *value = 1;
    *flag = 1;
    return CKR_OK;
  }
  // The length is left as it came in, so the whole room is claimed as the result. Since the room
  // is also written to its end, a serving side that announced more than it owns would be overrun
  // here.
  CK_RV Sign(const char*, CK_MECHANISM*, const u8*, u32, u8* output, u32* outputLength) override {
    // Fills the room the serving side gives it.
    sawRoom = *outputLength;
    std::memset(output, 0xAB, *outputLength);
    return CKR_OK;
  }
  // Nothing is written to the output. The length alone, one more than the room, has to make the
  // call fail.
  CK_RV Decrypt(const char*, CK_MECHANISM*, const u8*, u32, u8*, u32* outputLength) override {
    // Claims more than the room it was given.
    *outputLength = kRtkOutputSize + 1;
    return CKR_OK;
  }
  CK_RV DeriveKey(const char*, CK_MECHANISM*, u8*, u32* outputLength) override {
    *outputLength = 0;
    return CKR_OK;
  }
  u32 sawRoom = 0;
};

// Serves like the real class until dropFlag is set, and then sends an incomplete Status reply,
// which the real ServeStatus is not expected to produce.
class CRtkServer : public CSerializeRTK {
 public:
  // The items area holds the request on entry and the reply on return. replyLength comes in as the
  // capacity and goes out as the bytes used, so the capacity must be saved before it is zeroed.
  CK_RV ServeStatus(u8* items, u32 length, u32* replyLength) override {
    if (!dropFlag) return CSerializeRTK::ServeStatus(items, length, replyLength);
    // The value alone, without its flag.
    const u32 capacity = *replyLength;
    *replyLength = 0;
    return PutU32Tag3(5, items, replyLength, capacity) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  bool dropFlag = false;
};

// Replaces the transport step with a direct call into the server. Counting and keeping the frames
// lets a test tell a cached answer from a remote one and look at the bytes that went over.
class CRtkClient : public CSerializeRTK {
 public:
  // The server is borrowed, not owned, and must outlive each call made through this client.
  explicit CRtkClient(CSerialize* server) : server_(server) {}
  u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32) override {
    ++sent;
    frames.emplace_back(frame, frame + length);
    u32 received = *replyLength;
    // A reply shorter than its head is treated as a failed transmission. Without that check the
    // subtraction below would wrap around to a huge length.
    if (!server_->OnReceive(frame, length, reply, &received) || received < kReplyHeadSize) {
      *replyLength = 0;
      return kSerializeFailed;
    }
    // The result must be read before the items are moved down, because the move overwrites the
    // head. The two ranges can overlap, hence memmove and not memcpy.
    const u32 result = Le32(reply + 4);
    std::memmove(reply, reply + kReplyHeadSize, received - kReplyHeadSize);
    *replyLength = received - kReplyHeadSize;
    return result;
  }
  // Includes the Hello sent by Start, so tests compare differences and not totals.
  u32 sent = 0;
  std::vector<Bytes> frames;

 private:
  CSerialize* server_;
};

class SerializeRTKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_NE(LibraryTable(), nullptr);
    // Both sides are initialised from this one configuration, so client and server are given the
    // same algorithm setting.
    const std::string text = "[Service RTK]\nProtectAlgorithm=secp256r1,aes-128-cbc\n";
    config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  }
  void TearDown() override {
    // The client goes first because it holds a plain pointer to the server.
    client_.reset();
    server_.reset();
  }
  // A server on the library's table, the local object or neither.
  void Start(const RtkFunctionList* table, CRemoteTokenOperations* local) {
    // A test may call Start again. Both objects are then replaced, so pointers taken from the
    // earlier pair must not be used afterwards.
    server_ = std::make_unique<CRtkServer>();
    ASSERT_TRUE(server_->InitializeWithTable(&config_, true, true, table));
    // The local object stays the test's own; it has to live as long as calls can reach this
    // server.
    if (local) server_->SetLocalWrapper(local);
    client_ = std::make_unique<CRtkClient>(server_.get());
    ASSERT_TRUE(client_->Initialize(&config_, false, true));
    // The Hello has to come before the first call. The key checked after it shows that protection
    // is really in place, so the tests do not pass by talking in the clear.
    ASSERT_EQ(client_->SendHello(), CKR_OK);
    ASSERT_NE(client_->GetProtection()->Own()->key, nullptr);
  }

  CConfig config_;
  std::unique_ptr<CRtkServer> server_;
  std::unique_ptr<CRtkClient> client_;
};

TEST_F(SerializeRTKTest, TheTenCallsCrossToTheLibraryAndBack) {
  Start(LibraryTable(), nullptr);
  EXPECT_STREQ(client_->GetComponentName(), "RTK");
  EXPECT_EQ(client_->GetCallIdBase(), 0x800u);
  ASSERT_EQ(client_->Connect(), CKR_OK);

  // The value travels both ways: 41 goes out, the library's 42 comes back, and the text is built
  // from the number that was sent.
  u32 value = 41;
  char* text = nullptr;
  ASSERT_EQ(client_->Update(&value, &text), CKR_OK);
  EXPECT_EQ(value, 42u);
  EXPECT_STREQ(text, "update 41");
  std::free(text);

  text = nullptr;
  ASSERT_EQ(client_->Read("Label", &text), CKR_OK);
  EXPECT_STREQ(text, "Test Token");
  std::free(text);

  u32 handle = 0;
  ASSERT_EQ(client_->Open(3, "key1", &handle), CKR_OK);
  // The library's answers are simple functions of the input, so a mixed-up argument shows at once.
  // Slot 3 with "key1" gives 0x103, and Status answers the handle plus one, 0x104.
  EXPECT_EQ(handle, 0x103u);
  CK_BBOOL flag = 0;
  ASSERT_EQ(client_->Status(handle, &value, &flag), CKR_OK);
  EXPECT_EQ(value, 0x104u);
  EXPECT_EQ(flag, 1);

  CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
  const u8 data[] = {1, 2, 3, 4, 5};
  u8 out[600] = {};
  u32 outLength = sizeof out;
  ASSERT_EQ(client_->Sign("key1", &mechanism, data, sizeof data, out, &outLength), CKR_OK);
  // The test signature is the data reversed, followed by the low byte of the mechanism type. This
  // proves that data, length and mechanism all arrived.
  EXPECT_EQ(Bytes(out, out + outLength), (Bytes{5, 4, 3, 2, 1, static_cast<u8>(CKM_ECDSA)}));

  outLength = sizeof out;
  ASSERT_EQ(client_->Decrypt("key1", &mechanism, data, sizeof data, out, &outLength), CKR_OK);
  EXPECT_EQ(Bytes(out, out + outLength), (Bytes{1 ^ 0x5A, 2 ^ 0x5A, 3 ^ 0x5A, 4 ^ 0x5A, 5 ^ 0x5A}));

  u8 parameter[] = {0x10};
  // A mechanism whose parameter crosses as bytes.
  CK_MECHANISM derive{0x80000001u, parameter, sizeof parameter};
  // Here the length is an input as well: it asks for 20 bytes. They count up from the parameter
  // byte, from 0x10 to 0x23, so the last one checks both the parameter and the length.
  outLength = 20;
  ASSERT_EQ(client_->DeriveKey("key1", &derive, out, &outLength), CKR_OK);
  ASSERT_EQ(outLength, 20u);
  EXPECT_EQ(out[0], 0x10);
  EXPECT_EQ(out[19], 0x10 + 19);

  ASSERT_EQ(client_->Close(handle, &value), CKR_OK);
  EXPECT_EQ(value, 0x103u ^ 0xFFFFu);
  ASSERT_EQ(client_->Disconnect(), CKR_OK);
  // Once disconnected the library refuses updates.
  EXPECT_EQ(client_->Update(&value, &text), CKR_DEVICE_REMOVED);

  // Every call after the Hello travelled protected: the key name never
  // shows in a frame.
  const u8 name[] = {'k', 'e', 'y', '1'};
  // Frame 0 is the Hello from Start and is left out. A search that returns the end iterator found
  // no match.
  for (size_t i = 1; i < client_->frames.size(); ++i)
    EXPECT_EQ(std::search(client_->frames[i].begin(), client_->frames[i].end(), name, name + 4),
              client_->frames[i].end());
}

TEST_F(SerializeRTKTest, ReadsAreCachedWithoutRegardToCaseUntilTheNextConnect) {
  Start(LibraryTable(), nullptr);
  ASSERT_EQ(client_->Connect(), CKR_OK);
  struct Step {
    const char* what;
    std::function<void()> action;
    // The number of frames the action is expected to send; 0 means that the cache answered.
    u32 remoteCalls;
  };
  char* text = nullptr;
  auto read = [&](const char* name) {
    // The name is captured by value because the outer lambda's parameter is gone when the step
    // runs. Each read frees its text, so a cached answer has to be a copy of its own and not a
    // pointer into the cache.
    return [&, name] {
      text = nullptr;
      EXPECT_EQ(client_->Read(name, &text), CKR_OK) << name;
      EXPECT_STREQ(text, "Test Token") << name;
      std::free(text);
    };
  };
  // The rows depend on their order, since each starts from the cache the previous one left.
  // Connect and Disconnect cost one frame themselves, and the read after either costs another.
  const Step steps[] = {
      {"first read", read("Label"), 1},
      {"same name in other letters", read("LABEL"), 0},
      {"again", read("label"), 0},
      {"connect clears", [&] { EXPECT_EQ(client_->Connect(), CKR_OK); }, 1},
      {"read after connect", read("LaBeL"), 1},
      {"disconnect clears", [&] { EXPECT_EQ(client_->Disconnect(), CKR_OK); }, 1},
      {"read after disconnect", read("label"), 1},
  };
  for (const Step& step : steps) {
    const u32 before = client_->sent;
    step.action();
    EXPECT_EQ(client_->sent - before, step.remoteCalls) << step.what;
  }
  // A failed read is not cached; an empty value is, as null.
  EXPECT_EQ(client_->Read("nothing", &text), CKR_ATTRIBUTE_TYPE_INVALID);
  // A pointer value that is not null shows that Read itself stores the null.
  text = reinterpret_cast<char*>(1);
  ASSERT_EQ(client_->Read("empty", &text), CKR_OK);
  EXPECT_EQ(text, nullptr);
  const u32 before = client_->sent;
  text = reinterpret_cast<char*>(1);
  ASSERT_EQ(client_->Read("EMPTY", &text), CKR_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(client_->sent, before);
  // The two entries are "label", read again after the disconnect, and "empty". The failed
  // "nothing" left none.
  EXPECT_EQ(client_->CountReadCache(), 2u);
  client_->Unload();
  EXPECT_EQ(client_->CountReadCache(), 0u);
}

TEST_F(SerializeRTKTest, MissingItemsShortBuffersAndOversizedResultsFail) {
  Start(LibraryTable(), nullptr);
  ASSERT_EQ(client_->Connect(), CKR_OK);
  CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
  u8 out[600];

  // A reply longer than the caller's buffer: 0x150, the needed length, and
  // nothing copied.
  const u8 data[] = {9, 8, 7};
  std::memset(out, 0xEE, sizeof out);
  // Three data bytes and the mechanism byte make a signature of 4, two more than the room offered.
  u32 outLength = 2;
  EXPECT_EQ(client_->Sign("key1", &mechanism, data, sizeof data, out, &outLength), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(outLength, 4u);
  EXPECT_EQ(out[0], 0xEE);
  // Without a buffer the call is refused before it is sent.
  const u32 before = client_->sent;
  outLength = sizeof out;
  EXPECT_EQ(client_->Sign("key1", &mechanism, data, sizeof data, nullptr, &outLength), CKR_FUNCTION_FAILED);
  EXPECT_EQ(client_->sent, before);

  // The library's result beyond the 512 bytes of the serving side is its
  // own failure, and no item comes back.
  const Bytes big(kRtkOutputSize, 1);
  // 512 data bytes would give a signature of 513. The caller's 600 bytes would hold it, so the
  // refusal comes from the serving side's limit and not from this buffer.
  outLength = sizeof out;
  EXPECT_EQ(client_->Sign("key1", &mechanism, big.data(), static_cast<u32>(big.size()), out, &outLength),
            CKR_BUFFER_TOO_SMALL);

  // The library's own failures pass unchanged.
  u32 handle = 0;
  EXPECT_EQ(client_->Open(1, "other", &handle), CKR_KEY_HANDLE_INVALID);
  outLength = sizeof out;
  EXPECT_EQ(client_->Decrypt("other", &mechanism, data, sizeof data, out, &outLength),
            CKR_KEY_HANDLE_INVALID);

  // A Status reply without its flag fails although its value came.
  server_->dropFlag = true;
  u32 value = 0;
  CK_BBOOL flag = 0;
  EXPECT_EQ(client_->Status(2, &value, &flag), CKR_FUNCTION_FAILED);
  // The 5 that did arrive is not handed out, so a failed Status leaves the caller's value as it
  // was.
  EXPECT_EQ(value, 0u);

  // A call number outside the ten goes nowhere.
  u32 capacity = 0;
  u8* buffer = client_->GetCallBuffer(&capacity);
  u32 used = 0;
  const u32 sent = client_->sent;
  EXPECT_EQ(client_->Call(0x80B, buffer, &used, capacity, 0), CKR_FUNCTION_FAILED);
  EXPECT_EQ(client_->sent, sent);
  used = 0;
  // The server is asked directly, because the client has already refused the number and would hide
  // whether the serving side checks it too.
  EXPECT_EQ(server_->ReceiveCommand(0x80B, nullptr, buffer, 0, &capacity), CKR_FUNCTION_FAILED);
  client_->FreeCallBuffer(buffer);
}

TEST_F(SerializeRTKTest, TheLocalObjectServesBeforeTheTableAndWithoutEitherEveryCallFails) {
  CLocalToken local;
  Start(LibraryTable(), &local);
  char* text = nullptr;
  // The server has both a table and a local object. "local Label" instead of the library's "Test
  // Token" shows which of them answered.
  ASSERT_EQ(client_->Read("Label", &text), CKR_OK);
  EXPECT_STREQ(text, "local Label");
  std::free(text);
  // Sign and Decrypt get 512 bytes of room; a result claiming more fails.
  CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
  u8 out[kRtkOutputSize];
  u32 outLength = sizeof out;
  const u8 data[] = {1};
  ASSERT_EQ(client_->Sign("any", &mechanism, data, 1, out, &outLength), CKR_OK);
  EXPECT_EQ(local.sawRoom, kRtkOutputSize);
  EXPECT_EQ(outLength, kRtkOutputSize);
  outLength = sizeof out;
  EXPECT_EQ(client_->Decrypt("any", &mechanism, data, 1, out, &outLength), CKR_FUNCTION_FAILED);
  // An update may hand back no text.
  u32 value = 0;
  text = reinterpret_cast<char*>(1);
  ASSERT_EQ(client_->Update(&value, &text), CKR_OK);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(text, nullptr);

  Start(nullptr, nullptr);
  u32 handle = 0;
  CK_BBOOL flag = 0;
  // The refused Decrypt above may have changed the length, so it is set again before the calls
  // that use it.
  outLength = sizeof out;
  const std::pair<const char*, std::function<CK_RV()>> calls[] = {
      {"Connect", [&] { return client_->Connect(); }},
      {"Disconnect", [&] { return client_->Disconnect(); }},
      {"Update", [&] { return client_->Update(&value, &text); }},
      {"Read", [&] { return client_->Read("Label", &text); }},
      {"Open", [&] { return client_->Open(1, "key1", &handle); }},
      {"Close", [&] { return client_->Close(1, &value); }},
      {"Status", [&] { return client_->Status(1, &value, &flag); }},
      {"Sign", [&] { return client_->Sign("key1", &mechanism, data, 1, out, &outLength); }},
      {"Decrypt", [&] { return client_->Decrypt("key1", &mechanism, data, 1, out, &outLength); }},
      {"DeriveKey", [&] { return client_->DeriveKey("key1", &mechanism, out, &outLength); }},
  };
  // The failures come one after another on the same client, so an earlier refusal must not turn a
  // later call into a different error.
  for (const auto& call : calls) EXPECT_EQ(call.second(), CKR_FUNCTION_FAILED) << call.first;
}

}  // namespace
