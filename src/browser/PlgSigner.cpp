/*
 * Runs signing, verification, encryption, digests, key derivation and compression for a caller
 * that works by names: SetProperty fills fields and option bits, SignerInvoke starts a method and
 * SignerReadProperty hands back a new text. The input waits in data_, where hasData_ tells an
 * empty input from none; without one, LoadData takes the named file or the last result. Output
 * passes through EncodeOutput into result_, or signature_ for Sign, and that step also drops
 * data_, so an input has to be set again for the next operation. The certificate that Sign, Verify
 * or Decrypt settles on stays in selected_, which the object owns.
 */
#include "browser/PlgSigner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/dialogs/DlgFrontEnd.h"
#include "core/Compress.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ConvertCommand.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/WebAuthn.h"
#include "core/Trace.h"
#include "crypto/Engine.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CertListEntry.h"
#include "pki/CertListFilters.h"
#include "pki/Certificate.h"
#include "pki/CertificateChain.h"
#include "pki/Pkcs7.h"
#include "pki/SignatureAlgorithm.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

// These answers share one u32 with the PKCS#11 return codes, which the methods below pass on
// unchanged.
constexpr u32 kRefused = 1;
constexpr u32 kNoMemory = 2;
constexpr u32 kFailed = 6;
constexpr u32 kBadParameter = 0x13;
constexpr u32 kNotSupported = 0x54;
constexpr u32 kNoCertificate = 0xE0;
// The two key OIDs name a kind of key without a hash. ResolveSignatureAlgorithm returns one of
// them when the data is already a digest.
constexpr char kRsaKeyOid[] = "1.2.840.113549.1.1.1";
constexpr char kEcKeyOid[] = "1.2.840.10045.2.1";
constexpr char kSection[] = "Plugin";

// Words are compared without regard to case, and two words may share a bit: "Exportable" and
// "Extractable" both stand for 0x80, so the later of the two settings wins.
constexpr struct {
  const char* word;
  u32 bit;
} kOptions[] = {
    {"Base64", kPlgOptionBase64},
    {"URLEncode", kPlgOptionUrlEncode},
    {"IncludeRootCaCert", kPlgOptionIncludeRoot},
    {"IncludeCaCert", kPlgOptionIncludeCa},
    {"Exportable", 0x80},
    {"Extractable", 0x80},
    {"Authentication", kPlgOptionAuthentication},
    {"Raw", kPlgOptionRaw},
    {"Detached", kPlgOptionDetached},
    {"Other", kPlgOptionOther},
    {"AllowExternalCert", kPlgOptionAllowExternal},
    {"ForceExternalCert", kPlgOptionForceExternal},
    {"AppendCert", kPlgOptionAppendCert},
    {"MIME", kPlgOptionMime},
    {"Remove", 0x20000},
    {"Time", 0x40000},
    {"IncludeHostInfo", kPlgOptionHostInfo},
    {"Compact", kPlgOptionCompact},
    {"Session", 0x400000},
    {"Digested", kPlgOptionDigested},
    {"Dialog", kPlgOptionDialog},
    {"AllowDuplicate", kPlgOptionAllowDuplicate},
    {"ShortSignTimeFormat", kPlgOptionShortTime},
    {"Standalone", 0x80000000},
};

bool Is(const char* name, const char* word) { return StrCompareNoCase(name, word) == 0; }

const u8* Bytes(const std::string& text) { return reinterpret_cast<const u8*>(text.data()); }
u32 Size(const std::string& text) { return static_cast<u32>(text.size()); }

// Gives an empty text for a null record or a failed read, so the caller gets no error code to
// test.
std::string DerOf(CertificateRecord* record) {
  u8* data = nullptr;
  u32 length = 0;
  if (!record || record->cert.GetData(&data, &length) != 0 || !data) return {};
  return std::string(reinterpret_cast<char*>(data), length);
}

// Takes a heap block of the helpers into a text and frees it.
std::string Take(u8* bytes, u32 length) {
  // A null block gives an empty text whatever length came with it. The block is wiped before it is
  // freed because it may hold plain text or key bytes.
  std::string out(reinterpret_cast<char*>(bytes), bytes ? length : 0);
  if (bytes) {
    SecureWipe(bytes, length);
    std::free(bytes);
  }
  return out;
}

// The copy goes through c_str(), so a text holding a zero byte ends there. The caller owns the new
// text.
char* Dup(const std::string& text) { return StrDuplicate(text.c_str()); }

// A copy by bytes: this module makes no copy of a text object of its own,
// whose out-of-line body a test program's link would take from here.
std::string Copy(const std::string& text) { return std::string(text.data(), text.size()); }

// Packed versions (two hex digits a part) compared part by part, a missing
// part counting as 0, so that texts of other lengths compare too.
int ComparePackedVersions(const std::string& first, const std::string& second) {
  // Rounding up gives an odd last digit a part of its own. "0102" against "01" has two parts: 1
  // equals 1, then 2 against the assumed 0 gives 1. Two empty texts have no parts and compare
  // equal.
  const size_t parts = (std::max(first.size(), second.size()) + 1) / 2;
  for (size_t i = 0; i < parts; ++i) {
    const auto part = [i](const std::string& text) {
      const std::string digits = text.size() > 2 * i ? text.substr(2 * i, 2) : "0";
      return std::strtoul(digits.c_str(), nullptr, 16);
    };
    const unsigned long a = part(first), b = part(second);
    if (a != b) return a > b ? 1 : -1;
  }
  return 0;
}

// Reads one switch through a member pointer; the caller's default holds while there is no process
// context.
bool SettingOn(bool ContextSettings::*field, bool byDefault) {
  ProcessContext* ctx = ContextGet();
  return ctx ? ctx->settings.*field : byDefault;
}

}  // namespace

// Sets the flag for "1", "true" or "yes"; another value, or null, means off. An unknown word
// returns false with the bit at 0, though the flag is still filled in.
bool PlgParseOption(const char* word, const char* value, u32* bit, bool* flag) {
  *bit = 0;
  *flag = value && (std::strcmp(value, "1") == 0 || StrCompareNoCase(value, "true") == 0 ||
                    StrCompareNoCase(value, "yes") == 0);
  if (!word) return false;
  for (const auto& option : kOptions) {
    if (Is(word, option.word)) {
      *bit = option.bit;
      return true;
    }
  }
  return false;
}

// The target is emptied first, so after a false answer it holds nothing old. Null and empty text
// count as undecodable.
bool PlgDecodeBinaryText(const char* text, std::string* bytes) {
  bytes->clear();
  u8* out = nullptr;
  u32 length = 0;
  if (!text || !*text || !DecodeHexOrBase64(text, &out, &length)) return false;
  *bytes = Take(out, length);
  return true;
}

CPlgSigner::CPlgSigner() { SignerReset(); }

// SignerReset leaves signature_ as it is, so the destructor has to wipe it separately.
CPlgSigner::~CPlgSigner() {
  SignerReset();
  Wipe(&signature_);
}

// The bytes are overwritten before clear(), which by itself would just set the length to 0 and
// leave the old content in the buffer.
void CPlgSigner::Wipe(std::string* text) {
  SecureWipe(text->data(), Size(*text));
  text->clear();
}

// Clearing hasData_ as well matters: an empty data_ with the flag still set would count as a real,
// empty input.
void CPlgSigner::FreeData() {
  Wipe(&data_);
  hasData_ = false;
}

// The argument must not be data_ itself, since FreeData empties that before the assignment reads
// the source.
void CPlgSigner::StoreData(const std::string& bytes) {
  FreeData();
  data_ = bytes;
  hasData_ = true;
}

// Takes over the list given and frees the one held before, so the caller must not free it
// afterwards, and must not pass the entry that is already selected.
void CPlgSigner::SetSelected(CertListEntry* list) {
  CertListFree(selected_);
  selected_ = list;
}

// Returns the object to its starting state: secrets and texts are wiped, the selection is freed,
// and the options go back to Base64, plus appending the certificate if the engine option asks for
// it. The constructor relies on it for the first values.
void CPlgSigner::SignerReset() {
  options_ = kPlgOptionBase64;
  if (EngineIsOptionSet("encode-pkcs7-encrypt", "default-append-certificate")) options_ |= kPlgOptionAppendCert;
  for (std::string* text : {&expectedVersion_, &issuers_, &subjects_, &versionReturnName_, &dataReturnName_,
                            &dataUrl_, &postUrl_, &password_, &algorithm_, &fileName_, &keyId_,
                            &authorityKeyId_, &progress_, &result_, &key_, &iv_, &keyLabel_})
    Wipe(text);
  FreeData();
  SetSelected(nullptr);
  allowedKeyTypes_ = 0;
  operationSlot_ = 0;
  // These two have defaults other than empty, so they are assigned here instead of being wiped in
  // the loop above.
  signReturnName_ = "SignedData";
  windowName_ = "_self";
  char version[16] = "";
  // Two hex digits a part, trailing zero parts dropped down to two.
  if (HelperFormatVersion(4, false, version, sizeof version)) version_ = version;
}

// A null name is ignored and a null value counts as empty, so passing null clears a text field.
// Names that match no field are tried as option words at the end.
void CPlgSigner::SetProperty(const char* name, const char* value) {
  if (!name) return;
  if (!value) value = "";
  const auto copy = [&](std::string* field) {
    Wipe(field);
    *field = value;
  };
  if (Is(name, "Password")) {
    copy(&password_);
  } else if (Is(name, "Version") || Is(name, "ExpectedVersion")) {
    copy(&expectedVersion_);
  } else if (Is(name, "Issuers")) {
    copy(&issuers_);
  } else if (Is(name, "Subjects")) {
    copy(&subjects_);
  } else if (Is(name, "AllowKeyType")) {
    // Builds a mask from the names in the list: "rsa" gives 1, "ecc" or "ec" gives 2, both kinds
    // give 3. A list with none of them gives 0, the value after a reset.
    allowedKeyTypes_ = (IsNameInList("rsa", value, false) ? 1 : 0) |
                       (IsNameInList("ecc", value, false) || IsNameInList("ec", value, false) ? 2 : 0);
  } else if (Is(name, "VersionReturnName")) {
    copy(&versionReturnName_);
  } else if (Is(name, "SignReturnName")) {
    copy(&signReturnName_);
  } else if (Is(name, "DataReturnName")) {
    copy(&dataReturnName_);
  } else if (Is(name, "PostURL")) {
    copy(&postUrl_);
  } else if (Is(name, "WindowName")) {
    copy(&windowName_);
  } else if (Is(name, "Signature")) {
    copy(&signature_);
  } else if (Is(name, "Algorithm")) {
    copy(&algorithm_);
  } else if (Is(name, "AuthorityKeyId")) {
    copy(&authorityKeyId_);
  } else if (Is(name, "KeyId")) {
    copy(&keyId_);
  } else if (Is(name, "Progress")) {
    copy(&progress_);
  } else if (Is(name, "DataURL")) {
    copy(&dataUrl_);
    // No transport: the download answers nothing and the data stays empty.
    FreeData();
    Wipe(&progress_);
  } else if (Is(name, "DataToBeSigned")) {
    // The text is taken byte for byte, without decoding. An empty value still sets hasData_, so an
    // empty text can be signed.
    StoreData(value);
  } else if (Is(name, "MoreDataToBeSigned")) {
    // Appends to what is there, or starts the data if there is none, so a long text can be given
    // in pieces.
    data_ += value;
    hasData_ = true;
  } else if (Is(name, "Data")) {
    // Unlike "DataToBeSigned" the value is decoded first, from hex or Base64. If that fails the
    // earlier data is dropped too, so a later method cannot work on a stale input.
    std::string bytes;
    if (PlgDecodeBinaryText(value, &bytes)) {
      StoreData(bytes);
    } else {
      FreeData();
    }
    Wipe(&bytes);
  } else if (Is(name, "MoreData")) {
    std::string bytes;
    // Each piece is decoded by itself, so it has to be a complete hex or Base64 text. A piece that
    // does not decode is skipped and the data gathered so far stays.
    if (PlgDecodeBinaryText(value, &bytes)) {
      data_ += bytes;
      hasData_ = true;
    }
    Wipe(&bytes);
  } else if (Is(name, "FileName")) {
    copy(&fileName_);
  } else if (Is(name, "Name") || Is(name, "KeyLabel")) {
    // Names a key only, never a file to read or write.
    copy(&keyLabel_);
  } else if (Is(name, "Key") || Is(name, "IV")) {
    // Both values are hex. The field is wiped before decoding, so a malformed value leaves it
    // empty and not at its former content.
    std::string* field = Is(name, "Key") ? &key_ : &iv_;
    Wipe(field);
    u8* bytes = nullptr;
    u32 length = 0;
    if (HexDecodeDup(value, &bytes, &length)) *field = Take(bytes, length);
  } else if (Is(name, "EnumLimit")) {
    // The value is not looked at: naming this property is enough to switch the bit on.
    options_ |= kPlgOptionCompact;
  } else {
    u32 bit = 0;
    bool flag = false;
    // A recognised word sets its bit or clears it. After a reset, "Base64" with "0" leaves the
    // output encoding to the other bits, and with none of those set EncodeOutput writes hex.
    if (ParseOption(name, value, &bit, &flag)) options_ = flag ? options_ | bit : options_ & ~bit;
  }
}

const char* CPlgSigner::GetProperty(const char*) { return nullptr; }

namespace {

// An enveloped message's recipients that a present token (or "MY") holds,
// joined by ";": what the message can be opened with here.
template <typename Encode>
char* RecipientCertificates(const std::string& message, Encode encode) {
  constexpr u32 kMaxRecipients = 128;
  CertificateRecord* records[kMaxRecipients] = {};
  u32 count = 0;
  // A message that cannot be listed is treated as having no recipients, which ends in a null
  // answer.
  if (Pkcs7ListCertificates(Bytes(message), Size(message), records, kMaxRecipients, &count) != 0) count = 0;
  std::string joined;
  // The count is checked against the array size as well, so a reported number above 128 cannot
  // index past records.
  for (u32 i = 0; i < count && i < kMaxRecipients; ++i) {
    // A certificate that fails to encode is left out, without an empty place between the
    // separators. Its record is still freed below.
    if (char* one = encode(DerOf(records[i]))) {
      if (!joined.empty()) joined += ';';
      joined += one;
      std::free(one);
    }
    CertificateFree(records[i]);
  }
  return joined.empty() ? nullptr : StrDuplicate(joined.c_str());
}

}  // namespace

// Returns a new text that the caller frees, or null when the value is unset, so callers need no
// separate test for empty. Certificate values come from selected_, hence after a method has chosen
// or found one.
char* CPlgSigner::SignerReadProperty(const char* name) {
  if (!name) return nullptr;
  CertificateRecord* selected = selected_ ? selected_->certificate : nullptr;
  if (Is(name, "Version")) return Dup(version_);
  if (Is(name, "Signature")) return signature_.empty() ? nullptr : Dup(signature_);
  if (Is(name, "Algorithm")) return algorithm_.empty() ? nullptr : Dup(algorithm_);
  if (Is(name, "Progress")) {
    // A value set on this object wins. Otherwise the text comes from the "Temp" section of the
    // configuration, which has to be released after reading.
    if (!progress_.empty()) return Dup(progress_);
    char* text = nullptr;
    if (CConfig* config = GetWritableConfig(false)) {
      text = config->GetStringDup("Temp", "Progress", nullptr, false);
      ReleaseConfig(config);
    }
    return text;
  }
  if (Is(name, "Data")) return result_.empty() ? nullptr : Dup(result_);
  if (Is(name, "FileName")) return fileName_.empty() ? nullptr : Dup(fileName_);
  // One call serves both names; its flag picks the subject or the issuer. A negative answer means
  // the name could not be written to the buffer.
  if (Is(name, "Subject") || Is(name, "Issuer")) {
    char text[1024] = "";
    if (!selected || selected->cert.GetNameText(Is(name, "Subject"), text, sizeof text, false) < 0) return nullptr;
    return StrDuplicate(text);
  }
  if (Is(name, "KeyUsage")) {
    u32 bits = 0;
    if (!selected) return nullptr;
    // The bits are returned as a decimal number, so 0xC0 reads as "192". If the certificate yields
    // none, the initial 0 is what the caller gets.
    selected->cert.GetKeyUsageBits(&bits);
    char text[16];
    std::snprintf(text, sizeof text, "%u", bits);
    return StrDuplicate(text);
  }
  // Certificates have two forms here, Base64 or URL-coded; the hex form that EncodeOutput falls
  // back to does not exist for them.
  const auto encode = [&](const std::string& der) -> char* {
    return (options_ & kPlgOptionBase64) ? Base64Encode(der.data(), Size(der)) : UrlEncodeDup(der.data(), Size(der));
  };
  if (Is(name, "Certificate")) {
    if (selected) return encode(DerOf(selected));
    // With no certificate selected, the answer is taken from the message waiting in data_: first
    // its signer, then the recipients it is encrypted for.
    if (!hasData_) return nullptr;
    // Works on a copy because DecodeInput replaces its argument, and reading a property must leave
    // data_ as it was for the next method.
    std::string message = Copy(data_);
    DecodeInput(&message);
    u8* content = nullptr;
    u32 contentLength = 0;
    CertificateRecord* signer = nullptr;
    u32 length = Size(message);
    char* text = nullptr;
    if (CertificateVerifyMessage(0, nullptr, Bytes(message), &length, &content, &contentLength, &signer,
                                 nullptr) == 0 &&
        signer)
      text = encode(DerOf(signer));
    CertificateFree(signer);
    Take(content, contentLength);
    // No text so far means the message did not verify as signed, or named no signer, so it is
    // tried as an enveloped one.
    if (!text) text = RecipientCertificates(message, encode);
    return text;
  }
  if (Is(name, "CertificateChain")) return selected ? CertificateChainToBase64(selected, 0) : nullptr;
  return nullptr;
}

// SetProperty reaches the option table through this method instead of calling PlgParseOption
// directly.
bool CPlgSigner::ParseOption(const char* word, const char* value, u32* bit, bool* flag) {
  return PlgParseOption(word, value, bit, flag);
}

bool CPlgSigner::IsOptionUnchanged(const char*, const char*) { return false; }

// Where this body answers, GetHostInfo finds no site and refuses whenever the host has to be part
// of the signature.
const char* CPlgSigner::GetSite() { return nullptr; }

// Where this body answers, DeriveKey stops at the login with 6.
CK_RV CPlgSigner::LoginToken(CK_SLOT_ID, CK_SESSION_HANDLE) { return kFailed; }

// Where this body answers, SelectCertificate has no candidates, so Sign returns 0xE0 and an
// enveloped Encrypt returns 6.
CertListEntry* CPlgSigner::GetCertificateList(bool, bool) { return nullptr; }

// Matches the method name without regard to case and passes on its result, 0 being success. An
// unknown name gives 0x54. "ViewCertificate" is accepted and does nothing.
u32 CPlgSigner::SignerInvoke(const char* method) {
  if (Is(method, "LoadData")) return LoadData(true);
  if (Is(method, "Sign")) return Sign();
  if (Is(method, "Verify")) return Verify();
  if (Is(method, "Encrypt")) return Encrypt();
  if (Is(method, "Decrypt")) return Decrypt();
  if (Is(method, "Digest")) return Digest();
  if (Is(method, "DeriveKey")) return DeriveKey();
  if (Is(method, "Compress")) return Compress();
  if (Is(method, "Expand")) return Expand();
  if (Is(method, "WebAuthN")) return WebAuthN();
  if (Is(method, "ViewCertificate")) return 0;
  return kNotSupported;
}

// ---- data in and out -----------------------------------------------------------

void CPlgSigner::DecodeInput(std::string* data) {
  // The setting counts as on when there is no context.
  if (!SettingOn(&ContextSettings::pluginAutoDecodeBase64Data, true)) return;
  // DER messages start with a SEQUENCE byte, 0x30, whose top six bits are 12, the Base64 letter
  // 'M'. Binary data starts with 0x30 itself, the character '0', and so is left alone. The full
  // check keeps ordinary text with a leading M from being decoded.
  if (data->empty() || (*data)[0] != 'M' || !IsBase64TextN(data->data(), Size(*data))) return;
  // Four Base64 characters give at most three bytes, so a buffer of the text's own size is large
  // enough.
  std::string decoded(data->size(), '\0');
  const int n = Base64DecodeTo(reinterpret_cast<u8*>(decoded.data()), Size(decoded), data->data(), Size(*data));
  if (n <= 0) return;
  decoded.resize(static_cast<size_t>(n));
  SecureWipe(data->data(), Size(*data));
  *data = decoded;
  SecureWipe(decoded.data(), Size(decoded));
}

// The encodings stack in a fixed order: MIME, then Base64, then URL. Bytes 01 02 03 give "AQID"
// with Base64 and "010203" in hex when none of the three options is set. On success, and when MIME
// fails, data_ is dropped, so a caller that still needs it has to use it earlier or store it
// again.
u32 CPlgSigner::EncodeOutput(bool isSignature, const u8* bytes, u32 length, std::string* out) {
  std::string text;
  const u32 size = length;
  if (options_ & kPlgOptionMime) {
    char* entity = nullptr;
    // A file name set by the caller also names the MIME part; otherwise the name follows from
    // whether this is a signature.
    const char* fileName = !fileName_.empty() ? fileName_.c_str() : (isSignature ? "smime.p7s" : "smime.p7m");
    if (!MimePartEncoded(isSignature ? "application/pkcs7-signature" : "application/pkcs7-mime", "base64", nullptr,
                         fileName, bytes, length, &entity) ||
        !entity) {
      FreeData();
      return kNoMemory;
    }
    text = entity;
    std::free(entity);
    TraceMessage("PlgSigner - Data mime encoded (%u bytes)", size);
  }
  if (options_ & kPlgOptionBase64) {
    // An empty text means no earlier step has run, so the raw bytes are the source; otherwise the
    // MIME entity is.
    const std::string source = text.empty() ? std::string(reinterpret_cast<const char*>(bytes), length) : Copy(text);
    char* encoded = nullptr;
    Base64EncodeDup(&encoded, source.data(), Size(source));
    text = encoded ? encoded : "";
    std::free(encoded);
    TraceMessage("PlgSigner - Data base64 encoded (%u bytes)", size);
  }
  // Hex is the fallback for output that would otherwise stay binary, since the result is kept and
  // read as text.
  if (!(options_ & (kPlgOptionUrlEncode | kPlgOptionMime | kPlgOptionBase64))) {
    char* hex = HexEncodeDup(bytes, length);
    text = hex ? hex : "";
    std::free(hex);
    TraceMessage("PlgSigner - Data hexadecimal encoded (%u bytes)", size);
  }
  // This comes last so that the Base64 characters '+', '/' and '=' are escaped along with the
  // rest.
  if (options_ & kPlgOptionUrlEncode) {
    const std::string source = text.empty() ? std::string(reinterpret_cast<const char*>(bytes), length) : Copy(text);
    char* encoded = UrlEncodeDup(source.data(), Size(source));
    text = encoded ? encoded : "";
    std::free(encoded);
    TraceMessage("PlgSigner - Data url encoded (%u bytes)", size);
  }
  Wipe(out);
  *out = text;
  SecureWipe(text.data(), Size(text));
  FreeData();
  return 0;
}

// Lets one method's output feed the next without the caller passing it back. MIME and URL-coded
// results are excluded; what remains is hex or Base64. The answer is whether there is data
// afterwards, including data that was there before.
bool CPlgSigner::ReuseResultAsData() {
  if (!hasData_ && !result_.empty() && !(options_ & (kPlgOptionMime | kPlgOptionUrlEncode))) {
    const std::string text = Copy(result_);
    ReuseData(text.c_str());
  }
  return hasData_;
}

// Drops the current data first. Without a file name it falls back to the last result; with one,
// the content goes to data_ as read and to result_ in encoded form. An empty file counts as a
// failure.
u32 CPlgSigner::LoadData(bool) {
  FreeData();
  if (fileName_.empty()) return ReuseResultAsData() ? 0 : kFailed;
  if (!HelperPathExists(fileName_.c_str())) return kFailed;
  u8* bytes = nullptr;
  const u32 length = HelperReadFile(&bytes, fileName_.c_str());
  if (!bytes || length == 0) {
    std::free(bytes);
    return kFailed;
  }
  std::string content = Take(bytes, length);
  const u32 rv = EncodeOutput(false, Bytes(content), Size(content), &result_);
  // This has to follow EncodeOutput, which ends with FreeData and would throw the content away
  // again.
  if (rv == 0) StoreData(content);
  SecureWipe(content.data(), Size(content));
  return rv;
}

// Writes data_ as it is, without encoding, and refuses unless the call is explicit and a file name
// is set.
u32 CPlgSigner::SaveData(bool explicitCall) {
  if (!explicitCall || fileName_.empty()) return kFailed;
  return HelperWriteFile(Bytes(data_), Size(data_), fileName_.c_str()) ? 0 : kFailed;
}

// The common entry check of the methods that need input: it loads when nothing is waiting, and the
// return value tells whether they may go on.
bool CPlgSigner::Implicit() {
  if (!hasData_) LoadData(false);
  if (!hasData_) TraceMessage("PlgSigner - No data");
  return hasData_;
}

// ---- certificates ----------------------------------------------------------------

u32 CPlgSigner::GetOperationSlot(bool forget) {
  // Slot 0 stands for "not chosen yet". With forget set, the cached slot is dropped and the answer
  // is the session slot if a token is present there, else 0; the selection below is then skipped.
  if (forget) operationSlot_ = 0;
  if (!operationSlot_ && TokenListIsTokenPresent(kTokenListSessionSlot)) operationSlot_ = kTokenListSessionSlot;
  if (!operationSlot_ && !forget) operationSlot_ = static_cast<u32>(HelperPkcs11SelectSlot());
  return operationSlot_;
}

// Returns a copy the caller must free, or null. A certificate given beforehand is looked up among
// the candidates; otherwise they are filtered by key type, usage, authority key and names, and the
// rest go to the selection dialog.
CertListEntry* CPlgSigner::SelectCertificate() {
  CertListEntry* candidates = GetCertificateList(true, false);
  if (!candidates) return nullptr;
  CertListEntry* chosen = nullptr;
  if ((options_ & kPlgOptionCertificateGiven) && selected_) {
    CertListEntry* found = nullptr;
    // Without a password the slot passed is 0; with one it is signerSlot_.
    if (CertListFindEntry(candidates, selected_, password_.empty() ? 0 : signerSlot_, &found) && found)
      chosen = CertListCopyEntry(found);
    CertListFree(candidates);
  } else {
    // Each filter returns the list to go on with, so the variable must be reassigned. It may end
    // up null, which is tested before the dialog.
    candidates = CertListFilterKeyType(candidates, allowedKeyTypes_);
    candidates = CertListFilter(candidates, (options_ & kPlgOptionAuthentication) ? 0x80 : 0x40,
                                authorityKeyId_.empty() ? nullptr : authorityKeyId_.c_str(),
                                issuers_.empty() ? nullptr : issuers_.c_str(),
                                subjects_.empty() ? nullptr : subjects_.c_str(),
                                !(options_ & kPlgOptionAllowDuplicate), true);
    if (candidates) {
      CertListEntry* picked = DlgSelectCertificate(nullptr, &candidates);
      // The picked entry belongs to the candidate list, which is freed next, so it has to be
      // copied first.
      if (picked) chosen = CertListCopyEntry(picked);
    }
    CertListFree(candidates);
  }
  // With this option the token is logged out before the caller uses the key, so an earlier login
  // does not carry over. An entry without a slot is found through its certificate instead.
  if (chosen && (options_ & kPlgOptionDialog)) {
    TraceMessage("PlgSigner - Automatic logout");
    if (chosen->slotId) {
      HelperPkcs11LogoutSlot(chosen->slotId);
    } else {
      const std::string der = DerOf(chosen->certificate);
      HelperPkcs11LogoutForCertificate(Bytes(der), Size(der));
    }
  }
  return chosen;
}

// Settles the OID to sign with, or null if none fits the key. The returned pointer may lead into
// algorithm_, so it lasts until that field changes. For digested RSA input it also rewrites data_,
// so it must run before data_ is handed to the signing call.
const char* CPlgSigner::ResolveSignatureAlgorithm(CertificateRecord* certificate) {
  const int keyType = certificate->cert.GetKeyType();
  if (keyType < 0) return nullptr;
  if (options_ & kPlgOptionDigested) {
    // The hash is told from the length of the data alone; a length that matches no hash ends the
    // operation.
    const u32 digest = DigestMechanismFromLength(Size(data_));
    if (!digest) return nullptr;
    const char* plain = keyType == CKK_EC ? kEcKeyOid : kRsaKeyOid;
    // RSA signs the hash together with an identifier of its algorithm, so the wrapping is done
    // here; for EC the data stays the bare digest.
    if (keyType == CKK_RSA) {
      // The last digest-length bytes, wrapped in their DigestInfo.
      const u32 n = DigestLength(digest);
      // SHA-512 needs the most room of the SHA-2 hashes: 19 bytes of prefix and 64 of digest, 83
      // in all. A SHA-256 digest of 32 bytes becomes 51.
      u8 info[128];
      u32 infoLength = sizeof info;
      if (n && n <= Size(data_) &&
          HelperPkcs11BuildDigestInfo(digest, Bytes(data_) + Size(data_) - n, n, info, &infoLength))
        StoreData(std::string(reinterpret_cast<char*>(info), infoLength));
    }
    const char* signatureOid = CertificateMechanismToOid(CertificateSignatureMechanism(keyType, digest));
    const char* digestOid = CertificateMechanismToOid(digest);
    // A named algorithm has to agree with the length found above: the plain key OID, the matching
    // signature OID and the digest OID are accepted.
    if (!algorithm_.empty()) {
      if (algorithm_ != plain && !(signatureOid && algorithm_ == signatureOid) &&
          !(digestOid && algorithm_ == digestOid)) {
        TraceMessage("PlgSigner - Bad algorithm '%s' (expected either: '%s' '%s' '%s')", algorithm_.c_str(),
                     signatureOid ? signatureOid : "", digestOid ? digestOid : "", plain);
        return nullptr;
      }
      // Stored so that "Algorithm" reads back the full signature OID, although the plain key OID
      // is what is returned for signing.
      if (signatureOid) algorithm_ = signatureOid;
    }
    return plain;
  }
  const u32 named = CertificateOidToMechanism(algorithm_.c_str());
  u32 digest = 0;
  if (!algorithm_.empty()) {
    // A bare hash is completed with the key type below: SHA-256 and an RSA key become the OID of
    // RSA with SHA-256. Another OID, such as a full signature algorithm, leaves digest at 0 and is
    // used as given.
    if (named == CKM_SHA_1 || named == CKM_SHA224 || named == CKM_SHA256 || named == CKM_SHA384 ||
        named == CKM_SHA512)
      digest = named;
  } else {
    // With no algorithm named, the hash that signed the certificate itself is used, and SHA-256 if
    // that cannot be told.
    char oid[64] = "";
    u32 none = 0;
    if (certificate->cert.GetSignatureValue(oid, sizeof oid, nullptr, &none, nullptr, &none) < 0 ||
        !CertificateSplitMechanism(oid, &digest, nullptr, nullptr) || !digest)
      digest = CKM_SHA256;
  }
  if (digest) {
    const char* oid = CertificateMechanismToOid(CertificateSignatureMechanism(keyType, digest));
    if (!oid) return nullptr;
    algorithm_ = oid;
  }
  return algorithm_.empty() ? nullptr : algorithm_.c_str();
}

// True with a null host means that no host is needed; false means one is needed but cannot be
// given, and Sign then refuses with 1.
bool CPlgSigner::GetHostInfo(const char** host) {
  *host = nullptr;
  // The option turns on all the rule bits. Without it the configured number decides, 0 if there is
  // none.
  u32 rule = 255;
  if (!(options_ & kPlgOptionHostInfo)) {
    rule = 0;
    if (CConfig* config = GetConfig()) {
      rule = config->GetDwordDefault(kSection, "HostInformationSignature", 0);
      ReleaseConfig(config);
    }
  }
  // Bit 1 covers authentication and bit 2 other signatures. A configured 2 therefore adds the host
  // to an ordinary signature but not to an authentication, and 3 adds it to both.
  if (!(rule & ((options_ & kPlgOptionAuthentication) ? 1u : 2u))) return true;
  const char* site = GetSite();
  if (!site || !*site) {
    TraceMessage("PlgSigner - Host parameter is not available");
    return false;
  }
  // The comparison covers 8 and 17 characters; the latter includes the colon, so a localhost site
  // without a port does not match.
  if (StrCompareNoCaseN(site, "https://", 8) != 0 && StrCompareNoCaseN(site, "http://localhost:", 17) != 0) {
    TraceMessage("PlgSigner - Not using secure channel (https)");
    return false;
  }
  // A raw signature has no authenticated attributes, so there is no place to put the host.
  if (options_ & kPlgOptionRaw) {
    TraceMessage("PlgSigner - Raw signature is not allowed, need to add host as authenticated attribute");
    return false;
  }
  *host = site;
  return true;
}

// ---- methods -------------------------------------------------------------------

u32 CPlgSigner::Sign() {
  if (!ContextGet()) return 0;
  if (!hasData_) LoadData(false);
  // The old signature goes before the first check, so a failed call cannot leave an earlier one to
  // be read as its result.
  Wipe(&signature_);
  // The steps run in a lambda so that each early return still reaches the FreeData below.
  const u32 result = [&]() -> u32 {
    const bool raw = (options_ & kPlgOptionRaw) != 0;
    // For digested input the content itself is not at hand, so the message cannot include it and
    // is made detached.
    const bool detached = (options_ & (kPlgOptionDetached | kPlgOptionDigested)) != 0;
    // Refuses when the caller expects a newer version than this one: "0102" fails against "0101",
    // while an equal or older expectation passes.
    if (!expectedVersion_.empty()) {
      // Part by part, so that another length compares as well.
      if (ComparePackedVersions(expectedVersion_, version_) > 0) {
        TraceMessage("PlgSigner - Bad version");
        return kBadParameter;
      }
    }
    if (!hasData_) {
      TraceMessage("PlgSigner - No data");
      return kBadParameter;
    }
    const char* host = nullptr;
    if (!GetHostInfo(&host)) {
      TraceMessage("PlgSigner - Host value not valid");
      return kRefused;
    }
    // From here the entry belongs to this method, and each failure has to free it until
    // SetSelected takes it over.
    CertListEntry* chosen = SelectCertificate();
    if (!chosen) {
      TraceMessage("PlgSigner - No certificate");
      return kNoCertificate;
    }
    const char* algorithm = ResolveSignatureAlgorithm(chosen->certificate);
    if (!algorithm) {
      CertListFree(chosen);
      TraceMessage("PlgSigner - No signature algorithm");
      return kBadParameter;
    }
    // The pointer may lead into algorithm_, so the signing call gets a text of its own.
    const std::string oid = algorithm;
    if (!chosen->certificate->tag) chosen->certificate->tag = chosen->slotId;
    const bool authentication = (options_ & kPlgOptionAuthentication) != 0;
    u8* signature = nullptr;
    u32 signatureLength = 0;
    // The form passed is 0 for raw, 2 for authentication and 1 for other signatures. data_ may by
    // now be the DigestInfo made while the algorithm was resolved.
    const CK_RV rv = CertificateSignData(0, host, oid.c_str(), chosen->certificate, !authentication,
                                         password_.empty() ? nullptr : password_.c_str(),
                                         raw ? 0 : (authentication ? 2 : 1), (options_ & kPlgOptionIncludeCa) != 0,
                                         (options_ & kPlgOptionIncludeRoot) ? 1 : 0, detached, Bytes(data_),
                                         Size(data_), &signature, &signatureLength);
    if (rv != 0) {
      CertListFree(chosen);
      TraceMessage("PlgSigner - Failed to create signature");
      return static_cast<u32>(rv);
    }
    std::string made = Take(signature, signatureLength);
    // The check needs a message that carries its content, so raw and detached signatures are left
    // out. It is off when there is no context.
    if (!raw && !detached && SettingOn(&ContextSettings::pluginVerifySignature, false)) {
      u8* content = nullptr;
      u32 contentLength = 0;
      u32 length = Size(made);
      const CK_RV checked = CertificateVerifyMessage(0, chosen->certificate, Bytes(made), &length, &content,
                                                     &contentLength, nullptr, nullptr);
      const std::string inside = Take(content, contentLength);
      if (checked != 0) {
        CertListFree(chosen);
        TraceMessage("PlgSigner - Failed to verify signature");
        return static_cast<u32>(checked);
      }
      // A valid signature is not enough: the content inside must equal the input byte for byte.
      // The comparison has to come before EncodeOutput, which drops data_.
      if (inside != data_) {
        CertListFree(chosen);
        TraceMessage("PlgSigner - Bad signature data");
        return 0xC0;
      }
    }
    if (EncodeOutput(true, Bytes(made), Size(made), &signature_) != 0) {
      CertListFree(chosen);
      return kNoMemory;
    }
    // The object now owns the entry, and the certificate properties answer from it.
    SetSelected(chosen);
    if (!postUrl_.empty()) return PostResult();
    return 0;
  }();
  FreeData();
  return result;
}

// Each path returns 6, so Sign reports that whenever a PostURL is set. The signature is stored by
// then and can still be read as a property.
u32 CPlgSigner::PostResult() {
  if (postUrl_.empty() || signReturnName_.empty() || signature_.empty()) {
    TraceMessage("PlgSigner - PostURL, SignReturnName or Signature missing");
    return kFailed;
  }
  // No transport in this system: the form is never sent.
  TraceMessage("PlgSigner - Failed to post");
  return kFailed;
}

u32 CPlgSigner::Verify() {
  Wipe(&result_);
  if (!hasData_) LoadData(false);
  if (!hasData_) {
    // Without data, the certificate selected earlier is checked instead, and its chain result is
    // the answer.
    if (!selected_) {
      TraceMessage("PlgSigner - No data");
      return kBadParameter;
    }
    const u32 rv = CertificateVerifyChain(selected_->certificate, (options_ & kPlgOptionIncludeCa) != 0);
    if (rv != 0) TraceMessage("PlgSigner - Failed to verify certificate");
    return rv;
  }
  if (options_ & (kPlgOptionRaw | kPlgOptionDetached)) {
    FreeData();
    TraceMessage("PlgSigner - Not supported yet");
    return kNotSupported;
  }
  // The message may arrive as Base64 text, and the verification below works on the binary form.
  DecodeInput(&data_);
  u8* content = nullptr;
  u32 contentLength = 0;
  CertificateRecord* signer = nullptr;
  u32 length = Size(data_);
  const CK_RV rv = CertificateVerifyMessage(0, selected_ ? selected_->certificate : nullptr, Bytes(data_),
                                            &length, &content, &contentLength, &signer, nullptr);
  std::string inside = Take(content, contentLength);
  FreeData();
  if (rv != 0) {
    CertificateFree(signer);
    TraceMessage("PlgSigner - Failed to verify signature");
    return static_cast<u32>(rv);
  }
  if (!inside.empty() && EncodeOutput(false, Bytes(inside), Size(inside), &result_) != 0) {
    CertificateFree(signer);
    return kNoMemory;
  }
  SecureWipe(inside.data(), Size(inside));
  if (signer) {
    // If the signer is among the certificates of the list, that entry is preferred, since it can
    // carry the slot of its token.
    CertListEntry* mine = GetCertificateList(false, true);
    CertListEntry* found = nullptr;
    CertListEntry* next = nullptr;
    if (mine && CertListFindCertificate(mine, signer, 0, &found) && found) next = CertListCopyEntry(found);
    CertListFree(mine);
    if (next) {
      // The copied entry takes the signer's place, so the signer is freed. In the other branch the
      // new list entry takes it over, and it must not be freed here.
      CertificateFree(signer);
    } else {
      next = CertListAddCertificate(nullptr, signer);
    }
    SetSelected(next);
  }
  // This runs after the content and signer are stored, so a failed chain returns its error while
  // result_ and selected_ are already set.
  if ((options_ & kPlgOptionIncludeCa) && selected_) {
    const u32 chain = CertificateVerifyChain(selected_->certificate, true);
    if (chain != 0) {
      TraceMessage("PlgSigner - Failed to verify signature certificate");
      return chain;
    }
  }
  return 0;
}

u32 CPlgSigner::Encrypt() {
  if (!Implicit()) return kFailed;
  if (algorithm_.empty()) {
    FreeData();
    TraceMessage("PlgSigner - No encryption algorithm");
    return kFailed;
  }
  // The wipe must follow the load above, which may use the last result as this method's input.
  Wipe(&result_);
  std::string content = Copy(algorithm_), keyOid;
  // The algorithm may be two OIDs, content then key. In
  // "2.16.840.1.101.3.4.1.42;1.2.840.113549.1.1.1" the semicolon is at 23, so content keeps the
  // first 23 characters and keyOid the 20 after it. Without a semicolon keyOid stays empty and is
  // passed as null.
  const size_t semicolon = content.find(';');
  if (semicolon != std::string::npos) {
    keyOid = content.substr(semicolon + 1);
    content.resize(semicolon);
  }
  // Each part may have up to 31 characters; 32 are refused in the same way as a missing algorithm.
  if (content.size() > 31 || keyOid.size() > 31) {
    FreeData();
    TraceMessage("PlgSigner - No encryption algorithm");
    return kFailed;
  }
  u8* out = nullptr;
  u32 outLength = 0;
  CK_RV rv = 0;
  if (options_ & kPlgOptionRaw) {
    // A key given by value is used in the operation slot. Otherwise a key on the token in
    // signerSlot_ is used, by its label if one is set.
    if (!key_.empty()) {
      rv = HelperPkcs11CryptWithKeyData(true, GetOperationSlot(false), content.c_str(), Bytes(key_), Size(key_),
                                        iv_.empty() ? nullptr : Bytes(iv_), Size(iv_), Bytes(data_), Size(data_),
                                        &out, &outLength);
    } else {
      rv = HelperPkcs11CryptWithTokenKey(signerSlot_, content.c_str(), keyLabel_.empty() ? nullptr : keyLabel_.c_str(),
                                         Bytes(data_), Size(data_), &out, &outLength);
    }
    if (rv != 0) TraceMessage("PlgSigner - Symmetric encrypt failed");
  } else {
    // The message is encrypted for the certificates of this list, so an empty one ends the method.
    CertListEntry* recipients = GetCertificateList(false, false);
    if (!recipients) {
      FreeData();
      TraceMessage("PlgSigner - No certificate");
      return kFailed;
    }
    rv = CertificateEncryptMessage(content.c_str(), keyOid.empty() ? nullptr : keyOid.c_str(),
                                   (options_ & kPlgOptionAppendCert) != 0, recipients, Bytes(data_), Size(data_),
                                   &out, &outLength);
    CertListFree(recipients);
    if (rv != 0) TraceMessage("PlgSigner - Failed to encrypt message");
  }
  if (rv != 0) {
    FreeData();
    std::free(out);
    return static_cast<u32>(rv);
  }
  const std::string message = Take(out, outLength);
  return EncodeOutput(false, Bytes(message), Size(message), &result_) ? kNoMemory : 0;
}

u32 CPlgSigner::Decrypt() {
  if (!Implicit()) return kFailed;
  Wipe(&result_);
  u8* out = nullptr;
  u32 outLength = 0;
  CK_RV rv = 0;
  if (options_ & kPlgOptionRaw) {
    rv = HelperPkcs11CryptWithKeyData(false, GetOperationSlot(false), algorithm_.c_str(), Bytes(key_), Size(key_),
                                      iv_.empty() ? nullptr : Bytes(iv_), Size(iv_), Bytes(data_), Size(data_),
                                      &out, &outLength);
    if (rv != 0) TraceMessage("PlgSigner - Symmetric decrypt failed");
  } else {
    DecodeInput(&data_);
    if (selected_) {
      // An earlier choice is run through the selection again, and a null answer keeps the old
      // entry. With nothing selected, the decryption gets a null certificate.
      if (CertListEntry* again = SelectCertificate()) SetSelected(again);
    }
    rv = CertificateDecryptMessage(nullptr, selected_ ? selected_->certificate : nullptr,
                                   password_.empty() ? nullptr : password_.c_str(),
                                   (options_ & kPlgOptionAllowExternal) != 0,
                                   (options_ & kPlgOptionForceExternal) != 0, Bytes(data_), Size(data_), &out,
                                   &outLength);
    if (rv != 0) TraceMessage("PlgSigner - Failed to decrypt message");
  }
  if (rv != 0) {
    FreeData();
    std::free(out);
    return static_cast<u32>(rv);
  }
  std::string plain = Take(out, outLength);
  const u32 result = EncodeOutput(false, Bytes(plain), Size(plain), &result_) ? kNoMemory : 0;
  // EncodeOutput has put its own form into result_, so this copy of the plain text is wiped.
  SecureWipe(plain.data(), Size(plain));
  return result;
}

u32 CPlgSigner::Digest() {
  if (!Implicit()) return kFailed;
  Wipe(&result_);
  u8* out = nullptr;
  u32 outLength = 0;
  // Without an algorithm the OID of SHA-1 is used. A key turns the digest into a MAC, and an empty
  // one is passed as null.
  const CK_RV rv = HelperPkcs11DigestOrMac(GetOperationSlot(false), algorithm_.empty() ? "1.3.14.3.2.26" : algorithm_.c_str(),
                                           Bytes(data_), Size(data_), key_.empty() ? nullptr : Bytes(key_),
                                           Size(key_), &out, &outLength);
  if (rv != 0) {
    FreeData();
    std::free(out);
    TraceMessage("PlgSigner - Digest data failed");
    return static_cast<u32>(rv);
  }
  const std::string digest = Take(out, outLength);
  return EncodeOutput(false, Bytes(digest), Size(digest), &result_) ? kNoMemory : 0;
}

// Derives a secret by ECDH from the token's private key, named by keyId_, and the other side's
// public key in key_. The algorithm names the hash and with it the length, so SHA-256 gives 32
// bytes. Data is optional and goes into the derivation if present.
u32 CPlgSigner::DeriveKey() {
  const u32 digest = CertificateOidToMechanism(algorithm_.c_str());
  const u32 digestLength = digest ? DigestLength(digest) : 0;
  if (!digestLength) {
    TraceMessage("PlgSigner - Key derivation hash algorithm invalid or missing");
    return kFailed;
  }
  if (key_.empty()) {
    TraceMessage("PlgSigner - Public key for other part not specified");
    return kFailed;
  }
  // The result is not tested because this method also works without data.
  if (!hasData_) LoadData(false);
  CK_SESSION_HANDLE session = 0;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  // A missing function list becomes an error here, so past the check below the pointer is not
  // null, which the closing call relies on.
  CK_RV rv = functions ? functions->C_OpenSession(signerSlot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                  &session)
                       : CKR_FUNCTION_FAILED;
  if (rv != 0) {
    FreeData();
    TraceMessage("PlgSigner - Failed to open session");
    return static_cast<u32>(rv);
  }
  // The lambda gives its failures one common exit, where the session is closed and the data
  // dropped.
  const u32 result = [&]() -> u32 {
    rv = LoginToken(signerSlot_, session);
    if (rv != 0) {
      TraceMessage("PlgSigner - Failed to login session");
      return static_cast<u32>(rv);
    }
    CK_OBJECT_HANDLE key = 0;
    if (!HelperPkcs11FindKeyByIdText(session, keyId_.c_str(), true, &key) || !key) {
      // Without its private key nothing can be derived: a failure, not 0.
      TraceMessage("PlgSigner - Private key not found");
      return CKR_KEY_HANDLE_INVALID;
    }
    std::string value(digestLength, '\0');
    u32 valueLength = digestLength;
    rv = HelperPkcs11DeriveEcdh(session, CKM_ECDH1_DERIVE, key, digest, Bytes(key_), Size(key_),
                                hasData_ ? Bytes(data_) : nullptr, hasData_ ? Size(data_) : 0,
                                reinterpret_cast<u8*>(value.data()), &valueLength);
    if (rv != 0) {
      TraceMessage("PlgSigner - Failed to derive key");
      return static_cast<u32>(rv);
    }
    // The call reports how many bytes it wrote, so the buffer is cut to that before encoding.
    value.resize(valueLength);
    const u32 encoded = EncodeOutput(false, Bytes(value), Size(value), &result_) ? kNoMemory : 0;
    // The derived value is a secret, so the local copy is wiped once result_ has its encoded form.
    SecureWipe(value.data(), Size(value));
    return encoded;
  }();
  functions->C_CloseSession(session);
  FreeData();
  return result;
}

u32 CPlgSigner::Compress() {
  if (!Implicit()) return kFailed;
  u32 mode = 0;
  if (algorithm_.empty()) {
    FreeData();
    TraceMessage("PlgSigner - No compress algorithm");
    return kFailed;
  }
  // The algorithm is named like a file extension and turned into a mode number; an unknown one is
  // refused.
  if (!CompressionModeOfExtension(algorithm_.c_str(), &mode)) {
    FreeData();
    TraceMessage("PlgSigner - Unsupported compress algorithm (%s)", algorithm_.c_str());
    return kFailed;
  }
  std::string buffer = Copy(data_);
  // The data is compressed in place, and input that does not shrink may grow. The buffer gets 1024
  // bytes to spare, so 10 bytes of input have 1034 to work in.
  buffer.resize(data_.size() + 1024, '\0');
  u32 length = Size(data_);
  if (!CompressData(reinterpret_cast<u8*>(buffer.data()), &length, Size(buffer), mode, false)) {
    FreeData();
    TraceMessage("PlgSigner - Unable to compress file");
    return kFailed;
  }
  // The call has updated length to the compressed size; the rest of the buffer is padding and must
  // not be encoded.
  return EncodeOutput(false, Bytes(buffer), length, &result_) ? kNoMemory : 0;
}

u32 CPlgSigner::Expand() {
  if (!Implicit()) return kFailed;
  // The block comes from malloc because ExpandData gets the address of the pointer and can replace
  // the block by a larger one. One byte is asked for when the data is empty, since malloc(0) may
  // return null and would look like a lack of memory.
  u8* buffer = static_cast<u8*>(std::malloc(data_.size() ? data_.size() : 1));
  if (!buffer) {
    FreeData();
    return kNoMemory;
  }
  std::memcpy(buffer, data_.data(), data_.size());
  u32 length = Size(data_);
  if (!ExpandData(&buffer, &length, false)) {
    std::free(buffer);
    FreeData();
    TraceMessage("PlgSigner - Unable to expand data");
    return kFailed;
  }
  // Uses the pointer and length as ExpandData left them, and frees the block.
  const std::string plain = Take(buffer, length);
  return EncodeOutput(false, Bytes(plain), Size(plain), &result_) ? kNoMemory : 0;
}

u32 CPlgSigner::WebAuthN() {
  if (!Implicit()) return kFailed;
  // The request is copied first because FreeData wipes data_. It is passed as a text, so it ends
  // at the first zero byte.
  const std::string request = Copy(data_);
  FreeData();
  Wipe(&result_);
  // The site goes with the request, so the answer is made for the page's own origin.
  char* answer = WebAuthnProcessRequestForSite(request.c_str(), GetSite());
  if (!answer) {
    TraceMessage("PlgSigner - Execute WebAuthN operation failed");
    return kFailed;
  }
  // The answer is a text and is encoded without its closing zero. It is freed afterwards whether
  // or not the encoding worked.
  const u32 rv = EncodeOutput(false, reinterpret_cast<const u8*>(answer), static_cast<u32>(std::strlen(answer)), &result_)
                     ? kNoMemory
                     : 0;
  std::free(answer);
  return rv;
}
