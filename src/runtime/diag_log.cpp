// diag_log.cpp: the log's lines and where they go.
#include "runtime/diag_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "describe/describe_string.h"

namespace t7::runtime {
namespace {

constexpr double MS_PER_SECOND = 1000.0;
constexpr char HOST_NAME[] = "HOST";
constexpr char FORMAT_NAME[] = "DIAG_FORMAT";

}  // namespace

// Holds a reference to the loop, so the loop must outlive the log's last entry.
DiagLog::DiagLog(const EventLoop& loop) : loop_(loop), start_(loop.Now()) {}

DiagLog::~DiagLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool DiagLog::OpenFile(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot open log " + path + ": " + std::strerror(errno);
    return false;
  }
  // The old file is closed only once the new one is open, so after a failed open the log goes on
  // writing where it did.
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  return true;
}

bool DiagLog::Take() {
  ++entries_;
  return file_ != nullptr || toStderr_ || sink_;
}

void DiagLog::Write(const std::string& name, const std::string& text) {
  // Room for ten digits before the point; snprintf cuts a longer time short instead of
  // overrunning. An entry 12345 ms after the start shows 12.345, padded to ten characters.
  char time[sizeof "1234567890.123"];
  std::snprintf(time, sizeof time, "%10.3f",
                static_cast<double>(loop_.Now() - start_) / MS_PER_SECOND);
  std::string line = std::string(time) + " " + name;
  if (!text.empty()) line += " " + text;
  if (file_ != nullptr) {
    std::fprintf(file_, "%s\n", line.c_str());
    // Flushed line by line, so the entries written so far are in the file even if the process
    // dies.
    std::fflush(file_);
  }
  if (toStderr_) {
    if (beforeStderr_) beforeStderr_();
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  // The sink gets the line without its newline.
  if (sink_) sink_(line);
}

// A null text leaves just the name on the line, since Write adds no space for an empty text.
void DiagLog::String(std::uint32_t cls, const char* text) {
  if (!Take()) return;
  Write(describe::DiagName(cls), text != nullptr ? describe::Printable(text) : std::string());
}

void DiagLog::Event(std::uint32_t code, const void* block, std::uint32_t length) {
  // No Take here: Detail calls it, and a second call would count the entry twice.
  Detail(code, block, length, nullptr, 0);
}

void DiagLog::Detail(std::uint32_t code, const void* header, std::uint32_t headerLength,
                     const void* detail, std::uint32_t detailLength) {
  if (!Take()) return;
  Write(describe::DiagName(code),
        describe::DescribeDetail(code, header, headerLength, detail, detailLength));
}

void DiagLog::Format(std::uint32_t context, const char* format, std::uint32_t argc,
                     const HostWord* args) {
  if (!Take()) return;
  // Sized for the longest value, eight hex digits; a shorter one is not padded, so 31 gives
  // [context 0x1F].
  char prefix[sizeof "[context 0x12345678]"];
  std::snprintf(prefix, sizeof prefix, "[context 0x%" PRIX32 "]", context);
  Write(FORMAT_NAME, std::string(prefix) + " " +
                         describe::Printable(describe::FormatHostText(format, argc, args).c_str()));
}

void DiagLog::Host(const std::string& text) {
  if (!Take()) return;
  Write(HOST_NAME, describe::Printable(text.c_str()));
}

}  // namespace t7::runtime
