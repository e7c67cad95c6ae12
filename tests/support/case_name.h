// case_name.h: the names of a table's cases in CTest, CamelCase like every other test name.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace t7::kit {

// CaseName: a case's description as a test name: "serial 57600 (not in the table)" gives
// "Serial57600NotInTheTable".
std::string CaseName(const std::string& what);

// ByWhat: names the cases of a parameterized test after their `what`.
struct ByWhat {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.what);
  }
};

}  // namespace t7::kit
