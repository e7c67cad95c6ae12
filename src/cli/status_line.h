// status_line.h: what `t7 connect` tells a person on standard error: "t7: TEXT" lines, and for
// someone watching, one line redrawn in place with the link's state and its bytes each way.
#pragma once

#include <string>

#include "runtime/link_counters.h"

namespace t7::cli {

class StatusLine {
 public:
  // quiet: no "t7: TEXT" lines; under --json, standard error carries JSON alone and the
  // closing object says what these lines would.
  explicit StatusLine(bool quiet);

  // Say: a line for a person, in place of the redrawn one.
  void Say(const std::string& text);
  // Clear: the redrawn line goes, so that what is written next stands on a line of its own.
  void Clear();
  // Redraw: the link's state, its frames in flight and waiting, and the bytes each way, when
  // the line is wanted: on a terminal, and never over what the user types.
  void Redraw(const runtime::LinkCounters& counters);

 private:
  bool quiet_;
  bool wanted_;
  bool shown_ = false;
};

}  // namespace t7::cli
