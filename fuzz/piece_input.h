// piece_input.h: the input of the fuzzers that feed a parser its bytes in pieces, and how they
// stop on a broken rule.
//
// Input: the first byte is the length of every piece but the last (0: all in one), the rest are
// the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace t7::fuzz {

struct PieceInput {
  std::size_t piece;  // bytes in every piece but the last
  const std::uint8_t* bytes;
  std::size_t count;
};

// ReadPieceInput: false for an empty input (nothing to split).
inline bool ReadPieceInput(const std::uint8_t* data, std::size_t size, PieceInput* input) {
  if (size == 0) return false;
  *input = {data[0] == 0 ? size : data[0], data + 1, size - 1};
  return true;
}

// Fail: the fuzzer's name and the rule broken on standard error, then the abort the fuzzing
// engine reports with the input that did it.
[[noreturn]] inline void Fail(const char* fuzzer, const char* what) {
  std::fprintf(stderr, "%s: %s\n", fuzzer, what);
  std::abort();
}

}  // namespace t7::fuzz
