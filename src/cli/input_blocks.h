// input_blocks.h: `t7 connect`'s standard input cut into blocks for the pacer: a line
// "TOKEN DATA" a block (block_text.h), or, with --raw, each read as it comes in blocks of at
// most MAX_BLOCK_TEXT bytes under --token. A line that makes no block is refused with a line
// of its own and counted.
#pragma once

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/connect_options.h"
#include "cli/status_line.h"
#include "runtime/asio_loop.h"
#include "runtime/send_pacer.h"

namespace t7::cli {

inline constexpr std::size_t INPUT_CHUNK = 4096;

class InputBlocks {
 public:
  InputBlocks(runtime::AsioLoop& loop, runtime::SendPacer& pacer, const ConnectOptions& options,
              StatusLine& status);
  ~InputBlocks();
  InputBlocks(const InputBlocks&) = delete;
  InputBlocks& operator=(const InputBlocks&) = delete;

  // Start: the first read; a regular file (or /dev/null), which cannot be waited on, is read
  // directly instead.
  void Start();
  // ReadMore: the next read, unless one is under way, the input has ended, or the pacer holds
  // enough blocks not yet handed to the module.
  void ReadMore();

  bool Ended() const { return ended_; }
  std::uint64_t Refused() const { return refused_; }
  // NotLines: every line that was not blank was refused: the input is likely not lines of
  // text at all.
  bool NotLines() const { return refused_ != 0 && refused_ == textLines_ && !options_.raw; }

 private:
  void Input(std::size_t count, bool ended);
  void Refuse(const std::string& why, std::uint64_t line);
  void EndLine();

  runtime::AsioLoop& loop_;
  runtime::SendPacer& pacer_;
  const ConnectOptions& options_;
  StatusLine& status_;
  asio::posix::stream_descriptor stream_;
  std::array<std::uint8_t, INPUT_CHUNK> buffer_{};
  bool direct_ = false;
  bool reading_ = false;
  bool ended_ = false;
  std::string line_;
  bool lineTooLong_ = false;
  std::uint64_t lineNumber_ = 0;  // of standard input, for messages
  std::uint64_t textLines_ = 0;   // lines that were not blank
  std::uint64_t refused_ = 0;
  // Reads still queued on the loop when the input goes hold this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace t7::cli
