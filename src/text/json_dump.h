// json_dump.h: the one way the tools write JSON. Texts in it may come from outside (a backend's
// reason, a peer's name, a file's names) and need not be UTF-8: a byte that is not becomes
// U+FFFD instead of an exception that would end the program.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace t7::text {

inline constexpr int JSON_ONE_LINE = -1;  // nlohmann's indent for no line breaks at all

// DumpJson: the value as JSON text, on one line unless indent is given.
inline std::string DumpJson(const nlohmann::json& value, int indent = JSON_ONE_LINE) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace t7::text
