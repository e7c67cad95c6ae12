/*
 * Builds the expected contents of the module's two records from the constants in module_records.h,
 * so that a check can compare them with what a module file carries. ModuleInfoBytes lays one out
 * as raw bytes; VersionParts feeds VersionResourceNumbers, while the version strings stand in a
 * table with its own count.
 */
#include "win/record_layout.h"

#include <string_view>

#include "module/module_records.h"

namespace t7::win {
namespace {

constexpr std::uint32_t BYTE_BITS = 8;
constexpr std::uint32_t BYTE_MASK = 0xFF;
constexpr std::uint32_t HALF_BITS = 16;

void AppendText(std::vector<std::uint8_t>& bytes, std::string_view text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> ModuleInfoBytes() {
  constexpr std::uint16_t words[] = {T7_MODULE_INFO_WORDS};
  std::vector<std::uint8_t> bytes;
  AppendText(bytes, T7_MODULE_INFO_SIGNATURE);
  for (const std::uint16_t word : words) {
    // Low byte first whatever the machine's byte order: 0x1234 gives 0x34, then 0x12.
    bytes.push_back(static_cast<std::uint8_t>(word & BYTE_MASK));
    bytes.push_back(static_cast<std::uint8_t>(word >> BYTE_BITS));
  }
  AppendText(bytes, T7_MODULE_INFO_TOOL);
  return bytes;
}

std::vector<std::uint16_t> VersionParts() {
  return {T7_VERSION_NUMBERS};
}

VersionNumbers VersionResourceNumbers() {
  const std::vector<std::uint16_t> p = VersionParts();
  return {(std::uint32_t{p[0]} << HALF_BITS) | p[1], (std::uint32_t{p[2]} << HALF_BITS) | p[3]};
}

const VersionString VERSION_STRINGS[] = {
    {"CompanyName", T7_COMPANY_NAME},
    {"FileDescription", T7_FILE_DESCRIPTION},
    {"FileVersion", T7_FILE_VERSION_TEXT},
    {"InternalName", T7_INTERNAL_NAME},
    {"LegalCopyright", T7_LEGAL_COPYRIGHT},
    {"ProductName", T7_PRODUCT_NAME},
    {"ProductVersion", T7_PRODUCT_VERSION_TEXT},
};
const std::uint32_t VERSION_STRING_COUNT = sizeof VERSION_STRINGS / sizeof VERSION_STRINGS[0];

}  // namespace t7::win
