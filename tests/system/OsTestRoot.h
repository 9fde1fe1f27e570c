// A private root folder per test: VEMOX_ROOT points at a new mkdtemp folder,
// the facade's folder caches of the context are cleared, and everything is
// removed and restored at the end. A root that another account must reach
// lies in /tmp, never under the checkout, which may be a private folder.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "system/OsSync.h"

class OsTestRoot {
 public:
  enum class Reach { Private, OtherAccounts };

  explicit OsTestRoot(Reach reach = Reach::Private) {
    ContextEnsure(false);
    ctx_ = ContextGet();
    const char* base = std::getenv("VEMOX_TEST_TMP");
    std::string parent = reach == Reach::Private && base && base[0] ? base : "/tmp";
    mkdir(parent.c_str(), 0777);
    std::string pattern = parent + "/vemox-XXXXXX";
    if (!mkdtemp(pattern.data())) pattern = "";
    EXPECT_FALSE(pattern.empty()) << "mkdtemp under " << parent;
    if (reach == Reach::OtherAccounts && !pattern.empty()) chmod(pattern.c_str(), 0711);
    char resolved[4096];
    path_ = realpath(pattern.c_str(), resolved) ? resolved : pattern;
    SaveVariable("VEMOX_ROOT", &savedRoot_, &hadRoot_);
    setenv("VEMOX_ROOT", path_.c_str(), 1);
    ClearCaches();
  }

  ~OsTestRoot() {
    ClearCaches();
    if (hadRoot_) {
      setenv("VEMOX_ROOT", savedRoot_.c_str(), 1);
    } else {
      unsetenv("VEMOX_ROOT");
    }
    if (path_.empty()) return;
    // The root's lock objects go with it: the library leaves them in place.
    OsNamedMutexRemoveForRoot(path_.c_str());
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  OsTestRoot(const OsTestRoot&) = delete;
  OsTestRoot& operator=(const OsTestRoot&) = delete;

  ProcessContext* Context() const { return ctx_; }
  const std::string& Path() const { return path_; }
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }

  static void WriteText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  void ClearCaches() {
    if (!ctx_) return;
    for (char* field :
         {ctx_->mainConfigPath, ctx_->localConfigPath, ctx_->systemDirectory, ctx_->installDirectory,
          ctx_->userDataDirectory, ctx_->userLowDataDirectory, ctx_->virtualRoot, ctx_->currentDirectory}) {
      field[0] = 0;
    }
    ctx_->storageRead = nullptr;
    ctx_->storageWrite = nullptr;
  }

 private:
  static void SaveVariable(const char* name, std::string* value, bool* had) {
    const char* v = std::getenv(name);
    *had = v != nullptr;
    if (v) *value = v;
  }
  static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
  }

  ProcessContext* ctx_ = nullptr;
  std::string path_;
  std::string savedRoot_;
  bool hadRoot_ = false;
};

// Saves an environment variable and puts it back at the end of the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};
