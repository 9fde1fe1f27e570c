// The process-wide variable list.
#include <gtest/gtest.h>

#include <string>

#include "core/ContextVariables.h"

namespace {

TEST(TokenBaseVariables, ListSetReplacesAndRemoves) {
  ContextVariable* list = nullptr;
  list = ContextVariableSet(list, "createtoken", "VSC;1");
  list = ContextVariableSet(list, "deletetoken", "Old");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "deletetoken");  // newest at the head
  EXPECT_EQ(list->length, 4u);
  EXPECT_STREQ(ContextVariableFind(list, "createtoken"), "VSC;1");
  EXPECT_EQ(ContextVariableFind(list, "CreateToken"), nullptr);  // exact names
  EXPECT_EQ(ContextVariableFind(list, "create"), nullptr);
  EXPECT_EQ(ContextVariableFind(list, nullptr), nullptr);

  list = ContextVariableSet(list, "createtoken", "VSC;2");
  EXPECT_STREQ(list->name, "createtoken");
  EXPECT_STREQ(ContextVariableFind(list, "createtoken"), "VSC;2");
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->next, nullptr);  // the old entry is gone

  list = ContextVariableSet(list, "createtoken", nullptr);
  EXPECT_EQ(ContextVariableFind(list, "createtoken"), nullptr);
  EXPECT_STREQ(ContextVariableFind(list, "deletetoken"), "Old");
  ContextVariableFreeList(list);
}

TEST(TokenBaseVariables, ProcessListCopiesOut) {
  ContextVariablesRelease();
  char buffer[8] = "x";
  EXPECT_EQ(ContextVariableGet("number", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "");  // missing reads as empty

  ASSERT_EQ(ContextVariablePut("number", "1234567"), CKR_OK);
  EXPECT_EQ(ContextVariableGet("number", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "1234567");
  ASSERT_EQ(ContextVariablePut("number", "12345678"), CKR_OK);
  EXPECT_EQ(ContextVariableGet("number", buffer, sizeof buffer), CKR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buffer, "");

  ASSERT_EQ(ContextVariablePut("number", ""), CKR_OK);  // an empty value removes
  EXPECT_EQ(ContextVariableGet("number", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "");

  EXPECT_NE(ContextVariablePut("", "v"), CKR_OK);
  EXPECT_NE(ContextVariablePut(nullptr, "v"), CKR_OK);
  EXPECT_NE(ContextVariableGet("number", nullptr, 4), CKR_OK);

  ASSERT_EQ(ContextVariablePut("puk", "12345678"), CKR_OK);
  ContextVariablesRelease();
  EXPECT_EQ(ContextVariableGet("puk", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
