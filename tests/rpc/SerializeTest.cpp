// The items, frames and both call paths of CSerialize in one process: a
// client whose transport hands each frame to a server object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "rpc/Communication.h"
#include "rpc/Serialize.h"
#include "rpc/SerializeCallBuffer.h"
#include "rpc/host/SerializeProbe.h"

namespace {

using Bytes = std::vector<u8>;

// A transport that hands every frame to a function: a server's OnReceive,
// or canned answers.
class CFakeTransport : public CCommunication {
 public:
  using Exchange = std::function<bool(const u8*, u32, u8*, u32*)>;
  // The exchange is taken by value and moved into the member, so the transport keeps its own copy
  // of the function. Whatever that function captures by reference must still outlive the
  // transport.
  explicit CFakeTransport(Exchange exchange)
      : CCommunication("Probe", "", false), exchange_(std::move(exchange)) {}
  // The request is recorded before the exchange runs, so a test can inspect a frame even when the
  // exchange then fails.
  bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32) override {
    ++sends;
    last.assign(request, request + length);
    return exchange_(request, length, response, responseLength);
  }
  int sends = 0;
  // Holds the latest request only; a further send overwrites it.
  Bytes last;

 private:
  Exchange exchange_;
};

// The members are public because the checks of the edge-case table reach server_ and Connect
// through a pointer to the fixture.
class SerializeTest : public ::testing::Test {
 public:
  void SetUp() override {
    ContextEnsure(false);
    // Trace lines are collected so that tests can count exact messages. TearDown takes the
    // callback away again, so nothing is collected between tests.
    TraceSetCallback(TraceLines::Collect);
    TraceLines::Clear();
    ASSERT_TRUE(server_.Initialize(nullptr, true, true));
  }
  void TearDown() override { TraceSetCallback(nullptr); }

  // A client whose frames reach server_ (or the given exchange).
  CFakeTransport* Connect(probe::CSerializeProbe& client, CFakeTransport::Exchange exchange = {}) {
    // The default exchange captures the fixture, and so reaches server_ only while the fixture
    // lives. Clients declared inside a test body end before it.
    if (!exchange) {
      exchange = [this](const u8* request, u32 length, u8* response, u32* responseLength) {
        return server_.OnReceive(request, length, response, responseLength);
      };
    }
    auto transport = std::make_unique<CFakeTransport>(std::move(exchange));
    // The pointer is taken before ownership moves to the client. It stays usable only as long as
    // the client keeps its transport, so it must not be followed after the client unloads.
    CFakeTransport* raw = transport.get();
    // Tests also connect clients on which they never call Initialize, so the size is set here for
    // those as well.
    client.SetMaxTransmitSize(kSerializeDefaultTransmitSize);
    client.AttachTransport(std::move(transport));
    return raw;
  }

  // Writes items with a put and answers the bytes.
  static Bytes Items(const std::function<bool(CSerialize&, u8*, u32*, u32)>& put, u32 capacity = 1024) {
    CSerialize s;
    Bytes out(capacity);
    u32 used = 0;
    EXPECT_TRUE(put(s, out.data(), &used, capacity));
    out.resize(used);
    return out;
  }

  probe::CSerializeProbe server_;
};

TEST_F(SerializeTest, EveryTagRoundTripsByteExactThroughBothPaths) {
  probe::CSerializeProbe client;
  CFakeTransport* transport = Connect(client);
  const Bytes request = probe::EveryTagItems();
  ASSERT_FALSE(request.empty());
  Bytes reply;
  ASSERT_EQ(client.CallItems(probe::kEcho, request, &reply), 0u);
  EXPECT_EQ(reply, request);
  // The frame: call number, the items, the counter of earlier calls last.
  const Bytes& frame = transport->last;
  // The 4 bytes are the call number. The 9 at the end are one item: a tag byte, a 4-byte length
  // and a 4-byte value.
  ASSERT_EQ(frame.size(), 4 + request.size() + 9);
  // Numbers travel with the low byte first, so these bytes are call 0x901.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x01, 0x09, 0, 0}));
  EXPECT_TRUE(std::equal(request.begin(), request.end(), frame.begin() + 4));
  // Tag 0xFF, length 4 and the counter, which is 0 because no call went before.
  EXPECT_EQ(Bytes(frame.end() - 9, frame.end()), (Bytes{0xFF, 4, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(client.CallItems(probe::kEmpty, {}, &reply), 0u);
  EXPECT_TRUE(reply.empty());
  // This is the second call of the same client, so the counter has moved on to 1.
  EXPECT_EQ(Bytes(transport->last.end() - 4, transport->last.end()), (Bytes{1, 0, 0, 0}));
}

// A connection-mode request carries the client's 24-character id and a
// NUL after the call number; a server that has no record of the id
// answers 0x80FFFFFF with no items.
TEST_F(SerializeTest, ConnectionModeFramesCarryTheClientsId) {
  probe::CSerializeProbe connected(true);
  ASSERT_TRUE(connected.Initialize(nullptr, true, true));
  probe::CSerializeProbe client(true);
  ASSERT_TRUE(client.Initialize(nullptr, false, true));
  // A std::string must not be built from a null pointer. A missing id becomes an empty text, which
  // the length check then reports.
  const std::string id = client.GetConnectionId() ? client.GetConnectionId() : "";
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  CFakeTransport* transport =
      Connect(client, [&](const u8* request, u32 length, u8* response, u32* responseLength) {
        return connected.OnReceive(request, length, response, responseLength);
      });
  const Bytes items = Items([](CSerialize& w, u8* o, u32* u, u32 c) { return w.PutU32Tag1(7, o, u, c); });
  // The reply starts with one byte in it, so finding it empty shows that a failed call clears what
  // the caller passed in.
  Bytes reply{1};
  EXPECT_EQ(client.CallItems(probe::kEcho, items, &reply), kSerializeFailed);
  EXPECT_TRUE(reply.empty());
  const Bytes& frame = transport->last;
  // 29 is the 4-byte call number, the 24 characters of the id and the NUL at offset 28. The items
  // follow from there, and the 9-byte counter item still comes last.
  ASSERT_EQ(frame.size(), 29 + items.size() + 9);
  EXPECT_EQ(std::string(frame.begin() + 4, frame.begin() + 28), id);
  EXPECT_EQ(frame[28], 0);
  EXPECT_TRUE(std::equal(items.begin(), items.end(), frame.begin() + 29));
}

// One row per rule of the items and frames, each with its own fixture.
struct EdgeCase {
  // Shown by SCOPED_TRACE when a check in the row fails.
  const char* name;
  std::function<void(SerializeTest*)> check;
};

TEST_F(SerializeTest, EdgeCases) {
  // Shared by the rows below, which capture it by reference and use it to read and write items
  // without a connection.
  CSerialize s;
  const std::vector<EdgeCase> cases = {
      {"two tag-7 items come back in the order written, other tags between",
       [&](SerializeTest*) {
         Bytes b = Items([](CSerialize& w, u8* o, u32* u, u32 c) {
           return w.PutBlob("A", 1, o, u, c) && w.PutU32Tag1(9, o, u, c) && w.PutString("x", o, u, c) &&
                  w.PutBlob("BC", 2, o, u, c);
         });
         u8* p = nullptr;
         u32 n = 0;
         // Reading takes an item out of play, so the same call on the same buffer goes on to the
         // next tag-7 item. The number and the text between them are passed over, and the third
         // read finds nothing left.
         ASSERT_TRUE(s.GetBlobRef(&p, &n, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), "A");
         ASSERT_TRUE(s.GetBlobRef(&p, &n, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), "BC");
         EXPECT_FALSE(s.GetBlobRef(&p, &n, b.data(), static_cast<u32>(b.size())));
       }},
      {"a wrong length for GetBlobFixed consumes the item",
       [&](SerializeTest*) {
         Bytes b = Items([](CSerialize& w, u8* o, u32* u, u32 c) {
           return w.PutBlob("abc", 3, o, u, c) && w.PutBlob("de", 2, o, u, c);
         });
         u8 fixed[2];
         // The first item has 3 bytes and 2 are asked for. The read fails, yet the item counts as
         // read, so the next read gets "de" and not "abc".
         EXPECT_FALSE(s.GetBlobFixed(2, fixed, b.data(), static_cast<u32>(b.size())));
         u8* p = nullptr;
         u32 n = 0;
         ASSERT_TRUE(s.GetBlobRef(&p, &n, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), "de");
       }},
      {"a null text reads back as null; a present empty text fails",
       [&](SerializeTest*) {
         Bytes b = Items([](CSerialize& w, u8* o, u32* u, u32 c) {
           return w.PutString(nullptr, o, u, c) && w.PutAnsi("", 0, o, u, c);
         });
         // Each item is only its head of 5 bytes, a tag and a size. Null and empty look the same
         // in length but not in meaning: the first is marked absent, the second is a present text
         // without the NUL that a text must end with.
         EXPECT_EQ(b.size(), 10u);
         char* text = reinterpret_cast<char*>(1);
         EXPECT_TRUE(s.GetAnsiRef(&text, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(text, nullptr);
         EXPECT_FALSE(s.GetAnsiRef(&text, b.data(), static_cast<u32>(b.size())));
       }},
      {"an absent value of size 300 between present items takes 5 bytes",
       [&](SerializeTest*) {
         Bytes b = Items([](CSerialize& w, u8* o, u32* u, u32 c) {
           return w.PutU32Tag1(1, o, u, c) && w.PutBlob(nullptr, 300, o, u, c) && w.PutU32Tag1(2, o, u, c);
         });
         ASSERT_EQ(b.size(), 9u + 5u + 9u);
         // The size field keeps the 300, as 0x12C with its low byte first, while 0xF0 in its top
         // byte marks the value as absent. No value bytes follow, so the next item starts right
         // after these 5.
         EXPECT_EQ(Bytes(b.begin() + 9, b.begin() + 14), (Bytes{7, 0x2C, 0x01, 0, 0xF0}));
         u32 v = 0;
         // The first read gives 1 and the second must step over the absent item to reach 2. A
         // reader that skipped 300 bytes for it would run out of the buffer.
         ASSERT_TRUE(s.GetU32Tag1(&v, b.data(), static_cast<u32>(b.size())));
         ASSERT_TRUE(s.GetU32Tag1(&v, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(v, 2u);
         u32 size = 0;
         // An absent value still reports its size, and a caller interested only in that may pass
         // no pointer for the value.
         EXPECT_TRUE(s.GetBlobRef(nullptr, &size, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(size, 300u);
       }},
      {"an absent value still needs room for its size",
       [&](SerializeTest*) {
         u8 buffer[60];
         u32 used = 10;
         // The 115 in the message are the 10 bytes already used, 5 for the head and 100 for the
         // size named. The room is demanded although an absent value would write the 5 bytes
         // alone. On refusal the position stays where it was.
         EXPECT_FALSE(s.PutItem(7, 100, nullptr, buffer, &used, sizeof buffer));
         EXPECT_EQ(used, 10u);
         EXPECT_EQ(TraceLines::Count("Serialize - Data buffer too small (size 60, 115 bytes needed)"), 1u);
       }},
      {"GetU32Array without an array: an absent size counts, a present value not",
       [&](SerializeTest*) {
         const u32 values[10] = {};
         // The two items have the same size and differ only in whether values follow. Without an
         // array the absent one answers its count, 10, while the present one answers 0, because
         // nothing could be copied.
         Bytes b = Items([&](CSerialize& w, u8* o, u32* u, u32 c) {
           return w.PutU32Array(nullptr, 10, o, u, c) && w.PutU32Array(values, 10, o, u, c);
         });
         u32 count = 99;
         ASSERT_TRUE(s.GetU32Array(nullptr, &count, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(count, 10u);
         ASSERT_TRUE(s.GetU32Array(nullptr, &count, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(count, 0u);
       }},
      {"a record of another type stops ReadTemplateValues, later entries untouched",
       [&](SerializeTest*) {
         u8 one[4] = {1, 2, 3, 4};
         CK_ATTRIBUTE sent[2] = {{0x100, one, 4}, {0x101, one, 4}};
         u8 room[64];
         u32 length = sizeof room;
         ASSERT_TRUE(s.WriteTemplate(sent, 2, room, &length));
         u8 a[4] = {}, b2[4] = {9, 9, 9, 9};
         // The second entry asks for type 0x999 where the record holds 0x101. A caller must expect
         // a partly filled template after a failure: the first value is already copied when the
         // mismatch is met.
         CK_ATTRIBUTE got[2] = {{0x100, a, 4}, {0x999, b2, 4}};
         EXPECT_FALSE(s.ReadTemplateValues(room, length, got, 2));
         EXPECT_EQ(Bytes(a, a + 4), Bytes(one, one + 4));
         // The unary plus makes a value of the member, so the check does not bind a reference to
         // it. A packed structure's field does not allow such a reference.
         EXPECT_EQ(+got[1].ulValueLen, 4u);
         EXPECT_EQ(+got[1].pValue, b2);
         EXPECT_EQ(b2[0], 9);
       }},
      {"ECDH1 parameters round-trip with the computed length; a wrong one only warns",
       [&](SerializeTest*) {
         u8 shared[20] = {1}, pub[65] = {4};
         SerializeEcdhParams p{5, sizeof shared, shared, sizeof pub, pub};
         CK_MECHANISM m{CKM_ECDH1_DERIVE, &p, 100};
         Bytes b = Items([&](CSerialize& w, u8* o, u32* u, u32 c) { return w.PutMechanism(&m, o, u, c); });
         // The expected 113 are 20 bytes of shared data, 65 of public data and 28 for the fields.
         // The caller's 100 is not sent on; the receiver sees the computed length.
         EXPECT_EQ(TraceLines::Count("Serialize - WARNING: Bad parameter length 100 expected 113"), 1u);
         CK_MECHANISM back{};
         ASSERT_TRUE(s.GetMechanism(&back, b.data(), static_cast<u32>(b.size())));
         EXPECT_EQ(+back.mechanism, CKM_ECDH1_DERIVE);
         EXPECT_EQ(+back.ulParameterLen, 113u);
         const auto* q = static_cast<const SerializeEcdhParams*>(back.pParameter);
         EXPECT_EQ(+q->kdf, 5u);
         ASSERT_EQ(+q->ulSharedDataLen, 20u);
         ASSERT_EQ(+q->ulPublicDataLen, 65u);
         EXPECT_EQ(0, std::memcmp(q->pSharedData, shared, 20));
         EXPECT_EQ(0, std::memcmp(q->pPublicData, pub, 65));
       }},
      {"the PKCS#12 key generation's parameter travels field by field; its IV area is the far side's own",
       [&](SerializeTest*) {
         u8 password[6] = {0, 'a', 0, 'b', 0, 0}, salt[8] = {1, 2, 3, 4, 5, 6, 7, 8}, iv[8] = {};
         CK_PBE_PARAMS p{iv, password, sizeof password, salt, sizeof salt, 2048};
         CK_MECHANISM m{CKM_PBE_SHA1_DES3_EDE_CBC, &p, sizeof p};
         Bytes b = Items([&](CSerialize& w, u8* o, u32* u, u32 c) { return w.PutMechanism(&m, o, u, c); });
         // No pointer of the sender's goes over.
         const u8* sent = reinterpret_cast<const u8*>(&p);
         // The first 8 bytes of the structure are its IV pointer. A structure copied whole into
         // the frame would contain them, and this search would find them.
         EXPECT_EQ(std::search(b.begin(), b.end(), sent, sent + 8), b.end());
         CK_MECHANISM back{};
         ASSERT_TRUE(s.GetMechanism(&back, b.data(), static_cast<u32>(b.size())));
         ASSERT_EQ(+back.ulParameterLen, 36u);
         alignas(8) u8 scratch[kMechanismScratchSize];
         // Moves the parameter into storage that the caller provides, after which the mechanism
         // points there. The scratch area must therefore live as long as the mechanism is used.
         s.MoveMechanism(&back, scratch);
         ASSERT_EQ(back.pParameter, scratch);
         CK_PBE_PARAMS q;
         std::memcpy(&q, scratch, sizeof q);
         EXPECT_EQ(Bytes(q.pPassword, q.pPassword + q.ulPasswordLen), Bytes(password, password + 6));
         EXPECT_EQ(Bytes(q.pSalt, q.pSalt + q.ulSaltLen), Bytes(salt, salt + 8));
         EXPECT_EQ(+q.ulIteration, 2048u);
         u8* output = nullptr;
         u32 length = 0;
         ASSERT_TRUE(CSerialize::MechanismOutput(back, &output, &length));
         // The output area is a fixed place inside the receiver's scratch, not the sender's iv,
         // which has no meaning on this side. Its 8 bytes are the IV that the key generation fills
         // in.
         EXPECT_EQ(output, scratch + kMechanismOutputOffset);
         EXPECT_EQ(length, 8u);
         // A caller without an IV area asks for none.
         p.pInitVector = nullptr;
         b = Items([&](CSerialize& w, u8* o, u32* u, u32 c) { return w.PutMechanism(&m, o, u, c); });
         ASSERT_TRUE(s.GetMechanism(&back, b.data(), static_cast<u32>(b.size())));
         EXPECT_FALSE(CSerialize::MechanismOutput(back, &output, &length));
         // An IV of another length, or fields missing, are refused.
         Bytes wrong = Items([&](CSerialize& w, u8* o, u32* u, u32 c) {
           // Built by hand in the order a real mechanism uses: type, length 36, password, salt,
           // iteration count and IV length. Only the last is out of line, 16 where 8 is required.
           return w.PutU32(kTagMechanismField, CKM_PBE_SHA1_DES3_EDE_CBC, o, u, c) &&
                  w.PutU32(kTagMechanismField, 36, o, u, c) && w.PutItem(kTagMechanismBytes, 2, "ab", o, u, c) &&
                  w.PutItem(kTagMechanismBytes, 2, "cd", o, u, c) && w.PutU32(kTagMechanismField, 1, o, u, c) &&
                  w.PutU32(kTagMechanismField, 16, o, u, c);
         });
         EXPECT_FALSE(s.GetMechanism(&back, wrong.data(), static_cast<u32>(wrong.size())));
         CK_MECHANISM aes{CKM_AES_CBC, password, 6};
         Bytes raw = Items([&](CSerialize& w, u8* o, u32* u, u32 c) { return w.PutMechanism(&aes, o, u, c); });
         const u32 type = CKM_PBE_SHA1_DES3_EDE_CBC;
         // Offset 5 is the value of the first item, just behind its tag and size. The frame now
         // names the structured type but carries the plain bytes of another mechanism, and must
         // not be read as a structure.
         std::memcpy(raw.data() + 5, &type, 4);
         EXPECT_FALSE(s.GetMechanism(&back, raw.data(), static_cast<u32>(raw.size())));
       }},
      {"a frame of 4 bytes and a connection frame without its NUL get empty replies",
       [&](SerializeTest* t) {
         u8 reply[256];
         u32 length = sizeof reply;
         // A call number alone, without the counter item or anything else behind it.
         const u8 four[4] = {1, 9, 0, 0};
         t->server_.OnReceive(four, 4, reply, &length);
         EXPECT_EQ(length, 0u);
         probe::CSerializeProbe connected(true);
         ASSERT_TRUE(connected.Initialize(nullptr, true, true));
         Bytes frame(40, 'A');
         frame[0] = 1;
         frame[1] = 9;
         // Offset 28 is where the NUL belongs, after 4 bytes of call number and 24 of id. Without
         // it the id has no end, so the frame is dropped and gets no result code either.
         frame[28] = 'X';
         length = sizeof reply;
         connected.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply, &length);
         EXPECT_EQ(length, 0u);
       }},
      {"a reply of 6 bytes fails the transmission",
       [&](SerializeTest* t) {
         probe::CSerializeProbe client;
         t->Connect(client, [](const u8*, u32, u8* response, u32* responseLength) {
           // A reply needs 8 bytes before its items, the unused word and the result. With 6 the
           // result is cut in half, so the client must not interpret it.
           std::memset(response, 0, 6);
           *responseLength = 6;
           return true;
         });
         Bytes reply{1};
         EXPECT_EQ(client.CallItems(probe::kEmpty, {}, &reply), kSerializeFailed);
         EXPECT_TRUE(reply.empty());
       }},
      {"with MaxTransmitFail 2 the third transport failure unloads the object",
       [&](SerializeTest* t) {
         probe::CSerializeProbe client;
         t->Connect(client, [](const u8*, u32, u8*, u32*) { return false; });
         client.SetMaxTransmitFail(2);
         // The setting is the number of failures that are tolerated: the first two leave the
         // transport in place, and only the next one goes over the limit.
         for (int i = 0; i < 2; ++i) {
           EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), kSerializeFailed);
           EXPECT_NE(client.GetTransport(), nullptr) << i;
         }
         EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), kSerializeFailed);
         EXPECT_EQ(client.GetTransport(), nullptr);
       }},
      {"items that do not fit the call buffer are never sent",
       [&](SerializeTest* t) {
         probe::CSerializeProbe client;
         CFakeTransport* transport = t->Connect(client);
         u32 capacity = 0;
         u8* buffer = client.GetCallBuffer(&capacity);
         ASSERT_NE(buffer, nullptr);
         u32 used = 0;
         // The value is as long as the whole buffer, so with its 5-byte head it cannot fit. Source
         // and destination may be the same here because nothing gets copied.
         EXPECT_FALSE(client.PutBlob(buffer, capacity, buffer, &used, capacity));
         EXPECT_EQ(used, 0u);
         // A buffer full to the last byte leaves no room for the header.
         used = capacity - 9;
         EXPECT_EQ(client.Call(probe::kEmpty, buffer, &used, capacity, 0), kSerializeFailed);
         // After a failure the position is 0, so a caller that goes on to read the reply finds no
         // items instead of its own request.
         EXPECT_EQ(used, 0u);
         EXPECT_EQ(transport->sends, 0);
         client.FreeCallBuffer(buffer);
       }},
      {"a call block comes back as zeros also over a request longer than its reply",
       [&](SerializeTest* t) {
         probe::CSerializeProbe client;
         t->Connect(client);
         const Bytes secret(5000, 0x5A);
         {
           // The wrapper gives the block back at the closing brace. That has to happen before the
           // next GetCallBuffer, or a different block would be examined.
           CSerializeCallBuffer b(&client);
           ASSERT_NE(b.data(), nullptr);
           ASSERT_TRUE(client.PutBlob(secret.data(), 5000, b.data(), &b.used, b.capacity()));
           ASSERT_EQ(client.Call(probe::kEmpty, b.data(), &b.used, b.capacity(), 0), 0u);
           // The call replaced the 5000 request bytes with a short reply and set used to match.
           // Wiping only that many bytes would leave most of the request in the block, which is
           // what the check below looks for.
           EXPECT_LT(b.used, 100u);
         }
         u32 capacity = 0;
         u8* again = client.GetCallBuffer(&capacity);
         ASSERT_NE(again, nullptr);
         EXPECT_TRUE(std::all_of(again, again + capacity, [](u8 b) { return b == 0; }));
         client.FreeCallBuffer(again);
       }},
      {"a call block comes back as zeros over what the call touched; one taken while it is held is another",
       [&](SerializeTest* t) {
         probe::CSerializeProbe client;
         t->Connect(client);
         u32 capacity = 0, otherCapacity = 0;
         u8* held = client.GetCallBuffer(&capacity);
         u8* other = client.GetCallBuffer(&otherCapacity);
         ASSERT_NE(held, nullptr);
         // Two blocks held at once must be different memory, otherwise a call made while another
         // is being built would write over its items.
         ASSERT_NE(other, nullptr);
         EXPECT_NE(other, held);
         EXPECT_EQ(otherCapacity, capacity);
         std::memset(held, 0x5A, 100);
         std::memset(other, 0xA5, otherCapacity);
         client.FreeCallBuffer(other);
         // The second argument names how many bytes were touched. It has to cover everything
         // written; 100 matches the memset above. The other block was filled to its end and is
         // returned without a number.
         client.FreeCallBuffer(held, 100);
         for (int i = 0; i < 2; ++i) {
           u8* again = client.GetCallBuffer(&capacity);
           ASSERT_NE(again, nullptr);
           EXPECT_TRUE(std::all_of(again, again + capacity, [](u8 b) { return b == 0; })) << i;
           // Dirties the very last byte, so the second round also checks that a block returned
           // without a number is cleared to its end.
           again[capacity - 1] = 1;
           client.FreeCallBuffer(again);
         }
       }},
      {"a call on an unknown connection answers 0x80FFFFFF",
       [&](SerializeTest*) {
         probe::CSerializeProbe connected(true);
         ASSERT_TRUE(connected.Initialize(nullptr, true, true));
         // Four bytes of call number, a 24-character id that the server never gave a connection,
         // and the NUL: well formed, but without items.
         Bytes frame(29, 'A');
         frame[0] = 2;
         frame[1] = 9;
         frame[28] = 0;
         u8 reply[64];
         u32 length = sizeof reply;
         // Unlike the malformed frames, this one is answered. The reply is the bare head, a zero
         // word and then the result with its low byte first.
         ASSERT_TRUE(connected.OnReceive(frame.data(), 29, reply, &length));
         EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x80}));
       }},
      {"a server not initialised answers nothing",
       [&](SerializeTest*) {
         // Initialize is left out on purpose; the frame itself is complete, so the missing setup
         // is the only ground for refusal.
         probe::CSerializeProbe idle;
         const u8 frame[8] = {2, 9, 0, 0, 1, 0, 0, 0};
         u8 reply[64];
         u32 length = sizeof reply;
         EXPECT_FALSE(idle.OnReceive(frame, sizeof frame, reply, &length));
         EXPECT_EQ(length, 0u);
         EXPECT_EQ(TraceLines::Count("Serialize - Component 'Probe' not loaded"), 1u);
       }},
      {"an unknown call answers 0x54 with no items",
       [&](SerializeTest* t) {
         probe::CSerializeProbe client;
         t->Connect(client);
         Bytes reply{1};
         // The number lies in the component's own range, so it reaches the server and the refusal
         // travels back as an ordinary result, not as a transmission failure.
         EXPECT_EQ(client.CallItems(probe::kBase | 0x77, {}, &reply), CKR_FUNCTION_NOT_SUPPORTED);
         EXPECT_TRUE(reply.empty());
       }},
  };
  // The rows run one after another on this one fixture and share s and server_. Only the trace
  // lines are cleared between them, which keeps the message counts exact.
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    c.check(this);
  }
}

// A server that, inside its own call, hands a frame to another server on
// the same thread, then reads its own request: the two calls must not share
// a buffer.
class CNestingProbe : public probe::CSerializeProbe {
 public:
  // The inner server is borrowed and must outlive this one.
  explicit CNestingProbe(CSerialize* inner) : inner_(inner) {}
  u32 ReceiveCommand(u32 call, void* connection, u8* items, u32 length, u32* replyLength) override {
    if (call != (probe::kBase | 0x10))
      return CSerializeProbe::ReceiveCommand(call, connection, items, length, replyLength);
    // The length is zeroed before anything can fail, so an early return leaves no items in the
    // reply.
    const u32 capacity = *replyLength;
    *replyLength = 0;
    // The call number 0x901 echoes its items. The frame is put together by hand and has no counter
    // item at its end.
    Bytes frame = {0x01, 0x09, 0, 0};
    const Bytes echo = probe::EveryTagItems();
    frame.insert(frame.end(), echo.begin(), echo.end());
    Bytes innerReply(4096);
    u32 innerLength = static_cast<u32>(innerReply.size());
    // The inner request has to run before this call reads its own items. With a shared buffer it
    // would overwrite them, and the blob read afterwards would be wrong or missing.
    if (!inner_->OnReceive(frame.data(), static_cast<u32>(frame.size()), innerReply.data(), &innerLength))
      return CKR_FUNCTION_FAILED;
    u8* mine = nullptr;
    u32 mineLength = 0;
    if (!GetBlobRef(&mine, &mineLength, items, length)) return CKR_FUNCTION_FAILED;
    // The blob points into the area that also takes the reply, so it is copied out before PutBlob
    // writes there.
    const Bytes own(mine, mine + mineLength);
    // The inner reply is its 8-byte head followed by the echoed items, so both the length and the
    // bytes are compared.
    const bool innerOk =
        innerLength == 8 + echo.size() && std::equal(echo.begin(), echo.end(), innerReply.begin() + 8);
    return innerOk && PutBlob(own.data(), static_cast<u32>(own.size()), items, replyLength, capacity)
               ? CKR_OK
               : CKR_FUNCTION_FAILED;
  }

 private:
  CSerialize* inner_;
};

TEST_F(SerializeTest, ARequestAnsweredInsideAnotherKeepsBothIntact) {
  CNestingProbe outer(&server_);
  ASSERT_TRUE(outer.Initialize(nullptr, true, true));
  probe::CSerializeProbe client;
  Connect(client, [&](const u8* request, u32 length, u8* response, u32* responseLength) {
    return outer.OnReceive(request, length, response, responseLength);
  });
  const Bytes mine =
      Items([](CSerialize& w, u8* o, u32* u, u32 c) { return w.PutBlob("outer call", 10, o, u, c); });
  // The second round runs after the first has given its buffers back, so it also covers memory
  // that is used again.
  for (int i = 0; i < 2; ++i) {
    Bytes reply;
    ASSERT_EQ(client.CallItems(probe::kBase | 0x10, mine, &reply), 0u) << i;
    EXPECT_EQ(reply, mine);
  }
}

// A server with a relay forwards each frame through the relay's transport
// and answers with the relay's result and items.
TEST_F(SerializeTest, ARelayForwardsEachFrame) {
  probe::CSerializeProbe relay;
  // The relay is itself a client: its transport leads to server_, while the front server below
  // holds no connection of its own to it.
  CFakeTransport* onward = Connect(relay);
  probe::CSerializeProbe front;
  ASSERT_TRUE(front.Initialize(nullptr, true, true));
  ASSERT_TRUE(front.SetRelay(&relay));
  // A null relay is answered with false. The relay is then set once more, so the forwarding below
  // starts from a known state.
  EXPECT_FALSE(front.SetRelay(nullptr));
  ASSERT_TRUE(front.SetRelay(&relay));
  probe::CSerializeProbe client;
  Connect(client, [&](const u8* request, u32 length, u8* response, u32* responseLength) {
    return front.OnReceive(request, length, response, responseLength);
  });
  const Bytes request = probe::EveryTagItems();
  Bytes reply;
  ASSERT_EQ(client.CallItems(probe::kEcho, request, &reply), 0u);
  EXPECT_EQ(reply, request);
  // One request from the client makes exactly one frame onward; the relay neither repeats nor
  // splits it.
  EXPECT_EQ(onward->sends, 1);
  // The refusal comes from server_ at the far end and must pass through the front server
  // unchanged.
  EXPECT_EQ(client.CallItems(probe::kBase | 0x77, {}, &reply), CKR_FUNCTION_NOT_SUPPORTED);
}

// A reply whose unused first word is not 0 is warned about; with
// "UnusedValueRelease" the client also closes and fails the call.
TEST_F(SerializeTest, AReplyWithAnUnusedWordIsWarnedOrRefused) {
  struct Row {
    const char* settings;
    u32 result;
    bool closed;
  };
  for (const Row& row :
       {Row{"", 0x150, false}, Row{"[Service]\nUnusedValueRelease=1\n", kSerializeFailed, true}}) {
    SCOPED_TRACE(row.settings);
    CConfig config;
    ASSERT_TRUE(config.OpenMemory(row.settings, static_cast<u32>(std::strlen(row.settings)), true));
    probe::CSerializeProbe client;
    // The setting comes in through the configuration, so this client, unlike the unconfigured ones
    // above, has to be initialised before it is connected.
    ASSERT_TRUE(client.Initialize(&config, false, true));
    Connect(client, [](const u8*, u32, u8* response, u32* responseLength) {
      // The unused word is 1, the result is 0x150, and 4 stray bytes stand where items would
      // begin. By default the client warns and still delivers 0x150.
      const u8 head[12] = {1, 0, 0, 0, 0x50, 0x01, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
      std::memcpy(response, head, sizeof head);
      *responseLength = sizeof head;
      return true;
    });
    // Cleared after the setup, so that the counts below cover the call alone.
    TraceLines::Clear();
    EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), row.result);
    EXPECT_EQ(TraceLines::Count("Serialize - WARNING: Unused value not zero"), 1u);
    EXPECT_EQ(TraceLines::Count("Serialize - Corrupt data detected, closing connection"),
              row.closed ? 1u : 0u);
    EXPECT_EQ(client.GetTransport() == nullptr, row.closed);
  }
}

// A server learns the sender of each request from its transport (which
// asked the kernel), and knows none for frames handed over directly.
TEST_F(SerializeTest, TheCallerComesFromTheTransportOnly) {
  probe::CSerializeProbe listening;
  ASSERT_TRUE(listening.Initialize(nullptr, true, true));
  // This transport only receives, so its exchange is not meant to be used and reports failure.
  auto owned = std::make_unique<CFakeTransport>([](const u8*, u32, u8*, u32*) { return false; });
  CFakeTransport* transport = owned.get();
  listening.AttachTransport(std::move(owned));
  // Call 0x904 followed by the counter item alone. The same bytes are delivered both ways, so a
  // different answer can only come from the way they arrived.
  const u8 who[13] = {0x04, 0x09, 0, 0, 0xFF, 4, 0, 0, 0, 0, 0, 0, 0};
  struct Row {
    const char* name;
    std::function<bool(u8*, u32*)> deliver;
    u32 known;
    u32 user;
  };
  CommunicationCaller caller;
  caller.known = true;
  caller.userId = 4321;
  caller.processId = 77;
  const std::vector<Row> rows = {
      {"through the transport's handler",
       [&](u8* reply, u32* length) {
         // The caller is passed beside the frame, not inside it, so the bytes of a request cannot
         // claim an identity.
         return transport->CallHandler(&caller, who, sizeof who, reply, length);
       },
       1, 4321},
      {"handed over directly",
       [&](u8* reply, u32* length) { return listening.OnReceive(who, sizeof who, reply, length); }, 0,
       0xFFFFFFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    u8 reply[64];
    u32 length = sizeof reply;
    ASSERT_TRUE(row.deliver(reply, &length));
    // An 8-byte head and two number items of 9 bytes each, one for whether the caller is known and
    // one for the user. An unknown caller shows as 0 and 0xFFFFFFFF.
    ASSERT_EQ(length, 8u + 18u);
    // Both start at 9, a value that neither row expects, so an item that was not read cannot pass.
    u32 known = 9, user = 9;
    EXPECT_TRUE(listening.GetU32Tag1(&known, reply + 8, length - 8));
    EXPECT_TRUE(listening.GetU32Tag2(&user, reply + 8, length - 8));
    EXPECT_EQ(known, row.known);
    EXPECT_EQ(user, row.user);
  }
  // The caller is known only while its request is being served; once the calls have returned, none
  // is left over on this thread.
  EXPECT_EQ(CSerialize::GetCaller(), nullptr);
}

// The reader of a template answer: value bytes only where the entry had
// room, and the caller's pointers stay the caller's.
TEST_F(SerializeTest, TemplateValuesKeepTheCallersBuffers) {
  CSerialize s;
  u8 big[8] = {}, small[2] = {0x55, 0x55}, exact[3] = {};
  // Entries 2 and 5 share the buffer big. The last answer must therefore not write to it, or the
  // bytes checked for entry 2 would change.
  CK_ATTRIBUTE asked[5] = {{1, nullptr, 0}, {2, big, 8}, {3, small, 2}, {4, exact, 3}, {5, big, 8}};
  // The server's answer: a length for the null entry, values that fit, the
  // head alone for an entry whose buffer was short, and an unavailable one.
  u8 v2[4] = {1, 2, 3, 4}, v4[3] = {7, 8, 9};
  // Entry 5 pairs a real pointer with the unavailable length. The writer must recognise that
  // length as a mark, since taking it as a size would read far past the 8 bytes of big.
  CK_ATTRIBUTE answer[5] = {{1, nullptr, 40}, {2, v2, 4}, {3, nullptr, 6}, {4, v4, 3}, {5, big, 0xFFFFFFFF}};
  Bytes b = Items([&](CSerialize& w, u8* o, u32* u, u32 c) { return w.PutTemplate(answer, 5, o, u, c); });
  ASSERT_TRUE(s.GetTemplateValues(asked, 5, b.data(), static_cast<u32>(b.size())));
  EXPECT_EQ(+asked[0].pValue, nullptr);
  // The caller asked with a null pointer, which is a question about the size, so the 40 is handed
  // on as the answer.
  EXPECT_EQ(+asked[0].ulValueLen, 40u);
  EXPECT_EQ(+asked[1].pValue, big);
  EXPECT_EQ(+asked[1].ulValueLen, 4u);
  EXPECT_EQ(Bytes(big, big + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(+asked[2].pValue, small);
  // The value needs 6 bytes and the caller had 2. The entry is marked unavailable instead of
  // showing the 6, and the caller's two bytes are not touched.
  EXPECT_EQ(+asked[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(small[0], 0x55);
  EXPECT_EQ(+asked[3].pValue, exact);
  EXPECT_EQ(Bytes(exact, exact + 3), (Bytes{7, 8, 9}));
  EXPECT_EQ(+asked[4].pValue, big);
  EXPECT_EQ(+asked[4].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

// Lengths that point past the frame are refused with a clear message.
TEST_F(SerializeTest, HostileLengthsStayInsideTheFrame) {
  CSerialize s;
  struct Row {
    const char* name;
    Bytes frame;
    std::function<bool(CSerialize&, u8*, u32)> read;
  };
  const std::vector<Row> rows = {
      {"item longer than the frame",
       {7, 10, 0, 0, 0, 1, 2},
       [](CSerialize& r, u8* a, u32 n) {
         // The item claims 10 bytes and the frame has 2 left.
         u8* p;
         u32 l;
         return r.GetBlobRef(&p, &l, a, n);
       }},
      {"text without its NUL",
       {8, 2, 0, 0, 0, 'a', 'b'},
       [](CSerialize& r, u8* a, u32 n) {
         // The size is right, but the text does not end within it, so a reader using the pointer
         // would run on past the item.
         char* t;
         return r.GetAnsiRef(&t, a, n);
       }},
      {"wide text of odd length",
       {9, 3, 0, 0, 0, 'a', 0, 0},
       [](CSerialize& r, u8* a, u32 n) {
         // Three bytes cannot be a whole number of 2-byte characters.
         char16_t* t;
         return r.GetWideRef(&t, a, n);
       }},
      {"array of 5 bytes",
       {4, 5, 0, 0, 0, 1, 2, 3, 4, 5},
       [](CSerialize& r, u8* a, u32 n) {
         // There is room for 4 values, so the refusal is due to the size: 5 bytes are not a
         // multiple of 4.
         u32 c = 4, v[4];
         return r.GetU32Array(v, &c, a, n);
       }},
      {"template record past its item",
       {11, 8, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0},
       [](CSerialize& r, u8* a, u32 n) {
         // The 8 bytes of the item are used up by the record's type and its length. The 9 value
         // bytes it announces would lie outside.
         CK_ATTRIBUTE at[2];
         u32 c = 2;
         return r.GetTemplate(at, &c, a, n);
       }},
      {"structured mechanism without its fields",
       {13, 4, 0, 0, 0, 9, 0, 0, 0, 13, 4, 0, 0, 0, 28, 0, 0, 0},
       [](CSerialize& r, u8* a, u32 n) {
         // The type and the length 28 are both there, but the items with the single fields do not
         // follow.
         CK_MECHANISM m;
         return r.GetMechanism(&m, a, n);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The reads take a writable buffer, while the rows are const, so each one works on a copy. The
    // copy has exactly the frame's length, with no spare bytes behind it.
    Bytes copy = row.frame;
    EXPECT_FALSE(row.read(s, copy.data(), static_cast<u32>(copy.size())));
  }
  Bytes past{7, 10, 0, 0, 0, 1, 2};
  TraceLines::Clear();
  u32 n = 0;
  EXPECT_FALSE(s.FindItem(7, &n, nullptr, past.data(), 7));
  // The item would end at 5 + 10 = 15, past the total of 7. The message names the position, the
  // tag and the three numbers that this check compares.
  EXPECT_EQ(TraceLines::Count(
                "Serialize - Bad data buffer at position 0 searching tag 7 (offset 0, length 10, total 7)"),
            1u);
}

}  // namespace
