// proxy_header.h: the PROXY protocol header (versions 1 and 2) that a load balancer such as
// HAProxy writes at the start of each connection it passes on, naming the client it came from.
// Sans-I/O: bytes are pushed as they come, and the parser takes no byte beyond the header's end,
// so what follows it is the link's own.
//
//   v1: "PROXY TCP4 203.0.113.7 192.0.2.1 40312 5190\r\n" (TCP6 likewise; "PROXY UNKNOWN ...\r\n"),
//       at most PROXY_V1_MAX_BYTES with the CRLF.
//   v2: PROXY_V2_SIGNATURE, version and command (0x20 LOCAL, 0x21 PROXY), family and transport
//       (0x11 TCP over IPv4, 0x21 TCP over IPv6, ...), the length of the rest (2 bytes,
//       big-endian), then the addresses (source, destination, source port, destination port) and
//       any TLVs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace t7::service {

inline constexpr char PROXY_V1_PREFIX[] = "PROXY ";
inline constexpr std::size_t PROXY_V1_MAX_BYTES = 107;
inline constexpr std::array<std::uint8_t, 12> PROXY_V2_SIGNATURE = {
    0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
inline constexpr std::size_t PROXY_V2_FIXED_BYTES = 16;  // signature, 4 bytes of what follows
// The longest v2 header taken: the addresses of any family and room for the TLVs a balancer
// adds (unique id, authority, ...). Anything longer is refused before it is read.
inline constexpr std::size_t PROXY_V2_MAX_BYTES = 1024;

enum class ProxyStatus {
  kNeedMore,  // the header has not ended yet
  kDone,      // the whole header was taken (header())
  kRefused,   // not a valid header (error()); the connection should be closed
};

struct ProxyHeader {
  int version = 0;  // 1 or 2
  // False for v2 LOCAL (the balancer's own health check), v1 UNKNOWN and the families other
  // than TCP over IPv4 or IPv6: then the connection's own addresses stand.
  bool proxied = false;
  std::string source;       // "203.0.113.7:40312", "[2001:db8::7]:40312" (when proxied)
  std::string destination;  // the address the client connected to, likewise
};

class ProxyHeaderParser {
 public:
  // Push: takes bytes up to the end of the header and returns how many it took (all of them
  // while the header goes on; none once it is done or refused).
  std::size_t Push(const std::uint8_t* bytes, std::size_t count);
  ProxyStatus status() const { return status_; }
  const ProxyHeader& header() const { return header_; }
  const std::string& error() const { return error_; }

 private:
  std::size_t PushV1(const std::uint8_t* bytes, std::size_t count);
  std::size_t PushV2(const std::uint8_t* bytes, std::size_t count);
  void FinishV1();
  void FinishV2();
  void Refuse(std::string why);

  ProxyStatus status_ = ProxyStatus::kNeedMore;
  std::vector<std::uint8_t> buffer_;
  std::size_t v2Total_ = 0;  // the whole v2 header's length, once its fixed part has come
  ProxyHeader header_;
  std::string error_;
};

}  // namespace t7::service
