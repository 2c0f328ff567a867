#include "dozi-tun/offload.hpp"

#include <algorithm>
#include <cstring>

namespace vonu_dozi_tun::offload {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kMaxIpPacket = 65535;
// Runs of this many connections may be open at once in one batch; more are
// rare, and closing the oldest only costs a smaller merge.
constexpr size_t kMaxOpenRuns = 8;

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::unexpected<IoError> invalid(const char* what) {
  return std::unexpected(IoError::custom(IoKind::InvalidData, what));
}

// Where the headers of a TCP packet lie, as read from the packet itself.
struct TcpLayout {
  unsigned version = 0;
  size_t ip_hl = 0;   // IP header length (TCP header starts here)
  size_t tcp_hl = 0;  // TCP header length
  size_t extent = 0;  // length of the IP packet as its header gives it
  size_t headers() const { return ip_hl + tcp_hl; }
  size_t payload() const { return extent - headers(); }
};

// The layout of a TCP-in-IP packet, or the reason it is not one. Reads only
// within `p`.
std::expected<TcpLayout, IoError> tcp_layout(std::span<const uint8_t> p) {
  if (p.empty()) return invalid("empty packet");
  TcpLayout l;
  l.version = p[0] >> 4;
  if (l.version == 4) {
    if (p.size() < kIpv4MinHeader) return invalid("packet shorter than its IPv4 header");
    l.ip_hl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (l.ip_hl < kIpv4MinHeader || l.ip_hl > p.size()) return invalid("bad IPv4 header length");
    if (p[9] != kProtoTcp) return invalid("not a TCP packet");
    if ((load16(&p[6]) & 0x3FFF) != 0) return invalid("fragmented TCP packet");
    l.extent = load16(&p[2]);
    if (l.extent > p.size() || l.extent < l.ip_hl) return invalid("bad IPv4 total length");
  } else if (l.version == 6) {
    if (p.size() < kIpv6Header) return invalid("packet shorter than its IPv6 header");
    if (p[6] != kProtoTcp) return invalid("not a TCP packet without IPv6 extension headers");
    l.ip_hl = kIpv6Header;
    l.extent = kIpv6Header + load16(&p[4]);
    if (l.extent > p.size()) return invalid("bad IPv6 payload length");
  } else {
    return invalid("not IPv4 or IPv6");
  }
  if (l.extent < l.ip_hl + kTcpMinHeader) return invalid("packet shorter than its TCP header");
  l.tcp_hl = static_cast<size_t>(p[l.ip_hl + 12] >> 4) * 4;
  if (l.tcp_hl < kTcpMinHeader || l.headers() > l.extent) return invalid("bad TCP header length");
  return l;
}

void set_ipv4_checksum(uint8_t* ip, size_t ip_hl) {
  store16(ip + 10, 0);
  store16(ip + 10, static_cast<uint16_t>(~fold(sum_words(std::span<const uint8_t>(ip, ip_hl)))));
}

// Sets the full TCP checksum of a packet laid out as `l`, `len` bytes long.
void set_tcp_checksum(std::span<uint8_t> packet, const TcpLayout& l) {
  uint8_t* tcp = packet.data() + l.ip_hl;
  store16(tcp + kTcpChecksumOffset, 0);
  const auto segment = std::span<const uint8_t>(packet).subspan(l.ip_hl, l.extent - l.ip_hl);
  const uint32_t sum = sum_words(segment, pseudo_header_sum(packet, kProtoTcp, static_cast<uint32_t>(segment.size())));
  store16(tcp + kTcpChecksumOffset, static_cast<uint16_t>(~fold(sum)));
}

}  // namespace

uint32_t sum_words(std::span<const uint8_t> bytes, uint32_t sum) {
  uint64_t acc = sum;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) acc += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) acc += static_cast<uint32_t>(bytes[i] << 8);
  while (acc >> 32) acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  // Kept below 2^32 so that callers may keep adding.
  acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint32_t>(acc);
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t pseudo_header_sum(std::span<const uint8_t> ip, uint8_t protocol, uint32_t upper_len) {
  uint32_t sum = protocol;
  sum += upper_len >> 16;
  sum += upper_len & 0xFFFF;
  if ((ip[0] >> 4) == 4) return sum_words(ip.subspan(12, 8), sum);
  return sum_words(ip.subspan(8, 32), sum);
}

std::expected<VirtioNetHdr, IoError> VirtioNetHdr::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSize) return invalid("truncated virtio-net header");
  VirtioNetHdr h;
  h.flags = bytes[0];
  h.gso_type = bytes[1];
  std::memcpy(&h.hdr_len, &bytes[2], 2);
  std::memcpy(&h.gso_size, &bytes[4], 2);
  std::memcpy(&h.csum_start, &bytes[6], 2);
  std::memcpy(&h.csum_offset, &bytes[8], 2);
  return h;
}

void VirtioNetHdr::serialise(std::span<uint8_t, kSize> out) const {
  out[0] = flags;
  out[1] = gso_type;
  std::memcpy(&out[2], &hdr_len, 2);
  std::memcpy(&out[4], &gso_size, 2);
  std::memcpy(&out[6], &csum_start, 2);
  std::memcpy(&out[8], &csum_offset, 2);
}

std::expected<void, IoError> split(const VirtioNetHdr& hdr, std::span<const uint8_t> packet, Segments& out) {
  out.clear();
  const uint8_t type = hdr.gso_type & static_cast<uint8_t>(~VirtioNetHdr::kGsoEcn);
  if (hdr.gso_type == VirtioNetHdr::kGsoNone) {
    if (packet.empty()) return invalid("empty packet");
    out.bytes_.assign(packet.begin(), packet.end());
    out.bounds_.emplace_back(0, packet.size());
    if (hdr.flags & VirtioNetHdr::kNeedsCsum) {
      const size_t at = static_cast<size_t>(hdr.csum_start) + hdr.csum_offset;
      if (at + 2 > packet.size()) {
        out.clear();
        return invalid("checksum offset beyond the packet");
      }
      // The field holds the pseudo-header sum; the sum from csum_start over
      // the rest, that field included, completes it.
      const uint16_t sum = static_cast<uint16_t>(~fold(sum_words(packet.subspan(hdr.csum_start))));
      // A UDP checksum of zero means "none", so it is sent as all ones.
      const bool udp = hdr.csum_offset == 6;
      store16(&out.bytes_[at], sum == 0 && udp ? 0xFFFF : sum);
    }
    return {};
  }
  if (type != VirtioNetHdr::kGsoTcpV4 && type != VirtioNetHdr::kGsoTcpV6) return invalid("unsupported gso type");
  if (hdr.gso_size == 0) return invalid("gso size 0");
  auto layout = tcp_layout(packet);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const TcpLayout l = *layout;
  if ((type == VirtioNetHdr::kGsoTcpV4) != (l.version == 4)) return invalid("gso type does not match the IP version");

  const size_t hl = l.headers();
  const size_t payload = l.payload();
  const size_t mss = hdr.gso_size;
  const size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  out.bytes_.resize(count * hl + payload);
  out.bounds_.reserve(count);

  const uint8_t* src = packet.data();
  const uint16_t id = load16(src + 4);
  const uint32_t seq = load32(src + l.ip_hl + 4);
  const uint8_t flags = src[l.ip_hl + 13];
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t off = i * mss;
    const size_t len = std::min(mss, payload - off);
    uint8_t* seg = out.bytes_.data() + at;
    std::memcpy(seg, src, hl);
    std::memcpy(seg + hl, src + hl + off, len);
    TcpLayout sl = l;
    sl.extent = hl + len;
    if (l.version == 4) {
      store16(seg + 2, static_cast<uint16_t>(sl.extent));
      store16(seg + 4, static_cast<uint16_t>(id + i));
      set_ipv4_checksum(seg, l.ip_hl);
    } else {
      store16(seg + 4, static_cast<uint16_t>(sl.extent - kIpv6Header));
    }
    uint8_t* tcp = seg + l.ip_hl;
    store32(tcp + 4, seq + static_cast<uint32_t>(off));
    uint8_t f = flags;
    if (i + 1 < count) f &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i > 0) f &= static_cast<uint8_t>(~kCwr);
    tcp[13] = f;
    set_tcp_checksum(std::span<uint8_t>(seg, sl.extent), sl);
    out.bounds_.emplace_back(at, sl.extent);
    at += sl.extent;
  }
  return {};
}

namespace {

// A TCP segment that may head or join a run: no IPv4 options or fragments,
// no IPv6 extension headers, no bytes past the IP length, data to carry, and
// flags ACK or ACK|PSH with nothing in the reserved bits.
bool mergeable(std::span<const uint8_t> p, const TcpLayout& l) {
  if (l.extent != p.size() || l.payload() == 0) return false;
  if (l.version == 4 && l.ip_hl != kIpv4MinHeader) return false;
  const uint8_t* tcp = p.data() + l.ip_hl;
  if ((tcp[12] & 0x0F) != 0) return false;
  return (tcp[13] & static_cast<uint8_t>(~kPsh)) == kAck;
}

// Same addresses and ports (both packets TCP of the same IP version).
bool same_flow(std::span<const uint8_t> a, const TcpLayout& la, std::span<const uint8_t> b, const TcpLayout& lb) {
  if (la.version != lb.version) return false;
  const size_t addr_at = la.version == 4 ? 12 : 8, addr_len = la.version == 4 ? 8 : 32;
  return std::memcmp(&a[addr_at], &b[addr_at], addr_len) == 0 && std::memcmp(&a[la.ip_hl], &b[lb.ip_hl], 4) == 0;
}

// Whether `c` (mergeable, of the head's flow) continues the run headed by `h`
// in everything but the sequence number, id and sizes.
bool same_headers(std::span<const uint8_t> h, std::span<const uint8_t> c, const TcpLayout& l, const TcpLayout& lc) {
  if (l.tcp_hl != lc.tcp_hl) return false;
  if (l.version == 4) {
    if (h[1] != c[1] || h[8] != c[8] || (h[6] & 0x40) != (c[6] & 0x40)) return false;  // TOS, TTL, DF
  } else {
    if (std::memcmp(&h[0], &c[0], 4) != 0 || h[7] != c[7]) return false;  // class, flow label, hop limit
  }
  const uint8_t* th = h.data() + l.ip_hl;
  const uint8_t* tc = c.data() + l.ip_hl;
  // ACK number, offset byte, window, urgent pointer, options.
  return std::memcmp(th + 8, tc + 8, 5) == 0 && std::memcmp(th + 14, tc + 14, 2) == 0 &&
         std::memcmp(th + 18, tc + 18, l.tcp_hl - 18) == 0;
}

}  // namespace

std::span<const Coalescer::Frame> Coalescer::coalesce(std::span<const std::span<const uint8_t>> packets) {
  frames_.clear();
  frame_of_.assign(packets.size(), 0);
  open_.clear();
  std::vector<size_t>& merged_len = offsets_;  // per frame while planning
  merged_len.clear();

  for (size_t i = 0; i < packets.size(); ++i) {
    const auto p = packets[i];
    const auto l = tcp_layout(p);
    const bool can_merge = l && mergeable(p, *l);
    bool joined = false;
    if (l) {
      // Only an open run of this packet's connection matters: it is extended
      // or, as the order within a connection must hold, closed.
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        const auto h = packets[it->head];
        const TcpLayout lh = *tcp_layout(h);
        if (!same_flow(h, lh, p, *l)) continue;
        Run& r = *it;
        const size_t payload = can_merge ? l->payload() : 0;
        joined = can_merge && same_headers(h, p, lh, *l) && load32(&p[l->ip_hl + 4]) == r.next_seq &&
                 (l->version != 4 || load16(&p[4]) == r.next_id) && payload <= r.gso_size &&
                 r.ip_len + payload <= kMaxIpPacket;
        if (joined) {
          Frame& f = frames_[r.frame];
          ++f.segments;
          frame_of_[i] = r.frame;
          r.next_seq += static_cast<uint32_t>(payload);
          ++r.next_id;
          r.ip_len += payload;
          merged_len[r.frame] = r.ip_len;
          const bool ends = payload < r.gso_size || (p[l->ip_hl + 13] & kPsh) != 0;
          if (!ends) break;
        }
        open_.erase(it);
        break;
      }
    }
    if (joined) continue;

    frame_of_[i] = frames_.size();
    frames_.push_back(Frame{.hdr = VirtioNetHdr{}, .packet = p, .segments = 1});
    merged_len.push_back(0);
    // A segment with PSH carries the end of what was written: nothing follows.
    if (can_merge && (p[l->ip_hl + 13] & kPsh) == 0) {
      if (open_.size() == kMaxOpenRuns) open_.erase(open_.begin());
      open_.push_back(Run{.frame = frames_.size() - 1,
                          .head = i,
                          .next_seq = load32(&p[l->ip_hl + 4]) + static_cast<uint32_t>(l->payload()),
                          .next_id = static_cast<uint16_t>(l->version == 4 ? load16(&p[4]) + 1 : 0),
                          .gso_size = l->payload(),
                          .ip_len = p.size()});
      merged_len.back() = p.size();
    }
  }

  // Lay the merged packets out in one buffer: headers of the first segment,
  // then every segment's data in order.
  size_t total = 0;
  for (size_t f = 0; f < frames_.size(); ++f) {
    const size_t len = frames_[f].segments > 1 ? merged_len[f] : 0;
    merged_len[f] = total;  // from here on: where frame f starts
    total += len;
  }
  buf_.resize(total);
  std::vector<size_t>& cursor = cursor_;
  cursor.assign(merged_len.begin(), merged_len.end());
  for (size_t i = 0; i < packets.size(); ++i) {
    const size_t f = frame_of_[i];
    if (frames_[f].segments == 1) continue;
    const auto p = packets[i];
    const TcpLayout l = *tcp_layout(p);
    if (cursor[f] == merged_len[f]) {
      std::memcpy(&buf_[cursor[f]], p.data(), l.headers());
      cursor[f] += l.headers();
    }
    std::memcpy(&buf_[cursor[f]], p.data() + l.headers(), l.payload());
    cursor[f] += l.payload();
    // The last segment's PSH is the merged packet's.
    buf_[merged_len[f] + l.ip_hl + 13] |= p[l.ip_hl + 13] & kPsh;
  }
  for (size_t f = 0; f < frames_.size(); ++f) {
    Frame& fr = frames_[f];
    if (fr.segments == 1) continue;
    const auto first = fr.packet;
    TcpLayout l = *tcp_layout(first);
    const auto merged = std::span<uint8_t>(buf_).subspan(merged_len[f], cursor[f] - merged_len[f]);
    const size_t gso_size = l.payload();
    l.extent = merged.size();
    if (l.version == 4) {
      store16(&merged[2], static_cast<uint16_t>(merged.size()));
      set_ipv4_checksum(merged.data(), l.ip_hl);
    } else {
      store16(&merged[4], static_cast<uint16_t>(merged.size() - kIpv6Header));
    }
    // The checksum field carries the pseudo-header sum; the kernel completes
    // it (or, receiving it, trusts the data as checksummed end to end).
    const uint32_t tcp_len = static_cast<uint32_t>(merged.size() - l.ip_hl);
    store16(&merged[l.ip_hl + kTcpChecksumOffset], fold(pseudo_header_sum(merged, kProtoTcp, tcp_len)));
    fr.packet = merged;
    fr.hdr = VirtioNetHdr{.flags = VirtioNetHdr::kNeedsCsum,
                          .gso_type = l.version == 4 ? VirtioNetHdr::kGsoTcpV4 : VirtioNetHdr::kGsoTcpV6,
                          .hdr_len = static_cast<uint16_t>(l.headers()),
                          .gso_size = static_cast<uint16_t>(gso_size),
                          .csum_start = static_cast<uint16_t>(l.ip_hl),
                          .csum_offset = static_cast<uint16_t>(kTcpChecksumOffset)};
  }
  return frames_;
}

}  // namespace vonu_dozi_tun::offload
