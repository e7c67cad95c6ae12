// init_record.h: the INIT record (database record INIT_RECORD_ID), the payload of the INIT
// frame: what `t7 db init` writes. The module sends it as stored, except for two fields it
// writes itself: the flags word at offset 18 and the speed code at offset 48.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/constants.h"

namespace t7::runtime {

// The default record's layout: 64 bytes, zero where nothing is said.
inline constexpr std::size_t INIT_DEFAULT_BYTES = 64;
inline constexpr std::size_t INIT_PRODUCT_OFFSET = 0;  // "KELVORA", zero-padded to 8 bytes
inline constexpr char INIT_PRODUCT_NAME[] = "KELVORA";
inline constexpr std::size_t INIT_VERSION_OFFSET = 8;  // client version, major
inline constexpr std::uint8_t INIT_VERSION = 3;
inline constexpr std::size_t INIT_SIZE_OFFSET = 16;    // the record's own length
inline constexpr std::size_t INIT_CLIENT_OFFSET = 20;  // client name, zero-padded to 28 bytes
inline constexpr std::size_t INIT_CLIENT_MAX = 27;     // its zero stays
inline constexpr char INIT_CLIENT_NAME[] = "t7";

// DefaultInitRecord: the record above with flags stored at INIT_FLAGS_OFFSET, low byte first,
// and the client's name (at most 27 characters are kept).
std::vector<std::uint8_t> DefaultInitRecord(std::uint16_t flags,
                                            const char* clientName = INIT_CLIENT_NAME);
// StoredInitFlags: the flags word a record holds at INIT_FLAGS_OFFSET (0 when it is shorter).
std::uint16_t StoredInitFlags(const std::vector<std::uint8_t>& record);

}  // namespace t7::runtime
