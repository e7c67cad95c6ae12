// The resource compiler builds QORT7.QOR's records from module_records.h, and the scenario runner
// checks the loaded file against record_layout; the module's C++ constants must hold the same
// data, or the Windows file and the Linux build disagree.
#include "module/module_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "module/tool_entry.h"
#include "win/record_layout.h"

namespace {

TEST(ModuleRecords, ModuleInfoResourceMatchesTheModuleConstant) {
  const std::vector<std::uint8_t> constant(t7::MODULE_INFO, t7::MODULE_INFO + t7::MODULE_INFO_SIZE);
  EXPECT_EQ(t7::win::ModuleInfoBytes(), constant);
  EXPECT_STREQ(T7_MODULE_INFO_NAME, t7::MODULE_INFO_NAME);
}

TEST(ModuleRecords, VersionNumbersMatchTheModuleConstant) {
  const t7::VersionRecord& v = t7::VERSION_RECORD;
  const std::vector<std::uint16_t> parts = t7::win::VersionParts();
  EXPECT_EQ(parts, std::vector<std::uint16_t>(v.fileVersion, v.fileVersion + 4));
  EXPECT_EQ(parts, std::vector<std::uint16_t>(v.productVersion, v.productVersion + 4));
  const t7::win::VersionNumbers n = t7::win::VersionResourceNumbers();
  EXPECT_EQ(0x00030000u, n.ms);  // 3.0 in the high word's layout
  EXPECT_EQ(0u, n.ls);

  EXPECT_EQ(T7_VERSION_LANGUAGE, v.language);
  EXPECT_EQ(T7_VERSION_CODE_PAGE, v.codePage);
  char block[16];
  std::snprintf(block, sizeof block, "%04X%04X", unsigned{v.language}, unsigned{v.codePage});
  EXPECT_STREQ(T7_VERSION_BLOCK, block);
}

TEST(ModuleRecords, VersionStringsMatchTheModuleConstant) {
  const t7::VersionRecord& v = t7::VERSION_RECORD;
  const std::map<std::string, std::string> constant = {
      {"CompanyName", v.companyName},           {"FileDescription", v.fileDescription},
      {"FileVersion", v.fileVersionText},       {"InternalName", v.internalName},
      {"LegalCopyright", v.legalCopyright},     {"ProductName", v.productName},
      {"ProductVersion", v.productVersionText},
  };
  std::map<std::string, std::string> resource;
  for (std::uint32_t i = 0; i < t7::win::VERSION_STRING_COUNT; ++i) {
    resource[t7::win::VERSION_STRINGS[i].key] = t7::win::VERSION_STRINGS[i].value;
  }
  EXPECT_EQ(constant, resource);
}

}  // namespace
