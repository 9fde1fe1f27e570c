// A program creates the built-in soft token through the variable
// "vemox-createtoken" and C_Reinitialize, sees its slot arrive as a slot
// event, a second process notices it by polling the storage, and
// "vemox-deletetoken" takes it away again with a removal event in both.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/FunctionList.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

constexpr char kLabel[] = "Created";
constexpr char kCreateText[] = "VSC;3;4;16;64;;Created;";

// Exit codes of the second process: which of its steps went wrong.
enum ChildStep : int {
  kChildOk = 0,
  kChildInitialize = 10,
  kChildAlreadyThere,
  kChildPipe,
  kChildNoCreateEvent,
  kChildWrongSlot,
  kChildNotListed,
  kChildStillListed,
  kChildNoRemoveEvent,
  kChildExtraEvent,
};

std::string Label(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (fl->C_GetTokenInfo(slot, &info) != CKR_OK) return "<none>";
  std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
  return label.substr(0, label.find_last_not_of(' ') + 1);
}

std::vector<CK_SLOT_ID> PresentSlots(CK_FUNCTION_LIST* fl) {
  CK_SLOT_ID slots[32];
  CK_ULONG count = 32;
  if (fl->C_GetSlotList(true, slots, &count) != CKR_OK) return {};
  return std::vector<CK_SLOT_ID>(slots, slots + count);
}

bool Listed(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot) {
  for (CK_SLOT_ID each : PresentSlots(fl)) {
    if (each == slot) return true;
  }
  return false;
}

void DrainEvents(CK_FUNCTION_LIST* fl) {
  CK_SLOT_ID slot = 0;
  for (int i = 0; i < 64 && fl->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK; ++i) {
  }
}

bool Send(int fd, char step) { return write(fd, &step, 1) == 1; }

bool Expect(int fd, char step) {
  char got = 0;
  return read(fd, &got, 1) == 1 && got == step;
}

// The second process: its own CryptoKi in the same storage, told by the
// first when the token was created and when it was deleted.
int RunSecondProcess(int in, int out) {
  CK_FUNCTION_LIST* fl = nullptr;
  if (Pkcs11GetFunctionList(&fl) != CKR_OK || fl->C_Initialize(nullptr) != CKR_OK) return kChildInitialize;
  for (CK_SLOT_ID slot : PresentSlots(fl)) {
    if (Label(fl, slot) == kLabel) return kChildAlreadyThere;
  }
  DrainEvents(fl);
  if (!Send(out, 'r') || !Expect(in, 'c')) return kChildPipe;

  // The storage changed: the poll at the event call loads the new token.
  CK_SLOT_ID slot = 0;
  if (fl->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_OK) return kChildNoCreateEvent;
  if (Label(fl, slot) != kLabel) return kChildWrongSlot;
  if (!Listed(fl, slot)) return kChildNotListed;
  if (!Send(out, 's') || !Expect(in, 'd')) return kChildPipe;

  // The poll at the slot-list call drops the deleted token's slot.
  if (Listed(fl, slot)) return kChildStillListed;
  CK_SLOT_ID removed = 0;
  if (fl->C_WaitForSlotEvent(CKF_DONT_BLOCK, &removed, nullptr) != CKR_OK || removed != slot)
    return kChildNoRemoveEvent;
  if (fl->C_WaitForSlotEvent(CKF_DONT_BLOCK, &removed, nullptr) != CKR_NO_EVENT) return kChildExtraEvent;
  fl->C_Finalize(nullptr);
  return kChildOk;
}

class Pkcs11CreateToken : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // Soft tokens are polled at C_WaitForSlotEvent and C_GetSlotList.
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\nEvents=3\n");
    ClearPathCaches();
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
  }
  void TearDown() override {
    if (initialised_) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    SoftTokenFixture::TearDown();
  }

  void Initialize() {
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  bool initialised_ = false;
};

// The second process and its two pipes; a parent that stops early closes
// them, so the child ends instead of waiting forever.
struct SecondProcess {
  SecondProcess() {
    int toChild[2];
    int toParent[2];
    if (pipe(toChild) != 0) return;
    if (pipe(toParent) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    pid = fork();
    if (pid == 0) {
      close(toChild[1]);
      close(toParent[0]);
      _exit(RunSecondProcess(toChild[0], toParent[1]));
    }
    close(toChild[0]);
    close(toParent[1]);
    out = toChild[1];
    in = toParent[0];
  }
  ~SecondProcess() {
    Close();
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  void Close() {
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    out = in = -1;
  }
  // The child's exit code, or -1 when it did not exit normally.
  int Wait() {
    Close();
    int status = 0;
    const pid_t waited = waitpid(pid, &status, 0);
    pid = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid = -1;
  int out = -1;
  int in = -1;
};

TEST_F(Pkcs11CreateToken, CreatedThroughVariableSeenHereAndByPollingElsewhereThenDeleted) {
  SecondProcess other;
  ASSERT_GT(other.pid, 0);
  ASSERT_TRUE(Expect(other.in, 'r'));
  Initialize();
  DrainEvents(fl_);

  ASSERT_EQ(fl_->C_SetVariable("vemox-createtoken", kCreateText), CKR_OK);
  ASSERT_EQ(fl_->C_Reinitialize(0), CKR_OK);
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(fl_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(Label(fl_, slot), kLabel);
  EXPECT_TRUE(Listed(fl_, slot));
  CK_SLOT_ID again = 0;
  EXPECT_EQ(fl_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &again, nullptr), CKR_NO_EVENT);
  // The request was taken: a second reinitialisation creates nothing more.
  ASSERT_EQ(fl_->C_Reinitialize(0), CKR_OK);
  EXPECT_EQ(fl_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &again, nullptr), CKR_NO_EVENT);

  ASSERT_TRUE(Send(other.out, 'c'));
  ASSERT_TRUE(Expect(other.in, 's'));

  ASSERT_EQ(fl_->C_SetVariable("vemox-deletetoken", kLabel), CKR_OK);
  ASSERT_EQ(fl_->C_Reinitialize(0), CKR_OK);
  CK_SLOT_ID removed = 0;
  ASSERT_EQ(fl_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &removed, nullptr), CKR_OK);
  EXPECT_EQ(removed, slot);
  EXPECT_FALSE(Listed(fl_, slot));
  CK_TOKEN_INFO info{};
  EXPECT_EQ(fl_->C_GetTokenInfo(slot, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(StoredBlob(kLabel), "");

  ASSERT_TRUE(Send(other.out, 'd'));
  EXPECT_EQ(other.Wait(), kChildOk);
}

TEST_F(Pkcs11CreateToken, BadRequestCreatesNothing) {
  Initialize();
  DrainEvents(fl_);
  const std::vector<CK_SLOT_ID> before = PresentSlots(fl_);
  // No label, and an unknown kind.
  for (const char* text : {"VSC;3;4;16;64;;;", "XYZ;3;4;16;64;;Other;", "garbage"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(fl_->C_SetVariable("vemox-createtoken", text), CKR_OK);
    ASSERT_EQ(fl_->C_Reinitialize(0), CKR_OK);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(fl_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(PresentSlots(fl_), before);
  }
  // Deleting a token that does not exist removes no slot.
  ASSERT_EQ(fl_->C_SetVariable("vemox-deletetoken", "Missing"), CKR_OK);
  ASSERT_EQ(fl_->C_Reinitialize(0), CKR_OK);
  EXPECT_EQ(PresentSlots(fl_), before);
}

TEST_F(Pkcs11CreateToken, ReinitializeBeforeInitializeFails) {
  EXPECT_EQ(fl_->C_Reinitialize(0), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
