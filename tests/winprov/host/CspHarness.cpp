// vemox-csp-harness: a CryptoAPI caller of its own process, as a Windows
// application is one: it loads the library and reaches the provider router
// through the library's forwarding exports only.
//   vemox-csp-harness <library> <out dir> <provider> <container> <key spec>
//                     <hash>... [--pause] [--newkeyset]
// Each hash (sha1, sha256, sha384, sha512, optionally ":big" for more than
// 64 KiB of data, ":set" for a value set with HP_HASHVAL, ":bare" for
// CRYPT_NOHASHOID) hashes <out dir>/message (":set" sets <out dir>/value)
// and signs it; the signature, as the provider answers it, goes to
// <out dir>/<round>-<key spec>-<hash>.sig. Prints "size N" for the size a
// null buffer gave (first round only). With --pause it prints "ready" after
// the first round and runs the round once more, silently, when its input
// closes. Key steps run among the hashes, in order: "gen:<alg>:<flags>"
// generates a key (its PUBLICKEYBLOB to <round>-gen-<alg>.pub and, where
// the provider lets it go, its PRIVATEKEYBLOB to .priv), "user:<key spec>"
// takes the user's key, "cert:<file>" sets the key's KP_CERTIFICATE from
// <out dir>/<file>, "pin:<text>" sets PP_SIGNATURE_PIN (a refusal writes
// <round>-pin.failed and is no failed step). --newkeyset
// acquires with CRYPT_NEWKEYSET. Exit 0 when every step
// succeeded, else 1 with the failed step on standard error.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

using Handle = uintptr_t;
using Bytes = std::vector<unsigned char>;

struct Api {
  int (*acquire)(Handle*, const char16_t*, const char16_t*, unsigned, unsigned);
  int (*release)(Handle, unsigned);
  int (*createHash)(Handle, unsigned, Handle, unsigned, Handle*);
  int (*hashData)(Handle, const unsigned char*, unsigned, unsigned);
  int (*setHashParam)(Handle, unsigned, const unsigned char*, unsigned);
  int (*signHash)(Handle, unsigned, const char16_t*, unsigned, unsigned char*, unsigned*);
  int (*destroyHash)(Handle);
  int (*genKey)(Handle, unsigned, unsigned, Handle*);
  int (*getUserKey)(Handle, unsigned, Handle*);
  int (*exportKey)(Handle, Handle, unsigned, unsigned, unsigned char*, unsigned*);
  int (*setKeyParam)(Handle, unsigned, const unsigned char*, unsigned);
  int (*setProvParam)(Handle, unsigned, const unsigned char*, unsigned);
  int (*destroyKey)(Handle);
};

unsigned g_acquireFlags = 0;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Fail(const std::string& step) {
  std::fprintf(stderr, "vemox-csp-harness: %s failed\n", step.c_str());
  return false;
}

unsigned Algorithm(const std::string& name) {
  if (name == "sha1") return 0x8004;
  if (name == "sha256") return 0x800C;
  if (name == "sha384") return 0x800D;
  if (name == "sha512") return 0x800E;
  return 0;
}

bool Round(const Api& api, int round, const std::string& dir, const std::string& provider,
           const std::string& container, unsigned keySpec, const std::vector<std::string>& hashes) {
  const std::u16string wideProvider = Wide(provider), wideContainer = Wide(container);
  Handle prov = 0;
  if (!api.acquire(&prov, wideContainer.c_str(), wideProvider.c_str(), 1, g_acquireFlags))
    return Fail("CryptAcquireContextW");
  const Bytes message = Read(dir + "/message");
  bool ok = true;
  Handle key = 0;
  auto write = [&](const std::string& name, const Bytes& data) {
    std::ofstream out(dir + "/" + std::to_string(round) + "-" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  };
  auto exportBlob = [&](unsigned type, Bytes* blob) {
    unsigned size = 0;
    if (!api.exportKey(key, 0, type, 0, nullptr, &size)) return false;
    blob->assign(size, 0);
    return api.exportKey(key, 0, type, 0, blob->data(), &size) && (blob->resize(size), true);
  };
  for (const std::string& spec : hashes) {
    const std::string step = spec.substr(0, spec.find(':'));
    const std::string rest = spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1);
    if (step == "gen") {
      const std::string alg = rest.substr(0, rest.find(':'));
      const unsigned flags = static_cast<unsigned>(std::stoul(rest.substr(rest.find(':') + 1)));
      if (key) api.destroyKey(key);
      key = 0;
      Bytes blob;
      if (!api.genKey(prov, static_cast<unsigned>(std::stoul(alg)), flags, &key)) {
        ok = Fail("CryptGenKey " + spec);
      } else if (!exportBlob(6, &blob)) {
        ok = Fail("CryptExportKey public " + spec);
      } else {
        write("gen-" + alg + ".pub", blob);
        if (exportBlob(7, &blob)) write("gen-" + alg + ".priv", blob);
      }
      continue;
    }
    if (step == "user") {
      if (key) api.destroyKey(key);
      key = 0;
      if (!api.getUserKey(prov, static_cast<unsigned>(std::stoul(rest)), &key)) ok = Fail("CryptGetUserKey " + spec);
      continue;
    }
    if (step == "cert") {
      const Bytes der = Read(dir + "/" + rest);
      if (!api.setKeyParam(key, 26, der.data(), 0)) ok = Fail("CryptSetKeyParam " + spec);
      continue;
    }
    if (step == "pin") {
      if (!api.setProvParam(prov, 33, reinterpret_cast<const unsigned char*>(rest.c_str()), 0))
        write("pin.failed", Bytes{'1'});
      continue;
    }
    const std::string name = spec.substr(0, spec.find(':'));
    const std::string how = spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1);
    Handle hash = 0;
    if (!api.createHash(prov, Algorithm(name), 0, 0, &hash)) {
      ok = Fail("CryptCreateHash " + spec);
      continue;
    }
    if (how == "set") {
      const Bytes value = Read(dir + "/value");
      if (!api.setHashParam(hash, 2, value.data(), 0)) ok = Fail("CryptSetHashParam " + spec);
    } else {
      Bytes data = message;
      if (how == "big")
        while (data.size() <= 65536) data.insert(data.end(), message.begin(), message.end());
      if (!api.hashData(hash, data.data(), static_cast<unsigned>(data.size()), 0)) ok = Fail("CryptHashData " + spec);
    }
    const unsigned flags = how == "bare" ? 1 : 0;
    unsigned size = 0;
    if (!api.signHash(hash, keySpec, nullptr, flags, nullptr, &size)) ok = Fail("CryptSignHashW size " + spec);
    if (round == 1) std::printf("size %u\n", size);
    Bytes signature(size ? size : 1);
    unsigned length = size;
    if (!api.signHash(hash, keySpec, nullptr, flags, signature.data(), &length)) {
      ok = Fail("CryptSignHashW " + spec);
    } else {
      std::ofstream out(dir + "/" + std::to_string(round) + "-" + std::to_string(keySpec) + "-" + spec + ".sig",
                        std::ios::binary);
      out.write(reinterpret_cast<const char*>(signature.data()), length);
    }
    if (!api.destroyHash(hash)) ok = Fail("CryptDestroyHash " + spec);
  }
  if (key && !api.destroyKey(key)) ok = Fail("CryptDestroyKey");
  if (!api.release(prov, 0)) ok = Fail("CryptReleaseContext");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: vemox-csp-harness <library> <out dir> <provider> <container> <key spec> <hash>...\n");
    return 2;
  }
  // Whoever reads the output may have stopped reading.
  signal(SIGPIPE, SIG_IGN);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "vemox-csp-harness: %s\n", dlerror());
    return 1;
  }
  Api api{};
  void** entries[] = {reinterpret_cast<void**>(&api.acquire),      reinterpret_cast<void**>(&api.release),
                      reinterpret_cast<void**>(&api.createHash),   reinterpret_cast<void**>(&api.hashData),
                      reinterpret_cast<void**>(&api.setHashParam), reinterpret_cast<void**>(&api.signHash),
                      reinterpret_cast<void**>(&api.destroyHash),  reinterpret_cast<void**>(&api.genKey),
                      reinterpret_cast<void**>(&api.getUserKey),   reinterpret_cast<void**>(&api.exportKey),
                      reinterpret_cast<void**>(&api.setKeyParam),  reinterpret_cast<void**>(&api.setProvParam),
                      reinterpret_cast<void**>(&api.destroyKey)};
  const char* names[] = {"CryptAcquireContextW", "CryptReleaseContext", "CryptCreateHash", "CryptHashData",
                         "CryptSetHashParam",    "CryptSignHashW",      "CryptDestroyHash",
                         "CryptGenKey",          "CryptGetUserKey",     "CryptExportKey",
                         "CryptSetKeyParam",     "CryptSetProvParam",   "CryptDestroyKey"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    *entries[i] = dlsym(library, names[i]);
    if (!*entries[i]) return Fail(names[i]) ? 0 : 1;
  }
  std::vector<std::string> hashes;
  bool pause = false;
  for (int i = 6; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pause") == 0)
      pause = true;
    else if (std::strcmp(argv[i], "--newkeyset") == 0)
      g_acquireFlags = 8;
    else
      hashes.push_back(argv[i]);
  }
  const unsigned keySpec = static_cast<unsigned>(std::stoul(argv[5]));
  bool ok = Round(api, 1, argv[2], argv[3], argv[4], keySpec, hashes);
  if (pause) {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    ok = Round(api, 2, argv[2], argv[3], argv[4], keySpec, hashes) && ok;
  }
  std::fflush(stdout);
  // A normal exit: the library's trace is written out.
  return ok ? 0 : 1;
}
