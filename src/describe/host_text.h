// host_text.h: the texts that the module hands its host: printf-style formats with their words,
// and strings shown with the characters a line cannot hold escaped. Needs no C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "describe/text_buffer.h"
#include "host/host_services.h"

namespace t7::describe {

// HOST_TEXT_MAX: room for a text that the engine formats (a short line); a longer one is cut.
inline constexpr std::size_t HOST_TEXT_MAX = 256;

// PutPrintable: a character as it is when it lies in ' ' to '~', else as \xNN.
void PutPrintable(TextBuffer& out, std::uint8_t c);
// PutPrintable: text up to its zero, each character as above.
void PutPrintable(TextBuffer& out, const char* text);
// PutHostText: printf-style %d %i %u %x %X %c %s %% (flags, width, precision) with the values
// taken in order from args; a missing value prints as "?". Any other directive (a '*' width or
// precision, another conversion) is shown as written and passes over the words it takes, so the
// values after it keep their places. Never reads beyond argc.
void PutHostText(TextBuffer& out, const char* format, std::uint32_t argc, const HostWord* args);

// FormatHostText: PutHostText into out (size characters with the zero); the whole text's length.
std::size_t FormatHostText(char* out, std::size_t size, const char* format, std::uint32_t argc,
                           const HostWord* args);

}  // namespace t7::describe
