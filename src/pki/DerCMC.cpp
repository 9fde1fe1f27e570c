/*
 * Encodes a CMC request message from stored PKCS#10 requests and a one-time password. AddRequest
 * and SetOneTimePassword keep heap copies in the object; Encode then descends through the part
 * encoders, which read those copies and write into one caller buffer. A composite part appends its
 * children from the front through Append and then wraps them in place through Wrap, so headers are
 * added from the inside out. Composite parts set the output length on success only; after a
 * failure the buffer may hold partial output while the caller's length still holds the capacity.
 */
#include "pki/DerCMC.h"

#include <cstdlib>
#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagIa5String = 0x16;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagSet = 0x31;
constexpr u8 kTagExplicit0 = 0xA0;

constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidPkiData = "1.3.6.1.5.5.7.12.2";
constexpr const char* kOidOneTimePassword = "2.999.1";

// Body part ids must be unique within one PKIData. The password takes the number just below the
// first request, and requests count upwards from there, so the two ranges cannot meet.
constexpr u32 kBodyPartPassword = 0x1000001;
constexpr u32 kBodyPartFirstRequest = 0x1000002;

// An empty SEQUENCE or SET.
int EncodeEmpty(u8 tag, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  if (*outLength < 2) return kDerBufferTooSmall;
  out[0] = tag;
  out[1] = 0x00;
  *outLength = 2;
  return kDerOk;
}

// Runs one writer at out + *used into the room left and advances *used; the
// failure text is logged when it fails.
template <typename Writer>
int Append(u8* out, u32* used, u32 capacity, const char* failure, Writer&& writer) {
  // The writer sees only the room behind the bytes already written, so used never exceeds the
  // capacity and the subtraction cannot wrap. On failure used stays where it was, and the next
  // child would overwrite the partial output.
  u32 part = capacity - *used;
  const int rc = writer(out + *used, &part);
  if (rc != kDerOk) {
    TraceMessage("%s", failure);
    return rc;
  }
  *used += part;
  return kDerOk;
}

// The count goes in as the content length and comes back as the length of the whole element. The
// content must therefore start at out, with nothing in front of it that belongs outside the
// wrapper.
int Wrap(u8 tag, u8* out, u32* used, u32 capacity, const char* failure) {
  const int rc = DerWrap(tag, out, used, capacity);
  if (rc != kDerOk) TraceMessage("%s", failure);
  return rc;
}

int EncodeOid(const char* text, u8* out, u32* outLength) { return DerEncodeOid(text, out, outLength); }

bool CopyBlock(const u8* bytes, u32 count, CmcBlock* block) {
  // At least one byte is requested, so a null result means that memory failed and not that the
  // block is empty. With a count of 0 the source may be null and is not read.
  u8* copy = static_cast<u8*>(std::malloc(count ? count : 1));
  if (!copy) return false;
  if (count) std::memcpy(copy, bytes, count);
  *block = {copy, count};
  return true;
}

}  // namespace

CDerCMC::~CDerCMC() {
  for (u32 i = 0; i < requestCount; ++i) std::free(requests[i].data);
  std::free(requests);
  requests = nullptr;
  requestCount = 0;
  // The password is wiped before its block goes back to the heap, where its bytes could otherwise
  // linger. The requests hold no such secret and are just freed.
  SecureWipe(oneTimePassword.data, oneTimePassword.length);
  std::free(oneTimePassword.data);
  oneTimePassword = {};
}

int CDerCMC::AddRequest(const u8* request, u32 requestLength) {
  if (!request || !requestLength) return kDerBadTag;
  CmcBlock copy{};
  if (!CopyBlock(request, requestLength, &copy)) return kDerNoMemory;
  // The copy is made first and the array grown second, and the count rises last, so either failure
  // leaves the list as it was. The realloc result goes into its own variable because a failed
  // realloc keeps the old array alive, which requests must still point to.
  auto* grown = static_cast<CmcBlock*>(std::realloc(requests, (requestCount + 1) * sizeof(CmcBlock)));
  if (!grown) {
    std::free(copy.data);
    return kDerNoMemory;
  }
  requests = grown;
  requests[requestCount++] = copy;
  return kDerOk;
}

int CDerCMC::SetOneTimePassword(const u8* password, u32 passwordLength) {
  // Null with length 0 is accepted and stores an empty password; null with a length is refused,
  // since there would be nothing to copy.
  if (!password && passwordLength) return kDerBadTag;
  CmcBlock copy{};
  if (!CopyBlock(password, passwordLength, &copy)) return kDerNoMemory;
  // The old password is wiped and freed only once the new copy exists. This keeps it in place when
  // memory fails and also allows the stored block itself to be passed in.
  SecureWipe(oneTimePassword.data, oneTimePassword.length);
  std::free(oneTimePassword.data);
  oneTimePassword = copy;
  return kDerOk;
}

int CDerCMC::Encode(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  int rc = Append(out, &used, capacity, "DerCMC - Failed to encode oid",
                  [](u8* at, u32* n) { return EncodeOid(kOidSignedData, at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode info",
                [this](u8* at, u32* n) { return EncodeSignedData(at, n); });
  if (rc == kDerOk)
    rc = Wrap(kTagSequence, out, &used, capacity, "DerCMC - Failed to encode content top sequence");
  if (rc == kDerOk) *outLength = used;
  return rc;
}

int CDerCMC::EncodeSignedData(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  // Version 3 and the PKIData content type, as CAs expect of CMC (RFC 5272, RFC 5652).
  version = 3;
  // The order is fixed by SignedData: version, digest algorithms, content, signer infos. Both sets
  // are written empty because there is no signer, and a version set by a caller has just been
  // overwritten.
  int rc = Append(out, &used, capacity, "DerCMC - Failed to encode version",
                  [this](u8* at, u32* n) { return DerEncodeUInt32At(kTagInteger, &version, at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode empty set",
                [](u8* at, u32* n) { return EncodeEmpty(kTagSet, at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode data",
                [this](u8* at, u32* n) { return EncodeEncapContent(at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode empty set",
                [](u8* at, u32* n) { return EncodeEmpty(kTagSet, at, n); });
  if (rc == kDerOk)
    rc = Wrap(kTagSequence, out, &used, capacity, "DerCMC - Failed to encode info top sequence");
  // The explicit [0] goes around the finished SEQUENCE. Swapping the two wraps would put the
  // context tag inside the SignedData instead of around it.
  if (rc == kDerOk) rc = Wrap(kTagExplicit0, out, &used, capacity, "DerCMC - Failed to encode info top");
  if (rc == kDerOk) *outLength = used;
  return rc;
}

int CDerCMC::EncodeEncapContent(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  int rc = Append(out, &used, capacity, "DerCMC - Failed to encode oid",
                  [](u8* at, u32* n) { return EncodeOid(kOidPkiData, at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode data",
                [this](u8* at, u32* n) { return EncodePkiData(at, n); });
  if (rc == kDerOk)
    rc = Wrap(kTagSequence, out, &used, capacity, "DerCMC - Failed to encode content top sequence");
  if (rc == kDerOk) *outLength = used;
  return rc;
}

// eContent is an OCTET STRING (RFC 5652): [0] { OCTET STRING { PKIData } }.
int CDerCMC::EncodePkiData(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  // PKIData has four positional lists and none is optional, so an empty one is still written as 30
  // 00. Leaving one out would make a reader take the next list for it.
  int rc = Append(out, &used, capacity, "DerCMC - Failed to encode control sequence",
                  [this](u8* at, u32* n) { return EncodeControlSequence(at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode request sequence",
                [this](u8* at, u32* n) { return EncodeRequestSequence(at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode CMS sequence",
                [this](u8* at, u32* n) { return EncodeCmsSequence(at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode other sequence",
                [this](u8* at, u32* n) { return EncodeOtherMsgSequence(at, n); });
  // Three wraps follow from the inside out. With 100 bytes of lists the SEQUENCE makes 102 bytes
  // (30 64), the OCTET STRING 104 (04 66) and the explicit [0] 106 (A0 68).
  if (rc == kDerOk)
    rc = Wrap(kTagSequence, out, &used, capacity, "DerCMC - Failed to encode data top sequence");
  if (rc == kDerOk)
    rc = Wrap(kTagOctetString, out, &used, capacity, "DerCMC - Failed to encode data octet string");
  if (rc == kDerOk) rc = Wrap(kTagExplicit0, out, &used, capacity, "DerCMC - Failed to encode data top");
  if (rc == kDerOk) *outLength = used;
  return rc;
}

int CDerCMC::EncodeControlSequence(u8* out, u32* outLength) {
  return EncodeEmpty(kTagSequence, out, outLength);
}

int CDerCMC::EncodeCmsSequence(u8* out, u32* outLength) { return EncodeEmpty(kTagSequence, out, outLength); }

int CDerCMC::EncodeRequestSequence(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  // Requests are written in the order they were added, since the index also gives the body part
  // id. Without requests the loop writes nothing and the result is an empty SEQUENCE.
  for (u32 i = 0; i < requestCount; ++i) {
    const int rc = Append(out, &used, capacity, "DerCMC - Failed to encode request",
                          [this, i](u8* at, u32* n) { return EncodeRequest(i, at, n); });
    if (rc != kDerOk) return rc;
  }
  const int rc = Wrap(kTagSequence, out, &used, capacity, "DerCMC - Failed to encode attribute top sequence");
  if (rc == kDerOk) *outLength = used;
  return rc;
}

// TaggedRequest tcr [0] TaggedCertificationRequest { bodyPartID, request }.
int CDerCMC::EncodeRequest(u32 index, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  if (index >= requestCount) return kDerBadOid;
  const u32 capacity = *outLength;
  u32 used = 0;
  // The id is the first request number plus the index, so index 1 becomes 0x1000003.
  int rc = Append(
      out, &used, capacity, "DerCMC - Failed to encode pkcs10 part id",
      [this, index](u8* at, u32* n) { return EncodeBodyPartId(kBodyPartFirstRequest + index, at, n); });
  if (rc != kDerOk) return rc;
  const CmcBlock& request = requests[index];
  if (capacity - used < request.length) {
    TraceMessage("DerCMC - Buffer too small");
    return kDerBufferTooSmall;
  }
  // The request is already a complete DER element and is copied unchanged; re-encoding it could
  // break its signature. The [0] that follows is implicit: it replaces the SEQUENCE tag of the
  // tagged request, so no inner 30 header is written.
  std::memcpy(out + used, request.data, request.length);
  used += request.length;
  rc = Wrap(kTagExplicit0, out, &used, capacity, "DerCMC - Failed to encode pkcs10 top sequence");
  if (rc == kDerOk) *outLength = used;
  return rc;
}

// OtherMsg { bodyPartID, otherMsgType, otherMsgValue IA5String }, written
// also without a password.
int CDerCMC::EncodeOtherMsgSequence(u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  int rc = Append(out, &used, capacity, "DerCMC - Failed to encode part id",
                  [this](u8* at, u32* n) { return EncodeBodyPartId(kBodyPartPassword, at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode oid",
                [](u8* at, u32* n) { return EncodeOid(kOidOneTimePassword, at, n); });
  if (rc == kDerOk)
    rc = Append(out, &used, capacity, "DerCMC - Failed to encode one time password", [this](u8* at, u32* n) {
      return DerEncodeBytes(kTagIa5String, oneTimePassword.data, oneTimePassword.length, at, n);
    });
  // The first wrap makes the one OtherMsg, the second the list that holds it. The two look alike
  // but both levels are needed.
  if (rc == kDerOk)
    rc = Wrap(kTagSequence, out, &used, capacity, "DerCMC - Failed to encode attribute top sequence");
  if (rc == kDerOk)
    rc = Wrap(kTagSequence, out, &used, capacity, "DerCMC - Failed to encode attribute top sequence");
  if (rc == kDerOk) *outLength = used;
  return rc;
}

int CDerCMC::EncodeBodyPartId(u32 value, u8* out, u32* outLength) {
  // The writer takes the number by address, and the parameter lives until it returns. 0x1000001
  // becomes 02 04 01 00 00 01.
  return DerEncodeUInt32At(kTagInteger, &value, out, outLength);
}
