/*
 * Renders one finished LoadResult in two forms, indented JSON and a few lines of text, without
 * changing it. Both take their totals and rates from the result's own methods, so the two forms
 * agree on errors, throughput and CPU. Latencies arrive in microseconds and leave in milliseconds.
 * The server part depends on the run's settings and outcome: absent without a server pid, a reason
 * when sampling failed, figures otherwise.
 */
#include "load/load_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "text/json_dump.h"

namespace t7::load {
namespace {

constexpr double US_PER_MS = 1000.0;
constexpr double P50 = 0.50;
constexpr double P90 = 0.90;
constexpr double P99 = 0.99;
constexpr int JSON_INDENT = 2;
// Counts the terminating zero, so one Format call yields at most 159 characters.
constexpr std::size_t LINE_MAX_BYTES = 160;

// The braces hold pairs that start with a string, which the JSON library turns into an object
// rather than an array. A recorded 1500 us comes out as 1.5.
nlohmann::json Percentiles(const LatencyHistogram& histogram) {
  const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / US_PER_MS; };
  return {{"count", histogram.Count()},
          {"p50", ms(histogram.Percentile(P50))},
          {"p90", ms(histogram.Percentile(P90))},
          {"p99", ms(histogram.Percentile(P99))},
          {"max", ms(histogram.Max())}};
}

nlohmann::json Sample(const ProcessSample& sample) {
  return {{"rss_kb", sample.rssKb}, {"hwm_kb", sample.hwmKb}, {"cpu_s", sample.cpuSeconds}};
}

// /proc counts in units of 1024 bytes, so 51200 becomes 50.0.
double MegaBytes(std::uint64_t kb) {
  return static_cast<double>(kb) / KB_PER_MB;
}

// The numbers go straight to snprintf, so their types must match the format exactly: 64-bit counts
// are cast to double for %.0f by the callers. A longer result is cut off, not overrun, which is
// why text of open length, such as failure reasons, is joined as strings instead.
template <typename... Numbers>
std::string Format(const char* format, Numbers... numbers) {
  char text[LINE_MAX_BYTES];
  std::snprintf(text, sizeof text, format, numbers...);
  return text;
}

}  // namespace

std::string ReportJson(const LoadResult& r) {
  const LoadCounters& c = r.counters;
  nlohmann::json j = {
      {"target", AddressText(r.config.target.address) + ":" + std::to_string(r.config.target.port)},
      {"links", r.config.links},
      {"rate", r.config.rate},
      {"bytes", r.config.bytes},
      {"duration_s", r.config.durationS},
      {"threads", r.config.threads},
      {"sources", r.sources},
      {"links_up", c.linksUp},
      {"setup_s", r.setupSeconds},
      {"setup_ms", Percentiles(c.setup)},
      {"window_s", r.windowSeconds},
      {"blocks_sent", c.blocksSent},
      {"blocks_echoed", c.blocksEchoed},
      {"blocks_per_s", r.BlocksPerSecond()},
      {"round_trip_ms", Percentiles(c.roundTrip)},
      {"held", c.held},
      {"client_cpu_percent", r.ClientCpuPercent()},
      {"client_rss_kb", r.client.rssKb},
      {"errors",
       {{"total", c.Errors()},
        {"setup_failed", c.setupFailed},
        {"links_dropped", c.linksDropped},
        {"lost", c.lost},
        {"lost_acknowledged", c.lostAcknowledged},
        {"duplicates", c.duplicates},
        {"out_of_order", c.outOfOrder},
        {"never_sent", c.neverSent},
        {"corrupt", c.corrupt},
        {"send_refused", c.sendRefused},
        {"reasons", c.failures}}},
      {"clean", r.Clean()},
  };
  // The key exists only after an early stop, so a script can test for its presence.
  if (r.stoppedBy != 0) j["stopped_by_signal"] = r.stoppedBy;
  if (r.config.serverPid != 0) {
    nlohmann::json server = {{"pid", r.config.serverPid}};
    // One failed sample is enough to replace all the server figures by the reason, even if earlier
    // samples succeeded, because the CPU figure needs two good ones.
    if (!r.serverError.empty()) {
      server["error"] = r.serverError;
    } else {
      server["base"] = Sample(r.serverBase);
      server["up"] = Sample(r.serverUp);
      server["end"] = Sample(r.serverEnd);
      server["cpu_percent"] = r.ServerCpuPercent();
    }
    j["server"] = server;
  }
  return text::DumpJson(j, JSON_INDENT) + "\n";
}

std::string ReportText(const LoadResult& r) {
  const LoadCounters& c = r.counters;
  const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / US_PER_MS; };
  std::string text;
  text +=
      "links: " + std::to_string(c.linksUp) + " of " + std::to_string(r.config.links) +
      " up from " + std::to_string(r.sources) + " source addresses in " +
      Format("%.2f s; setup p50 %.1f ms, p90 %.1f ms, p99 %.1f ms\n", r.setupSeconds,
             ms(c.setup.Percentile(P50)), ms(c.setup.Percentile(P90)), ms(c.setup.Percentile(P99)));
  // The echoed count includes echoes that came during the drain, while the rate counts only those
  // inside the window, so echoed divided by seconds can exceed the rate shown.
  text += Format("blocks: %.0f sent, %.0f echoed, %.0f blocks/s over %.2f s\n",
                 static_cast<double>(c.blocksSent), static_cast<double>(c.blocksEchoed),
                 r.BlocksPerSecond(), r.windowSeconds);
  text += Format("round trip: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                 ms(c.roundTrip.Percentile(P50)), ms(c.roundTrip.Percentile(P90)),
                 ms(c.roundTrip.Percentile(P99)), ms(c.roundTrip.Max()));
  // The figures outside the inner parentheses add up to the total. Blocks never sent are shown
  // under corrupt here, while the JSON keeps the two apart; the acknowledged ones are part of the
  // lost ones.
  text += "errors: " + std::to_string(c.Errors()) + " (" + std::to_string(c.setupFailed) +
          " links not up, " + std::to_string(c.linksDropped) + " dropped, " +
          std::to_string(c.lost) + " blocks lost (" + std::to_string(c.lostAcknowledged) +
          " of them acknowledged), " + std::to_string(c.duplicates) + " duplicates, " +
          std::to_string(c.outOfOrder) + " out of order, " +
          std::to_string(c.corrupt + c.neverSent) + " corrupt, " + std::to_string(c.sendRefused) +
          " refused)\n";
  // The map is ordered by reason, so the lines come out alphabetically, not by count.
  for (const auto& [why, count] : c.failures) {
    text += "  " + std::to_string(count) + " links: " + why + "\n";
  }
  if (r.config.serverPid != 0) {
    if (!r.serverError.empty()) {
      text += "server: " + r.serverError + "\n";
    } else {
      text += Format(
          "server: CPU %.0f%%, RSS %.1f MB idle, %.1f MB with the links up, %.1f MB "
          "at the end\n",
          r.ServerCpuPercent(), MegaBytes(r.serverBase.rssKb), MegaBytes(r.serverUp.rssKb),
          MegaBytes(r.serverEnd.rssKb));
    }
  }
  text += Format("client: CPU %.0f%% over %u threads, RSS %.1f MB\n", r.ClientCpuPercent(),
                 r.config.threads, MegaBytes(r.client.rssKb));
  return text;
}

}  // namespace t7::load
