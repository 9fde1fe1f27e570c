// A scripted reader for the card tests: every command that reaches it is
// kept, and answers come from a simulated card in process, from a queue of
// canned answers, or as a transport failure.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "cards/Reader.h"
#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "sim/CardSim.h"

using testbytes::Bytes;
using testbytes::Hex;

// Replaces the hardware and the card's files for the card tests. A command sent through a card
// ends in TransmitRaw, which records it and then picks one answer: the failure flag first, then
// the queue, then the attached simulator, else a bare 90 00. TestCard answers file and PIN calls
// from memory, so those calls put no command on the reader. The fixture collects trace lines
// around each test. Tests set the public fields before the call and read the counters and recorded
// commands after it.
class ScriptReader : public CReader {
 public:
  explicit ScriptReader(i32 protocol = kProtocolT1) {
    protocol_ = protocol;
    name_ = "Script Reader";
  }
  // The lock-delay thread calls this object's overrides.
  ~ScriptReader() override { StopLockDelayThread(); }

  bool Connect() override {
    ++connects;
    return connectWorks;
  }
  bool Disconnect() override {
    ++disconnects;
    return CReader::Disconnect();
  }
  bool IsCardPresent() override { return true; }
  // With a null argument it reports success without looking at atrBytes; otherwise an empty
  // atrBytes plays a missing card. The length is the capacity on entry and the copied count on
  // return.
  CK_RV OpenCard(u8* atr, u32* length, char*, u32) override {
    if (!atr || !length) return CKR_OK;
    if (atrBytes.empty()) return CKR_TOKEN_NOT_PRESENT_READER;
    *length = std::min<u32>(*length, static_cast<u32>(atrBytes.size()));
    std::memcpy(atr, atrBytes.data(), *length);
    return CKR_OK;
  }
  CK_RV CloseCard() override {
    ++closes;
    return CKR_OK;
  }
  // The command is recorded before the failure check, so a failed exchange still counts in
  // commands and extras.
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra) override {
    commands.emplace_back(command, command + length);
    extras.push_back(extra);
    if (failTransmit) return CKR_DEVICE_ERROR;
    Bytes answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    } else if (card) {
      answer = card->Process(std::span<const u8>(command, length));
    } else {
      answer = {0x90, 0x00};
    }
    // Cutting to the capacity drops the end of the answer, where the status word sits: 8 bytes
    // into room for 4 lose their 90 00.
    if (answer.size() > *responseLength) answer.resize(*responseLength);
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = static_cast<u32>(answer.size());
    return CKR_OK;
  }
  void SetPinPad(bool on) { hasPinPad_ = on; }
  void SetMaxTransfer(u32 n) { maxTransfer_ = n; }

  // Borrowed, not owned: the test keeps the simulator alive as long as the reader transmits.
  CardSim* card = nullptr;
  std::deque<Bytes> answers;
  std::vector<Bytes> commands;
  std::vector<u32> extras;
  Bytes atrBytes;
  bool failTransmit = false;
  bool connectWorks = true;
  int connects = 0;
  int disconnects = 0;
  int closes = 0;
};

// The base card with its protected state reachable and a file system of
// its own behind ReadFile, WriteFile and SelectPath.
class TestCard : public CCard {
 public:
  explicit TestCard(CReader* reader) : CCard(reader) {}

  CK_RV SelectPath(CardPath* path) override {
    ++selects;
    std::string key(reinterpret_cast<const char*>(path->value), path->length);
    return files.count(key) ? CKR_OK : CKR_DEVICE_ERROR;
  }
  // A file longer than the buffer is cut to it without an error, and out->length then tells how
  // much was copied.
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef*, u32) override {
    std::string key(reinterpret_cast<const char*>(path->value), path->length);
    auto it = files.find(key);
    if (it == files.end()) return CKR_DEVICE_ERROR;
    const u32 n = std::min<u32>(out->length, static_cast<u32>(it->second.size()));
    std::memcpy(out->value, it->second.data(), n);
    out->length = n;
    return CKR_OK;
  }
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef*) override {
    if (failWrite) return CKR_DEVICE_ERROR;
    std::string key(reinterpret_cast<const char*>(path->value), path->length);
    files[key] = Bytes(data->value, data->value + data->length);
    return CKR_OK;
  }
  // Status word and result are set separately, so a test can pair any word with any return code.
  CK_RV VerifyPin(PinRef*) override {
    ++verifies;
    lastSw_ = verifySw;
    return verifyResult;
  }
  bool GetUpdateCounterFile(CardPath* path, u32, u32) override {
    if (!counterFile) return false;
    const u8 id[] = {0x3F, 0x00, 0x50, 0x10};
    CardPathSet(path, id, sizeof id);
    path->maxLength = counterSize;
    return true;
  }

  // Builds a map key as the file methods do, with an explicit length, so zero bytes count: 3F 00
  // 50 10 is a key of four characters.
  static std::string Key(std::initializer_list<u8> bytes) { return std::string(bytes.begin(), bytes.end()); }

  void SetType(CardType t) { cardType_ = t; }
  void SetModelText(const char* vendor, const char* model) { SetVendorModel(vendor, model); }

  std::map<std::string, Bytes> files;
  bool failWrite = false;
  bool counterFile = false;
  u32 counterSize = 6;
  int selects = 0;
  int verifies = 0;
  u16 verifySw = 0x9000;
  CK_RV verifyResult = CKR_OK;
};

// Trace lines of the test collected; the process context exists.
class CardTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  // Detail tracing is switched off here too, or a test that turned it on would change what later
  // tests trace.
  void TearDown() override {
    TraceSetCallback(saved_);
    SetDiagnosticMode(false);
  }

 private:
  TraceOutputCallback saved_ = nullptr;
};
