// service_constants.h: the far end's own named constants. The wire constants (frame layout, type
// codes, sequence numbers, NAK reasons, RETURN_FRAME) are the link's, from link/constants.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/constants.h"

namespace t7::service {

// Time on the service's clock, in milliseconds. Time is an input: the engine never reads a clock.
using Millis = std::int64_t;

// Absolute number of "no DATA frame yet"; its sequence number is SEQ_INITIAL (127).
inline constexpr std::int64_t ABS_NONE = -1;

inline constexpr std::uint16_t SERVICE_WINDOW = WINDOW_SIZE;  // DATA frames in flight at most
// Longest payload the module's receiver takes: the largest length field less seq, ack and type.
inline constexpr std::uint16_t MAX_SERVICE_PAYLOAD = MAX_LENGTH_FIELD - MIN_LENGTH_FIELD;
inline constexpr std::uint16_t TYPE_CODES = 0x80;  // type bytes without the direction bit
inline constexpr unsigned BYTE_BITS = 8;
inline constexpr unsigned BYTE_MASK = 0xFF;

// Defaults of ServiceConfig (times in ms).
inline constexpr std::uint16_t DEFAULT_ACK_EVERY = 4;     // accepted frames before an ACK
inline constexpr Millis DEFAULT_ACK_DELAY_MS = 40;        // an ACK when idle this long
inline constexpr Millis DEFAULT_STALL_PROBE_MS = 1000;    // no progress: NAK or heartbeat
inline constexpr Millis DEFAULT_IDLE_PROBE_MS = 3000;     // client quiet: heartbeat
inline constexpr Millis DEFAULT_SILENT_LIMIT_MS = 60000;  // client silent: give up
inline constexpr Millis DEFAULT_FRAME_TIMEOUT_MS = 5000;  // partial frame abandoned
inline constexpr Millis NO_LIMIT = 0;                     // a limit of 0 means none

// The work a client's bytes may cost the frame scanner. A frame's CRC is checked over its whole
// length, and after a failed frame the search resumes at the byte after its start byte: bytes
// that claim long frames again and again (5A 11 22 03 FA repeated) would each be checked a few
// hundred times over. Each byte the scanner passes earns this many bytes of checking, banked up
// to CHECK_CREDIT_BANK; a frame that would cost more than the bank holds is passed over
// unchecked. A client's own frames cost less than their bytes, so it never comes near.
inline constexpr std::size_t CHECK_CREDIT_PER_BYTE = 4;
inline constexpr std::size_t CHECK_CREDIT_BANK =
    4 * (std::size_t{HEADER_BYTES} + MAX_LENGTH_FIELD);  // a few of the longest frames

// The path (path_model.h): the round trip is smoothed with gains of 1/8, its variation 1/4.
inline constexpr unsigned RTT_GAIN_SHIFT = 3;
inline constexpr unsigned RTT_VARIATION_SHIFT = 2;
// Bytes in flight: this many times the bandwidth-delay product (the module acknowledges every
// eighth frame, and a window that only just covers the path would wait for each batch), and
// never fewer than this many of the longest frames.
inline constexpr double PATH_WINDOW_GAIN = 2.0;
inline constexpr std::size_t PATH_WINDOW_MIN_FRAMES = 4;
// The delivery rate is the best sample of the last one or two periods of this length.
inline constexpr Millis RATE_PERIOD_MS = 10000;
inline constexpr double MS_PER_SECOND_F = 1000.0;

// Workload blocks: the token the generated blocks carry and their default data length (the
// largest block the module sends: 119 payload bytes, token included).
inline constexpr std::uint16_t WORKLOAD_TOKEN = 0x0007;
inline constexpr std::uint16_t WORKLOAD_DATA_BYTES = MAX_DATA_PAYLOAD - TOKEN_BYTES;
inline constexpr std::uint16_t WORKLOAD_INDEX_DIGITS = 8;  // "00000042" leads every block

}  // namespace t7::service
