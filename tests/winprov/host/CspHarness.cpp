// vemox-csp-harness: a CryptoAPI caller of its own process, as a Windows
// application is one: it loads the library and reaches the provider router
// through the library's forwarding exports only.
//   vemox-csp-harness <library> <out dir> <provider> <container> <key spec>
//                     <hash>... [--pause] [--newkeyset]
// Each hash (sha1, sha256, sha384, sha512, ssl3 (the 36-byte MD5 and SHA-1
// pair of TLS 1.0 and 1.1, given with ":set"), optionally ":big" for more than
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
// Parameter and cipher steps write what they got to <round>-<step>-<arg>
// (.bin) or the thread's last error in hexadecimal (.err) and are never
// failed steps: "enum:<param>" every record from CRYPT_FIRST to the end
// (the end's error in .err), "param:<param>" one answer by the two-call
// rule, "store:<param>" the certificates of the store handle one after
// the other (each 4-byte length first), "random:<n>", "set:<param>:<text>",
// "import:<file>" an unprotected key blob becoming the current key,
// "mode:<n>", "iv:<file>", and "decrypt:<file>:<flags>",
// "encrypt:<file>:<flags>", "encrypt3:<file>" (three calls, the last
// final) and "decrypt3:<file>" on <out dir>/<file> with the current key.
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
  if (name == "ssl3") return 0x8008;
  return 0;
}

// The parameter and cipher functions, looked up beside the others.
struct CipherApi {
  unsigned (*getLastError)();
  int (*getProvParam)(Handle, unsigned, unsigned char*, unsigned*, unsigned);
  int (*genRandom)(Handle, unsigned, unsigned char*);
  int (*importKey)(Handle, const unsigned char*, unsigned, Handle, unsigned, Handle*);
  int (*encrypt)(Handle, Handle, int, unsigned, unsigned char*, unsigned*, unsigned);
  int (*decrypt)(Handle, Handle, int, unsigned, unsigned char*, unsigned*);
  void* (*enumCertificates)(void*, void*);
  int (*closeStore)(void*, unsigned);
};
CipherApi g_cipher{};

bool LoadCipherApi(void* library) {
  void** entries[] = {reinterpret_cast<void**>(&g_cipher.getLastError),  reinterpret_cast<void**>(&g_cipher.getProvParam),
                      reinterpret_cast<void**>(&g_cipher.genRandom),     reinterpret_cast<void**>(&g_cipher.importKey),
                      reinterpret_cast<void**>(&g_cipher.encrypt),       reinterpret_cast<void**>(&g_cipher.decrypt),
                      reinterpret_cast<void**>(&g_cipher.enumCertificates), reinterpret_cast<void**>(&g_cipher.closeStore)};
  const char* names[] = {"GetLastError",  "CryptGetProvParam", "CryptGenRandom", "CryptImportKey",
                         "CryptEncrypt",  "CryptDecrypt",      "CertEnumCertificatesInStore", "CertCloseStore"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    *entries[i] = dlsym(library, names[i]);
    if (!*entries[i]) return Fail(names[i]);
  }
  return true;
}

// The certificate context's encoded bytes (its second and third fields).
Bytes CertificateBytes(void* context) {
  struct View {
    unsigned encoding;
    unsigned char* encoded;
    unsigned length;
  };
  const View* view = static_cast<const View*>(context);
  return Bytes(view->encoded, view->encoded + view->length);
}

// One parameter or cipher step; false when the step is none of them.
bool CipherStep(const Api& api, int round, const std::string& dir, Handle prov, Handle* key, const std::string& step,
                const std::string& rest) {
  static const char* const kSteps[] = {"enum", "param", "store", "random", "set", "import",
                                       "mode", "iv", "encrypt", "decrypt", "encrypt3", "decrypt3"};
  bool known = false;
  for (const char* name : kSteps) known = known || step == name;
  if (!known) return false;
  const std::string arg = rest.substr(0, rest.find(':'));
  const std::string more = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
  const std::string base = dir + "/" + std::to_string(round) + "-" + step + "-" + arg;
  auto save = [&](const Bytes& data) {
    std::ofstream out(base + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  };
  auto error = [&]() {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", g_cipher.getLastError());
    std::ofstream(base + ".err") << text;
    return true;
  };
  const unsigned number = static_cast<unsigned>(std::strtoul(arg.c_str(), nullptr, 0));
  const unsigned flags = static_cast<unsigned>(std::strtoul(more.c_str(), nullptr, 0));
  if (step == "enum") {
    Bytes all;
    for (unsigned first = 1; all.size() < 0x10000; first = 0) {
      unsigned length = 0;
      if (!g_cipher.getProvParam(prov, number, nullptr, &length, first)) break;
      Bytes record(length ? length : 1);
      if (!g_cipher.getProvParam(prov, number, record.data(), &length, first)) break;
      all.insert(all.end(), record.begin(), record.begin() + length);
    }
    save(all);
    return error();
  }
  if (step == "param") {
    unsigned length = 0;
    if (!g_cipher.getProvParam(prov, number, nullptr, &length, 0)) return error();
    Bytes value(length ? length : 1);
    if (!g_cipher.getProvParam(prov, number, value.data(), &length, 0)) return error();
    value.resize(length);
    save(value);
    return true;
  }
  if (step == "store") {
    void* store = nullptr;
    unsigned length = sizeof store;
    if (!g_cipher.getProvParam(prov, number, reinterpret_cast<unsigned char*>(&store), &length, 0)) return error();
    Bytes all;
    for (void* c = g_cipher.enumCertificates(store, nullptr); c; c = g_cipher.enumCertificates(store, c)) {
      const Bytes der = CertificateBytes(c);
      for (int i = 0; i < 4; ++i) all.push_back(static_cast<unsigned char>(der.size() >> (8 * i)));
      all.insert(all.end(), der.begin(), der.end());
    }
    g_cipher.closeStore(store, 0);
    save(all);
    return true;
  }
  if (step == "random") {
    Bytes value(number);
    if (!g_cipher.genRandom(prov, number, value.data())) return error();
    save(value);
    return true;
  }
  if (step == "set") {
    if (!api.setProvParam(prov, number, reinterpret_cast<const unsigned char*>(more.c_str()), 0)) return error();
    save(Bytes{'1'});
    return true;
  }
  const Bytes input = Read(dir + "/" + arg);
  if (step == "import") {
    if (*key) api.destroyKey(*key);
    *key = 0;
    if (!g_cipher.importKey(prov, input.data(), static_cast<unsigned>(input.size()), 0, 1, key)) return error();
    save(Bytes{'1'});
    return true;
  }
  if (step == "mode" || step == "iv") {
    const unsigned mode = number;
    const bool ok = step == "mode" ? api.setKeyParam(*key, 4, reinterpret_cast<const unsigned char*>(&mode), 0)
                                   : api.setKeyParam(*key, 1, input.data(), 0);
    if (!ok) return error();
    save(Bytes{'1'});
    return true;
  }
  // The cipher calls: one, or three of about a third each (whole blocks of
  // 16 but the last).
  std::vector<size_t> sizes = {input.size()};
  if (step == "encrypt3" || step == "decrypt3") {
    const size_t third = input.size() / 3 / 16 * 16;
    sizes = {third, third, input.size() - 2 * third};
  }
  const bool encrypt = step.compare(0, 7, "encrypt") == 0;
  Bytes out;
  size_t at = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes buffer(input.begin() + at, input.begin() + at + sizes[i]);
    at += sizes[i];
    unsigned length = static_cast<unsigned>(buffer.size());
    buffer.resize(buffer.size() + 512);
    const int final = i + 1 == sizes.size();
    const bool ok = encrypt ? g_cipher.encrypt(*key, 0, final, flags, buffer.data(), &length,
                                               static_cast<unsigned>(buffer.size()))
                            : g_cipher.decrypt(*key, 0, final, flags, buffer.data(), &length);
    if (!ok) return error();
    out.insert(out.end(), buffer.begin(), buffer.begin() + length);
  }
  save(out);
  return true;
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
    if (CipherStep(api, round, dir, prov, &key, step, rest)) continue;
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
  if (!LoadCipherApi(library)) return 1;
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
