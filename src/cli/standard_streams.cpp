// standard_streams.cpp: the standard descriptors' copies and flags.
#include "cli/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace t7::cli {

// A duplicate shares its file status flags with the original, so non-blocking mode set through
// WaitOn's copy reaches both; DescriptorFlags puts back the flags it saved.
DescriptorFlags::DescriptorFlags(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {}

DescriptorFlags::~DescriptorFlags() {
  if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
}

bool WaitOn(int standard, asio::posix::stream_descriptor& stream) {
  const int fd = ::dup(standard);
  if (fd < 0) return false;
  asio::error_code ec;
  stream.assign(fd, ec);
  // After a failed assign the stream does not own fd.
  if (ec) ::close(fd);
  return !ec;
}

}  // namespace t7::cli
