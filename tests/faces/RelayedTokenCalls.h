// The calls a relay test sends through its transport to the one soft token
// of the client machine: the slot list, the token's initialisation with the
// PIN and the label, its information, a session with a login, and a random
// block of the size (a reply of several channel chunks).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "faces/WrapperPKCS11.h"

inline void RelayedTokenCalls(CWrapperPKCS11& wrapper, const std::string& label, const std::string& pin,
                              size_t randomBytes) {
  CK_ULONG count = 4;
  CK_SLOT_ID slots[4];
  ASSERT_EQ(wrapper.C_GetSlotList(1, slots, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  std::vector<u8> secret(pin.begin(), pin.end());
  const CK_ULONG secretLength = static_cast<CK_ULONG>(secret.size());
  std::string padded = label;
  padded.resize(32, ' ');
  ASSERT_EQ(wrapper.C_InitToken(slots[0], secret.data(), secretLength, reinterpret_cast<u8*>(padded.data())),
            CKR_OK);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(wrapper.C_GetTokenInfo(slots[0], &token), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 32), padded);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(wrapper.C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  EXPECT_EQ(wrapper.C_Login(session, CKU_USER, secret.data(), secretLength), CKR_OK);
  EXPECT_EQ(wrapper.C_Logout(session), CKR_OK);
  std::vector<u8> random(randomBytes);
  ASSERT_EQ(wrapper.C_GenerateRandom(session, random.data(), static_cast<CK_ULONG>(random.size())), CKR_OK);
  EXPECT_NE(static_cast<size_t>(std::count(random.begin(), random.end(), 0)), randomBytes);
  EXPECT_EQ(wrapper.C_CloseSession(session), CKR_OK);
}
