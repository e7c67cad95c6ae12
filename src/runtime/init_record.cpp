// init_record.cpp: the default INIT record.
#include "runtime/init_record.h"

#include <algorithm>
#include <cstring>

#include "link/frame.h"

namespace t7::runtime {

// Builds and reads the INIT record as raw bytes at fixed offsets. The vector starts zeroed, so
// texts copied without their terminator still end in zero: a 30-character client name keeps 27
// characters at offsets 20 to 46, and byte 47 stays 0.
std::vector<std::uint8_t> DefaultInitRecord(std::uint16_t flags, const char* clientName) {
  std::vector<std::uint8_t> record(INIT_DEFAULT_BYTES, 0);
  std::memcpy(record.data() + INIT_PRODUCT_OFFSET, INIT_PRODUCT_NAME,
              std::strlen(INIT_PRODUCT_NAME));
  record[INIT_VERSION_OFFSET] = INIT_VERSION;
  record[INIT_SIZE_OFFSET] = static_cast<std::uint8_t>(INIT_DEFAULT_BYTES);
  std::memcpy(record.data() + INIT_CLIENT_OFFSET, clientName,
              std::min(std::strlen(clientName), INIT_CLIENT_MAX));
  WriteLittleEndian16(record.data() + INIT_FLAGS_OFFSET, flags);
  return record;
}

std::uint16_t StoredInitFlags(const std::vector<std::uint8_t>& record) {
  if (record.size() < INIT_FLAGS_OFFSET + 2u) return 0;
  return ReadLittleEndian16(record.data() + INIT_FLAGS_OFFSET);
}

}  // namespace t7::runtime
