// address.cpp: the parser of the address grammar.
#include "runtime/address.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace t7::runtime {
namespace {

// Turns one address string into an Address, or into a single line that says why it was refused.
// ParseAddress tries the prefixes in turn and hands what follows to ParseHostPort or ParseSerial;
// text that matches no prefix is tried as a bare HOST:PORT. The helpers give a short reason, and
// Bad adds the address and the forms its role takes. Nothing is opened or resolved here.
constexpr char PREFIX_TCP[] = "tcp:";
constexpr char PREFIX_TCP_LISTEN[] = "tcp-listen:";
constexpr char PREFIX_SERIAL[] = "serial:";
constexpr char PREFIX_EXEC[] = "exec:";
constexpr char STDIO[] = "stdio";
constexpr char LISTEN_HOST_DEFAULT[] = "127.0.0.1";  // listening elsewhere is asked for by name
constexpr std::uint32_t PORT_MAX = 65535;
constexpr std::uint32_t BAUD_MAX = 4000000;
constexpr char SERIAL_GRAMMAR[] =
    "serial:DEVICE[,baud=N][,parity=none|even|odd][,stop=1|2][,flow=none|hw|sw]";

bool StartsWith(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of the text is
  // not scanned.
  return text.rfind(prefix, 0) == 0;
}

std::string After(const std::string& text, const char* prefix) {
  return text.substr(std::char_traits<char>::length(prefix));
}

bool ParseNumber(const std::string& text, std::uint32_t* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  // Both tests are needed: ec catches a missing number, a sign or a value beyond 32 bits, while
  // ptr catches trailing text. "80x" parses as 80 but stops at the x, so it is refused, with 80
  // already stored in value.
  return ec == std::errc() && ptr == end;
}

// Reports the reason and the grammar in one line.
bool Bad(const std::string& text, AddressRole role, const std::string& why, std::string* error) {
  *error = "bad address '" + text + "': " + why + "; give " + AddressGrammar(role);
  // Returns false in every case, so that a caller can report and fail in one statement.
  return false;
}

// [HOST:]PORT, HOST possibly [IPv6]; without a host only where listening.
bool ParseHostPort(const std::string& rest, bool listening, std::string* host, std::uint16_t* port,
                   std::string* why) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80". Without a colon the whole text is the port.
  const auto colon = rest.rfind(':');
  const std::string portText = colon == std::string::npos ? rest : rest.substr(colon + 1);
  std::string hostText = colon == std::string::npos ? std::string() : rest.substr(0, colon);
  std::uint32_t value = 0;
  // Port 0 lets the system choose when listening, but cannot be dialled.
  const std::uint32_t least = listening ? 0 : 1;
  if (!ParseNumber(portText, &value) || value < least || value > PORT_MAX) {
    *why =
        "the port '" + portText + "' is not a number from " + std::to_string(least) + " to 65535";
    return false;
  }
  // Brackets come off before the test for stray colons, which a bracketed host may contain.
  // Without them a colon means a mistyped prefix or a bare IPv6 address: "foo:host:80" leaves
  // "foo:host" and is refused with 'foo:' named.
  if (hostText.size() >= 2 && hostText.front() == '[' && hostText.back() == ']') {
    hostText = hostText.substr(1, hostText.size() - 2);
  } else if (hostText.find(':') != std::string::npos) {
    *why = "'" + hostText.substr(0, hostText.find(':')) +
           ":' is not a kind of address (an IPv6 host goes in brackets: [::1]:PORT)";
    return false;
  }
  // "80", ":80" and "[]:80" all arrive here with an empty host.
  if (hostText.empty()) {
    if (!listening) {
      *why = "no host before the port";
      return false;
    }
    hostText = LISTEN_HOST_DEFAULT;
  }
  *host = hostText;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

template <typename T>
using Named = std::pair<const char*, T>;
constexpr Named<Parity> PARITY_NAMES[] = {
    {"none", Parity::kNone}, {"even", Parity::kEven}, {"odd", Parity::kOdd}};
constexpr Named<FlowControl> FLOW_NAMES[] = {
    {"none", FlowControl::kNone}, {"hw", FlowControl::kHardware}, {"sw", FlowControl::kSoftware}};

// Pick: the value that a name of the table stands for.
template <typename T, std::size_t N>
bool Pick(const std::string& name, const Named<T> (&table)[N], T* value) {
  // The match is exact and case-sensitive; without one, value keeps what it held.
  for (const auto& [text, named] : table) {
    if (name == text) {
      *value = named;
      return true;
    }
  }
  return false;
}

bool ParseSerialOption(const std::string& option, SerialSettings* serial, std::string* why) {
  const auto equals = option.find('=');
  // Without an equals sign the whole option is the name and the value is empty, so "baud" alone is
  // refused as a speed of ''.
  const std::string name = option.substr(0, equals);
  const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
  std::uint32_t number = 0;
  if (name == "baud") {
    if (ParseNumber(value, &number) && number > 0 && number <= BAUD_MAX) {
      serial->baud = number;
      return true;
    }
    *why = "baud '" + value + "' is not a speed from 1 to " + std::to_string(BAUD_MAX);
    return false;
  }
  if (name == "parity") {
    // A name missing from the table falls through to the shared message at the end, as bad stop
    // and flow values do.
    if (Pick(value, PARITY_NAMES, &serial->parity)) return true;
  } else if (name == "stop") {
    if (value == "1" || value == "2") {
      serial->stopBits = value == "1" ? 1 : 2;
      return true;
    }
  } else if (name == "flow") {
    if (Pick(value, FLOW_NAMES, &serial->flow)) return true;
  } else {
    *why = "unknown serial option '" + name + "'";
    return false;
  }
  *why = "'" + value + "' is not a value of " + name;
  return false;
}

bool ParseSerial(const std::string& rest, Address* address, std::string* why) {
  // The device ends at the first comma, so its name cannot contain one.
  std::string device = rest.substr(0, rest.find(','));
  // serial:DEVICE:BAUD, the short form: only a number may follow the last colon, so that a
  // mistyped option is never taken for part of a device's name.
  const auto colon = device.rfind(':');
  if (colon != std::string::npos) {
    const std::string speed = device.substr(colon + 1);
    // Goes through the baud option to share its range check; the reason it gives is then replaced
    // by one that fits the short form. For "/dev/ttyS0:9600" the speed is 9600 and the device
    // shrinks to "/dev/ttyS0".
    if (!ParseSerialOption("baud=" + speed, &address->serial, why)) {
      *why = "'" + speed + "' after the device is not a speed (use ,baud=N)";
      return false;
    }
    device.resize(colon);
  }
  if (device.empty()) {
    *why = "no device";
    return false;
  }
  address->device = device;
  std::size_t at = rest.find(',');
  // at stands on the comma before the option being read. Options apply from left to right, so a
  // repeated one overrides the earlier, including a speed from the short form. A trailing comma
  // yields an empty option, which is refused as unknown.
  while (at != std::string::npos) {
    const std::size_t next = rest.find(',', at + 1);
    const std::string option =
        rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (!ParseSerialOption(option, &address->serial, why)) return false;
    at = next;
  }
  return true;
}

}  // namespace

std::string AddressGrammar(AddressRole role) {
  const std::string tcp =
      role == AddressRole::kConnect ? "tcp:HOST:PORT" : "tcp-listen:[HOST:]PORT";
  const std::string other = role == AddressRole::kConnect ? ", exec:COMMAND" : ", stdio";
  return tcp + ", " + SERIAL_GRAMMAR + other + ", or HOST:PORT";
}

bool ParseAddress(const std::string& text, AddressRole role, Address* address, std::string* error) {
  *address = Address{};
  // Stored before any check, so a refused address still carries its text; its other fields may
  // then be partly filled.
  address->text = text;
  const bool listening = role == AddressRole::kListen;
  std::string why;
  if (text == STDIO) {
    // Standard input and output are the data of the dialling verbs, not a link.
    if (!listening) return Bad(text, role, "stdio is where a server waits for one link", error);
    address->kind = AddressKind::kStdio;
    return true;
  }
  if (StartsWith(text, PREFIX_TCP_LISTEN)) {
    if (!listening) return Bad(text, role, "tcp-listen: waits for a connection; dial tcp:", error);
    address->kind = AddressKind::kTcpListen;
    if (!ParseHostPort(After(text, PREFIX_TCP_LISTEN), true, &address->host, &address->port, &why))
      return Bad(text, role, why, error);
    return true;
  }
  if (StartsWith(text, PREFIX_TCP)) {
    if (listening) return Bad(text, role, "tcp: dials out; wait with tcp-listen:", error);
    address->kind = AddressKind::kTcp;
    if (!ParseHostPort(After(text, PREFIX_TCP), false, &address->host, &address->port, &why))
      return Bad(text, role, why, error);
    return true;
  }
  if (StartsWith(text, PREFIX_SERIAL)) {
    address->kind = AddressKind::kSerial;
    if (!ParseSerial(After(text, PREFIX_SERIAL), address, &why)) return Bad(text, role, why, error);
    return true;
  }
  if (StartsWith(text, PREFIX_EXEC)) {
    if (listening) return Bad(text, role, "exec: only dials", error);
    address->kind = AddressKind::kExec;
    address->command = After(text, PREFIX_EXEC);
    if (address->command.empty()) return Bad(text, role, "no command", error);
    return true;
  }
  // A bare HOST:PORT: unambiguous, since no prefix above matched and a port is a number.
  address->kind = listening ? AddressKind::kTcpListen : AddressKind::kTcp;
  // The colon is required here even when listening: "tcp-listen:8080" is accepted, but a bare
  // "8080" is not. The missing colon skips ParseHostPort, which leaves why empty and selects the
  // general message below.
  if (text.find(':') == std::string::npos ||
      !ParseHostPort(text, listening, &address->host, &address->port, &why)) {
    return Bad(text, role, why.empty() ? "not an address" : why, error);
  }
  return true;
}

}  // namespace t7::runtime
