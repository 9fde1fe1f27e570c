// Result-code names of the log lines against the codes that pcsc-lite
// returns. Its header is not installed here, so the values are those of
// pcsc-lite's published list (pcsclite.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/ErrorName.h"
#include "system/PcscTypes.h"

namespace {

struct PcscLiteCode {
  const char* name;
  u32 value;
};

// pcsc-lite's codes whose names the log lines give.
constexpr PcscLiteCode kNamed[] = {
    {"SCARD_F_INTERNAL_ERROR", 0x80100001},     {"SCARD_E_CANCELLED", 0x80100002},
    {"SCARD_E_INVALID_HANDLE", 0x80100003},     {"SCARD_E_INVALID_PARAMETER", 0x80100004},
    {"SCARD_E_INVALID_TARGET", 0x80100005},     {"SCARD_E_NO_MEMORY", 0x80100006},
    {"SCARD_F_WAITED_TOO_LONG", 0x80100007},    {"SCARD_E_INSUFFICIENT_BUFFER", 0x80100008},
    {"SCARD_E_UNKNOWN_READER", 0x80100009},     {"SCARD_E_TIMEOUT", 0x8010000A},
    {"SCARD_E_SHARING_VIOLATION", 0x8010000B},  {"SCARD_E_NO_SMARTCARD", 0x8010000C},
    {"SCARD_E_UNKNOWN_CARD", 0x8010000D},       {"SCARD_E_CANT_DISPOSE", 0x8010000E},
    {"SCARD_E_PROTO_MISMATCH", 0x8010000F},     {"SCARD_E_NOT_READY", 0x80100010},
    {"SCARD_E_INVALID_VALUE", 0x80100011},      {"SCARD_E_SYSTEM_CANCELLED", 0x80100012},
    {"SCARD_F_COMM_ERROR", 0x80100013},         {"SCARD_F_UNKNOWN_ERROR", 0x80100014},
    {"SCARD_E_INVALID_ATR", 0x80100015},        {"SCARD_E_NOT_TRANSACTED", 0x80100016},
    {"SCARD_E_READER_UNAVAILABLE", 0x80100017}, {"SCARD_E_PCI_TOO_SMALL", 0x80100019},
    {"SCARD_E_READER_UNSUPPORTED", 0x8010001A}, {"SCARD_E_DUPLICATE_READER", 0x8010001B},
    {"SCARD_E_CARD_UNSUPPORTED", 0x8010001C},   {"SCARD_E_NO_SERVICE", 0x8010001D},
    {"SCARD_E_SERVICE_STOPPED", 0x8010001E},    {"SCARD_E_NO_READERS_AVAILABLE", 0x8010002E},
    {"SCARD_W_UNSUPPORTED_CARD", 0x80100065},   {"SCARD_W_UNRESPONSIVE_CARD", 0x80100066},
    {"SCARD_W_UNPOWERED_CARD", 0x80100067},     {"SCARD_W_RESET_CARD", 0x80100068},
    {"SCARD_W_REMOVED_CARD", 0x80100069},       {"SCARD_W_WRONG_CHV", 0x8010006B},
    {"SCARD_W_CHV_BLOCKED", 0x8010006C},        {"SCARD_W_CACHE_ITEM_NOT_FOUND", 0x80100070},
    {"SCARD_W_CACHE_ITEM_STALE", 0x80100071},   {"SCARD_W_CACHE_ITEM_TOO_BIG", 0x80100072},
};

// pcsc-lite's codes outside the named list: they print in hexadecimal.
// pcsc-lite gives SCARD_E_UNSUPPORTED_FEATURE the value of
// SCARD_E_UNEXPECTED (0x8010001F), not the 0x80100022 of the name list.
constexpr PcscLiteCode kUnnamed[] = {
    {"SCARD_P_SHUTDOWN", 0x80100018},
    {"SCARD_E_UNEXPECTED", 0x8010001F},
    {"SCARD_E_UNSUPPORTED_FEATURE", 0x8010001F},
    {"SCARD_E_ICC_INSTALLATION", 0x80100020},
    {"SCARD_E_ICC_CREATEORDER", 0x80100021},
    {"SCARD_E_DIR_NOT_FOUND", 0x80100023},
    {"SCARD_E_FILE_NOT_FOUND", 0x80100024},
    {"SCARD_E_NO_DIR", 0x80100025},
    {"SCARD_E_NO_FILE", 0x80100026},
    {"SCARD_E_NO_ACCESS", 0x80100027},
    {"SCARD_E_WRITE_TOO_MANY", 0x80100028},
    {"SCARD_E_BAD_SEEK", 0x80100029},
    {"SCARD_E_INVALID_CHV", 0x8010002A},
    {"SCARD_E_UNKNOWN_RES_MNG", 0x8010002B},
    {"SCARD_E_NO_SUCH_CERTIFICATE", 0x8010002C},
    {"SCARD_E_CERTIFICATE_UNAVAILABLE", 0x8010002D},
    {"SCARD_E_COMM_DATA_LOST", 0x8010002F},
    {"SCARD_E_NO_KEY_CONTAINER", 0x80100030},
    {"SCARD_E_SERVER_TOO_BUSY", 0x80100031},
    {"SCARD_W_SECURITY_VIOLATION", 0x8010006A},
    {"SCARD_W_EOF", 0x8010006D},
    {"SCARD_W_CANCELLED_BY_USER", 0x8010006E},
    {"SCARD_W_CARD_NOT_AUTHENTICATED", 0x8010006F},
};

std::string Hex(u32 value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

TEST(PcscErrorName, NamesMatchPcscLiteCodes) {
  ContextEnsure(false);
  for (const PcscLiteCode& c : kNamed) {
    const char* name = HelperErrorName(c.value);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name) << Hex(c.value);
  }
  for (const PcscLiteCode& c : kUnnamed) EXPECT_EQ(HelperErrorName(c.value), Hex(c.value)) << c.name;
  // Success is "OK" here; the loader's call trace writes "SCARD_S_SUCCESS".
  EXPECT_STREQ(HelperErrorName(SCARD_S_SUCCESS), "OK");
}

TEST(PcscErrorName, OwnConstantsHavePcscLiteValues) {
  struct Own {
    u32 value;
    const char* name;
  };
  const Own own[] = {
      {SCARD_F_INTERNAL_ERROR, "SCARD_F_INTERNAL_ERROR"},
      {SCARD_E_CANCELLED, "SCARD_E_CANCELLED"},
      {SCARD_E_INVALID_HANDLE, "SCARD_E_INVALID_HANDLE"},
      {SCARD_E_INVALID_PARAMETER, "SCARD_E_INVALID_PARAMETER"},
      {SCARD_E_NO_MEMORY, "SCARD_E_NO_MEMORY"},
      {SCARD_E_INSUFFICIENT_BUFFER, "SCARD_E_INSUFFICIENT_BUFFER"},
      {SCARD_E_UNKNOWN_READER, "SCARD_E_UNKNOWN_READER"},
      {SCARD_E_TIMEOUT, "SCARD_E_TIMEOUT"},
      {SCARD_E_SHARING_VIOLATION, "SCARD_E_SHARING_VIOLATION"},
      {SCARD_E_NO_SMARTCARD, "SCARD_E_NO_SMARTCARD"},
      {SCARD_E_PROTO_MISMATCH, "SCARD_E_PROTO_MISMATCH"},
      {SCARD_E_NOT_READY, "SCARD_E_NOT_READY"},
      {SCARD_E_INVALID_VALUE, "SCARD_E_INVALID_VALUE"},
      {SCARD_F_COMM_ERROR, "SCARD_F_COMM_ERROR"},
      {SCARD_E_NOT_TRANSACTED, "SCARD_E_NOT_TRANSACTED"},
      {SCARD_E_READER_UNAVAILABLE, "SCARD_E_READER_UNAVAILABLE"},
      {SCARD_E_NO_SERVICE, "SCARD_E_NO_SERVICE"},
      {SCARD_E_SERVICE_STOPPED, "SCARD_E_SERVICE_STOPPED"},
      {SCARD_E_NO_READERS_AVAILABLE, "SCARD_E_NO_READERS_AVAILABLE"},
      {SCARD_W_UNRESPONSIVE_CARD, "SCARD_W_UNRESPONSIVE_CARD"},
      {SCARD_W_UNPOWERED_CARD, "SCARD_W_UNPOWERED_CARD"},
      {SCARD_W_RESET_CARD, "SCARD_W_RESET_CARD"},
      {SCARD_W_REMOVED_CARD, "SCARD_W_REMOVED_CARD"},
  };
  for (const Own& o : own) {
    bool found = false;
    for (const PcscLiteCode& c : kNamed) {
      if (std::string(c.name) == o.name) {
        EXPECT_EQ(o.value, c.value) << o.name;
        found = true;
      }
    }
    EXPECT_TRUE(found) << o.name;
  }
  // The platform's layout of the two structures that cross the boundary.
  EXPECT_EQ(sizeof(PcscIoRequest), 16u);
  EXPECT_EQ(sizeof(PcscReaderState::rgbAtr), 33u);
  EXPECT_EQ(kPcscFeatureRequest, 0x42000000u + 3400u);
}

}  // namespace
