// pcapng.cpp: the blocks of a pcapng file, written little-endian and read in either order.
#include "capture/pcapng.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace t7::capture {
namespace {

// Writes capture records as pcapng blocks and reads such blocks back into records. On the writing
// side a block's body is built in a vector and Emit puts the type and lengths around it; Open has
// to come first, and an interface has to be added before packets that use its id, because the
// reader refuses an id it has not seen described. On the reading side Next pulls blocks through
// ReadBlock, which settles byte order and checks lengths, and passes the bodies to the Take
// methods. A failure sticks on both sides: the writer drops later blocks until it is opened again,
// and the reader stops.
constexpr unsigned BYTE_SHIFT = 8;
constexpr std::uint32_t BYTE_MASK = 0xFF;
constexpr unsigned DECIMAL_BASE = 10;
constexpr unsigned MICROS_EXPONENT = 6;
// Shifting a 64-bit value by 64 or more is undefined, so this is the largest exponent TimeToMicros
// will shift by.
constexpr unsigned MAX_SHIFT = 63;
// Offsets in an enhanced packet block's body.
constexpr std::size_t EPB_TIME_HIGH = 4;
constexpr std::size_t EPB_TIME_LOW = 8;
constexpr std::size_t EPB_CAPTURED = 12;

// Shifts rather than a memory copy fix the order whatever the host's own: 0x0102 goes out as 02
// 01.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & BYTE_MASK));
  out.push_back(static_cast<std::uint8_t>(value >> BYTE_SHIFT));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (unsigned i = 0; i < sizeof value; ++i) {
    out.push_back(static_cast<std::uint8_t>((value >> (i * BYTE_SHIFT)) & BYTE_MASK));
  }
}

// Aligns by the vector's own size. That matches alignment in the file because Emit puts two 32-bit
// words, a multiple of the alignment, before the body.
void Pad(std::vector<std::uint8_t>& out) {
  while (out.size() % BLOCK_ALIGN != 0) out.push_back(0);
}

void PutOption(std::vector<std::uint8_t>& out, std::uint16_t code, const void* value,
               std::size_t length) {
  Put16(out, code);
  // The length is that of the value without padding: a 5-byte value is written with length 5 and
  // then three zero bytes.
  Put16(out, static_cast<std::uint16_t>(length));
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  out.insert(out.end(), bytes, bytes + length);
  Pad(out);
}

void PutText(std::vector<std::uint8_t>& out, std::uint16_t code, const std::string& text) {
  // An option's length is 16 bits; a longer text is cut.
  const std::size_t length = std::min<std::size_t>(text.size(), UINT16_MAX);
  // An empty text writes no option at all.
  if (length != 0) PutOption(out, code, text.data(), length);
}

void EndOptions(std::vector<std::uint8_t>& out) {
  Put16(out, OPT_END);
  Put16(out, 0);
}

std::uint16_t Swap16(std::uint16_t v) {
  // The operand widens to int before the shifts, and the cast drops what moved above 16 bits:
  // 0x1234 becomes 0x3412.
  return static_cast<std::uint16_t>((v >> BYTE_SHIFT) | (v << BYTE_SHIFT));
}

std::uint32_t Swap32(std::uint32_t v) {
  std::uint32_t out = 0;
  for (unsigned i = 0; i < sizeof v; ++i) {
    // The lowest byte is taken first and pushed up by the later ones: 0x11223344 becomes
    // 0x44332211.
    out = (out << BYTE_SHIFT) | ((v >> (i * BYTE_SHIFT)) & BYTE_MASK);
  }
  return out;
}

std::uint32_t LittleEndian32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would run into the sign bit.
  for (unsigned i = 0; i < sizeof v; ++i)
    v |= static_cast<std::uint32_t>(at[i]) << (i * BYTE_SHIFT);
  return v;
}

}  // namespace

PcapngWriter::~PcapngWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool PcapngWriter::Open(const std::string& path, const std::string& application,
                        std::string* error) {
  // The new file is opened before the old one is closed, so a failed open leaves the current
  // capture, its path and its interface count as they were.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot write capture " + path + ": " + std::strerror(errno);
    return false;
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  path_ = path;
  failed_ = false;
  problem_.clear();
  // Interface ids count from 0 again in the new section.
  interfaces_ = 0;
  std::vector<std::uint8_t> body;
  Put32(body, BYTE_ORDER_MAGIC);
  Put16(body, VERSION_MAJOR);
  Put16(body, VERSION_MINOR);
  // A 64-bit value as two words, low word first, unlike the packet time in Write, where the high
  // word goes first.
  Put32(body, static_cast<std::uint32_t>(SECTION_LENGTH_UNKNOWN));
  Put32(body, static_cast<std::uint32_t>(SECTION_LENGTH_UNKNOWN >> TIME_HIGH_SHIFT));
  PutText(body, OPT_SHB_USERAPPL, application);
  EndOptions(body);
  Emit(BLOCK_SECTION_HEADER, body);
  // Emit returns nothing, so its result is read from failed_.
  if (failed_ && error != nullptr) *error = problem_;
  return !failed_;
}

std::uint32_t PcapngWriter::AddInterface(const std::string& name, const std::string& description) {
  std::vector<std::uint8_t> body;
  Put16(body, LINKTYPE_T7);
  Put16(body, 0);
  Put32(body, SNAPLEN_NONE);
  PutText(body, OPT_IF_NAME, name);
  PutText(body, OPT_IF_DESCRIPTION, description);
  const std::uint8_t resolution = TSRESOL_MICROSECONDS;
  PutOption(body, OPT_IF_TSRESOL, &resolution, sizeof resolution);
  EndOptions(body);
  Emit(BLOCK_INTERFACE, body);
  // The id is the interface's position in the section, which is how the reader numbers them too.
  // It doesn't show a failed write; after one, Write returns false.
  return interfaces_++;
}

bool PcapngWriter::Write(std::uint32_t interfaceId, std::uint64_t timeUs, Direction direction,
                         const std::uint8_t* bytes, std::size_t count) {
  std::vector<std::uint8_t> body;
  body.reserve(EPB_FIXED_BYTES + count + BLOCK_FRAME_BYTES + BLOCK_ALIGN);
  Put32(body, interfaceId);
  // High word, then low word: a time of 4294967301 is written as 1 and 5.
  Put32(body, static_cast<std::uint32_t>(timeUs >> TIME_HIGH_SHIFT));
  Put32(body, static_cast<std::uint32_t>(timeUs));
  // The captured length and the original length are equal, as no bytes are cut from a record.
  Put32(body, static_cast<std::uint32_t>(count));
  Put32(body, static_cast<std::uint32_t>(count));
  body.insert(body.end(), bytes, bytes + count);
  Pad(body);
  // With no direction the block has no options, not even an end marker, and TakePacket reads that
  // back as kUnknown.
  if (direction != Direction::kUnknown) {
    // The enum's value is itself the flags word, so the Direction values must agree with
    // EPB_INBOUND and EPB_OUTBOUND for a record to read back the same.
    const std::uint32_t flags = static_cast<std::uint32_t>(direction);
    std::uint8_t value[sizeof flags];
    for (unsigned i = 0; i < sizeof flags; ++i) {
      value[i] = static_cast<std::uint8_t>((flags >> (i * BYTE_SHIFT)) & BYTE_MASK);
    }
    PutOption(body, OPT_EPB_FLAGS, value, sizeof value);
    EndOptions(body);
  }
  Emit(BLOCK_ENHANCED_PACKET, body);
  return !failed_;
}

void PcapngWriter::Emit(std::uint32_t type, const std::vector<std::uint8_t>& body) {
  // After a failure nothing more is written, so no block lands behind a partial one and problem_
  // keeps the first cause.
  if (file_ == nullptr || failed_) return;
  // The total counts the type and both copies of the length: a body of 20 bytes makes a block of
  // 32.
  const auto total = static_cast<std::uint32_t>(body.size() + BLOCK_FRAME_BYTES);
  std::vector<std::uint8_t> block;
  block.reserve(total);
  Put32(block, type);
  Put32(block, total);
  block.insert(block.end(), body.begin(), body.end());
  Put32(block, total);
  // One write and a flush per block: a reader never sees half of a block that was written.
  if (std::fwrite(block.data(), 1, block.size(), file_) != block.size() ||
      std::fflush(file_) != 0) {
    failed_ = true;
    problem_ = "cannot write capture " + path_ + ": " + std::strerror(errno);
  }
}

std::uint16_t PcapngReader::Read16(const std::uint8_t* at) const {
  const auto v = static_cast<std::uint16_t>(at[0] | (at[1] << BYTE_SHIFT));
  return swapped_ ? Swap16(v) : v;
}

std::uint32_t PcapngReader::Read32(const std::uint8_t* at) const {
  const std::uint32_t v = LittleEndian32(at);
  return swapped_ ? Swap32(v) : v;
}

// offset_ moves on once ReadBlock has a whole block, so a failure there names the block's start,
// while one in a Take method names the byte after the block. The false result lets callers return
// this call directly.
bool PcapngReader::Fail(const std::string& why, bool truncated) {
  problem_ = why + " at byte " + std::to_string(offset_);
  truncated_ = truncated;
  stopped_ = true;
  return false;
}

bool PcapngReader::ReadBlock(std::uint32_t& type, std::vector<std::uint8_t>& body) {
  constexpr std::size_t WORD = sizeof(std::uint32_t);
  std::uint8_t head[2 * WORD];
  in_.read(reinterpret_cast<char*>(head), sizeof head);
  const auto got = static_cast<std::size_t>(in_.gcount());
  // Ending exactly between two blocks is the normal end: reading stops with no problem recorded.
  if (got == 0) {
    stopped_ = true;
    return false;
  }
  if (got < sizeof head) return Fail("block header cut short", true);
  // The section header's type reads the same in either byte order; its byte order mark, right
  // after its length, sets the order of everything in the section.
  const bool section = LittleEndian32(head) == BLOCK_SECTION_HEADER;
  std::uint8_t magic[WORD];
  if (section) {
    in_.read(reinterpret_cast<char*>(magic), sizeof magic);
    if (static_cast<std::size_t>(in_.gcount()) < sizeof magic) {
      return Fail("section header cut short", true);
    }
    const std::uint32_t mark = LittleEndian32(magic);
    if (mark != BYTE_ORDER_MAGIC && Swap32(mark) != BYTE_ORDER_MAGIC) {
      return Fail("section header without byte order mark", false);
    }
    // The mark is 0x1A2B3C4D; a big-endian file gives 0x4D3C2B1A here, so the section's later
    // values are swapped. This must be set before the length is read below.
    swapped_ = mark != BYTE_ORDER_MAGIC;
    inSection_ = true;
    // Interface ids hold within one section only, so the list starts afresh, and that counts as a
    // change too.
    interfaces_.clear();
    ++interfaceChanges_;
  } else if (!inSection_) {
    return Fail("not a pcapng file (no section header)", false);
  }
  type = section ? BLOCK_SECTION_HEADER : Read32(head);
  const std::uint32_t total = Read32(head + WORD);
  const std::size_t least = BLOCK_FRAME_BYTES + (section ? SHB_FIXED_BYTES : 0);
  // Checked before the body is allocated, so a damaged length can't ask for more than
  // MAX_BLOCK_BYTES. Totals of 8 (too small) and 30 (not a multiple of 4) both fail. A section
  // must also have room for its fixed fields, which TakeSectionHeader relies on.
  if (total < least || total % BLOCK_ALIGN != 0 || total > MAX_BLOCK_BYTES) {
    return Fail("block of impossible length " + std::to_string(total), false);
  }
  // The trailing length is read along with the body and cut off below: a total of 32 reads 24
  // bytes here and leaves 20.
  body.assign(total - sizeof head, 0);
  const std::size_t taken = section ? sizeof magic : 0;
  // The mark has already been taken from the stream, so it is put back in front to keep the fields
  // at their usual offsets.
  if (section) std::memcpy(body.data(), magic, sizeof magic);
  in_.read(reinterpret_cast<char*>(body.data() + taken),
           static_cast<std::streamsize>(body.size() - taken));
  if (static_cast<std::size_t>(in_.gcount()) < body.size() - taken) {
    return Fail("block cut short", true);
  }
  if (Read32(body.data() + body.size() - WORD) != total) {
    return Fail("block's two lengths differ", false);
  }
  body.resize(body.size() - WORD);
  offset_ += total;
  ++blocks_;
  return true;
}

bool PcapngReader::TakeSectionHeader(const std::vector<std::uint8_t>& body) {
  // The major version follows the byte order mark. The minor version is not checked.
  const std::uint16_t major = Read16(body.data() + sizeof(std::uint32_t));
  if (major != VERSION_MAJOR) return Fail("pcapng version " + std::to_string(major), false);
  return true;
}

void PcapngReader::TakeInterface(const std::vector<std::uint8_t>& body) {
  CaptureInterface interface;
  if (body.size() < IDB_FIXED_BYTES) {
    // A block too short to read still takes its place in the list, or the ids of later interfaces
    // would shift by one.
    interfaces_.push_back(interface);
    ++interfaceChanges_;
    return;
  }
  interface.linkType = Read16(body.data());
  for (std::size_t at = IDB_FIXED_BYTES; at + OPTION_HEADER_BYTES <= body.size();) {
    const std::uint16_t code = Read16(body.data() + at);
    const std::uint16_t length = Read16(body.data() + at + sizeof(std::uint16_t));
    at += OPTION_HEADER_BYTES;
    // The loop condition keeps at within the body, so the subtraction can't wrap. An option that
    // overruns ends the list, and what was read before it is kept.
    if (code == OPT_END || length > body.size() - at) break;
    const auto* value = reinterpret_cast<const char*>(body.data() + at);
    if (code == OPT_IF_NAME) interface.name.assign(value, length);
    if (code == OPT_IF_DESCRIPTION) interface.description.assign(value, length);
    if (code == OPT_IF_TSRESOL && length >= 1) interface.tsresol = body[at];
    // Steps over the value and its padding: a length of 5 advances by 8.
    at += (length + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN;
  }
  interfaces_.push_back(interface);
  ++interfaceChanges_;
}

bool PcapngReader::TakePacket(const std::vector<std::uint8_t>& body, CaptureRecord& record) {
  if (body.size() < EPB_FIXED_BYTES) return Fail("packet block too short", false);
  record.interfaceId = Read32(body.data());
  // Checked before the time is converted, because the interface's entry supplies the resolution.
  if (record.interfaceId >= interfaces_.size()) {
    return Fail("packet on interface " + std::to_string(record.interfaceId) + " never described",
                false);
  }
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(Read32(body.data() + EPB_TIME_HIGH)) << TIME_HIGH_SHIFT) |
      Read32(body.data() + EPB_TIME_LOW);
  record.timeUs = TimeToMicros(ticks, interfaces_[record.interfaceId].tsresol);
  const std::uint32_t captured = Read32(body.data() + EPB_CAPTURED);
  // Must precede the copy below, which trusts this length.
  if (captured > body.size() - EPB_FIXED_BYTES) return Fail("packet longer than its block", false);
  const auto* data = body.data() + EPB_FIXED_BYTES;
  record.bytes.assign(data, data + captured);
  // The caller may pass the same record again, so an earlier packet's direction must not linger.
  record.direction = Direction::kUnknown;
  std::size_t at = EPB_FIXED_BYTES + (captured + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN;
  while (at + OPTION_HEADER_BYTES <= body.size()) {
    const std::uint16_t code = Read16(body.data() + at);
    const std::uint16_t length = Read16(body.data() + at + sizeof(std::uint16_t));
    at += OPTION_HEADER_BYTES;
    if (code == OPT_END || length > body.size() - at) break;
    if (code == OPT_EPB_FLAGS && length >= sizeof(std::uint32_t)) {
      // The word holds other flags as well, so it is masked first; a value that is neither inbound
      // nor outbound leaves kUnknown.
      const std::uint32_t flags = Read32(body.data() + at) & EPB_DIRECTION_MASK;
      if (flags == EPB_INBOUND) record.direction = Direction::kInbound;
      if (flags == EPB_OUTBOUND) record.direction = Direction::kOutbound;
    }
    at += (length + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN;
  }
  return true;
}

bool PcapngReader::TakeSimplePacket(const std::vector<std::uint8_t>& body, CaptureRecord& record) {
  if (interfaces_.empty()) return Fail("simple packet without an interface", false);
  if (body.size() < SPB_FIXED_BYTES) return Fail("simple packet block too short", false);
  const std::uint32_t original = Read32(body.data());
  // This block stores just the original length, so the captured one is worked out: with 8 bytes of
  // room, an original of 5 gives 5 without padding, and one of 100 gives 8.
  const std::size_t captured = std::min<std::size_t>(original, body.size() - SPB_FIXED_BYTES);
  // A simple packet names no interface and carries no time or direction; it belongs to the
  // section's first interface.
  record.interfaceId = 0;
  record.timeUs = 0;
  record.direction = Direction::kUnknown;
  record.bytes.assign(body.data() + SPB_FIXED_BYTES, body.data() + SPB_FIXED_BYTES + captured);
  return true;
}

// Passes over blocks that hold no packet until one does. False means either the end or a failure,
// and the record may then be partly filled.
bool PcapngReader::Next(CaptureRecord& record) {
  std::vector<std::uint8_t> body;
  std::uint32_t type = 0;
  while (!stopped_ && ReadBlock(type, body)) {
    switch (type) {
      case BLOCK_SECTION_HEADER:
        if (!TakeSectionHeader(body)) return false;
        break;
      case BLOCK_INTERFACE:
        TakeInterface(body);
        break;
      case BLOCK_ENHANCED_PACKET:
        return TakePacket(body, record);
      case BLOCK_SIMPLE_PACKET:
        return TakeSimplePacket(body, record);
      default:
        break;  // statistics, name resolution, the obsolete packet block: not ours to read
    }
  }
  return false;
}

std::uint64_t TimeToMicros(std::uint64_t ticks, std::uint8_t tsresol) {
  const unsigned exponent = tsresol & TSRESOL_EXPONENT_MASK;
  if ((tsresol & TSRESOL_POWER_OF_TWO) != 0) {
    if (exponent > MAX_SHIFT) return 0;
    // ticks / 2^exponent seconds, in microseconds, without overflow for any exponent.
    const std::uint64_t seconds = ticks >> exponent;
    // The ticks below one whole second. With exponent 10, 1536 ticks are 1 second and 512 left
    // over, which is 500000 microseconds, so the result is 1500000.
    const std::uint64_t fraction = exponent == 0 ? 0 : ticks & ((std::uint64_t{1} << exponent) - 1);
    const auto part =
        static_cast<std::uint64_t>(static_cast<long double>(fraction) * MICROS_PER_SECOND /
                                   std::ldexp(1.0L, static_cast<int>(exponent)));
    return seconds * MICROS_PER_SECOND + part;
  }
  std::uint64_t value = ticks;
  // At most one of these loops runs. With exponent 9, 1234567890 ticks become 1234567, the
  // remainder dropped; with exponent 3, 5 ticks become 5000; with 6 the value passes unchanged.
  for (unsigned e = exponent; e > MICROS_EXPONENT; --e) value /= DECIMAL_BASE;
  for (unsigned e = exponent; e < MICROS_EXPONENT; ++e) value *= DECIMAL_BASE;
  return value;
}

}  // namespace t7::capture
