// host_text.cpp: the host's printf-style formatting, one 32-bit word a value, and escaping.
#include "describe/host_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "link/constants.h"
#include "text/hex_digits.h"
#include "text/printf_directive.h"

namespace t7::describe {
namespace {

constexpr char MISSING_VALUE[] = "?";
constexpr char NULL_STRING[] = "(null)";
constexpr char RENDERED_CONVERSIONS[] = "diuxXcs";
constexpr char PRINTABLE_FIRST = ' ';
constexpr char PRINTABLE_END = 0x7F;  // the first character past '~'
// Room for the flags, width and precision of a directive that is rendered; a longer one is shown
// as written.
constexpr std::size_t DIRECTIVE_MAX = 32;
// A rendered directive: '%', its fields, the conversion with its length for 32 bits, the zero.
constexpr std::size_t ONE_FORMAT_MAX = 1 + DIRECTIVE_MAX + sizeof PRIX32;
constexpr std::size_t NUMBER_MAX = 128;

// PutDirective: '%' and the fields as written (length modifiers dropped: every value is one word).
void PutDirective(TextBuffer& out, const text::PrintfDirective& d) {
  out.Put('%');
  out.Put(d.fields, d.fieldsLength);
}

// OneFormat: the directive for snprintf of one 32-bit value: '%', the fields, then conversion.
void OneFormat(char (&oneFormat)[ONE_FORMAT_MAX], const text::PrintfDirective& d,
               const char* conversion) {
  TextBuffer s(oneFormat, sizeof oneFormat);
  PutDirective(s, d);
  s.Put(conversion);
}

}  // namespace

void PutPrintable(TextBuffer& out, std::uint8_t c) {
  if (c >= PRINTABLE_FIRST && c < PRINTABLE_END) {
    out.Put(static_cast<char>(c));
    return;
  }
  out.Put("\\x");
  out.Put(text::HighHexDigit(c, text::HexCase::kUpper));
  out.Put(text::LowHexDigit(c, text::HexCase::kUpper));
}

void PutPrintable(TextBuffer& out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) PutPrintable(out, static_cast<std::uint8_t>(*p));
}

void PutHostText(TextBuffer& out, const char* format, std::uint32_t argc, const HostWord* args) {
  if (format == nullptr) return;
  std::uint32_t next = 0;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    const text::PrintfDirective d = text::ScanPrintfDirective(p);
    p = d.next;
    if (d.conversion == '\0') {
      PutDirective(out, d);
      break;
    }
    if (d.conversion == '%') {
      out.Put('%');
      continue;
    }
    // Shown as written, but its words are passed over as the module counted them, so that the
    // values after it stay in their places.
    if (d.stars != 0 || d.fieldsLength >= DIRECTIVE_MAX ||
        std::strchr(RENDERED_CONVERSIONS, d.conversion) == nullptr) {
      PutDirective(out, d);
      out.Put(d.conversion);
      next += d.Words();
      continue;
    }
    if (next >= argc || args == nullptr) {
      out.Put(MISSING_VALUE);
      continue;
    }
    const HostWord value = args[next++];
    if (d.conversion == 's') {
      const char* text = reinterpret_cast<const char*>(value);
      if (text != nullptr) {
        PutPrintable(out, text);
      } else {
        out.Put(NULL_STRING);
      }
      continue;
    }
    // Values are 32-bit on the module's platform.
    const auto word = static_cast<std::uint32_t>(value);
    char oneFormat[ONE_FORMAT_MAX];
    // A number goes through a buffer of its own, as far as its first zero: "%c" of 0 adds
    // nothing, and a width beyond the buffer is cut to it.
    char number[NUMBER_MAX];
    switch (d.conversion) {
      case 'd':
      case 'i':
        OneFormat(oneFormat, d, PRId32);
        std::snprintf(number, sizeof number, oneFormat, static_cast<std::int32_t>(word));
        break;
      case 'u':
        OneFormat(oneFormat, d, PRIu32);
        std::snprintf(number, sizeof number, oneFormat, word);
        break;
      case 'x':
        OneFormat(oneFormat, d, PRIx32);
        std::snprintf(number, sizeof number, oneFormat, word);
        break;
      case 'X':
        OneFormat(oneFormat, d, PRIX32);
        std::snprintf(number, sizeof number, oneFormat, word);
        break;
      default:  // 'c'
        OneFormat(oneFormat, d, "c");
        std::snprintf(number, sizeof number, oneFormat, static_cast<int>(word & LOW_BYTE_MASK));
        break;
    }
    out.Put(number);
  }
}

std::size_t FormatHostText(char* out, std::size_t size, const char* format, std::uint32_t argc,
                           const HostWord* args) {
  TextBuffer buffer(out, size);
  PutHostText(buffer, format, argc, args);
  return buffer.Length();
}

}  // namespace t7::describe
