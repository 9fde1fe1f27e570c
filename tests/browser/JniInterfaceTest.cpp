// The Java face's callbacks against a Java environment of the tests' own
// (a table of the interface's functions over plain C++ objects): the codes
// of the generator, protector and storage callbacks, the reader's
// information, open and transmit, and a Java side that answers null,
// throws, misses a method or answers more than the caller's buffer holds.
// The real virtual machine runs in the Java program of the real clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/JniInterface.h"
#include "browser/JniTypes.h"

// The fixture fills a table of interface functions that work on plain Value objects, then runs
// JNI_OnLoad with a virtual machine whose GetEnv hands out g_env. Each test registers signatures
// and lambdas in a JavaSide; a callback under test looks a method up by name and signature, calls
// it through the table and gets the lambda's answer back as a handle. Handles are plain pointers
// cast to the interface's types, owned by two global vectors until TearDown. g_pending plays the
// pending Java exception, so a test can check that a callback cleared it.
extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {

using Bytes = std::vector<u8>;

// A Java value: a class, a string, a byte or int array, or a reader.
struct Value {
  std::string text;
  Bytes bytes;
  // An array counts as an int array only while this is not empty; otherwise its length is that of
  // the bytes.
  std::vector<jint> ints;
  bool isString = false;
};

// What a jmethodID points at. The name is kept so that the call functions can look up the lambda
// at call time, which lets a test replace an answer between two calls.
struct Method {
  std::string name;
  std::string signature;
};

// The static and instance methods of the Java side, by name: arguments in,
// the answer out (null for null).
struct JavaSide {
  std::map<std::string, std::function<Value*(const jvalue*)>> objects;
  std::map<std::string, std::function<jint(const jvalue*)>> ints;
  std::map<std::string, std::function<bool(const jvalue*)>> bools;
  // Decides whether a lookup succeeds: a lambda registered without its signature here is not
  // found. A name has one signature, so overloads cannot be told apart.
  std::map<std::string, std::string> signatures;
  // Makes the next call throw, whichever method it is, and is used up by it.
  bool throwNext = false;
  // Makes NewByteArray answer null; int arrays are still created.
  bool noArrays = false;
  // The methods called, in order, including those that threw. A failed lookup leaves no entry.
  std::vector<std::string> calls;
};

// The table's functions are plain function pointers and cannot capture, so they reach the running
// test's state through these globals.
JavaSide* g_java = nullptr;
bool g_pending = false;
// Each element is allocated on its own, so a handle keeps its address when the vector grows.
std::vector<std::unique_ptr<Value>> g_values;
std::vector<std::unique_ptr<Method>> g_methods;
// Stands for every class. Lookups ignore the class they are given, so one object is enough.
Value g_class;

Value* New() {
  g_values.push_back(std::make_unique<Value>());
  return g_values.back().get();
}
Value* Of(jobject o) { return reinterpret_cast<Value*>(o); }
jobject Obj(Value* v) { return reinterpret_cast<jobject>(v); }
Value* BytesValue(const Bytes& bytes) {
  Value* v = New();
  v->bytes = bytes;
  return v;
}

// Answers a fresh method id, or null with an exception pending when the name is unknown or its
// signature differs by even one character. An id stays valid until TearDown clears g_methods.
jmethodID Find(const char* name, const char* signature) {
  const auto known = g_java->signatures.find(name);
  if (known == g_java->signatures.end() || known->second != signature) {
    g_pending = true;  // NoSuchMethodError
    return nullptr;
  }
  g_methods.push_back(std::make_unique<Method>(Method{name, signature}));
  return reinterpret_cast<jmethodID>(g_methods.back().get());
}

const std::string& NameOf(jmethodID m) { return reinterpret_cast<Method*>(m)->name; }

// Records the call before deciding, so a call that throws is counted too. When it returns true the
// lambda must not run, and the caller answers null, 0 or false as the real interface would leave
// it.
bool Throws(const std::string& name) {
  g_java->calls.push_back(name);
  if (!g_java->throwNext) return false;
  g_java->throwNext = false;
  g_pending = true;
  return true;
}

// Serves static and instance calls alike, since the class or object argument is ignored. A method
// with a signature but no lambda makes at() throw std::out_of_range, so a test must register both.
jobject CallObject(JNIEnv*, jobject, jmethodID m, const jvalue* a) {
  if (Throws(NameOf(m))) return nullptr;
  return Obj(g_java->objects.at(NameOf(m))(a));
}
jint CallInt(JNIEnv*, jobject, jmethodID m, const jvalue* a) { return Throws(NameOf(m)) ? 0 : g_java->ints.at(NameOf(m))(a); }
jboolean CallBool(JNIEnv*, jobject, jmethodID m, const jvalue* a) {
  return !Throws(NameOf(m)) && g_java->bools.at(NameOf(m))(a);
}
// A void method needs no lambda: its signature alone lets the call succeed and be recorded, as
// with "cardClose". If there is one, it sits among the int lambdas and its result is dropped.
void CallVoid(JNIEnv*, jobject, jmethodID m, const jvalue* a) {
  if (!Throws(NameOf(m)) && g_java->ints.count(NameOf(m))) g_java->ints.at(NameOf(m))(a);
}

// Slots that FillTables does not set stay null, so code that starts to use another interface
// function needs an entry here before these tests can run it.
void* g_table[kJniSlotCount] = {};
JNIEnv g_env{g_table};
void* g_vmTable[kJvmSlotCount] = {};
JavaVM g_vm{g_vmTable};

void FillTables() {
  // The plus sign turns a lambda without captures into a function pointer, the form
  // reinterpret_cast can store in a slot.
  g_table[kJniFindClass] = reinterpret_cast<void*>(+[](JNIEnv*, const char*) { return Obj(&g_class); });
  g_table[kJniExceptionCheck] = reinterpret_cast<void*>(+[](JNIEnv*) -> jboolean { return g_pending; });
  g_table[kJniExceptionClear] = reinterpret_cast<void*>(+[](JNIEnv*) { g_pending = false; });
  // A global reference is the same pointer as the local one and deleting either does nothing,
  // since g_values decides how long a value lives.
  g_table[kJniNewGlobalRef] = reinterpret_cast<void*>(+[](JNIEnv*, jobject o) { return o; });
  g_table[kJniDeleteGlobalRef] = reinterpret_cast<void*>(+[](JNIEnv*, jobject) {});
  g_table[kJniDeleteLocalRef] = reinterpret_cast<void*>(+[](JNIEnv*, jobject) {});
  g_table[kJniGetObjectClass] = reinterpret_cast<void*>(+[](JNIEnv*, jobject) { return Obj(&g_class); });
  g_table[kJniGetMethodID] = reinterpret_cast<void*>(+[](JNIEnv*, jclass, const char* n, const char* s) { return Find(n, s); });
  // Copies the slot filled just above, so it has to come after it.
  g_table[kJniGetStaticMethodID] = g_table[kJniGetMethodID];
  g_table[kJniCallObjectMethodA] = reinterpret_cast<void*>(&CallObject);
  g_table[kJniCallStaticObjectMethodA] = reinterpret_cast<void*>(&CallObject);
  g_table[kJniCallIntMethodA] = reinterpret_cast<void*>(&CallInt);
  g_table[kJniCallStaticIntMethodA] = reinterpret_cast<void*>(&CallInt);
  g_table[kJniCallStaticBooleanMethodA] = reinterpret_cast<void*>(&CallBool);
  g_table[kJniCallStaticVoidMethodA] = reinterpret_cast<void*>(&CallVoid);
  g_table[kJniNewStringUTF] = reinterpret_cast<void*>(+[](JNIEnv*, const char* t) {
    Value* v = New();
    v->text = t;
    v->isString = true;
    return Obj(v);
  });
  // The characters belong to the Value itself, which is why the release function has nothing to
  // free.
  g_table[kJniGetStringUTFChars] = reinterpret_cast<void*>(+[](JNIEnv*, jstring s, jboolean*) { return Of(s)->text.c_str(); });
  g_table[kJniReleaseStringUTFChars] = reinterpret_cast<void*>(+[](JNIEnv*, jstring, const char*) {});
  g_table[kJniGetArrayLength] = reinterpret_cast<void*>(+[](JNIEnv*, jarray a) {
    return static_cast<jsize>(Of(a)->ints.empty() ? Of(a)->bytes.size() : Of(a)->ints.size());
  });
  g_table[kJniNewByteArray] = reinterpret_cast<void*>(+[](JNIEnv*, jsize n) {
    // Null without a pending exception, so the code under test has to notice the null itself.
    if (g_java->noArrays) return static_cast<jobject>(nullptr);
    Value* v = New();
    v->bytes.resize(static_cast<size_t>(n));
    return Obj(v);
  });
  g_table[kJniNewIntArray] = reinterpret_cast<void*>(+[](JNIEnv*, jsize n) {
    Value* v = New();
    v->ints.resize(static_cast<size_t>(n));
    return Obj(v);
  });
  // The copy does not check its range: start + n must stay within the length GetArrayLength gave.
  g_table[kJniGetByteArrayRegion] = reinterpret_cast<void*>(+[](JNIEnv*, jbyteArray a, jsize start, jsize n, void* out) {
    std::memcpy(out, Of(a)->bytes.data() + start, static_cast<size_t>(n));
  });
  g_table[kJniSetByteArrayRegion] = reinterpret_cast<void*>(+[](JNIEnv*, jbyteArray a, jsize start, jsize n, const void* in) {
    std::memcpy(Of(a)->bytes.data() + start, in, static_cast<size_t>(n));
  });
  // Here n counts elements and not bytes, hence the factor: one jint copies 4 bytes.
  g_table[kJniGetIntArrayRegion] = reinterpret_cast<void*>(+[](JNIEnv*, jintArray a, jsize start, jsize n, jint* out) {
    std::memcpy(out, Of(a)->ints.data() + start, static_cast<size_t>(n) * sizeof(jint));
  });
  g_vmTable[kJvmGetEnv] = reinterpret_cast<void*>(+[](JavaVM*, void** env, jint) {
    *env = &g_env;
    return kJniOk;
  });
}

class JniInterfaceTest : public ::testing::Test {
 protected:
  // The tables and g_java have to be in place before JNI_OnLoad, which is given only g_vm and
  // reaches everything else through it. Clearing g_pending keeps an exception of an earlier test
  // out of this one.
  void SetUp() override {
    FillTables();
    g_java = &java_;
    g_pending = false;
    ASSERT_EQ(JNI_OnLoad(&g_vm, nullptr), kJniVersion12);
  }
  // Ends every handle and method id handed out during the test.
  void TearDown() override {
    g_java = nullptr;
    g_values.clear();
    g_methods.clear();
  }
  // A static method answering these bytes (empty: null).
  void Answer(const char* name, const char* signature, const Bytes& bytes, bool null = false) {
    java_.signatures[name] = signature;
    // The bytes are captured by copy, so a temporary may be passed, and each call builds a new
    // Value from them.
    java_.objects[name] = [bytes, null](const jvalue*) { return null ? nullptr : BytesValue(bytes); };
  }
  JavaSide java_;
};

TEST_F(JniInterfaceTest, StorageAndProtectorReportTheLengthTheyNeed) {
  const Bytes hundred(100, 0x42);
  Answer("storageRead", "(Ljava/lang/String;)[B", hundred);
  java_.signatures["storageGetSize"] = "(Ljava/lang/String;)I";
  // Compares the text that crossed, so a name lost on the way would give -1 instead of 100.
  java_.ints["storageGetSize"] = [](const jvalue* a) { return Of(a[0].l)->text == "item" ? 100 : -1; };
  u8 buffer[50] = {};
  u32 length = sizeof buffer;
  // 100 bytes do not fit into 50, so the length becomes the 100 the caller has to provide. With
  // the 128 byte buffer below it becomes the 100 bytes written.
  EXPECT_EQ(JniStorageRead("item", buffer, &length), kJniBufferTooSmall);
  EXPECT_EQ(length, 100u);
  u8 wide[128] = {};
  length = sizeof wide;
  EXPECT_EQ(JniStorageRead("item", wide, &length), kJniOkCode);
  EXPECT_EQ(Bytes(wide, wide + length), hundred);
  // Without a buffer the size; a negative one is none.
  EXPECT_EQ(JniStorageRead("item", nullptr, &length), kJniOkCode);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(JniStorageRead("other", nullptr, &length), kJniOkCode);
  EXPECT_EQ(length, 0u);

  java_.signatures["storageWrite"] = "(Ljava/lang/String;[B)I";
  Bytes written;
  java_.ints["storageWrite"] = [&](const jvalue* a) {
    // 0xEE marks a null array, which an empty vector could not tell apart from an array of no
    // bytes.
    written = a[1].l ? Of(a[1].l)->bytes : Bytes{0xEE};
    // An arbitrary value: it has to come back unchanged as the callback's code.
    return 7;
  };
  const u8 data[] = {1, 2, 3};
  EXPECT_EQ(JniStorageWrite("item", data, 3), 7u);
  EXPECT_EQ(written, Bytes(data, data + 3));
  EXPECT_EQ(JniStorageWrite("item", nullptr, 0), 7u);
  EXPECT_EQ(written, Bytes{0xEE});  // empty data crosses as null

  Answer("protectorEncrypt", "([B)[B", Bytes(40, 0x11));
  u8 small[16] = {};
  length = sizeof small;
  EXPECT_EQ(JniProtectorEncrypt(data, 3, small, &length), kJniBufferTooSmall);
  EXPECT_EQ(length, 40u);
  Answer("protectorDecrypt", "([B)[B", {}, true);
  length = sizeof small;
  EXPECT_EQ(JniProtectorDecrypt(data, 3, small, &length), kJniDeviceError);
}

TEST_F(JniInterfaceTest, TheJavaSidesFailuresBecomeCodes) {
  const u8 seed[] = {9, 9};
  u8 out[8] = {};
  u32 length = sizeof out;
  // The cases share java_ and run in order. "missing method" has to come before the first Answer
  // for generateKeyRSA, "no array" still has the four bytes set by "thrown", and "fits" switches
  // arrays on again.
  const struct {
    const char* what;
    std::function<void()> arrange;
    u32 kind;
    u32 code;
  } cases[] = {
      {"unknown kind", [] {}, 5, kJniFailed},
      {"missing method", [] {}, 0, kJniFailed},
      {"null answer", [&] { Answer("generateKeyRSA", "([B[BI)[B", {}, true); }, 0, kJniDeviceError},
      {"too long", [&] { Answer("generateKeyRSA", "([B[BI)[B", Bytes(9, 1)); }, 0, kJniFailed},
      {"thrown", [&] {
         // Four bytes would fit, so only the exception can cause the error.
         Answer("generateKeyRSA", "([B[BI)[B", Bytes(4, 1));
         java_.throwNext = true;
       }, 0, kJniDeviceError},
      {"no array", [&] { java_.noArrays = true; }, 0, kJniHostMemory},
      {"fits", [&] {
         java_.noArrays = false;
         Answer("generateRandom", "([B[BI)[B", Bytes(8, 7));
       }, 0xFFFFFFFF, kJniOkCode},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    each.arrange();
    length = sizeof out;
    EXPECT_EQ(JniGeneratorCallback(each.kind, seed, 2, nullptr, 0, out, &length), each.code);
    // Only a success writes the length; after a failure the caller finds its own 8. In "fits" both
    // are 8, the answer filling the buffer exactly.
    EXPECT_EQ(length, each.code == kJniOkCode ? 8u : sizeof out);
    EXPECT_FALSE(g_pending) << "an exception stayed pending";
  }
  // The trace turns itself off when the class has no "trace".
  const size_t before = java_.calls.size();
  JniTraceCallback("line\n", 5);
  JniTraceCallback("line\n", 5);
  // Only methods really called are recorded, so an unchanged count shows that neither line reached
  // the Java side.
  EXPECT_EQ(java_.calls.size(), before);
}

TEST_F(JniInterfaceTest, TheReaderAnswersOnlyWhatJavaAnswered) {
  Value reader;
  // The 4 is the number the card methods receive as their first argument, which the lambdas below
  // check.
  JniReaderRecord record{&g_env, Obj(&reader), 4, 1, false, false};
  java_.signatures["getName"] = "()Ljava/lang/String;";
  java_.objects["getName"] = [](const jvalue*) {
    Value* v = New();
    v->text = std::string(64, 'R');
    return v;
  };
  java_.signatures["getVersion"] = "()I";
  java_.ints["getVersion"] = [](const jvalue*) { return 0x0203; };
  char name[33], maker[33];
  u16 version = 0;
  u32 largest = 0;
  // A name of 64 characters is cut to 32 plus the terminator in the 33 byte buffer. Java has no
  // method here for the maker or the largest size, so the maker is empty and the size 255, while
  // the call as a whole succeeds.
  EXPECT_EQ(JniReaderGetInfo(&record, name, sizeof name, maker, sizeof maker, &version, &largest), kJniOkCode);
  EXPECT_EQ(std::string(name), std::string(32, 'R'));
  EXPECT_STREQ(maker, "");
  EXPECT_EQ(version, 0x0203);
  EXPECT_EQ(largest, 255u);
  EXPECT_EQ(JniReaderGetInfo(nullptr, name, sizeof name, maker, sizeof maker, &version, &largest), kJniFailed);

  // cardOpen: the protocol the int array holds; an ATR too long.
  java_.signatures["cardOpen"] = "(I[I)[B";
  jint chosen = 1;
  size_t atrSize = 11;
  // Captures by reference, so changing chosen or atrSize alters the next answer. The int array is
  // an output: Java writes the protocol into its first element.
  java_.objects["cardOpen"] = [&](const jvalue* a) {
    EXPECT_EQ(a[0].i, 4);
    Of(a[1].l)->ints[0] = chosen;
    return BytesValue(Bytes(atrSize, 0x3B));
  };
  u8 atr[33];
  u32 atrLength = sizeof atr;
  // Neither protocol the test uses, so the 1 expected below must have been written by the call.
  u32 protocol = 7;
  EXPECT_EQ(JniReaderOpen(&record, atr, &atrLength, &protocol), kJniOkCode);
  EXPECT_EQ(atrLength, 11u);
  EXPECT_EQ(protocol, 1u);
  chosen = 0;
  // atrLength still holds 11 from the first call, just enough for the same 11 bytes.
  EXPECT_EQ(JniReaderOpen(&record, atr, &atrLength, &protocol), kJniOkCode);
  EXPECT_EQ(protocol, 0u);
  atrSize = 40;
  atrLength = sizeof atr;
  // 40 bytes exceed the 33 of the buffer, and the refused call leaves the length as it was.
  EXPECT_EQ(JniReaderOpen(&record, atr, &atrLength, &protocol), kJniFailed);
  EXPECT_EQ(atrLength, sizeof atr);

  // cardSend: garbage as it came, nothing when it is too long, null or
  // thrown (the reader went away).
  java_.signatures["cardSend"] = "(I[B)[B";
  Bytes answer = {0xDE, 0xAD};
  bool gone = false;
  java_.objects["cardSend"] = [&](const jvalue*) { return gone ? nullptr : BytesValue(answer); };
  const u8 command[] = {0x00, 0xA4, 0x04, 0x00};
  u8 response[4];
  u32 responseLength = sizeof response;
  EXPECT_EQ(JniReaderTransmit(&record, command, 4, response, &responseLength), kJniOkCode);
  EXPECT_EQ(Bytes(response, response + responseLength), answer);
  // One byte more than response holds.
  answer.assign(5, 0x90);
  responseLength = sizeof response;
  EXPECT_EQ(JniReaderTransmit(&record, command, 4, response, &responseLength), kJniFailed);
  gone = true;
  EXPECT_EQ(JniReaderTransmit(&record, command, 4, response, &responseLength), kJniDeviceError);
  // gone is still true, so the code would be the same without the exception; the check of
  // g_pending shows that the throw was cleared.
  java_.throwNext = true;
  EXPECT_EQ(JniReaderTransmit(&record, command, 4, response, &responseLength), kJniDeviceError);
  EXPECT_FALSE(g_pending);
  EXPECT_EQ(JniReaderTransmit(&record, command, 4, response, nullptr), kJniFailed);

  // Presence and close: a missing method is no card; close is called once.
  EXPECT_FALSE(JniReaderPresent(&record));
  EXPECT_FALSE(g_pending);
  java_.signatures["cardPresent"] = "(I)Z";
  java_.bools["cardPresent"] = [](const jvalue* a) { return a[0].i == 4; };
  EXPECT_TRUE(JniReaderPresent(&record));
  java_.signatures["cardClose"] = "(I)V";
  JniReaderClose(&record);
  EXPECT_EQ(std::count(java_.calls.begin(), java_.calls.end(), "cardClose"), 1);
  // A record the table does not hold is left alone.
  JniReaderRelease(&record);
}

}  // namespace
