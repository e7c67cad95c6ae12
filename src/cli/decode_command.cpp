// t7 decode: reads a capture (pcapng), a diagnostic log or hex bytes and prints one line per
// frame, one JSON object per frame, or the counts of each stream.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "capture/decode_input.h"
#include "capture/decode_report.h"
#include "cli/commands.h"
#include "report/verb_voice.h"

namespace t7::cli {
namespace {

constexpr char STDIN_NAME[] = "-";

struct DecodeCommandOptions {
  std::string input;
  capture::DecodeOptions report;
};

void Say(const std::string& text) {
  report::SayAs("decode", text);
}

int RunDecode(const DecodeCommandOptions& options) {
  capture::DecodeReport report(options.report, std::cout);
  capture::DecodeSource source;
  const auto sink = [&](const capture::CaptureRecord& record) { report.Add(record, source); };
  const std::string& input = options.input;
  if (input.rfind(capture::HEX_PREFIX, 0) == 0) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!capture::ParseHex(input.substr(sizeof capture::HEX_PREFIX - 1), bytes, &error)) {
      Say(input + ": " + error + " (write the bytes as hex:5A 17 10 ...)");
      return EXIT_USAGE;
    }
    capture::ReadHex(bytes, source, sink);
    report.Finish(source);
    return EXIT_OK;
  }
  // "-" is standard input, as for other Unix tools: a capture or a log through a pipe.
  const bool fromStdin = input == STDIN_NAME;
  const std::string name = fromStdin ? "standard input" : input;
  std::ifstream file;
  if (!fromStdin) file.open(input, std::ios::binary);
  std::istream& in = fromStdin ? std::cin : file;
  if (!in) {
    Say("cannot read " + input + " (give a capture, a diagnostic log, - or hex:BYTES)");
    return EXIT_FAILURE_STATUS;
  }
  if (capture::LooksLikeCapture(in)) {
    capture::ReadCapture(in, source, sink);
  } else if (!capture::ReadDiagLog(in, source, sink)) {
    Say(name + " is neither a pcapng capture nor a diagnostic log of t7" +
        (source.problem.empty() ? "" : " (" + source.problem + ")"));
    return EXIT_USAGE;
  }
  report.Finish(source);
  std::cout.flush();
  if (!source.problem.empty()) {
    // A capture still being written ends inside a block: what came before it is whole.
    Say(name + ": " + source.problem +
        (source.truncated ? "; the records before it are shown" : "; reading stopped there"));
    return source.truncated ? EXIT_OK : EXIT_FAILURE_STATUS;
  }
  return EXIT_OK;
}

}  // namespace

void AddDecodeCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<DecodeCommandOptions>();
  auto* cmd = app.add_subcommand(
      "decode", "Decode the frames of a capture, a diagnostic log or hex bytes, one per line");
  cmd->add_option(
         "INPUT", options->input,
         "A pcapng capture (--capture), a diagnostic log (--log), - for standard input, or "
         "hex:BYTES")
      ->required();
  cmd->add_flag("--json", options->report.json,
                "One JSON object per frame (with --stats: the counts)");
  cmd->add_flag(
      "--stats", options->report.stats,
      "Counts per stream: frames per type, bad frames, NAK reasons, retransmissions, gaps");
  cmd->add_flag("-x,--hex", options->report.hex, "Add the bytes of each record in hex");
  cmd->callback([options, &status] { status = RunDecode(*options); });
}

}  // namespace t7::cli
