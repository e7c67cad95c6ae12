// services.h: what the service does with the link: echo, sink, source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/service_engine.h"
#include "service/workload.h"

namespace t7::service {

enum class ServiceKind : std::uint8_t { kEcho, kSink, kSource };

// ServiceSpec: the service a connection gets, as `t7 serve --service` names it.
struct ServiceSpec {
  ServiceKind kind = ServiceKind::kEcho;
  std::uint64_t sourceBlocks = 0;                     // Source: how many blocks
  std::size_t sourceDataBytes = WORKLOAD_DATA_BYTES;  // Source: data bytes of each block
  std::uint16_t sourceToken = WORKLOAD_TOKEN;
};

// ParseServiceSpec: "echo", "sink", or "source" with a count: false with a message on error.
bool ParseServiceSpec(const std::string& name, std::uint64_t count, ServiceSpec& choice,
                      std::string* error);

// EchoService: every block back under its own token, as it came.
class EchoService : public ServiceApp {
 public:
  void OnBlock(ServiceEngine& engine, std::span<const std::uint8_t> payload) override;
};

// SinkService: takes every block, sends nothing.
class SinkService : public ServiceApp {};

// SourceService: sends the workload blocks 0 to count - 1 once the link is up, a window's worth
// ahead of the acknowledgements; blocks that a reset of the module left unacknowledged go out
// again (the engine keeps them).
class SourceService : public ServiceApp {
 public:
  SourceService(std::uint64_t count, std::size_t dataBytes, std::uint16_t token);
  void OnLinkUp(ServiceEngine& engine) override { Fill(engine); }
  void OnAcked(ServiceEngine& engine, std::size_t) override { Fill(engine); }
  void OnGameReturned(ServiceEngine& engine) override { Fill(engine); }
  std::uint64_t submitted() const { return next_; }

 private:
  void Fill(ServiceEngine& engine);
  std::uint64_t count_;
  std::size_t dataBytes_;
  std::uint16_t token_;
  std::uint64_t next_ = 0;
};

std::unique_ptr<ServiceApp> MakeService(const ServiceSpec& choice);

}  // namespace t7::service
