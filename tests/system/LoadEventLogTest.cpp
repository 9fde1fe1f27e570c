// The event-log loaders over the built-in stand-ins, present and refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "system/LoadEventLog.h"
#include "system/LoadTestSupport.h"

namespace {

using load_test::LoadFixture;

// The tests pair two loaders, one that writes events and one that subscribes to them, and each
// keeps its own load state.
class LoadEventLogTest : public LoadFixture {};

// Subscription callback that counts deliveries. The context is the test's own int, which must stay
// alive until the subscription is closed.
u32 Count(u32, void* context, WinEvtHandle) {
  ++*static_cast<int*>(context);
  return 0;
}

TEST_F(LoadEventLogTest, PresentStandIns) {
  CLoadEventLog log;
  CLoadEventViewer viewer;
  int delivered = 0;
  // Subscribed before anything is reported, because only events written after this point are
  // delivered.
  WinEvtHandle subscription = viewer.EvtSubscribe(nullptr, nullptr, u"Application", nullptr, nullptr,
                                                  &delivered, Count, kWinEvtSubscribeToFutureEvents);
  ASSERT_NE(subscription, nullptr);
  OsHandle source = log.RegisterEventSourceW(nullptr, "Vemox Prüfung");
  ASSERT_NE(source, nullptr);
  // A count of 0 with a null array writes nothing.
  EXPECT_FALSE(log.ReportEventW(source, kWinEventLogInformationType, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  std::vector<PlatformEventRecord> records;
  ASSERT_TRUE(PlatformEventLogRead("Application", &records));
  // Confirms that the refused report left no record, and that the log was empty to begin with.
  EXPECT_TRUE(records.empty());
  // Characters from several scripts, so that a lossy conversion on the way to the log would break
  // the comparison below.
  const char* strings[] = {"Überprüfung ✓ 完了"};
  EXPECT_TRUE(log.ReportEventW(source, kWinEventLogWarningType, 2, 300, nullptr, 1, 0, strings, nullptr));
  EXPECT_TRUE(log.DeregisterEventSource(source));
  ASSERT_TRUE(PlatformEventLogRead("Application", &records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "Vemox Prüfung");
  EXPECT_EQ(records[0].strings, std::vector<std::string>{strings[0]});
  // Nothing waits here, so the callback must have run by the time the reporting calls returned.
  // One delivery also shows that the refused report reached no subscriber.
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(viewer.EvtClose(subscription));
  // The two loaders sit on different libraries, which is why the refusing tests need a load line
  // for each.
  EXPECT_STREQ(log.GetName(), "builtin:advapi32");
  EXPECT_STREQ(viewer.GetName(), "builtin:wevtapi");
}

TEST_F(LoadEventLogTest, RefusedLibrariesAnswerZero) {
  WriteLoad("1=advapi32,none\n2=wevtapi,none\n");
  CLoadEventLog log;
  CLoadEventViewer viewer;
  const char* strings[] = {"x"};
  EXPECT_EQ(log.RegisterEventSourceW(nullptr, "Vemox"), nullptr);
  // The handle is made up but not null, so the false answer comes from the refused library and not
  // from a null check.
  EXPECT_FALSE(log.ReportEventW(reinterpret_cast<OsHandle>(8), 4, 0, 1, nullptr, 1, 0, strings, nullptr));
  EXPECT_FALSE(log.DeregisterEventSource(reinterpret_cast<OsHandle>(8)));
  int delivered = 0;
  EXPECT_EQ(viewer.EvtSubscribe(nullptr, nullptr, u"System", nullptr, nullptr, &delivered, Count,
                                kWinEvtSubscribeToFutureEvents),
            nullptr);
  EXPECT_EQ(viewer.EvtCreateRenderContext(0, nullptr, kWinEvtRenderContextSystem), nullptr);
  EXPECT_FALSE(viewer.EvtClose(reinterpret_cast<WinEvtHandle>(8)));
  u32 used = 0;
  EXPECT_FALSE(viewer.EvtRender(nullptr, nullptr, 0, 0, nullptr, &used, nullptr));
  EXPECT_TRUE(log.IsUnavailable());
  EXPECT_TRUE(viewer.IsUnavailable());
}

// A library without the event-source functions (the loader test's own
// small library) is released and marked unavailable.
TEST_F(LoadEventLogTest, IncompleteLibraryIsUnavailable) {
  WriteLoad(std::string("1=advapi32,") + VEMOX_FAKE_LOAD + "\n2=wevtapi," + VEMOX_FAKE_LOAD + "\n");
  CLoadEventLog log;
  CLoadEventViewer viewer;
  // One call on each loader is enough to make it try its library and settle its state.
  EXPECT_EQ(log.RegisterEventSourceW(nullptr, "Vemox"), nullptr);
  EXPECT_EQ(viewer.EvtCreateRenderContext(0, nullptr, kWinEvtRenderContextSystem), nullptr);
  EXPECT_TRUE(log.IsUnavailable());
  EXPECT_TRUE(viewer.IsUnavailable());
}

}  // namespace
