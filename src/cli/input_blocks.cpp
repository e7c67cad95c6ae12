// input_blocks.cpp: standard input read on the loop and cut into blocks.
#include "cli/input_blocks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "cli/block_text.h"
#include "cli/standard_streams.h"
#include "runtime/host_tool.h"
#include "text/hex.h"

namespace t7::cli {
namespace {

// The limits work at separate stages: INPUT_LINE_MAX bounds the raw line while it is gathered,
// MAX_BLOCK_TEXT the decoded data, and BLOCK_BACKLOG decides whether another read starts at all.
constexpr std::size_t TOKEN_SHOWN_MAX = 40;        // of a refused token, in its message
constexpr std::size_t INPUT_LINE_MAX = 64 * 1024;  // a longer line is refused without being kept
constexpr std::size_t BLOCK_BACKLOG = 64;          // blocks read ahead of the module

}  // namespace

InputBlocks::InputBlocks(runtime::AsioLoop& loop, runtime::SendPacer& pacer,
                         const ConnectOptions& options, StatusLine& status)
    : loop_(loop), pacer_(pacer), options_(options), status_(status), stream_(loop.Context()) {}

InputBlocks::~InputBlocks() {
  *alive_ = false;
}

void InputBlocks::Start() {
  direct_ = !WaitOn(STDIN_FILENO, stream_);
  ReadMore();
}

void InputBlocks::ReadMore() {
  // Makes extra calls harmless. With 64 blocks queued no read is left pending, so input goes on
  // only when ReadMore is called again. The test comes before the read: one chunk of short lines
  // can still carry the queue past 64.
  if (ended_ || reading_ || pacer_.Queued() >= BLOCK_BACKLOG) return;
  reading_ = true;
  if (direct_) {
    // Posted, not read in place: Input ends by calling ReadMore, so a direct read would nest one
    // level deeper with each chunk of a long file.
    loop_.Post([this, alive = alive_] {
      if (!*alive) return;
      ssize_t got;
      // A read broken off by a signal returns -1 with EINTR; without the retry it would pass for
      // the end of input.
      do {
        got = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
      } while (got < 0 && errno == EINTR);
      reading_ = false;
      Input(got > 0 ? static_cast<std::size_t>(got) : 0, got <= 0);
    });
    return;
  }
  stream_.async_read_some(asio::buffer(buffer_),
                          [this, alive = alive_](const asio::error_code& error, std::size_t count) {
                            if (!*alive) return;
                            reading_ = false;
                            Input(count, static_cast<bool>(error));
                          });
}

void InputBlocks::Input(std::size_t count, bool ended) {
  if (options_.raw) {
    // Each read is cut into blocks as it comes: an interactive user need not fill one.
    for (std::size_t at = 0; at < count; at += runtime::MAX_BLOCK_TEXT) {
      const std::size_t length = std::min(runtime::MAX_BLOCK_TEXT, count - at);
      pacer_.Queue(options_.token, {buffer_.data() + at, buffer_.data() + at + length});
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const char c = static_cast<char>(buffer_[i]);
      if (c == '\n') {
        // line_ lives on between reads, so a line split over two chunks is joined before it is
        // cut.
        EndLine();
      } else if (line_.size() < INPUT_LINE_MAX) {
        line_.push_back(c);
      } else if (!lineTooLong_) {
        // Refused at once: a line without end (/dev/zero) must not be read on in silence.
        lineTooLong_ = true;
        // Counted here because EndLine returns early for such a line; NotLines compares this count
        // with refused_.
        ++textLines_;
        Refuse("more than " + std::to_string(INPUT_LINE_MAX) +
                   " bytes of data, but one block carries at most " +
                   std::to_string(runtime::MAX_BLOCK_TEXT),
               lineNumber_ + 1);
      }
    }
    // A last line without a newline still makes its block.
    if (ended && (!line_.empty() || lineTooLong_)) EndLine();
  }
  if (ended) ended_ = true;
  ReadMore();
}

void InputBlocks::Refuse(const std::string& why, std::uint64_t line) {
  ++refused_;
  status_.Say("line " + std::to_string(line) + ": " + why + "; line skipped");
}

void InputBlocks::EndLine() {
  // Blank and overlong lines count too, so messages give the line's true place in the input.
  ++lineNumber_;
  std::string line;
  line.swap(line_);
  const bool tooLong = lineTooLong_;
  lineTooLong_ = false;
  if (tooLong) return;  // refused as it grew too long
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return;  // a blank line is no block
  ++textLines_;
  std::string tokenText;
  std::string rest;
  SplitLine(line, &tokenText, &rest);
  std::uint16_t token = 0;
  if (!ParseToken(tokenText, &token)) {
    Refuse("bad token '" +
               EscapeText(reinterpret_cast<const std::uint8_t*>(tokenText.data()),
                          std::min(tokenText.size(), TOKEN_SHOWN_MAX)) +
               "': give a decimal number up to 65535 or 0x and hex digits",
           lineNumber_);
    return;
  }
  std::vector<std::uint8_t> data;
  if (options_.hex) {
    if (text::ParseHexBytes(rest, " ", data) != text::HexParse::kOk) {
      Refuse("bad hex data: give pairs of hex digits after the token", lineNumber_);
      return;
    }
  } else {
    data = UnescapeText(rest);
  }
  // Measured after decoding, as the text may be longer than its bytes: with --hex, "41 42" is five
  // characters but two bytes.
  if (data.size() > runtime::MAX_BLOCK_TEXT) {
    Refuse(std::to_string(data.size()) + " bytes of data, but one block carries at most " +
               std::to_string(runtime::MAX_BLOCK_TEXT),
           lineNumber_);
    return;
  }
  pacer_.Queue(token, std::move(data));
}

}  // namespace t7::cli
