// trace_format.h: how the host double writes values into trace lines.
//
// Integers are decimal; byte blocks are "hex:" and lowercase digits; texts are quoted with the
// bytes 0x20-0x7E as they are except '"' and '\' (written \" and \\), 0x0A, 0x0D and 0x09 as \n,
// \r and \t, and every other byte as \xNN in lowercase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace t7::testhost {

// FormatHex: "hex:" and two lowercase digits per byte; a null block is the empty block.
std::string FormatHex(const void* block, std::size_t length);

// FormatText: a quoted text with the escapes above.
std::string FormatText(std::string_view text);

// FormatCText: a NUL-terminated text read at most limit bytes far; "null" for a null pointer.
std::string FormatCText(const char* text, std::size_t limit);

// Signed and unsigned 32-bit decimal, as results, cells, handles and ids are printed.
std::string FormatSigned(std::int32_t value);
std::string FormatUnsigned(std::uint32_t value);

}  // namespace t7::testhost
