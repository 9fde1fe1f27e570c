/*
 * Turns the text of one command into a store listing, a call of the certificate mover, a file
 * operation or an error text. CapiCommand picks the branch by prefix, and only the three file
 * operations pass a result back. Each of them first lets CapiParseFileOptions read the options and
 * the whole input file. Signing and encrypting then look up one certificate per thumbprint and
 * write one output for each, while decrypting writes a single file named after its input. A static
 * initialiser at the end hooks the command into the dispatcher.
 */
#include "winprov/certs/CapiCommand.h"

#include <cstdlib>
#include <cstring>

#include "core/Command.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/Trace.h"
#include "pki/CapiNames.h"
#include "pki/CapiStores.h"
#include "pki/CertStores.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCrypt32.h"
#include "system/OsError.h"
#include "winprov/certs/CertificateMover.h"

namespace {

constexpr u32 kFailed = 6;
constexpr u32 kMaxPathOption = 227;
// Counts the characters of the whole comma list, not thumbprints: at 40 characters each, six fit
// (6 * 40 + 5 commas = 245) and a seventh does not (286).
constexpr u32 kMaxThumbprints = 255;
constexpr char kDefaultContentOid[] = "2.16.840.1.101.3.4.1.2";

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The key provider data's provider opened for the command's length, once.
class ConnectedProvider {
 public:
  ConnectedProvider() = default;
  // A copy would release the same provider handle a second time.
  ConnectedProvider(const ConnectedProvider&) = delete;
  ConnectedProvider& operator=(const ConnectedProvider&) = delete;
  ~ConnectedProvider() { CapiReleaseProvider(handle_, type_); }
  void Open(bool connect, const std::string& thumbprint) {
    // A handle of 0 means not open yet. The loops call this for each thumbprint, so after a failed
    // attempt the next thumbprint gets a try, and after a success the remaining ones change
    // nothing.
    if (connect && !handle_) handle_ = CapiAcquireForThumbprint(thumbprint.c_str(), &type_);
  }

 private:
  uintptr_t handle_ = 0;
  u32 type_ = 0;
};

bool WriteOutput(const std::string& path, const u8* data, u32 length) {
  if (HelperWriteFile(data, length, path.c_str())) return true;
  TraceMessage("CAPI - Failed to write '%s'", path.c_str());
  return false;
}

}  // namespace

u32 CapiCommand(const char* argumentText) {
  // Null counts as empty text, which matches no branch and gives 0, as an unknown word does.
  const char* text = argumentText ? argumentText : "";
  // The validate forms come before plain "dump ", which would otherwise match them and take
  // "validate" for a store name. The offsets are prefix lengths: "dump validate " has 14
  // characters, so the store name starts at text + 14.
  if (std::strcmp(text, "dump validate") == 0) {
    CapiDump("MY", true);
  } else if (StartsWith(text, "dump validate ")) {
    CapiDump(text + 14, true);
  } else if (std::strcmp(text, "dump") == 0) {
    CapiDump("MY", false);
  } else if (StartsWith(text, "dump ")) {
    CapiDump(text + 5, false);
  } else if (std::strcmp(text, "move") == 0 || StartsWith(text, "move ")) {
    // text[4] is either the terminator or the space the prefix test found, so text + 5 stays
    // inside the string. Plain "move" passes null.
    CertificateMoverMoveOnce(text[4] ? text + 5 : nullptr);
  } else if (std::strcmp(text, "remove") == 0 || StartsWith(text, "remove ")) {
    CertificateMoverRemoveAll(text[6] ? text + 7 : nullptr);
  } else if (StartsWith(text, "sign ")) {
    return CapiSignFiles(text + 5);
  } else if (StartsWith(text, "encrypt ")) {
    return CapiEncryptFiles(text + 8);
  } else if (StartsWith(text, "decrypt ")) {
    return CapiDecryptFile(text + 8);
  } else if (StartsWith(text, "error ")) {
    TraceMessage("CAPI - Error %s", OsGetErrorString(static_cast<u32>(TextToNumber(text + 6))));
  }
  return 0;
}

u32 CapiDump(const char* storeName, bool validate) {
  void* machine = nullptr;
  void* user = CertStoreOpenPair(storeName, &machine);
  // The pair may open only the machine's store.
  if (!machine) machine = CertStoreOpenMachine(storeName);
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 listed = 0;
  for (bool isUser : {true, false}) {
    void* store = isUser ? user : machine;
    if (!store) continue;
    const WinCertContext* context = nullptr;
    // The find call frees the context handed back to it and returns the next one. The body may
    // therefore continue anywhere but must not free the context itself, and nothing is left to
    // free once null ends the loop.
    while ((context = crypt.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0, kWinCertFindAny, nullptr,
                                                       context)) != nullptr) {
      // A certificate that cannot be encoded for the log is neither counted nor validated.
      if (!CapiDumpCertificate(context, isUser)) continue;
      ++listed;
      if (validate && !CapiValidateKey(context))
        TraceMessage(isUser ? "Helper - Validate read user certificate failed"
                            : "Helper - Validate read machine certificate failed");
    }
    CertStoreClose(store);
  }
  return listed;
}

bool CapiDumpCertificate(const WinCertContext* context, bool isUser) {
  if (!context) return false;
  CertKeyProvData data;
  // Key provider data is optional here: without it the listing shows "-" for both names and key
  // spec 0.
  const bool known = CertGetKeyProvInfo(context, &data);
  char friendly[256] = {};
  if (!CspGetCertificateFriendlyName(context->pbCertEncoded, context->cbCertEncoded, friendly, sizeof friendly))
    friendly[0] = 0;
  char* base64 = nullptr;
  const u32 length = Base64EncodeLines(&base64, context->pbCertEncoded, context->cbCertEncoded);
  if (!length || !base64) {
    std::free(base64);
    return false;
  }
  TraceMessage("\n\n%s certificate:\n   '%s'\n   '%s' (%s)\n   '%s'\n%s", isUser ? "User" : "Machine",
               known ? data.providerName.c_str() : "-", known ? data.containerName.c_str() : "-",
               CapiAlgName(known ? data.keySpec : 0), friendly, base64);
  std::free(base64);
  return true;
}

// Opens the container named in the key provider data, reads the certificate kept with the key and
// compares it byte for byte with the context's. A failing step also gives false, so false does not
// prove that the certificates differ.
bool CapiValidateKey(const WinCertContext* context) {
  CertKeyProvData data;
  if (!context || !CertGetKeyProvInfo(context, &data)) return false;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  // Silent makes the provider fail instead of showing a dialog, so a long dump does not stop at a
  // prompt.
  if (!advapi.CryptAcquireContextW(&prov, data.containerName.c_str(), data.providerName.c_str(), data.providerType,
                                   kWinCryptSilent))
    return false;
  bool same = false;
  WinCryptKey key = 0;
  if (advapi.CryptGetUserKey(prov, data.keySpec, &key)) {
    u32 length = 0;
    if (advapi.CryptGetKeyParam(key, kWinKpCertificate, nullptr, &length, 0) && length) {
      std::vector<u8> certificate(length);
      // The second call rewrites length with the bytes delivered. Comparing it with the context's
      // length first keeps memcmp inside both buffers.
      same = advapi.CryptGetKeyParam(key, kWinKpCertificate, certificate.data(), &length, 0) &&
             length == context->cbCertEncoded && std::memcmp(certificate.data(), context->pbCertEncoded, length) == 0;
      if (same) TraceMessage("Helper - Validated read certificate %u bytes", length);
    }
    advapi.CryptDestroyKey(key);
  }
  advapi.CryptReleaseContext(prov, 0);
  return same;
}

// On false, *out may be partly filled. "-file" wins over "-path", and an empty file counts as
// unreadable, so callers that go on have at least one byte of data.
bool CapiParseFileOptions(const char* options, bool wantThumbprints, CapiFileOptions* out) {
  out->connect = HelperHasOption(options, "-connect");
  char path[kMaxPathOption + 1] = {};
  if (!HelperGetOption(options, "-file", path, sizeof path) && !HelperGetOption(options, "-path", path, sizeof path))
    return false;
  if (!path[0]) return false;
  out->path = path;
  u8* content = nullptr;
  const u32 length = HelperReadFile(&content, path);
  if (!length || !content) {
    std::free(content);
    TraceMessage("CAPI - Failed to read '%s'", path);
    return false;
  }
  out->data.assign(content, content + length);
  // The content may be plaintext, so this buffer is wiped before it is freed; the copy in
  // out->data is left to the caller.
  SecureWipe(content, length);
  std::free(content);
  if (!wantThumbprints) return true;
  char list[kMaxThumbprints + 1] = {};
  if (!HelperGetOption(options, "-thumbprint", list, sizeof list) || !list[0]) return false;
  std::string field;
  // The terminator is handled like one more comma, so the last field is stored too. Empty fields
  // and spaces are dropped: "ab cd,,ef" gives "abcd" and "ef".
  for (const char* c = list;; ++c) {
    if (*c == ',' || *c == 0) {
      if (!field.empty()) out->thumbprints.push_back(field);
      field.clear();
      if (!*c) break;
    } else if (*c != ' ') {
      field += *c;
    }
  }
  return !out->thumbprints.empty();
}

std::string CapiOutputName(const std::string& path, bool indexed, u32 index, const char* suffix) {
  const size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory, so the name has no extension and the
  // index goes to its end: "dir.x\a" with index 1 and ".p7m" gives "dir.x\a1.p7m".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  std::string name = path.substr(0, dot);
  if (indexed) name += std::to_string(index);
  return name + path.substr(dot) + suffix;
}

u32 CapiSignFiles(const char* options) {
  CapiFileOptions parsed;
  // Nothing to sign is a failure the caller must see.
  if (!CapiParseFileOptions(options, true, &parsed)) return kFailed;
  const bool sha256 = HelperHasOption(options, "-sha256");
  const bool indexed = parsed.thumbprints.size() > 1;
  ConnectedProvider connection;
  u32 result = 0;
  for (u32 i = 0; i < parsed.thumbprints.size(); ++i) {
    connection.Open(parsed.connect, parsed.thumbprints[i]);
    const WinCertContext* context = CertStoreFindByThumbprint("MY", parsed.thumbprints[i].c_str());
    if (!context) {
      TraceMessage("CAPI - Certificate %s not found", parsed.thumbprints[i].c_str());
      // One missing certificate does not stop the others. The index still counts it: if the second
      // of three is missing, "a0.txt.p7s" and "a2.txt.p7s" are written and the result is 6.
      result = kFailed;
      continue;
    }
    u8* signature = nullptr;
    u32 length = 0;
    if (CapiSignData(context, sha256, parsed.data.data(), static_cast<u32>(parsed.data.size()), &signature,
                     &length)) {
      if (!WriteOutput(CapiOutputName(parsed.path, indexed, i, ".p7s"), signature, length)) result = kFailed;
    } else {
      result = kFailed;
    }
    std::free(signature);
    LoadCrypt32().CertFreeCertificateContext(context);
  }
  return result;
}

u32 CapiEncryptFiles(const char* options) {
  CapiFileOptions parsed;
  if (!CapiParseFileOptions(options, true, &parsed)) return kFailed;
  char algorithm[128] = {};
  if (!HelperGetOption(options, "-algorithm", algorithm, sizeof algorithm) || !algorithm[0])
    std::strcpy(algorithm, kDefaultContentOid);
  // Just the part before the first comma names the algorithm: "x,y" becomes "x".
  if (char* comma = std::strchr(algorithm, ',')) *comma = 0;
  const bool indexed = parsed.thumbprints.size() > 1;
  ConnectedProvider connection;
  u32 result = 0;
  for (u32 i = 0; i < parsed.thumbprints.size(); ++i) {
    connection.Open(parsed.connect, parsed.thumbprints[i]);
    const WinCertContext* context = CertFindByThumbprint(parsed.thumbprints[i].c_str());
    if (!context) {
      TraceMessage("CAPI - Certificate %s not found", parsed.thumbprints[i].c_str());
      result = kFailed;
      continue;
    }
    u8* message = nullptr;
    u32 length = 0;
    if (!CapiEncryptData(context, algorithm, parsed.data.data(), static_cast<u32>(parsed.data.size()), &message,
                         &length) ||
        !WriteOutput(CapiOutputName(parsed.path, indexed, i, ".p7m"), message, length))
      result = kFailed;
    std::free(message);
    LoadCrypt32().CertFreeCertificateContext(context);
  }
  // This is the plaintext, wiped before the vector gives its memory back. The messages hold only
  // the encrypted form and are simply freed.
  SecureWipe(parsed.data.data(), static_cast<u32>(parsed.data.size()));
  return result;
}

u32 CapiDecryptFile(const char* options) {
  CapiFileOptions parsed;
  if (!CapiParseFileOptions(options, false, &parsed)) return kFailed;
  // Only an envelope's name gives the content's; the input is never overwritten.
  const size_t at = parsed.path.find(".p7m");
  if (at == std::string::npos || at == 0) {
    TraceMessage("CAPI - '%s' is no .p7m file", parsed.path.c_str());
    return kFailed;
  }
  // The output name ends where ".p7m" begins: "a.txt.p7m" gives "a.txt". A name starting with the
  // suffix was refused above because nothing would be left.
  const std::string output = parsed.path.substr(0, at);
  char pin[256] = {};
  if (!HelperGetSecretOption(options, "-pin", pin, sizeof pin)) pin[0] = 0;
  u8* content = nullptr;
  u32 length = 0;
  u32 result = kFailed;
  // An absent or empty PIN is passed on as null. The file is written only after decryption
  // succeeded, and result stays 6 unless both steps work.
  if (CapiDecryptData(parsed.data.data(), static_cast<u32>(parsed.data.size()), pin[0] ? pin : nullptr, &content,
                      &length) &&
      WriteOutput(output, content, length))
    result = 0;
  SecureWipe(pin, sizeof pin);
  // Decrypted content is wiped even when writing it failed.
  if (content) SecureWipe(content, length);
  std::free(content);
  return result;
}

namespace {

u32 RunCapiCommand(void*, const char*, const char* rest) {
  // The dispatcher shows a failure by its own code.
  return CapiCommand(rest) ? kCommandFailed : 0;
}

// The variable exists for the call that initialises it, which registers the handler during static
// initialisation.
[[maybe_unused]] const bool g_registered = CommandRegister("-capi ", RunCapiCommand);

}  // namespace
