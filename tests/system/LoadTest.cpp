/*
 * Exercises the base loader through CLoadFake, a loader class over a small real library. The
 * typical test writes a load section, makes a loader and calls Ping: the first call resolves the
 * library, and the answer, value + 1 or the failure value, shows whether it could. A loader that
 * failed stays unavailable until it is reset, while unloading a loaded one makes it untried, so
 * the next call loads again. The other tests cover path search, name mapping, signer patterns,
 * text conversion, the list of registered loaders, exceptions thrown by the library and calls
 * racing with unloads.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/StringUtil.h"
#include "system/Load.h"
#include "system/LoadKernel32.h"
#include "system/LoadTestSupport.h"
#include "system/OsFolder.h"

using load_test::LoadFixture;

namespace {

const std::string kFake = VEMOX_FAKE_LOAD;

// A loader class over the fake library, by the name "fakeload".
class CLoadFake : public CLoad {
 public:
  // With fallback the bare name is tried when the configuration has no entry for it. With
  // needMissing all four functions are mandatory, including FakeMissing, which the library does
  // not have.
  explicit CLoadFake(bool fallback = false, bool needMissing = false) : needMissing_(needMissing) {
    SetFallback(fallback);
  }
  // The unload has to happen here, while table_ still exists; once this destructor is done, the
  // base class can no longer reach the override. The qualified name says which version runs.
  ~CLoadFake() override { CLoadFake::Unload(); }

  bool Resolve() override {
    // One flag for each name, in the order of kNames. With null in place of the flags, a function
    // that is not found does not spoil the others.
    static constexpr bool kMandatory[] = {true, true, true, true};
    return ResolveTable("fakeload", kNames, &table_, needMissing_ ? kMandatory : nullptr);
  }
  void Unload() override { UnloadTable(&table_); }

  // The second argument of Call is the answer when the function cannot be called or throws. Ping
  // never gives 0 for the small values used here, and 0xEE differs from what FakeThrow returns
  // normally, so a failure is easy to tell.
  u32 Ping(u32 value) { return Call(table_.FakePing, u32{0}, value); }
  u32 Throw(u32 value) { return Call(table_.FakeThrow, u32{0xEE}, value); }
  u32 Missing() { return Call(table_.FakeMissing, u32{0xEE}); }

 private:
  // The names and the pointers in Table are matched by position, so both must be changed together
  // and in the same order.
  static constexpr const char* kNames[] = {"FakePing", "FakeThrow", "FakeCalls", "FakeMissing"};
  struct Table {
    u32 (*FakePing)(u32);
    u32 (*FakeThrow)(u32);
    u32 (*FakeCalls)();
    u32 (*FakeMissing)();
  } table_{};
  bool needMissing_;
};

// True while the fake library is mapped into the process.
bool FakeIsMapped() {
  // RTLD_NOLOAD only looks and never maps the file, but a handle it returns counts as one more
  // reference, which the dlclose gives back. Without that the library would stay mapped after its
  // loader let it go.
  void* handle = dlopen(kFake.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

class LoadSearch : public LoadFixture {};

TEST_F(LoadSearch, EntryOfSectionLoadIsLoadedAndCalled) {
  // The entry is spelled "FakeLoad" and the loader asks for "fakeload": names are compared without
  // case.
  WriteLoad("1=FakeLoad," + kFake + "\n");
  CLoadFake loader;
  EXPECT_TRUE(loader.IsNotTried());
  EXPECT_FALSE(loader.IsLoaded());  // never loads by itself
  EXPECT_TRUE(loader.IsNotTried());
  EXPECT_EQ(loader.Ping(41), 42u);
  EXPECT_TRUE(loader.IsLoaded());
  EXPECT_EQ(loader.GetName(), kFake);  // the path that was loaded
  EXPECT_TRUE(Logged("Load - Path '" + kFake + "'"));
  EXPECT_TRUE(Logged("Load - Library '" + kFake + "' available"));
  loader.Unload();
  EXPECT_TRUE(loader.IsNotTried());
  EXPECT_EQ(loader.GetName(), nullptr);
}

TEST_F(LoadSearch, NoneRefusesTheLibraryEvenWithFallback) {
  // The word none ends the search at once, so the second entry, which names a good file, is not
  // reached.
  WriteLoad("1=fakeload,none\n2=fakeload," + kFake + "\n");
  for (bool fallback : {false, true}) {
    CLoadFake loader(fallback);
    EXPECT_EQ(loader.Ping(1), 0u) << fallback;
    EXPECT_TRUE(loader.IsUnavailable());
    EXPECT_FALSE(loader.IsAvailable());
  }
  EXPECT_TRUE(Logged("Load - Library 'fakeload' not available [missing]"));
  EXPECT_FALSE(FakeIsMapped());
}

TEST_F(LoadSearch, LaterEntryNamesAnotherFileWhenTheFirstIsMissing) {
  // The first entry belongs to another library, the second names a file that does not exist, and
  // the third is taken. Its last field is the option, 0x10 or 16.
  WriteLoad("1=other,/nowhere/other.so\n2=fakeload,/nowhere/fake.so\n3=fakeload," + kFake + ",none,0x10\n");
  CLoadFake loader;
  EXPECT_EQ(loader.Ping(1), 2u);
  EXPECT_EQ(loader.GetOption(), 16);
}

TEST_F(LoadSearch, NotFoundWithoutFallbackIsMissing) {
  WriteLoad("1=fakeload,/nowhere/fake.so\n");
  CLoadFake loader;
  EXPECT_EQ(loader.Ping(1), 0u);
  EXPECT_TRUE(loader.IsUnavailable());
  EXPECT_TRUE(Logged("Load - Library 'fakeload' not available [missing]"));
  // A reset gives it a second chance, which finds the file once named.
  WriteLoad("1=fakeload," + kFake + "\n");
  // The failure is remembered, so the new entry counts only after the reset.
  loader.ResetFailed();
  EXPECT_TRUE(loader.IsNotTried());
  EXPECT_EQ(loader.Ping(1), 2u);
}

TEST_F(LoadSearch, FallbackLoadsTheBareNameAndReportsTheSystemError) {
  WriteLoad("");
  CLoadFake loader(true);
  EXPECT_EQ(loader.Ping(1), 0u);
  EXPECT_TRUE(loader.IsUnavailable());
  EXPECT_TRUE(LoggedPart("Load - Library 'fakeload' not available ["));
  // The bare name went to the system's own loader, so the log carries that loader's message
  // instead of the fixed word used when no file is found.
  EXPECT_FALSE(Logged("Load - Library 'fakeload' not available [missing]"));
}

TEST_F(LoadSearch, SignerDemandRefusesTheFileBeforeItIsLoaded) {
  // Signatures cannot be verified in this build, so every file counts as
  // unsigned: a demand for a signer refuses it, and its code never runs.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"entry signer", "1=fakeload," + kFake + ",Example\n"},
      {"any", "1=fakeload," + kFake + ",any\n"},
      {"global list", "Signer=O=Example*\n1=fakeload," + kFake + "\n"},
  };
  // Each case needs a new loader, since a refusal is remembered. The word any still demands a
  // signature, unlike none, and the list at the top applies to an entry that names no signer.
  for (const Case& c : cases) {
    WriteLoad(c.body);
    CLoadFake loader;
    EXPECT_EQ(loader.Ping(1), 0u) << c.name;
    EXPECT_TRUE(loader.IsUnavailable()) << c.name;
    EXPECT_FALSE(FakeIsMapped()) << c.name;
  }
  EXPECT_TRUE(Logged("Load - Library '" + kFake + "' not allowed"));
}

TEST_F(LoadSearch, SignerNoneOfTheEntryOverridesTheGlobalList) {
  // Here none stands in the signer field and lifts the demand for this entry only. In the file
  // field the same word refuses the library.
  WriteLoad("Signer=Example\n1=fakeload," + kFake + ",none\n");
  CLoadFake loader;
  EXPECT_EQ(loader.Ping(1), 2u);
}

TEST_F(LoadSearch, NameWithSeparatorIsThePathItself) {
  WriteLoad("Signer=Example\n");  // neither configuration nor signer apply
  CLoad bare;
  EXPECT_TRUE(bare.Load(kFake.c_str()));
  EXPECT_TRUE(bare.IsLoaded());
  EXPECT_TRUE(bare.Load(kFake.c_str()));  // a second load answers at once
  EXPECT_NE(bare.GetProcAddress("FakePing"), nullptr);
  EXPECT_EQ(bare.GetProcAddress("FakeMissing"), nullptr);

  // The path has 260 characters. It is refused as too long, with the same message as a file that
  // is not there.
  std::string tooLong = "/" + std::string(259, 'a');
  CLoad refused;
  EXPECT_FALSE(refused.Load(tooLong.c_str()));
  EXPECT_TRUE(refused.IsUnavailable());
  EXPECT_TRUE(Logged("Load - Library '" + tooLong + "' not available [missing]"));
}

TEST_F(LoadSearch, TestLoadLibraryUnloadsAgain) {
  EXPECT_TRUE(TestLoadLibrary(kFake.c_str()));
  // The probe must leave nothing mapped, whatever its answer was.
  EXPECT_FALSE(FakeIsMapped());
  EXPECT_FALSE(TestLoadLibrary("/nowhere/none.so"));
  EXPECT_FALSE(TestLoadLibrary(nullptr));
}

TEST_F(LoadSearch, MissingMandatoryFunctionMakesTheLibraryUnavailable) {
  WriteLoad("1=fakeload," + kFake + "\n");
  CLoadFake loader(false, true);
  // FakePing exists and works in the other tests, but one missing mandatory function releases the
  // whole library, so this call gets its failure value too.
  EXPECT_EQ(loader.Ping(1), 0u);
  EXPECT_EQ(loader.Missing(), 0xEEu);
  EXPECT_TRUE(loader.IsUnavailable());
  EXPECT_FALSE(FakeIsMapped());
}

TEST_F(LoadSearch, LibraryFilesAreFoundByPathOrInTheSystemFolder) {
  char system[kMaxPath];
  ASSERT_TRUE(OsGetSystemDirectory(system, sizeof system));
  // The folder text already ends with its separator, so the file name is added directly.
  std::string libc = std::string(system) + "libc.so.6";
  CLoad loader;
  struct Case {
    std::string in;
    bool found;
    std::string out;
  } cases[] = {
      {"%SYSTEM%/libc.so.6", true, libc},
      {"%SYSTEM%\\libc.so.6", true, libc},
      {"libc.so.6", true, libc},  // a bare name: this library's folder, then the system folder
      {kFake, true, kFake},
      {"/nowhere/x.so", false, ""},
      {"nowhere-x.so", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // The search rewrites the buffer in place, so each case works on a fresh copy. The result is
    // compared only when a file was found.
    char path[kMaxPath];
    StrCopy(path, c.in.c_str());
    EXPECT_EQ(loader.FindLibraryFile(path, sizeof path), c.found) << c.in;
    if (c.found) {
      EXPECT_EQ(path, c.out) << c.in;
    }
  }
  // With "AssumePathExist" a path stands as it is, and a bare name takes
  // the first candidate folder.
  ctx_->settings.assumePathExist = true;
  char path[kMaxPath] = "/nowhere/x.so";
  EXPECT_TRUE(loader.FindLibraryFile(path, sizeof path));
  char bare[kMaxPath] = "nowhere-x.so";
  EXPECT_TRUE(loader.FindLibraryFile(bare, sizeof bare));
  // Only the end of the path is checked, because the first candidate folder depends on where the
  // test runs.
  EXPECT_NE(std::string(bare).find("/nowhere-x.so"), std::string::npos);
}

TEST(LoadNames, LinuxCounterpartsAndBuiltins) {
  LoadKernel32();  // registers the kernel32 stand-in
  EXPECT_STREQ(LoadMapLibraryName("WinSCard"), "libpcsclite.so.1");
  EXPECT_STREQ(LoadMapLibraryName("OpenSSL"), "libcrypto.so.3");
  EXPECT_STREQ(LoadMapLibraryName("kernel32"), "builtin:kernel32");
  // A name without a counterpart gives null, as a null name does, so callers must check before
  // using the text.
  EXPECT_EQ(LoadMapLibraryName("msvcrt"), nullptr);  // no counterpart and no stand-in
  EXPECT_EQ(LoadMapLibraryName(nullptr), nullptr);
  ASSERT_NE(LoadFindBuiltin("KERNEL32"), nullptr);
  EXPECT_EQ(LoadFindBuiltin("userenv"), nullptr);
}

TEST(LoadSigner, PatternListDecisions) {
  // The word any is accepted without a readable certificate, while a real pattern needs one to
  // compare with. An empty or null list allows nobody.
  const u8 notACertificate[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_TRUE(CLoad::CheckSigner("any", notACertificate, sizeof notACertificate));
  EXPECT_FALSE(CLoad::CheckSigner("", notACertificate, sizeof notACertificate));
  EXPECT_FALSE(CLoad::CheckSigner(nullptr, notACertificate, sizeof notACertificate));
  EXPECT_FALSE(CLoad::CheckSigner("Example", notACertificate, sizeof notACertificate));
  EXPECT_FALSE(CLoad::CheckSigner("ANY", nullptr, 0));  // "any" is exact case
}

TEST(LoadText, ConversionsKeepNullAndConvertBothWays) {
  // A marker other than null proves that the call itself stored the null.
  char16_t* wide = reinterpret_cast<char16_t*>(1);
  EXPECT_TRUE(CLoad::ToWide(nullptr, &wide));
  EXPECT_EQ(wide, nullptr);
  ASSERT_TRUE(CLoad::ToWide("gr\xC3\xBC\xC3\x9F", &wide));  // UTF-8
  EXPECT_EQ(std::u16string(wide), u"gr\u00FC\u00DF");
  std::free(wide);
  // The byte FC cannot occur in UTF-8, so the text is taken as ANSI and gives the same result as
  // the UTF-8 form above.
  ASSERT_TRUE(CLoad::ToWide("gr\xFC\xDF", &wide));  // ANSI
  EXPECT_EQ(std::u16string(wide), u"gr\u00FC\u00DF");
  char* text = nullptr;
  ASSERT_TRUE(CLoad::ToText(wide, &text));
  EXPECT_STREQ(text, "gr\xC3\xBC\xC3\x9F");
  // Both directions return memory that the caller owns, and each pointer must be freed before it
  // is used for the next result.
  std::free(text);
  std::free(wide);
  ASSERT_TRUE(CLoad::ToWide("", &wide));
  EXPECT_EQ(wide[0], 0);
  std::free(wide);
  // The directions differ for null: ToWide succeeds and hands the null on, ToText fails.
  EXPECT_FALSE(CLoad::ToText(nullptr, &text));
}

class LoadLists : public LoadFixture {};

TEST_F(LoadLists, ResetAndReleaseReachOnlyTheListedLoaders) {
  WriteLoad("1=fakeload,none\n");
  CLoadFake listed;
  CLoadFake unlisted;
  // Both loaders carry the same name; the last argument decides whether the group calls and the
  // lookup by name see them.
  LoadRegister(&listed, "fakeload", true);
  LoadRegister(&unlisted, "fakeload", false);
  EXPECT_EQ(LoadFind("FAKELOAD"), &listed);
  EXPECT_FALSE(listed.IsAvailable());
  EXPECT_FALSE(unlisted.IsAvailable());
  ResetFailedLoads();
  EXPECT_TRUE(listed.IsNotTried());
  EXPECT_TRUE(unlisted.IsUnavailable());

  WriteLoad("1=fakeload," + kFake + "\n");
  EXPECT_EQ(listed.Ping(1), 2u);
  ReleaseAllLoaders();
  EXPECT_TRUE(listed.IsNotTried());
  // The release does not touch the unlisted loader, so it keeps its old failure although the
  // configuration now names a good file.
  EXPECT_TRUE(unlisted.IsUnavailable());
  // The list refers to loaders that live on this stack, so they must be taken out before the test
  // ends.
  LoadUnregister(&listed);
  LoadUnregister(&unlisted);
  EXPECT_EQ(LoadFind("fakeload"), nullptr);
}

class LoadException : public LoadFixture {};

TEST_F(LoadException, ReloadOnExceptionReleasesAfterTheConfiguredCount) {
  WriteLoad("1=fakeload," + kFake + "\n");
  struct Case {
    u32 reload;
    // With a limit of 3 the count goes 1, 2, and the third exception releases the library and sets
    // it back to 0. A limit of 0 counts but never releases.
    std::vector<std::pair<bool, u32>> after;  // loaded and count after each exception
  } cases[] = {
      {0, {{true, 1}}},                         // only pause and count
      {1, {{false, 0}}},                        // every exception releases
      {3, {{true, 1}, {true, 2}, {false, 0}}},  // the third releases, the count starts again
  };
  for (const Case& c : cases) {
    ctx_->settings.reloadOnException = c.reload;
    CLoadFake loader;
    // The argument chooses the behaviour: 0 returns 7 as usual, 1 throws. The first call also
    // loads the library, so the loop starts from a loaded state.
    EXPECT_EQ(loader.Throw(0), 7u);  // a call that returns normally
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(loader.Throw(1), 0xEEu);  // the failure value, never the exception
      EXPECT_EQ(loader.IsLoaded(), c.after[i].first) << c.reload << "/" << i;
      EXPECT_EQ(loader.GetExceptionCount(), c.after[i].second) << c.reload << "/" << i;
    }
    // The next call loads the library anew when it was released.
    EXPECT_EQ(loader.Ping(1), 2u);
    EXPECT_TRUE(loader.IsLoaded());
  }
  EXPECT_TRUE(LoggedPart("EXCEPTION: External thrown '" + kFake + "'"));
}

TEST_F(LoadException, WithoutContextTheExceptionIsOnlyAnswered) {
  // The policy needs the context for its trace, pause and count; the call
  // still answers its failure value.
  EXPECT_NO_FATAL_FAILURE(CLoad::OnException(nullptr));
}

class LoadThreads : public LoadFixture {};

TEST_F(LoadThreads, FirstCallsAndReleasesRaceSafely) {
  WriteLoad("1=fakeload," + kFake + "\n");
  // All threads share this one loader. Any call may find it unloaded and must load it again, and
  // an unload must not pull the library away under a running call; either mistake would show as an
  // answer other than 11 or as a crash.
  CLoadFake loader;
  // The gate holds the threads back until all six exist, so their 6 * 300 calls overlap with the
  // 30 unloads.
  std::atomic<bool> go{false};
  std::atomic<u32> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        if (loader.Ping(10) != 11u) ++wrong;
      }
    });
  }
  go.store(true);
  for (int i = 0; i < 30; ++i) {
    loader.Unload();
    std::this_thread::yield();
  }
  // The threads use the loader and the counters by reference, so they must have ended before the
  // result is read and those go out of scope.
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
