// Roles and slots of a minidriver context, its sessions per role, the user
// names of the interface and the login with its retry, on scripted tokens:
// a card of two slots and a ".NET" card of three.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/MiniDriverCaller.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "winprov/MiniDriverScriptedFixture.h"
#include "winprov/minidriver/MiniDriver.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

CMiniDriverContext Card(u32 first, u32 count, bool dotNet) {
  CMiniDriverContext context;
  std::memset(&context, 0, sizeof context);
  context.binding.firstSlot = first;
  context.binding.slotCount = count;
  context.dotNetModel = dotNet;
  return context;
}

TEST(MiniDriverRoles, RolesMapToSlotsAndBack) {
  struct Case {
    u32 first, count;
    bool dotNet;
    u32 roleToSlot[8];  // roles 0..7
    u32 slotToRole[4];  // slots first - 1 .. first + 2
  };
  const Case cases[] = {
      // Two slots: the administrator on the user's slot, further roles fall
      // back to the last slot.
      {4, 2, false, {0, 4, 4, 5, 5, 5, 5, 5}, {0, 1, 3, 0}},
      // A .NET card: its last slot is the administrator's.
      {4, 3, true, {0, 4, 6, 5, 6, 6, 6, 6}, {0, 1, 3, 2}},
      // Three slots without .NET: roles 3 and 4 have their own.
      {7, 3, false, {0, 7, 7, 8, 9, 8, 8, 8}, {0, 1, 3, 4}},
      // One slot: everything but "everyone" on it, further roles on none.
      {1, 1, false, {0, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 0, 0}},
      // No token bound.
      {0, 0, false, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const CMiniDriverContext context = Card(c.first, c.count, c.dotNet);
    for (u32 role = 0; role < 8; ++role) {
      EXPECT_EQ(context.SlotOfRole(role), c.roleToSlot[role])
          << c.first << "/" << c.count << " role " << role;
    }
    for (u32 i = 0; i < 4; ++i) {
      if (c.first == 0 && i == 0) continue;
      EXPECT_EQ(context.RoleOfSlot(c.first - 1 + i), c.slotToRole[i])
          << c.first << "/" << c.count << " slot " << i;
    }
  }
}

TEST(MiniDriverRoles, UserNamesAreExactAndBounded) {
  const std::u16string longest(32, u'a');
  const std::u16string tooLong(33, u'a');
  const struct {
    const char16_t* name;
    u32 rv, role;
  } cases[] = {
      {u"anonymous", SCARD_S_SUCCESS, 0},
      {u"user", SCARD_S_SUCCESS, 1},
      {u"admin", SCARD_S_SUCCESS, 2},
      {u"User", SCARD_E_INVALID_PARAMETER, 0},
      {u"users", SCARD_E_INVALID_PARAMETER, 0},
      {u"", SCARD_E_INVALID_PARAMETER, 0},
      {longest.c_str(), SCARD_E_INVALID_PARAMETER, 0},
      {tooLong.c_str(), SCARD_E_INVALID_PARAMETER, 0},
      {nullptr, SCARD_E_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    u32 role = 7;
    EXPECT_EQ(MiniDriverRoleFromName(c.name, &role), c.rv);
    EXPECT_EQ(role, c.role);
  }
}

// A context of CardAcquireContext on a scripted card.
class MiniDriverScripted : public MiniDriverScriptedFixture {
 protected:
  MiniDriverScripted() : MiniDriverScriptedFixture(1) {}

  CMiniDriverContext* Acquire(u32 slots, const std::string& model) {
    mdcaller::Record& record = records_[0];
    const std::vector<u8> atr = {0x3B, 0x8A, 0x01, 0x02, 0x03};
    mdscript::Card& card = script_.AddCard(0x200, atr);
    card.slots = slots;
    card.model = model;
    record.Fill(kCardDataVersionSeven, 0x100, 0x200, atr);
    EXPECT_EQ(CardAcquireContext(&record.data, 0), SCARD_S_SUCCESS) << TraceLines::Dump();
    return static_cast<CMiniDriverContext*>(record.data.pvVendorSpecific);
  }

  static CK_RV Login(CMiniDriverContext* context, u32 role, const std::string& pin) {
    u32 session = 0;
    u32 type = 9;
    EXPECT_EQ(context->GetSession(role, &session, &type), SCARD_S_SUCCESS);
    return MiniDriverLogin(context, session, type, reinterpret_cast<const u8*>(pin.data()),
                           static_cast<u32>(pin.size()));
  }
};

TEST_F(MiniDriverScripted, AFallbackToAnotherSlotIsLogged) {
  const CMiniDriverContext context = Card(4, 2, false);
  EXPECT_EQ(context.SlotOfRole(4), 5u);
  EXPECT_EQ(context.SlotOfRole(3), 5u);
  EXPECT_EQ(context.SlotOfRole(9), 5u);
  EXPECT_EQ(TraceLines::Count("MD - Unknown role 4, will map to slot 5"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Unknown role 9, will map to slot 5"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Unknown role 3"), 0u);
}

u32 SlotOfSession(u32 session) { return mdscript::Script().sessions.at(session); }

TEST_F(MiniDriverScripted, AThreeSlotDotNetCardKeepsItsAdministratorOnItsLastSlot) {
  CMiniDriverContext* context = Acquire(3, ".NET Card");
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->dotNetModel);
  const u32 first = context->binding.firstSlot;
  ASSERT_EQ(first, 1u);
  ASSERT_EQ(context->binding.slotCount, 3u);
  EXPECT_EQ(std::string(context->binding.modelText), ".NET Card");
  EXPECT_EQ(std::string(context->binding.serialNumber), "0011223344556677");
  EXPECT_EQ(std::string(context->binding.readerName), "Scripted Reader 1");
  EXPECT_EQ(std::string(context->binding.tokenLabel).rfind("Scripted Token", 0), 0u);
  struct Case {
    u32 role, slot, userType;
  };
  for (const Case& c :
       {Case{1, 1, CKU_USER}, Case{3, 2, CKU_USER}, Case{2, 3, CKU_SO}, Case{4, 3, CKU_USER}}) {
    u32 session = 0;
    u32 type = 9;
    ASSERT_EQ(context->GetSession(c.role, &session, &type), SCARD_S_SUCCESS) << c.role;
    EXPECT_EQ(SlotOfSession(session), c.slot) << c.role;
    EXPECT_EQ(type, c.userType) << c.role;
    // One session per role, kept.
    u32 again = 0;
    EXPECT_EQ(context->GetSession(c.role, &again, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(again, session);
  }
  u32 session = 0;
  EXPECT_EQ(context->GetSession(0, &session, nullptr), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(context->GetSession(8, &session, nullptr), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(TraceLines::Count("MD - Unsupported role"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Failed to get slot from role"), 1u);
  u32 type = 9;
  ASSERT_EQ(context->GetSessionForUser(u"admin", &session, &type), SCARD_S_SUCCESS);
  EXPECT_EQ(SlotOfSession(session), 3u);
  EXPECT_EQ(type, CKU_SO);
  EXPECT_EQ(context->GetSessionForUser(u"Admin", &session, &type), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(context->pinList, PinSetOf(1) | PinSetOf(2) | PinSetOf(3));
  EXPECT_EQ(context->pinInfo[3].PinPurpose, NonRepudiationPin);
}

TEST_F(MiniDriverScripted, TheAdministratorOfATwoSlotCardLogsInAsOfficerOnTheUserSlot) {
  CMiniDriverContext* context = Acquire(2, "Scripted Card");
  ASSERT_NE(context, nullptr);
  EXPECT_FALSE(context->dotNetModel);
  u32 admin = 0;
  u32 type = 9;
  ASSERT_EQ(context->GetSession(ROLE_ADMIN, &admin, &type), SCARD_S_SUCCESS);
  EXPECT_EQ(SlotOfSession(admin), context->binding.firstSlot);
  EXPECT_EQ(type, CKU_SO);
  EXPECT_EQ(Login(context, ROLE_ADMIN, "00000000"), CKR_PIN_INCORRECT);
  // Nobody logged in: writes go through the role's own session.
  u32 own = 0;
  ASSERT_EQ(context->GetSession(3, &own, nullptr), SCARD_S_SUCCESS);
  EXPECT_EQ(context->GetWriteSession(3), own);
  EXPECT_EQ(context->GetWriteSession(ROLE_ADMIN), admin);
  bool adminIn = true;
  bool userIn = true;
  EXPECT_FALSE(context->LoginState(ROLE_USER, &adminIn, &userIn));

  ASSERT_EQ(Login(context, ROLE_ADMIN, "87654321"), CKR_OK);
  EXPECT_TRUE(MiniDriverSessionLoggedIn(admin, &userIn));
  EXPECT_FALSE(userIn);
  EXPECT_EQ(context->GetWriteSession(3), admin);
  EXPECT_TRUE(context->LoginState(3, &adminIn, &userIn));
  EXPECT_TRUE(adminIn);
  EXPECT_FALSE(userIn);

  // The user's login on the same slot meets the officer's: one logout and
  // a second try.
  ASSERT_EQ(Login(context, ROLE_USER, "1234"), CKR_OK);
  EXPECT_EQ(TraceLines::Count("MD - Another user logged in, so automatic logout and retry"), 1u);
  EXPECT_EQ(mdscript::Installation::Calls("C_Logout"), 1);
  EXPECT_EQ(TraceLines::Count("MD - Slot 1 logged in"), 2u);
  EXPECT_TRUE(context->LoginState(ROLE_ADMIN, &adminIn, &userIn));
  EXPECT_FALSE(adminIn);
  EXPECT_TRUE(userIn);
  // Already logged in counts as success; a wrong PIN stays what it is.
  EXPECT_EQ(Login(context, ROLE_USER, "1234"), CKR_OK);
  mdscript::Script().login.clear();
  EXPECT_EQ(Login(context, ROLE_USER, "4321"), CKR_PIN_INCORRECT);
}

TEST_F(MiniDriverScripted, TheAdministratorsResponseAnswersOnlyTheChallengeJustGiven) {
  CMiniDriverContext* context = Acquire(2, "Scripted Card");
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = records_[0].data;
  // The right response to the challenge (or, with `wrong`, another one).
  auto answer = [&](bool wrong) {
    std::string response = mdscript::Script().challenge;
    for (char& c : response) c = static_cast<char>(c ^ mdscript::Script().responseMask ^ (wrong ? 1 : 0));
    return response;
  };
  auto challenge = [&] {
    u8* block = nullptr;
    u32 length = 0;
    const u32 rv = data.pfnCardGetChallenge(&data, &block, &length);
    EXPECT_EQ(length, rv == SCARD_S_SUCCESS ? 8u : 0u);
    if (block) data.pfnCspFree(block);
    return rv;
  };
  auto respond = [&](std::string response, u32* attempts) {
    return data.pfnCardAuthenticateChallenge(&data, reinterpret_cast<u8*>(response.data()),
                                             static_cast<u32>(response.size()), attempts);
  };
  struct Case {
    const char* name;
    bool challenged;
    bool callBetween;
    bool wrong;
    bool empty;
    u32 rv;
    int tokenLogins;  // responses that reach the token
  };
  const Case cases[] = {
      {"the right response", true, false, false, false, SCARD_S_SUCCESS, 1},
      {"no challenge", false, false, false, false, SCARD_W_WRONG_CHV, 0},
      {"a call between", true, true, false, false, SCARD_W_WRONG_CHV, 0},
      {"a wrong response", true, false, true, false, SCARD_W_WRONG_CHV, 1},
      {"an empty response", true, false, false, true, SCARD_E_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdscript::Script().login.clear();
    mdscript::Script().challenge.clear();
    mdscript::Script().calls.erase("C_Login response");
    context->authenticated = 0;
    if (c.challenged) {
      ASSERT_EQ(challenge(), SCARD_S_SUCCESS);
    }
    const std::string response = c.empty ? std::string() : c.challenged ? answer(c.wrong) : "01234567";
    if (c.callBetween) {
      u32 state = 0;
      u32 length = 0;
      EXPECT_EQ(data.pfnCardGetProperty(&data, u"Authenticated State", reinterpret_cast<u8*>(&state), 4, &length, 0),
                SCARD_S_SUCCESS);
    }
    u32 attempts = 7;
    EXPECT_EQ(respond(response, &attempts), c.rv);
    EXPECT_EQ(mdscript::Installation::Calls("C_Login response"), c.tokenLogins);
    EXPECT_EQ(context->authenticated, c.rv == SCARD_S_SUCCESS ? PinSetOf(ROLE_ADMIN) : 0u);
    // The officer's tries are unknown while the PIN is not locked.
    if (c.rv == SCARD_W_WRONG_CHV && c.tokenLogins) {
      EXPECT_EQ(attempts, 0xFFFFFFFFu);
    }
    if (c.rv == SCARD_S_SUCCESS) {
      EXPECT_EQ(mdscript::Script().login[context->binding.firstSlot], mdscript::kOfficerIn);
    }
  }
  // A challenge answers once.
  ASSERT_EQ(challenge(), SCARD_S_SUCCESS);
  const std::string response = answer(false);
  u32 attempts = 0;
  EXPECT_EQ(respond(response, &attempts), SCARD_S_SUCCESS);
  EXPECT_EQ(respond(response, &attempts), SCARD_W_WRONG_CHV);
  EXPECT_EQ(TraceLines::Count("MD - No challenge generated"), 3u);
}

}  // namespace
