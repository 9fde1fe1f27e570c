// Replays the logon fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/CredUiAnswerFuzzTarget.h"
#include "../../fuzz/KerberosLogonFuzzTarget.h"
#include "../../fuzz/LogonFuzzTarget.h"
#include "../../fuzz/LogonSettingsFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "system/OsTestRoot.h"

namespace {

TEST(LogonCorpus, ReplaysEveryInput) {
  OsTestRoot root;
  testcorpus::Replay("logon", fuzz::LogonFuzzOne);
}

TEST(LogonCorpus, ReplaysEverySerializationInput) {
  OsTestRoot root;
  testcorpus::Replay("kerberoslogon", fuzz::KerberosLogonFuzzOne);
}

TEST(LogonCorpus, ReplaysEveryCredentialDialogInput) {
  OsTestRoot root;
  testcorpus::Replay("creduianswer", fuzz::CredUiAnswerFuzzOne);
}

TEST(LogonCorpus, ReplaysEverySettingsInput) { testcorpus::Replay("logonsettings", fuzz::LogonSettingsFuzzOne); }

}  // namespace
