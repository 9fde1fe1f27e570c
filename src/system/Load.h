// Run-time binding of system libraries: the base of every loader object.
//
// One process-wide loader object per library binds the library on first use,
// offers each of its functions as a method of the same name and runs every
// call under the exception policy. A loader class derives from CLoad, names
// its library, keeps a table of entry points and answers its fixed failure
// value whenever the library or the function is missing or the call throws.
//
// A typical loader class:
//
//   class CLoadExample : public CLoad {
//    public:
//     CLoadExample() { LoadRegister(this, "example", true); }
//     ~CLoadExample() override { LoadUnregister(this); CLoadExample::Unload(); }
//     bool Resolve() override { return ResolveTable("example", kNames, &table_, nullptr); }
//     void Unload() override { UnloadTable(&table_); }
//     u32 Ping(u32 x) { return Call(table_.Ping, u32{0}, x); }
//    private:
//     struct Table { u32 (*Ping)(u32); } table_{};
//   };
//
// A class's destructor runs its own Unload (a base destructor cannot reach
// it). Only C++ exceptions thrown by the called code can be caught here; a
// crash inside a library (a bad access, an abort) ends the process as it
// would without the guard.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

class CConfig;

// A library that this module carries itself, standing in for a system
// library that has no counterpart on this platform: its functions are looked
// up in the table instead of a loaded file.
struct LoadBuiltinLibrary {
  const char* name;  // the system library's name, e.g. "kernel32"
  const PlatformFunction* functions;
  u32 count;
};

// Path form of a built-in library: this prefix and the library name.
constexpr const char* kLoadBuiltinPrefix = "builtin:";

class CLoad {
 public:
  CLoad();
  // Unload of this class, then the handle reads unavailable.
  virtual ~CLoad();
  CLoad(const CLoad&) = delete;
  CLoad& operator=(const CLoad&) = delete;

  // Loads the library and binds the functions of the class; the base has no
  // library and answers false. Answers whether the library is usable.
  virtual bool Resolve();
  // The search, load and signer check; true when a real module is loaded.
  virtual bool Load(const char* library);
  // Frees a loaded module and returns to "not tried"; an unavailable library
  // stays unavailable. Classes clear their table first.
  virtual void Unload();
  // A module is loaded; never loads.
  virtual bool IsLoaded();
  // Loads on first use (through Resolve).
  virtual bool IsAvailable();
  // An unavailable library becomes "not tried" again.
  virtual void ResetFailed();

  // Entry address of a function of the loaded library, null when absent.
  void* GetProcAddress(const char* function);
  // Section "Load" search for the library (see the source); true with the
  // path to load in the buffer.
  bool FindLoadEntry(CConfig* config, const char* library, char* path, u32 pathSize, char* signer,
                     u32 signerSize, i32* option);
  // Expands the path in place and tests for the file; true when found.
  bool FindLibraryFile(char* path, u32 size);
  // True when the signing certificate is accepted by the pattern list.
  static bool CheckSigner(const char* patterns, const u8* certificate, u32 length);
  // The exception policy: trace, pause, count, release after the configured
  // number of exceptions, report.
  static void OnException(CLoad* loader);
  // UTF-8 or ANSI text to a new UTF-16 string (std::free); null stays null.
  // False when the text cannot be converted.
  static bool ToWide(const char* text, char16_t** out);
  // UTF-16 to a new UTF-8 text (std::free); false on failure.
  static bool ToText(const char16_t* text, char** out);

  // Read-only views for tests and the tools.
  const char* GetName() const { return name_; }
  i32 GetOption() const { return option_; }
  u32 GetExceptionCount() const { return exceptionCount_.load(); }
  bool IsUnavailable() const { return handle_.load() == kUnavailable; }
  bool IsNotTried() const { return handle_.load() == nullptr; }

 protected:
  // The handle markers.
  static inline OsHandle const kUnavailable = reinterpret_cast<OsHandle>(~uintptr_t{0});

  void SetFallback(bool on) { fallback_ = on; }
  bool HasFallback() const { return fallback_; }

  // The rule of every loader's Resolve: when not tried, load the library and
  // look up each name of the table in order into the entries (an array of
  // function pointers laid out like the names). A mandatory index set
  // (null: none) that finds an entry missing unloads and marks the library
  // unavailable. Serialised against concurrent first calls and releases.
  template <typename Table, size_t N>
  bool ResolveTable(const char* library, const char* const (&names)[N], Table* table, const bool* mandatory) {
    static_assert(sizeof(Table) == N * sizeof(void*), "one entry per name");
    return ResolveEntries(library, names, N, reinterpret_cast<void**>(table), mandatory);
  }
  // Clears the table, then the base unload, under the loader's lock.
  template <typename Table>
  void UnloadTable(Table* table) {
    UnloadEntries(reinterpret_cast<void**>(table), sizeof(Table) / sizeof(void*));
  }

  // A call through an entry of the table: the failure value when the library
  // is not usable, the entry is null or the call throws (after the
  // exception policy). The library is kept from being released while the
  // call runs.
  template <typename R, typename Fn, typename... Args>
  R Call(Fn* const& entry, R failure, Args&&... args) {
    CallScope scope(this);
    if (!scope.Entered() || entry == nullptr) return failure;
    try {
      return static_cast<R>(entry(std::forward<Args>(args)...));
    } catch (...) {
      scope.Leave();
      OnException(this);
    }
    return failure;
  }

  // Holds off a release of the library while a call runs inside it. Entered
  // when the class's Resolve answers true and the library is still loaded.
  class CallScope {
   public:
    explicit CallScope(CLoad* loader);
    ~CallScope() { Leave(); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    bool Entered() const { return entered_; }
    void Leave();

   private:
    CLoad* loader_;
    bool entered_ = false;
  };

 private:
  class WriteScope;

  // The base unload; the caller holds the lock.
  void UnloadLocked();
  bool ResolveEntries(const char* library, const char* const* names, size_t count, void** entries,
                      const bool* mandatory);
  void UnloadEntries(void** entries, size_t count);
  bool LoadLocked(const char* library);
  bool SearchPath(const char* library, char* path, char* signer);
  bool OwnedByThisThread() const;
  void CopyName(char* buffer, u32 size);

  char* name_ = nullptr;                         // owned
  std::atomic<OsHandle> handle_{nullptr};        // null not tried, kUnavailable
  i32 option_ = 0;                               // fourth field of the "Load" entry
  bool fallback_ = false;                        // load by bare name when not found
  std::atomic<u32> exceptionCount_{0};           // since the last unload
  std::shared_mutex lock_;                       // calls shared, load/unload exclusive
  std::atomic<std::thread::id> writer_{};        // thread inside load or unload
  const LoadBuiltinLibrary* builtin_ = nullptr;  // the loaded built-in library
};

// The file that stands for a system library on this platform: the Linux
// library of a mapped name (e.g. "winscard" is pcsc-lite), the path form of
// a built-in library, or null when the name has no mapping (the name and the
// library suffix are used then). The built-in library of the name, or null.
const char* LoadMapLibraryName(const char* library);
const LoadBuiltinLibrary* LoadFindBuiltin(const char* library);
// Makes a built-in library known by its name (kept for the process's life).
void LoadRegisterBuiltin(const LoadBuiltinLibrary* library);
// A stand-in of a product that is not installed any more; a library already
// loaded from it stays loaded.
void LoadUnregisterBuiltin(const LoadBuiltinLibrary* library);

// Loads the library or path with a bare loader (search, signer check and
// their log lines) and unloads it again; true when it could be loaded.
bool TestLoadLibrary(const char* library);

// The process-wide loaders reached by ResetFailedLoads and ReleaseAllLoaders.
// Each process-wide loader registers itself in its constructor, with the
// flag that says whether it belongs to those two lists, and unregisters in
// its destructor.
void LoadRegister(CLoad* loader, const char* library, bool inResetList);
void LoadUnregister(CLoad* loader);
// The registered loader of a library name (ASCII case ignored), or null.
CLoad* LoadFind(const char* library);
// ResetFailed on every registered loader of the lists.
void ResetFailedLoads();
// Unload of the class on every registered loader of the lists.
void ReleaseAllLoaders();
