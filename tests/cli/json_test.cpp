// --json: every verb's objects parse and hold the keys of docs/json.md with their types.
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_fixture.h"

namespace t7::test {
namespace {

using Json = nlohmann::json;
using Kind = Json::value_t;

// A key path ("blocks.acknowledged") and the kinds it may have.
struct Field {
  // Keys joined by dots, one for each level of nesting: "line.seed" is the key seed in the object
  // under line. A key that itself holds a dot cannot be named this way.
  std::string path;
  // One match is enough. An empty list would match nothing and so refuse every value.
  std::vector<Kind> kinds;
};

// The parser gives a number one of three kinds by how it is written: 3 is unsigned, -3 an integer
// and 3.0 a float. Kinds are compared exactly, so a field meant as "a number" has to list all
// three.
const std::vector<Kind> NUMBER = {Kind::number_unsigned, Kind::number_integer, Kind::number_float};
const std::vector<Kind> TEXT = {Kind::string};
// Null is a value here, not an absent key: the key must still be present when there is no fault or
// error to tell.
const std::vector<Kind> TEXT_OR_NULL = {Kind::string, Kind::null};
const std::vector<Kind> FLAG = {Kind::boolean};

// The four counters by reason, placed under the given path: "to_service.naks" gives
// "to_service.naks.bad_crc" and so on. The path must not be empty, since the dot is added in any
// case.
std::vector<Field> Naks(const std::string& at) {
  return {{at + ".bad_crc", NUMBER},
          {at + ".out_of_sequence", NUMBER},
          {at + ".too_long", NUMBER},
          {at + ".frame_timeout", NUMBER}};
}

// Checks that the listed keys are there with a permitted kind. Keys that are in the object but not
// in the list pass unnoticed. A missing key ends this function at once, so later fields go
// unchecked, but the calling test carries on; a wrong kind is noted and the next field is still
// looked at.
void ExpectSchema(const Json& object, const std::vector<Field>& fields) {
  for (const Field& field : fields) {
    // Walks down by pointer, so that each step moves to a nested value without copying it.
    const Json* at = &object;
    std::stringstream path(field.path);
    std::string key;
    while (std::getline(path, key, '.')) {
      // Both tests must come before the step below: the lookup on a const object needs the key to
      // exist, and a path such as "blocks.in" would fail here if blocks were a plain number.
      ASSERT_TRUE(at->is_object() && at->contains(key)) << field.path << " in " << object.dump();
      at = &(*at)[key];
    }
    EXPECT_NE(std::find(field.kinds.begin(), field.kinds.end(), at->type()), field.kinds.end())
        << field.path << " is " << at->type_name();
  }
}

// Lines: every line of the text as a JSON object.
std::vector<Json> Objects(const std::string& text, const std::string& verb) {
  std::vector<Json> objects;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Plain text between the objects is passed over, and the empty test guards the look at the
    // first character. A line that does start with a brace must be sound JSON, for otherwise the
    // parser throws and the test fails.
    if (line.empty() || line[0] != '{') continue;
    Json object = Json::parse(line);
    // An object without the "t7" key yields the empty default and is left out, as are the objects
    // of other verbs.
    if (object.value("t7", "") == verb) objects.push_back(std::move(object));
  }
  return objects;
}

// OnlyJsonLines: the lines of text that are not JSON objects, empty when there are none.
std::string OnlyJsonLines(const std::string& text) {
  std::stringstream lines(text);
  std::string line;
  std::string other;
  while (std::getline(lines, line)) {
    // The check by accept comes first because parse throws on bad text. The object test is needed
    // too, since 3 or [1] alone on a line is valid JSON. An empty line is not, so it is reported
    // as well.
    if (!Json::accept(line) || !Json::parse(line).is_object()) other += line + "\n";
  }
  return other;
}

// The first list is taken by value, so a caller's list such as the shared interval fields stays as
// it was and can be used again.
std::vector<Field> Concat(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(JsonOutput, TheDemoSummaryHoldsItsSchema) {
  const RunResult run = RunT7({"demo", "--json", "--blocks", "20", "--no-game"});
  ASSERT_EQ(run.status, EXIT_OK) << run.err;
  const auto objects = Objects(run.out, "demo");
  // Without --interval the demo has a single object to write, its summary; a second one would be a
  // fault.
  ASSERT_EQ(objects.size(), 1u) << run.out;
  std::vector<Field> fields = {{"ok", FLAG},
                               {"fault", TEXT_OR_NULL},
                               {"interrupted", FLAG},
                               {"line.bits_per_second", NUMBER},
                               {"line.latency_ms", NUMBER},
                               {"line.seed", NUMBER},
                               {"blocks_each_way", NUMBER},
                               {"line_seconds", NUMBER}};
  // Both directions carry the same 13 numbers and 4 NAK counters. With the 8 fields above that
  // makes 8 + 2 * 17 = 42 paths to check.
  for (const char* way : {"to_service", "to_module"}) {
    const std::string w = way;
    for (const char* key : {"sent", "acknowledged", "delivered", "lost", "never_sent", "repeated",
                            "reordered", "retransmissions", "payload_bytes", "seconds",
                            "goodput_bits_per_second", "goodput_share", "bound_share"}) {
      fields.push_back({w + "." + key, NUMBER});
    }
    fields = Concat(fields, Naks(w + ".naks"));
  }
  ExpectSchema(objects[0], fields);
  EXPECT_EQ(objects[0]["to_module"]["delivered"], 20);
}

class JsonLinkTest : public CliTest {};

// Three programs in a chain: connect talks to line, and line to serve. Each is started after the
// one it connects to, because it needs that one's address.
TEST_F(JsonLinkTest, ConnectServeAndLineEachWriteTheirObjects) {
  Server serve({"serve", "--once", "--json", "--interval", "0.2"});
  Server line({"line", "--once", "--json", "--connect", serve.Address().substr(4)});
  // Three numbered blocks go in. The linger of 1 second spans several intervals of 0.2 seconds, so
  // that interval objects appear before the closing one.
  const RunResult run =
      Connect(line.Address(), "1 a\n2 b\n3 c\n", {"--json", "--interval", "0.2", "--linger", "1"});
  ASSERT_EQ(run.status, EXIT_OK) << run.err;

  const auto connect = Objects(run.err, "connect");
  ASSERT_FALSE(connect.empty()) << run.err;
  // Standard error carries the JSON objects alone: no "t7: link up" between them.
  EXPECT_EQ(OnlyJsonLines(run.err), "") << run.err;
  // Shared by connect and serve, whose interval objects have the same shape.
  const std::vector<Field> interval = Concat({{"interval", {Kind::array}},
                                              {"sent.bytes", NUMBER},
                                              {"sent.blocks", NUMBER},
                                              {"sent.bits_per_second", NUMBER},
                                              {"received.bytes", NUMBER},
                                              {"received.bits_per_second", NUMBER},
                                              {"retransmissions", NUMBER}},
                                             Naks("naks"));
  // The order matters: the first object is taken as an interval and the last as the closing one.
  // Were there a single object, it could not meet both schemas.
  ExpectSchema(connect.front(), interval);
  const Json& closing = connect.back();
  ExpectSchema(closing, Concat(Concat({{"target", TEXT},
                                       {"exit_status", NUMBER},
                                       {"seconds", NUMBER},
                                       {"blocks.acknowledged", NUMBER},
                                       {"blocks.received", NUMBER},
                                       {"blocks.refused_lines", NUMBER},
                                       {"blocks.unacknowledged", NUMBER},
                                       {"blocks.never_handed", NUMBER},
                                       {"bytes.written", NUMBER},
                                       {"bytes.read", NUMBER},
                                       {"retransmissions", NUMBER},
                                       {"input_ended", FLAG},
                                       {"fault", TEXT_OR_NULL},
                                       {"error", TEXT_OR_NULL}},
                                      Naks("naks_sent")),
                               Naks("naks_received")));
  // The three input lines must be acknowledged, and three blocks must also come back from the
  // server at the far end of the chain.
  EXPECT_EQ(closing["blocks"]["acknowledged"], 3);
  EXPECT_EQ(closing["blocks"]["received"], 3);
  EXPECT_EQ(closing["exit_status"], 0);

  // The servers end with the connection (--once); their objects are on standard output.
  EXPECT_EQ(serve.process().Wait(EXIT_MS), EXIT_OK);
  // Both servers are waited for before their output is read, since their last objects are written
  // as the connection ends.
  EXPECT_EQ(line.process().Wait(EXIT_MS), EXIT_OK);
  const auto served = Objects(serve.process().Stdout(), "serve");
  ASSERT_FALSE(served.empty()) << serve.process().Stdout();
  ExpectSchema(served.front(), interval);
  ExpectSchema(served.back(), Concat({{"connection", NUMBER},
                                      {"peer", TEXT},
                                      {"service", TEXT},
                                      {"reason", TEXT},
                                      {"seconds", NUMBER},
                                      {"blocks.in", NUMBER},
                                      {"blocks.out", NUMBER},
                                      {"blocks.acknowledged", NUMBER},
                                      {"bytes.in", NUMBER},
                                      {"bytes.out", NUMBER},
                                      {"retransmissions", NUMBER}},
                                     Naks("naks_sent")));
  EXPECT_EQ(served.back()["blocks"]["in"], 3);
  const auto carried = Objects(line.process().Stdout(), "line");
  // This program was started without --interval, so it writes one object, for the one connection
  // it carried.
  ASSERT_EQ(carried.size(), 1u) << line.process().Stdout();
  std::vector<Field> ways = {{"connection", NUMBER}, {"reason", TEXT}};
  for (const char* way : {"to_service", "to_client"}) {
    for (const char* key :
         {"bytes_in", "bytes_out", "bits_flipped", "bytes_dropped", "drop_bursts"}) {
      ways.push_back({std::string(way) + "." + key, NUMBER});
    }
  }
  ExpectSchema(carried[0], ways);
}

// A failure before the verb's own closing object still ends in one object with its error, where
// the verb's objects go (connect: standard error, which then holds JSON alone).
struct FailureCase {
  const char* what;
  std::vector<std::string> args;  // DB: a database with an INIT record; CLOSED: a closed port
  // Expected twice: as the exit status of the process and as the exit_status field of the object.
  int status;
  bool onStderr;
  std::string error;  // a part of the error field
};

// Takes the row through WithParamInterface and not TestWithParam, because CliTest already brings
// the ::testing::Test base and a second one would make the class ambiguous.
class JsonFailure : public CliTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JsonFailure, IsOneObjectWithTheError) {
  const FailureCase& c = GetParam();
  std::string closed;
  {
    // Lives only in this inner block, so that its port was just free to use but has no listener by
    // the time the program runs. A connection to it is then refused.
    Listener gone;  // its port is closed again at once
    closed = gone.Target();
  }
  std::vector<std::string> args;
  for (const std::string& arg : c.args) {
    args.push_back(arg == "DB" ? dbPath : arg == "CLOSED" ? closed : arg);
  }
  const RunResult run = RunT7(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  const std::string& stream = c.onStderr ? run.err : run.out;
  // The verb must be the first argument of a row, because it is also the value looked for in the
  // object's "t7" key.
  const std::vector<Json> objects = Objects(stream, args[0]);
  ASSERT_EQ(objects.size(), 1u) << run.out << run.err;
  ExpectSchema(objects[0], {{"exit_status", NUMBER}, {"error", TEXT}});
  EXPECT_EQ(objects[0]["exit_status"], c.status);
  EXPECT_TRUE(Contains(objects[0].value("error", ""), c.error)) << objects[0].dump();
  // Checked for connect alone, whose objects share standard error with its messages. The other
  // verbs write their objects to standard output.
  if (c.onStderr) {
    EXPECT_EQ(OnlyJsonLines(run.err), "") << run.err;
  }
}

// The rows also fix which complaint comes first: connect_no_database and connect_bad_option both
// name a closed port, but expect the database or the option in the error and not a refused
// connection.
INSTANTIATE_TEST_SUITE_P(
    EveryVerb, JsonFailure,
    ::testing::Values(
        FailureCase{"connect_refused",
                    {"connect", "--json", "--db", "DB", "CLOSED"},
                    EXIT_FAILED,
                    true,
                    "Connection refused"},
        FailureCase{"connect_no_database",
                    {"connect", "--json", "--db", "/nonexistent/t7.db", "CLOSED"},
                    EXIT_FAILED,
                    true,
                    "no database at /nonexistent/t7.db"},
        FailureCase{"connect_bad_option",
                    {"connect", "--json", "--linger", "x", "CLOSED"},
                    EXIT_USAGE,
                    true,
                    "--linger"},
        FailureCase{"serve_bad_address",
                    {"serve", "--json", "--listen", "127.0.0.1:99999"},
                    EXIT_USAGE,
                    false,
                    "99999"},
        FailureCase{
            "serve_unknown_option", {"serve", "--json", "--bogus"}, EXIT_USAGE, false, "--bogus"},
        FailureCase{"line_bad_target",
                    {"line", "--json", "--listen", "127.0.0.1:0", "--connect", "stdio"},
                    EXIT_USAGE,
                    false,
                    "stdio"},
        FailureCase{"demo_bad_value", {"demo", "--json", "--ber", "2"}, EXIT_USAGE, false, "--ber"},
        FailureCase{"decode_missing_file",
                    {"decode", "--json", "/nonexistent/capture"},
                    EXIT_FAILED,
                    false,
                    "cannot read /nonexistent/capture"}),
    ByWhat());

}  // namespace
}  // namespace t7::test
