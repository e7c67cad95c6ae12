// The public header from C99: a link made, opened and freed by C code.
#include <gtest/gtest.h>

extern "C" int t7_header_c99_check(void);

TEST(ApiHeader, UsableFromC99) {
  EXPECT_EQ(t7_header_c99_check(), 0);
}
