// status_line.cpp: the lines for a person and the redrawn status line.
#include "cli/status_line.h"

#include <unistd.h>

#include <cstdio>

#include "link/vocabulary.h"
#include "module/tool_entry.h"

namespace t7::cli {
namespace {

constexpr char CLEAR_LINE[] = "\r\x1b[K";

// StateName: the link's state in the status line; a state without a name shows as down.
const char* StateName(std::uint16_t state) {
  const Term* term = LinkStateTerm(state);
  return (term != nullptr ? term : LinkStateTerm(LINK_DOWN))->text;
}

}  // namespace

StatusLine::StatusLine(bool quiet)
    : quiet_(quiet), wanted_(::isatty(STDERR_FILENO) != 0 && ::isatty(STDIN_FILENO) == 0) {}

void StatusLine::Say(const std::string& text) {
  if (quiet_) return;
  Clear();
  std::fprintf(stderr, "t7: %s\n", text.c_str());
}

void StatusLine::Clear() {
  if (shown_) {
    std::fputs(CLEAR_LINE, stderr);
    shown_ = false;
  }
}

void StatusLine::Redraw(const runtime::LinkCounters& counters) {
  if (!wanted_) return;
  const Engine* engine = ModuleEngine();
  if (engine == nullptr) return;
  const LinkStatus link = engine->Status();
  std::fprintf(stderr, "%slink %s | in flight %u, waiting %u | sent %llu B, received %llu B",
               CLEAR_LINE, StateName(link.linkState), unsigned{link.inFlight},
               unsigned{link.waiting}, static_cast<unsigned long long>(counters.bytesWritten),
               static_cast<unsigned long long>(counters.bytesRead));
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace t7::cli
