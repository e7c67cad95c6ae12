// The resource compiler builds QORT7.QOR's records from module_records.h; the module's C++
// constants must hold the same data, or the Windows file and the Linux build disagree.
#include "win/module_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/tool_entry.h"

namespace {

// The record as windres lays it out: signature and its zero, the words low byte first, the tool
// name and its zero.
std::vector<std::uint8_t> ModuleInfoFromMacros() {
  std::vector<std::uint8_t> bytes;
  const std::string signature = T7_MODULE_INFO_SIGNATURE;
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  bytes.push_back(0);
  constexpr std::uint16_t words[] = {T7_MODULE_INFO_WORDS};
  for (const std::uint16_t word : words) {
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  const std::string tool = T7_MODULE_INFO_TOOL;
  bytes.insert(bytes.end(), tool.begin(), tool.end());
  bytes.push_back(0);
  return bytes;
}

TEST(ModuleRecords, ModuleInfoResourceMatchesTheModuleConstant) {
  const std::vector<std::uint8_t> fromMacros = ModuleInfoFromMacros();
  const std::vector<std::uint8_t> constant(t7::MODULE_INFO, t7::MODULE_INFO + t7::MODULE_INFO_SIZE);
  EXPECT_EQ(fromMacros, constant);
  EXPECT_STREQ(T7_MODULE_INFO_NAME, t7::MODULE_INFO_NAME);
}

TEST(ModuleRecords, VersionResourceMatchesTheModuleConstant) {
  const t7::VersionRecord& v = t7::VERSION_RECORD;
  const std::vector<std::uint16_t> numbers = {T7_VERSION_NUMBERS};
  EXPECT_EQ(numbers, std::vector<std::uint16_t>(v.fileVersion, v.fileVersion + 4));
  EXPECT_EQ(numbers, std::vector<std::uint16_t>(v.productVersion, v.productVersion + 4));
  EXPECT_EQ(T7_VERSION_LANGUAGE, v.language);
  EXPECT_EQ(T7_VERSION_CODE_PAGE, v.codePage);

  char block[16];
  std::snprintf(block, sizeof block, "%04X%04X", unsigned{v.language}, unsigned{v.codePage});
  EXPECT_STREQ(T7_VERSION_BLOCK, block);

  struct Entry {
    const char* resource;
    const char* constant;
  };
  const Entry entries[] = {
      {T7_FILE_DESCRIPTION, v.fileDescription}, {T7_FILE_VERSION_TEXT, v.fileVersionText},
      {T7_INTERNAL_NAME, v.internalName},       {T7_PRODUCT_VERSION_TEXT, v.productVersionText},
      {T7_PRODUCT_NAME, v.productName},         {T7_COMPANY_NAME, v.companyName},
      {T7_LEGAL_COPYRIGHT, v.legalCopyright},
  };
  for (const Entry& e : entries) EXPECT_STREQ(e.resource, e.constant);
}

}  // namespace
