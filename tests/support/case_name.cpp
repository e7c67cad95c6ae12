// case_name.cpp: descriptions into CamelCase test names.
#include "case_name.h"

#include <cctype>

namespace t7::kit {

// Drops non-alphanumeric characters and upper-cases the next one kept, leaving other letters as
// they are: "a-b" and "a b" both give "AB".
std::string CaseName(const std::string& what) {
  std::string name;
  bool wordStart = true;
  for (const char c : what) {
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      wordStart = true;
      continue;
    }
    name.push_back(wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    wordStart = false;
  }
  return name;
}

}  // namespace t7::kit
