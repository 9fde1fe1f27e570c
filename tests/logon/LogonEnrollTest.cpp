// Enrolment from the logon tile on a soft token: the test enrolment library
// beside the product makes a request through the product's function list,
// a test CA signs it and the state machine ends in state 6 with a
// certificate the openssl program verifies; a held enrolment cancelled from
// another thread ends in state 7, a wrong PIN and a refused command fail,
// no library means state 8; and the progress display's commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/FileBytes.h"
#include "common/RunProgram.h"
#include "faces/WrapperPKCS11.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonEnroll.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonTokenContext.h"
#include "logon/LogonUiHarness.h"
#include "platform/PlatformText.h"
#include "system/OleForwarding.h"
#include "pki/Certificate.h"
#include "system/OsFolder.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenList.h"

namespace {

constexpr char kPin[] = "1357";
// Field ids of the table.
constexpr u32 kUserField = 4;
constexpr u32 kPinField = 6;

class LogonEnroll : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (HasFatalFailure()) return;
    ca_ = Path("ca");
    mkdir(ca_.c_str(), 0700);
    ASSERT_NE(RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", ca_ + "/ca.key", "-subj", "/CN=Test Enrolment CA", "-days", "2",
                          "-out", ca_ + "/ca.pem"}),
              "x");
    Configure("issue");
    ASSERT_NE(Ready("EnrollSoft", 0x40, kPin), nullptr);
    WrapperPkcs11Get().Unload();
    ASSERT_TRUE(LogonTokenOpen(&context_, nullptr, nullptr));
    opened_ = true;
    ASSERT_TRUE(LogonTokenFindSlot(&context_, nullptr));
    CopyBlankPadded(context_.tokenInfo.serialNumber, 16, serial_, sizeof serial_);
    char folder[1024] = {};
    ASSERT_TRUE(OsGetInstallDirectory(folder, sizeof folder));
    std::filesystem::create_directories(folder);
    library_ = std::string(folder) + (std::string(folder).back() == '/' ? "" : "/") + ctx_->key + "lra.so";
    std::filesystem::copy_file(VEMOX_TEST_ENROLL, library_, std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    EnrollFree(session_);
    if (opened_) LogonTokenClose(&context_);
    for (int i = 0; i < 8 && WrapperPkcs11Get().GetInitializeCount(); ++i) WrapperPkcs11Get().C_Finalize(nullptr);
    WrapperPkcs11Get().Unload();
    CredentialConfigRelease();
    CredentialResetSources();
    SoftTokenFixture::TearDown();
  }
  void Configure(const std::string& mode, const std::string& more = "") {
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n[Service Mover]\n"
                      "ModeReadCertificate=PKCS11,pkcs11\n[CredentialProvider]\nEnrollCommand=" +
                          ca_ + "|" + mode + "\n" + more);
    ClearPathCaches();
    ReleaseCachedConfig();
    CredentialConfigRelease();
    CredentialResetSources();
  }

  std::string ca_, library_;
  LogonTokenContext context_{};
  bool opened_ = false;
  char serial_[17] = {};
  EnrollSession* session_ = nullptr;
};

TEST_F(LogonEnroll, ACertificateIsIssuedToTheToken) {
  // The second stage is not yet complete when the first is: the wait goes
  // on to the certificate.
  Configure("late");
  ASSERT_TRUE(EnrollOpen(&context_, serial_, &session_));
  EXPECT_EQ(EnrollGetState(session_), EnrollNone);
  u32 flags = 0;
  ASSERT_EQ(EnrollStart(session_, &context_, "", "alice", kPin, &flags), CKR_OK);
  EXPECT_EQ(EnrollGetState(session_), EnrollDone);
  CertificateRecord* certificate = EnrollGetCertificate(session_);
  ASSERT_NE(certificate, nullptr);
  u8* der = nullptr;
  u32 length = 0;
  ASSERT_EQ(certificate->cert.GetData(&der, &length), 0);
  WriteBytes(Path("issued.der"), std::vector<unsigned char>(der, der + length));
  ASSERT_NE(RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", Path("issued.der"), "-out",
                        Path("issued.pem")}),
            "x");
  EXPECT_NE(RunProgram({"/usr/bin/openssl", "verify", "-CAfile", ca_ + "/ca.pem", Path("issued.pem")})
                .find("issued.pem: OK"),
            std::string::npos);
  char subject[128] = {};
  EXPECT_TRUE(certificate->cert.GetDisplayName(true, subject, sizeof subject));
  EXPECT_STREQ(subject, "alice");
}

TEST_F(LogonEnroll, FailuresAndACancelEndInStateSeven) {
  const struct {
    const char* mode;
    const char* pin;
    CK_RV result;
  } cases[] = {{"refuse", kPin, CKR_FUNCTION_FAILED}, {"issue", "0000", CKR_PIN_INCORRECT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Configure(c.mode);
    ASSERT_TRUE(EnrollOpen(&context_, serial_, &session_));
    u32 flags = 0;
    EXPECT_EQ(EnrollStart(session_, &context_, "", "bob", c.pin, &flags), c.result);
    EXPECT_EQ(EnrollGetCertificate(session_), nullptr);
  }
  EXPECT_EQ(EnrollGetState(session_), EnrollFailed);
  EXPECT_EQ(EnrollStart(session_, &context_, "", nullptr, kPin, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(EnrollStart(nullptr, &context_, "", "bob", kPin, nullptr), CKR_FUNCTION_FAILED);

  // A held enrolment goes on waiting until the user leaves.
  Configure("hold");
  ASSERT_TRUE(EnrollOpen(&context_, serial_, &session_));
  std::atomic<CK_RV> result{0xFFFF};
  std::thread worker([&] { result = EnrollStart(session_, &context_, "", "bob", kPin, nullptr); });
  for (int i = 0; i < 200 && EnrollGetState(session_) != EnrollAccepted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(EnrollGetState(session_), EnrollAccepted);
  EnrollCancel(session_);
  worker.join();
  EXPECT_EQ(result.load(), CKR_CANCEL);
  EXPECT_EQ(EnrollGetState(session_), EnrollFailed);
}

// The empty tile of an enrollable token: a submission without a user name
// does nothing; with one, the certificate issued to the token becomes the
// tile's, which is then no longer empty nor in enrolment.
TEST_F(LogonEnroll, AnEmptyTileEnrolsAndGetsItsCertificate) {
  Configure("issue", "ComponentEnable=std:1;enroll:1\n");
  TokenListEntry entry{};
  ASSERT_TRUE(LogonTokenReadEntry(&context_, &entry));
  auto* provider = new CCredentialProvider(1);
  auto* tile = new CCredential(kUsageScenarioLogon, false, provider);
  ASSERT_EQ(tile->Initialize(0, CredentialFieldTable(), kFieldCount, nullptr, 0), 0);
  ASSERT_EQ(tile->SetInformation(context_.slotId, nullptr, false, nullptr, nullptr, nullptr, 0, &entry, nullptr), 0);
  ASSERT_TRUE(tile->IsEmpty());
  logonui::CredentialEvents events;
  ASSERT_EQ(tile->Advise(&events), 0);
  u32 state = 0, interactive = 0;
  ASSERT_EQ(tile->GetFieldState(kUserField, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateSelected);

  logonui::Type(tile, {{kPinField, u"1357"}});
  logonui::Submission none = logonui::Submit(tile, &CoTaskMemFree);
  EXPECT_EQ(none.response, 0u);
  EXPECT_TRUE(none.status.empty());
  EXPECT_EQ(tile->GetCertificate(), nullptr);

  logonui::Type(tile, {{kUserField, u"alice"}, {kPinField, u"1357"}});
  logonui::Submission enrolled = logonui::Submit(tile, &CoTaskMemFree);
  EXPECT_EQ(enrolled.response, 1u) << PlatformToUtf8(enrolled.status.c_str());
  ASSERT_NE(tile->GetCertificate(), nullptr);
  char subject[128] = {};
  EXPECT_TRUE(tile->GetCertificate()->cert.GetDisplayName(true, subject, sizeof subject));
  EXPECT_STREQ(subject, "alice");
  EXPECT_FALSE(tile->IsEmpty());
  EXPECT_EQ(events.strings[kUserField], u"");
  ASSERT_EQ(tile->GetFieldState(kUserField, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateHidden);
  tile->UnAdvise();
  tile->Release();
  provider->Release();
}

TEST_F(LogonEnroll, WithoutTheLibraryTheRecordSaysSo) {
  std::filesystem::remove(library_);
  ASSERT_FALSE(EnrollOpen(&context_, serial_, &session_));
  EXPECT_EQ(EnrollGetState(session_), EnrollUnavailable);
  // A failed load is not tried again.
  std::filesystem::copy_file(VEMOX_TEST_ENROLL, library_);
  EXPECT_FALSE(EnrollOpen(&context_, serial_, &session_));
  EXPECT_EQ(EnrollGetState(nullptr), EnrollNone);
}

TEST_F(LogonEnroll, ProgressCommands) {
  EXPECT_EQ(CredentialProgressCommand(1, "Enroll", 2), "");
  Configure("issue", "ProgressName=Tile\nProgressInfo=a;b;c\nProgressInfoEnroll=e0;e1;e2;e3\n");
  const struct {
    i32 count;
    const char* name;
    u32 index;
    const char* command;
  } cases[] = {
      {1, "Enroll", 2, "-progress show -name \"Tile\" -mode \"Enroll\" -text \"e2\" -count 1"},
      {999, "Other", 1, "-progress show -name \"Tile\" -mode \"Other\" -text \"b\" -count 999"},
      {3, "Other", 7, "-progress show -name \"Tile\" -mode \"Other\" -text \"\" -count 3"},
      {1000, "Enroll", 1, ""},
      {-1, "Enroll", 0, "-progress hide -name \"Tile\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialProgressCommand(c.count, c.name, c.index), c.command);
}

// The tile's dialog process: its command lines, and a record whose process
// still runs after the close stays valid for whoever else holds it.
TEST_F(LogonEnroll, DialogCommandsAndClose) {
  CredentialDialog dialog;
  dialog.unique = "tile-7";
  EXPECT_EQ(CredentialDialogCommandLine(&dialog, "show", 0), "-url show -unique tile-7");
  EXPECT_EQ(CredentialDialogCommandLine(&dialog, "https://x/a%20b", 30), "-url https://x/a%20b -unique tile-7 -timeout 30");
  EXPECT_EQ(CredentialDialogCommandLine(&dialog, "", 0), "");
  EXPECT_EQ(CredentialDialogCommandLine(nullptr, "stop", 0), "");
  EXPECT_FALSE(CredentialDialogCommand(nullptr, "stop", 0));

  // No dialog host here: "stop" goes nowhere and the close still ends.
  auto record = std::make_shared<CredentialDialog>();
  record->unique = "tile-8";
  record->running = true;
  std::shared_ptr<CredentialDialog> thread = record;
  CredentialDialogClose(&record);
  EXPECT_EQ(record, nullptr);
  ASSERT_EQ(thread.use_count(), 1);
  EXPECT_EQ(thread->unique, "tile-8");
  EXPECT_TRUE(thread->running);
  std::shared_ptr<CredentialDialog> none;
  CredentialDialogClose(&none);
  CredentialDialogClose(nullptr);
}

}  // namespace
