/*
 * Bridges Java and the plug-in interface in both directions. Calls from Java arrive in the
 * exported natives, which turn Java strings into C text and pass them on together with the shared
 * handle. Calls from the library arrive in callbacks on whatever thread it uses: they fetch that
 * thread's environment, look up a static Java method by name and copy its answer into the caller's
 * buffer. JNI_OnLoad has to store the virtual machine before a callback can reach Java from a new
 * thread, and a load has to create the handle before properties, invocations or readers work.
 */
#include "browser/JniInterface.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "browser/PluginExports.h"
#include "cards/ReaderExtern.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"

// The virtual machine finds natives by their plain symbol names, so they need C linkage and must
// stay visible in the shared library.
#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr u32 kOptionLimit = 255;
// Stands when the reader object has no getMaxTransmit, or when that method throws or gives zero or
// less.
constexpr u32 kDefaultMaxTransmit = 255;
// The same values are used to register a generator and to choose the Java method when it is called
// back; JniGeneratorMethodName maps them in both places.
constexpr u32 kKindRandom = 0xFFFFFFFF;
constexpr u32 kKindRsa = 0;
constexpr u32 kKindEc = 0x1040;
// Two byte arrays and an int in, a byte array out. The lookup at registration and the later call
// share this text, so a method that passed the first also fits the second.
constexpr char kGeneratorSignature[] = "([B[BI)[B";
constexpr int kJvmAttachAsDaemon = 7;

// The face's calls: loads, releases, property and reader calls run one at
// a time. The reader table has a lock of its own that is never held across
// a call, since the library's threads take it in the release callback.
std::recursive_mutex g_lock;
std::mutex g_tableLock;
// Null until JNI_OnLoad ran; JniGetEnv then answers null and the callbacks fail without touching
// Java.
JavaVM* g_vm = nullptr;
void* g_handle = nullptr;
// Loads not yet matched by a release; the handle is finalized when this reaches zero.
u32 g_loads = 0;
// A null entry is free. Entries are read and changed under g_tableLock.
JniReaderRecord* g_readers[kJniReaderCount] = {};
// 0 undecided, 1 Java trace on, 2 off.
std::atomic<u8> g_traceState{0};

// The calling thread's environment; library threads are attached as
// daemons, so they never keep the virtual machine from ending.
JNIEnv* JniGetEnv() {
  JavaVM* vm = g_vm;
  if (!vm) return nullptr;
  JNIEnv* env = nullptr;
  using GetEnv = jint (*)(JavaVM*, void**, jint);
  using Attach = jint (*)(JavaVM*, void**, void*);
  // A thread the virtual machine already knows gets its environment here and is not attached
  // again.
  if (reinterpret_cast<GetEnv>(vm->functions[kJvmGetEnv])(vm, reinterpret_cast<void**>(&env), kJniVersion12) ==
          kJniOk &&
      env)
    return env;
  env = nullptr;
  // A library thread comes here on its first callback. It stays attached, so its later callbacks
  // succeed with the query above.
  if (reinterpret_cast<Attach>(vm->functions[kJvmAttachAsDaemon])(vm, reinterpret_cast<void**>(&env), nullptr) !=
      kJniOk)
    return nullptr;
  return env;
}

// A Java exception must not leak into the library or stay pending on a
// library thread: it counts as a failed call.
bool Threw(CJniEnv& env) {
  if (!env.ExceptionCheck()) return false;
  // Few environment functions may be called while an exception is pending, so it is cleared before
  // the caller goes on, even just to delete references.
  env.ExceptionClear();
  return true;
}

// The class is a local reference that the caller deletes, also when the method is null.
struct StaticMethod {
  jclass type = nullptr;
  jmethodID method = nullptr;
};

StaticMethod JniFindStaticMethod(CJniEnv& env, const char* name, const char* signature) {
  StaticMethod found;
  found.type = env.FindClass(kJniClassName);
  if (found.type && !Threw(env)) found.method = env.GetStaticMethodID(found.type, name, signature);
  // A missing class leaves the lookup above skipped, and a missing method leaves an exception
  // pending; both end here with the exception cleared and a null method.
  if (Threw(env) || !found.method) {
    TraceMessage("JNI - Method '%s' with signature '%s' not found", name, signature);
    found.method = nullptr;
  }
  return found;
}

// A new byte array of the bytes, null for none; *failed when it could not
// be made.
jbyteArray NewBytes(CJniEnv& env, const u8* data, u32 length, bool* failed) {
  if (!data || length == 0) return nullptr;
  jbyteArray array = env.NewByteArray(static_cast<jsize>(length));
  // The flag is only raised, never cleared, so a caller can make several arrays with one flag and
  // test it once, as JniGeneratorCallback does.
  if (!array || Threw(env)) {
    *failed = true;
    return nullptr;
  }
  env.SetByteArrayRegion(array, 0, static_cast<jsize>(length), data);
  return array;
}

// Copies a Java byte array into the caller's buffer: the length written is
// the array's; too small gives the given code with the length as the
// protector and storage callbacks report it.
u32 CopyOut(CJniEnv& env, jbyteArray array, u8* output, u32* outputLength, u32 tooSmall, bool reportNeeded) {
  const jsize length = env.GetArrayLength(array);
  if (length < 0) return kJniFailed;
  const u32 size = static_cast<u32>(length);
  if (!outputLength) return kJniFailed;
  // With 16 bytes in the array and room for 8, nothing is copied and the given code is returned,
  // with 16 as the length if the caller wants it reported. A null output takes the same way unless
  // the array is empty, which makes it a size query.
  if (size > *outputLength || (!output && size > 0)) {
    if (reportNeeded) *outputLength = size;
    return tooSmall;
  }
  if (size) env.GetByteArrayRegion(array, 0, length, output);
  *outputLength = size;
  return kJniOkCode;
}

// These names serve twice: as keys in the options text and as names of the static Java methods. An
// unknown kind gives null, which the generator callback turns into a failure.
const char* JniGeneratorMethodName(u32 kind) {
  switch (kind) {
    case kKindRandom:
      return "generateRandom";
    case kKindRsa:
      return "generateKeyRSA";
    case kKindEc:
      return "generateKeyEC";
    default:
      return nullptr;
  }
}

// A bytes-in, bytes-out static method: arguments are made by the caller.
u32 CallBytes(const char* name, const char* signature, const jvalue* args, u8* output, u32* outputLength,
              u32 tooSmall, bool reportNeeded, jobject* locals, int localCount) {
  // The caller has already fetched an environment on this thread; asking again gives the same one,
  // so the local references in the arguments stay valid.
  JNIEnv* raw = JniGetEnv();
  if (!raw) return kJniFailed;
  CJniEnv env(raw);
  u32 code = kJniFailed;
  const StaticMethod found = JniFindStaticMethod(env, name, signature);
  if (found.method) {
    jobject result = env.CallStaticObjectMethod(found.type, found.method, args);
    // An exception and a null answer both count as a device error, while a method that was not
    // found keeps kJniFailed.
    if (Threw(env) || !result) {
      code = kJniDeviceError;
    } else {
      code = CopyOut(env, result, output, outputLength, tooSmall, reportNeeded);
    }
    env.DeleteLocalRef(result);
  }
  env.DeleteLocalRef(found.type);
  // The argument references are given up here whatever the outcome. A library thread has no Java
  // frame whose return would free them, so they would pile up over repeated calls.
  for (int i = 0; i < localCount; ++i) env.DeleteLocalRef(locals[i]);
  return code;
}

// Both directions differ only in the Java method's name. The Java method runs in full on each
// call, also when its answer then turns out too long and only the needed length is reported.
u32 Protector(const char* name, const u8* input, u32 length, u8* output, u32* outputLength) {
  JNIEnv* raw = JniGetEnv();
  if (!raw) return kJniFailed;
  CJniEnv env(raw);
  bool failed = false;
  jvalue args[1];
  args[0].l = NewBytes(env, input, length, &failed);
  if (failed) return kJniHostMemory;
  return CallBytes(name, "([B)[B", args, output, outputLength, kJniBufferTooSmall, true, &args[0].l, 1);
}

// The text behind "key," up to "|" or the end, at most 255 characters.
bool JniGetOption(const std::string& options, const char* key, std::string* value) {
  // The comma belongs to the search, so a key without a value is not found. With
  // "trace-path,/tmp/a|storage" the needle is 11 characters long, the value starts at 11, the bar
  // is at 17 and the result is "/tmp/a".
  const std::string needle = std::string(key) + ",";
  const size_t at = options.find(needle);
  if (at == std::string::npos) return false;
  const size_t start = at + needle.size();
  const size_t end = options.find('|', start);
  *value = options.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (value->size() > kOptionLimit) value->resize(kOptionLimit);
  return true;
}

void JniApplyTraceOptions(const char* options) {
  const std::string text = options ? options : "";
  std::string path;
  // A path wins over the callback: the function returns before the callback is set or the trace
  // state is decided.
  if (JniGetOption(text, "trace-path", &path)) {
    TraceSetPath(path.c_str());
    return;
  }
  // Only an undecided state is changed, so applying the options a second time during a load keeps
  // the first decision.
  if (g_traceState == 0) g_traceState = text.find("trace-callback") != std::string::npos ? 1 : 2;
  TraceSetCallback(JniTraceCallback);
}

void JniRegisterExternals(const char* options) {
  // The options must not be null here; the load checks that before it calls.
  const std::string text = options;
  JNIEnv* raw = JniGetEnv();
  if (raw) {
    CJniEnv env(raw);
    for (u32 kind : {kKindRandom, kKindRsa, kKindEc}) {
      const char* name = JniGeneratorMethodName(kind);
      std::string value;
      // A generator is registered only if the options name it with a value and the Java class has
      // the method. Otherwise this kind is skipped and the others are still tried.
      if (!JniGetOption(text, name, &value)) continue;
      const StaticMethod found = JniFindStaticMethod(env, name, kGeneratorSignature);
      // The class reference can go before the method is tested, since a method id is not a
      // reference and is only compared with null here.
      env.DeleteLocalRef(found.type);
      if (!found.method) continue;
      PluginAddExternalGenerator(g_handle, kind, value.c_str(), reinterpret_cast<PluginExternalCallback>(
                                                                    &JniGeneratorCallback));
    }
  }
  // The bare word is enough here, and the Java methods are not looked up. If one is missing, that
  // shows only when the library calls it, as kJniFailed. The same holds for the storage below.
  if (text.find("protector") != std::string::npos) {
    PluginAddExternalProtector(g_handle, reinterpret_cast<PluginExternalCallback>(&JniProtectorEncrypt),
                               reinterpret_cast<PluginExternalCallback>(&JniProtectorDecrypt));
  }
  if (text.find("storage") != std::string::npos) {
    PluginAddExternalStorage(g_handle, reinterpret_cast<PluginExternalCallback>(&JniStorageRead),
                             reinterpret_cast<PluginExternalCallback>(&JniStorageWrite));
  }
}

// ---- readers -------------------------------------------------------------------

StaticMethod ReaderMethod(CJniEnv& env, const char* name, const char* signature) {
  return JniFindStaticMethod(env, name, signature);
}

// The instance method's text, cut to the buffer; false when it cannot be
// called or answers null.
bool ReaderText(CJniEnv& env, jobject reader, jclass type, const char* name, char* buffer, u32 size) {
  // Looked up on the object's own class, so a reader may be of any class that has these methods.
  jmethodID method = env.GetMethodID(type, name, "()Ljava/lang/String;");
  if (Threw(env) || !method) return false;
  jobject text = env.CallObjectMethod(reader, method, nullptr);
  if (Threw(env) || !text) return false;
  const char* chars = env.GetStringUTFChars(text);
  if (chars && buffer && size) StrCopyN(buffer, chars, size - 1);
  if (chars) env.ReleaseStringUTFChars(text, chars);
  env.DeleteLocalRef(text);
  // True means the text could be read, even if there was no buffer to put it in; an empty text
  // also counts as read.
  return chars != nullptr;
}

// Zero stands for a missing method, an exception and a real zero alike, and JniReaderGetInfo keeps
// its default for all three.
jint ReaderNumber(CJniEnv& env, jobject reader, jclass type, const char* name) {
  jmethodID method = env.GetMethodID(type, name, "()I");
  if (Threw(env) || !method) return 0;
  const jint value = env.CallIntMethod(reader, method, nullptr);
  return Threw(env) ? 0 : value;
}

// Finds a reader by its record or, if that is null, by a slot number other than zero. The entry is
// emptied under the lock, so of several callers only one gets the record, and that one has to free
// it.
JniReaderRecord* JniTakeReader(const JniReaderRecord* record, u32 slotId) {
  std::lock_guard<std::mutex> hold(g_tableLock);
  for (JniReaderRecord*& each : g_readers) {
    if (each && (each == record || (!record && slotId != 0 && each->slotId == slotId))) {
      JniReaderRecord* found = each;
      each = nullptr;
      return found;
    }
  }
  return nullptr;
}

// Call this after the record has left the table and without g_tableLock held, as it calls into the
// virtual machine.
void FreeRecord(JniReaderRecord* record) {
  if (!record) return;
  if (JNIEnv* raw = JniGetEnv()) CJniEnv(raw).DeleteGlobalRef(record->reader);
  delete record;
}

}  // namespace

u32 JniReaderGetInfo(void* user, char* name, u32 nameSize, char* manufacturer, u32 manufacturerSize, u16* version,
                     u32* maxTransmit) {
  // The outputs get their defaults before anything can fail, so they hold defined values on every
  // way out.
  if (name && nameSize) name[0] = '\0';
  if (manufacturer && manufacturerSize) manufacturer[0] = '\0';
  if (version) *version = 0;
  if (maxTransmit) *maxTransmit = kDefaultMaxTransmit;
  const JniReaderRecord* record = static_cast<const JniReaderRecord*>(user);
  // The supervisor asks for the information before it gives the reader
  // its slot: the record alone is needed.
  if (!record || !record->reader) return kJniFailed;
  // The calling thread's own environment: one saved by another thread
  // must not be used here.
  JNIEnv* raw = JniGetEnv();
  if (!raw) return kJniFailed;
  CJniEnv env(raw);
  jclass type = env.GetObjectClass(record->reader);
  if (!type || Threw(env)) return kJniFailed;
  // Only the name decides the result. Manufacturer, version and transmit size are optional, and
  // their defaults stay if the reader gives none.
  u32 code = ReaderText(env, record->reader, type, "getName", name, nameSize) ? kJniOkCode : kJniFailed;
  ReaderText(env, record->reader, type, "getManufacturer", manufacturer, manufacturerSize);
  const jint readerVersion = ReaderNumber(env, record->reader, type, "getVersion");
  if (readerVersion != 0 && version) *version = static_cast<u16>(readerVersion);
  const jint largest = ReaderNumber(env, record->reader, type, "getMaxTransmit");
  if (largest > 0 && maxTransmit) *maxTransmit = static_cast<u32>(largest);
  env.DeleteLocalRef(type);
  // A reader that answers with an empty name is treated like one without a name.
  if (code == kJniOkCode && name && nameSize && !name[0]) code = kJniFailed;
  return code;
}

void JniReaderRelease(void* user) {
  JniReaderRecord* record = static_cast<JniReaderRecord*>(user);
  {
    // A reader released while its add still runs is freed by the add,
    // which writes into the record on its way out.
    std::lock_guard<std::mutex> hold(g_tableLock);
    if (record && record->adding) {
      record->released = true;
      return;
    }
  }
  // The lookup goes by the record's address. If JniRemoveReader has already taken the record out,
  // nothing is found and nothing is freed here.
  FreeRecord(JniTakeReader(record, 0));
}

bool JniReaderPresent(void* user) {
  const JniReaderRecord* record = static_cast<const JniReaderRecord*>(user);
  // A missing record, environment or method and a Java exception are all reported as no card.
  JNIEnv* raw = record ? JniGetEnv() : nullptr;
  if (!raw) return false;
  CJniEnv env(raw);
  const StaticMethod found = ReaderMethod(env, "cardPresent", "(I)Z");
  bool present = false;
  if (found.method) {
    jvalue args[1];
    // One static Java method serves all readers and tells them apart by this number.
    args[0].i = static_cast<jint>(record->slotId);
    present = env.CallStaticBooleanMethod(found.type, found.method, args) != 0;
    if (Threw(env)) present = false;
  }
  env.DeleteLocalRef(found.type);
  return present;
}

u32 JniReaderOpen(void* user, u8* atr, u32* atrLength, u32* protocol) {
  const JniReaderRecord* record = static_cast<const JniReaderRecord*>(user);
  JNIEnv* raw = record ? JniGetEnv() : nullptr;
  if (!raw || !atrLength) return kJniFailed;
  CJniEnv env(raw);
  // Java has no output parameters for plain numbers, so the chosen protocol comes back in an array
  // of one element.
  jintArray chosen = env.NewIntArray(1);
  if (!chosen || Threw(env)) return kJniHostMemory;
  jvalue args[2];
  args[0].i = static_cast<jint>(record->slotId);
  args[1].l = chosen;
  const u32 given = *atrLength;
  // The array is not handed over for deletion, since it is read after the call. An answer longer
  // than the caller's buffer is a plain failure, and the length is left as it was.
  const u32 code = CallBytes("cardOpen", "(I[I)[B", args, atr, atrLength, kJniFailed, false, nullptr, 0);
  if (code == kJniOkCode && protocol) {
    *protocol = 0;
    if (env.GetArrayLength(chosen) == 1) {
      jint value = 0;
      // Only 1 is passed on as 1; any other number, such as 2 or -1, becomes 0.
      env.GetIntArrayRegion(chosen, 0, 1, &value);
      *protocol = value == 1 ? 1 : 0;
    }
  }
  if (code != kJniOkCode) *atrLength = code == kJniFailed ? given : *atrLength;
  env.DeleteLocalRef(chosen);
  return code;
}

u32 JniReaderTransmit(void* user, const u8* command, u32 length, u8* response, u32* responseLength) {
  const JniReaderRecord* record = static_cast<const JniReaderRecord*>(user);
  JNIEnv* raw = record ? JniGetEnv() : nullptr;
  if (!raw || !responseLength) return kJniFailed;
  CJniEnv env(raw);
  bool failed = false;
  jvalue args[2];
  args[0].i = static_cast<jint>(record->slotId);
  // An empty command reaches Java as null, not as an array of length zero.
  args[1].l = NewBytes(env, command, length, &failed);
  if (failed) return kJniHostMemory;
  // Whatever the Java reader answered, and only that, reaches the card code.
  return CallBytes("cardSend", "(I[B)[B", args, response, responseLength, kJniFailed, false, &args[1].l, 1);
}

void JniReaderClose(void* user) {
  const JniReaderRecord* record = static_cast<const JniReaderRecord*>(user);
  // Without a slot number there is nothing Java could close, so a reader still being added is
  // skipped.
  JNIEnv* raw = record && record->slotId ? JniGetEnv() : nullptr;
  if (!raw) return;
  CJniEnv env(raw);
  const StaticMethod found = ReaderMethod(env, "cardClose", "(I)V");
  if (found.method) {
    jvalue args[1];
    args[0].i = static_cast<jint>(record->slotId);
    env.CallStaticVoidMethod(found.type, found.method, args);
    // Closing has no result to report; the call only clears an exception.
    Threw(env);
  }
  env.DeleteLocalRef(found.type);
}

namespace {

jint JniAddReader(JNIEnv* raw, jobject reader) {
  if (!raw || !reader) return 0;
  CJniEnv env(raw);
  // Held for the whole add, so a release on another thread cannot finalize the handle while the
  // slot is being added.
  std::lock_guard<std::recursive_mutex> calls(g_lock);
  void* handle = g_handle;
  if (!handle) return 0;
  JniReaderRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_tableLock);
    for (JniReaderRecord*& each : g_readers) {
      if (each) continue;
      // The record is marked as being added before it enters the table, so a release arriving
      // early leaves the freeing to this function.
      record = new (std::nothrow) JniReaderRecord{raw, nullptr, 0, 0, true, false};
      if (!record) return 0;
      // The reference passed in ends when the native returns, but the callbacks use the reader
      // later and on other threads.
      record->reader = env.NewGlobalRef(reader);
      if (!record->reader) {
        delete record;
        return 0;
      }
      each = record;
      break;
    }
  }
  if (!record) {
    TraceMessage("JNI - No free reader entry");
    return 0;
  }
  ExternalSlotRecord slot{};
  slot.kind = 2;
  // The library gets the record's address as a number, and the reader callbacks receive it back as
  // their user value.
  slot.user = reinterpret_cast<uintptr_t>(record);
  slot.initialize = reinterpret_cast<uintptr_t>(&JniReaderGetInfo);
  slot.removed = reinterpret_cast<uintptr_t>(&JniReaderRelease);
  slot.cardPresent = reinterpret_cast<uintptr_t>(&JniReaderPresent);
  slot.open = reinterpret_cast<uintptr_t>(&JniReaderOpen);
  slot.close = reinterpret_cast<uintptr_t>(&JniReaderClose);
  slot.send = reinterpret_cast<uintptr_t>(&JniReaderTransmit);
  // The table lock is free here, because the library may call back before this returns. The slot
  // numbers are written straight into the record.
  const u32 rv = PluginAddExternalSlot(handle, &slot, &record->slotId, &record->slotCount);
  bool released = false;
  {
    std::lock_guard<std::mutex> hold(g_tableLock);
    // Both flags are handled under the lock that JniReaderRelease takes. Either the release came
    // before and left its mark for us, or it comes later and frees the record itself.
    record->adding = false;
    released = record->released;
  }
  // Slot zero counts as failure even if the call succeeded, because zero is how Java learns that
  // no reader was added.
  if (rv != 0 || record->slotId == 0 || released) {
    JniTakeReader(record, 0);
    FreeRecord(record);
    return 0;
  }
  return static_cast<jint>(record->slotId);
}

void JniRemoveReader(jint slotId) {
  std::lock_guard<std::recursive_mutex> calls(g_lock);
  void* handle = g_handle;
  if (!handle || slotId <= 0) return;
  // The record leaves the table before its slot is removed. If the removal triggers
  // JniReaderRelease, that finds no entry, and the record stays valid until it is freed below.
  JniReaderRecord* record = JniTakeReader(nullptr, static_cast<u32>(slotId));
  if (!record) return;
  PluginRemoveExternalSlot(handle, record->slotId);
  FreeRecord(record);
}

// ---- strings of the natives ----------------------------------------------------

class CJniText {
 public:
  // Holds the C text of a Java string for the length of a scope. A null string and a failed
  // conversion both give a null text. The environment wrapper is kept by reference and has to
  // outlive this object.
  CJniText(CJniEnv& env, jstring text) : env_(env), text_(text), chars_(text ? env.GetStringUTFChars(text) : nullptr) {}
  ~CJniText() {
    if (chars_) env_.ReleaseStringUTFChars(text_, chars_);
  }
  CJniText(const CJniText&) = delete;
  CJniText& operator=(const CJniText&) = delete;
  const char* Get() const { return chars_; }

 private:
  CJniEnv& env_;
  jstring text_;
  const char* chars_;
};

jstring Answer(CJniEnv& env, const char* text) { return text ? env.NewStringUTF(text) : nullptr; }

}  // namespace

// ---- the callbacks -----------------------------------------------------------------

u32 JniGeneratorCallback(u32 kind, const u8* input1, u32 length1, const u8* input2, u32 length2, u8* output,
                         u32* outputLength) {
  const char* name = JniGeneratorMethodName(kind);
  if (!name || !outputLength) return kJniFailed;
  JNIEnv* raw = JniGetEnv();
  if (!raw) return kJniFailed;
  CJniEnv env(raw);
  bool failed = false;
  jvalue args[3];
  args[0].l = NewBytes(env, input1, length1, &failed);
  args[1].l = NewBytes(env, input2, length2, &failed);
  // Java is told the room in the output, since a longer answer is not cut but fails.
  args[2].i = static_cast<jint>(*outputLength);
  jobject locals[2] = {args[0].l, args[1].l};
  // CallBytes is not reached on this way, so the references are deleted here; one that is null is
  // ignored.
  if (failed) {
    env.DeleteLocalRef(locals[0]);
    env.DeleteLocalRef(locals[1]);
    return kJniHostMemory;
  }
  return CallBytes(name, kGeneratorSignature, args, output, outputLength, kJniFailed, false, locals, 2);
}

u32 JniProtectorEncrypt(const u8* input, u32 length, u8* output, u32* outputLength) {
  return Protector("protectorEncrypt", input, length, output, outputLength);
}

u32 JniProtectorDecrypt(const u8* input, u32 length, u8* output, u32* outputLength) {
  return Protector("protectorDecrypt", input, length, output, outputLength);
}

u32 JniStorageRead(const char* name, u8* buffer, u32* length) {
  JNIEnv* raw = JniGetEnv();
  if (!raw || !name || !length) return kJniFailed;
  CJniEnv env(raw);
  jvalue args[1];
  args[0].l = env.NewStringUTF(name);
  if (!args[0].l || Threw(env)) return kJniFailed;
  // Without a buffer this is a size query, answered by a Java method of its own; a negative size
  // is reported as zero.
  if (!buffer) {
    const StaticMethod found = JniFindStaticMethod(env, "storageGetSize", "(Ljava/lang/String;)I");
    u32 code = kJniFailed;
    if (found.method) {
      const jint size = env.CallStaticIntMethod(found.type, found.method, args);
      if (!Threw(env)) {
        *length = size > 0 ? static_cast<u32>(size) : 0;
        code = kJniOkCode;
      }
    }
    env.DeleteLocalRef(found.type);
    env.DeleteLocalRef(args[0].l);
    return code;
  }
  // If the entry has grown since its size was asked, the caller gets kJniBufferTooSmall and the
  // new length.
  return CallBytes("storageRead", "(Ljava/lang/String;)[B", args, buffer, length, kJniBufferTooSmall, true, &args[0].l,
                   1);
}

u32 JniStorageWrite(const char* name, const u8* data, u32 length) {
  JNIEnv* raw = JniGetEnv();
  if (!raw || !name) return kJniFailed;
  CJniEnv env(raw);
  bool failed = false;
  jvalue args[2];
  args[0].l = env.NewStringUTF(name);
  if (!args[0].l || Threw(env)) return kJniFailed;
  args[1].l = NewBytes(env, data, length, &failed);
  // This code stands only if the array could not be made; it is replaced before the method is
  // looked up.
  u32 code = kJniHostMemory;
  if (!failed) {
    const StaticMethod found = JniFindStaticMethod(env, "storageWrite", "(Ljava/lang/String;[B)I");
    code = kJniFailed;
    if (found.method) {
      const jint result = env.CallStaticIntMethod(found.type, found.method, args);
      // Java's number is passed on unchanged as the result, so 0 means success and -1 arrives as
      // 0xFFFFFFFF.
      if (!Threw(env)) code = static_cast<u32>(result);
    }
    env.DeleteLocalRef(found.type);
  }
  env.DeleteLocalRef(args[0].l);
  env.DeleteLocalRef(args[1].l);
  return code;
}

void JniTraceCallback(const char* text, u32 length) {
  if (g_traceState == 2 || !text) return;
  JNIEnv* raw = JniGetEnv();
  bool called = false;
  if (raw) {
    CJniEnv env(raw);
    // Only ASCII crosses: a byte the virtual machine does not read as its
    // own UTF-8 form must not reach it.
    std::string line(text, length);
    for (char& c : line) {
      // A zero byte would end the line early. A letter of two UTF-8 bytes, such as C3 A9, becomes
      // two question marks, so the length stays the same.
      if (c == '\0' || static_cast<u8>(c) >= 0x80) c = '?';
    }
    const StaticMethod found = JniFindStaticMethod(env, "trace", "(Ljava/lang/String;)V");
    if (found.method) {
      jvalue args[1];
      args[0].l = env.NewStringUTF(line.c_str());
      if (args[0].l && !Threw(env)) {
        env.CallStaticVoidMethod(found.type, found.method, args);
        called = !Threw(env);
      }
      env.DeleteLocalRef(args[0].l);
    }
    env.DeleteLocalRef(found.type);
  }
  // While undecided, the first line settles it: if Java took it, tracing stays on, otherwise later
  // lines are dropped at the top.
  if (g_traceState == 0) g_traceState = called ? 1 : 2;
}

// ---- the exports -------------------------------------------------------------------

VEMOX_EXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // Kept for callbacks, which are given no environment by the library.
  g_vm = vm;
  return kJniVersion12;
}

VEMOX_EXPORT jboolean Java_com_quenbridge_vemox_sdk_Interface_load(JNIEnv* raw, jobject, jstring deviceId,
                                                                  jstring globalPath, jstring localPath,
                                                                  jstring options, jboolean trace) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // A further load is only counted; its paths, options and trace choice are not looked at.
  if (g_handle) {
    ++g_loads;
    return 1;
  }
  if (!raw) return 0;
  CJniEnv env(raw);
  const CJniText device(env, deviceId), global(env, globalPath), local(env, localPath), option(env, options);
  // Applied before the start as well, so that messages of the initialization itself already follow
  // the options.
  if (trace) JniApplyTraceOptions(option.Get());
  g_handle = PluginInitialize(device.Get(), global.Get(), local.Get(), trace ? JniTraceCallback : nullptr);
  if (g_handle) {
    // The object's start reads the library's own trace settings: the
    // caller's choice is applied once more over them.
    if (trace) JniApplyTraceOptions(option.Get());
    // The externals are registered on the handle, so this has to wait until it exists.
    if (option.Get()) JniRegisterExternals(option.Get());
    g_loads = 1;
  }
  return g_handle ? 1 : 0;
}

VEMOX_EXPORT jint Java_com_quenbridge_vemox_sdk_Interface_release(JNIEnv*, jobject) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // After two loads the first release returns 1 and keeps the handle; the second finalizes it and
  // returns 0. A release without a load also returns 0.
  if (g_loads > 0) {
    --g_loads;
    if (g_loads > 0) return static_cast<jint>(g_loads);
  }
  if (g_handle) {
    PluginFinalize(g_handle);
    g_handle = nullptr;
  }
  return 0;
}

VEMOX_EXPORT jstring Java_com_quenbridge_vemox_sdk_Interface_getProperty(JNIEnv* raw, jobject, jstring name) {
  if (!raw || !name) return nullptr;
  CJniEnv env(raw);
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // Tested under the lock, so the handle cannot be finalized between this test and the call.
  if (!g_handle) return nullptr;
  const CJniText text(env, name);
  return Answer(env, text.Get() ? PluginGetProperty(g_handle, text.Get()) : nullptr);
}

VEMOX_EXPORT void Java_com_quenbridge_vemox_sdk_Interface_setProperty(JNIEnv* raw, jobject, jstring name,
                                                                     jstring value) {
  // A null value is ignored and does not clear the property; an empty one is passed on.
  if (!raw || !name || !value) return;
  CJniEnv env(raw);
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!g_handle) return;
  const CJniText key(env, name), text(env, value);
  if (key.Get() && text.Get()) PluginSetProperty(g_handle, key.Get(), text.Get());
}

VEMOX_EXPORT jstring Java_com_quenbridge_vemox_sdk_Interface_enumProperty(JNIEnv* raw, jobject, jstring name,
                                                                         jstring previous) {
  if (!raw || !name) return nullptr;
  CJniEnv env(raw);
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!g_handle) return nullptr;
  const CJniText key(env, name), index(env, previous);
  // The previous entry may be null and is then passed on as null, while a missing name ends the
  // call.
  return Answer(env, key.Get() ? PluginEnumProperty(g_handle, key.Get(), index.Get()) : nullptr);
}

VEMOX_EXPORT jint Java_com_quenbridge_vemox_sdk_Interface_invoke(JNIEnv* raw, jobject, jstring name) {
  // Before a load nothing ran: a failure, never success.
  if (!raw || !name) return 1;
  CJniEnv env(raw);
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!g_handle) return 1;
  const CJniText text(env, name);
  // A name that cannot be converted gives the same failure as a missing handle.
  return text.Get() ? static_cast<jint>(PluginInvoke(g_handle, text.Get())) : 1;
}

VEMOX_EXPORT jint Java_com_quenbridge_vemox_sdk_Interface_readerAdd(JNIEnv* raw, jobject reader) {
  return JniAddReader(raw, reader);
}

VEMOX_EXPORT void Java_com_quenbridge_vemox_sdk_Interface_readerRemove(JNIEnv*, jobject, jint slotId) {
  // Zero, negative and unknown slot numbers are ignored.
  JniRemoveReader(slotId);
}
