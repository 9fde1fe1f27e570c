// Replays the request fuzz corpus through its target, so that every input
// that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/Pkcs10FuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(DerPkcs10Corpus, ReplaysEveryInput) { testcorpus::Replay("pkcs10", fuzz::Pkcs10FuzzOne); }

// The whole seeds are requests made by openssl req; they load.
TEST(DerPkcs10Corpus, WholeSeedsLoad) {
  for (const char* name :
       {"ec-plain.der", "rsa-extensions.der", "ec-challenge-first.der", "many-extensions.der"}) {
    SCOPED_TRACE(name);
    const std::vector<u8> input = testcorpus::ReadAll(testcorpus::Folder("pkcs10") / name);
    CDerPkcs10 request;
    EXPECT_EQ(request.Load(input.data(), static_cast<u32>(input.size())), 0);
  }
}

}  // namespace
