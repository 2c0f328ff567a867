// libFuzzer target for the TUN offload code: the packets a peer sends end up
// in the write-side merger, and the read side cuts whatever header and bytes
// the kernel hands over. Arbitrary input must never be read out of bounds,
// the merger must account for every packet it is given, and each merged
// frame must cut back into as many segments, of the same lengths, as it
// carries.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dozi-tun/offload.hpp"

namespace {

using namespace vonu_dozi_tun::offload;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  // Read side: the first ten bytes as a header, the rest as the packet.
  if (auto hdr = VirtioNetHdr::parse(in); hdr) {
    Segments segments;
    (void)split(*hdr, in.subspan(VirtioNetHdr::kSize), segments);
  }

  // Write side: the input cut into packets, each led by a two-byte length.
  std::vector<std::span<const uint8_t>> packets;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t len = std::min<size_t>((size_t{data[at]} << 8 | data[at + 1]) % 1601, size - at - 2);
    packets.push_back(in.subspan(at + 2, len));
    at += 2 + len;
  }
  Coalescer coalescer;
  const auto frames = coalescer.coalesce(packets);
  size_t carried = 0;
  for (const auto& f : frames) {
    carried += f.segments;
    if (f.segments > 1) {
      Segments back;
      check(split(f.hdr, f.packet, back).has_value());
      check(back.size() == f.segments);
    }
  }
  check(carried == packets.size());
  for (size_t i = 0; i < packets.size(); ++i) check(coalescer.frame_of(i) < frames.size());

  // The lengths of a merged frame's segments are those of the packets in it.
  std::vector<std::vector<size_t>> lengths(frames.size());
  for (size_t i = 0; i < packets.size(); ++i) lengths[coalescer.frame_of(i)].push_back(packets[i].size());
  for (size_t k = 0; k < frames.size(); ++k) {
    if (frames[k].segments < 2) continue;
    Segments back;
    (void)split(frames[k].hdr, frames[k].packet, back);
    for (size_t j = 0; j < back.size(); ++j) check(back[j].size() == lengths[k][j]);
  }
  return 0;
}
