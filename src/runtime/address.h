// address.h: the one address grammar of every verb, on both sides of a link:
//   tcp:HOST:PORT                 a TCP connection to HOST (a name, an IPv4 or [IPv6] address)
//   tcp-listen:[HOST:]PORT        TCP connections accepted on HOST (default 127.0.0.1)
//   serial:DEVICE[,baud=N][,parity=none|even|odd][,stop=1|2][,flow=none|hw|sw]
//                                 a serial line, 8 data bits (serial:DEVICE:BAUD is short for
//                                 serial:DEVICE,baud=BAUD)
//   exec:COMMAND                  a command run by /bin/sh; its standard input and output
//   stdio                         this process's own standard input and output (waiting only:
//                                 a server's one link, as from inetd)
// A bare HOST:PORT is tcp: where a connection is made and tcp-listen: where one is awaited.
#pragma once

#include <cstdint>
#include <string>

namespace t7::runtime {

enum class AddressKind { kTcp, kTcpListen, kSerial, kExec, kStdio };
// Where the address is used: what a verb dials, or what it waits on.
enum class AddressRole { kConnect, kListen };

enum class Parity { kNone, kEven, kOdd };
enum class FlowControl { kNone, kHardware, kSoftware };

inline constexpr std::uint32_t DEFAULT_SERIAL_BAUD = 57600;

struct SerialSettings {
  std::uint32_t baud = DEFAULT_SERIAL_BAUD;
  Parity parity = Parity::kNone;
  unsigned stopBits = 1;
  FlowControl flow = FlowControl::kNone;
};

struct Address {
  AddressKind kind = AddressKind::kStdio;
  std::string host;        // tcp, tcp-listen; without the brackets of an IPv6 address
  std::uint16_t port = 0;  // tcp (1 to 65535), tcp-listen (0: the system chooses)
  std::string device;      // serial
  SerialSettings serial;   // serial
  std::string command;     // exec
  std::string text;        // as given
};

// ParseAddress: the address, or false with a one-line reason that shows the grammar of the role.
bool ParseAddress(const std::string& text, AddressRole role, Address* address, std::string* error);
// AddressGrammar: the forms a role takes, for help texts and messages.
std::string AddressGrammar(AddressRole role);

}  // namespace t7::runtime
