// Frames and diagnostic entries in words: the fixed return frame by its name, NAK reasons by
// theirs, and every text written into a buffer cut safely wherever the buffer ends.
#include "describe/frame_description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "describe/describe_string.h"
#include "describe/host_text.h"
#include "frame_kit.h"
#include "link/constants.h"

namespace t7::describe {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ServiceFrame(std::uint8_t type, const Bytes& payload) {
  return kit::ServiceFrame(type, SEQ_FIRST, SEQ_FIRST, payload);
}

TEST(FrameDescription, TheReturnFrameIsNamedNotReadAsAGameFrame) {
  for (std::size_t count :
       {std::size_t{RETURN_FRAME_LENGTH}, std::size_t{RETURN_FRAME_LENGTH - 1}}) {
    const std::string text = DescribeFrame(RETURN_FRAME, count);
    EXPECT_EQ(text.rfind("RETURN_FRAME", 0), 0u) << text;
    EXPECT_EQ(text.find("len="), std::string::npos) << text;
  }
}

TEST(FrameDescription, NakReasonsAreNamedInWords) {
  const Bytes nak = ServiceFrame(FRAME_NAK, {NAK_OUT_OF_SEQUENCE});
  EXPECT_NE(DescribeFrame(nak.data(), nak.size()).find("reason=2 (out of sequence)"),
            std::string::npos);
  EXPECT_EQ(NakReasonText(NAK_TOO_LONG), "too long");
  EXPECT_EQ(NakReasonText(9), "reason 9");
}

// The frame's fields are read across the two blocks of an entry, wherever the first one ends.
TEST(FrameDescription, AnEntryInTwoBlocksReadsAsTheFrameWhole) {
  const Bytes data = ServiceFrame(FRAME_DATA, {0x01, 0x02, 'a', 'b'});
  const std::string whole = DescribeDetail(DIAG_FRAME_RECEIVED, data.data(),
                                           static_cast<std::uint32_t>(data.size()), nullptr, 0);
  EXPECT_EQ(whole.rfind("DATA (from service) seq=16 ack=16 len=7 payload=4 token=0x0201 | 5A ", 0),
            0u)
      << whole;
  for (std::uint32_t cut = 0; cut <= data.size(); ++cut) {
    EXPECT_EQ(DescribeDetail(DIAG_FRAME_RECEIVED, data.data(), cut, data.data() + cut,
                             static_cast<std::uint32_t>(data.size()) - cut),
              whole)
        << "first block " << cut << " bytes";
  }
}

// Every text is the whole text's beginning in any buffer, with its zero, and nothing is written
// beyond the buffer; the length returned is the whole text's.
TEST(DescriptionBuffer, ACutTextIsTheBeginningOfTheWholeAndNothingSpills) {
  const Bytes nak = ServiceFrame(FRAME_NAK, {NAK_BAD_CRC});
  const char name[] = "a\x01z";
  const HostWord args[] = {0x2A, reinterpret_cast<HostWord>(name), 7};
  struct Case {
    const char* what;
    std::size_t (*write)(char* out, std::size_t size, const Bytes& frame, const HostWord* args);
  };
  const Case cases[] = {
      {"frame entry",
       [](char* out, std::size_t size, const Bytes& frame, const HostWord*) {
         return DescribeDetail(out, size, DIAG_FRAME_SENT, frame.data(),
                               static_cast<std::uint32_t>(frame.size()), nullptr, 0);
       }},
      {"modem text",
       [](char* out, std::size_t size, const Bytes&, const HostWord*) {
         const std::uint8_t line[] = {'O', 'K', 0x0D};
         return DescribeDetail(out, size, DIAG_MODEM_TEXT, nullptr, 0, line, sizeof line);
       }},
      {"host text",
       [](char* out, std::size_t size, const Bytes&, const HostWord* words) {
         return FormatHostText(out, size, "type 0x%X %s %5d%%", 3, words);
       }},
  };
  constexpr char UNTOUCHED = '#';
  constexpr std::size_t GUARD = 8;
  for (const Case& c : cases) {
    const std::size_t length = c.write(nullptr, 0, nak, args);
    std::string whole(length + 1, '\0');
    ASSERT_EQ(c.write(whole.data(), whole.size(), nak, args), length) << c.what;
    whole.resize(length);
    ASSERT_GT(length, 0u) << c.what;
    for (std::size_t size = 1; size <= length + 1; ++size) {
      std::vector<char> buffer(size + GUARD, UNTOUCHED);
      EXPECT_EQ(c.write(buffer.data(), size, nak, args), length) << c.what << " in " << size;
      const std::size_t kept = std::min(size - 1, length);
      EXPECT_EQ(std::string(buffer.data()), whole.substr(0, kept)) << c.what << " in " << size;
      for (std::size_t i = size; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], UNTOUCHED) << c.what << " in " << size << ": byte " << i;
      }
    }
  }
}

// The library logs into buffers of DETAIL_TEXT_MAX: the longest frame that the receiver takes
// and the longest modem line, all unprintable, fit whole.
TEST(DescriptionBuffer, TheLibrarysRoomHoldsTheLongestEntries) {
  const Bytes longest = ServiceFrame(FRAME_DATA, Bytes(MAX_LENGTH_FIELD - MIN_LENGTH_FIELD, 0xFF));
  const Bytes line(MODEM_LINE_MAX, 0x01);
  const std::size_t frameText =
      DescribeDetail(nullptr, 0, DIAG_FRAME_RECEIVED, longest.data(), LOG_HEADER_BYTES,
                     longest.data() + LOG_HEADER_BYTES,
                     static_cast<std::uint32_t>(longest.size() - LOG_HEADER_BYTES - 1));
  const std::size_t lineText = DescribeDetail(nullptr, 0, DIAG_MODEM_TEXT, nullptr, 0, line.data(),
                                              static_cast<std::uint32_t>(line.size()));
  EXPECT_LT(frameText, DETAIL_TEXT_MAX);
  EXPECT_LT(lineText, DETAIL_TEXT_MAX);
  // The tools' std::string form of so long a text is the same text.
  std::vector<char> buffer(DETAIL_TEXT_MAX);
  DescribeDetail(buffer.data(), buffer.size(), DIAG_FRAME_RECEIVED, longest.data(),
                 static_cast<std::uint32_t>(longest.size() - 1), nullptr, 0);
  EXPECT_EQ(DescribeDetail(DIAG_FRAME_RECEIVED, longest.data(),
                           static_cast<std::uint32_t>(longest.size() - 1), nullptr, 0),
            std::string(buffer.data()));
}

}  // namespace
}  // namespace t7::describe
