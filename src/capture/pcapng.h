// pcapng.h: writing and reading pcapng captures: one section, interfaces of the t7 link type,
// and one enhanced packet block per record with its direction in epb_flags.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

#include "capture/capture_constants.h"

namespace t7::capture {

// CaptureRecord: one record: when, on which interface, which way, and its bytes.
struct CaptureRecord {
  std::uint32_t interfaceId = 0;
  std::uint64_t timeUs = 0;  // microseconds since 1970 (or since the start of a simulated run)
  Direction direction = Direction::kUnknown;
  std::vector<std::uint8_t> bytes;
};

struct CaptureInterface {
  std::uint16_t linkType = 0;
  std::string name;
  std::string description;
  std::uint8_t tsresol = TSRESOL_MICROSECONDS;
};

// PcapngWriter: writes the section header on Open and each block whole, flushed at once, so the
// file can be read while it grows and a file cut short loses at most the block being written.
class PcapngWriter {
 public:
  PcapngWriter() = default;
  ~PcapngWriter();
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;

  // Open: creates (or empties) path. False with a one-line reason in *error.
  bool Open(const std::string& path, const std::string& application, std::string* error);
  // AddInterface: an interface of the t7 link type; its id for Write.
  std::uint32_t AddInterface(const std::string& name, const std::string& description);
  // Write: one record. False once a write has failed (the disk is full); nothing more is written.
  bool Write(std::uint32_t interfaceId, std::uint64_t timeUs, Direction direction,
             const std::uint8_t* bytes, std::size_t count);
  bool Failed() const { return failed_; }
  // Problem: once Failed, why ("cannot write capture PATH: No space left on device").
  const std::string& Problem() const { return problem_; }

 private:
  void Emit(std::uint32_t type, const std::vector<std::uint8_t>& body);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::uint32_t interfaces_ = 0;
  bool failed_ = false;
  std::string problem_;
};

// PcapngReader: reads the records of every section, in either byte order. Blocks of other types
// are skipped. Next stops at the end of the input or at the first block that is cut short or
// malformed; problem() then says which (empty at a clean end).
class PcapngReader {
 public:
  explicit PcapngReader(std::istream& in) : in_(in) {}

  bool Next(CaptureRecord& record);
  const std::string& problem() const { return problem_; }
  // truncated: the input ended inside a block (a capture still being written, or cut short).
  bool truncated() const { return truncated_; }
  const std::vector<CaptureInterface>& interfaces() const { return interfaces_; }
  // Changes: counts every change of interfaces(), so a reader of it copies only after one.
  std::uint64_t interfaceChanges() const { return interfaceChanges_; }
  // Blocks read whole so far.
  std::uint64_t blocks() const { return blocks_; }

 private:
  bool ReadBlock(std::uint32_t& type, std::vector<std::uint8_t>& body);
  bool Fail(const std::string& why, bool truncated);
  bool TakeSectionHeader(const std::vector<std::uint8_t>& body);
  void TakeInterface(const std::vector<std::uint8_t>& body);
  bool TakePacket(const std::vector<std::uint8_t>& body, CaptureRecord& record);
  bool TakeSimplePacket(const std::vector<std::uint8_t>& body, CaptureRecord& record);
  std::uint16_t Read16(const std::uint8_t* at) const;
  std::uint32_t Read32(const std::uint8_t* at) const;

  std::istream& in_;
  bool swapped_ = false;  // the section is in the other byte order
  bool inSection_ = false;
  std::vector<CaptureInterface> interfaces_;
  std::uint64_t interfaceChanges_ = 0;
  std::string problem_;
  bool truncated_ = false;
  bool stopped_ = false;
  std::uint64_t blocks_ = 0;
  std::uint64_t offset_ = 0;
};

// TimeToMicros: a timestamp in units of an interface's if_tsresol, as microseconds.
std::uint64_t TimeToMicros(std::uint64_t ticks, std::uint8_t tsresol);

}  // namespace t7::capture
