// output_blocks.cpp: delivered blocks written to standard output, and the hold while the
// reader lags.
#include "cli/output_blocks.h"

#include <unistd.h>

#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>

#include "cli/block_text.h"
#include "cli/output_check.h"
#include "cli/standard_streams.h"

namespace t7::cli {
namespace {

// Output waiting for a reader beyond this holds the service's blocks back (the link still
// answered); below the half of it they are taken again.
constexpr std::size_t OUTPUT_HOLD_BYTES = 64 * 1024;
constexpr std::size_t OUTPUT_RESUME_BYTES = OUTPUT_HOLD_BYTES / 2;

}  // namespace

OutputBlocks::OutputBlocks(runtime::AsioLoop& loop, runtime::HostRuntime& runtime,
                           const ConnectOptions& options, StatusLine& status)
    : loop_(loop),
      runtime_(runtime),
      options_(options),
      status_(status),
      hold_(runtime),
      stream_(loop.Context()) {}

OutputBlocks::~OutputBlocks() {
  *alive_ = false;
}

void OutputBlocks::Start() {
  if (::isatty(STDOUT_FILENO) != 0) {
    direct_ = true;
    return;
  }
  direct_ = !WaitOn(STDOUT_FILENO, stream_);
}

void OutputBlocks::Deliver(std::uint16_t token, const std::uint8_t* data, std::size_t length) {
  status_.Clear();
  ++received_;
  std::string text;
  if (options_.raw) {
    text.assign(reinterpret_cast<const char*>(data), length);
  } else {
    text = FormatToken(token) + "\t" +
           (options_.hex ? HexText(data, length) : EscapeText(data, length)) + "\n";
  }
  if (failed_) return;
  if (direct_) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      Fail(errno);
    }
    return;
  }
  pending_ += text;
  WriteOut();
  if (!hold_.On() && Waiting() > OUTPUT_HOLD_BYTES) {
    hold_.Set(true);
    heldSince_ = loop_.Now();
    runtime_.Log().Host("standard output is not being read: the service's blocks are held back");
  }
}

// WriteOut: what waits goes out in one write; what comes meanwhile waits for the next.
void OutputBlocks::WriteOut() {
  if (writing_ || pending_.empty() || failed_) return;
  writing_ = true;
  sending_.swap(pending_);
  asio::async_write(stream_, asio::buffer(sending_),
                    [this, alive = alive_](const asio::error_code& error, std::size_t) {
                      if (!*alive) return;
                      writing_ = false;
                      sending_.clear();
                      if (error) {
                        Fail(error.value());
                        return;
                      }
                      if (hold_.On() && Waiting() <= OUTPUT_RESUME_BYTES) {
                        hold_.Set(false);
                        runtime_.Log().Host("standard output is read again: blocks are taken");
                      }
                      WriteOut();
                    });
}

// Fail: error is an errno value.
void OutputBlocks::Fail(int error) {
  if (!failed_) {
    status_.Clear();
    SayOutputError("connect", error);
  }
  failed_ = true;
  pending_.clear();
  hold_.Set(false);
}

}  // namespace t7::cli
