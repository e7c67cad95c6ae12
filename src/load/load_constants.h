// load_constants.h: the load generator's bounds and defaults, in one table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "t7/t7.h"

namespace t7::load {

inline constexpr std::uint64_t NS_PER_US = 1000;
inline constexpr std::uint64_t NS_PER_MS = 1000 * NS_PER_US;
inline constexpr std::uint64_t NS_PER_S = 1000 * NS_PER_MS;
inline constexpr std::uint64_t NEVER = UINT64_MAX;
inline constexpr double PERCENT = 100.0;
inline constexpr double KB_PER_MB = 1024.0;

// A block carries its sequence number and the time it was handed to the link; the rest is a
// pattern of the sequence number, so that a changed byte shows.
inline constexpr std::size_t PAYLOAD_SEQ_BYTES = 4;
inline constexpr std::size_t PAYLOAD_TIME_BYTES = 8;
inline constexpr std::size_t PAYLOAD_MIN = PAYLOAD_SEQ_BYTES + PAYLOAD_TIME_BYTES;
inline constexpr std::uint16_t BLOCK_TOKEN = 1;
inline constexpr std::size_t PAYLOAD_MAX = T7_MAX_BLOCK;

inline constexpr std::size_t READ_CHUNK = 64 * 1024;       // one read from a socket
inline constexpr std::size_t WRITE_BACKLOG_MAX = 1 << 20;  // bytes a link may leave unwritten
inline constexpr int EPOLL_EVENTS = 1024;                  // events taken per epoll_wait
inline constexpr int IDLE_WAIT_MS = 10;                    // longest wait, to see phase changes

// Descriptors beyond one per link: standard streams, epoll, /proc reads, the library's.
inline constexpr std::size_t DESCRIPTOR_MARGIN = 64;
// Share of the ephemeral port range one source address is given: other programs use ports too.
inline constexpr double PORT_SHARE = 0.9;
inline constexpr std::uint32_t LOOPBACK_NET = 0x7F000000;  // 127.0.0.0/8
inline constexpr std::uint32_t LOOPBACK_MASK = 0xFF000000;
inline constexpr std::uint32_t FIRST_SOURCE = 0x7F000001;  // 127.0.0.1, then .2, .3 ...
inline constexpr std::size_t SOURCES_MAX = 250;
inline constexpr char PORT_RANGE_FILE[] = "/proc/sys/net/ipv4/ip_local_port_range";

inline constexpr std::size_t DEFAULT_LINKS = 1;
inline constexpr double DEFAULT_RATE = 1.0;
inline constexpr std::size_t DEFAULT_BYTES = 64;
inline constexpr double DEFAULT_DURATION_S = 10.0;
inline constexpr unsigned DEFAULT_THREADS = 1;
inline constexpr std::size_t DEFAULT_CONNECTS = 256;  // connects in flight, so no SYN flood
inline constexpr double DEFAULT_SETUP_LIMIT_S = 60.0;
// After the sending time the last echoes get as long as they keep coming: a link's blocks count
// as lost once no echo at all came for DRAIN_SILENCE_S, or after DRAIN_LIMIT_S in all.
inline constexpr double DRAIN_SILENCE_S = 5.0;
inline constexpr double DRAIN_LIMIT_S = 120.0;
inline constexpr std::size_t LINKS_MAX = 1000000;
inline constexpr unsigned THREADS_MAX = 64;
inline constexpr double RATE_MAX = 10000.0;
inline constexpr double DURATION_MAX_S = 24 * 60 * 60;

}  // namespace t7::load
