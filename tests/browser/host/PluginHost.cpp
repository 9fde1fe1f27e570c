/* A host program as embedders write one: it loads the module with dlopen,
   finds the P_ exports with dlsym and drives the plug-in object through
   them. Written in plain C style; only the C interface of the module is
   used.

   Usage: vemox_test_plugin_host LIBRARY CONFIG CASES TRACE
   Runs the table of cases (see tests/browser/plugin-cases.txt), writes the
   module's trace lines to TRACE and prints every case that differed; exits
   0 when none did. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The host resolves the exports of the module by name and first calls some without a handle, then
// checks how the function list treats its size field. After that it reads the table line by line:
// a "session" line replaces the current handle, and the verbs that follow work on that handle
// until the next one. Differences are counted in g_failures and do not stop the run, except when a
// session cannot be created. Exit code 1 means differences, 2 that the run could not be set up.
typedef void (*TraceOut)(const char* text, uint32_t length);
typedef void* (*InitializeFn)(const char*, const char*, const char*, TraceOut);
typedef void (*FinalizeFn)(void*);
typedef void (*SetPropertyFn)(void*, const char*, const char*);
typedef const char* (*GetPropertyFn)(void*, const char*);
typedef const char* (*EnumPropertyFn)(void*, const char*, const char*);
typedef uint32_t (*InvokeFn)(void*, const char*);
typedef uint32_t (*AddExternalSlotFn)(void*, const void*, uint32_t*, uint32_t*);

// size holds the caller's room on input and the filled length on output. With 8-byte pointers the
// six functions start at offset 8 and end at 8 + 6 * 8 = 56; room brings the record to 96 bytes.
struct FunctionList {
  uint32_t size;
  uint32_t padding;
  InitializeFn initialize;
  FinalizeFn finalize;
  SetPropertyFn setProperty;
  GetPropertyFn getProperty;
  EnumPropertyFn enumProperty;
  InvokeFn invoke;
  char room[40];
};
typedef int (*GetFunctionListFn)(struct FunctionList*);

static FILE* g_trace;
static int g_failures;

// Handed to P_Initialize as the callback. The length decides how much is written, not a
// terminator, and the flush puts each line in the file even if the module crashes later.
static void Trace(const char* text, uint32_t length) {
  if (g_trace) {
    fwrite(text, 1, length, g_trace);
    fflush(g_trace);
  }
}

static void Fail(int line, const char* what, const char* got, const char* expected) {
  printf("line %d: %s gave '%s', expected '%s'\n", line, what, got, expected);
  ++g_failures;
}

/* "-" is the empty text; \xHH a byte. In place. */
static char* Unescape(char* text) {
  // Writing in place works because out never passes in: four characters of an escape become one
  // byte. "a\x20b" shrinks from six characters to "a b", which is how a name gets a blank although
  // blanks separate fields. An escape cut off by the end of the text is copied as it stands.
  char* out = text;
  const char* in = text;
  if (strcmp(text, "-") == 0) {
    text[0] = 0;
    return text;
  }
  while (*in) {
    if (in[0] == '\\' && in[1] == 'x' && in[2] && in[3]) {
      char hex[3] = {in[2], in[3], 0};
      *out++ = (char)strtoul(hex, NULL, 16);
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
  return text;
}

// Cuts the line in place and moves *at behind the field. From "get Version 1 2" two calls yield
// "get" and "Version" and leave "1 2", so the last value may hold blanks. At the end of the line
// it returns NULL and *at stays on the terminator.
static char* NextField(char** at) {
  char* start = *at;
  char* blank;
  if (!start || !*start) return NULL;
  blank = strchr(start, ' ');
  if (blank) {
    *blank = 0;
    *at = blank + 1;
  } else {
    *at = start + strlen(start);
  }
  return start;
}

int main(int argc, char** argv) {
  void* library;
  InitializeFn initialize;
  FinalizeFn finalize;
  SetPropertyFn setProperty;
  GetPropertyFn getProperty;
  EnumPropertyFn enumProperty;
  InvokeFn invoke;
  GetFunctionListFn getFunctionList;
  AddExternalSlotFn addExternalSlot;
  struct FunctionList list;
  FILE* cases;
  char* line = NULL;
  size_t capacity = 0;
  int number = 0;
  void* handle = NULL;
  if (argc != 5) {
    fprintf(stderr, "usage: %s LIBRARY CONFIG CASES TRACE\n", argv[0]);
    return 2;
  }
  // RTLD_NOW binds the symbols at once, so an unresolved one shows up here and not in the middle
  // of a case.
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  initialize = (InitializeFn)dlsym(library, "P_Initialize");
  finalize = (FinalizeFn)dlsym(library, "P_Finalize");
  setProperty = (SetPropertyFn)dlsym(library, "P_SetProperty");
  getProperty = (GetPropertyFn)dlsym(library, "P_GetProperty");
  enumProperty = (EnumPropertyFn)dlsym(library, "P_EnumProperty");
  invoke = (InvokeFn)dlsym(library, "P_Invoke");
  getFunctionList = (GetFunctionListFn)dlsym(library, "P_GetFunctionList");
  addExternalSlot = (AddExternalSlotFn)dlsym(library, "P_AddExternalSlot");
  if (!initialize || !finalize || !setProperty || !getProperty || !enumProperty || !invoke || !getFunctionList ||
      !addExternalSlot) {
    fprintf(stderr, "an export is missing\n");
    return 2;
  }
  // If the file cannot be opened, g_trace stays null and Trace drops its lines; the cases still
  // run.
  g_trace = fopen(argv[4], "w");

  /* Before any handle: the refusals. */
  if (invoke(NULL, "Sign") != 1) Fail(0, "P_Invoke(null)", "not 1", "1");
  if (addExternalSlot(NULL, NULL, NULL, NULL) != 6) Fail(0, "P_AddExternalSlot(null)", "not 6", "6");
  if (getProperty(NULL, "Version") != NULL) Fail(0, "P_GetProperty(null)", "a text", "null");

  /* The function list: too small a record stays as it is. */
  memset(&list, 0, sizeof list);
  // One byte less than the 56 that the functions need.
  list.size = 55;
  if (getFunctionList(&list) || list.size != 55 || list.invoke) Fail(0, "P_GetFunctionList(55)", "filled", "false");
  // The full size of the record; the module must answer with the 56 bytes it filled, not with the
  // room offered.
  list.size = 96;
  if (!getFunctionList(&list) || list.size != 56 || !list.initialize || !list.finalize || !list.setProperty ||
      !list.getProperty || !list.enumProperty || !list.invoke)
    Fail(0, "P_GetFunctionList(96)", "not filled", "56 and the bodies");
  /* The bodies of the list serve as the exports do. */
  if (list.invoke && list.invoke(NULL, "Sign") != 1) Fail(0, "the list's invoke(null)", "not 1", "1");

  cases = fopen(argv[3], "r");
  if (!cases) {
    fprintf(stderr, "cannot open %s\n", argv[3]);
    return 2;
  }
  while (getline(&line, &capacity, cases) >= 0) {
    char* at = line;
    char* verb;
    char* name;
    size_t n = strlen(line);
    // Counted before comments and blank lines are skipped, so reported numbers match the table
    // file.
    ++number;
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (line[0] == '#' || line[0] == 0) continue;
    verb = NextField(&at);
    name = NextField(&at);
    if (!verb || !name) continue;
    if (strcmp(verb, "session") == 0) {
      // The old session ends before the new one begins, so there is one live handle at most.
      if (handle) finalize(handle);
      handle = initialize(NULL, argv[2], NULL, Trace);
      if (!handle) {
        Fail(number, "P_Initialize", "null", "a handle");
        break;
      }
      if (strcmp(name, "-") != 0) setProperty(handle, "Server", Unescape(name));
    } else if (strcmp(verb, "set") == 0) {
      setProperty(handle, Unescape(name), Unescape(at));
    } else if (strcmp(verb, "get") == 0 || strcmp(verb, "wait") == 0) {
      // Unescaping changes the line itself and must happen once per field; the polling below
      // therefore uses name as it already is.
      char* expected = Unescape(at);
      const char* got = getProperty(handle, Unescape(name));
      if (strcmp(verb, "wait") == 0) {
        // Polls every 20 ms for up to about 20 seconds, for values that change in the background.
        // A null answer ends the wait at once and counts as a difference.
        time_t end = time(NULL) + 20;
        while (got && strcmp(got, expected) != 0 && time(NULL) < end) {
          struct timespec pause = {0, 20 * 1000 * 1000};
          nanosleep(&pause, NULL);
          got = getProperty(handle, name);
        }
      }
      if (!got || strcmp(got, expected) != 0) Fail(number, name, got ? got : "(null)", expected);
    } else if (strcmp(verb, "enum") == 0) {
      // This verb has one more field, the index, before the expected text; a missing index is
      // passed as "".
      char* index = NextField(&at);
      char* expected = Unescape(at);
      const char* got = enumProperty(handle, Unescape(name), index ? Unescape(index) : "");
      if (!got || strcmp(got, expected) != 0) Fail(number, name, got ? got : "(null)", expected);
    } else if (strcmp(verb, "invoke") == 0) {
      char got[16];
      char* expected = Unescape(at);
      // The result is compared as decimal text; a 32-bit value has ten digits at most, so 16
      // characters are enough.
      snprintf(got, sizeof got, "%u", invoke(handle, Unescape(name)));
      if (strcmp(got, expected) != 0) Fail(number, name, got, expected);
    }
  }
  free(line);
  fclose(cases);
  // Finalizing comes before the trace file is closed, because the module may still write lines
  // while it shuts down.
  if (handle) finalize(handle);
  if (g_trace) fclose(g_trace);
  g_trace = NULL;
  return g_failures == 0 ? 0 : 1;
}
