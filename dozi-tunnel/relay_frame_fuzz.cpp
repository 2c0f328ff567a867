// libFuzzer target for the relay connection's frame reader. The input is cut
// into reads of sizes taken from its own bytes and fed through space() and
// commit(); the frames taken must be exactly those a plain reading of the
// same bytes gives (2-byte big-endian length, then the body), in order,
// however the bytes were split.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dozi-tunnel/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the read sizes; the rest is the stream.
  uint32_t seed = data[0];
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;

  std::vector<std::vector<uint8_t>> expected;
  for (size_t at = 0; len - at >= 2;) {
    const size_t body = (size_t{stream[at]} << 8) | stream[at + 1];
    if (len - at - 2 < body) break;
    expected.emplace_back(stream + at + 2, stream + at + 2 + body);
    at += 2 + body;
  }

  vonu_dozi_tunnel::FrameReader reader(seed % 7 == 0 ? 16 : 4096);
  size_t fed = 0;
  size_t taken = 0;
  while (true) {
    while (auto frame = reader.take()) {
      if (taken >= expected.size()) std::abort();
      if (frame->size() != expected[taken].size() ||
          (frame->size() && std::memcmp(frame->data(), expected[taken].data(), frame->size()) != 0)) {
        std::abort();
      }
      ++taken;
    }
    if (fed == len) break;
    auto room = reader.space();
    if (room.empty()) std::abort();
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 3000;
    n = std::min({n, room.size(), len - fed});
    std::memcpy(room.data(), stream + fed, n);
    reader.commit(n);
    fed += n;
  }
  if (taken != expected.size()) std::abort();
  return 0;
}
