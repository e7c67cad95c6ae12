// The address grammar: one table of good and bad addresses, and what the verbs make of a bad
// one (a usage error that shows the grammar).
#include "runtime/address.h"

#include "cli_fixture.h"

namespace t7::test {
namespace {

using runtime::Address;
using runtime::AddressKind;
using runtime::AddressRole;
using runtime::FlowControl;
using runtime::Parity;

// Rows of this type drive one parameterized test: each text goes to runtime::ParseAddress under
// its role, and the outcome is checked either against the fields the row expects or, for a refused
// text, against the wording of the error. A test of its own covers the serial options that a row
// has no field for. The last suite hands malformed addresses to the t7 program itself and checks
// its exit status and standard error. The tests share no state, so they may run in any order.
struct AddressCase {
  const char* what;
  std::string text;
  AddressRole role;
  bool good;
  // From here on the fields have defaults, so a refused row can end after `good`: the test returns
  // before it would read them.
  AddressKind kind = AddressKind::kStdio;
  std::string host = {};     // host, device or command
  std::uint32_t number = 0;  // port or baud
};

constexpr auto CONNECT = AddressRole::kConnect;
constexpr auto LISTEN = AddressRole::kListen;

// The fixture has the same name as the function runtime::AddressGrammar, so the test body must
// call that function with its namespace.
class AddressGrammar : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressGrammar, ParsesOrRefusesWithTheGrammar) {
  const AddressCase& c = GetParam();
  Address address;
  std::string error;
  // An unexpected outcome stops the test here, since neither the address nor the error would be
  // worth checking after it.
  ASSERT_EQ(runtime::ParseAddress(c.text, c.role, &address, &error), c.good) << error;
  if (!c.good) {
    EXPECT_TRUE(Contains(error, "bad address '" + c.text + "'")) << error;
    // The expected grammar comes from runtime for the row's own role, so a rewording there needs
    // no change here.
    EXPECT_TRUE(Contains(error, runtime::AddressGrammar(c.role))) << error;
    return;
  }
  EXPECT_EQ(address.kind, c.kind);
  // The kind check above does not stop the test; after a wrong kind, the fields of the kind that
  // was parsed are compared. Without a default label, a compiler that checks enum switches can
  // point out a new kind.
  switch (address.kind) {
    case AddressKind::kTcp:
    case AddressKind::kTcpListen:
      EXPECT_EQ(address.host, c.host);
      EXPECT_EQ(address.port, c.number);
      break;
    case AddressKind::kSerial:
      EXPECT_EQ(address.device, c.host);
      EXPECT_EQ(address.serial.baud, c.number);
      break;
    case AddressKind::kExec:
      EXPECT_EQ(address.command, c.host);
      break;
    case AddressKind::kStdio:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressGrammar,
    ::testing::Values(
        AddressCase{"tcp", "tcp:127.0.0.1:5190", CONNECT, true, AddressKind::kTcp, "127.0.0.1",
                    5190},
        AddressCase{"tcp by name", "tcp:localhost:1", CONNECT, true, AddressKind::kTcp, "localhost",
                    1},
        AddressCase{"tcp ipv6", "tcp:[::1]:5190", CONNECT, true, AddressKind::kTcp, "::1", 5190},
        AddressCase{"bare host port dials", "127.0.0.1:7", CONNECT, true, AddressKind::kTcp,
                    "127.0.0.1", 7},
        AddressCase{"bare host port listens", "127.0.0.1:0", LISTEN, true, AddressKind::kTcpListen,
                    "127.0.0.1", 0},
        AddressCase{"tcp listen with host", "tcp-listen:0.0.0.0:5190", LISTEN, true,
                    AddressKind::kTcpListen, "0.0.0.0", 5190},
        AddressCase{"tcp listen without host is loopback", "tcp-listen:5190", LISTEN, true,
                    AddressKind::kTcpListen, "127.0.0.1", 5190},
        AddressCase{"tcp listen empty host", "tcp-listen::5190", LISTEN, true,
                    AddressKind::kTcpListen, "127.0.0.1", 5190},
        AddressCase{"serial default speed", "serial:/dev/ttyS0", CONNECT, true,
                    AddressKind::kSerial, "/dev/ttyS0", 57600},
        AddressCase{"serial short speed", "serial:/dev/ttyS0:19200", CONNECT, true,
                    AddressKind::kSerial, "/dev/ttyS0", 19200},
        AddressCase{"serial options", "serial:/dev/ttyUSB0,baud=9600,parity=even,stop=2,flow=hw",
                    LISTEN, true, AddressKind::kSerial, "/dev/ttyUSB0", 9600},
        AddressCase{"exec", "exec:ssh host t7 serve --listen stdio", CONNECT, true,
                    AddressKind::kExec, "ssh host t7 serve --listen stdio"},
        AddressCase{"stdio", "stdio", LISTEN, true, AddressKind::kStdio},
        AddressCase{"stdio where one dials", "stdio", CONNECT, false},
        AddressCase{"empty", "", CONNECT, false},
        AddressCase{"unknown kind", "udp:1.2.3.4:5", CONNECT, false},
        AddressCase{"no port", "tcp:127.0.0.1", CONNECT, false},
        AddressCase{"no host", "tcp::5", CONNECT, false},
        AddressCase{"port zero dialled", "tcp:127.0.0.1:0", CONNECT, false},
        AddressCase{"port too big", "tcp:127.0.0.1:65536", CONNECT, false},
        AddressCase{"port not a number", "tcp:127.0.0.1:x", CONNECT, false},
        AddressCase{"bare host only", "localhost", CONNECT, false},
        AddressCase{"listen where one dials", "tcp-listen:5190", CONNECT, false},
        AddressCase{"dial where one listens", "tcp:127.0.0.1:5190", LISTEN, false},
        AddressCase{"exec where one listens", "exec:cat", LISTEN, false},
        AddressCase{"exec without command", "exec:", CONNECT, false},
        AddressCase{"serial without device", "serial:", CONNECT, false},
        AddressCase{"serial speed zero", "serial:/dev/ttyS0:0", CONNECT, false},
        AddressCase{"serial word after colon is no path", "serial:/dev/x:abc", CONNECT, false},
        AddressCase{"serial bad parity", "serial:/dev/x,parity=mark", CONNECT, false},
        AddressCase{"serial bad stop bits", "serial:/dev/x,stop=3", CONNECT, false},
        AddressCase{"serial bad flow", "serial:/dev/x,flow=rts", CONNECT, false},
        AddressCase{"serial unknown option", "serial:/dev/x,speed=9600", CONNECT, false}),
    ByWhat());

TEST(AddressGrammarOptions, SerialOptionsAreAllRead) {
  Address address;
  std::string error;
  // The table's row with serial options compares only device and baud, so parity, stop bits and
  // flow control are read back here.
  ASSERT_TRUE(
      runtime::ParseAddress("serial:/dev/x,parity=odd,stop=2,flow=sw", CONNECT, &address, &error));
  EXPECT_EQ(address.serial.parity, Parity::kOdd);
  EXPECT_EQ(address.serial.stopBits, 2u);
  EXPECT_EQ(address.serial.flow, FlowControl::kSoftware);
}

// args starts with the verb, because RunT7 puts the program's path in front.
struct VerbCase {
  const char* what;
  std::vector<std::string> args;
};

class BadAddressOfAVerb : public ::testing::TestWithParam<VerbCase> {};

TEST_P(BadAddressOfAVerb, IsAUsageErrorThatShowsTheGrammar) {
  // A verb that accepted the address and went on to serve or dial would not end with EXIT_USAGE.
  const RunResult run = RunT7(GetParam().args);
  EXPECT_EQ(run.status, EXIT_USAGE) << run.err;
  EXPECT_TRUE(Contains(run.err, "bad address")) << run.err;
  // The serial form is looked for in each message, so the grammar shown for dialling and the one
  // for listening must both contain it.
  EXPECT_TRUE(Contains(run.err, "serial:DEVICE[,baud=N]")) << run.err;
}

// Each row breaks one address only, so the error can be traced to it: in "line listen" h:1 is well
// formed and x has no port, while in "line connect" the listening address is good and h:port has a
// word for its port.
INSTANTIATE_TEST_SUITE_P(
    Verbs, BadAddressOfAVerb,
    ::testing::Values(VerbCase{"connect", {"connect", "serial:/dev/x:abc"}},
                      VerbCase{"serve listen", {"serve", "--listen", "tcp:127.0.0.1:1"}},
                      VerbCase{"line listen", {"line", "--listen", "x", "--connect", "h:1"}},
                      VerbCase{"line connect",
                               {"line", "--listen", "127.0.0.1:0", "--connect", "h:port"}}),
    ByWhat());

}  // namespace
}  // namespace t7::test
