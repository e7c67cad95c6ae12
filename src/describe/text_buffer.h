// text_buffer.h: a text written into a caller's buffer. It never writes past the buffer, always
// ends what it holds with a zero (when the buffer has room for one), and counts the whole text
// even where it is cut, as snprintf does, so that a caller can tell the size it needs.
// Needs no C++ runtime: the library writes its log texts with it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace t7::describe {

class TextBuffer {
 public:
  // TextBuffer: writes into out, which has room for size characters with the zero; out may be
  // null when size is 0 (to measure a text).
  TextBuffer(char* out, std::size_t size) : out_(out), size_(size) {
    if (size_ != 0) out_[0] = '\0';
  }

  void Put(char c) {
    if (length_ + 1 < size_) {
      out_[length_] = c;
      out_[length_ + 1] = '\0';
    }
    ++length_;
  }
  void Put(const char* text) {
    for (; *text != '\0'; ++text) Put(*text);
  }
  void Put(const char* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Put(text[i]);
  }
  // Printf: format as snprintf takes it.
  __attribute__((format(printf, 2, 3))) void Printf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
  }
  void VPrintf(const char* format, std::va_list args) {
    char* at = length_ < size_ ? out_ + length_ : nullptr;
    const std::size_t room = length_ < size_ ? size_ - length_ : 0;
    const int n = std::vsnprintf(at, room, format, args);
    if (n > 0) length_ += static_cast<std::size_t>(n);
  }

  // Length: the whole text's length, whether or not the buffer held it all.
  std::size_t Length() const { return length_; }

 private:
  char* out_;
  std::size_t size_;
  std::size_t length_ = 0;
};

}  // namespace t7::describe
