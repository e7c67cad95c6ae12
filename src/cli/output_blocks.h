// output_blocks.h: the blocks the service delivers to `t7 connect`, written to standard output
// as lines "0xTTTT<tab>DATA" (block_text.h) or, with --raw, as their bytes, as fast as the
// reader takes them. While the reader lags, the service's blocks are held back (DataHold).
#pragma once

#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/connect_options.h"
#include "cli/data_hold.h"
#include "cli/status_line.h"
#include "runtime/asio_loop.h"
#include "runtime/host_runtime.h"

namespace t7::cli {

class OutputBlocks {
 public:
  OutputBlocks(runtime::AsioLoop& loop, runtime::HostRuntime& runtime,
               const ConnectOptions& options, StatusLine& status);
  ~OutputBlocks();
  OutputBlocks(const OutputBlocks&) = delete;
  OutputBlocks& operator=(const OutputBlocks&) = delete;

  // Start: blocks are written as the reader takes them; a regular file (or /dev/null), which
  // cannot be waited on, is written directly, and so is a terminal, where the status line and
  // the output take turns.
  void Start();
  // Deliver: one block the module delivered.
  void Deliver(std::uint16_t token, const std::uint8_t* data, std::size_t length);

  // Done: nothing waits for standard output, or it cannot take more.
  bool Done() const { return direct_ || failed_ || Waiting() == 0; }
  bool Failed() const { return failed_; }
  // Behind: the reader has not taken everything yet: output waits for it, or the service has
  // blocks held back for it.
  bool Behind() const { return Waiting() != 0 || hold_.Owed(); }
  // Held: the service's blocks are held back now, since HeldSince() on the loop's clock.
  bool Held() const { return hold_.On(); }
  std::uint64_t HeldSince() const { return heldSince_; }
  std::uint64_t Received() const { return received_; }

 private:
  std::size_t Waiting() const { return pending_.size() + sending_.size(); }
  void WriteOut();
  void Fail(int error);

  runtime::AsioLoop& loop_;
  runtime::HostRuntime& runtime_;
  const ConnectOptions& options_;
  StatusLine& status_;
  DataHold hold_;
  asio::posix::stream_descriptor stream_;
  bool direct_ = false;
  std::string pending_;
  std::string sending_;  // under way in the write
  bool writing_ = false;
  bool failed_ = false;
  std::uint64_t heldSince_ = 0;
  std::uint64_t received_ = 0;
  // Writes still under way on the loop when the output goes hold this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace t7::cli
