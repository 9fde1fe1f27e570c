// vemox-tpm-client: a PKCS#11 application of its own process for the TPM
// token's vendor steps and for watching another process's changes.
//
//   vemox-tpm-client MODULE SLOT unblock ADMINKEYHEX NEWPIN
//       a card challenge (C_GenerateRandom of the configured size) answered
//       with the administration key, then C_UnlockPIN with the new PIN
//   vemox-tpm-client MODULE SLOT ecdsa PIN DATAFILE OUTDIR
//       a P-256 signing key pair (CKA_DERIVE false) generated on the token,
//       DATAFILE signed with CKM_ECDSA_SHA256; OUTDIR/ecdsa.pub gets the
//       public key (DER SubjectPublicKeyInfo from CKA_EC_POINT) and
//       OUTDIR/ecdsa.sig the signature (DER), for openssl to verify
//   vemox-tpm-client MODULE SLOT reset PIN
//       C_ResetToken with the user PIN
//   vemox-tpm-client MODULE SLOT watch
//       per line read: "count" answers "objects N", the token objects seen
//       now; "login PIN" answers "login RV" (hexadecimal); "flags" answers
//       "flags F", the token's flags (hexadecimal)
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Ulong = unsigned long;
using Rv = unsigned long;
// Has the layout of CK_ATTRIBUTE, so arrays of it go straight to the module without the PKCS#11
// headers.
struct Attribute {
  Ulong type;
  void* value;
  Ulong length;
};

template <typename Fn>
Fn Bind(void* module, const char* name) {
  // Leaves the process with 2 when the name is missing. The functions of a mode are bound inside
  // that mode, so a module needs to export just what the chosen mode calls.
  auto fn = reinterpret_cast<Fn>(dlsym(module, name));
  if (!fn) {
    std::fprintf(stderr, "no %s\n", name);
    std::exit(2);
  }
  return fn;
}

// Takes two digits per byte and drops an odd last one. std::stoul throws when a pair does not
// start with a hexadecimal digit.
std::vector<unsigned char> Unhex(const std::string& text) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// The exit code tells the caller where it went wrong: 2 for the arguments or for loading the
// module, 1 for a step that failed after that, 0 for success.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vemox-tpm-client MODULE SLOT unblock KEY PIN | ecdsa PIN DATA OUTDIR | watch\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto initialize = Bind<Rv (*)(void*)>(module, "C_Initialize");
  auto finalize = Bind<Rv (*)(void*)>(module, "C_Finalize");
  auto open = Bind<Rv (*)(Ulong, Ulong, void*, void*, Ulong*)>(module, "C_OpenSession");
  // Base 0 accepts the slot as decimal or, with 0x, as hexadecimal.
  const Ulong slot = std::strtoul(argv[2], nullptr, 0);
  if (initialize(nullptr) != 0) return 1;
  Ulong session = 0;
  // 0x6 joins CKF_SERIAL_SESSION (4), which PKCS#11 requires, and CKF_RW_SESSION (2), without
  // which no token objects could be generated.
  Rv rv = open(slot, 0x6, nullptr, nullptr, &session);
  if (rv != 0) {
    std::fprintf(stderr, "C_OpenSession 0x%lX\n", rv);
    return 1;
  }
  const std::string mode = argv[3];
  if (mode == "unblock" && argc == 6) {
    auto random = Bind<Rv (*)(Ulong, unsigned char*, Ulong)>(module, "C_GenerateRandom");
    auto unlock = Bind<Rv (*)(Ulong, unsigned char*, Ulong, unsigned char*, Ulong)>(module, "C_UnlockPIN");
    // Eight bytes are exactly one Triple DES block.
    unsigned char challenge[8] = {};
    rv = random(session, challenge, sizeof challenge);
    if (rv != 0) {
      std::fprintf(stderr, "C_GenerateRandom 0x%lX\n", rv);
      return 1;
    }
    // The key has to be 48 hexadecimal digits, because the cipher reads 24 bytes from it.
    const std::vector<unsigned char> key = Unhex(argv[4]);
    unsigned char response[16] = {};
    unsigned char iv[8] = {};
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv);
    // With a single full block and no padding, EVP_EncryptUpdate already delivers the whole
    // response, so no final step is called. The zero IV leaves the block unchanged before
    // encryption.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, response, &n, challenge, sizeof challenge);
    EVP_CIPHER_CTX_free(ctx);
    std::string pin = argv[5];
    rv = unlock(session, response, 8, reinterpret_cast<unsigned char*>(pin.data()), pin.size());
    // The result of the unlock is kept in rv, so finalizing does not hide it.
    finalize(nullptr);
    if (rv != 0) std::fprintf(stderr, "C_UnlockPIN 0x%lX\n", rv);
    return rv == 0 ? 0 : 1;
  }
  if (mode == "reset" && argc == 5) {
    auto reset = Bind<Rv (*)(Ulong, unsigned char*, Ulong)>(module, "C_ResetToken");
    std::string pin = argv[4];
    // Works on the slot, not on the session opened above.
    rv = reset(slot, reinterpret_cast<unsigned char*>(pin.data()), pin.size());
    finalize(nullptr);
    if (rv != 0) std::fprintf(stderr, "C_ResetToken 0x%lX\n", rv);
    return rv == 0 ? 0 : 1;
  }
  if (mode == "ecdsa" && argc == 7) {
    auto login = Bind<Rv (*)(Ulong, Ulong, unsigned char*, Ulong)>(module, "C_Login");
    auto generate = Bind<Rv (*)(Ulong, void*, Attribute*, Ulong, Attribute*, Ulong, Ulong*, Ulong*)>(
        module, "C_GenerateKeyPair");
    auto signInit = Bind<Rv (*)(Ulong, void*, Ulong)>(module, "C_SignInit");
    auto sign = Bind<Rv (*)(Ulong, unsigned char*, Ulong, unsigned char*, Ulong*)>(module, "C_Sign");
    auto get = Bind<Rv (*)(Ulong, Ulong, Attribute*, Ulong)>(module, "C_GetAttributeValue");
    std::string pin = argv[4];
    // User type 1 is CKU_USER. From here on a step runs only while rv is 0, so the first error
    // skips the rest and is reported once, after C_Finalize.
    rv = login(session, 1, reinterpret_cast<unsigned char*>(pin.data()), pin.size());
    unsigned char yes = 1, no = 0;
    // CKA_EC_PARAMS takes the curve as a DER object identifier: tag 06, length 8, then the eight
    // bytes for P-256.
    unsigned char curve[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    char id[] = "ecdsa";
    // Asks for a token object (CKA_TOKEN) on the given curve that may verify but not derive. The
    // length 5 of the id leaves out the terminator.
    Attribute publicTemplate[] = {{0x1, &yes, 1}, {0x180, curve, sizeof curve}, {0x10A, &yes, 1},
                                  {0x10C, &no, 1}, {0x102, id, 5}};
    // The private half is a token object as well, and private (CKA_PRIVATE), which is why the
    // login comes first. Both halves share the CKA_ID.
    Attribute privateTemplate[] = {{0x1, &yes, 1}, {0x2, &yes, 1}, {0x108, &yes, 1}, {0x10C, &no, 1}, {0x102, id, 5}};
    struct {
      Ulong type;
      void* parameter;
      Ulong length;
    } mechanism{0x1040, nullptr, 0};
    Ulong publicKey = 0, privateKey = 0;
    if (rv == 0) rv = generate(session, &mechanism, publicTemplate, 5, privateTemplate, 5, &publicKey, &privateKey);
    std::string data;
    if (FILE* in = std::fopen(argv[5], "rb")) {
      char chunk[4096];
      size_t n = 0;
      while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) data.append(chunk, n);
      std::fclose(in);
    }
    unsigned char signature[132] = {};
    Ulong signatureLength = sizeof signature;
    // This mechanism hashes on the token side, so C_Sign below gets the whole message and not a
    // digest.
    mechanism = {0x1044, nullptr, 0};
    if (rv == 0) rv = signInit(session, &mechanism, privateKey);
    if (rv == 0)
      rv = sign(session, reinterpret_cast<unsigned char*>(data.data()), data.size(), signature, &signatureLength);
    unsigned char point[80] = {};
    Attribute pointAttribute{0x181, point, sizeof point};
    if (rv == 0) rv = get(session, publicKey, &pointAttribute, 1);
    finalize(nullptr);
    // PKCS#11 returns a P-256 signature as r || s, 32 bytes each, so another length cannot be
    // split below. Finalizing before this is fine, as the results lie in local buffers.
    if (rv != 0 || signatureLength != 64) {
      std::fprintf(stderr, "ecdsa 0x%lX (%lu signature bytes)\n", rv, signatureLength);
      return 1;
    }
    // An OCTET STRING of X || Y or of 04 || X || Y.
    const unsigned char* xy = nullptr;
    // 66 bytes are tag, length 64 and X || Y; 67 bytes are tag, length 65, the mark 04 and X || Y.
    // In both cases xy ends up on the first byte of X.
    if (pointAttribute.length == 66 && point[0] == 0x04 && point[1] == 64) xy = point + 2;
    if (pointAttribute.length == 67 && point[0] == 0x04 && point[1] == 65 && point[2] == 0x04) xy = point + 3;
    if (!xy) {
      std::fprintf(stderr, "ecdsa: CKA_EC_POINT of %lu bytes\n", pointAttribute.length);
      return 1;
    }
    // The fixed DER start of a P-256 public key, 27 bytes ending in the point's mark 04. With the
    // 64 bytes of X || Y the file has 91.
    const std::vector<unsigned char> prefix = Unhex("3059301306072a8648ce3d020106082a8648ce3d03010703420004");
    std::string outdir = argv[6];
    FILE* pub = std::fopen((outdir + "/ecdsa.pub").c_str(), "wb");
    if (!pub) return 1;
    std::fwrite(prefix.data(), 1, prefix.size(), pub);
    std::fwrite(xy, 1, 64, pub);
    std::fclose(pub);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature, 32, nullptr), BN_bin2bn(signature + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // A null der makes OpenSSL allocate the buffer, hence OPENSSL_free. The length varies, because
    // DER integers drop leading zeros and may gain one for the sign.
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    FILE* out = std::fopen((outdir + "/ecdsa.sig").c_str(), "wb");
    if (!out || derLength <= 0) return 1;
    std::fwrite(der, 1, derLength, out);
    std::fclose(out);
    OPENSSL_free(der);
    return 0;
  }
  if (mode == "watch") {
    auto findInit = Bind<Rv (*)(Ulong, Attribute*, Ulong)>(module, "C_FindObjectsInit");
    auto find = Bind<Rv (*)(Ulong, Ulong*, Ulong, Ulong*)>(module, "C_FindObjects");
    auto findFinal = Bind<Rv (*)(Ulong)>(module, "C_FindObjectsFinal");
    auto login = Bind<Rv (*)(Ulong, Ulong, unsigned char*, Ulong)>(module, "C_Login");
    auto info = Bind<Rv (*)(Ulong, unsigned char*)>(module, "C_GetTokenInfo");
    std::string line;
    // Runs until "quit" or the end of the input. A line that is none of the other commands is
    // treated as "count".
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line.rfind("login ", 0) == 0) {
        std::string pin = line.substr(6);
        std::printf("login %lX\n", login(session, 1, reinterpret_cast<unsigned char*>(pin.data()), pin.size()));
        // Output to a pipe is buffered, and the process at the other end waits for this answer
        // before it sends the next line.
        std::fflush(stdout);
        continue;
      }
      if (line == "flags") {
        // CK_TOKEN_INFO: four texts of 32, 32, 16 and 16 bytes, then the flags.
        alignas(8) unsigned char record[512] = {};
        Ulong flags = 0;
        // The flags start at 32 + 32 + 16 + 16 = 96. If the call fails, 0 is printed.
        if (info(slot, record) == 0) std::memcpy(&flags, record + 96, sizeof flags);
        std::printf("flags %lX\n", flags);
        std::fflush(stdout);
        continue;
      }
      unsigned char yes = 1;
      Attribute token{0x1 /* CKA_TOKEN */, &yes, 1};
      Ulong handles[256];
      Ulong count = 0;
      // A new search per line picks up what another process has changed. Private objects join the
      // count only after a login.
      rv = findInit(session, &token, 1);
      // One call with room for 256 handles, so the answer does not go above 256.
      if (rv == 0) rv = find(session, handles, 256, &count);
      // Ends the search even after an error; one left active would make the next C_FindObjectsInit
      // fail.
      findFinal(session);
      std::printf("objects %lu\n", rv == 0 ? count : 0ul);
      std::fflush(stdout);
    }
    finalize(nullptr);
    return 0;
  }
  // Reached with an unknown mode or with the wrong number of arguments for a known one.
  finalize(nullptr);
  return 2;
}
