// format_words.h: how many variadic words a printf-style format takes, as TRAVIK's DiagFormat
// reads them. Portable, so that it is tested on the build machine too.
#pragma once

#include <cstdint>

namespace t7::win {

// FormatWordCount: each conversion and each '*' width or precision takes one 32-bit word (the
// module passes every argument as one word); "%%" takes none; a null format none.
std::uint32_t FormatWordCount(const char* format);

}  // namespace t7::win
