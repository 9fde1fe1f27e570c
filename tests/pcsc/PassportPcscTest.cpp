// The ePassport through the real pcscd: the chip's ATR assigned the name
// "ePassport" gives the travel document card, discovery with the kind
// "Passport" finds its profile by the ICAO AID, and the four data objects
// come back as the simulated chip holds them, with detail tracing on and no
// dump file written.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "cards/CardPassport.h"
#include "common/Bytes.h"
#include "core/Context.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pcsc/CardFamilyPcsc.h"
#include "profiles/Profile.h"
#include "profiles/ProfileFactory.h"
#include "sim/PassportSim.h"

namespace {

using Bytes = std::vector<u8>;

const char kMrz[] =
    "P<UTODOE<<JANE<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<"
    "Z987654321UTO9002028F3102023<<<<<<<<<<<<<<04";

class PassportPcsc : public CardFamilyPcsc {
 protected:
  void SetUp() override {
    CardFamilyPcsc::SetUp();
    const Bytes atr = sim_card_.Atr();
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n[ATR]\n1=" + testbytes::ToHexUpper(atr) +
                          ",ePassport\n");
    std::memcpy(savedOrder_, ProfileGetSettings().profileOrder, sizeof savedOrder_);
    std::snprintf(ProfileGetSettings().profileOrder, sizeof savedOrder_, "PKCS#15,Passport");
  }
  void TearDown() override {
    TraceSetPath(nullptr);
    SetDiagnosticMode(false);
    std::memcpy(ProfileGetSettings().profileOrder, savedOrder_, sizeof savedOrder_);
    CardFamilyPcsc::TearDown();
  }

  PassportSim sim_card_{kMrz, 24000};
  char savedOrder_[sizeof ProfileSettings{}.profileOrder] = {};
};

TEST_F(PassportPcsc, TheFourDataObjectsAsTheChipHoldsThemWithoutADump) {
  const std::filesystem::path folder = Path("trace");
  std::filesystem::create_directories(folder);
  TraceSetPath((folder / "trace.log").c_str());
  SetDiagnosticMode(true);

  ASSERT_NO_FATAL_FAILURE(Open(&sim_card_));
  ASSERT_TRUE(card_->IsType(kCardTypePassport));
  ProfileDetection detection;
  std::unique_ptr<CProfile> profile(ProfileFind(card_.get(), nullptr, 0, &detection));
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->GetProfileId(), 12);
  ASSERT_EQ(profile->Initialize(), CKR_OK);

  const u16 files[] = {PassportSim::kEfCom, PassportSim::kEfSod, PassportSim::kEfDg1, PassportSim::kEfDg2};
  u32 cursor = 0;
  for (u16 id : files) {
    SCOPED_TRACE(id);
    ProfileObjectEntry entry{};
    ASSERT_EQ(profile->NextDataObject(&cursor, &entry), CKR_OK);
    CardPath path{};
    CardPathCopy(&path, entry.path);
    Bytes value(entry.path.maxLength);
    ByteString out{static_cast<u32>(value.size()), value.data()};
    PinRef none{};
    ASSERT_EQ(profile->ReadData(&path, &out, &none, 0), CKR_OK);
    value.resize(out.length);
    EXPECT_EQ(value, sim_card_.File(id));
  }
  TraceSetPath(nullptr);

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"trace.log"}));
  std::ifstream in(folder / "trace.log");
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(trace.find("[223 bytes]"), std::string::npos) << "the reads are traced by their size";
  EXPECT_EQ(trace.find("DOE"), std::string::npos);
  EXPECT_EQ(trace.find(testbytes::ToHexUpper(Bytes{'J', 'A', 'N', 'E'})), std::string::npos);
}

}  // namespace
