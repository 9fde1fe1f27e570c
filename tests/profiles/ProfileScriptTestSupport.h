// Fakes for the discovery and initialisation-script tests: a reader that
// counts its connections and keeps the APDUs it carries, a card that keeps
// a line per operation and answers from a small file table, and the
// PKCS#11 variables behind the card layer's service hook.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "cards/CardServices.h"
#include "cards/Reader.h"
#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"

using testbytes::Bytes;
using testbytes::Hex;
using testbytes::ToHexUpper;

class CountingReader : public CReader {
 public:
  // The connection is only recorded; the base is not called. Disconnect below does pass on to the
  // base after recording.
  bool Connect() override {
    calls.push_back("connect");
    return true;
  }
  bool Disconnect() override {
    calls.push_back("disconnect");
    return CReader::Disconnect();
  }
  CK_RV CloseCard() override { return CKR_OK; }
  // Every command gets the status 90 00, the success answer of ISO 7816, without data. The length
  // is the room on entry, which is recorded with the command, and 2 on return. With less room than
  // that the call fails, though its line is already in the list.
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32) override {
    calls.push_back("apdu " + ToHexUpper(command, length) + " room " + std::to_string(*responseLength));
    if (*responseLength < 2) return CKR_DEVICE_ERROR;
    response[0] = 0x90;
    response[1] = 0x00;
    *responseLength = 2;
    return CKR_OK;
  }
  std::vector<std::string> calls;
};

// A null path is shown as "-", so it can be told from an empty one.
inline std::string PathHex(const CardPath* path) {
  return path ? ToHexUpper(path->value, path->length) : "-";
}
inline std::string DataHex(const ByteString* data) {
  return data ? ToHexUpper(data->value, data->length) : "-";
}

// Each operation the profiles use leaves one line in `calls`.
class RecordingCard : public CCard {
 public:
  explicit RecordingCard(CReader* reader, CardType type = kCardTypeUnknown) : CCard(reader) {
    cardType_ = type;
  }

  void SetType(CardType type) { cardType_ = type; }

  // An AID is accepted only if its upper-case hex text is in `aids`. The set starts empty, so a
  // test has to enter the AIDs it wants selected.
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef*) override {
    const std::string hex = aid ? ToHexUpper(aid, length) : "-";
    calls.push_back("select-aid " + hex);
    return aids.count(hex) ? CKR_OK : CKR_DEVICE_ERROR;
  }
  CK_RV SelectPath(CardPath* path) override {
    calls.push_back("select " + PathHex(path));
    return CKR_OK;
  }
  // The path's hex text is the key into `files`. On entry the length is the room, on success the
  // size of the content; on failure it is left alone.
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef*, u32) override {
    calls.push_back("read " + PathHex(path));
    auto it = files.find(PathHex(path));
    if (it == files.end()) return CKR_DEVICE_ERROR;
    if (it->second.size() > out->length) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(out->value, it->second.data(), it->second.size());
    out->length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef*) override {
    calls.push_back("write " + PathHex(path) + " " + DataHex(data));
    return Answer("write");
  }
  // The access rules must point to at least five bytes, as all five are recorded. The directory's
  // name appears as the data of the line, "-" when null.
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef*,
                        CardPath* path) override {
    calls.push_back("create-df " + PathHex(path) + " size " + std::to_string(size) + " access " +
                    ToHexUpper(access, 5) + " data " + DataHex(name));
    return Answer("create-df");
  }
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef*, CardPath* path) override {
    calls.push_back("create-ef " + PathHex(path) + " size " + std::to_string(size) + " access " +
                    ToHexUpper(access, 5) + " data " + DataHex(data));
    return Answer("create-ef");
  }
  // The unblocking PIN is kept in `puk` and not in the line, since it can be random and would make
  // the line impossible to compare. It is copied up to its first zero byte, and null becomes an
  // empty text.
  CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef*, CardPath* path,
                        const char* unblockPin) override {
    calls.push_back("create-pin " + PathHex(path) + " size " + std::to_string(size) + " access " +
                    ToHexUpper(access, 5) + " data " + DataHex(data));
    puk = unblockPin ? unblockPin : "";
    return Answer("create-pin");
  }
  // The kind is recorded in decimal, with 0 for a null PIN. Verification always succeeds here.
  CK_RV VerifyPinChecked(PinRef* pin) override {
    calls.push_back("verify " + std::to_string(pin ? pin->kind : 0));
    return CKR_OK;
  }
  CK_RV DeleteFile(const CardPath* path, PinRef*) override {
    calls.push_back("delete " + PathHex(path));
    return Answer("delete");
  }
  CK_RV EraseCard(PinRef*) override {
    calls.push_back("erase");
    return Answer("erase");
  }
  CK_RV DeleteAllKeys(PinRef*) override {
    calls.push_back("erase-keys");
    return Answer("erase-keys");
  }
  // Shows up as "reset-card" in the call lists.
  CK_RV PrepareInitToken(PinRef*) override {
    calls.push_back("reset-card");
    return CKR_OK;
  }
  CK_RV ActivateApplication(PinRef*) override {
    calls.push_back("activate");
    return CKR_OK;
  }

  // The calls that begin with the prefix, in order.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      // A short prefix can match several operations: "create" finds all three kinds of objects,
      // and "erase" also finds "erase-keys".
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }

  std::vector<std::string> calls;
  std::set<std::string> aids;             // AIDs a SELECT accepts (hex)
  std::map<std::string, Bytes> files;     // path hex -> content
  std::map<std::string, CK_RV> failures;  // operation -> answer
  std::string puk;

 private:
  // An operation without an entry succeeds, so tests list only what should fail. The name must
  // match exactly, and an entry keeps working until it is removed or changed.
  CK_RV Answer(const std::string& operation) const {
    auto it = failures.find(operation);
    return it == failures.end() ? CKR_OK : it->second;
  }
};

// The PKCS#11 variables as the card layer sees them, for one test.
class ScopedVariables {
 public:
  // Values left by an earlier test are dropped before the lookup is registered. The service table
  // is static because its address is handed over and must outlive the constructor.
  ScopedVariables() {
    Values().clear();
    static const CardLayerServices services = {nullptr, nullptr, &Get, nullptr};
    CardRegisterServices(&services);
  }
  ~ScopedVariables() {
    // The lookup is taken away before the values are cleared.
    CardRegisterServices(nullptr);
    Values().clear();
  }
  // A copy's destructor would unregister the lookup and empty the values while the first object
  // still needs them.
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

  void Set(const std::string& name, const std::string& value) { Values()[name] = value; }
  void Remove(const std::string& name) { Values().erase(name); }

 private:
  // The values are static because Get is a plain function without an object. All instances share
  // them, so a test should hold only one at a time.
  static std::map<std::string, std::string>& Values() {
    static std::map<std::string, std::string> values;
    return values;
  }
  static bool Get(const char* name, char* buffer, u32 size) {
    auto it = Values().find(name);
    // The terminator needs a byte of its own: a value of eight characters fails with a size of 8.
    // An empty value is found and returned as "", unlike a missing one.
    if (it == Values().end() || it->second.size() >= size) return false;
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return true;
  }
};

// A context (for trace lines and the general settings) and the trace lines
// of the test.
class ProfileTestRoot : public ConfigTestRoot {
 protected:
  // The callback in force is saved before the collecting one replaces it. TearDown puts it back
  // before the base is torn down.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(saved_);
    ConfigTestRoot::TearDown();
  }

 private:
  TraceOutputCallback saved_ = nullptr;
};
