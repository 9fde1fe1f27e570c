// The event-log stand-in, driven through the event-log loaders as the
// operation reports and the end-session watch drive them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "platform/Advapi32.h"
#include "platform/EventLog.h"
#include "system/LoadEventLog.h"
#include "system/OsError.h"

namespace {

struct Seen {
  std::vector<std::u16string> providers;
  std::vector<u16> ids, qualifiers;
  std::vector<u8> levels;
  std::vector<std::string> sids;
  std::vector<std::u16string> xml;
  CLoadEventViewer* viewer = nullptr;
};

// The callback of the end-session watch: render the system properties,
// first for the size, then into a buffer of that size.
u32 OnEvent(u32 action, void* context, WinEvtHandle event) {
  auto* seen = static_cast<Seen*>(context);
  if (action != kWinEvtSubscribeActionDeliver) return 0;
  WinEvtHandle render = seen->viewer->EvtCreateRenderContext(0, nullptr, kWinEvtRenderContextSystem);
  u32 used = 0, count = 0;
  EXPECT_FALSE(seen->viewer->EvtRender(render, event, kWinEvtRenderEventValues, 0, nullptr, &used, &count));
  EXPECT_EQ(OsGetLastError(), 122u);
  std::vector<u64> buffer((used + 7) / 8);
  EXPECT_TRUE(
      seen->viewer->EvtRender(render, event, kWinEvtRenderEventValues, used, buffer.data(), &used, &count));
  EXPECT_EQ(count, static_cast<u32>(kWinEvtSystemPropertyCount));
  auto* v = reinterpret_cast<const WinEvtVariant*>(buffer.data());
  if (v[kWinEvtSystemProviderName].Type == kWinEvtVarTypeString) {
    seen->providers.push_back(v[kWinEvtSystemProviderName].StringVal);
  }
  EXPECT_EQ(v[kWinEvtSystemEventID].Type, kWinEvtVarTypeUInt16);
  EXPECT_EQ(v[kWinEvtSystemQualifiers].Type, kWinEvtVarTypeUInt16);
  EXPECT_EQ(v[kWinEvtSystemLevel].Type, kWinEvtVarTypeByte);
  seen->ids.push_back(v[kWinEvtSystemEventID].UInt16Val);
  seen->qualifiers.push_back(v[kWinEvtSystemQualifiers].UInt16Val);
  seen->levels.push_back(v[kWinEvtSystemLevel].ByteVal);
  std::string sid;
  if (v[kWinEvtSystemUserID].Type == kWinEvtVarTypeSid)
    PlatformSidToText(v[kWinEvtSystemUserID].SidVal, &sid);
  seen->sids.push_back(sid);
  seen->viewer->EvtClose(render);
  used = 0;
  seen->viewer->EvtRender(nullptr, event, kWinEvtRenderEventXml, 0, nullptr, &used, &count);
  std::vector<char16_t> xml(used / 2 + 1);
  if (seen->viewer->EvtRender(nullptr, event, kWinEvtRenderEventXml, used, xml.data(), &used, &count)) {
    seen->xml.push_back(xml.data());
  }
  return 0;
}

class EventLogTest : public ConfigTestRoot {
 protected:
  CLoadEventLog log_;
  CLoadEventViewer viewer_;
};

TEST_F(EventLogTest, ReportTextsReachTheLogIntact) {
  OsHandle source = log_.RegisterEventSourceW(nullptr, "Vemox Test");
  ASSERT_NE(source, nullptr);
  const char* strings[] = {"Grüße aus Zürich – ✓", "line\twith\ttabs\nand a break", ""};
  std::vector<u8> sid;
  ASSERT_TRUE(PlatformSidFromText("S-1-5-21-1-2-3-1001", &sid));
  EXPECT_TRUE(
      log_.ReportEventW(source, kWinEventLogErrorType, 7, 0xC0001234, sid.data(), 3, 0, strings, nullptr));
  EXPECT_TRUE(log_.ReportEventW(source, kWinEventLogInformationType, 0, 1, nullptr, 1, 0, strings, nullptr));
  // A null array is refused without a call, whatever the count.
  EXPECT_FALSE(log_.ReportEventW(source, kWinEventLogInformationType, 0, 2, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(log_.DeregisterEventSource(source));
  EXPECT_FALSE(log_.DeregisterEventSource(source));

  std::vector<PlatformEventRecord> records;
  ASSERT_TRUE(PlatformEventLogRead("Application", &records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].record, 1u);
  EXPECT_EQ(records[1].record, 2u);
  EXPECT_EQ(records[0].source, "Vemox Test");
  EXPECT_EQ(records[0].type, kWinEventLogErrorType);
  EXPECT_EQ(records[0].category, 7);
  EXPECT_EQ(records[0].eventId, 0xC0001234u);
  EXPECT_EQ(records[0].sid, "S-1-5-21-1-2-3-1001");
  ASSERT_EQ(records[0].strings.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records[0].strings[i], strings[i]);
  EXPECT_EQ(records[1].sid, "");
}

TEST_F(EventLogTest, SubscriptionsSeeFutureOrAllRecords) {
  PlatformEventRecord before;
  before.source = "User32";
  before.type = kWinEventLogInformationType;
  before.eventId = 0x80000000 | 1074;
  before.sid = "S-1-5-18";
  ASSERT_TRUE(PlatformEventLogWrite("System", &before));

  Seen future, all;
  future.viewer = all.viewer = &viewer_;
  WinEvtHandle a = viewer_.EvtSubscribe(nullptr, nullptr, u"System", nullptr, nullptr, &future, OnEvent,
                                        kWinEvtSubscribeToFutureEvents);
  ASSERT_NE(a, nullptr);
  WinEvtHandle b = viewer_.EvtSubscribe(nullptr, nullptr, u"System", u"*", nullptr, &all, OnEvent,
                                        kWinEvtSubscribeStartAtOldestRecord);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(all.ids.size(), 1u);
  EXPECT_TRUE(future.ids.empty());

  PlatformEventRecord next;
  next.source = "Vemox <&>";
  next.type = kWinEventLogWarningType;
  next.eventId = 42;
  next.strings = {"a & b"};
  ASSERT_TRUE(PlatformEventLogWrite("System", &next));
  PlatformEventRecord elsewhere = next;
  ASSERT_TRUE(PlatformEventLogWrite("Application", &elsewhere));

  ASSERT_EQ(future.ids.size(), 1u);
  EXPECT_EQ(future.ids[0], 42);
  EXPECT_EQ(future.levels[0], 3);
  EXPECT_EQ(future.providers[0], u"Vemox <&>");
  ASSERT_EQ(all.ids.size(), 2u);
  EXPECT_EQ(all.ids[0], 1074);
  EXPECT_EQ(all.qualifiers[0], 0x8000);
  EXPECT_EQ(all.levels[0], 4);
  EXPECT_EQ(all.sids[0], "S-1-5-18");
  EXPECT_EQ(all.providers[0], u"User32");
  ASSERT_EQ(future.xml.size(), 1u);
  EXPECT_NE(future.xml[0].find(u"<Provider Name='Vemox &lt;&amp;&gt;'/>"), std::u16string::npos);
  EXPECT_NE(future.xml[0].find(u"<Data>a &amp; b</Data>"), std::u16string::npos);

  // Closed subscriptions get nothing more.
  EXPECT_TRUE(viewer_.EvtClose(a));
  EXPECT_FALSE(viewer_.EvtClose(a));
  ASSERT_TRUE(PlatformEventLogWrite("System", &next));
  EXPECT_EQ(future.ids.size(), 1u);
  EXPECT_EQ(all.ids.size(), 3u);
  EXPECT_TRUE(viewer_.EvtClose(b));
}

TEST_F(EventLogTest, RefusedRequestsAndDamagedFiles) {
  Seen seen;
  seen.viewer = &viewer_;
  struct Case {
    const char16_t* channel;
    const char16_t* query;
    u32 flags;
    u32 error;
  } cases[] = {
      {u"System", u"*[System[EventID=1074]]", kWinEvtSubscribeToFutureEvents, 15001},
      {u"../etc", nullptr, kWinEvtSubscribeToFutureEvents, 15007},
      {u"System", nullptr, 0, 87},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewer_.EvtSubscribe(nullptr, nullptr, c.channel, c.query, nullptr, &seen, OnEvent, c.flags),
              nullptr);
    EXPECT_EQ(OsGetLastError(), c.error);
  }
  EXPECT_EQ(log_.RegisterEventSourceW("otherhost", "x"), nullptr);

  // Broken lines are skipped; the numbering goes on after the last record.
  std::string path;
  ASSERT_TRUE(PlatformEventLogPath("Application", &path));
  mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  OsTestRoot::WriteText(path, "garbage\n5\t1\tsrc\t4\t0\t9\t-\tok\n6\tx\n7\t1\tsrc\t4\t0\t9\t-\tbad\\q\ncut");
  std::vector<PlatformEventRecord> records;
  ASSERT_TRUE(PlatformEventLogRead("Application", &records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings, std::vector<std::string>{"ok"});
  PlatformEventRecord record;
  record.source = "after";
  ASSERT_TRUE(PlatformEventLogWrite("Application", &record));
  EXPECT_EQ(record.record, 6u);
  ASSERT_TRUE(PlatformEventLogRead("Application", &records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].source, "after");
}

}  // namespace
