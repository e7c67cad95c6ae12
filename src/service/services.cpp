// services.cpp: echo, sink, source.
#include "service/services.h"

namespace t7::service {
namespace {

// Blocks the source keeps queued beyond the window, so the window never waits for the source.
constexpr std::size_t SOURCE_AHEAD = SERVICE_WINDOW;

}  // namespace

bool ParseServiceSpec(const std::string& name, std::uint64_t count, ServiceSpec& choice,
                      std::string* error) {
  // Each name sets only the fields it needs, and count is ignored for echo and sink. On failure
  // choice stays as it was and *error is written, so error must not be null.
  if (name == "echo") {
    choice.kind = ServiceKind::kEcho;
  } else if (name == "sink") {
    choice.kind = ServiceKind::kSink;
  } else if (name == "source") {
    if (count == 0) {
      *error = "service source needs a number of blocks: --service source N";
      return false;
    }
    choice.kind = ServiceKind::kSource;
    choice.sourceBlocks = count;
  } else {
    *error = "unknown service '" + name + "': use echo, sink or source N";
    return false;
  }
  return true;
}

void EchoService::OnBlock(ServiceEngine& engine, std::span<const std::uint8_t> payload) {
  engine.Submit(payload);
}

SourceService::SourceService(std::uint64_t count, std::size_t dataBytes, std::uint16_t token)
    : count_(count), dataBytes_(dataBytes), token_(token) {}

void SourceService::Fill(ServiceEngine& engine) {
  // Tops up to two windows of blocks, queued and in flight together, since SOURCE_AHEAD equals
  // SERVICE_WINDOW. It runs again on each link event the class handles, so it must resume from
  // next_ and not start over.
  while (next_ < count_ && engine.waiting() + engine.inFlight() < SERVICE_WINDOW + SOURCE_AHEAD) {
    // next_ moves only after Submit accepts the block; a refused block is built again under the
    // same number at the next Fill, so no number is skipped.
    if (!engine.Submit(MakeWorkloadPayload(token_, next_, dataBytes_))) return;
    ++next_;
  }
}

std::unique_ptr<ServiceApp> MakeService(const ServiceSpec& choice) {
  switch (choice.kind) {
    case ServiceKind::kEcho:
      return std::make_unique<EchoService>();
    case ServiceKind::kSink:
      return std::make_unique<SinkService>();
    case ServiceKind::kSource:
      return std::make_unique<SourceService>(choice.sourceBlocks, choice.sourceDataBytes,
                                             choice.sourceToken);
  }
  // Reached only when kind holds a value outside the enumerators.
  return nullptr;
}

}  // namespace t7::service
