// log_text.h: the text of a log entry, as the log callback receives it.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_services.h"

namespace t7::api {

// DetailText: a frame decoded and in hex, a modem text line in quotes, other blocks in hex.
std::string DetailText(std::uint32_t code, const void* header, std::uint32_t headerLength,
                       const void* detail, std::uint32_t detailLength);
// FormattedText: a formatted diagnostic with its values.
std::string FormattedText(const char* format, std::uint32_t argc, const HostWord* args);

}  // namespace t7::api
