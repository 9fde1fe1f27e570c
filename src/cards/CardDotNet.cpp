// The card-module invocation protocol of the .NET card: the call header and
// argument encodings, chunked calls, GET RESPONSE assembly, the typed
// answers every method wrapper checks, the exception table and the card's
// identity and information.
#include "cards/CardDotNet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kClaModule = 0x80;
constexpr u8 kInsInvoke = 0xC2;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u32 kHeaderLength = 18;
constexpr u32 kSingleApduMax = 255;
constexpr u32 kChunkMax = 244;
constexpr u32 kAnswerMax = 256;
// A card that keeps announcing more data is cut off after this many GET
// RESPONSE rounds instead of being read forever.
constexpr u32 kGetResponseRounds = 1024;
constexpr u32 kTypedHead = 6;
constexpr u32 kValueHead = 10;
constexpr u32 kVersionRoom = 23;

const AtrRecord kDotNetAtrTable[] = {
    {"3B1696417374726964", "Gemalto", "IDPrime .NET", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

struct ExceptionRow {
  u16 type;
  const char* name;
  CK_RV rv;
};
const ExceptionRow kExceptions[] = {
    {0x048E, "TypeLoad", CKR_DEVICE_ERROR},
    {0x07EB, "FileNotFound", CKR_DEVICE_ERROR},
    {0x0844, "StackOverflow", CKR_DEVICE_ERROR},
    {0x0FAC, "ObjectDisposed", CKR_DEVICE_ERROR},
    {0x20A0, "Overflow", CKR_DEVICE_ERROR},
    {0x20BB, "MissingMember", CKR_DEVICE_ERROR},
    {0x2138, "ArgumentNull", CKR_DEVICE_ERROR},
    {0x28AC, "System", CKR_DEVICE_ERROR},
    {0x3BBE, "IO", CKR_DEVICE_ERROR},
    {0x3CE5, "NotImplemented", CKR_DEVICE_ERROR},
    {0x3F88, "ArrayTypeMismatch", CKR_DEVICE_ERROR},
    {0x4697, "UnauthorizedAccess", CKR_PIN_INCORRECT_CARD},
    {0x530A, "BadImageFormat", CKR_DEVICE_ERROR},
    {0x6683, "Arithmetic", CKR_DEVICE_ERROR},
    {0x6B11, "ArgumentOutOfRange", CKR_DEVICE_ERROR},
    {0x7366, "MissingField", CKR_DEVICE_ERROR},
    {0x8FEB, "Cryptographic", CKR_DEVICE_ERROR},
    {0x905B, "MissingMethod", CKR_DEVICE_ERROR},
    {0x975A, "DirectoryNotFound", CKR_DEVICE_ERROR},
    {0xAA74, "NotSupported", CKR_DEVICE_ERROR},
    {0xAB8C, "Argument", CKR_DEVICE_ERROR},
    {0xB1EA, "Application", CKR_DEVICE_ERROR},
    {0xB2AE, "Rank", CKR_DEVICE_ERROR},
    {0xBF1D, "IndexOutOfRange", CKR_DEVICE_ERROR},
    {0xC5B8, "NullReference", CKR_DEVICE_ERROR},
    {0xD24F, "InvalidCast", CKR_DEVICE_ERROR},
    {0xD4B0, "Exception", CKR_DEVICE_ERROR},
    {0xD52A, "Remoting", CKR_DEVICE_ERROR},
    {0xDFCF, "DivideByZero", CKR_DEVICE_ERROR},
    {0xE14E, "OutOfMemory", CKR_DEVICE_MEMORY_CARD},
    {0xF3BF, "Format", CKR_DEVICE_ERROR},
    {0xF5F3, "MemberAccess", CKR_DEVICE_ERROR},
    {0xFAB4, "InvalidOperation", CKR_DEVICE_ERROR},
};

u32 Be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }
u16 Be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

bool IsTyped(const u8* answer, u32 length, u32 ns, u16 type, u32 minimum) {
  return answer && length >= minimum && length >= kTypedHead && Be32(answer) == ns &&
         Be16(answer + 4) == type;
}

bool BeginsWith(const u8* answer, u32 length, u32 ns) { return answer && length >= 4 && Be32(answer) == ns; }

// The call's arguments as the card reads them; wiped when done, since they
// carry PINs and keys.
class Arguments {
 public:
  Arguments() { bytes_.reserve(64); }
  ~Arguments() {
    if (!bytes_.empty()) SecureWipe(bytes_.data(), static_cast<u32>(bytes_.size()));
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  Arguments& Byte(u8 value) {
    bytes_.push_back(value);
    return *this;
  }
  Arguments& Int32(i32 value) {
    const u32 v = static_cast<u32>(value);
    bytes_.insert(bytes_.end(), {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
                                 static_cast<u8>(v)});
    return *this;
  }
  // A null array is FF FF FF FF without bytes.
  Arguments& Array(const u8* data, u32 length, bool null = false) {
    if (null) return Int32(-1);
    Int32(static_cast<i32>(length));
    if (length) bytes_.insert(bytes_.end(), data, data + length);
    return *this;
  }
  Arguments& String(const char* text) {
    if (!text) {
      bytes_.insert(bytes_.end(), {0xFF, 0xFF});
      return *this;
    }
    const u32 n = static_cast<u32>(std::min<size_t>(std::strlen(text), 0xFFFE));
    bytes_.insert(bytes_.end(), {static_cast<u8>(n >> 8), static_cast<u8>(n)});
    bytes_.insert(bytes_.end(), text, text + n);
    return *this;
  }
  const u8* Data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  u32 Length() const { return static_cast<u32>(bytes_.size()); }

 private:
  std::vector<u8> bytes_;
};

// An answer buffer of the wrappers, wiped and freed when done.
class AnswerBuffer {
 public:
  explicit AnswerBuffer(u32 room) : bytes_(new (std::nothrow) u8[room ? room : 1]), room_(room) {}
  ~AnswerBuffer() {
    if (bytes_) {
      SecureWipe(bytes_, room_ ? room_ : 1);
      delete[] bytes_;
    }
  }
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;
  u8* Data() { return bytes_; }
  u32 Room() const { return room_; }

 private:
  u8* bytes_;
  u32 room_;
};

CK_RV OutOfMemory() {
  TraceMessage("CardDotNet - Out of memory");
  return CKR_HOST_MEMORY;
}

}  // namespace

const char* DotNetExceptionName(u16 type) {
  for (const ExceptionRow& row : kExceptions) {
    if (row.type == type) return row.name;
  }
  return nullptr;
}

CK_RV DotNetExceptionResult(u16 type) {
  for (const ExceptionRow& row : kExceptions) {
    if (row.type == type) return row.rv;
  }
  return CKR_DEVICE_ERROR;
}

CCardDotNet::CCardDotNet(CReader* reader)
    : CCard(reader), containers_(new (std::nothrow) ContainerCache[kDotNetContainers]) {
  cardType_ = kCardTypeDotNet;
  vendor_ = "Gemalto";
  model_ = ".NET Smart Card";
  versionMajor_ = 0;
  versionMinor_ = 0;
  ClearContainerCache();
}

CCardDotNet::~CCardDotNet() {
  if (containers_) {
    SecureWipe(containers_, sizeof(ContainerCache) * kDotNetContainers);
    delete[] containers_;
  }
}

CK_RV CCardDotNet::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kDotNetAtrTable, text, length, withNames);
}

CCard* CCardDotNet::CreateForAtr(CReader* reader, const u8*, u32) {
  return new (std::nothrow) CCardDotNet(reader);
}

CCard* CCardDotNet::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, ".NET Smart Card", nullptr)) return nullptr;
  return new (std::nothrow) CCardDotNet(reader);
}

CK_RV CCardDotNet::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv != CKR_OK) return rv;
  ApplyAtrRecord(kDotNetAtrTable, atr, length, 0);
  RefreshCardInfo(false);
  return CKR_OK;
}

void CCardDotNet::ClearContainerCache() {
  if (!containers_) return;
  SecureWipe(containers_, sizeof(ContainerCache) * kDotNetContainers);
  for (u32 i = 0; i < kDotNetContainers; ++i) containers_[i].role = 1;
}

// ---- the call ----

CK_RV CCardDotNet::Invoke(u16 method, const u8* arguments, u32 length, u8* answer, u32* answerLength) {
  if (length && !arguments) return CKR_FUNCTION_FAILED;
  const u32 room = answer && answerLength ? *answerLength : 0;
  const bool wanted = answer && answerLength;
  if (answerLength) *answerLength = 0;
  const u32 n = kHeaderLength + length;
  std::vector<u8> call(n);
  const u8 header[kHeaderLength] = {0xD8,
                                    0x00,
                                    0x05,
                                    0x6F,
                                    0x00,
                                    0xC0,
                                    0x4B,
                                    0x4E,
                                    0x7F,
                                    0xBD,
                                    static_cast<u8>(method >> 8),
                                    static_cast<u8>(method),
                                    0x00,
                                    0x04,
                                    0x4D,
                                    0x53,
                                    0x43,
                                    0x4D};
  std::memcpy(call.data(), header, kHeaderLength);
  if (length) std::memcpy(call.data() + kHeaderLength, arguments, length);

  std::vector<u8> first(kAnswerMax);
  u32 firstLength = 0;
  u16 sw = 0;
  CK_RV rv = CKR_OK;
  if (length == 0 || n <= kSingleApduMax) {
    firstLength = kAnswerMax;
    rv = SendCommand(kClaModule, kInsInvoke, 0, 0, call.data(), n, first.data(), &firstLength, &sw,
                     kCardTimeoutCommand);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to send APDU");
      SecureWipe(call.data(), n);
      return rv;
    }
  } else {
    u8 chunk[11 + kChunkMax];
    u32 at = 0;
    while (at < n) {
      const u32 part = std::min(kChunkMax, n - at);
      const u32 a = at == 0 ? length : at - kHeaderLength;
      const u32 b = at == 0 ? part - kHeaderLength : part;
      const u8 head[11] = {0xD8,
                           0xFF,
                           0xFF,
                           static_cast<u8>(a >> 24),
                           static_cast<u8>(a >> 16),
                           static_cast<u8>(a >> 8),
                           static_cast<u8>(a),
                           static_cast<u8>(b >> 24),
                           static_cast<u8>(b >> 16),
                           static_cast<u8>(b >> 8),
                           static_cast<u8>(b)};
      std::memcpy(chunk, head, sizeof head);
      std::memcpy(chunk + sizeof head, call.data() + at, part);
      rv = SendCommand(kClaModule, kInsInvoke, 0, 0, chunk, part + 11, nullptr, nullptr, &sw,
                       kCardTimeoutCommand);
      SecureWipe(chunk, sizeof chunk);
      if (rv != CKR_OK) {
        TraceMessage("CardDotNet - Failed to send APDU in payloads");
        SecureWipe(call.data(), n);
        return rv;
      }
      at += part;
      if ((sw >> 8) == 0x61) {
        TraceMessage("CardDotNet - Got response while sending APDU payloads");
        break;
      }
      if (sw != 0x9000) {
        TraceMessage("CardDotNet - Bad response for send APDU payloads (%02X)", sw >> 8);
        SecureWipe(call.data(), n);
        return CKR_FUNCTION_FAILED;
      }
    }
  }
  SecureWipe(call.data(), n);

  u32 used = 0;
  u32 excess = 0;
  auto take = [&](const u8* data, u32 count) {
    const u32 fits = std::min(count, room - used);
    if (fits && answer) std::memcpy(answer + used, data, fits);
    used += fits;
    excess += count - fits;
  };
  take(first.data(), firstLength);
  u32 rounds = 0;
  while ((sw >> 8) == 0x61 && wanted) {
    if (++rounds > kGetResponseRounds) {
      TraceMessage("CardDotNet - Bad send response");
      SecureWipe(first.data(), kAnswerMax);
      return CKR_DEVICE_ERROR;
    }
    u32 got = (sw & 0xFF) ? (sw & 0xFF) : 256;
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, first.data(), &got, &sw, kCardTimeoutCommand);
    if (rv != CKR_OK) {
      TraceMessage("CardDotNet - Failed to get response");
      SecureWipe(first.data(), kAnswerMax);
      return rv;
    }
    take(first.data(), got);
  }
  SecureWipe(first.data(), kAnswerMax);
  if (sw != 0x9000) {
    TraceMessage("CardDotNet - Bad send response");
    return CKR_DEVICE_ERROR;
  }
  if (!wanted && excess) {
    TraceMessage("CardDotNet - Data available, ignored %u bytes", excess);
  } else if (excess) {
    TraceMessage("CardDotNet - More data available, ignored %u bytes", excess);
  }
  if (answerLength) *answerLength = used;
  return CKR_OK;
}

// ---- exceptions and card information ----

CK_RV CCardDotNet::MapException(u16 type, const char** name) {
  if (type != lastSw_ && !recovering_ &&
      (type == kDotNetExceptionIO || type == kDotNetExceptionCryptographic ||
       type == kDotNetExceptionOutOfMemory)) {
    recovering_ = true;
    ForceGarbageCollection();
    RefreshCardInfo(true);
    recovering_ = false;
  }
  lastSw_ = type;
  const char* text = DotNetExceptionName(type);
  if (name) *name = text;
  return DotNetExceptionResult(type);
}

CK_RV CCardDotNet::ForceGarbageCollection() {
  if (versionMajor_ < 7) return CKR_OK;
  u8 answer[kValueHead];
  u32 length = sizeof answer;
  CK_RV rv = Invoke(kDotNetForceGarbageCollector, nullptr, 0, answer, &length);
  TraceMessage(rv == CKR_OK ? "CardDotNet - Garbage collector successfully forced"
                            : "CardDotNet - Failed to force garbage collector");
  return rv;
}

CK_RV CCardDotNet::RefreshCardInfo(bool querySpace) {
  char text[kVersionRoom + 1] = {};
  if (ModuleGetVersion(text, sizeof text) == CKR_OK) {
    TraceMessage("CardDotNet - Version %s", text);
    u32 parts[3] = {};
    u32 used = 0;
    const char* c = text;
    while (used < 3) {
      u32 value = 0;
      while (*c >= '0' && *c <= '9') value = value * 10 + static_cast<u32>(*c++ - '0');
      if (*c != '.') break;
      parts[used++] = value;
      ++c;
    }
    u8 major = versionMajor_;
    u8 minor = versionMinor_;
    if (used >= 1) major = static_cast<u8>(parts[0]);
    if (used >= 2) minor = static_cast<u8>(parts[1]);
    if (used >= 3) minor = static_cast<u8>(minor * 10 + parts[2]);
    SetVersion(major, minor);
  } else {
    SetVersion(6, 0);
  }
  if (!querySpace || versionMajor_ < 6) return CKR_OK;
  u32 space[3] = {};
  if (QueryFreeSpace(space, 3) == CKR_OK) {
    TraceMessage("CardDotNet - Free space: %u bytes and %u of %u keys used", space[2], space[0], space[1]);
  }
  u32 sizes[4] = {};
  CK_RV rv = QueryKeySizes(sizes, 4);
  if (rv != CKR_OK) return rv;
  TraceMessage("CardDotNet - Key sizes: size %u > %u (increment %u, default %u)", sizes[0], sizes[1],
               sizes[2], sizes[3]);
  keyMin_ = sizes[0];
  keyMax_ = sizes[1];
  keyIncrement_ = sizes[2];
  keyDefault_ = sizes[3];
  return CKR_OK;
}

CK_RV CCardDotNet::QueryFreeSpace(u32* numbers, u32 count) {
  return NumberArray(kDotNetQueryFreeSpace, numbers, count, 4 * count + 10, true,
                     "CardDotNet - Failed to query free space", "CardDotNet - Bad query free space response");
}

CK_RV CCardDotNet::QueryKeySizes(u32* numbers, u32 count) {
  return NumberArray(kDotNetQueryKeySizes, numbers, count, 4 * count + 14, false,
                     "CardDotNet - Failed to query key sizes", "CardDotNet - Bad query key sizes response");
}

CK_RV CCardDotNet::NumberArray(u16 method, u32* numbers, u32 count, u32 room, bool fillUnknown,
                               const char* failed, const char* bad) {
  if (!numbers) return CKR_FUNCTION_FAILED;
  AnswerBuffer answer(room);
  if (!answer.Data()) return OutOfMemory();
  if (!fillUnknown) std::memset(numbers, 0, sizeof(u32) * count);
  u32 length = room;
  CK_RV rv = Invoke(method, nullptr, 0, answer.Data(), &length);
  if (rv != CKR_OK) {
    TraceMessage("%s", failed);
    return rv;
  }
  const u8* a = answer.Data();
  if (!IsTyped(a, length, kDotNetNamespaceSystem, kDotNetTypeInt32Array, kValueHead)) {
    TraceMessage("%s", bad);
    return CKR_DEVICE_ERROR;
  }
  const u32 announced = Be32(a + 6);
  const u32 present = std::min(announced, (length - kValueHead) / 4);
  if (present > count) TraceMessage("CardDotNet - More data available, ignored %u elements", present - count);
  for (u32 i = 0; i < count; ++i) {
    if (i < present) {
      numbers[i] = Be32(a + kValueHead + 4 * i);
    } else if (fillUnknown) {
      numbers[i] = 0xFFFFFFFF;
    }
  }
  return CKR_OK;
}

// ---- answer checks ----

CK_RV CCardDotNet::CheckNoValue(const u8* answer, u32 length, u32 exceptionNamespace, const char* bad) {
  if (length == 0) return CKR_OK;
  if (length == kTypedHead && BeginsWith(answer, length, exceptionNamespace)) {
    return MapException(Be16(answer + 4), nullptr);
  }
  TraceMessage("%s", bad);
  return CKR_DEVICE_ERROR;
}

CK_RV CCardDotNet::NoValueCall(u16 method, const u8* arguments, u32 argLength, u32 exceptionNamespace,
                               const char* failed, const char* bad) {
  u8 answer[kValueHead];
  u32 length = sizeof answer;
  CK_RV rv = Invoke(method, arguments, argLength, answer, &length);
  if (rv != CKR_OK) {
    TraceMessage("%s", failed);
    return rv;
  }
  return CheckNoValue(answer, length, exceptionNamespace, bad);
}

// A byte-array answer: the value is cut to *valueLength (the room on entry)
// and to the bytes received. An answer that is no byte array maps its type
// code when `mapOthers` is set and it is an exception of the namespace.
CK_RV CCardDotNet::ByteArrayCall(u16 method, const u8* arguments, u32 argLength, u8* value, u32* valueLength,
                                 const char* failed, const char* bad, u32 exceptionNamespace,
                                 bool mapOthers) {
  const u32 room = value && valueLength ? *valueLength : 0;
  if (valueLength) *valueLength = 0;
  AnswerBuffer answer(room + kValueHead);
  if (!answer.Data()) return OutOfMemory();
  u32 length = answer.Room();
  CK_RV rv = Invoke(method, arguments, argLength, answer.Data(), &length);
  if (rv != CKR_OK) {
    TraceMessage("%s", failed);
    return rv;
  }
  const u8* a = answer.Data();
  if (!IsTyped(a, length, kDotNetNamespaceSystem, kDotNetTypeByteArray, kValueHead)) {
    if (mapOthers && length >= kTypedHead && BeginsWith(a, length, exceptionNamespace)) {
      const char* name = nullptr;
      rv = MapException(Be16(a + 4), &name);
      if (method == kDotNetReadFile) TraceMessage("CardDotNet - Failed to read file (%s)", name ? name : "?");
      return rv;
    }
    TraceMessage("%s", bad);
    return CKR_DEVICE_ERROR;
  }
  const u32 announced = Be32(a + 6);
  if (announced == 0xFFFFFFFF) return CKR_OK;
  const u32 n = std::min({announced, room, length - kValueHead});
  if (n) std::memcpy(value, a + kValueHead, n);
  if (valueLength) *valueLength = n;
  return CKR_OK;
}

// ---- the wrappers ----

CK_RV CCardDotNet::ModuleExternalAuthenticate(const u8* response, u32 length) {
  Arguments args;
  args.Array(response, length);
  u8 answer[kValueHead];
  u32 got = sizeof answer;
  CK_RV rv = Invoke(kDotNetExternalAuthenticate, args.Data(), args.Length(), answer, &got);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to external authenticate");
    return rv;
  }
  if (got == 0) {
    TraceMessage("CardDotNet - External authenticate successful");
    return CKR_OK;
  }
  if (got == 8 && IsTyped(answer, got, kDotNetNamespaceSystem, kDotNetExceptionUnauthorizedAccess, 8)) {
    // The last two bytes carry nothing settled: a refusal either way.
    return MapException(kDotNetExceptionUnauthorizedAccess, nullptr);
  }
  TraceMessage("CardDotNet - Bad external authenticate response");
  return CKR_DEVICE_ERROR;
}

CK_RV CCardDotNet::GetCapiContainer(u8 container, u8* value, u32* length) {
  Arguments args;
  args.Byte(container);
  return ByteArrayCall(kDotNetGetCapiContainer, args.Data(), args.Length(), value, length,
                       "CardDotNet - Failed to get container", "CardDotNet - Bad get container response",
                       kDotNetNamespaceSystem, false);
}

CK_RV CCardDotNet::GetCardProperty(u8 property, u8 flags, u8* value, u32* length) {
  Arguments args;
  args.Byte(property).Byte(flags);
  return ByteArrayCall(kDotNetGetCardProperty, args.Data(), args.Length(), value, length,
                       "CardDotNet - Failed to get card property",
                       "CardDotNet - Bad get card property response", kDotNetNamespaceSystem, false);
}

CK_RV CCardDotNet::ModuleGetChallenge(u8* challenge, u32 wanted) {
  if (!challenge) return CKR_FUNCTION_FAILED;
  AnswerBuffer answer(wanted + kValueHead);
  if (!answer.Data()) return OutOfMemory();
  u32 length = answer.Room();
  CK_RV rv = Invoke(kDotNetGetChallenge, nullptr, 0, answer.Data(), &length);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to get challenge");
    return rv;
  }
  const u8* a = answer.Data();
  if (!IsTyped(a, length, kDotNetNamespaceSystem, kDotNetTypeByteArray, kValueHead) ||
      length != kValueHead + wanted || Be32(a + 6) != wanted) {
    TraceMessage("CardDotNet - Bad get challenge response");
    return CKR_DEVICE_ERROR;
  }
  std::memcpy(challenge, a + kValueHead, wanted);
  return CKR_OK;
}

CK_RV CCardDotNet::GetRoleChallenge(u8 role, u8* challenge, u32 wanted) {
  if (!challenge) return CKR_FUNCTION_FAILED;
  Arguments args;
  args.Byte(role);
  AnswerBuffer answer(wanted + kValueHead);
  if (!answer.Data()) return OutOfMemory();
  u32 length = answer.Room();
  CK_RV rv = Invoke(kDotNetGetRoleChallenge, args.Data(), args.Length(), answer.Data(), &length);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to get challenge");
    return rv;
  }
  const u8* a = answer.Data();
  if (!IsTyped(a, length, kDotNetNamespaceSystem, kDotNetTypeByteArray, kValueHead)) {
    TraceMessage("CardDotNet - Bad get challenge response");
    if (length >= kTypedHead) return MapException(Be16(a + 4), nullptr);
    return CKR_DEVICE_ERROR;
  }
  if (Be32(a + 6) != wanted || length != kValueHead + wanted) {
    TraceMessage("CardDotNet - Invalid get challenge response");
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(challenge, a + kValueHead, wanted);
  return CKR_OK;
}

CK_RV CCardDotNet::GetContainerProperty(u8 container, u8 property, u8 flags, u8* value, u32* length) {
  Arguments args;
  args.Byte(container).Byte(property).Byte(flags);
  return ByteArrayCall(kDotNetGetContainerProperty, args.Data(), args.Length(), value, length,
                       "CardDotNet - Failed to get container property",
                       "CardDotNet - Bad get container property response", kDotNetNamespaceSystem, false);
}

CK_RV CCardDotNet::GetFiles(const char* directory, char* list, u32 room) {
  if (!list || room == 0) return CKR_FUNCTION_FAILED;
  TraceMessage("CardDotNet - Get files in directory '%s'", directory ? directory : "");
  std::memset(list, 0, room);
  Arguments args;
  args.String(directory ? directory : "");
  AnswerBuffer answer(room + kValueHead);
  if (!answer.Data()) return OutOfMemory();
  u32 length = answer.Room();
  CK_RV rv = Invoke(kDotNetGetFiles, args.Data(), args.Length(), answer.Data(), &length);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to get files");
    return rv;
  }
  const u8* a = answer.Data();
  if (!IsTyped(a, length, kDotNetNamespaceSystem, kDotNetTypeStringArray, kValueHead)) {
    TraceMessage("CardDotNet - Bad get files response");
    return CKR_DEVICE_ERROR;
  }
  u32 count = Be32(a + 6);
  u32 at = kValueHead;
  u32 out = 0;
  while (count && at + 2 <= length) {
    const u32 n = Be16(a + at);
    at += 2;
    if (n > length - at) break;
    // The list keeps room for the empty name that ends it.
    if (out + n + 1 < room) {
      std::memcpy(list + out, a + at, n);
      out += n + 1;
    }
    at += n;
    --count;
  }
  return CKR_OK;
}

CK_RV CCardDotNet::Authenticate(u8 mode, u8 role, const u8* data, u32 length, u8* value, u32* valueLength) {
  Arguments args;
  args.Byte(mode).Byte(role).Array(data, length, data == nullptr);
  u8 none[kValueHead];
  u32 noneLength = sizeof none;
  const bool wanted = value && valueLength;
  const u32 room = wanted ? *valueLength : 0;
  if (valueLength) *valueLength = 0;
  AnswerBuffer answer(room + kValueHead);
  if (!answer.Data()) return OutOfMemory();
  u8* a = wanted ? answer.Data() : none;
  u32 got = wanted ? answer.Room() : noneLength;
  CK_RV rv = Invoke(kDotNetAuthenticate, args.Data(), args.Length(), a, &got);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to authenticate");
    return rv;
  }
  if (!wanted && got == 0) return CKR_OK;
  if (!IsTyped(a, got, kDotNetNamespaceSystem, kDotNetTypeByteArray, kValueHead)) {
    TraceMessage("CardDotNet - Bad authenticate response");
    if (got >= kTypedHead) return MapException(Be16(a + 4), nullptr);
    return CKR_DEVICE_ERROR;
  }
  const u32 announced = Be32(a + 6);
  if (announced == 0xFFFFFFFF || !wanted) return CKR_OK;
  const u32 n = std::min({announced, room, got - kValueHead});
  std::memcpy(value, a + kValueHead, n);
  *valueLength = n;
  SecureWipe(none, sizeof none);
  return CKR_OK;
}

CK_RV CCardDotNet::GetTriesRemaining(u8 role, u32* tries) {
  Arguments args;
  args.Byte(role);
  u8 answer[kValueHead + 4];
  u32 length = sizeof answer;
  CK_RV rv = Invoke(kDotNetGetTriesRemaining, args.Data(), args.Length(), answer, &length);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to get tries remaining");
    return rv;
  }
  if (length != kValueHead ||
      !IsTyped(answer, length, kDotNetNamespaceSystem, kDotNetTypeInt32, kValueHead)) {
    TraceMessage("CardDotNet - Bad tries remaining response");
    return CKR_DEVICE_ERROR;
  }
  const u32 value = Be32(answer + 6);
  TraceMessage("CardDotNet - Tries remaining %u (role %u)", value, role);
  if (tries) *tries = value;
  return CKR_OK;
}

CK_RV CCardDotNet::ModuleGetVersion(char* text, u32 room) {
  if (!text || room == 0) return CKR_FUNCTION_FAILED;
  text[0] = 0;
  u8 answer[kVersionRoom];
  u32 length = sizeof answer;
  CK_RV rv = Invoke(kDotNetGetVersion, nullptr, 0, answer, &length);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to get version");
    return rv;
  }
  if (!IsTyped(answer, length, kDotNetNamespaceSystem, kDotNetTypeString, 8) ||
      length != 8u + Be16(answer + 6)) {
    TraceMessage("CardDotNet - Bad version response");
    return CKR_DEVICE_ERROR;
  }
  const u32 n = std::min(length - 8, room - 1);
  std::memcpy(text, answer + 8, n);
  text[n] = 0;
  return CKR_OK;
}

CK_RV CCardDotNet::PrivateKeyDecrypt(u8 container, u8 keySpec, const u8* data, u32 length, u8* out,
                                     u32* outLength) {
  Arguments args;
  args.Byte(container).Byte(keySpec).Array(data, length);
  return ByteArrayCall(kDotNetPrivateKeyDecrypt, args.Data(), args.Length(), out, outLength,
                       "CardDotNet - Failed to decrypt with private key",
                       "CardDotNet - Bad private key decrypt response", kDotNetNamespaceSystem, true);
}

CK_RV CCardDotNet::ReadCardFile(const char* path, u8* buffer, u32* length) {
  if (!path || !length) return CKR_FUNCTION_FAILED;
  Arguments args;
  args.String(path).Int32(static_cast<i32>(*length));
  return ByteArrayCall(kDotNetReadFile, args.Data(), args.Length(), buffer, length,
                       "CardDotNet - Failed to read file", "CardDotNet - Bad read file response",
                       kDotNetNamespaceFileSystem, true);
}

CK_RV CCardDotNet::ChangeAuthenticator(u8 mode, u8 role, const u8* oldValue, u32 oldLength, u8 target,
                                       const u8* newValue, u32 newLength, i32 maxTries) {
  Arguments args;
  args.Byte(mode)
      .Byte(role)
      .Array(oldValue, oldLength)
      .Byte(target)
      .Array(newValue, newLength)
      .Int32(maxTries);
  return NoValueCall(kDotNetChangeAuthenticator, args.Data(), args.Length(), kDotNetNamespaceSystem,
                     "CardDotNet - Failed to change authenticator",
                     "CardDotNet - Bad change authenticator response");
}

CK_RV CCardDotNet::ChangeReferenceData(u8 mode, u8 role, const u8* oldValue, u32 oldLength,
                                       const u8* newValue, u32 newLength) {
  Arguments args;
  args.Byte(mode).Byte(role).Array(oldValue, oldLength).Array(newValue, newLength).Int32(-1);
  return NoValueCall(kDotNetChangeReferenceData, args.Data(), args.Length(), kDotNetNamespaceSystem,
                     "CardDotNet - Failed to change reference data",
                     "CardDotNet - Bad change reference data response");
}

CK_RV CCardDotNet::SetPropertyCall(u16 method, const u8* head, u32 headLength, u8* value, u32 length,
                                   u8 flags, u32* answerRoom, bool card) {
  Arguments args;
  for (u32 i = 0; i < headLength; ++i) args.Byte(head[i]);
  args.Array(value, length, value == nullptr).Byte(flags);
  const u32 room = answerRoom ? *answerRoom : 0;
  if (answerRoom) *answerRoom = 0;
  AnswerBuffer answer(room + kValueHead);
  if (!answer.Data()) return OutOfMemory();
  u32 got = answer.Room();
  CK_RV rv = Invoke(method, args.Data(), args.Length(), answer.Data(), &got);
  if (rv != CKR_OK) {
    TraceMessage(card ? "CardDotNet - Failed to set card property"
                      : "CardDotNet - Failed to set container property");
    return rv;
  }
  if (got == 0) {
    if (card) TraceMessage("CardDotNet - Set property successful");
    return CKR_OK;
  }
  const u8* a = answer.Data();
  if (!IsTyped(a, got, kDotNetNamespaceSystem, kDotNetTypeByteArray, kValueHead)) {
    TraceMessage(card ? "CardDotNet - Bad set card property response"
                      : "CardDotNet - Bad set container property response");
    return CKR_DEVICE_ERROR;
  }
  const u32 announced = Be32(a + 6);
  if (announced == 0xFFFFFFFF) return CKR_OK;
  const u32 n = value ? std::min({announced, room, got - kValueHead}) : 0;
  if (n) std::memcpy(value, a + kValueHead, n);
  if (answerRoom) *answerRoom = n;
  return CKR_OK;
}

CK_RV CCardDotNet::SetCardProperty(u8 property, u8* value, u32 length, u8 flags, u32* answerRoom) {
  return SetPropertyCall(kDotNetSetCardProperty, &property, 1, value, length, flags, answerRoom, true);
}

CK_RV CCardDotNet::SetContainerProperty(u8 container, u8 property, u8* value, u32 length, u8 flags,
                                        u32* answerRoom) {
  const u8 head[2] = {container, property};
  return SetPropertyCall(kDotNetSetContainerProperty, head, 2, value, length, flags, answerRoom, false);
}

CK_RV CCardDotNet::ModuleVerifyPin(u8 role, const u8* pin, u32 length) {
  Arguments args;
  args.Byte(role).Array(pin, length);
  return NoValueCall(kDotNetVerifyPin, args.Data(), args.Length(), kDotNetNamespaceSystem,
                     "CardDotNet - Failed to verify pin", "CardDotNet - Bad verify pin response");
}

CK_RV CCardDotNet::WriteCardFile(const char* path, const u8* data, u32 length) {
  if (!path) return CKR_FUNCTION_FAILED;
  Arguments args;
  args.String(path).Array(data, length);
  u8 answer[kValueHead];
  u32 got = sizeof answer;
  CK_RV rv = Invoke(kDotNetWriteFile, args.Data(), args.Length(), answer, &got);
  if (rv != CKR_OK) {
    TraceMessage("CardDotNet - Failed to write file");
    return rv;
  }
  if (got == 0) {
    TraceMessage("CardDotNet - Write file successful");
    return CKR_OK;
  }
  if (got >= kTypedHead && BeginsWith(answer, got, kDotNetNamespaceSystem)) {
    TraceMessage("CardDotNet - Error write file");
    return MapException(Be16(answer + 4), nullptr);
  }
  if (got >= kTypedHead && BeginsWith(answer, got, kDotNetNamespaceFileSystem)) {
    return MapException(Be16(answer + 4), nullptr);
  }
  TraceMessage("CardDotNet - Bad write file response");
  return CKR_DEVICE_ERROR;
}

CK_RV CCardDotNet::CreateCapiContainer(u8 container, bool import, u8 keySpec, u32 bits, const u8* blob,
                                       u32 length) {
  Arguments args;
  args.Byte(container)
      .Byte(import ? 1 : 0)
      .Byte(keySpec)
      .Int32(static_cast<i32>(bits))
      .Array(blob, length, blob == nullptr);
  return NoValueCall(kDotNetCreateCapiContainer, args.Data(), args.Length(), kDotNetNamespaceSystem,
                     "CardDotNet - Failed to create container", "CardDotNet - Bad create container response");
}

CK_RV CCardDotNet::ModuleCreateDirectory(const char* path, const u8* rules, u32 length) {
  Arguments args;
  args.String(path).Array(rules, length);
  return NoValueCall(kDotNetCreateDirectory, args.Data(), args.Length(), kDotNetNamespaceFileSystem,
                     "CardDotNet - Failed to create directory", "CardDotNet - Bad create directory response");
}

CK_RV CCardDotNet::ModuleCreateFile(const char* path, const u8* rules, u32 length, u32 initialSize) {
  Arguments args;
  args.String(path).Array(rules, length).Int32(static_cast<i32>(initialSize));
  return NoValueCall(kDotNetCreateFile, args.Data(), args.Length(), kDotNetNamespaceFileSystem,
                     "CardDotNet - Failed to create file", "CardDotNet - Bad create file response");
}

CK_RV CCardDotNet::Deauthenticate(u8 role) {
  Arguments args;
  args.Byte(role);
  return NoValueCall(kDotNetDeauthenticate, args.Data(), args.Length(), kDotNetNamespaceSystem,
                     "CardDotNet - Failed to deauthenticate", "CardDotNet - Bad deauthenticate response");
}

CK_RV CCardDotNet::DeleteCapiContainer(u8 container) {
  Arguments args;
  args.Byte(container);
  return NoValueCall(kDotNetDeleteCapiContainer, args.Data(), args.Length(), kDotNetNamespaceSystem,
                     "CardDotNet - Failed to delete container", "CardDotNet - Bad delete container response");
}

CK_RV CCardDotNet::ModuleDeleteDirectory(const char* path) {
  Arguments args;
  args.String(path);
  return NoValueCall(kDotNetDeleteDirectory, args.Data(), args.Length(), kDotNetNamespaceFileSystem,
                     "CardDotNet - Failed to delete directory", "CardDotNet - Bad delete directory response");
}

CK_RV CCardDotNet::ModuleDeleteFile(const char* path) {
  Arguments args;
  args.String(path);
  return NoValueCall(kDotNetDeleteFile, args.Data(), args.Length(), kDotNetNamespaceFileSystem,
                     "CardDotNet - Failed to delete file", "CardDotNet - Bad delete file response");
}
