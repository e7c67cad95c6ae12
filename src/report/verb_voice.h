// verb_voice.h: how every verb speaks on standard error ("t7 VERB: text", one line), and how a
// verb asked for --json still ends in one JSON object when it fails before its own (a bad
// option, no database, a refused connection): {"t7": VERB, "exit_status": N, "error": TEXT}.
#pragma once

#include <cstdio>
#include <string>

namespace t7::report {

// SayAs: "t7 VERB: text" on standard error ("t7: text" for an empty verb); the last line is kept
// as the error of a failure object. Where the verb's JSON goes to standard error (connect), the
// line is only kept: that stream then carries nothing but JSON. Safe from any thread.
void SayAs(const std::string& verb, const std::string& text);

// JsonStreamOf: where the verb writes its JSON objects: standard error for connect (its standard
// output carries the blocks), standard output for the others.
std::FILE* JsonStreamOf(const std::string& verb);
// UseJsonReport: the verb runs with --json; a failure without its closing object gets one.
void UseJsonReport(const std::string& verb);
// ClosingObjectWritten: the verb wrote the object that carries its end (connect, demo).
void ClosingObjectWritten();
// LastSaid: the last line said, without its prefix; empty when none.
std::string LastSaid();
// FinishJsonReport: under --json, a failure (1 or 2) that wrote no closing object writes the
// failure object now. The status is returned as it is.
int FinishJsonReport(int status);

}  // namespace t7::report
