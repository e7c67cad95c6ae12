// service_wire.h: the frame kit's frames as the service tests use them: the module's frames in, the
// service's output split into frames (any byte that is not a valid service frame fails the test).
#pragma once

#include <vector>

#include "frame_kit.h"

namespace t7::service::testing {

using kit::Bytes;
using kit::Concat;
using kit::ModuleFrame;
using WireFrame = kit::Frame;

inline std::vector<WireFrame> SplitFrames(const Bytes& bytes) {
  return kit::SplitFrames(bytes, kit::Sender::kService);
}

}  // namespace t7::service::testing
