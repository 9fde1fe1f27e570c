// A key storage function table whose functions keep what they were given.
// Providers count from 0x5000; keys and secrets lie above 4 GB (so that a
// serving side that loses their high half is seen), their low halves
// counting from 0x100 and 0x300.
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "rpc/KspMemory.h"
#include "rpc/SerializeKSP.h"

namespace fakeksp {

constexpr KspHandle kHigh = KspHandle{1} << 32;
constexpr u32 kNoMoreItems = 0x8009002A;

// The last... fields hold only the newest value, while calls grows by one name per call until
// Reset(). A parameterCount of 0xFFFFFFFF stands for a null list, which keeps it apart from a list
// with 0 buffers.
struct State {
  std::vector<std::string> calls;
  std::set<KspHandle> providers;
  std::set<KspHandle> keys;
  KspHandle nextProvider = 0x5000;
  KspHandle nextKey = kHigh + 0x100;
  KspHandle nextSecret = kHigh + 0x300;
  std::u16string lastName;
  std::vector<u8> lastBytes;
  bool paddingNull = true;
  std::u16string paddingName;
  u32 paddingExtra = 0;  // salt length or label length
  u32 parameterCount = 0xFFFFFFFF;
  KspHandle lastKey = 0;
};

// The static inside an inline function is one object for the whole program, so a test and the
// table's functions see the same state even from different source files.
inline State& S() {
  static State state;
  return state;
}
// Handles given out earlier become unknown, and the next key is kHigh + 0x100 again. The table
// itself is not touched.
inline void Reset() { S() = State(); }

// The needed size goes to *result before anything else, so it is set on every path. A null output
// is a size query and succeeds; too little room gives 0x80090028 and writes no bytes. With size 9,
// room 8 fails and room 9 copies.
inline u32 Out(const u8* bytes, u32 size, u8* output, u32 room, u32* result) {
  *result = size;
  if (!output) return 0;
  if (room < size) return 0x80090028;
  std::memcpy(output, bytes, size);
  return 0;
}

inline u32 Known(KspHandle provider) { return S().providers.count(provider) ? 0 : 0x80090026; }

// The handle is kept before it is looked up, so a test can see a wrong one too. A handle cut to 32
// bits would show as 0x100 instead of 0x100000100 and fail with 0x80090003.
inline u32 UseKey(KspHandle key) {
  S().lastKey = key;
  return S().keys.count(key) ? 0 : 0x80090003;
}

// Joins the contents of the buffers in list order into lastBytes: buffers of 3 and 5 bytes leave 8
// bytes and a parameterCount of 2. The boundaries and types of the buffers are not kept. A null
// list leaves lastBytes empty.
inline void KeepList(const KspBufferDesc* list) {
  S().parameterCount = list ? list->cBuffers : 0xFFFFFFFF;
  S().lastBytes.clear();
  for (u32 i = 0; list && i < list->cBuffers; ++i) {
    const u8* p = static_cast<const u8*>(list->pBuffers[i].pvBuffer);
    S().lastBytes.insert(S().lastBytes.end(), p, p + list->pBuffers[i].cbBuffer);
  }
}

inline const KspFunctionTable* Table() {
  // Filled once, at the first call. The lambdas capture nothing, which is what lets them convert
  // to the plain function pointers of the table; anything they share must therefore be static or
  // reached through S(). Entries not assigned here stay null because of f{}.
  static KspFunctionTable t = [] {
    KspFunctionTable f{};
    f.version = 0x00010000;
    f.OpenProvider = [](KspHandle* p, const char16_t* name, u32) -> u32 {
      S().calls.push_back("OpenProvider");
      S().lastName = name ? name : u"";
      *p = S().nextProvider++;
      S().providers.insert(*p);
      return 0;
    };
    f.OpenKey = [](KspHandle p, KspHandle* k, const char16_t* name, u32, u32) -> u32 {
      S().calls.push_back("OpenKey");
      S().lastName = name ? name : u"";
      // The call and the name are noted before this check, so a refused call still shows in the
      // state, but *k is not written and no key is counted.
      if (u32 s = Known(p)) return s;
      *k = S().nextKey++;
      S().keys.insert(*k);
      return 0;
    };
    f.CreatePersistedKey = [](KspHandle p, KspHandle* k, const char16_t*, const char16_t*, u32, u32) -> u32 {
      S().calls.push_back("CreatePersistedKey");
      if (u32 s = Known(p)) return s;
      *k = S().nextKey++;
      S().keys.insert(*k);
      return 0;
    };
    f.GetProviderProperty = [](KspHandle p, const char16_t*, u8* o, u32 n, u32* r, u32) -> u32 {
      S().calls.push_back("GetProviderProperty");
      if (u32 s = Known(p)) return s;
      // The size 9 is the eight characters plus the closing NUL.
      return Out(reinterpret_cast<const u8*>("Fake KSP"), 9, o, n, r);
    };
    f.GetKeyProperty = [](KspHandle p, KspHandle k, const char16_t*, u8* o, u32 n, u32* r, u32) -> u32 {
      S().calls.push_back("GetKeyProperty");
      if (u32 s = Known(p) ? Known(p) : UseKey(k)) return s;
      const u8 bits[4] = {0, 8, 0, 0};
      return Out(bits, 4, o, n, r);
    };
    f.SetProviderProperty = [](KspHandle p, const char16_t*, const u8* in, u32 n, u32) -> u32 {
      S().calls.push_back("SetProviderProperty");
      S().lastBytes.assign(in, in + n);
      return Known(p);
    };
    f.SetKeyProperty = [](KspHandle p, KspHandle k, const char16_t*, const u8* in, u32 n, u32) -> u32 {
      S().calls.push_back("SetKeyProperty");
      S().lastBytes.assign(in, in + n);
      return Known(p) ? Known(p) : UseKey(k);
    };
    f.FinalizeKey = [](KspHandle p, KspHandle k, u32) -> u32 {
      S().calls.push_back("FinalizeKey");
      return Known(p) ? Known(p) : UseKey(k);
    };
    f.DeleteKey = [](KspHandle p, KspHandle k, u32) -> u32 {
      S().calls.push_back("DeleteKey");
      if (u32 s = Known(p) ? Known(p) : UseKey(k)) return s;
      // The handle leaves the set, so any later use of it gives 0x80090003. FreeKey has the same
      // effect here.
      S().keys.erase(k);
      return 0;
    };
    f.FreeProvider = [](KspHandle p) -> u32 {
      S().calls.push_back("FreeProvider");
      // erase returns how many entries it removed, so freeing the same provider twice succeeds
      // once and then gives 0x80090026. Keys opened under it stay in the key set.
      return S().providers.erase(p) ? 0 : 0x80090026;
    };
    f.FreeKey = [](KspHandle p, KspHandle k) -> u32 {
      S().calls.push_back("FreeKey");
      if (u32 s = Known(p) ? Known(p) : UseKey(k)) return s;
      S().keys.erase(k);
      return 0;
    };
    f.FreeBuffer = [](void* b) -> u32 {
      S().calls.push_back("FreeBuffer");
      // Lists and records handed out by the enumerations must come from KspAllocate, since this is
      // how they are released.
      KspFree(b);
      return 0;
    };
    // Encrypt and Decrypt keep the padding they were given and turn each
    // byte over.
    auto cipher = [](KspHandle p, KspHandle k, const u8* in, u32 n, const void* padding, u8* o, u32 room, u32* r,
                     u32 flags) -> u32 {
      // Both directions log "Cipher", so the call list does not tell Encrypt from Decrypt. XOR
      // with 0x33 undoes itself: 0x41 becomes 0x72 and 0x72 becomes 0x41.
      S().calls.push_back("Cipher");
      if (u32 s = Known(p) ? Known(p) : UseKey(k)) return s;
      S().paddingNull = padding == nullptr;
      S().paddingName.clear();
      S().paddingExtra = 0;
      // Only flag 0x4 says that padding points to the OAEP structure. With other flags the pointer
      // is not followed, and only paddingNull shows that one was given.
      if (padding && (flags & 0x4)) {
        const auto* oaep = static_cast<const KspOaepPaddingInfo*>(padding);
        S().paddingName = oaep->pszAlgId;
        S().paddingExtra = oaep->cbLabel;
      }
      *r = n;
      if (!o) return 0;
      if (room < n) return 0x80090028;
      for (u32 i = 0; i < n; ++i) o[i] = in[i] ^ 0x33;
      return 0;
    };
    f.Encrypt = cipher;
    f.Decrypt = cipher;
    f.IsAlgSupported = [](KspHandle p, const char16_t* alg, u32) -> u32 {
      S().calls.push_back("IsAlgSupported");
      if (u32 s = Known(p)) return s;
      return std::u16string(alg) == u"RSA" ? 0 : 0x80090029;
    };
    f.EnumAlgorithms = [](KspHandle p, u32, u32* count, KspAlgorithmName** list, u32) -> u32 {
      S().calls.push_back("EnumAlgorithms");
      if (u32 s = Known(p)) return s;
      // One block holds both records and their texts, so a single FreeBuffer releases everything.
      // "RSA" takes 8 bytes with its NUL and "ECDSA_P256" takes 22, together 30 of the 32 extra
      // bytes; text + 4 is the first character after "RSA" and its NUL.
      auto* names = static_cast<KspAlgorithmName*>(KspAllocate(2 * sizeof(KspAlgorithmName) + 32));
      auto* text = reinterpret_cast<char16_t*>(names + 2);
      std::memcpy(text, u"RSA", 8);
      std::memcpy(text + 4, u"ECDSA_P256", 22);
      names[0] = {text, 3, 0x14, 0};
      names[1] = {text + 4, 3, 0x10, 1};
      *count = 2;
      *list = names;
      return 0;
    };
    // Two keys, then the end; the state is a pointer of the provider's.
    f.EnumKeys = [](KspHandle p, const char16_t*, KspKeyName** name, void** state, u32) -> u32 {
      S().calls.push_back("EnumKeys");
      if (u32 s = Known(p)) return s;
      // Static, because *state keeps pointing into it between calls. A null state starts at 0 and
      // returns key-0, the next call finds 1 and returns key-1, and the third finds 2 and ends
      // with kNoMoreItems. The caller must hand back the pointer unchanged.
      static int positions[3] = {0, 1, 2};
      int at = *state ? *static_cast<int*>(*state) : 0;
      if (at >= 2) return kNoMoreItems;
      auto* record = static_cast<KspKeyName*>(KspAllocate(sizeof(KspKeyName) + 32));
      auto* text = reinterpret_cast<char16_t*>(record + 1);
      std::memcpy(text, u"RSA", 8);
      std::memcpy(text + 4, at == 0 ? u"key-0" : u"key-1", 12);
      *record = {text + 4, text, 2, static_cast<u32>(at)};
      *name = record;
      *state = &positions[at + 1];
      return 0;
    };
    f.ImportKey = [](KspHandle p, KspHandle, const char16_t*, const KspBufferDesc* list, KspHandle* k, const u8*, u32,
                     u32) -> u32 {
      S().calls.push_back("ImportKey");
      if (u32 s = Known(p)) return s;
      KeepList(list);
      *k = S().nextKey++;
      S().keys.insert(*k);
      return 0;
    };
    f.ExportKey = [](KspHandle p, KspHandle k, KspHandle, const char16_t*, const KspBufferDesc* list, u8* o, u32 n,
                     u32* r, u32) -> u32 {
      S().calls.push_back("ExportKey");
      if (u32 s = Known(p) ? Known(p) : UseKey(k)) return s;
      KeepList(list);
      const u8 blob[6] = {'R', 'S', 'A', '1', 0, 8};
      return Out(blob, 6, o, n, r);
    };
    auto keepSignaturePadding = [](const void* padding, u32 flags) {
      S().paddingNull = padding == nullptr;
      S().paddingName.clear();
      S().paddingExtra = 0;
      if (!padding) return;
      // The flag decides which structure the pointer is read as: 0x2 means PKCS #1, and any other
      // non-null padding is taken as PSS, so flags and structure must agree.
      if (flags & 0x2) {
        S().paddingName = static_cast<const KspPkcs1PaddingInfo*>(padding)->pszAlgId;
      } else {
        S().paddingName = static_cast<const KspPssPaddingInfo*>(padding)->pszAlgId;
        S().paddingExtra = static_cast<const KspPssPaddingInfo*>(padding)->cbSalt;
      }
    };
    // A static variable can be used inside the lambdas below without being captured, which keeps
    // them convertible to function pointers.
    static auto keep = keepSignaturePadding;
    f.SignHash = [](KspHandle p, KspHandle k, const void* padding, const u8*, u32, u8* o, u32 n, u32* r,
                    u32 flags) -> u32 {
      S().calls.push_back("SignHash");
      if (u32 s = Known(p) ? Known(p) : UseKey(k)) return s;
      keep(padding, flags);
      u8 signature[32];
      std::memset(signature, 0x5A, sizeof signature);
      return Out(signature, sizeof signature, o, n, r);
    };
    f.VerifySignature = [](KspHandle p, KspHandle k, const void* padding, const u8*, u32, const u8* s, u32 n,
                           u32 flags) -> u32 {
      S().calls.push_back("VerifySignature");
      if (u32 e = Known(p) ? Known(p) : UseKey(k)) return e;
      keep(padding, flags);
      // Accepts what SignHash produces, judged by length and first byte; the hash is not compared.
      // The length test comes first, so s[0] is read only when 32 bytes were given.
      return n == 32 && s[0] == 0x5A ? 0 : 0x80090006;
    };
    f.PromptUser = [](KspHandle p, KspHandle k, const char16_t*, u32) -> u32 {
      S().calls.push_back("PromptUser");
      return Known(p) ? Known(p) : UseKey(k);
    };
    f.NotifyChangeKey = [](KspHandle, KspHandle* e, u32) -> u32 {
      S().calls.push_back("NotifyChangeKey");
      *e = 0x99;
      return 0;
    };
    f.SecretAgreement = [](KspHandle p, KspHandle a, KspHandle, KspHandle* secret, u32) -> u32 {
      S().calls.push_back("SecretAgreement");
      if (u32 s = Known(p) ? Known(p) : UseKey(a)) return s;
      *secret = S().nextSecret++;
      return 0;
    };
    f.DeriveKey = [](KspHandle p, KspHandle secret, const char16_t*, const KspBufferDesc* list, u8* o, u32 n, u32* r,
                     u32) -> u32 {
      S().calls.push_back("DeriveKey");
      if (u32 s = Known(p)) return s;
      // Secrets are not kept in a set, so any handle is accepted here and in FreeSecret; lastKey
      // shows whether it arrived whole.
      S().lastKey = secret;
      KeepList(list);
      const u8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      return Out(bytes, 16, o, n, r);
    };
    f.FreeSecret = [](KspHandle p, KspHandle secret) -> u32 {
      S().calls.push_back("FreeSecret");
      S().lastKey = secret;
      return Known(p);
    };
    return f;
  }();
  return &t;
}

}  // namespace fakeksp
