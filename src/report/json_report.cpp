// json_report.cpp: NAK counts by name, JSON Lines, interval lines.
#include "report/json_report.h"

#include <cmath>

#include "link/vocabulary.h"
#include "text/json_dump.h"

namespace t7::report {
namespace {

constexpr double MS_PER_SECOND = 1000;
constexpr double BITS_PER_BYTE = 8;

// An interval of no length gives 0 instead of a division by zero. For example, 125 bytes in 0.5 s
// are 125 * 8 / 0.5 = 2000 bit/s.
double BitsPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) * BITS_PER_BYTE / seconds : 0;
}

}  // namespace

Json NakJson(const NakCounts& naks) {
  Json out = Json::object();
  // Every listed reason gets its key, even at a count of zero, so the object has the same keys
  // each time. The code serves as the index into naks.
  for (const Term& reason : NAK_REASONS) out[reason.key] = naks[reason.code];
  return out;
}

std::string NakText(const NakCounts& naks) {
  std::string out;
  for (const Term& reason : NAK_REASONS) {
    if (!out.empty()) out += ", ";
    out += std::string(reason.text) + " " + std::to_string(naks[reason.code]);
  }
  return out;
}

void PrintJsonLine(std::FILE* out, const Json& object) {
  std::fprintf(out, "%s\n", text::DumpJson(object).c_str());
  // Flushed line by line, so that a program reading through a pipe gets each object as soon as it
  // is written.
  std::fflush(out);
}

// The period is rounded to whole milliseconds: 0.25 s becomes 250, and anything below half a
// millisecond becomes 0. A negative value would wrap to a huge one in the unsigned cast.
IntervalReport::IntervalReport(std::string verb, double seconds, bool json, std::FILE* jsonOut)
    : verb_(std::move(verb)),
      periodMs_(static_cast<std::uint64_t>(std::llround(seconds * MS_PER_SECOND))),
      json_(json),
      jsonOut_(jsonOut) {}

// Takes running totals and prints what was added since the previous call. If that call was at 2000
// ms with 1000 bytes sent, and this one is at 3500 ms with 4000, the line covers 2.0-3.5 s with
// 3000 bytes, or 16000 bit/s.
void IntervalReport::Print(std::uint64_t nowMs, const Tally& now) {
  const double from = static_cast<double>(lastMs_) / MS_PER_SECOND;
  const double to = static_cast<double>(nowMs) / MS_PER_SECOND;
  const double seconds = to - from;
  Tally d;
  d.bytesSent = now.bytesSent - last_.bytesSent;
  d.bytesReceived = now.bytesReceived - last_.bytesReceived;
  d.blocksSent = now.blocksSent - last_.blocksSent;
  d.blocksReceived = now.blocksReceived - last_.blocksReceived;
  d.retransmissions = now.retransmissions - last_.retransmissions;
  for (std::size_t r = 0; r < d.naks.size(); ++r) d.naks[r] = now.naks[r] - last_.naks[r];
  // Saved only after the differences are taken, and before either output returns, so both forms
  // start the next interval here.
  lastMs_ = nowMs;
  last_ = now;
  if (json_) {
    PrintJsonLine(jsonOut_, Json{{"t7", verb_},
                                 {"interval", {from, to}},
                                 {"sent",
                                  {{"bytes", d.bytesSent},
                                   {"blocks", d.blocksSent},
                                   {"bits_per_second", BitsPerSecond(d.bytesSent, seconds)}}},
                                 {"received",
                                  {{"bytes", d.bytesReceived},
                                   {"blocks", d.blocksReceived},
                                   {"bits_per_second", BitsPerSecond(d.bytesReceived, seconds)}}},
                                 {"retransmissions", d.retransmissions},
                                 {"naks", NakJson(d.naks)}});
    return;
  }
  // The text form goes to stderr and leaves jsonOut_ untouched. The casts make the counters match
  // %llu whatever their own integer type.
  std::fprintf(stderr,
               "t7 %s: %.1f-%.1f s  sent %llu B %llu blocks %.0f bit/s  received %llu B %llu "
               "blocks %.0f bit/s  resent %llu  NAKs %s\n",
               verb_.c_str(), from, to, static_cast<unsigned long long>(d.bytesSent),
               static_cast<unsigned long long>(d.blocksSent), BitsPerSecond(d.bytesSent, seconds),
               static_cast<unsigned long long>(d.bytesReceived),
               static_cast<unsigned long long>(d.blocksReceived),
               BitsPerSecond(d.bytesReceived, seconds),
               static_cast<unsigned long long>(d.retransmissions), NakText(d.naks).c_str());
}

}  // namespace t7::report
