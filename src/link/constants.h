// constants.h: the one table of the link's named constants. None changes at run time.
#pragma once

#include <cstdint>

#include "host/host_services.h"  // the numbers of the host interface

namespace t7 {

// Link states (Link::linkState).
inline constexpr std::uint16_t LINK_DOWN = 0;       // no link; INIT is being sent after an opening
inline constexpr std::uint16_t LINK_UP = 1;         // established; received acks release frames
inline constexpr std::uint16_t LINK_RETURNING = 2;  // RETURN_FRAME written, waiting for restore
inline constexpr std::uint16_t LINK_IN_GAME = 3;    // FRAME_GAME sent, waiting for the release

// Receiver states (Link::rxState): what the next received byte is. RX_IDLE takes modem text,
// RX_BODY the body in bulk, the others one header byte each.
inline constexpr std::uint16_t RX_IDLE = 0;    // between frames: bytes are modem text
inline constexpr std::uint16_t RX_START = 1;   // 'Z' received; the CRC follows
inline constexpr std::uint16_t RX_CRC = 2;     // in the CRC bytes
inline constexpr std::uint16_t RX_LENGTH = 4;  // in the length bytes
inline constexpr std::uint16_t RX_BODY = 8;    // the bytes after the length field

inline constexpr std::uint16_t WINDOW_SIZE = 16;              // most frames in inFlightQueue
inline constexpr std::uint8_t SEQ_FIRST = 16;                 // follows SEQ_LAST
inline constexpr std::uint8_t SEQ_LAST = 127;                 // highest sequence number
inline constexpr std::uint8_t SEQ_INITIAL = 127;              // txSeq, rxSeq, lastAck after a reset
inline constexpr std::uint16_t RESPONSE_TICKS = 40;           // start of responseCountdown
inline constexpr std::int32_t COUNTDOWN_OFF = -1;             // responseCountdown: none runs
inline constexpr std::uint16_t PROBE_EVERY_TICKS = 4;         // a probe on every fourth tick
inline constexpr std::uint16_t ACK_EVERY = 8;                 // DATA frames accepted before an ACK
inline constexpr std::uint16_t MAX_DATA_PAYLOAD = 119;        // largest block SendData accepts
inline constexpr std::uint16_t MAX_LENGTH_FIELD = 1018;       // largest length field received
inline constexpr std::uint16_t MIN_LENGTH_FIELD = 3;          // seq, ack and type: a whole header
inline constexpr std::uint16_t MODEM_LINE_MAX = 256;          // longest modem text line collected
inline constexpr std::uint32_t ACTIVITY_INTERVAL_MS = 10000;  // least time between notices
// Heartbeat requests since the last valid frame that still send one: 11 go out (0 to 10 missed
// before each), and the 12th request ends the link.
inline constexpr std::uint16_t HEARTBEAT_MISS_LIMIT = 10;
inline constexpr std::uint16_t INIT_RECORD_MAX = 128;   // buffer for the INIT record
inline constexpr std::uint16_t INIT_FLAGS_OFFSET = 18;  // initFlags in the record, low byte first
inline constexpr std::uint16_t INIT_SPEED_OFFSET = 48;  // speed code in the record
inline constexpr std::uint16_t PENDING_MAX = 65535;     // pendingQueue's 16-bit count is full
// Different onSent functions with a message 13 outstanding at once: a full window of frames
// each with its own, and as many again whose frames were acknowledged before their message.
inline constexpr std::uint16_t POSTED_CALLBACKS_MAX = 2 * WINDOW_SIZE;
inline constexpr std::uint16_t TX_BUFFER_SIZE = 1028;  // local buffer a frame is built in
inline constexpr std::uint16_t RX_BUFFER_SIZE = 1025;  // rxBuffer: longest frame and its zero

// SEQ_CYCLE: how many sequence numbers (SEQ_FIRST to SEQ_LAST) there are before they repeat.
inline constexpr std::uint16_t SEQ_CYCLE = SEQ_LAST - SEQ_FIRST + 1;

// The speed codes of the INIT record (by the connection kind that ID_COMM reports).
inline constexpr std::uint8_t SPEED_CODE_OTHER = 1;
inline constexpr std::uint8_t SPEED_CODE_NETWORK = 2;
inline constexpr std::uint8_t SPEED_CODE_TABLE_BASE = 10;  // code of SPEED_TABLE entry 0

// SPEED_TABLE: line speeds in bits per second; entry i has speed code 10 + i. 33600 stands before
// 32000 on purpose: the codes are the service's, in the order it defined them.
inline constexpr std::uint32_t SPEED_TABLE[] = {
    300,   1200,  2400,  4800,  7200,  9600,  12000, 14400, 16800, 19200, 21600,
    24000, 26400, 28800, 31200, 33600, 32000, 36000, 40000, 44000, 48000, 49333,
    50666, 52000, 53333, 54666, 56000, 57333, 58666, 60000, 61333,
};

inline constexpr std::uint32_t TERMINATE_FLAG = 1;  // passed on to ID_ALERT with every text
inline constexpr std::uint32_t DIAG_FORMAT_KIND = 2;
inline constexpr std::uint32_t HOST_ONE = 1;   // the leading 1 of timer and database calls
inline constexpr std::uint32_t HOST_ZERO = 0;  // the trailing 0 of several host calls

// Texts with which the link ends, each passed to TerminateLink with TERMINATE_FLAG.
inline constexpr const char TEXT_NO_CARRIER[] = "Connection lost: NO CARRIER received from modem.";
inline constexpr const char TEXT_REFLECTION[] =
    "Connection terminated: Packet reflection detected.";
inline constexpr const char TEXT_WRITE_FAILED[] =
    "Connection lost: Hardware driver not accepting data.";
inline constexpr const char TEXT_HOST_SILENT[] =
    "Connection terminated: The host is no longer responding.";
inline constexpr const char TEXT_NO_INIT_RECORD[] =
    "Unable to connect: Couldn't read init packet from DB";
inline constexpr const char TEXT_INIT_UNACKED[] =
    "Unable to connect: The INIT packet was not acknowledged.";
inline constexpr const char TEXT_RETURN_FAILED[] =
    "Connection terminated: Unable to return to Kelvora for Windows after exiting your game.";
inline constexpr const char TEXT_SERVICE_SILENT[] =
    "Connection terminated: The service has stopped responding.";

// Receiver notes (DIAG_NOTE), the unexpected-type format, and the hang-up text.
inline constexpr const char NOTE_TIMER_RUNNING[] = "Packet Timer is already running";
inline constexpr const char NOTE_TIMER_EXPIRED[] = "Packet build timer has expired, continuing ...";
inline constexpr const char FORMAT_UNEXPECTED_TYPE[] = "Got unexpected packet type 0x%X";
inline constexpr const char NO_CARRIER[] = "NO CARRIER";
inline constexpr std::uint16_t NO_CARRIER_LENGTH = sizeof(NO_CARRIER) - 1;

// Queue element tags of the host's allocator.
inline constexpr const char TAG_ALLOC[] = "t7n001";
inline constexpr const char TAG_FREE[] = "RemoveFromQueue";

// Frame layout: start, CRC (big-endian), length L (big-endian), seq, ack, type, payload, end.
inline constexpr std::uint8_t FRAME_START = 0x5A;  // 'Z'
inline constexpr std::uint8_t FRAME_END = 0x0D;
inline constexpr std::uint16_t OFFSET_CRC = 1;
inline constexpr std::uint16_t OFFSET_LENGTH = 3;
inline constexpr std::uint16_t OFFSET_SEQ = 5;
inline constexpr std::uint16_t OFFSET_ACK = 6;
inline constexpr std::uint16_t OFFSET_TYPE = 7;
inline constexpr std::uint16_t OFFSET_PAYLOAD = 8;
inline constexpr std::uint16_t OFFSET_DATA = 10;        // DATA payload after its two token bytes
inline constexpr std::uint16_t FRAME_OVERHEAD = 9;      // a frame is its payload plus these bytes
inline constexpr std::uint16_t LENGTH_EXTRA = 6;        // whole frame = length field + 6
inline constexpr std::uint16_t CRC_EXTRA = 2;           // the CRC covers length field + 2 bytes
inline constexpr std::uint16_t HEADER_BYTES = 5;        // start, CRC and length before the body
inline constexpr std::uint16_t TOKEN_BYTES = 2;         // DATA payload's token, low byte first
inline constexpr std::uint16_t LOG_HEADER_BYTES = 10;   // header block of a logged long frame
inline constexpr std::uint16_t LOG_ONE_BLOCK_MAX = 11;  // frames up to this are logged in one
inline constexpr std::uint8_t DIRECTION_BIT = 0x80;     // set on every frame this module builds

// Frame type codes (the type byte without DIRECTION_BIT).
inline constexpr std::uint8_t FRAME_DATA = 0x20;
inline constexpr std::uint8_t FRAME_INIT = 0x23;
inline constexpr std::uint8_t FRAME_ACK = 0x24;
inline constexpr std::uint8_t FRAME_NAK = 0x25;
inline constexpr std::uint8_t FRAME_HEARTBEAT = 0x26;
inline constexpr std::uint8_t FRAME_GAME = 0x28;
inline constexpr std::uint8_t FRAME_LINK_CONTROL = 0x29;
inline constexpr std::uint8_t FRAME_IGNORED = 0x2B;

// Payload bytes of FRAME_GAME and subcodes of FRAME_LINK_CONTROL.
inline constexpr std::uint8_t GAME_LEAVE = 1;
inline constexpr std::uint8_t LINK_CONTROL_RELEASE = 1;
inline constexpr std::uint8_t LINK_CONTROL_RESTORE = 2;

// NAK reasons: the one payload byte of a FRAME_NAK.
inline constexpr std::uint8_t NAK_BAD_CRC = 1;
inline constexpr std::uint8_t NAK_OUT_OF_SEQUENCE = 2;
inline constexpr std::uint8_t NAK_TOO_LONG = 3;
inline constexpr std::uint8_t NAK_FRAME_TIMEOUT = 4;

// Validation results of ValidateFrame.
inline constexpr std::uint8_t FRAME_OK = 0;
inline constexpr std::uint8_t FRAME_BAD_CRC = 1;
inline constexpr std::uint8_t FRAME_REFLECTED = 4;

// RETURN_FRAME: written as these ten bytes, never built. Bytes 1 to 4 are fixed values, not a CRC
// and a length computed from the rest.
inline constexpr std::uint16_t RETURN_FRAME_LENGTH = 10;
inline constexpr std::uint8_t RETURN_FRAME[RETURN_FRAME_LENGTH] = {0x5A, 0xC1, 0x4D, 0xB1, 0x47,
                                                                   0x7F, 0x7F, 0x28, 0x02, 0x0D};

// Results of the engine's operations: small integers, as the host expects them.
inline constexpr std::int32_t RESULT_DONE = 1;
inline constexpr std::int32_t RESULT_FAILED = 0;
inline constexpr std::int32_t SEND_ACCEPTED = 1;
inline constexpr std::int32_t SEND_REFUSED = 2;
inline constexpr std::int32_t RESUME_OK = 1;
inline constexpr std::int32_t RESUME_NO_CHANNEL = 0;
inline constexpr std::int32_t RESUME_REFUSED_RESULT = 2;
inline constexpr std::int32_t RECEIVE_ENDED = -1;  // OnCommData: "NO CARRIER" ended the link
inline constexpr std::int32_t TOOL_INIT_OK = 0;
inline constexpr std::int32_t TOOL_INIT_FAILED = -1;
inline constexpr std::uint32_t LOW16_MASK = 0xFFFF;  // host numbers and lengths count this much
inline constexpr std::uint16_t BYTE_BITS = 8;
inline constexpr std::uint16_t LOW_BYTE_MASK = 0xFF;

}  // namespace t7
