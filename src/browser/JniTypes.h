// The types of the Java native interface that the Java face uses, written
// from the public interface description: the environment and the virtual
// machine are tables of functions at fixed positions.
#pragma once

#include <cstdint>

extern "C" {

using jint = int32_t;
using jboolean = uint8_t;
using jbyte = int8_t;
using jsize = jint;
// Declared but not defined, so references can be passed around but not looked into. All the
// reference types below are this one pointer type, so the compiler does not notice a string given
// in place of an array.
struct JniOpaque;
using jobject = JniOpaque*;
using jclass = jobject;
using jstring = jobject;
using jarray = jobject;
using jbyteArray = jarray;
using jintArray = jarray;
using jthrowable = jobject;
struct JniMethod;
using jmethodID = JniMethod*;

// One argument of a Java call. The member filled in has to match the method's signature: for
// "(I[B)[B" the first argument is set through i and the second through l.
union jvalue {
  jboolean z;
  jbyte b;
  uint16_t c;
  int16_t s;
  jint i;
  int64_t j;
  float f;
  double d;
  jobject l;
};

struct JNIEnv_;
struct JavaVM_;
using JNIEnv = JNIEnv_;
using JavaVM = JavaVM_;

constexpr jint kJniOk = 0;
// Major version in the upper 16 bits and minor in the lower, so 1.2.
constexpr jint kJniVersion12 = 0x00010002;
}

// The positions of the environment functions used here.
enum JniSlot : int {
  // These numbers must equal the positions in the standard interface table. A wrong one would call
  // another function with arguments that do not fit it.
  kJniFindClass = 6,
  kJniExceptionOccurred = 15,
  kJniExceptionClear = 17,
  kJniNewGlobalRef = 21,
  kJniDeleteGlobalRef = 22,
  kJniDeleteLocalRef = 23,
  kJniGetObjectClass = 31,
  kJniGetMethodID = 33,
  // The forms ending in A take their arguments as an array of jvalue. They come after the variadic
  // and va_list forms of the same call, here at 34 and 35.
  kJniCallObjectMethodA = 36,
  kJniCallIntMethodA = 51,
  kJniGetStaticMethodID = 113,
  kJniCallStaticObjectMethodA = 116,
  kJniCallStaticBooleanMethodA = 119,
  kJniCallStaticIntMethodA = 131,
  kJniCallStaticVoidMethodA = 143,
  kJniNewStringUTF = 167,
  kJniGetStringUTFChars = 169,
  kJniReleaseStringUTFChars = 170,
  kJniGetArrayLength = 171,
  kJniNewByteArray = 176,
  kJniNewIntArray = 179,
  kJniGetByteArrayRegion = 200,
  kJniGetIntArrayRegion = 203,
  kJniSetByteArrayRegion = 208,
  kJniExceptionCheck = 228,
  // One past the highest position used, 228, and not a position itself.
  kJniSlotCount = 229,
};

// The positions of the virtual machine's functions used here.
enum JavaVmSlot : int {
  kJvmAttachCurrentThread = 4,
  kJvmGetEnv = 6,
  kJvmSlotCount = 8,
};

// An environment pointer leads to a structure that starts with the pointer to the function table,
// so this one member is enough to make calls.
struct JNIEnv_ {
  void* const* functions;
};

struct JavaVM_ {
  void* const* functions;
};

// Typed calls through the environment's table.
class CJniEnv {
 public:
  // Only stores the pointer; it neither attaches nor detaches. An environment belongs to one
  // thread, so the wrapper must not be passed to another.
  explicit CJniEnv(JNIEnv* env) : env_(env) {}
  JNIEnv* Raw() const { return env_; }

  // The name is written with slashes between the packages. On failure the result is null and an
  // exception is pending, as with the method lookups below.
  jclass FindClass(const char* name) { return Call<jclass (*)(JNIEnv*, const char*)>(kJniFindClass)(env_, name); }
  bool ExceptionCheck() { return Call<jboolean (*)(JNIEnv*)>(kJniExceptionCheck)(env_) != 0; }
  void ExceptionClear() { Call<void (*)(JNIEnv*)>(kJniExceptionClear)(env_); }
  jobject NewGlobalRef(jobject o) { return Call<jobject (*)(JNIEnv*, jobject)>(kJniNewGlobalRef)(env_, o); }
  void DeleteGlobalRef(jobject o) { Call<void (*)(JNIEnv*, jobject)>(kJniDeleteGlobalRef)(env_, o); }
  void DeleteLocalRef(jobject o) {
    // Null is skipped, so callers can clean up without testing each reference.
    if (o) Call<void (*)(JNIEnv*, jobject)>(kJniDeleteLocalRef)(env_, o);
  }
  jclass GetObjectClass(jobject o) { return Call<jclass (*)(JNIEnv*, jobject)>(kJniGetObjectClass)(env_, o); }
  jmethodID GetMethodID(jclass c, const char* name, const char* signature) {
    return Call<jmethodID (*)(JNIEnv*, jclass, const char*, const char*)>(kJniGetMethodID)(env_, c, name, signature);
  }
  jmethodID GetStaticMethodID(jclass c, const char* name, const char* signature) {
    return Call<jmethodID (*)(JNIEnv*, jclass, const char*, const char*)>(kJniGetStaticMethodID)(env_, c, name,
                                                                                                  signature);
  }
  jobject CallObjectMethod(jobject o, jmethodID m, const jvalue* a) {
    // The argument array may be null for a method without parameters, as the reader's text and
    // number calls use it.
    return Call<jobject (*)(JNIEnv*, jobject, jmethodID, const jvalue*)>(kJniCallObjectMethodA)(env_, o, m, a);
  }
  jint CallIntMethod(jobject o, jmethodID m, const jvalue* a) {
    return Call<jint (*)(JNIEnv*, jobject, jmethodID, const jvalue*)>(kJniCallIntMethodA)(env_, o, m, a);
  }
  jobject CallStaticObjectMethod(jclass c, jmethodID m, const jvalue* a) {
    return Call<jobject (*)(JNIEnv*, jclass, jmethodID, const jvalue*)>(kJniCallStaticObjectMethodA)(env_, c, m, a);
  }
  jboolean CallStaticBooleanMethod(jclass c, jmethodID m, const jvalue* a) {
    return Call<jboolean (*)(JNIEnv*, jclass, jmethodID, const jvalue*)>(kJniCallStaticBooleanMethodA)(env_, c, m,
                                                                                                       a);
  }
  jint CallStaticIntMethod(jclass c, jmethodID m, const jvalue* a) {
    return Call<jint (*)(JNIEnv*, jclass, jmethodID, const jvalue*)>(kJniCallStaticIntMethodA)(env_, c, m, a);
  }
  void CallStaticVoidMethod(jclass c, jmethodID m, const jvalue* a) {
    Call<void (*)(JNIEnv*, jclass, jmethodID, const jvalue*)>(kJniCallStaticVoidMethodA)(env_, c, m, a);
  }
  jstring NewStringUTF(const char* text) {
    // Expects the virtual machine's modified UTF-8, ended by a zero byte.
    return Call<jstring (*)(JNIEnv*, const char*)>(kJniNewStringUTF)(env_, text);
  }
  const char* GetStringUTFChars(jstring s) {
    // The null argument means the caller does not ask whether it got a copy. The text has to be
    // given back through ReleaseStringUTFChars with the same string.
    return Call<const char* (*)(JNIEnv*, jstring, jboolean*)>(kJniGetStringUTFChars)(env_, s, nullptr);
  }
  void ReleaseStringUTFChars(jstring s, const char* chars) {
    Call<void (*)(JNIEnv*, jstring, const char*)>(kJniReleaseStringUTFChars)(env_, s, chars);
  }
  jsize GetArrayLength(jarray a) { return Call<jsize (*)(JNIEnv*, jarray)>(kJniGetArrayLength)(env_, a); }
  jbyteArray NewByteArray(jsize n) { return Call<jbyteArray (*)(JNIEnv*, jsize)>(kJniNewByteArray)(env_, n); }
  jintArray NewIntArray(jsize n) { return Call<jintArray (*)(JNIEnv*, jsize)>(kJniNewIntArray)(env_, n); }
  void GetByteArrayRegion(jbyteArray a, jsize start, jsize n, void* out) {
    // Copies into the caller's memory, so nothing has to be released afterwards. A range outside
    // the array copies nothing and raises a Java exception.
    Call<void (*)(JNIEnv*, jbyteArray, jsize, jsize, void*)>(kJniGetByteArrayRegion)(env_, a, start, n, out);
  }
  void GetIntArrayRegion(jintArray a, jsize start, jsize n, jint* out) {
    Call<void (*)(JNIEnv*, jintArray, jsize, jsize, jint*)>(kJniGetIntArrayRegion)(env_, a, start, n, out);
  }
  void SetByteArrayRegion(jbyteArray a, jsize start, jsize n, const void* in) {
    Call<void (*)(JNIEnv*, jbyteArray, jsize, jsize, const void*)>(kJniSetByteArrayRegion)(env_, a, start, n, in);
  }

 private:
  template <typename F>
  F Call(int slot) const {
    // The table holds untyped pointers, so F must spell out the exact signature of the function at
    // this position; the compiler cannot check it.
    return reinterpret_cast<F>(env_->functions[slot]);
  }
  JNIEnv* env_;
};
