// link_static.cpp: t7::Link from the installed headers on the static library: a link opened
// on a channel that keeps what it is given writes the INIT frame, and the versions agree.
#include <cstdio>
#include <cstring>
#include <t7/link.hpp>
#include <vector>

int main() {
  std::vector<std::uint8_t> written;
  t7::Link link([&](const std::uint8_t* bytes, std::size_t length) {
    written.insert(written.end(), bytes, bytes + length);
    return 0;
  });
  const std::uint8_t record[16] = {};
  if (link.Open(record, sizeof record) != T7_OK || written.empty() || written.front() != 'Z') {
    std::fprintf(stderr, "link_static: no INIT frame written\n");
    return 1;
  }
  if (std::strcmp(t7_version(), T7_VERSION) != 0) {
    std::fprintf(stderr, "link_static: library %s, headers %s\n", t7_version(), T7_VERSION);
    return 1;
  }
  std::printf("%s\n", t7_version());
  return 0;
}
