// standard_streams.h: the standard descriptors under the event loop: a copy for the loop to
// wait on, and their file status flags put back at exit.
#pragma once

#include <asio/posix/stream_descriptor.hpp>

namespace t7::cli {

// DescriptorFlags: a standard descriptor's file status flags, put back when it goes: the event
// loop makes the descriptor non-blocking, which the shell that shares it would otherwise
// inherit.
class DescriptorFlags {
 public:
  explicit DescriptorFlags(int fd);
  ~DescriptorFlags();
  DescriptorFlags(const DescriptorFlags&) = delete;
  DescriptorFlags& operator=(const DescriptorFlags&) = delete;

 private:
  int fd_;
  int flags_;
};

// WaitOn: a copy of the standard descriptor in stream, for the loop to wait on; false when it
// cannot be waited on (a regular file, /dev/null).
bool WaitOn(int standard, asio::posix::stream_descriptor& stream);

}  // namespace t7::cli
