// vemox-ksp-harness: a CNG caller of its own process, as a Windows
// application is one: it loads the library and reaches the key storage
// router through the library's forwarding exports only (secrets, which the
// router does not carry, through the provider's table).
//   vemox-ksp-harness <library> <out dir> <provider> <step>... [--pause]
// Steps, in order:
//   register:<image>   registers the image as the provider's key storage
//   query              writes the registered image to <out dir>/image
//   open               opens the provider by its name
//   keys               writes "<name>\t<algorithm>" per key to keys.txt
//   algs:<operations>  writes the listed algorithms to algs-<operations>.txt
// A key is named by the start of its name or by its algorithm (the first
// listed key that matches):
//   pin:<key>:<pin>    the key's PIN
//   sign:<key>:<pad>   signs <out dir>/hash (pad pkcs1, pss or none) into
//                      <key>-<pad>.sig
//   decrypt:<key>      OAEP with SHA-256 and the label "label" of
//                      <out dir>/cipher into plain
//   export:<key>       the RSAPUBLICBLOB into <key>.blob
//   ecdh:<key>:<pin>   through the table: imports <out dir>/peer.blob,
//                      agrees and derives ("HASH", SHA-256, "pre",
//                      "append") into derived
//   close              frees the keys and the provider
// With --pause it prints "ready" after the steps, waits for its input to
// close and runs the sign steps once more (files prefixed "2-"). Exit 0
// when every step succeeded, else 1 with the failed step on standard error.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Handle = uintptr_t;
using Bytes = std::vector<unsigned char>;
using Status = int;

// Entry points that main fills by name, each found before a Harness exists. They return 0 for
// success. Wide text is char16_t because Windows strings use 16-bit units, whatever the width of
// the host's wchar_t.
struct Api {
  Status (*open)(Handle*, const char16_t*, unsigned);
  Status (*enumKeys)(Handle, const char16_t*, void**, void**, unsigned);
  Status (*enumAlgorithms)(Handle, unsigned, unsigned*, void**, unsigned);
  Status (*openKey)(Handle, Handle*, const char16_t*, unsigned, unsigned);
  Status (*setProperty)(Handle, const char16_t*, const unsigned char*, unsigned, unsigned);
  Status (*signHash)(Handle, const void*, const unsigned char*, unsigned, unsigned char*, unsigned, unsigned*, unsigned);
  Status (*decrypt)(Handle, const unsigned char*, unsigned, const void*, unsigned char*, unsigned, unsigned*, unsigned);
  Status (*exportKey)(Handle, Handle, const char16_t*, const void*, unsigned char*, unsigned, unsigned*, unsigned);
  Status (*freeBuffer)(void*);
  Status (*freeObject)(Handle);
  Status (*registerProvider)(const char16_t*, unsigned, const void*);
  Status (*query)(const char16_t*, unsigned, unsigned, unsigned*, void**);
  void (*bcryptFreeBuffer)(void*);
  Status (*getInterface)(const char16_t*, const void**, unsigned);
};

// These structs mirror the CNG layouts field for field. The library reads and writes them
// directly, so order and widths must stay as they are.
struct KeyName {
  char16_t* name;
  char16_t* algorithm;
  unsigned legacySpec;
  unsigned flags;
};
struct AlgorithmName {
  char16_t* name;
  unsigned interfaceClass;
  unsigned operations;
  unsigned flags;
};
// One entry of a parameter list; length counts bytes, for wide text too.
struct Buffer {
  unsigned length;
  unsigned type;
  void* data;
};
struct BufferDesc {
  unsigned version;
  unsigned count;
  Buffer* buffers;
};
struct InterfaceReg {
  unsigned id;
  unsigned flags;
  unsigned count;
  char16_t** functions;
};
struct ImageReg {
  char16_t* image;
  unsigned count;
  InterfaceReg** interfaces;
};
// um and km are the user-mode and kernel-mode images; a null pointer means there is none of that
// kind.
struct ProviderReg {
  unsigned aliases;
  char16_t** aliasList;
  ImageReg* um;
  ImageReg* km;
};

// The key storage table, as far as the secret steps need it.
struct Table {
  unsigned version;
  Status (*OpenProvider)(Handle*, const char16_t*, unsigned);
  Status (*OpenKey)(Handle, Handle*, const char16_t*, unsigned, unsigned);
  // The unused arrays hold the places of functions that are not called here. Their counts (4, 2,
  // 5, 5) keep the later pointers at their offsets, so giving one a name means splitting its
  // array, not adding a field.
  void* unused1[4];
  Status (*SetKeyProperty)(Handle, Handle, const char16_t*, const unsigned char*, unsigned, unsigned);
  void* unused2[2];
  Status (*FreeProvider)(Handle);
  Status (*FreeKey)(Handle, Handle);
  void* unused3[5];
  Status (*EnumKeys)(Handle, const char16_t*, KeyName**, void**, unsigned);
  Status (*ImportKey)(Handle, Handle, const char16_t*, const void*, Handle*, const unsigned char*, unsigned, unsigned);
  void* unused4[5];
  Status (*SecretAgreement)(Handle, Handle, Handle, Handle*, unsigned);
  Status (*DeriveKey)(Handle, Handle, const char16_t*, const void*, unsigned char*, unsigned, unsigned*, unsigned);
  Status (*FreeSecret)(Handle, Handle);
};

// Widens char by char with no UTF-8 decoding, so it suits ASCII names and PINs.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// Keeps the low byte of each unit; a null pointer gives an empty string.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// A file that cannot be opened reads as empty, so a missing input shows up only in what the
// library answers to zero bytes.
Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void Write(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

// Returns false so that callers can return it as their own result. Library errors print as
// unsigned hexadecimal; the harness's own -1 and -2 appear as 0xFFFFFFFF and 0xFFFFFFFE.
bool Fail(const std::string& step, Status status) {
  std::fprintf(stderr, "vemox-ksp-harness: %s failed (0x%08X)\n", step.c_str(), static_cast<unsigned>(status));
  return false;
}

// Runs the steps against state that lasts between them: "open" sets the provider handle, "keys"
// fills the key list, and the pin, sign, decrypt and export steps pick from that list. "register",
// "query" and "ecdh" go by the provider's name and need neither.
class Harness {
 public:
  Harness(const Api& api, std::string dir, std::string provider)
      : api_(api), dir_(std::move(dir)), provider_(Wide(provider)) {}

  // Splits the step at its colons and runs the branch whose name and number of parts fit:
  // "sign:RSA:pss" becomes sign, RSA, pss. A colon inside a PIN or an image path adds a part, so
  // no branch takes the step. Only sign uses the prefix.
  bool Step(const std::string& spec, const std::string& prefix) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
      const size_t colon = spec.find(':', at);
      // For the last part colon is npos; the huge count that results is cut by substr to the end
      // of the text.
      parts.push_back(spec.substr(at, colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    const std::string& what = parts[0];
    Status s = 0;
    if (what == "register" && parts.size() == 2) {
      std::u16string image = Wide(parts[1]);
      char16_t* functions[] = {const_cast<char16_t*>(u"GetKeyStorageInterface")};
      // The id must equal the one the query step asks for. All these structures live on the stack,
      // which is enough for the length of the call.
      InterfaceReg storage{0x00010001, 0, 1, functions};
      InterfaceReg* list[] = {&storage};
      ImageReg um{image.data(), 1, list};
      ProviderReg reg{0, nullptr, &um, nullptr};
      s = api_.registerProvider(provider_.c_str(), 1, &reg);
    } else if (what == "query") {
      unsigned size = 0;
      // A null buffer pointer makes the library allocate the answer. It goes back through
      // BCryptFreeBuffer, not the NCrypt one, and only after the image name has been copied out.
      void* buffer = nullptr;
      s = api_.query(provider_.c_str(), 1, 0x00010001, &size, &buffer);
      if (s == 0) {
        const auto* reg = static_cast<const ProviderReg*>(buffer);
        const std::string image = Narrow(reg->um->image);
        Write(dir_ + "/image", Bytes(image.begin(), image.end()));
        api_.bcryptFreeBuffer(buffer);
      }
    } else if (what == "open") {
      s = api_.open(&provider_handle_, provider_.c_str(), 0);
    } else if (what == "keys") {
      s = Keys();
    } else if (what == "algs" && parts.size() == 2) {
      unsigned count = 0;
      void* list = nullptr;
      // The operations are parsed as a decimal number; text that does not start with one makes
      // stoul throw.
      s = api_.enumAlgorithms(provider_handle_, static_cast<unsigned>(std::stoul(parts[1])), &count, &list, 0);
      std::string text;
      // The test of s keeps a failed call's list from being read.
      for (unsigned i = 0; s == 0 && i < count; ++i) {
        const auto& row = static_cast<AlgorithmName*>(list)[i];
        text += Narrow(row.name) + "\t" + std::to_string(row.interfaceClass) + "\n";
      }
      if (s == 0) {
        Write(dir_ + "/algs-" + parts[1] + ".txt", Bytes(text.begin(), text.end()));
        s = api_.freeBuffer(list);
      }
    } else if (what == "pin" && parts.size() == 3) {
      Handle key = 0;
      s = Key(parts[1], &key);
      // The length passed is in bytes without a terminator: "1234" gives 8. The PIN is set on the
      // handle that Key keeps, the one later steps on this key receive.
      const std::u16string pin = Wide(parts[2]);
      if (s == 0)
        s = api_.setProperty(key, u"SmartCardPin", reinterpret_cast<const unsigned char*>(pin.data()),
                             static_cast<unsigned>(pin.size() * 2), 0);
    } else if (what == "sign" && parts.size() == 3) {
      s = Sign(parts[1], parts[2], prefix);
    } else if (what == "decrypt" && parts.size() == 2) {
      Handle key = 0;
      s = Key(parts[1], &key);
      const Bytes cipher = Read(dir_ + "/cipher");
      // Laid out as the CNG OAEP padding info. The label's 5 bytes leave out the terminator, and
      // the encrypting side must use the same label and hash.
      struct {
        const char16_t* algorithm;
        unsigned char* label;
        unsigned labelLength;
      } oaep{u"SHA256", reinterpret_cast<unsigned char*>(const_cast<char*>("label")), 5};
      // RSA plaintext is never longer than its ciphertext, so this size is enough without a first
      // call to ask for it.
      Bytes plain(cipher.size());
      unsigned length = 0;
      if (s == 0)
        s = api_.decrypt(key, cipher.data(), static_cast<unsigned>(cipher.size()), &oaep, plain.data(),
                         static_cast<unsigned>(plain.size()), &length, 4);
      if (s == 0) Write(dir_ + "/plain", Bytes(plain.begin(), plain.begin() + length));
    } else if (what == "export" && parts.size() == 2) {
      Handle key = 0;
      s = Key(parts[1], &key);
      unsigned size = 0;
      // The first call, with a null buffer, only asks for the size; the second fills the blob and
      // sets size to what was written.
      if (s == 0) s = api_.exportKey(key, 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &size, 0);
      Bytes blob(size);
      if (s == 0) s = api_.exportKey(key, 0, u"RSAPUBLICBLOB", nullptr, blob.data(), size, &size, 0);
      if (s == 0) Write(dir_ + "/" + parts[1] + ".blob", Bytes(blob.begin(), blob.begin() + size));
    } else if (what == "ecdh" && parts.size() == 3) {
      s = Ecdh(parts[1], parts[2]);
    } else if (what == "close") {
      // Keys go before the provider they were opened from; a zero handle was never opened. With
      // the list empty, later key steps fail with -2 until "open" and "keys" run again, which
      // includes the sign steps repeated after --pause.
      for (const Known& key : keys_) {
        if (key.handle) api_.freeObject(key.handle);
      }
      keys_.clear();
      s = api_.freeObject(provider_handle_);
      provider_handle_ = 0;
    } else {
      // Reached by an unknown step name and by a known one with the wrong number of parts.
      s = -1;
    }
    return s == 0 || Fail(spec, s);
  }

 private:
  // A listed key; the handle stays 0 until a step first needs the key.
  struct Known {
    std::u16string name;
    std::string algorithm;
    Handle handle = 0;
  };
  // The algorithm must match whole, the name only at its start: "RSA" takes a key named "RSA-1"
  // but not one whose algorithm is "RSA_SIGN" unless its name fits. An empty selector matches
  // every key.
  static bool Matches(const std::u16string& name, const std::string& algorithm, const std::string& selector) {
    return algorithm == selector || Narrow(name.c_str()).rfind(selector, 0) == 0;
  }

  // Walks the provider's keys, with state as the library's cursor between calls, until a call
  // returns non-zero.
  Status Keys() {
    void* state = nullptr;
    std::string text;
    Status s = 0;
    for (;;) {
      void* name = nullptr;
      s = api_.enumKeys(provider_handle_, nullptr, &name, &state, 0);
      if (s != 0) break;
      const auto* key = static_cast<KeyName*>(name);
      const std::string algorithm = Narrow(key->algorithm);
      text += Narrow(key->name) + "\t" + algorithm + "\n";
      // Name and algorithm are copied here because key points into the buffer freed next.
      keys_.push_back(Known{key->name, algorithm, 0});
      api_.freeBuffer(name);
    }
    if (state) api_.freeBuffer(state);
    Write(dir_ + "/keys.txt", Bytes(text.begin(), text.end()));
    // 0x8009002A marks the end of the list and counts as success; other codes fail the step,
    // though keys.txt already holds the keys read so far. The cast is needed because Status is
    // signed.
    return s == static_cast<Status>(0x8009002A) ? 0 : s;
  }

  // Opens the first matching key on first use and hands out the same handle afterwards. Gives -2
  // when nothing matches, as when "keys" has not run. The handle stays owned by keys_, so callers
  // must not free it.
  Status Key(const std::string& selector, Handle* key) {
    for (Known& known : keys_) {
      if (!Matches(known.name, known.algorithm, selector)) continue;
      if (!known.handle) {
        const Status s = api_.openKey(provider_handle_, &known.handle, known.name.c_str(), 0, 0);
        if (s != 0) return s;
      }
      *key = known.handle;
      return 0;
    }
    return -2;
  }

  // The first argument is a selector like any other, so it may be the start of a key's name; it
  // also becomes part of the file name.
  Status Sign(const std::string& algorithm, const std::string& pad, const std::string& prefix) {
    Handle key = 0;
    Status s = Key(algorithm, &key);
    if (s != 0) return s;
    const Bytes hash = Read(dir_ + "/hash");
    struct {
      const char16_t* algorithm;
    } pkcs1{u"SHA256"};
    // The salt is 32 bytes, the length of a SHA-256 digest.
    struct {
      const char16_t* algorithm;
      unsigned salt;
    } pss{u"SHA256", 32};
    // Padding info and flags must be chosen alike, since the flag tells the library which
    // structure the pointer leads to. A pad word other than pkcs1 or pss gives null and 0, as keys
    // without padding such as ECDSA need.
    const void* padding = pad == "pkcs1" ? static_cast<const void*>(&pkcs1) : pad == "pss" ? &pss : nullptr;
    const unsigned flags = pad == "pkcs1" ? 2 : pad == "pss" ? 8 : 0;
    unsigned size = 0;
    s = api_.signHash(key, padding, hash.data(), static_cast<unsigned>(hash.size()), nullptr, 0, &size, flags);
    Bytes signature(size);
    if (s == 0)
      s = api_.signHash(key, padding, hash.data(), static_cast<unsigned>(hash.size()), signature.data(), size, &size,
                        flags);
    // With prefix "2-", "sign:RSA:pss" writes 2-RSA-pss.sig, leaving the first round's RSA-pss.sig
    // in place.
    if (s == 0) Write(dir_ + "/" + prefix + algorithm + "-" + pad + ".sig", Bytes(signature.begin(), signature.begin() + size));
    return s;
  }

  // Works on a provider handle of its own from the function table, so the PIN is set again here on
  // its own key handle. After the provider opens, each step runs only while s is 0, and control
  // still reaches the releases at the end.
  Status Ecdh(const std::string& algorithm, const std::string& pin) {
    const Table* t = nullptr;
    Status s = api_.getInterface(provider_.c_str(), reinterpret_cast<const void**>(&t), 0);
    if (s != 0) return s;
    Handle provider = 0, mine = 0, peer = 0, secret = 0;
    s = t->OpenProvider(&provider, provider_.c_str(), 0);
    if (s != 0) return s;
    void* state = nullptr;
    for (;;) {
      KeyName* name = nullptr;
      if (t->EnumKeys(provider, nullptr, &name, &state, 0) != 0) break;
      // Once mine is set, later matches are passed over while the enumeration runs to its end.
      if (!mine && Matches(name->name, Narrow(name->algorithm), algorithm))
        s = t->OpenKey(provider, &mine, name->name, 0, 0);
    }
    if (s == 0 && !mine) s = -2;
    const std::u16string widePin = Wide(pin);
    if (s == 0)
      s = t->SetKeyProperty(provider, mine, u"SmartCardPin", reinterpret_cast<const unsigned char*>(widePin.data()),
                            static_cast<unsigned>(widePin.size() * 2), 0);
    const Bytes blob = Read(dir_ + "/peer.blob");
    if (s == 0)
      s = t->ImportKey(provider, 0, u"ECCPUBLICBLOB", nullptr, &peer, blob.data(), static_cast<unsigned>(blob.size()), 0);
    if (s == 0) s = t->SecretAgreement(provider, mine, peer, &secret, 0);
    // Types 0, 1 and 2 give the hash name, the bytes hashed before the secret and those hashed
    // after it. The name's 14 bytes are six characters and a terminator at two bytes each; the
    // other two lengths leave the terminator out.
    Buffer buffers[] = {{14, 0, const_cast<char16_t*>(u"SHA256")},
                        {3, 1, const_cast<char*>("pre")},
                        {6, 2, const_cast<char*>("append")}};
    BufferDesc list{0, 3, buffers};
    // Room to spare: SHA-256 yields 32 bytes, and length tells how many to write.
    unsigned char derived[64];
    unsigned length = 0;
    if (s == 0) s = t->DeriveKey(provider, secret, u"HASH", &list, derived, sizeof derived, &length, 0);
    if (s == 0) Write(dir_ + "/derived", Bytes(derived, derived + length));
    // The secret and the peer key are released before the provider they belong to; zero means that
    // step was not reached or gave nothing.
    if (secret) t->FreeSecret(provider, secret);
    if (peer) t->FreeKey(provider, peer);
    t->FreeProvider(provider);
    return s;
  }

  // A reference, so the Api in main must outlive the harness.
  const Api& api_;
  std::string dir_;
  std::u16string provider_;
  Handle provider_handle_ = 0;
  // Kept in listing order, which decides which key wins when several match a selector.
  std::vector<Known> keys_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vemox-ksp-harness <library> <out dir> <provider> <step>... [--pause]\n");
    return 2;
  }
  // Without this, writing to a pipe whose reader has gone would end the process before its
  // remaining steps.
  signal(SIGPIPE, SIG_IGN);
  // RTLD_NOW resolves the library's function references at load, so an unresolved one is reported
  // here and not in the middle of a step.
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "vemox-ksp-harness: %s\n", dlerror());
    return 1;
  }
  Api api{};
  const std::pair<void**, const char*> entries[] = {
      {reinterpret_cast<void**>(&api.open), "NCryptOpenStorageProvider"},
      {reinterpret_cast<void**>(&api.enumKeys), "NCryptEnumKeys"},
      {reinterpret_cast<void**>(&api.enumAlgorithms), "NCryptEnumAlgorithms"},
      {reinterpret_cast<void**>(&api.openKey), "NCryptOpenKey"},
      {reinterpret_cast<void**>(&api.setProperty), "NCryptSetProperty"},
      {reinterpret_cast<void**>(&api.signHash), "NCryptSignHash"},
      {reinterpret_cast<void**>(&api.decrypt), "NCryptDecrypt"},
      {reinterpret_cast<void**>(&api.exportKey), "NCryptExportKey"},
      {reinterpret_cast<void**>(&api.freeBuffer), "NCryptFreeBuffer"},
      {reinterpret_cast<void**>(&api.freeObject), "NCryptFreeObject"},
      {reinterpret_cast<void**>(&api.registerProvider), "BCryptRegisterProvider"},
      {reinterpret_cast<void**>(&api.query), "BCryptQueryProviderRegistration"},
      {reinterpret_cast<void**>(&api.bcryptFreeBuffer), "BCryptFreeBuffer"},
      {reinterpret_cast<void**>(&api.getInterface), "GetKeyStorageInterface"},
  };
  for (const auto& entry : entries) {
    *entry.first = dlsym(library, entry.second);
    // Fail returns false, so this always exits with 1.
    if (!*entry.first) return Fail(entry.second, 0) ? 0 : 1;
  }
  std::vector<std::string> steps;
  bool pause = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pause") == 0)
      pause = true;
    else
      steps.push_back(argv[i]);
  }
  Harness harness(api, argv[2], argv[3]);
  bool ok = true;
  // Step stands before "&& ok" so that later steps still run after a failure; the other order
  // would skip them.
  for (const std::string& step : steps) ok = harness.Step(step, "") && ok;
  if (pause) {
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a parent waiting for "ready" would never
    // see it.
    std::fflush(stdout);
    char c;
    // Bytes that arrive are ignored; only end of input or a read error ends the wait.
    while (read(0, &c, 1) > 0) {
    }
    // The same harness is used again, so these signatures go through the handles opened before the
    // pause.
    for (const std::string& step : steps) {
      if (step.rfind("sign:", 0) == 0) ok = harness.Step(step, "2-") && ok;
    }
  }
  if (ok) std::printf("done\n");
  std::fflush(stdout);
  return ok ? 0 : 1;
}
