// data_hold.cpp: the service's DATA frames dropped while the client's output waits.
#include "cli/data_hold.h"

#include "link/constants.h"

namespace t7::cli {
namespace {

// A whole frame of the service's (direction bit clear) of this type.
bool IsServiceFrame(const std::uint8_t* bytes, std::size_t count, std::uint8_t type) {
  return count > OFFSET_TYPE && bytes[0] == FRAME_START && bytes[OFFSET_TYPE] == type;
}

}  // namespace

DataHold::DataHold(runtime::HostRuntime& runtime) : runtime_(runtime) {
  runtime_.SetInputFilter(
      [this](const std::uint8_t* bytes, std::size_t count) { Input(bytes, count); });
}

DataHold::~DataHold() {
  runtime_.SetInputFilter({});
}

void DataHold::Input(const std::uint8_t* bytes, std::size_t count) {
  if (!on_ && !splitter_.Holding() && !owed_) {
    runtime_.DeliverToModule(bytes, count);
    return;
  }
  splitter_.Push(bytes, count, [this](const std::uint8_t* record, std::size_t length) {
    if (IsServiceFrame(record, length, FRAME_DATA)) {
      owed_ = on_;
      if (on_) {
        ++dropped_;
        return;
      }
    }
    if (on_ && IsServiceFrame(record, length, FRAME_HEARTBEAT)) {
      const std::uint64_t now = runtime_.Loop().Now();
      if (answered_ && now - lastAnswered_ < HOLD_ANSWER_MS) return;
      answered_ = true;
      lastAnswered_ = now;
    }
    runtime_.DeliverToModule(record, length);
  });
}

}  // namespace t7::cli
