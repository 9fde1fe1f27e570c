// A small serializer of the tests' own: the same class serves as client and
// as server, over a transport or with frames handed over directly.
//   Echo  reads one item of every tag with the typed reads and writes each
//         back with the typed puts, so a reply equal to the request shows
//         that every put and get agree byte for byte.
//   Empty answers 0 with no items.
//   Sleep waits the milliseconds of its [1] item, then answers 0.
//   Who   answers the sender's account and whether the kernel told it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "rpc/Communication.h"
#include "rpc/Serialize.h"
#include "system/OsError.h"

namespace probe {

constexpr u32 kBase = 0x0900;
constexpr u32 kEcho = kBase | 0x01;
constexpr u32 kEmpty = kBase | 0x02;
constexpr u32 kSleep = kBase | 0x03;
constexpr u32 kWho = kBase | 0x04;

class CSerializeProbe : public CSerialize {
 public:
  explicit CSerializeProbe(bool connectionMode = false) {
    SetIdentity("Probe", kBase, connectionMode, false);
  }

  // The longest a Sleep call waits (the fuzz target's servers never do).
  void SetMaxSleep(u32 milliseconds) { maxSleep_ = milliseconds; }

  // One call with the given request items; the reply items in *reply.
  u32 CallItems(u32 call, const std::vector<u8>& items, std::vector<u8>* reply, u32 timeout = 0) {
    u32 capacity = 0;
    u8* buffer = GetCallBuffer(&capacity);
    if (!buffer) return kSerializeFailed;
    u32 used = 0;
    u32 result = kSerializeFailed;
    if (items.size() <= capacity) {
      if (!items.empty()) std::memcpy(buffer, items.data(), items.size());
      used = static_cast<u32>(items.size());
      result = Call(call, buffer, &used, capacity, timeout);
    }
    if (reply) reply->assign(buffer, buffer + used);
    FreeCallBuffer(buffer);
    return result;
  }

  u32 ReceiveCommand(u32 call, void*, u8* items, u32 length, u32* replyLength) override {
    const u32 capacity = *replyLength;
    *replyLength = 0;
    switch (call) {
      case kEcho:
        return Echo(items, length, capacity, replyLength);
      case kEmpty:
        return CKR_OK;
      case kSleep: {
        u32 ms = 0;
        if (!GetU32Tag1(&ms, items, length)) return CKR_FUNCTION_FAILED;
        OsSleep(ms < maxSleep_ ? ms : maxSleep_);
        return CKR_OK;
      }
      case kWho: {
        const CommunicationCaller* caller = GetCaller();
        const u32 known = caller && caller->known ? 1 : 0;
        const u32 user = caller ? caller->userId : 0xFFFFFFFF;
        return PutU32Tag1(known, items, replyLength, capacity) &&
                       PutU32Tag2(user, items, replyLength, capacity)
                   ? CKR_OK
                   : CKR_FUNCTION_FAILED;
      }
      default:
        return CSerialize::ReceiveCommand(call, nullptr, items, length, replyLength);
    }
  }

 private:
  u32 maxSleep_ = 60000;

  // Reads everything first (the reply overwrites the request), then puts.
  u32 Echo(u8* items, u32 length, u32 capacity, u32* replyLength) {
    std::vector<u8> copy(items, items + length);
    u8* area = copy.data();
    u32 v1 = 0, v2 = 0, v3 = 0, v5 = 0, process = 0, arrayCount = 0, absentArray = 0;
    u32* array = nullptr;
    bool flag = false;
    u8 *blob = nullptr, *absentBlob = nullptr;
    u32 blobLength = 0, absentLength = 0;
    char* text = nullptr;
    char16_t* wide = nullptr;
    CK_VERSION version{};
    CK_ATTRIBUTE attributes[8];
    u32 attributeCount = 8;
    CK_MECHANISM mechanisms[4]{};
    std::vector<std::vector<u8>> parameters(4);
    bool ok = GetU32Tag1(&v1, area, length) && GetU32Tag2(&v2, area, length) &&
              GetU32Tag3(&v3, area, length) && GetU32ArrayCopy(&array, &arrayCount, area, length) &&
              GetU32Tag5(&v5, area, length) && GetBool(&flag, area, length) &&
              GetBlobRef(&blob, &blobLength, area, length) && GetAnsiRef(&text, area, length) &&
              GetWideRef(&wide, area, length) && GetVersion(&version, area, length) &&
              GetTemplate(attributes, &attributeCount, area, length) &&
              GetU32(kTagProcessId, &process, area, length) &&
              GetBlobRef(&absentBlob, &absentLength, area, length) &&
              GetU32Array(nullptr, &absentArray, area, length);
    // Each rebuilt parameter lives until the next read: keep a copy.
    for (int i = 0; ok && i < 4; ++i) {
      ok = GetMechanism(&mechanisms[i], area, length);
      if (ok && mechanisms[i].pParameter) {
        const u8* p = static_cast<const u8*>(mechanisms[i].pParameter);
        parameters[i].assign(
            p, p + (mechanisms[i].mechanism == CKM_RSA_PKCS_OAEP  ? sizeof(SerializeOaepParams)
                    : mechanisms[i].mechanism == CKM_ECDH1_DERIVE ? sizeof(SerializeEcdhParams)
                    : mechanisms[i].mechanism == CKM_PKCS5_PBKD2  ? sizeof(SerializePbkd2Params)
                                                                  : mechanisms[i].ulParameterLen));
        mechanisms[i].pParameter = parameters[i].data();
      }
    }
    if (ok) {
      ok = PutU32Tag1(v1, items, replyLength, capacity) && PutU32Tag2(v2, items, replyLength, capacity) &&
           PutU32Tag3(v3, items, replyLength, capacity) &&
           PutU32Array(array, arrayCount, items, replyLength, capacity) &&
           PutU32Tag5(v5, items, replyLength, capacity) && PutBool(flag, items, replyLength, capacity) &&
           PutBlob(blob, blobLength, items, replyLength, capacity) &&
           PutString(text, items, replyLength, capacity) && PutWide(wide, items, replyLength, capacity) &&
           PutVersion(&version, items, replyLength, capacity) &&
           PutTemplate(attributes, attributeCount, items, replyLength, capacity) &&
           PutU32Value(kTagProcessId, process, items, replyLength, capacity) &&
           PutBlob(absentBlob, absentLength, items, replyLength, capacity) &&
           PutU32Array(nullptr, absentArray, items, replyLength, capacity);
      for (int i = 0; ok && i < 4; ++i) ok = PutMechanism(&mechanisms[i], items, replyLength, capacity);
    }
    std::free(array);
    if (!ok) *replyLength = 0;
    return ok ? CKR_OK : CKR_FUNCTION_FAILED;
  }
};

// The request of an Echo: one item of every tag, absent values among them,
// the three structured mechanisms and a plain one.
inline std::vector<u8> EveryTagItems() {
  CSerializeProbe writer;
  std::vector<u8> out(4096);
  u32 used = 0;
  const u32 capacity = static_cast<u32>(out.size());
  u8* b = out.data();
  static const u32 values[3] = {7, 0xFFFFFFFF, 0x01020304};
  static const u8 blob[5] = {0, 1, 0xF0, 0xFF, 0x80};
  static const char16_t wide[] = u"wide \u00e9";
  static u8 label[] = "label";
  static u8 id[] = {0x01, 0x02};
  static u8 salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static u8 prf[3] = {9, 9, 9};
  static u8 pass[6] = {'s', 'e', 'c', 'r', 'e', 't'};
  static u8 source[4] = {'o', 'a', 'e', 'p'};
  static u8 shared[20] = {0x20};
  static u8 publicData[65] = {0x04};
  static u8 plain[16] = {0xAA};
  CK_ATTRIBUTE attributes[3] = {{0x03, label, 5}, {0x102, id, 2}, {0x11, nullptr, 0}};
  SerializePbkd2Params pbkd2{1, salt, sizeof salt, 1000, 1, prf, sizeof prf, pass, sizeof pass};
  SerializeOaepParams oaep{0x250, 2, 1, source, sizeof source};
  SerializeEcdhParams ecdh{1, sizeof shared, shared, sizeof publicData, publicData};
  CK_MECHANISM mechanisms[4] = {{CKM_PKCS5_PBKD2, &pbkd2, 48 + 8 + 3 + 6},
                                {CKM_RSA_PKCS_OAEP, &oaep, 24 + 4},
                                {CKM_ECDH1_DERIVE, &ecdh, 28 + 20 + 65},
                                {0x1082, plain, sizeof plain}};
  const CK_VERSION version{2, 40};
  bool ok =
      writer.PutU32Tag1(0x11223344, b, &used, capacity) && writer.PutU32Tag2(0, b, &used, capacity) &&
      writer.PutU32Tag3(0x150, b, &used, capacity) && writer.PutU32Array(values, 3, b, &used, capacity) &&
      writer.PutU32Tag5(5, b, &used, capacity) && writer.PutBool(true, b, &used, capacity) &&
      writer.PutBlob(blob, sizeof blob, b, &used, capacity) && writer.PutString("text", b, &used, capacity) &&
      writer.PutWide(wide, b, &used, capacity) && writer.PutVersion(&version, b, &used, capacity) &&
      writer.PutTemplate(attributes, 3, b, &used, capacity) &&
      writer.PutU32Value(kTagProcessId, 4242, b, &used, capacity) &&
      writer.PutBlob(nullptr, 300, b, &used, capacity) && writer.PutU32Array(nullptr, 10, b, &used, capacity);
  for (const CK_MECHANISM& m : mechanisms) ok = ok && writer.PutMechanism(&m, b, &used, capacity);
  out.resize(ok ? used : 0);
  return out;
}

// The request items as the client wrote them, without the call counter
// that Call appends last.
inline std::vector<u8> WithoutCounter(std::vector<u8> items) {
  if (items.size() >= 9 && items[items.size() - 9] == kTagCallCounter) items.resize(items.size() - 9);
  return items;
}

}  // namespace probe
