// The PROXY protocol header: good headers name the client and end exactly where the link's bytes
// begin, however they are split; bad ones are refused, and a truncated one waits.
#include "server/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t7::service {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A literal given here ends at its first zero byte, so binary headers that contain zeros have to
// be built as byte lists.
Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A v2 header: signature, version and command, family and transport, then body (its length
// written as given, or as the body's own).
Bytes V2(std::uint8_t versionCommand, std::uint8_t family, const Bytes& body, int length = -1) {
  Bytes out(PROXY_V2_SIGNATURE.begin(), PROXY_V2_SIGNATURE.end());
  // A length of 0 or more is written even when it disagrees with the body. With 2000 and the
  // 12-byte INET_BODY the header announces 0x07D0 but carries only 12 bytes; -1 keeps the two in
  // step.
  const auto size = static_cast<std::uint16_t>(length < 0 ? body.size() : length);
  out.insert(out.end(), {versionCommand, family, static_cast<std::uint8_t>(size >> 8),
                         static_cast<std::uint8_t>(size & 0xFF)});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The order is source address, destination address, source port, destination port, high byte
// first: 0x9D78 is 157 * 256 + 120 = 40312.
const Bytes INET_BODY = {203, 0, 113, 7, 192, 0, 2, 1, 0x9D, 0x78, 0x14, 0x46};  // 40312, 5190
// The same layout with 16-byte addresses: source at 0 to 15, destination at 16 to 31, the two
// ports at 32 to 35. Bytes not set stay zero, which lets the addresses shorten to "::" forms.
Bytes Inet6Body() {
  Bytes body(36, 0);
  body[0] = 0x20, body[1] = 0x01, body[2] = 0x0d, body[3] = 0xb8, body[15] = 7;  // 2001:db8::7
  body[31] = 1;                                                                  // ::1
  body[32] = 0x9D, body[33] = 0x78, body[34] = 0x14, body[35] = 0x46;
  return body;
}
// The body is taken by value, so the shared INET_BODY stays as it is. The TLV is type, two length
// bytes and two value bytes: 12 bytes become 17, and V2 announces 17. A parser that stopped after
// the ports would leave five bytes in front of the link's.
Bytes WithTlv(Bytes body) {
  body.insert(body.end(), {0x04, 0x00, 0x02, 'o', 'k'});  // a NOOP TLV
  return body;
}

struct Good {
  const char* name;
  Bytes header;
  int version;
  bool proxied;
  // Both names are compared in every case, so a header with proxied false must leave them empty
  // even when it carried addresses.
  const char* source;
  const char* destination;
};

TEST(ProxyHeader, GoodHeadersNameTheClientAndLeaveWhatFollows) {
  // The expected names are in normal form, not as sent: 2001:db8:0:0::7 comes back as
  // [2001:db8::7]. In v2 the low half of the first byte is the command (1 PROXY, 0 LOCAL), and
  // only TCP over IPv4 or IPv6 yields names.
  const std::vector<Good> cases = {
      {"v1 TCP4", Text("PROXY TCP4 203.0.113.7 192.0.2.1 40312 5190\r\n"), 1, true,
       "203.0.113.7:40312", "192.0.2.1:5190"},
      {"v1 TCP6", Text("PROXY TCP6 2001:db8:0:0::7 ::1 40312 5190\r\n"), 1, true,
       "[2001:db8::7]:40312", "[::1]:5190"},
      {"v1 TCP4 longest", Text("PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n"), 1,
       true, "255.255.255.255:65535", "255.255.255.255:65535"},
      {"v1 UNKNOWN", Text("PROXY UNKNOWN\r\n"), 1, false, "", ""},
      {"v1 UNKNOWN with noise", Text("PROXY UNKNOWN ffff::1 ::1 1 2\r\n"), 1, false, "", ""},
      {"v2 PROXY TCP4", V2(0x21, 0x11, INET_BODY), 2, true, "203.0.113.7:40312", "192.0.2.1:5190"},
      {"v2 PROXY TCP6", V2(0x21, 0x21, Inet6Body()), 2, true, "[2001:db8::7]:40312", "[::1]:5190"},
      {"v2 PROXY TCP4 with a TLV", V2(0x21, 0x11, WithTlv(INET_BODY)), 2, true, "203.0.113.7:40312",
       "192.0.2.1:5190"},
      {"v2 LOCAL (a health check)", V2(0x20, 0x00, {}), 2, false, "", ""},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, INET_BODY), 2, false, "", ""},
      {"v2 PROXY UNSPEC", V2(0x21, 0x00, {}), 2, false, "", ""},
      {"v2 PROXY over UDP", V2(0x21, 0x12, INET_BODY), 2, false, "", ""},
  };
  const Bytes link = {0x16, 0x10, 0x02};  // the link's first bytes, right behind the header
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = c.header;
    stream.insert(stream.end(), link.begin(), link.end());
    // All at once, and one byte at a time.
    ProxyHeaderParser whole;
    // Push returns how many bytes it took. The stream is three bytes longer than the header, so a
    // larger count would mean link bytes were swallowed.
    EXPECT_EQ(whole.Push(stream.data(), stream.size()), c.header.size());
    ProxyHeaderParser split;
    std::size_t taken = 0;
    // The loop stops at the byte that completes the header. Finishing early or late both show in
    // taken, which must equal the header's size.
    for (std::size_t i = 0; i < stream.size() && split.status() == ProxyStatus::kNeedMore; ++i) {
      taken += split.Push(&stream[i], 1);
    }
    EXPECT_EQ(taken, c.header.size());
    for (const ProxyHeaderParser* parser : {&whole, &split}) {
      ASSERT_EQ(parser->status(), ProxyStatus::kDone) << parser->error();
      EXPECT_EQ(parser->header().version, c.version);
      EXPECT_EQ(parser->header().proxied, c.proxied);
      EXPECT_EQ(parser->header().source, c.source);
      EXPECT_EQ(parser->header().destination, c.destination);
    }
    EXPECT_EQ(whole.Push(link.data(), link.size()), 0u);  // done: it takes nothing more
  }
}

struct Bad {
  const char* name;
  Bytes header;
  // Matched as a substring of error(), so the rest of the wording may change.
  const char* error;  // a part of the reason
};

TEST(ProxyHeader, BadHeadersAreRefused) {
  // Only the byte at index 7 differs, so the first seven still match and the refusal must come
  // from comparing further.
  Bytes badSignature = V2(0x21, 0x11, INET_BODY);
  badSignature[7] = 'X';
  // Some cases turn on sizes. The overlong v1 line is 14 + 100 + 2 = 116 bytes against 107.
  // INET_BODY's 12 bytes are too few for IPv6, which needs 36. The last case is refused on its
  // announced length, 16 + 2000 = 2016, though just 28 bytes arrive.
  const std::vector<Bad> cases = {
      {"no header at all", Text("\x16\x10\x02"), "does not start"},
      {"an HTTP request", Text("GET / HTTP/1.1\r\n"), "does not start"},
      {"v1 misspelt", Text("PROXX TCP4 1.2.3.4 1.2.3.4 1 2\r\n"), "does not start"},
      {"v2 bad signature", badSignature, "does not start"},
      {"v1 too long", Text("PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"), "longer than 107"},
      {"v1 bare LF", Text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"), "bare LF"},
      {"v1 unknown protocol", Text("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"), "protocol 'UDP4'"},
      {"v1 two spaces", Text("PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n"), "one space apart"},
      {"v1 a port missing", Text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"), "one space apart"},
      {"v1 IPv6 under TCP4", Text("PROXY TCP4 ::1 ::1 1 2\r\n"), "not IPv4"},
      {"v1 IPv4 under TCP6", Text("PROXY TCP6 1.2.3.4 ::1 1 2\r\n"), "not IPv6"},
      {"v1 IPv6 with a scope", Text("PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"), "not IPv6"},
      {"v1 port too big", Text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"), "0 to 65535"},
      {"v1 port not a number", Text("PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n"), "0 to 65535"},
      {"v2 version 1 in binary", V2(0x11, 0x11, INET_BODY), "version 1"},
      {"v2 command 2", V2(0x22, 0x11, INET_BODY), "command 2"},
      {"v2 unknown family", V2(0x21, 0x41, INET_BODY), "unknown family"},
      {"v2 too short for IPv4", V2(0x21, 0x11, Bytes(8, 0)), "too short"},
      {"v2 too short for IPv6", V2(0x21, 0x21, INET_BODY), "too short"},
      {"v2 too long", V2(0x21, 0x11, INET_BODY, 2000), "2016 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyHeaderParser parser;
    parser.Push(c.header.data(), c.header.size());
    ASSERT_EQ(parser.status(), ProxyStatus::kRefused);
    EXPECT_NE(parser.error().find(c.error), std::string::npos) << parser.error();
    // A refusal is final: further bytes are not taken.
    EXPECT_EQ(parser.Push(c.header.data(), c.header.size()), 0u);
  }
}

TEST(ProxyHeader, TruncatedHeadersWait) {
  // Cutting one byte leaves each header short at a different place: v1 has its CR but no LF, v2
  // PROXY lacks the low byte of the destination port, and v2 LOCAL lacks the low byte of its
  // length.
  for (const Bytes& header : {Text("PROXY TCP4 203.0.113.7 192.0.2.1 40312 5190\r\n"),
                              V2(0x21, 0x11, INET_BODY), V2(0x20, 0x00, {})}) {
    ProxyHeaderParser parser;
    // The partial bytes count as taken, so the parser keeps them and a caller goes on with the
    // next byte rather than sending them again.
    EXPECT_EQ(parser.Push(header.data(), header.size() - 1), header.size() - 1);
    EXPECT_EQ(parser.status(), ProxyStatus::kNeedMore);
  }
}

}  // namespace
}  // namespace t7::service
