// The address rule of the network command and the stand-in's readers of
// server answers; the transfers themselves run against real peers in
// tests/admin/net.sh.
#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/WinInetRepliesFuzzTarget.h"
#include "admin/NetCommand.h"
#include "admin/WinInet.h"
#include "common/CorpusReplay.h"

namespace {

// Checks the readers that take apart addresses and server answers, on fixed texts and without
// opening a connection. The HTTP and FTP readers share one result scheme: 1 for a complete answer,
// 0 when more bytes are needed and -1 for a malformed or oversized one. The tables compare the
// output values just for accepted input. The last test runs a corpus of stored inputs through the
// fuzz target.
TEST(NetParseUrl, SplitsSchemeHostPortAndObject) {
  struct Case {
    // In the flags, the secure schemes add 0x00800000 and the FTP ones add 2. A port may be
    // hexadecimal, 0x1F90 being 8080, and an empty one falls back to the scheme's default. The
    // colons inside the brackets of an IPv6 host do not start a port, and the brackets stay in the
    // host.
    const char* url;
    bool ok;
    u32 service;
    u32 flags;
    const char* host;
    u16 port;
    const char* object;
  } cases[] = {
      {"http://example.org/a/b.txt", true, 3, 0x80000000, "example.org", 80, "a/b.txt"},
      {"HTTPS://example.org", true, 3, 0x80800000, "example.org", 443, ""},
      {"ftp://127.0.0.1:2121/a/b.bin", true, 1, 0x80000002, "127.0.0.1", 2121, "a/b.bin"},
      {"ftps://host:0x1F90/x", true, 1, 0x80800002, "host", 8080, "x"},
      {"http://host:/x", true, 3, 0x80000000, "host", 80, "x"},
      {"http://[::1]:8080/x", true, 3, 0x80000000, "[::1]", 8080, "x"},
      {"http://[::1]/x", true, 3, 0x80000000, "[::1]", 80, "x"},
      {"gopher://host/x", false, 0, 0, "", 0, ""},
      {"http:///x", false, 0, 0, "", 0, ""},
      {"http://host:99999/x", false, 0, 0, "", 0, ""},
      {"http://host:abc/x", false, 0, 0, "", 0, ""},
      {"example.org/x", false, 0, 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    NetUrl url;
    ASSERT_EQ(NetParseUrl(c.url, &url), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(url.service, c.service) << c.url;
    EXPECT_EQ(url.requestFlags, c.flags) << c.url;
    EXPECT_STREQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_STREQ(url.object, c.object) << c.url;
  }
  // A host of 300 characters is refused as a whole, not shortened to a different host.
  const std::string longHost = "http://" + std::string(300, 'h') + "/x";
  NetUrl url;
  EXPECT_FALSE(NetParseUrl(longHost.c_str(), &url));
  EXPECT_FALSE(NetParseUrl(nullptr, &url));
}

TEST(WinInetParseResponseHead, ReadsStatusAndLength) {
  // A repeated Content-Length passes when both values agree and fails when they differ. A length
  // must be digits that fit in 64 bits. A head cut short gives 0 as long as it could still become
  // valid, so "HTTP/1.0 2" waits for more while "garbage" fails at once.
  struct Case {
    std::string text;
    int result;
    u32 status;
    bool hasLength;
    u64 length;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\nbody", 1, 200, true, 12},
      {"HTTP/1.1 404 Not Found\r\ncontent-length:3\r\n\r\n", 1, 404, true, 3},
      {"HTTP/1.0 204\n\n", 1, 204, false, 0},
      {"HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\n", 1, 200, false, 0},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 1, 200, true, 5},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", 0, 0, false, 0},
      {"HTTP/1.0 2", 0, 0, false, 0},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", -1, 0, false, 0},
      {"HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n", -1, 0, false, 0},
      {"HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n", -1, 0, false, 0},
      {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", -1, 0, false, 0},
      {"HTTP/1.0 20x OK\r\n\r\n", -1, 0, false, 0},
      {"HTTP/1.0 099 Low\r\n\r\n", -1, 0, false, 0},
      {"garbage line\r\n\r\n", -1, 0, false, 0},
      {"garbage", -1, 0, false, 0},
  };
  for (const Case& c : cases) {
    WinInetResponseHead head;
    EXPECT_EQ(WinInetParseResponseHead(c.text.data(), static_cast<u32>(c.text.size()), &head), c.result) << c.text;
    if (c.result != 1) continue;
    EXPECT_EQ(head.status, c.status) << c.text;
    EXPECT_EQ(head.hasLength, c.hasLength) << c.text;
    EXPECT_EQ(head.length, c.length) << c.text;
  }
  std::string endless = "HTTP/1.0 200 OK\r\n";
  // No blank line ends this head, so without the line limit the answer would be 0, asking for more
  // bytes without end; -1 shows that the limit decides.
  for (u32 i = 0; i < kWinInetMaxHeadLines + 1; ++i) endless += "X-A: b\r\n";
  WinInetResponseHead head;
  EXPECT_EQ(WinInetParseResponseHead(endless.data(), static_cast<u32>(endless.size()), &head), -1);
  // The status line and the field name come on top of kWinInetMaxHead characters, which puts the
  // head over the size limit within few lines.
  std::string wide = "HTTP/1.0 200 OK\r\nX-A: " + std::string(kWinInetMaxHead, 'a');
  EXPECT_EQ(WinInetParseResponseHead(wide.data(), static_cast<u32>(wide.size()), &head), -1);
}

TEST(WinInetParseFtpReply, ReadsSingleAndMultiLineReplies) {
  // A reply that opens with "220-" ends at the line starting with "220 "; an indented one or
  // another code does not close it. The consumed count takes in the line ends, 13 + 13 + 10 + 10 =
  // 46, and stops before a following reply, so that the next read can start there.
  struct Case {
    std::string text;
    int result;
    u32 code;
    u32 consumed;
  } cases[] = {
      {"220 ready\r\n", 1, 220, 11},
      {"220 ready\r\n331 next\r\n", 1, 220, 11},
      {"230\r\n", 1, 230, 5},
      {"220-Welcome\r\n 220 inside\r\n220-more\r\n220 done\r\n", 1, 220, 46},
      {"220-Welcome\r\n230 other code\r\n", 0, 0, 0},
      {"220 ready", 0, 0, 0},
      {"22", 0, 0, 0},
      {"hello, no FTP\r\n", -1, 0, 0},
      {"2200 x\r\n", -1, 0, 0},
      {"050 low\r\n", -1, 0, 0},
  };
  for (const Case& c : cases) {
    u32 code = 0, consumed = 0;
    EXPECT_EQ(WinInetParseFtpReply(c.text.data(), static_cast<u32>(c.text.size()), &code, &consumed), c.result)
        << c.text;
    if (c.result != 1) continue;
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
  std::string endless;
  // Continuation lines alone, one more than the limit, with no closing line.
  for (u32 i = 0; i < kWinInetMaxReplyLines + 1; ++i) endless += "220-still\r\n";
  u32 code = 0, consumed = 0;
  EXPECT_EQ(WinInetParseFtpReply(endless.data(), static_cast<u32>(endless.size()), &code, &consumed), -1);
}

TEST(WinInetParsePassive, ReadsTheAddress) {
  u8 address[4];
  u16 port = 0;
  ASSERT_TRUE(WinInetParsePassive("227 Entering Passive Mode (127,0,0,1,195,80).", address, &port));
  EXPECT_EQ(address[0], 127);
  EXPECT_EQ(address[3], 1);
  // The last two numbers are the high and the low byte of the port: 195 * 256 + 80 = 50000.
  EXPECT_EQ(port, 195 * 256 + 80);
  // In order: a number missing, a byte above 255, no parentheses, port 0, no closing parenthesis,
  // and a number of four digits.
  for (const char* bad : {"227 (127,0,0,1,195)", "227 (256,0,0,1,1,1)", "227 127,0,0,1,1,1", "227 (1,2,3,4,0,0)",
                          "227 (1,2,3,4,5,6", "227 (1,2,3,4,5,0006)"}) {
    EXPECT_FALSE(WinInetParsePassive(bad, address, &port)) << bad;
  }
}

TEST(WinInetRepliesCorpus, ReplaysEveryInput) { testcorpus::Replay("wininetreplies", fuzz::WinInetRepliesFuzzOne); }

}  // namespace
