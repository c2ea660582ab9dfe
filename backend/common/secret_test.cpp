#include "common/secret.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TokenEqual, ComparesWholeTexts) {
  EXPECT_TRUE(TokenEqual("abc", "abc"));
  EXPECT_TRUE(TokenEqual("", ""));
  EXPECT_FALSE(TokenEqual("abc", "abd"));
  EXPECT_FALSE(TokenEqual("abc", "ab"));
  EXPECT_FALSE(TokenEqual("ABC", "abc"));
  EXPECT_FALSE(TokenEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace common
