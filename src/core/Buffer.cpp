#include "core/Buffer.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/Memory.h"
#include "core/StringUtil.h"

namespace {

std::atomic<buffer_internal::FreeHook> g_freeHook{nullptr};

// Large blocks (a call's copy of a megabyte of input, its output) come
// from the heap as fresh pages each time: the allocator gives the memory
// back to the system on free, and the page faults of the next call cost
// more than the work on the data. A few wiped large blocks are parked for
// the next call instead. Sizes are rounded so that blocks of nearly the
// same size reuse each other.
constexpr u32 kParkedMin = 256 * 1024;
constexpr u32 kParkedMax = 8 * 1024 * 1024;
constexpr u32 kParkedGrain = 64 * 1024;
constexpr u32 kParkedSlots = 4;

struct ParkedBlock {
  u8* block = nullptr;
  u32 size = 0;
};
ParkedBlock g_parked[kParkedSlots];
// Never waited for: a caller that finds it taken uses the heap as before,
// so no thread (nor a child forked while it was held) can hang on it.
std::atomic_flag g_parkedLock = ATOMIC_FLAG_INIT;

class ParkedGuard {
 public:
  ParkedGuard() : held_(!g_parkedLock.test_and_set(std::memory_order_acquire)) {}
  ~ParkedGuard() {
    if (held_) g_parkedLock.clear(std::memory_order_release);
  }
  ParkedGuard(const ParkedGuard&) = delete;
  ParkedGuard& operator=(const ParkedGuard&) = delete;
  bool Held() const { return held_; }

 private:
  const bool held_;
};

bool IsParkable(u32 size) { return size >= kParkedMin && size <= kParkedMax; }
u32 ParkedSize(u32 size) { return (size + kParkedGrain - 1) / kParkedGrain * kParkedGrain; }

u8* AllocateBlock(u32 size) {
  if (!IsParkable(size)) {
    return static_cast<u8*>(std::malloc(size));
  }
  const u32 rounded = ParkedSize(size);
  {
    ParkedGuard guard;
    for (ParkedBlock& slot : g_parked) {
      if (guard.Held() && slot.block != nullptr && slot.size == rounded) {
        u8* block = slot.block;
        slot.block = nullptr;
        return block;
      }
    }
  }
  return static_cast<u8*>(std::malloc(rounded));
}

// The one way a block goes back to the heap: wiped over its whole size first.
void FreeBlock(u8* block, u32 size) {
  if (block == nullptr) {
    return;
  }
  SecureWipe(block, size);
  if (buffer_internal::FreeHook hook = g_freeHook.load(std::memory_order_relaxed)) {
    hook(block, size);
  }
  if (IsParkable(size)) {
    // The rounded tail beyond size never held anything of the caller's.
    ParkedGuard guard;
    for (ParkedBlock& slot : g_parked) {
      if (guard.Held() && slot.block == nullptr) {
        slot.block = block;
        slot.size = ParkedSize(size);
        return;
      }
    }
  }
  std::free(block);
}

inline u8 FoldAscii(u8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c - 'A' + 'a') : c; }

}  // namespace

namespace buffer_internal {
void SetFreeHook(FreeHook hook) { g_freeHook.store(hook, std::memory_order_relaxed); }
}  // namespace buffer_internal

CBuffer::~CBuffer() { ReleaseBlock(); }

CBuffer::CBuffer(CBuffer&& other) noexcept
    : length(other.length), data(other.data), capacity(other.capacity), blockSize_(other.blockSize_) {
  other.length = 0;
  other.data = nullptr;
  other.capacity = 0;
  other.blockSize_ = 0;
}

CBuffer& CBuffer::operator=(CBuffer&& other) noexcept {
  if (this != &other) {
    ReleaseBlock();
    length = other.length;
    data = other.data;
    capacity = other.capacity;
    blockSize_ = other.blockSize_;
    other.length = 0;
    other.data = nullptr;
    other.capacity = 0;
    other.blockSize_ = 0;
  }
  return *this;
}

void CBuffer::ReleaseBlock() {
  FreeBlock(data, blockSize_);
  data = nullptr;
  length = 0;
  capacity = 0;
  blockSize_ = 0;
}

CK_RV CBuffer::MoveToBlock(u32 newCapacity) {
  u8* block = AllocateBlock(newCapacity);
  if (block == nullptr) {
    return CKR_HOST_MEMORY;
  }
  const u32 kept = capacity < blockSize_ ? capacity : blockSize_;
  const u32 copied = kept < newCapacity ? kept : newCapacity;
  MemCopy(block, data, copied);
  MemSet(block + copied, 0, newCapacity - copied);
  FreeBlock(data, blockSize_);
  data = block;
  capacity = newCapacity;
  blockSize_ = newCapacity;
  return CKR_OK;
}

bool CBuffer::Holds(const void* bytes) const {
  const auto at = reinterpret_cast<std::uintptr_t>(bytes);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  return data != nullptr && at >= begin && at < begin + blockSize_;
}

CK_RV CBuffer::Grow(u32 n) {
  if (n == 0) {
    return CKR_OK;
  }
  if (n > UINT32_MAX - capacity) {
    return CKR_HOST_MEMORY;
  }
  return MoveToBlock(capacity + n);
}

CK_RV CBuffer::Reserve(u32 n) {
  // A capacity below the length would break every later operation.
  if (n < length) {
    n = length;
  }
  if (capacity < n) {
    return Grow(n - capacity);
  }
  capacity = n;
  return CKR_OK;
}

CK_RV CBuffer::Reset(u32 n) {
  ReleaseBlock();
  return Grow(n);
}

CK_RV CBuffer::SetData(const void* bytes, u32 n) {
  if (n > capacity) {
    // Bytes from our own block would not survive the move to a new one.
    const bool own = Holds(bytes);
    const u32 offset = own ? static_cast<u32>(static_cast<const u8*>(bytes) - data) : 0;
    if (CK_RV rv = Grow(n - capacity); rv != CKR_OK) {
      return rv;
    }
    if (own) {
      bytes = data + offset;
    }
  }
  if (bytes == nullptr) {
    MemSet(data, 0, n);
  } else {
    MemMove(data, bytes, n);
  }
  length = n;
  MemSet(data + n, 0, capacity - n);
  return CKR_OK;
}

CK_RV CBuffer::SetBytes(const void* bytes, u32 n) { return SetData(bytes, n); }

CK_RV CBuffer::SetText(const char* text) { return SetData(text, StrLength(text)); }

CK_RV CBuffer::Assign(const CBuffer& other) { return SetData(other.data, other.length); }

CK_RV CBuffer::AssignTo(CBuffer& other) const { return other.SetData(data, length); }

CK_RV CBuffer::Append(const void* bytes, u32 n) {
  if (n == 0) {
    return CKR_OK;
  }
  if (n > UINT32_MAX - length) {
    return CKR_HOST_MEMORY;
  }
  if (length + n > capacity) {
    const bool own = Holds(bytes);
    const u32 offset = own ? static_cast<u32>(static_cast<const u8*>(bytes) - data) : 0;
    if (CK_RV rv = Grow(length + n - capacity); rv != CKR_OK) {
      return rv;
    }
    if (own) {
      bytes = data + offset;
    }
  }
  if (bytes == nullptr) {
    MemSet(data + length, 0, n);
  } else {
    MemMove(data + length, bytes, n);
  }
  length += n;
  return CKR_OK;
}

CK_RV CBuffer::AppendCopy(const CBuffer& other) { return Append(other.data, other.length); }

CK_RV CBuffer::AppendByte(u8 value) { return Append(&value, 1); }

CK_RV CBuffer::AppendText(const char* text) { return Append(text, StrLength(text)); }

CBuffer& CBuffer::AppendBuffer(const CBuffer& other) {
  const u32 added = other.length;
  if (added == 0 || added > UINT32_MAX - capacity || added > UINT32_MAX - length) {
    return *this;
  }
  if (Grow(added) != CKR_OK) {
    return *this;
  }
  // Read the source only now: appending a buffer to itself copies from the
  // new block.
  MemMove(data + length, other.data, added);
  length += added;
  return *this;
}

CK_RV CBuffer::RoomFor(u32 n) {
  if (n > UINT32_MAX - length) {
    return CKR_HOST_MEMORY;
  }
  return length + n > capacity ? Grow(length + n - capacity) : CKR_OK;
}

CK_RV CBuffer::AppendFill(u32 n, u8 value) {
  if (n == 0) {
    return CKR_OK;
  }
  if (CK_RV rv = RoomFor(n); rv != CKR_OK) {
    return rv;
  }
  MemSet(data + length, value, n);
  length += n;
  return CKR_OK;
}

CK_RV CBuffer::InsertFront(u32 n, u8 value) {
  if (n == 0) {
    return CKR_OK;
  }
  if (CK_RV rv = RoomFor(n); rv != CKR_OK) {
    return rv;
  }
  MemMove(data + n, data, length);
  MemSet(data, value, n);
  length += n;
  return CKR_OK;
}

void CBuffer::RemoveFront(u32 n) {
  if (n > length) {
    n = length;
  }
  if (n == 0) {
    return;
  }
  MemMove(data, data + n, length - n);
  length -= n;
  MemSet(data + length, 0, n);
}

CK_RV CBuffer::SetLength(u32 n) {
  if (n > capacity) {
    if (CK_RV rv = Grow(n - capacity); rv != CKR_OK) {
      return rv;
    }
  }
  if (n < length) {
    MemSet(data + n, 0, length - n);
  }
  length = n;
  return CKR_OK;
}

void CBuffer::Clear() { length = 0; }

void CBuffer::Erase() {
  SecureWipe(data, blockSize_);
  length = 0;
}

u8 CBuffer::GetByte(u32 position) const { return position < length ? data[position] : 0; }

CK_RV CBuffer::SetByte(u32 position, u8 value) {
  if (position >= length) {
    return CKR_DEVICE_ERROR;
  }
  data[position] = value;
  return CKR_OK;
}

CK_RV CBuffer::CopyTo(void* destination, u32* inOutLength) const {
  if (inOutLength == nullptr || *inOutLength < length || (destination == nullptr && length != 0)) {
    return CKR_BUFFER_TOO_SMALL;
  }
  MemCopy(destination, data, length);
  *inOutLength = length;
  return CKR_OK;
}

CK_RV CBuffer::CopyToText(char* destination, u32 size) const {
  if (destination == nullptr || length >= size) {
    return CKR_BUFFER_TOO_SMALL;
  }
  MemCopy(destination, data, length);
  destination[length] = 0;
  return CKR_OK;
}

CK_RV CBuffer::CopyToNew(u8** copy, u32* copyLength) const {
  if (copy == nullptr) {
    return CKR_GENERAL_ERROR;
  }
  u8* block = static_cast<u8*>(std::malloc(static_cast<size_t>(length) + 1));
  if (block == nullptr) {
    return CKR_HOST_MEMORY;
  }
  MemCopy(block, data, length);
  block[length] = 0;
  *copy = block;
  if (copyLength != nullptr) {
    *copyLength = length;
  }
  return CKR_OK;
}

CK_RV CBuffer::CopyPrefix(void* destination, u32 n) const {
  if (length < n) {
    return CKR_FUNCTION_FAILED;
  }
  if (destination == nullptr && n != 0) {
    return CKR_BUFFER_TOO_SMALL;
  }
  MemCopy(destination, data, n);
  return CKR_OK;
}

char* CBuffer::DupText() const {
  const u8 zero = 0;
  if (MemFind(data, length, &zero, 1) != nullptr) {
    return nullptr;
  }
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) {
    return nullptr;
  }
  MemCopy(text, data, length);
  text[length] = 0;
  return text;
}

bool CBuffer::IsEqual(const CBuffer& other) const { return IsEqualBytes(other.data, other.length); }

bool CBuffer::IsEqualBytes(const void* bytes, u32 n) const {
  if (length != n) {
    return false;
  }
  // MemCompare calls a null pointer equal; a null block of n bytes is not.
  return n == 0 || (bytes != nullptr && MemCompare(data, bytes, n) == 0);
}

bool CBuffer::IsEqualText(const char* text, bool exact) const {
  if (text == nullptr || StrLength(text) != length) {
    return false;
  }
  const u8* chars = reinterpret_cast<const u8*>(text);
  for (u32 i = 0; i < length; ++i) {
    const bool same = exact ? data[i] == chars[i] : FoldAscii(data[i]) == FoldAscii(chars[i]);
    if (!same) {
      return false;
    }
  }
  return true;
}

bool CBuffer::Contains(const CBuffer& other) const {
  return other.length != 0 && MemFind(data, length, other.data, other.length) != nullptr;
}

bool CBuffer::ContainsBytes(const void* bytes, u32 n) const {
  if (n == 0) {
    n = StrLength(static_cast<const char*>(bytes));
  }
  return n != 0 && MemFind(data, length, bytes, n) != nullptr;
}

bool BufferEqualsBuffer(const CBuffer& first, const CBuffer& second) {
  return first.IsEqualBytes(second.GetData(), second.GetLength());
}
