// exit_status.h: the exit statuses of every verb, as Unix tools use them.
#pragma once

namespace t7::report {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;  // the job failed (a mismatch, a link fault)
inline constexpr int EXIT_USAGE = 2;           // the command line or an input file is wrong
inline constexpr int EXIT_SIGNAL_BASE = 128;   // shells report death by signal N as 128 + N

}  // namespace t7::report
