// The caller's side of the smart-card minidriver as Windows' smart-card
// base CSP plays it: its own allocator, reallocator, free and pad
// callbacks, a CARD_DATA filled from a real pcsc-lite connection, and a way
// to see which function members a CardAcquireContext wrote. Test code: it
// calls pcsc-lite directly, and the allocator counts its live blocks.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/CardData.h"
#include "system/PcscTypes.h"

namespace mdcaller {

// The blocks the minidriver holds through the callbacks.
inline std::atomic<int>& LiveBlocks() {
  static std::atomic<int> live{0};
  return live;
}
inline void* Alloc(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (block) ++LiveBlocks();
  return block;
}
inline void* ReAlloc(void* address, size_t size) {
  if (!address) return Alloc(size);
  return std::realloc(address, size ? size : 1);
}
inline void Free(void* address) {
  if (!address) return;
  --LiveBlocks();
  std::free(address);
}
// The base CSP pads for the card; the minidriver asks only when told to.
inline u32 Pad(CARD_SIGNING_INFO*, u32, u32*, u8**) { return SCARD_E_UNSUPPORTED_FEATURE; }

// The member places from pfnCardDeleteContext to the record's end, the
// unused ones included, as raw pointers.
constexpr size_t kFirstMember = offsetof(CARD_DATA, pfnCardDeleteContext);
constexpr size_t kMemberPlaces = (sizeof(CARD_DATA) - kFirstMember) / sizeof(void*);
// What a member holds before the minidriver writes it: never a function.
inline void* Sentinel() { return reinterpret_cast<void*>(std::uintptr_t{0x5A5A5A5A5A5A}); }

inline void** MemberPlace(CARD_DATA* data, size_t index) {
  return reinterpret_cast<void**>(reinterpret_cast<u8*>(data) + kFirstMember) + index;
}

// One caller's record with the ATR and card name it points at.
struct Record {
  CARD_DATA data{};
  std::vector<u8> atr;
  std::u16string name = u"Vemox Test Card";

  // A record as the CSP fills it for a connected card: every member place
  // holds the sentinel.
  void Fill(u32 version, PcscContext context, PcscHandle card, const std::vector<u8>& cardAtr) {
    std::memset(&data, 0, sizeof data);
    atr = cardAtr;
    data.dwVersion = version;
    data.pbAtr = atr.data();
    data.cbAtr = static_cast<u32>(atr.size());
    data.pwszCardName = name.data();
    data.pfnCspAlloc = Alloc;
    data.pfnCspReAlloc = ReAlloc;
    data.pfnCspFree = Free;
    data.pfnCspPadData = Pad;
    data.hSCardCtx = context;
    data.hScard = card;
    ResetMembers();
  }
  void ResetMembers() {
    for (size_t i = 0; i < kMemberPlaces; ++i) *MemberPlace(&data, i) = Sentinel();
  }
  // A copy of another record that keeps its own ATR and name.
  void CopyFrom(const Record& other) {
    atr = other.atr;
    name = other.name;
    data = other.data;
    data.pbAtr = atr.data();
    data.pwszCardName = name.data();
  }
  // Member places that hold a value other than the sentinel and null.
  u32 Written() {
    u32 count = 0;
    for (size_t i = 0; i < kMemberPlaces; ++i) {
      void* value = *MemberPlace(&data, i);
      count += value != Sentinel() && value != nullptr;
    }
    return count;
  }
  // Member places that hold null (cleared by a deletion).
  u32 Cleared() {
    u32 count = 0;
    for (size_t i = 0; i < kMemberPlaces; ++i) count += *MemberPlace(&data, i) == nullptr;
    return count;
  }
  bool DeriveUntouched() const { return reinterpret_cast<void*>(data.pfnCardDeriveKey) == Sentinel(); }
};

// pcsc-lite, loaded as the CSP's process has it.
class Pcsc {
 public:
  Pcsc() {
    library_ = dlopen("libpcsclite.so.1", RTLD_NOW);
    if (!library_) return;
    establish_ = reinterpret_cast<EstablishFn>(dlsym(library_, "SCardEstablishContext"));
    release_ = reinterpret_cast<ReleaseFn>(dlsym(library_, "SCardReleaseContext"));
    connect_ = reinterpret_cast<ConnectFn>(dlsym(library_, "SCardConnect"));
    disconnect_ = reinterpret_cast<DisconnectFn>(dlsym(library_, "SCardDisconnect"));
    status_ = reinterpret_cast<StatusFn>(dlsym(library_, "SCardStatus"));
    begin_ = reinterpret_cast<BeginFn>(dlsym(library_, "SCardBeginTransaction"));
    end_ = reinterpret_cast<DisconnectFn>(dlsym(library_, "SCardEndTransaction"));
  }
  ~Pcsc() {
    if (library_) dlclose(library_);
  }
  Pcsc(const Pcsc&) = delete;
  Pcsc& operator=(const Pcsc&) = delete;

  bool Ready() const { return establish_ && release_ && connect_ && disconnect_ && status_ && begin_ && end_; }

  PcscLong Establish(PcscContext* context) { return establish_(SCARD_SCOPE_USER, nullptr, nullptr, context); }
  PcscLong Release(PcscContext context) { return release_(context); }
  PcscLong Connect(PcscContext context, const std::string& reader, PcscHandle* card) {
    PcscDword protocol = 0;
    return connect_(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, card, &protocol);
  }
  PcscLong Disconnect(PcscHandle card) { return disconnect_(card, SCARD_LEAVE_CARD); }
  // The system's smart-card layer holds a transaction around every call
  // into a minidriver, so that no other program's commands come between
  // the commands of one call.
  PcscLong BeginTransaction(PcscHandle card) { return begin_(card); }
  PcscLong EndTransaction(PcscHandle card) { return end_(card, SCARD_LEAVE_CARD); }
  // The card's ATR as its reader reports it.
  std::vector<u8> Atr(PcscHandle card) {
    char name[256];
    PcscDword nameLength = sizeof name;
    PcscDword state = 0;
    PcscDword protocol = 0;
    u8 atr[kPcscMaxAtrSize];
    PcscDword atrLength = sizeof atr;
    if (status_(card, name, &nameLength, &state, &protocol, atr, &atrLength) != 0) return {};
    return std::vector<u8>(atr, atr + atrLength);
  }

 private:
  using EstablishFn = PcscLong (*)(PcscDword, const void*, const void*, PcscContext*);
  using ReleaseFn = PcscLong (*)(PcscContext);
  using ConnectFn = PcscLong (*)(PcscContext, const char*, PcscDword, PcscDword, PcscHandle*, PcscDword*);
  using DisconnectFn = PcscLong (*)(PcscHandle, PcscDword);
  using StatusFn = PcscLong (*)(PcscHandle, char*, PcscDword*, PcscDword*, PcscDword*, u8*, PcscDword*);
  using BeginFn = PcscLong (*)(PcscHandle);

  void* library_ = nullptr;
  EstablishFn establish_ = nullptr;
  ReleaseFn release_ = nullptr;
  ConnectFn connect_ = nullptr;
  DisconnectFn disconnect_ = nullptr;
  StatusFn status_ = nullptr;
  BeginFn begin_ = nullptr;
  DisconnectFn end_ = nullptr;
};

}  // namespace mdcaller
