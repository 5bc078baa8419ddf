#include "error.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(ErrorTest, ExitCodesByKind) {
  EXPECT_EQ(exit_code_of(ErrorKind::user), 1);
  EXPECT_EQ(exit_code_of(ErrorKind::not_found), 2);
  EXPECT_EQ(exit_code_of(ErrorKind::prereq), 3);
  EXPECT_EQ(exit_code_of(ErrorKind::not_signed_in), 3);
  EXPECT_EQ(exit_code_of(ErrorKind::external), 4);
  EXPECT_EQ(exit_code_of(ErrorKind::unexpected), 5);
}

}  // namespace
}  // namespace zelk
