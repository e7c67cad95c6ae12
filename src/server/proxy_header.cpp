// proxy_header.cpp: the PROXY protocol header, v1 text and v2 binary.
#include "server/proxy_header.h"

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <charconv>
#include <cstring>
#include <string_view>

namespace t7::service {
namespace {

// Reads a PROXY header from bytes pushed in pieces of any size and turns it into a version, a flag
// and two endpoint texts. The first byte picks the form; PushV1 or PushV2 then gathers the header
// in buffer_, which carries over between calls, until its end is known. FinishV1 or FinishV2
// checks the whole and marks it done, while Refuse can end the work at any step with a reason.
// After either outcome Push takes nothing more.
constexpr char NO_HEADER_TEXT[] =
    "no PROXY protocol header (the connection does not start with one)";
constexpr std::uint8_t V1_FIRST = 'P';
constexpr char V1_END[] = "\r\n";
constexpr char V1_TCP4[] = "TCP4";
constexpr char V1_TCP6[] = "TCP6";
constexpr char V1_UNKNOWN[] = "UNKNOWN";
constexpr std::size_t V1_TCP_FIELDS = 5;  // protocol, source, destination, their ports
constexpr std::size_t MAX_PORT_DIGITS = 5;
constexpr std::uint32_t PORT_MAX = 65535;

constexpr std::size_t V2_VERSION_AT = 12;  // version (high nibble) and command (low)
constexpr std::size_t V2_FAMILY_AT = 13;   // family (high nibble) and transport (low)
constexpr std::size_t V2_LENGTH_AT = 14;
constexpr std::uint8_t V2_VERSION = 0x2;
constexpr std::uint8_t V2_LOCAL = 0x0;
constexpr std::uint8_t V2_PROXY = 0x1;
constexpr std::uint8_t V2_INET = 0x1;
constexpr std::uint8_t V2_INET6 = 0x2;
constexpr std::uint8_t V2_UNIX = 0x3;
constexpr std::uint8_t V2_STREAM = 0x1;
constexpr std::uint8_t V2_DGRAM = 0x2;
constexpr std::size_t V2_PORT_BYTES = 2;
constexpr std::size_t V2_INET_BYTES = 12;   // two 4-byte addresses, two ports
constexpr std::size_t V2_INET6_BYTES = 36;  // two 16-byte addresses, two ports
constexpr std::size_t V2_UNIX_BYTES = 216;  // two 108-byte paths
constexpr unsigned NIBBLE_BITS = 4;
constexpr std::uint8_t NIBBLE_MASK = 0x0F;
constexpr unsigned BYTE_BITS = 8;

// The high byte comes first: 0x01 0x2C gives 1 * 256 + 44 = 300. Both bytes must be there, as the
// callers have made sure.
std::uint16_t BigEndian16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << BYTE_BITS) | at[1]);
}

std::string Endpoint(const std::string& address, bool v6, std::uint32_t port) {
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// For an unsigned value from_chars takes no sign or leading space, and the end check refuses
// "80x". Five digits give at most 99999, so 70000 is read without overflow and then fails the
// range. *port may be written even when the result is false.
bool ParsePort(std::string_view text, std::uint32_t* port) {
  if (text.empty() || text.size() > MAX_PORT_DIGITS) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *port);
  return ec == std::errc() && end == text.data() + text.size() && *port <= PORT_MAX;
}

// ParseAddress: the address in its canonical text, or "" when text is not one of the family.
std::string ParseAddress(std::string_view text, bool v6) {
  const std::string copy(text);
  asio::error_code ec;
  if (!v6) {
    const auto address = asio::ip::make_address_v4(copy, ec);
    return ec ? std::string() : address.to_string();
  }
  if (copy.find('%') != std::string::npos) return {};  // a scope means nothing off this host
  const auto address = asio::ip::make_address_v6(copy, ec);
  return ec ? std::string() : address.to_string();
}

// ReadEndpoints: a v2 header's addresses of one family: source, destination, then their ports.
template <typename Address>
void ReadEndpoints(const std::uint8_t* at, bool v6, ProxyHeader* header) {
  // For IPv4 size is 4, which puts the ports at 8 and 10 of 12 bytes; for IPv6 it is 16, with
  // ports at 32 and 34 of 36. Nothing is checked here: FinishV2 has already refused a shorter
  // header.
  typename Address::bytes_type raw{};
  const std::size_t size = raw.size();
  const auto text = [&raw](const std::uint8_t* from) {
    std::copy_n(from, raw.size(), raw.begin());
    return Address(raw).to_string();
  };
  const std::uint8_t* ports = at + 2 * size;  // after the source and destination addresses
  header->source = Endpoint(text(at), v6, BigEndian16(ports));
  header->destination = Endpoint(text(at + size), v6, BigEndian16(ports + V2_PORT_BYTES));
}

// Two spaces in a row give an empty field between them, and empty text gives one empty field, so
// the result has at least one entry. The fields are views into the caller's bytes and must not
// outlive them.
std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    fields.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

}  // namespace

std::size_t ProxyHeaderParser::Push(const std::uint8_t* bytes, std::size_t count) {
  if (status_ != ProxyStatus::kNeedMore || count == 0) return 0;
  // A first byte that opens neither form is refused without being taken. For later pieces the byte
  // kept in buffer_[0] picks the form, so a header may be cut anywhere.
  if (buffer_.empty()) {
    if (bytes[0] == V1_FIRST) return PushV1(bytes, count);
    if (bytes[0] == PROXY_V2_SIGNATURE[0]) return PushV2(bytes, count);
    Refuse(NO_HEADER_TEXT);
    return 0;
  }
  return buffer_[0] == V1_FIRST ? PushV1(bytes, count) : PushV2(bytes, count);
}

void ProxyHeaderParser::Refuse(std::string why) {
  status_ = ProxyStatus::kRefused;
  error_ = std::move(why);
}

// v1: byte by byte up to the LF, so that nothing after the header is taken.
std::size_t ProxyHeaderParser::PushV1(const std::uint8_t* bytes, std::size_t count) {
  const std::size_t prefix = std::strlen(PROXY_V1_PREFIX);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = buffer_.size();
    buffer_.push_back(bytes[i]);
    // Checked as each byte comes, so a connection without a header is refused at its first wrong
    // byte instead of waiting for a line end. It also means that an LF is reached only after the
    // whole prefix, which FinishV1 relies on.
    if (at < prefix && bytes[i] != static_cast<std::uint8_t>(PROXY_V1_PREFIX[at])) {
      Refuse(NO_HEADER_TEXT);
      return i + 1;
    }
    if (bytes[i] == '\n') {
      FinishV1();
      return i + 1;
    }
    // Tested after the LF, so a line whose 107th byte is the LF passes, while 107 bytes without
    // one are refused.
    if (buffer_.size() >= PROXY_V1_MAX_BYTES) {
      Refuse("PROXY v1 header longer than " + std::to_string(PROXY_V1_MAX_BYTES) + " bytes");
      return i + 1;
    }
  }
  return count;
}

void ProxyHeaderParser::FinishV1() {
  const std::string_view line(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
  const std::size_t ending = std::strlen(V1_END);
  if (line.size() < ending || line.substr(line.size() - ending) != V1_END) {
    Refuse("PROXY v1 header ends in a bare LF, not CRLF");
    return;
  }
  // "PROXY UNKNOWN\r\n" is 15 bytes, and 15 - 6 - 2 leaves the 7 of UNKNOWN. The subtraction
  // cannot wrap: the prefix ends in a space, so it never overlaps the CRLF.
  const std::string_view body = line.substr(std::strlen(PROXY_V1_PREFIX),
                                            line.size() - std::strlen(PROXY_V1_PREFIX) - ending);
  const auto fields = SplitSpaces(body);
  header_.version = 1;
  if (fields[0] == V1_UNKNOWN) {  // the balancer does not know the client: what follows is noise
    status_ = ProxyStatus::kDone;
    return;
  }
  const bool v6 = fields[0] == V1_TCP6;
  if (!v6 && fields[0] != V1_TCP4) {
    Refuse("PROXY v1 header of protocol '" + std::string(fields[0]) + "' (TCP4, TCP6 or UNKNOWN)");
    return;
  }
  std::uint32_t sourcePort = 0;
  std::uint32_t destinationPort = 0;
  // This must come before fields[1] to fields[4] are read, as they exist only when the count is
  // right. A doubled space adds an empty field and is refused here.
  if (fields.size() != V1_TCP_FIELDS) {
    Refuse("PROXY v1 header without two addresses and two ports, one space apart");
    return;
  }
  const std::string source = ParseAddress(fields[1], v6);
  const std::string destination = ParseAddress(fields[2], v6);
  if (source.empty() || destination.empty()) {
    Refuse("PROXY v1 header with an address that is not " + std::string(v6 ? "IPv6" : "IPv4"));
    return;
  }
  if (!ParsePort(fields[3], &sourcePort) || !ParsePort(fields[4], &destinationPort)) {
    Refuse("PROXY v1 header with a port that is not 0 to 65535");
    return;
  }
  header_.proxied = true;
  header_.source = Endpoint(source, v6, sourcePort);
  header_.destination = Endpoint(destination, v6, destinationPort);
  status_ = ProxyStatus::kDone;
}

// v2: the fixed part first, then exactly the length it gives.
std::size_t ProxyHeaderParser::PushV2(const std::uint8_t* bytes, std::size_t count) {
  std::size_t taken = 0;
  while (taken < count && buffer_.size() < PROXY_V2_FIXED_BYTES) {
    const std::size_t at = buffer_.size();
    buffer_.push_back(bytes[taken++]);
    if (at < PROXY_V2_SIGNATURE.size() && buffer_[at] != PROXY_V2_SIGNATURE[at]) {
      Refuse(NO_HEADER_TEXT);
      return taken;
    }
  }
  if (buffer_.size() < PROXY_V2_FIXED_BYTES) return taken;
  // Zero means that the length is not worked out yet. Once set it is at least 16, so later pieces
  // skip this block.
  if (v2Total_ == 0) {
    if ((buffer_[V2_VERSION_AT] >> NIBBLE_BITS) != V2_VERSION) {
      Refuse("PROXY header of version " + std::to_string(buffer_[V2_VERSION_AT] >> NIBBLE_BITS) +
             " (1 and 2 are known)");
      return taken;
    }
    // A length field of 12 gives 28 bytes in all. 1008 just reaches the limit of 1024 and passes;
    // 1009 is refused before the rest is buffered.
    v2Total_ = PROXY_V2_FIXED_BYTES + BigEndian16(&buffer_[V2_LENGTH_AT]);
    if (v2Total_ > PROXY_V2_MAX_BYTES) {
      Refuse("PROXY v2 header of " + std::to_string(v2Total_) + " bytes (at most " +
             std::to_string(PROXY_V2_MAX_BYTES) + " taken)");
      return taken;
    }
  }
  // With 28 bytes in all, 16 buffered and 40 at hand, 12 are taken and 28 stay with the caller.
  // When the length field is 0, nothing more is wanted and the header finishes at once.
  const std::size_t wanted = std::min(count - taken, v2Total_ - buffer_.size());
  buffer_.insert(buffer_.end(), bytes + taken, bytes + taken + wanted);
  taken += wanted;
  if (buffer_.size() == v2Total_) FinishV2();
  return taken;
}

void ProxyHeaderParser::FinishV2() {
  header_.version = 2;
  const std::uint8_t command = buffer_[V2_VERSION_AT] & NIBBLE_MASK;
  const std::uint8_t family = buffer_[V2_FAMILY_AT] >> NIBBLE_BITS;
  const std::uint8_t transport = buffer_[V2_FAMILY_AT] & NIBBLE_MASK;
  const std::size_t length = v2Total_ - PROXY_V2_FIXED_BYTES;
  if (command != V2_LOCAL && command != V2_PROXY) {
    Refuse("PROXY v2 header with command " + std::to_string(command) + " (0 LOCAL, 1 PROXY)");
    return;
  }
  if (family > V2_UNIX || transport > V2_DGRAM) {
    Refuse("PROXY v2 header with an unknown family or transport");
    return;
  }
  // Family 0 needs no addresses. LOCAL headers are held to these lengths too, since the command is
  // not acted on until later. Bytes beyond the addresses, such as TLVs, are accepted and left
  // unread.
  const std::size_t needed =
      family == V2_INET
          ? V2_INET_BYTES
          : (family == V2_INET6 ? V2_INET6_BYTES : (family == V2_UNIX ? V2_UNIX_BYTES : 0));
  if (length < needed) {
    Refuse("PROXY v2 header too short for its addresses (" + std::to_string(length) + " of " +
           std::to_string(needed) + " bytes)");
    return;
  }
  // Set before the early return below, so a header that names no usable client still succeeds,
  // with proxied false and both endpoints empty.
  status_ = ProxyStatus::kDone;
  // LOCAL: the balancer speaks for itself (a health check); other families than TCP over IP
  // name nothing that a log of client addresses could use.
  if (command == V2_LOCAL || transport != V2_STREAM || (family != V2_INET && family != V2_INET6)) {
    return;
  }
  header_.proxied = true;
  const std::uint8_t* at = buffer_.data() + PROXY_V2_FIXED_BYTES;
  if (family == V2_INET) {
    ReadEndpoints<asio::ip::address_v4>(at, false, &header_);
  } else {
    ReadEndpoints<asio::ip::address_v6>(at, true, &header_);
  }
}

}  // namespace t7::service
