/*
 * Starts programs, waits for them and looks them up on Linux behind an interface with Windows-like
 * session names and error codes. A start splits the arguments, resolves the program file and
 * spawns it, either with this process's rights and environment or, through fork and exec, as the
 * user of the session. Started children go into one locked table that keeps their exit status
 * until a waiter takes it, or until a later call reaps them once their starter has let go.
 * Questions about other processes are answered from /proc.
 */
#include "system/OsProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/ConfigText.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "platform/PlatformProfile.h"
#include "system/OsEnvironment.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"

extern char** environ;

namespace {

// Set by OsSetWinStationSource, possibly while other threads read it; null means that no source is
// registered. The function it points to returns text that the receiver releases with free.
std::atomic<OsWinStationSource> g_winStationSource{nullptr};

// Windows system error codes, passed to OsSetLastError in place of errno values.
constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorAccessDenied = 5;
constexpr u32 kErrorGenFailure = 31;
constexpr u32 kErrorNotSupported = 50;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorBadExeFormat = 193;
constexpr u32 kErrorElevationRequired = 740;
constexpr u32 kErrorNoToken = 1008;
constexpr u32 kErrorNoSuchLogonSession = 1312;

// The one session of the profile, always active.
constexpr u32 kProfileSessionId = 1;
constexpr u32 kSessionActive = 0;
constexpr u32 kWaitStepMs = 299;
// When set and not empty, this variable takes precedence over the SessionUser entry of the
// profile.
constexpr const char* kSessionUserVariable = "VEMOX_SESSION_USER";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Text is copied whole or not at all: a buffer of 4 takes "abc", while "abcd" gives false and an
// empty string. Empty text counts as failure too.
bool PutText(const std::string& text, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (text.empty() || text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// The value later becomes a signed pid_t: 0 would address the caller's process group in kill, and
// 0xFFFFFFFF would turn into -1, which means every process it may signal.
bool IsValidPid(u32 pid) { return pid != 0 && pid <= static_cast<u32>(INT_MAX); }

u32 WinErrorOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOEXEC:
      return kErrorBadExeFormat;
    default:
      return kErrorGenFailure;
  }
}

// The masked command goes to the log, never the secrets in it.
void TraceCommand(const char* label, const char* command) {
  if (!TraceIsMessageOn()) return;
  char* masked = HelperMaskCommandLine(command ? command : "");
  TraceMessage("%s - %s '%s'", "OS", label, masked ? masked : "");
  std::free(masked);
}

std::string ProcFile(u32 pid, const char* name) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + name;
}

bool ReadTextFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

// State letter and parent of /proc/<pid>/stat; the name in parentheses may
// hold anything, so the fields are taken after its last ')'.
bool ReadStat(u32 pid, char* state, u32* parent) {
  std::string text;
  if (!ReadTextFile(ProcFile(pid, "stat"), &text)) return false;
  // In "42 (a b) S 17" the last ')' is at index 7, so the state letter is at 9 and the parent's
  // number begins at 11.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  *state = text[close + 2];
  *parent = static_cast<u32>(std::strtoul(text.c_str() + close + 4, nullptr, 10));
  return true;
}

// A zombie has ended and merely waits for its parent to collect the status, so it does not count
// as alive. An unreadable stat file is taken to mean that the process is gone.
bool IsAlive(u32 pid) {
  char state = 0;
  u32 parent = 0;
  return ReadStat(pid, &state, &parent) && state != 'Z' && state != 'X';
}

bool ReadExe(u32 pid, std::string* path) {
  char link[PATH_MAX];
  // readlink writes no terminating zero, so the returned length limits the text. The link cannot
  // be read for kernel threads or, without the rights, for processes of other users.
  const ssize_t n = readlink(ProcFile(pid, "exe").c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  path->assign(link, static_cast<size_t>(n));
  return true;
}

// Children this process started. A waiter takes the exit status; children
// whose starter no longer waits ("released") are reaped by the next call.
struct Child {
  // Set once waitpid has reported the end. From then on the number may belong to a new process and
  // must not be waited for again.
  bool ended = false;
  int status = 0;
  bool released = false;
};

struct ChildTable {
  std::mutex lock;
  std::map<pid_t, Child> children;
};

ChildTable& Children() {
  static ChildTable* table = new ChildTable;  // outlives every static user
  return *table;
}

void AddChild(pid_t pid) {
  ChildTable& t = Children();
  std::lock_guard<std::mutex> guard(t.lock);
  t.children[pid] = Child{};
}

// The entry may be gone already, because a successful OsWaitForProcess removes it; then nothing
// happens. A released child can still be waited for by its number until ReapReleased drops it.
void ReleaseChild(pid_t pid) {
  ChildTable& t = Children();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.children.find(pid);
  if (it != t.children.end()) it->second.released = true;
}

// The caller holds the table's lock. WNOHANG makes waitpid return 0 at once for a running child,
// so the lock is not held over a wait.
bool PollLocked(pid_t pid, Child& child) {
  if (child.ended) return true;
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    child.ended = true;
    child.status = status;
  } else if (r < 0 && errno == ECHILD) {
    child.ended = true;  // reaped elsewhere (SIGCHLD ignored): no status
  }
  return child.ended;
}

void ReapReleased() {
  ChildTable& t = Children();
  std::lock_guard<std::mutex> guard(t.lock);
  for (auto it = t.children.begin(); it != t.children.end();) {
    if (it->second.released && PollLocked(it->first, it->second)) {
      it = t.children.erase(it);
    } else {
      ++it;
    }
  }
}

// -1 not a child of ours, 0 running, 1 ended (the status is handed out).
int PollChild(pid_t pid, int* status) {
  ChildTable& t = Children();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.children.find(pid);
  if (it == t.children.end()) return -1;
  if (!PollLocked(pid, it->second)) return 0;
  *status = it->second.status;
  // The status is handed out once: a second call for the same pid gives -1, and OsWaitForProcess
  // then falls back on /proc.
  t.children.erase(it);
  return 1;
}

// Follows the shell's convention for signals: a child ended by SIGKILL, number 9, gives 128 + 9 =
// 137.
u32 ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<u32>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<u32>(WTERMSIG(status));
  return 0;
}

// Sleeps one step, ending early when the process ends.
void WaitStep(u32 pid, u32 ms) {
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when its process ends, whoever started it. Where the kernel refuses
  // one, the step is a plain sleep instead.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(ms));
    close(fd);
    return;
  }
#endif
  OsSleep(ms);
}

// ---- argument vectors ----

struct ArgVector {
  std::vector<std::string> words;
  // These point into the strings of words, so Build has to run after the last change to them, and
  // its result is good until words changes or the object goes.
  std::vector<char*> pointers;
  char** Build() {
    pointers.clear();
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

// Turns Windows separators into native ones, so "tools\run" becomes "tools/run" and is then
// treated as a path and not as a name to look for in PATH.
std::string Slashed(const char* text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// The program file and the argument vector of a start: argv[0] is the
// program as given (or the first word of the arguments without program).
bool PrepareStart(const char* program, const char* arguments, std::string* path, ArgVector* argv) {
  std::vector<std::string> words = OsSplitArguments(arguments);
  std::string name;
  if (program && program[0]) {
    name = Slashed(program);
  } else {
    if (words.empty()) return false;
    // Without a program the first word takes its place: "tool -a b" starts "tool" with "-a" and
    // "b". The word is removed so that it is not passed twice.
    name = Slashed(words.front().c_str());
    words.erase(words.begin());
  }
  if (!OsResolveProgram(name.c_str(), path)) {
    OsSetLastError(kErrorFileNotFound);
    return false;
  }
  argv->words.clear();
  argv->words.push_back(name);
  for (std::string& w : words) argv->words.push_back(std::move(w));
  return true;
}

// The child starts with a clean signal state and only the standard
// descriptors, as a fresh process of the system would.
// With pipes, the child's standard input and output are their ends.
pid_t Spawn(const std::string& path, ArgVector& argv, int* error, int input = -1, int output = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The actions run in the child in the order they are added, so the pipe ends are copied to 0 and
  // 1 before the descriptors from 3 up are closed. The copies do not carry the close-on-exec flag.
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attributes, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Handlers fall back to the default at exec by themselves, but ignored signals stay ignored;
  // listing them here undoes that.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  *error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.Build(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return *error == 0 ? pid : -1;
}

// Waits as asked, then lets go of the child.
void FinishStart(pid_t pid, u32 waitSeconds, u32* processId, u32* exitCode) {
  // The child has to be in the table before the wait, or its exit code could not be told from that
  // of a foreign process.
  AddChild(pid);
  if (processId) *processId = static_cast<u32>(pid);
  // With 0 seconds the exit code keeps the value the caller gave it. When the time runs out the
  // program simply goes on running.
  if (waitSeconds) OsWaitForProcess(static_cast<u32>(pid), waitSeconds, exitCode);
  ReleaseChild(pid);
}

// ---- sessions and users ----

bool ProfileWinStation(std::string* name) {
  PlatformProfile profile;
  PlatformReadProfile(&profile);
  *name = profile.winStation;
  return !name->empty();
}

bool ProfileSessionUser(std::string* user) {
  char path[kMaxPath];
  std::string text;
  if (!PlatformProfilePath(path, sizeof path) || !ReadTextFile(path, &text)) return false;
  CConfigText config;
  if (!config.Parse(text, true)) return false;
  bool found = false;
  const char* value = config.FindValue("Platform", "SessionUser", &found);
  if (!found || !value || !value[0]) return false;
  *user = value;
  return true;
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  std::vector<gid_t> groups;
};

bool LookUpAccount(const std::string& name, Account* account) {
  // The system's size is a hint that may be missing (-1); 4096 is the start then, and doubling
  // goes on while the entry does not fit.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd entry{};
  passwd* result = nullptr;
  while (getpwnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &result) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (!result) return false;
  account->name = entry.pw_name;
  account->uid = entry.pw_uid;
  account->gid = entry.pw_gid;
  account->home = entry.pw_dir ? entry.pw_dir : "/";
  account->shell = entry.pw_shell && entry.pw_shell[0] ? entry.pw_shell : "/bin/sh";
  int count = 16;
  account->groups.assign(static_cast<size_t>(count), 0);
  // When the list is too short, count comes back as the number needed: a user in 40 groups fails
  // with 16 slots and gets 40 + 16 = 56 in the next round. On success count is the number found.
  while (getgrouplist(account->name.c_str(), account->gid, account->groups.data(), &count) < 0) {
    account->groups.assign(static_cast<size_t>(count) + 16, 0);
    count = static_cast<int>(account->groups.size());
  }
  account->groups.resize(static_cast<size_t>(count));
  return true;
}

bool SessionAccount(const char* winStation, Account* account) {
  char user[256];
  if (!OsGetSessionUser(winStation, user, sizeof user)) return false;
  if (!LookUpAccount(user, account)) {
    OsSetLastError(kErrorNoSuchLogonSession);
    return false;
  }
  return true;
}

// The environment of a fresh logon of the account, not the service's.
ArgVector UserEnvironment(const Account& account) {
  ArgVector env;
  env.words = {"HOME=" + account.home, "USER=" + account.name, "LOGNAME=" + account.name,
               "SHELL=" + account.shell, std::string("PATH=") + kDefaultPath};
  return env;
}

long MaxDescriptor() {
  const long n = sysconf(_SC_OPEN_MAX);
  return n > 0 && n < 65536 ? n : 65536;
}

// Between fork and exec only async-signal-safe calls run: everything the
// child needs is prepared before, and the credentials change through the
// system calls themselves (the child has one thread).
[[noreturn]] void ChildStart(const Account& account, const char* path, char** argv, char** envp, int report,
                             long maxFd) {
  int error = 0;
  // The user id goes last, since after it the process no longer has the right to change groups.
  // Setting real, effective and saved ids together leaves no way back.
  if (syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0 ||
      syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
      syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) {
    error = errno;
  }
  if (error == 0) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    // Handlers are reset while signals are still blocked. Unblocking first could run a handler of
    // the parent inside the child.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &action, nullptr);
    }
#ifdef SYS_close_range
    // The flag marks the descriptors from 3 up for closing at exec instead of closing them now, so
    // the report pipe still works if execve fails. The loop serves kernels that refuse the call
    // and has to spare that pipe.
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
    {
      for (long fd = 3; fd < maxFd; ++fd) {
        if (fd != report) close(static_cast<int>(fd));
      }
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    execve(path, argv, envp);
    error = errno;
  }
  // Reached after a failure alone: the parent reads this number from the pipe. _exit then ends the
  // child without running exit handlers or flushing buffers copied from the parent.
  ssize_t written = write(report, &error, sizeof error);
  (void)written;
  _exit(127);
}

pid_t SpawnAsUser(const Account& account, const std::string& path, ArgVector& argv, ArgVector& env,
                  int* error) {
  int report[2];
  // A successful exec closes the write end through O_CLOEXEC, so the parent reads end of file; a
  // failure arrives as the error number.
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  char** argvPointers = argv.Build();
  char** envPointers = env.Build();
  const long maxFd = MaxDescriptor();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler may run in the child
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    ChildStart(account, path.c_str(), argvPointers, envPointers, report[1], maxFd);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The parent's copy of the write end has to go, otherwise the read below would not see end of
  // file after a successful exec.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    *error = forkError;
    return -1;
  }
  int childError = 0;
  ssize_t n;
  do {
    n = read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    // The failed child is collected here, as it has not been entered in the child table.
    waitpid(pid, nullptr, 0);
    *error = childError;
    return -1;
  }
  *error = 0;
  return pid;
}

// The shell stand-in does not exist yet: requests are only recorded, so
// that a test or an administrator can see what was asked.
void RecordShellRequest(const char* verb, const std::string& file, const std::string& arguments) {
  char root[kMaxPath];
  if (!OsGetStateRoot(false, root, sizeof root)) return;
  std::string folder = std::string(root);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += "shell";
  mkdir(folder.c_str(), 0700);
  std::string line = std::string(verb) + '\t' + file + '\t' + arguments;
  for (char& c : line) {
    // Line breaks within the request become blanks, so that it stays one line of the log.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
  }
  line += '\n';
  const int fd = open((folder + "/open.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

// -1 keeps the real and saved ids, so the effective id changes alone. The raw call concerns the
// calling thread, whereas the library's functions change the whole process.
bool SeteuidThread(uid_t uid) { return syscall(SYS_setresuid, -1, uid, -1) == 0; }
bool SetegidThread(gid_t gid) { return syscall(SYS_setresgid, -1, gid, -1) == 0; }
bool SetGroupsThread(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

}  // namespace

// ---- starting programs ----

std::vector<std::string> OsSplitArguments(const char* text) {
  std::vector<std::string> words;
  if (!text) return words;
  size_t i = 0;
  for (;;) {
    while (text[i] == ' ' || text[i] == '\t') ++i;
    if (!text[i]) break;
    std::string word;
    // Blanks inside quotes belong to the word, and a quote that is not closed runs to the end of
    // the text. A pair of quotes with nothing between gives an empty word.
    bool quoted = false;
    while (text[i] && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      if (text[i] == '\\') {
        size_t n = 0;
        while (text[i] == '\\') ++n, ++i;
        if (text[i] == '"') {
          // Backslashes are special before a quote alone: three of them and a quote give one
          // backslash and a literal quote, two give one backslash and leave the quote to open or
          // close. Elsewhere, as in "C:\dir", they are kept as they stand.
          word.append(n / 2, '\\');
          if (n % 2) word += '"', ++i;
        } else {
          word.append(n, '\\');
        }
      } else if (text[i] == '"') {
        if (quoted && text[i + 1] == '"') {
          word += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        word += text[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

bool OsResolveProgram(const char* program, std::string* path) {
  if (!program || !program[0] || !path) return false;
  const std::string name = Slashed(program);
  struct stat info {};
  if (name.find('/') != std::string::npos) {
    // A name with a slash is taken as it stands, relative to the current directory if it is not
    // absolute. The right to execute is not checked here; the start itself reports that.
    if (stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *path = name;
    return true;
  }
  // Only absolute folders: an empty or relative entry would mean the
  // current directory, where anybody may have put a file of that name.
  const char* variable = OsGetEnvironmentVariable("PATH");
  std::string list = variable && variable[0] ? variable : kDefaultPath;
  std::stringstream folders(list);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty() || folder[0] != '/') continue;
    std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
    // The first folder with an executable regular file wins, so a folder of that name or a file
    // without the execute right is passed over.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      *path = candidate;
      return true;
    }
  }
  return false;
}

bool OsIsSystemAccount() { return geteuid() == 0; }

bool OsHasOwnDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = OsGetEnvironmentVariable(name);
    if (value && value[0]) return true;
  }
  return false;
}

// True means that the program was started, even when the wait timed out; *exitCode then still
// holds kOsStillActive.
bool OsCreateProcessEx(const char* program, const char* arguments, u32 waitSeconds, bool show, bool elevate,
                       bool fullScreen, u32* processId, u32* exitCode) {
  (void)show;
  (void)fullScreen;
  if (processId) *processId = 0;
  if (exitCode) *exitCode = kOsStillActive;
  TraceCommand("Create", arguments);
  if (!ContextGet()) return false;
  const size_t programLength = program ? std::strlen(program) : 0;
  const size_t argumentsLength = arguments ? std::strlen(arguments) : 0;
  // Up to one character counts as empty, so at least one of the two texts must be longer. The
  // program may be missing when the arguments name it.
  if (programLength <= 1 && argumentsLength <= 1) {
    OsSetLastError(kErrorInvalidParameter);
    return false;
  }
  // There is no step that raises rights: a process of uid 0 passes its own on to the child, and
  // other accounts get an error.
  if (elevate && !OsIsSystemAccount()) {
    TraceMessage("OS - Elevated start of '%s' needs the system account", program ? program : "");
    OsSetLastError(kErrorElevationRequired);
    return false;
  }
  // Children that ended since the last start are collected here, so that they do not pile up as
  // zombies.
  ReapReleased();
  std::string path;
  ArgVector argv;
  if (!PrepareStart(program, arguments, &path, &argv)) {
    TraceMessage("OS - Program '%s' not found", program ? program : "");
    return false;
  }
  int error = 0;
  const pid_t pid = Spawn(path, argv, &error);
  if (pid < 0) {
    OsSetLastError(WinErrorOf(error));
    TraceMessage("OS - Create process '%s' failed %s", path.c_str(), OsGetLastErrorText());
    return false;
  }
  FinishStart(pid, waitSeconds, processId, exitCode);
  return true;
}

bool OsCreateProcess(const char* program, const char* arguments, u32 waitSeconds, bool show, bool elevate,
                     bool fullScreen, u32* processId) {
  return OsCreateProcessEx(program, arguments, waitSeconds, show, elevate, fullScreen, processId, nullptr);
}

// Created by OsStartPipeProcess and deleted by OsEndPipeProcess, which closes both descriptors.
// The pid also has an entry in the child table.
struct OsPipeProcess {
  pid_t pid = -1;
  int input = -1;   // the child's standard input, written here
  int output = -1;  // the child's standard output, read here
  std::string pending;  // read, not yet handed out as a line
};

OsPipeProcess* OsStartPipeProcess(const char* program, const char* arguments) {
  TraceCommand("Create piped", arguments);
  if (!program || !program[0]) return nullptr;
  ReapReleased();
  std::string path;
  ArgVector argv;
  if (!PrepareStart(program, arguments ? arguments : "", &path, &argv)) {
    TraceMessage("OS - Program '%s' not found", program);
    return nullptr;
  }
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the parent's ends out of this child and of others started meanwhile; a copy
  // left there would hold the pipe open after this process has closed its end.
  if (pipe2(toChild, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return nullptr;
  }
  int error = 0;
  const pid_t pid = Spawn(path, argv, &error, toChild[0], fromChild[1]);
  // The child has its own copies now. If the parent kept fromChild[1] open, reading would not see
  // end of file when the program ends.
  close(toChild[0]);
  close(fromChild[1]);
  if (pid < 0) {
    close(toChild[1]);
    close(fromChild[0]);
    OsSetLastError(WinErrorOf(error));
    TraceMessage("OS - Create process '%s' failed %s", path.c_str(), OsGetLastErrorText());
    return nullptr;
  }
  AddChild(pid);
  OsPipeProcess* process = new (std::nothrow) OsPipeProcess;
  if (!process) {
    close(toChild[1]);
    close(fromChild[0]);
    // Without the record nobody could end the child later, so it is killed and left to
    // ReapReleased.
    kill(pid, SIGKILL);
    ReleaseChild(pid);
    return nullptr;
  }
  process->pid = pid;
  process->input = toChild[1];
  process->output = fromChild[0];
  return process;
}

bool OsPipeWrite(OsPipeProcess* process, const char* data, u32 length) {
  if (!process || process->input < 0 || (!data && length)) return false;
  // A program that went away gives EPIPE, not the signal: it is held off
  // on this thread and a pending one taken back.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  bool written = true;
  while (length) {
    const ssize_t n = write(process->input, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    data += n;
    length -= static_cast<u32>(n);
  }
  if (!written) {
    timespec none{0, 0};
    // A zero timeout takes a pending SIGPIPE without waiting; it has to be gone before the old
    // mask returns, or it would be delivered then.
    while (sigtimedwait(&block, nullptr, &none) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

// The deadline covers the whole line, however many reads it takes. Up to maxLength characters fit,
// not counting the line feed, and what follows the line feed stays in pending for the next call.
// Text that ends without a line feed is not returned.
bool OsPipeReadLine(OsPipeProcess* process, u32 timeoutMs, u32 maxLength, std::string* line) {
  if (!process || !line || process->output < 0) return false;
  line->clear();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t newline = process->pending.find('\n');
    if (newline != std::string::npos) {
      if (newline > maxLength) return false;
      line->assign(process->pending, 0, newline);
      std::fill(process->pending.begin(), process->pending.begin() + static_cast<long>(newline) + 1, '\0');
      process->pending.erase(0, newline + 1);
      return true;
    }
    if (process->pending.size() > maxLength) return false;
    const Clock::time_point now = Clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    pollfd p{process->output, POLLIN, 0};
    // duration_cast rounds down, so 0.4 ms left would give 0 and make the loop spin; adding 1
    // prevents that. The cap of 1000 keeps the value within int, and the loop goes on until the
    // deadline.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = read(process->output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    process->pending.append(buffer, static_cast<size_t>(n));
    std::fill(buffer, buffer + sizeof buffer, '\0');
  }
}

// Closing the input gives the program end of file on its standard input, which lets it end by
// itself within the seconds. SIGKILL follows if it does not, with up to one more second to collect
// it. The record must not be used afterwards.
void OsEndPipeProcess(OsPipeProcess* process, u32 seconds) {
  if (!process) return;
  if (process->input >= 0) close(process->input);
  if (process->output >= 0) close(process->output);
  std::fill(process->pending.begin(), process->pending.end(), '\0');
  if (!OsWaitForProcess(static_cast<u32>(process->pid), seconds)) {
    kill(process->pid, SIGKILL);
    OsWaitForProcess(static_cast<u32>(process->pid), 1);
  }
  ReleaseChild(process->pid);
  delete process;
}

bool OsGetTerminalName(char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  for (int fd : {0, 1, 2}) {
    char name[256];
    // Input is tried first, then output and error, so a redirected input does not hide the
    // terminal.
    if (isatty(fd) && ttyname_r(fd, name, sizeof name) == 0 && std::strlen(name) < size) {
      std::strcpy(buffer, name);
      return true;
    }
  }
  return false;
}

bool OsRunProgram(const char* program, const char* arguments, u32 waitSeconds) {
  return OsCreateProcess(program, arguments, waitSeconds, false, false, false, nullptr);
}

bool OsCreateUserProcessEx(const char* sessionDesktop, const char* program, const char* arguments,
                           u32 waitSeconds, bool fullScreen, u32* processId, u32* exitCode) {
  if (processId) *processId = 0;
  if (exitCode) *exitCode = kOsStillActive;
  TraceCommand("Create user", arguments);
  if (!ContextGet() || !program || !program[0]) return false;
  if (!OsIsSystemAccount()) {
    // Another account can only ask the desktop shell, which has no
    // stand-in yet.
    RecordShellRequest("create-user", program, arguments ? arguments : "");
    TraceMessage("OS - Create user process '%s' '%s' from explorer not available", program,
                 arguments ? arguments : "");
    OsSetLastError(kErrorNotSupported);
    return false;
  }
  std::string winStation;
  std::string desktop = "Default";
  if (sessionDesktop && sessionDesktop[0]) {
    winStation = sessionDesktop;
    // "S1\Winlogon" is split into session "S1" and desktop "Winlogon"; without a backslash the
    // desktop stays "Default". The desktop name is used for the trace message alone.
    const size_t slash = winStation.find('\\');
    if (slash != std::string::npos) {
      desktop = winStation.substr(slash + 1);
      winStation.resize(slash);
    }
  } else if (OsWinStationSource source = g_winStationSource.load(std::memory_order_acquire)) {
    if (char* own = source()) {
      winStation = own;
      std::free(own);
    }
  }
  if (fullScreen) desktop = ContextGetKey();
  TraceMessage("OS - Create user process '%s' '%s'", winStation.c_str(), desktop.c_str());
  u32 session = 0;
  // An empty name, when neither the caller nor the source gave one, stands for the one session of
  // the profile.
  if (!OsFindSession(winStation.c_str(), &session)) return false;
  Account account;
  if (!SessionAccount(winStation.c_str(), &account)) {
    TraceMessage("OS - Query user token failed %s", OsGetLastErrorText());
    return false;
  }
  ArgVector env = UserEnvironment(account);
  TraceMessage("OS - Create environment block success");
  std::string path;
  ArgVector argv;
  if (!PrepareStart(program, arguments, &path, &argv)) {
    TraceMessage("OS - Create user process failed %s", OsGetLastErrorText());
    return false;
  }
  int error = 0;
  const pid_t pid = SpawnAsUser(account, path, argv, env, &error);
  if (pid < 0) {
    OsSetLastError(WinErrorOf(error));
    TraceMessage("OS - Create user process failed %s", OsGetLastErrorText());
    return false;
  }
  TraceMessage("OS - Create user process success (%u)", static_cast<u32>(pid));
  FinishStart(pid, waitSeconds, processId, exitCode);
  return true;
}

void OsSetWinStationSource(OsWinStationSource source) { g_winStationSource.store(source, std::memory_order_release); }

// The text belongs to the caller, who releases it with free; null without a source.
char* OsGetWinStationName() {
  OsWinStationSource source = g_winStationSource.load(std::memory_order_acquire);
  return source ? source() : nullptr;
}

bool OsCreateUserProcess(const char* sessionDesktop, const char* program, const char* arguments,
                         u32 waitSeconds, bool fullScreen, u32* processId) {
  return OsCreateUserProcessEx(sessionDesktop, program, arguments, waitSeconds, fullScreen, processId,
                               nullptr);
}

// Returns false in every case: a valid request is expanded, split, recorded and refused with the
// not-supported code.
bool OsShellOpen(const char* target, bool wait, bool show) {
  (void)wait;
  (void)show;
  if (!ContextGet() || !target || !target[0]) return false;
  std::string text(target);
  text.resize(text.size() + 260, '\0');
  if (!HelperExpandPath(text.data(), static_cast<u32>(text.size()))) return false;
  text.resize(std::strlen(text.c_str()));
  std::string file = text;
  std::string arguments;
  // A target of "/opt/a b" in quotes followed by -x is split into the file /opt/a b and the
  // arguments -x. Without this pattern the target is recorded whole as the file, its quotes
  // included.
  const size_t split = text.find("\" ");
  if (text[0] == '"' && split != std::string::npos) {
    file = text.substr(1, split - 1);
    arguments = text.substr(split + 2);
  }
  RecordShellRequest("open", file, arguments);
  TraceMessage("OS - Shell open '%s' '%s' not available", file.c_str(), arguments.c_str());
  OsSetLastError(kErrorNotSupported);
  return false;
}

// ---- sessions ----

bool OsFindSession(const char* winStation, u32* sessionId) {
  if (sessionId) *sessionId = 0;
  if (!ContextGet()) return false;
  std::string name;
  if (!ProfileWinStation(&name)) return false;
  // Null and an empty name match the one session there is; a given name has to agree exactly,
  // letter case included.
  const bool named = winStation && winStation[0];
  const bool found = !named || name == winStation;
  TraceMessage("OS - Found '%s' state '%s' (%u)", name.c_str(), "Active", kSessionActive);
  if (!found) {
    TraceMessage("OS - Desktop '%s' not found", winStation);
    OsSetLastError(kErrorNoSuchLogonSession);
    return false;
  }
  if (sessionId) *sessionId = kProfileSessionId;
  return true;
}

bool OsGetSessionUser(const char* winStation, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  u32 session = 0;
  if (!OsFindSession(winStation, &session)) return false;
  std::string user;
  const char* variable = OsGetEnvironmentVariable(kSessionUserVariable);
  if (variable && variable[0]) {
    user = variable;
  } else if (!ProfileSessionUser(&user)) {
    OsSetLastError(kErrorNoToken);
    return false;
  }
  return PutText(user, buffer, size);
}

bool OsGetUserSidText(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!buffer || !size) return false;
  char user[256] = {};
  // The system account serves the user of the session, as a service does.
  const bool named =
      geteuid() == 0 ? OsGetSessionUser(nullptr, user, sizeof user) : OsGetUserName(user, sizeof user);
  u32 length = size;
  return named && user[0] && OsGetAccountSid(user, reinterpret_cast<u8*>(buffer), &length, true);
}

// The callback runs on this thread with the effective ids and groups of the session's user. Work
// that it gives to a thread already running is done with that thread's own rights.
bool OsRunAsSessionUser(const char* winStation, void* context, void (*callback)(void* context)) {
  if (!ContextGet() || !callback) return false;
  Account account;
  if (!SessionAccount(winStation, &account)) return false;
  const uid_t euid = geteuid();
  if (euid == account.uid) {
    callback(context);
    return true;
  }
  if (euid != 0) {
    OsSetLastError(kErrorAccessDenied);
    return false;
  }
  // Credentials are per thread for the kernel: the raw calls change this
  // thread only, and the saved uid 0 lets it come back.
  const gid_t egid = getegid();
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0) return false;
  // Groups and group id change while the effective uid is still 0; after SeteuidThread the right
  // to do so is lost. A failure undoes the steps before it in reverse.
  if (!SetGroupsThread(account.groups)) return false;
  if (!SetegidThread(account.gid)) {
    SetGroupsThread(groups);
    return false;
  }
  if (!SeteuidThread(account.uid)) {
    SetegidThread(egid);
    SetGroupsThread(groups);
    return false;
  }
  // An exception must not leave before the rights are restored; it ends here and the function
  // still returns true.
  try {
    callback(context);
  } catch (...) {
  }
  // The uid comes first this time, because restoring the group id and the groups needs uid 0
  // again.
  const bool back = SeteuidThread(0) && SetegidThread(egid) && SetGroupsThread(groups);
  if (!back) {
    TraceMessage("OS - Revert to self failed");
    std::abort();  // never go on with another user's rights
  }
  return true;
}

// ---- processes ----

void OsEnumProcesses(void* context, OsProcessCallback callback) {
  if (!ContextGet() || !callback) return;
  ReapReleased();
  // The numbers are collected and the directory is closed before the first callback, so a callback
  // that starts or ends processes does not disturb the listing.
  std::vector<u32> ids;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const unsigned long id = std::strtoul(entry->d_name, &end, 10);
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && *end == 0 && id <= INT_MAX) {
        ids.push_back(static_cast<u32>(id));
      }
    }
    closedir(dir);
  }
  for (u32 id : ids) {
    std::string path;
    // Kernel threads and processes whose exe link cannot be read are not reported.
    if (!ReadExe(id, &path)) continue;
    if (!callback(context, id, path.c_str())) break;
  }
}

// A text with a slash is compared with the full path alone, one without also with the file name.
// Letter case is ignored and the first match in the order of /proc wins; 0 means none.
u32 OsFindProcessId(const char* pathOrName) {
  if (!pathOrName || !pathOrName[0]) return 0;
  struct Search {
    std::string text;
    bool byName;
    u32 found;
  } search{Slashed(pathOrName), false, 0};
  search.byName = search.text.find('/') == std::string::npos;
  OsEnumProcesses(&search, [](void* object, u32 id, const char* path) {
    auto* s = static_cast<Search*>(object);
    if (StrCompareNoCase(path, s->text.c_str()) == 0 ||
        (s->byName && StrCompareNoCase(HelperGetFileName(path), s->text.c_str()) == 0)) {
      s->found = id;
      return false;
    }
    return true;
  });
  return search.found;
}

bool OsGetProcessPath(u32 processId, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet() || !buffer || !size) return false;
  if (processId == 0) return OsGetProgramPath(buffer, size);
  std::string path;
  return IsValidPid(processId) && ReadExe(processId, &path) && PutText(path, buffer, size);
}

bool OsGetProcessName(u32 processId, char* buffer, u32 size) {
  // The larger local buffer takes the whole path, so the caller's size has to fit the file name
  // alone.
  char path[kMaxPath * 4];
  if (!OsGetProcessPath(processId, path, sizeof path)) {
    if (buffer && size) buffer[0] = 0;
    return false;
  }
  return PutText(HelperGetFileName(path), buffer, size);
}

// 0 asks for the parent of this process, so IsValidPid would be too strict here. A result of 0
// means an unreadable record or a process without a parent, such as process 1.
u32 OsGetParentProcessId(u32 processId) {
  if (!ContextGet() || processId > static_cast<u32>(INT_MAX)) return 0;
  char state = 0;
  u32 parent = 0;
  return ReadStat(processId, &state, &parent) ? parent : 0;
}

bool OsIsProcessRunning(u32 processId) {
  if (!ContextGet() || !IsValidPid(processId)) return false;
  ReapReleased();
  return IsAlive(processId);
}

bool OsIsProcessOfCurrentUser(u32 processId) {
  if (!ContextGet() || !IsValidPid(processId)) return false;
  const std::string path = "/proc/" + std::to_string(processId) + "/status";
  FILE* status = std::fopen(path.c_str(), "re");
  if (!status) return false;
  char line[256];
  bool mine = false;
  while (std::fgets(line, sizeof line, status)) {
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
      // Both ids must match, so a set-uid program that this user started under another account
      // does not count.
      mine = real == geteuid() && effective == geteuid();
      break;
    }
  }
  std::fclose(status);
  return mine;
}

bool OsTerminateProcess(u32 processId) {
  if (!ContextGet() || !IsValidPid(processId)) return false;  // never a group or every process
  bool done = kill(static_cast<pid_t>(processId), SIGKILL) == 0;
  if (done) {
    // The signal is delivered at once, the exit takes a moment: callers ask
    // right after whether the process still runs.
    for (u32 n = 0; n < 200 && IsAlive(processId); ++n) OsSleep(1);
  } else {
    // kill also fails when the process is already gone, which counts as success; a living process
    // of another user stays a failure.
    done = !IsAlive(processId);
  }
  TraceMessage("Helper - Terminate process %u %s", processId, done ? "OK" : "FAILED");
  return done;
}

// True when at least one of the two figures could be read; the other one stays 0.
bool OsGetProcessUsage(u32 processId, u32* handleCount, u32* memoryMb) {
  if (handleCount) *handleCount = 0;
  if (memoryMb) *memoryMb = 0;
  if (!ContextGet() || processId > static_cast<u32>(INT_MAX)) return false;
  bool read = false;
  if (DIR* dir = opendir(ProcFile(processId, "fd").c_str())) {
    u32 n = 0;
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
    if (processId == 0 && n > 0) --n;  // the descriptor of this listing
    if (handleCount) *handleCount = n;
    read = true;
  }
  std::string status;
  if (ReadTextFile(ProcFile(processId, "status"), &status)) {
    const size_t at = status.find("VmRSS:");
    if (at != std::string::npos) {
      // The kernel's figure is in kB, and the 524288 added below rounds to the nearest MB: 1536 kB
      // gives 1572864 + 524288 = 2097152 bytes, which is 2 MB, while 1535 kB gives 1.
      const u64 bytes = std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024u;
      if (memoryMb) *memoryMb = static_cast<u32>((bytes + 524288u) >> 20);
      read = true;
    }
  }
  return read;
}

bool OsWaitForProcess(u32 processId, u32 seconds, u32* exitCode) {
  if (exitCode) *exitCode = kOsStillActive;
  if (!ContextGet() || !IsValidPid(processId)) return false;
  // With 1 second the remainder goes 1000, 701, 402, 103, which makes four looks and three pauses;
  // a remainder of 299 or less is not waited for. With 0 seconds the process is looked at once.
  u64 remaining = static_cast<u64>(seconds) * 1000u;
  for (;;) {
    int status = 0;
    const int state = PollChild(static_cast<pid_t>(processId), &status);
    if (state == 1 || (state < 0 && !IsAlive(processId))) {
      // The exit code is known for children in the table alone; for others /proc tells that they
      // ended, and the code is given as 0.
      if (exitCode) *exitCode = state == 1 ? ExitCodeOf(status) : 0;
      return true;
    }
    if (remaining <= kWaitStepMs) return false;
    WaitStep(processId, kWaitStepMs);
    remaining -= kWaitStepMs;
  }
}
