// record_layout.h: the two records of module_records.h as they appear in QORT7.QOR's resources,
// for whoever checks them: the scenario runner against the loaded file, the tests against the
// module's own constants. Portable.
#pragma once

#include <cstdint>
#include <vector>

namespace t7::win {

// ModuleInfoBytes: the "QORTOOLINFO" resource byte for byte (signature and its zero, the words
// low byte first, the tool name and its zero).
std::vector<std::uint8_t> ModuleInfoBytes();

// The version record's numbers, as VS_FIXEDFILEINFO holds them (major and minor in the high
// word, then build and revision), and its one translation.
struct VersionNumbers {
  std::uint32_t ms;
  std::uint32_t ls;
};
VersionNumbers VersionResourceNumbers();
inline constexpr std::uint32_t VERSION_PARTS = 4;
std::vector<std::uint16_t> VersionParts();

// One entry of the string table.
struct VersionString {
  const char* key;
  const char* value;
};
// VERSION_STRINGS: every entry of the string table, in the order the resource script lists them.
extern const VersionString VERSION_STRINGS[];
extern const std::uint32_t VERSION_STRING_COUNT;

}  // namespace t7::win
