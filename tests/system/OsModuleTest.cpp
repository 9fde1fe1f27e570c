/*
 * Checks the module functions against the running test binary, a real shared library and small
 * files made on the spot. Two helpers ask the system directly for the executable path and the
 * working directory, and the tests compare the functions' answers with those. The program path
 * sits in a process context that tests share, and the working directory belongs to the whole
 * process, so a test that changes either one puts it back at its end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/OsModule.h"
#include "system/OsTestRoot.h"

namespace {

std::string ExecutablePath() {
  char path[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length; an error (-1)
  // gives an empty string.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

std::string CurrentDirectory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) ? path : "";
}

TEST(OsModule, LoadsARealLibraryAndFindsItsFunctions) {
  ContextEnsure(false);
  OsHandle z = OsLoadLibrary("libz.so.1");
  ASSERT_NE(z, nullptr);
  using Version = const char* (*)();
  auto version = reinterpret_cast<Version>(OsGetProcAddress(z, "zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version()[0], '1');
  EXPECT_EQ(OsGetProcAddress(z, "noSuchFunction"), nullptr);
  EXPECT_TRUE(OsFreeLibrary(z));

  EXPECT_EQ(OsLoadLibrary("/no/such/library.so"), nullptr);
  EXPECT_EQ(OsLoadLibrary(""), nullptr);
  EXPECT_EQ(OsGetProcAddress(nullptr, "x"), nullptr);
  EXPECT_FALSE(OsFreeLibrary(nullptr));
  EXPECT_TRUE(OsCheckOleDlg());
}

TEST(OsModule, RetryMovesIntoTheLibraryFolder) {
  OsTestRoot root;
  std::string before = CurrentDirectory();
  std::string fake = root.Path("broken.so");
  OsTestRoot::WriteText(fake, "not a library");
  // Neither the flag false nor a missing file moves the process. With true and an existing file
  // the directory changes to the file's folder and stays there, although the load fails again.
  EXPECT_EQ(OsLoadLibraryRetry(fake.c_str(), false), nullptr);
  EXPECT_EQ(CurrentDirectory(), before);
  EXPECT_EQ(OsLoadLibraryRetry(root.Path("missing.so").c_str(), true), nullptr);
  EXPECT_EQ(CurrentDirectory(), before);
  EXPECT_EQ(OsLoadLibraryRetry(fake.c_str(), true), nullptr);
  EXPECT_EQ(CurrentDirectory(), root.Path());
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST(OsModule, ProgramIdentity) {
  ContextEnsure(false);
  std::string exe = ExecutablePath();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is kept.
  std::string name = exe.substr(exe.rfind('/') + 1);
  char buffer[kMaxPath];
  ASSERT_TRUE(OsGetProgramPath(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), exe);
  ASSERT_NE(OsGetProgramName(), nullptr);
  EXPECT_EQ(std::string(OsGetProgramName()), name);
  ASSERT_TRUE(OsGetProgramDirectory(buffer, sizeof buffer));
  // The directory keeps its last slash: /opt/x/tool gives /opt/x/.
  EXPECT_EQ(std::string(buffer), exe.substr(0, exe.rfind('/') + 1));
  char tiny[4];
  // A path that does not fit is not cut short; the call fails and leaves an empty string.
  EXPECT_FALSE(OsGetProgramPath(tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "");

  u32 type = 99;
  ASSERT_TRUE(OsGetBinaryType(nullptr, &type));
  EXPECT_EQ(type, sizeof(void*) == 8 ? kOsBinary64Bit : kOsBinary32Bit);

  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(OsIsProgramName(upper.c_str()));
  EXPECT_FALSE(OsIsProgramName("other"));
  EXPECT_TRUE(OsIsProgramPath(exe.c_str()));
  ScopedVariable folder("VEMOX_T_BIN", exe.substr(0, exe.rfind('/')).c_str());
  EXPECT_TRUE(OsIsProgramPath(("%VEMOX_T_BIN%/" + name).c_str()));
  EXPECT_FALSE(OsIsProgramPath(("%VEMOX_T_BIN%/" + upper).c_str()));  // paths keep their case
  EXPECT_TRUE(OsIsProgramInList(("x;" + name).c_str()));
  // A name behind an empty entry is not found, though the same name right after "x;" is.
  EXPECT_FALSE(OsIsProgramInList(("x;;" + name).c_str()));
  EXPECT_TRUE(OsIsProgramInList(("x;%VEMOX_T_BIN%\\" + name).c_str()));

  char* line = OsGetCommandLine();
  ASSERT_NE(line, nullptr);
  EXPECT_NE(std::string(line).find(name), std::string::npos);
  std::free(line);
}

TEST(OsModule, NamesOfAProgramWithSuffix) {
  ContextEnsure(false);
  ProcessContext* ctx = ContextGet();
  char saved[kMaxPath];
  // OsSetProgramPath overwrites this buffer for the whole process, so its bytes are kept for the
  // copy back at the end.
  std::memcpy(saved, ctx->programPath, sizeof saved);
  ASSERT_TRUE(OsSetProgramPath("/opt/x/tool.exe"));
  EXPECT_TRUE(OsIsProgramName("TOOL"));
  EXPECT_TRUE(OsIsProgramName("tool.exe"));
  EXPECT_FALSE(OsIsProgramName("tool.e"));
  EXPECT_FALSE(OsIsProgramInList("x;;tool"));
  EXPECT_FALSE(OsSetProgramPath(std::string(kMaxPath, 'a').c_str()));
  std::memcpy(ctx->programPath, saved, sizeof saved);
}

TEST(OsModule, LibraryIdentity) {
  ContextEnsure(false);
  char path[kMaxPath];
  char folder[kMaxPath];
  ASSERT_TRUE(OsGetLibraryPath(path, sizeof path));
  ASSERT_TRUE(OsGetLibraryDirectory(folder, sizeof folder));
  ASSERT_NE(OsGetLibraryName(), nullptr);
  EXPECT_EQ(std::string(folder) + OsGetLibraryName(), path);
}

// Byte 4 of the file decides: 1 is 32-bit, 2 is 64-bit, 3 is refused. The literal is split after
// \x7f because the E of ELF would be read as another hex digit.
TEST(OsModule, BinaryTypeFromTheElfClass) {
  OsTestRoot root;
  struct Case {
    std::string bytes;
    bool ok;
    u32 type;
  } cases[] = {
      {std::string("\x7f"
                   "ELF\x01\x01\x01",
                   7) +
           std::string(9, '\0'),
       true, kOsBinary32Bit},
      {std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(9, '\0'),
       true, kOsBinary64Bit},
      {std::string("\x7f"
                   "ELF\x03\x01\x01",
                   7) +
           std::string(9, '\0'),
       false, 0},
      {"#!/bin/sh\necho not elf\n", false, 0},
      {"\x7f"
       "EL",
       false, 0},
  };
  for (const Case& c : cases) {
    std::string path = root.Path("binary");
    OsTestRoot::WriteText(path, c.bytes);
    // Starting at 99 shows that a refused file sets the type to 0.
    u32 type = 99;
    EXPECT_EQ(OsGetBinaryType(path.c_str(), &type), c.ok);
    EXPECT_EQ(type, c.type);
  }
  u32 type = 0;
  EXPECT_FALSE(OsGetBinaryType(root.Path("missing").c_str(), &type));
  EXPECT_TRUE(OsGetBinaryType(VEMOX_LIBRARY, &type));
}

}  // namespace
