// CDerCMC: a CMC Full PKI Request (RFC 5272) around encoded PKCS#10
// requests and a one-time password, encode only.
//
// ContentInfo { signedData, [0] SignedData { 1, {}, encapContentInfo
// { PKIData type, [0] OCTET STRING { PKIData } }, {} } }; PKIData holds an
// empty controlSequence and cmsSequence, the requests as body parts
// 0x1000002, 0x1000003, ... and the password as OtherMsg 0x1000001.
//
// The SignedData has no signers: each PKCS#10 inside carries its own
// signature, and the password travels in the clear. Whoever sends such a
// request must do so over an authenticated TLS channel.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

// A heap copy owned by the CDerCMC.
struct CmcBlock {
  u8* data;
  u32 length;
};

class CDerCMC : public CDer {
 public:
  CDerCMC() = default;
  ~CDerCMC() override;

  int Encode(u8* out, u32* outLength) override;
  // A copy of one encoded request; -2 when memory fails, nothing changed.
  virtual int AddRequest(const u8* request, u32 requestLength);
  // Replaces the stored copy; -2 when memory fails, nothing changed.
  virtual int SetOneTimePassword(const u8* password, u32 passwordLength);

  // The parts of the encoding, each with the writer convention of pki/Der.h.
  virtual int EncodeSignedData(u8* out, u32* outLength);
  virtual int EncodeEncapContent(u8* out, u32* outLength);
  virtual int EncodePkiData(u8* out, u32* outLength);
  virtual int EncodeControlSequence(u8* out, u32* outLength);
  virtual int EncodeRequestSequence(u8* out, u32* outLength);
  virtual int EncodeCmsSequence(u8* out, u32* outLength);
  virtual int EncodeOtherMsgSequence(u8* out, u32* outLength);
  virtual int EncodeRequest(u32 index, u8* out, u32* outLength);
  virtual int EncodeBodyPartId(u32 value, u8* out, u32* outLength);

  u32 version = 0;
  CmcBlock* requests = nullptr;
  u32 requestCount = 0;
  CmcBlock oneTimePassword{};
};
