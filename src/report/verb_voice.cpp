// verb_voice.cpp: the verbs' lines on standard error, and the failure object of --json.
#include "report/verb_voice.h"

#include <mutex>

#include "report/exit_status.h"
#include "report/json_report.h"

namespace t7::report {
namespace {

// Holds one record for the whole process: the last line said, the verb that runs with JSON output,
// and whether its closing object is out. SayAs stores the line, UseJsonReport and
// ClosingObjectWritten set the other two, and FinishJsonReport reads all three to decide whether a
// failure object is due. UseJsonReport has to run before connect first speaks, or that line goes
// out as plain text.
constexpr char JSON_ON_STDERR[] = "connect";

struct Voice {
  std::mutex lock;  // serve speaks from every thread
  std::string last;
  std::string jsonVerb;  // empty: no --json
  bool closed = false;
};

Voice& TheVoice() {
  static Voice voice;
  return voice;
}

}  // namespace

void SayAs(const std::string& verb, const std::string& text) {
  Voice& voice = TheVoice();
  const std::lock_guard<std::mutex> hold(voice.lock);
  voice.last = text;
  // Tested after the text is stored, so a silenced line can still become the error of the failure
  // object.
  if (!voice.jsonVerb.empty() && voice.jsonVerb == JSON_ON_STDERR) return;
  std::fprintf(stderr, "t7%s%s: %s\n", verb.empty() ? "" : " ", verb.c_str(), text.c_str());
}

std::FILE* JsonStreamOf(const std::string& verb) {
  return verb == JSON_ON_STDERR ? stderr : stdout;
}

void UseJsonReport(const std::string& verb) {
  Voice& voice = TheVoice();
  const std::lock_guard<std::mutex> hold(voice.lock);
  voice.jsonVerb = verb;
}

void ClosingObjectWritten() {
  Voice& voice = TheVoice();
  const std::lock_guard<std::mutex> hold(voice.lock);
  voice.closed = true;
}

std::string LastSaid() {
  Voice& voice = TheVoice();
  const std::lock_guard<std::mutex> hold(voice.lock);
  return voice.last;
}

int FinishJsonReport(int status) {
  Voice& voice = TheVoice();
  std::string verb;
  std::string error;
  {
    // The lock covers only the copying; the object is printed after it is released.
    const std::lock_guard<std::mutex> hold(voice.lock);
    if (voice.jsonVerb.empty() || voice.closed) return status;
    verb = voice.jsonVerb;
    error = voice.last;
  }
  if (status != EXIT_FAILURE_STATUS && status != EXIT_USAGE) return status;
  PrintJsonLine(JsonStreamOf(verb), Json{{"t7", verb},
                                         {"exit_status", status},
                                         {"error", error.empty() ? Json(nullptr) : Json(error)}});
  return status;
}

}  // namespace t7::report
