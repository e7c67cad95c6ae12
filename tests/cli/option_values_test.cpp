// Values that every verb refuses before it does anything: an empty value (as an unset variable
// in a unit file gives) is a usage error that names the option, never a default taken in silence.
#include "cli_fixture.h"

namespace t7::test {
namespace {

struct EmptyCase {
  const char* what;
  std::vector<std::string> args;  // the empty value comes last
  std::string option;             // as the message names it
};

class EmptyValue : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyValue, IsAUsageErrorThatNamesTheOption) {
  std::vector<std::string> args = GetParam().args;
  args.push_back("");
  const RunResult run = RunT7(args);
  EXPECT_EQ(run.status, EXIT_USAGE) << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().option + ": ")) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    EveryVerb, EmptyValue,
    ::testing::Values(
        EmptyCase{"serve_backend", {"serve", "--backend"}, "--backend"},
        EmptyCase{"serve_metrics", {"serve", "--metrics"}, "--metrics"},
        EmptyCase{"serve_capture", {"serve", "--capture"}, "--capture"},
        EmptyCase{"serve_listen", {"serve", "--listen"}, "--listen"},
        EmptyCase{"serve_service", {"serve", "--service"}, "--service"},
        EmptyCase{"serve_banner", {"serve", "--banner"}, "--banner"},
        EmptyCase{"serve_interval", {"serve", "--interval"}, "--interval"},
        EmptyCase{"connect_db", {"connect", "tcp:127.0.0.1:1", "--db"}, "--db"},
        EmptyCase{"connect_log", {"connect", "tcp:127.0.0.1:1", "--log"}, "--log"},
        EmptyCase{"connect_capture", {"connect", "tcp:127.0.0.1:1", "--capture"}, "--capture"},
        EmptyCase{"connect_target", {"connect"}, "TARGET"},
        EmptyCase{"line_capture",
                  {"line", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1", "--capture"},
                  "--capture"},
        EmptyCase{"line_connect", {"line", "--listen", "127.0.0.1:0", "--connect"}, "--connect"},
        EmptyCase{"demo_log", {"demo", "--log"}, "--log"},
        EmptyCase{"demo_capture", {"demo", "--capture"}, "--capture"},
        EmptyCase{"demo_bps", {"demo", "--bps"}, "--bps"},
        EmptyCase{"db_path", {"db", "list", "--db"}, "--db"},
        EmptyCase{"db_set_value", {"db", "set", "7"}, "VALUE"},
        EmptyCase{"decode_input", {"decode"}, "INPUT"},
        EmptyCase{"script_file", {"script", "run"}, "FILE"},
        EmptyCase{"load_target", {"load"}, "TARGET"}),
    ByWhat());

}  // namespace
}  // namespace t7::test
