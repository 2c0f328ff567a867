// Cutting TSO super-packets and merging TCP runs, checked against packets
// built here and a checksum verifier of the tests' own (a plain RFC 1071 sum
// over an explicitly built pseudo-header).
#include "dozi-tun/offload.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace vonu_dozi_tun::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// These are the bits of TCP header byte 13, defined again here so that packets are built without
// the implementation's own constants.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kCwr = 0x80;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }
// Takes a uint32_t so that callers can pass sums and lengths directly; only the low 16 bits are
// written.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// The plain ones'-complement sum, folded.
uint16_t ones_sum(const Bytes& b) {
  uint64_t s = 0;
  // An odd trailing byte counts as the high byte of a word whose low byte is zero. The 64-bit sum
  // leaves ample room before folding.
  for (size_t i = 0; i < b.size(); i += 2) s += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// Treats any version other than 4 as IPv6 without extension headers, which holds for every packet
// these tests build.
size_t ip_header_len(const Bytes& p) { return (p[0] >> 4) == 4 ? (p[0] & 0x0F) * 4u : 40u; }

// Pseudo-header followed by the upper-layer bytes, as RFC 793 / 8200 lay it out.
Bytes with_pseudo_header(const Bytes& p, uint8_t proto) {
  const size_t hl = ip_header_len(p);
  Bytes out;
  if ((p[0] >> 4) == 4) {
    out.assign(p.begin() + 12, p.begin() + 20);
    // IPv4 pseudo-header: the 8 address bytes, a zero byte, the protocol, then a 16-bit
    // upper-layer length taken from the packet's actual size.
    out.insert(out.end(), {0, proto, static_cast<uint8_t>((p.size() - hl) >> 8), static_cast<uint8_t>(p.size() - hl)});
  } else {
    out.assign(p.begin() + 8, p.begin() + 40);
    const uint32_t len = static_cast<uint32_t>(p.size() - hl);
    // IPv6 pseudo-header after the 32 address bytes: a 32-bit length, three zero bytes, then the
    // protocol.
    out.insert(out.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, proto});
  }
  // Appending the upper-layer bytes lets one sum cover the pseudo-header and the segment together.
  out.insert(out.end(), p.begin() + static_cast<long>(hl), p.end());
  return out;
}

// When the checksum field is correct it holds the complement of everything else, so the whole
// folds to 0xFFFF.
bool upper_checksum_ok(const Bytes& p, uint8_t proto) { return ones_sum(with_pseudo_header(p, proto)) == 0xFFFF; }
// Sums a 20-byte header only; every packet checked with it here has no IPv4 options.
bool ipv4_checksum_ok(const Bytes& p) { return ones_sum(Bytes(p.begin(), p.begin() + 20)) == 0xFFFF; }

// One TCP segment, described field by field; payload byte k of a segment
// starting at sequence number s is a function of s + k, so that contiguous
// segments form one stream.
struct Tcp {
  int version = 4;
  uint32_t seq = 0x10000000;
  uint32_t ack = 5000;
  uint8_t flags = kAck;
  uint16_t window = 512;
  uint16_t id = 100;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  // DF is on by default, so the coalescing cases show that IPv4 ids must be consecutive even with
  // DF set.
  bool df = true;
  uint16_t sport = 40000;
  uint16_t dport = 5201;
  uint32_t tsval = 1;  // timestamp option value
  uint32_t flow = 0;   // IPv6 flow label
  bool ip_options = false;
  // With the 20- or 40-byte IP header and the 32-byte TCP header, a default IPv4 segment is 1052
  // bytes.
  size_t payload = 1000;
};

// Payload bytes depend only on the absolute sequence number, so cut or merged payloads can be
// compared byte for byte. For example, position 2 gives (2*7)^0 = 14.
uint8_t stream_byte(uint32_t at) { return static_cast<uint8_t>((at * 7) ^ (at >> 8)); }

Bytes build(const Tcp& t) {
  // IPv4 options add one 4-byte word, and the coalescer refuses to merge a packet with a 24-byte
  // header.
  const size_t ip_hl = t.version == 4 ? (t.ip_options ? 24 : 20) : 40;
  // Every segment carries NOP, NOP and a 10-byte timestamp option, so a change in tsval appears as
  // a difference in option bytes.
  const size_t tcp_hl = 32;  // with NOP NOP timestamps
  Bytes p(ip_hl + tcp_hl + t.payload, 0);
  if (t.version == 4) {
    // Version 4 goes in the high nibble and the header length in 32-bit words in the low nibble:
    // 0x45, or 0x46 with options.
    p[0] = static_cast<uint8_t>(0x40 | ip_hl / 4);
    p[1] = t.tos;
    put16(&p[2], static_cast<uint32_t>(p.size()));
    put16(&p[4], t.id);
    p[6] = t.df ? 0x40 : 0;
    p[8] = t.ttl;
    p[9] = 6;
    const uint8_t src[] = {100, 64, 0, 1}, dst[] = {100, 64, 0, 2};
    std::copy(src, src + 4, &p[12]);
    std::copy(dst, dst + 4, &p[16]);
    // The bytes after the NOP stay zero, which pads the option word.
    if (t.ip_options) p[20] = 1;  // NOP option, padded with EOLs
    // The header checksum is set after every other IPv4 field, summed over ip_hl bytes while the
    // field is still zero.
    put16(&p[10], static_cast<uint16_t>(~ones_sum(Bytes(p.begin(), p.begin() + static_cast<long>(ip_hl)))));
  } else {
    // First IPv6 word: version 6, tos as the 8-bit traffic class, and the 20-bit flow label.
    put32(&p[0], 0x60000000u | t.tos << 20 | (t.flow & 0xFFFFF));
    put16(&p[4], static_cast<uint32_t>(p.size() - 40));
    p[6] = 6;
    p[7] = t.ttl;
    // Source fd00::1 and destination fd00::2: only the first and last byte of each address is
    // non-zero.
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  }
  uint8_t* tcp = &p[ip_hl];
  put16(tcp, t.sport);
  put16(tcp + 2, t.dport);
  put32(tcp + 4, t.seq);
  put32(tcp + 8, t.ack);
  tcp[12] = static_cast<uint8_t>(tcp_hl / 4) << 4;
  tcp[13] = t.flags;
  put16(tcp + 14, t.window);
  // NOP, NOP, then kind 8 with length 10, the timestamp option; its value and echo fill bytes 24
  // to 31.
  const uint8_t opts[] = {1, 1, 8, 10};
  std::copy(opts, opts + 4, tcp + 20);
  put32(tcp + 24, t.tsval);
  put32(tcp + 28, 77);
  for (size_t k = 0; k < t.payload; ++k) p[ip_hl + tcp_hl + k] = stream_byte(t.seq + static_cast<uint32_t>(k));
  // The TCP checksum comes last so that it covers the options and the payload; the field is still
  // zero while summing.
  put16(tcp + 16, static_cast<uint16_t>(~ones_sum(with_pseudo_header(p, 6))));
  return p;
}

// `n` segments of `size` bytes following on from `t`.
std::vector<Tcp> stream(Tcp t, size_t n) {
  std::vector<Tcp> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(t);
    // Each following segment starts where the previous payload ended and takes the next IPv4 id:
    // the exact continuation the coalescer looks for.
    t.seq += static_cast<uint32_t>(t.payload);
    ++t.id;
  }
  return out;
}

Bytes to_bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A refusal is recorded as a test failure, and the empty result then makes later comparisons fail
// too.
std::vector<Bytes> split_all(const VirtioNetHdr& hdr, const Bytes& packet) {
  Segments segs;
  auto r = split(hdr, packet, segs);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  std::vector<Bytes> out;
  for (size_t i = 0; i < segs.size(); ++i) out.push_back(to_bytes(segs[i]));
  return out;
}

TEST(VirtioNetHdr, ReadsAndWritesTheTenBytesInHostOrder) {
  const VirtioNetHdr h{.flags = 1, .gso_type = 4, .hdr_len = 0x0102, .gso_size = 1380, .csum_start = 40, .csum_offset = 16};
  std::array<uint8_t, VirtioNetHdr::kSize> raw{};
  h.serialise(raw);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[1], 4);
  uint16_t gso;
  // Read back with memcpy, so in host order, which the device uses by default.
  std::memcpy(&gso, &raw[4], 2);
  EXPECT_EQ(gso, 1380);
  EXPECT_EQ(VirtioNetHdr::parse(raw), h);
  // Nine bytes is one short of kSize and must be refused as InvalidData.
  auto short_hdr = VirtioNetHdr::parse(std::span<const uint8_t>(raw).first(9));
  ASSERT_FALSE(short_hdr.has_value());
  EXPECT_EQ(short_hdr.error().kind, IoKind::InvalidData);
}

// A super-packet as the kernel's TSO hands it over: full lengths, the
// pseudo-header sum in the TCP checksum, FIN|PSH|CWR set on the whole.
class SplitTso : public ::testing::TestWithParam<int> {};

TEST_P(SplitTso, CutsIntoSegmentsWithEveryFieldRewritten) {
  const int version = GetParam();
  // Sequence 0xFFFFFC00 and id 0xFFFE make both fields wrap between segments. With 3500 payload
  // bytes and gso_size 1000, the segments carry 1000, 1000, 1000 and 500.
  Tcp t{.version = version, .seq = 0xFFFFFC00, .flags = kAck | kPsh | kFin | kCwr, .id = 0xFFFE, .payload = 3500};
  Bytes super = build(t);
  const size_t ip_hl = ip_header_len(super), hl = ip_hl + 32;
  // Junk in the checksum field shows that split computes each segment's checksum from scratch.
  put16(&super[ip_hl + 16], 0xBEEF);  // whatever the field holds is replaced
  // kGsoEcn is added to the type to check that the bit is masked off before the type is matched.
  const VirtioNetHdr hdr{.flags = VirtioNetHdr::kNeedsCsum,
                         .gso_type = static_cast<uint8_t>((version == 4 ? VirtioNetHdr::kGsoTcpV4 : VirtioNetHdr::kGsoTcpV6) |
                                                         VirtioNetHdr::kGsoEcn),
                         .hdr_len = 0,  // a hint only
                         .gso_size = 1000,
                         .csum_start = static_cast<uint16_t>(ip_hl),
                         .csum_offset = 16};
  const auto segs = split_all(hdr, super);
  ASSERT_EQ(segs.size(), 4u);
  const size_t sizes[] = {1000, 1000, 1000, 500};
  for (size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const Bytes& s = segs[i];
    ASSERT_EQ(s.size(), hl + sizes[i]);
    if (version == 4) {
      EXPECT_EQ(be16(&s[2]), s.size());
      EXPECT_EQ(be16(&s[4]), static_cast<uint16_t>(0xFFFE + i));  // wraps past 0xFFFF
      EXPECT_TRUE(ipv4_checksum_ok(s));
    } else {
      EXPECT_EQ(be16(&s[4]), s.size() - 40);
    }
    const long addrs = version == 4 ? 12 : 8;
    EXPECT_TRUE(std::equal(s.begin() + addrs, s.begin() + static_cast<long>(ip_hl), super.begin() + addrs));
    const uint8_t* tcp = &s[ip_hl];
    EXPECT_EQ(be32(tcp + 4), static_cast<uint32_t>(0xFFFFFC00 + 1000 * i));  // wraps too
    const bool last = i == 3, first = i == 0;
    // ACK is on every segment, CWR only on the first, FIN and PSH only on the last.
    EXPECT_EQ(tcp[13], kAck | (last ? kPsh | kFin : 0) | (first ? kCwr : 0));
    EXPECT_TRUE(std::equal(tcp + 20, tcp + 32, &super[ip_hl + 20]));  // options copied
    // Segment i carries the super-packet's payload from offset 1000 * i.
    EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(hl), s.end(), super.begin() + static_cast<long>(hl + 1000 * i)));
    EXPECT_TRUE(upper_checksum_ok(s, 6));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SplitTso, ::testing::Values(4, 6),
                         [](const auto& info) { return "IPv" + std::to_string(info.param); });

TEST(Split, PacketWithoutGsoIsPassedWholeWithItsChecksumCompleted) {
  // TCP over IPv4 and UDP over IPv6, each with only the pseudo-header sum in
  // its checksum field, as the kernel leaves it for checksum offload.
  Bytes tcp = build(Tcp{.payload = 333});
  {
    Bytes pseudo = with_pseudo_header(tcp, 6);
    pseudo.resize(12);  // the pseudo-header alone
    // Puts the IPv4 pseudo-header sum alone, not complemented, into the TCP checksum at 20 + 16,
    // as checksum offload leaves it.
    put16(&tcp[36], ones_sum(pseudo));
  }
  Bytes udp(40 + 8 + 21, 0);
  put32(&udp[0], 0x60000000);
  put16(&udp[4], 8 + 21);
  udp[6] = 17;
  udp[7] = 64;
  udp[23] = 1;
  udp[39] = 2;
  put16(&udp[40], 5353);
  put16(&udp[42], 53);
  put16(&udp[44], 8 + 21);
  for (size_t k = 48; k < udp.size(); ++k) udp[k] = static_cast<uint8_t>(k);
  {
    Bytes pseudo = with_pseudo_header(udp, 17);
    // The IPv6 pseudo-header is 40 bytes; its sum goes into the UDP checksum at 40 + 6.
    pseudo.resize(40);
    put16(&udp[46], ones_sum(pseudo));
  }
  const struct {
    Bytes packet;
    uint8_t proto;
    uint16_t start, offset;
  } cases[] = {{tcp, 6, 20, 16}, {udp, 17, 40, 6}};
  for (const auto& c : cases) {
    // Checks that the packets do not verify beforehand, so a pass afterwards shows split completed
    // the checksum.
    ASSERT_FALSE(upper_checksum_ok(c.packet, c.proto));
    const auto out = split_all(VirtioNetHdr{.flags = VirtioNetHdr::kNeedsCsum, .csum_start = c.start, .csum_offset = c.offset},
                               c.packet);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(upper_checksum_ok(out[0], c.proto)) << int(c.proto);
    Bytes expected = c.packet;
    std::copy(out[0].begin() + c.start + c.offset, out[0].begin() + c.start + c.offset + 2,
              expected.begin() + c.start + c.offset);
    EXPECT_EQ(out[0], expected);  // nothing else touched
  }
  // Without the flag the packet is taken as it is.
  EXPECT_EQ(split_all(VirtioNetHdr{}, udp), std::vector<Bytes>{udp});
}

TEST(Split, MalformedInputIsRefusedAsInvalidData) {
  const Bytes v4 = build(Tcp{.payload = 100});
  const Bytes v6 = build(Tcp{.version = 6, .payload = 100});
  // A non-zero gso_size lets these cases get past that check and reach the layout checks.
  const VirtioNetHdr tso4{.gso_type = VirtioNetHdr::kGsoTcpV4, .gso_size = 40};
  const VirtioNetHdr tso6{.gso_type = VirtioNetHdr::kGsoTcpV6, .gso_size = 40};
  // Takes the packet by value, so each case edits its own copy.
  auto edit = [](Bytes p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  // Each case breaks one check. For example, 0x10 in byte 2 makes the IPv4 total length at least
  // 4096, more than the 152-byte packet. In the last case, 140 + 11 + 2 = 153 bytes would be
  // needed.
  const struct {
    const char* name;
    VirtioNetHdr hdr;
    Bytes packet;
  } cases[] = {
      {"empty", VirtioNetHdr{}, {}},
      {"gso size 0", VirtioNetHdr{.gso_type = VirtioNetHdr::kGsoTcpV4}, v4},
      {"UDP gso type", VirtioNetHdr{.gso_type = 3, .gso_size = 40}, v4},
      {"unknown gso type", VirtioNetHdr{.gso_type = 9, .gso_size = 40}, v4},
      {"TCPV4 on IPv6", tso4, v6},
      {"TCPV6 on IPv4", tso6, v4},
      {"IPv4 header under 20", tso4, edit(v4, 0, 0x44)},
      {"IPv4 header past the end", tso4, edit(Bytes(v4.begin(), v4.begin() + 30), 0, 0x4F)},
      {"IPv4 total length past the end", tso4, edit(v4, 2, 0x10)},
      {"IPv4 shorter than 20", tso4, Bytes(v4.begin(), v4.begin() + 19)},
      {"not TCP", tso4, edit(v4, 9, 17)},
      {"IPv4 fragment", tso4, edit(v4, 6, 0x20)},
      {"TCP offset under 5", tso4, edit(v4, 32, 0x40)},
      {"TCP header past the end", tso4, edit(Bytes(v4.begin(), v4.begin() + 50), 3, 50)},
      {"IPv6 extension header", tso6, edit(v6, 6, 0)},
      {"IPv6 payload length past the end", tso6, edit(v6, 4, 0x10)},
      {"IPv6 shorter than 40", tso6, Bytes(v6.begin(), v6.begin() + 39)},
      {"version 5", tso4, edit(v4, 0, 0x55)},
      {"checksum place past the end", VirtioNetHdr{.flags = VirtioNetHdr::kNeedsCsum, .csum_start = 140, .csum_offset = 11},
       v4},  // 152 bytes
  };
  for (const auto& c : cases) {
    Segments out;
    (void)split(VirtioNetHdr{}, v4, out);  // left over from before: must be gone
    auto r = split(c.hdr, c.packet, out);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, IoKind::InvalidData) << c.name;
    // A refusal must carry a message as well as its kind.
    EXPECT_FALSE(r.error().display().empty()) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// What merges and what breaks a run: each case is a batch and the number of
// input packets each frame carries, in frame order.
TEST(Coalescer, MergesOnlyExactContinuationsOfOneConnection) {
  using Batch = std::vector<Tcp>;
  // Cases start from default segments: one IPv4 connection, 1000-byte payloads, ACK only, ids
  // counting from 100.
  const Tcp base{};
  // Copies the batch, edits segment i and returns the copy, so every case starts from an untouched
  // s4.
  auto modify = [](Batch b, size_t i, auto&& f) {
    f(b[i]);
    return b;
  };
  Bytes udp = build(Tcp{.payload = 50});
  // Protocol 17 makes the packet fail the TCP layout, so it goes alone and neither joins nor
  // closes a run.
  udp[9] = 17;
  const Batch s4 = stream(base, 4);
  // Expected counts follow the planning rules. With a sequence gap at segment 2, segments 0 and 1
  // merge, and segment 2 closes that run and heads its own. Segment 3 then misses the sequence
  // number that run expects, which gives {2, 1, 1}.
  const struct {
    const char* name;
    Batch batch;
    std::vector<size_t> frames;
    // When set, the UDP packet is inserted at index 1, between the first two TCP packets.
    bool with_udp_at_1 = false;
  } cases[] = {
      {"four full segments", s4, {4}},
      {"IPv6 segments", stream(Tcp{.version = 6}, 3), {3}},
      {"smaller last segment", modify(s4, 3, [](Tcp& t) { t.payload = 10; }), {4}},
      {"smaller segment ends the run", modify(stream(base, 3), 1, [](Tcp& t) { t.payload = 999; }), {2, 1}},
      {"PSH on the last", modify(s4, 3, [](Tcp& t) { t.flags |= kPsh; }), {4}},
      {"PSH ends the run", modify(s4, 1, [](Tcp& t) { t.flags |= kPsh; }), {2, 2}},
      {"PSH on the first", modify(s4, 0, [](Tcp& t) { t.flags |= kPsh; }), {1, 3}},
      {"sequence gap", modify(s4, 2, [](Tcp& t) { t.seq += 1; }), {2, 1, 1}},
      {"IPv4 ids not consecutive (DF set)", modify(s4, 2, [](Tcp& t) { t.id += 5; }), {2, 1, 1}},
      {"TTL differs", modify(s4, 2, [](Tcp& t) { t.ttl = 63; }), {2, 1, 1}},
      {"TOS differs", modify(s4, 2, [](Tcp& t) { t.tos = 2; }), {2, 1, 1}},
      {"DF differs", modify(s4, 2, [](Tcp& t) { t.df = false; }), {2, 1, 1}},
      {"ACK number differs", modify(s4, 2, [](Tcp& t) { t.ack += 1; }), {2, 1, 1}},
      {"window differs", modify(s4, 2, [](Tcp& t) { t.window = 1; }), {2, 1, 1}},
      {"timestamp differs", modify(s4, 2, [](Tcp& t) { t.tsval = 2; }), {2, 1, 1}},
      {"IPv6 flow label differs", modify(stream(Tcp{.version = 6}, 3), 1, [](Tcp& t) { t.flow = 9; }), {1, 1, 1}},
      {"IPv4 options", modify(s4, 0, [](Tcp& t) { t.ip_options = true; }), {1, 3}},
      {"SYN", modify(s4, 1, [](Tcp& t) { t.flags = kSyn | kAck; }), {1, 1, 2}},
      {"FIN", modify(s4, 3, [](Tcp& t) { t.flags |= kFin; }), {3, 1}},
      {"RST", modify(s4, 1, [](Tcp& t) { t.flags = kRst | kAck; }), {1, 1, 2}},
      {"URG", modify(s4, 1, [](Tcp& t) { t.flags |= kUrg; }), {1, 1, 2}},
      {"CWR", modify(s4, 1, [](Tcp& t) { t.flags |= kCwr; }), {1, 1, 2}},
      // A pure ACK of the connection between its segments keeps its place.
      {"pure ACK between", {base, Tcp{.seq = base.seq + 1000, .id = 101, .payload = 0}, Tcp{.seq = base.seq + 1000, .id = 102}},
       {1, 1, 1}},
      {"other connections interleaved",
       {base, Tcp{.sport = 1}, Tcp{.seq = base.seq + 1000, .id = 101}, Tcp{.seq = base.seq + 1000, .id = 101, .sport = 1}},
       {2, 2}},
      {"UDP between", stream(base, 2), {2, 1}, true},
  };
  // One Coalescer serves every case, so each call must plan afresh despite the reused buffers.
  Coalescer c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Bytes> bytes;
    for (const auto& t : tc.batch) bytes.push_back(build(t));
    if (tc.with_udp_at_1) bytes.insert(bytes.begin() + 1, udp);
    std::vector<std::span<const uint8_t>> spans(bytes.begin(), bytes.end());
    const auto frames = c.coalesce(spans);
    std::vector<size_t> counts;
    for (const auto& f : frames) counts.push_back(f.segments);
    EXPECT_EQ(counts, tc.frames);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const auto& f = frames[c.frame_of(i)];
      if (f.segments == 1) {
        // Alone: the packet itself, behind an empty header.
        EXPECT_EQ(f.hdr, VirtioNetHdr{});
        // A lone packet is passed as the caller's own bytes, not as a copy in the coalescer's
        // buffer.
        EXPECT_EQ(f.packet.data(), bytes[i].data());
      }
    }
  }
}

TEST(Coalescer, MergedPacketCarriesTheOffloadHeaderAndStaysUnder64K) {
  // 70 full segments are more than one IP packet can hold.
  Tcp t{.payload = 1000};
  // Each join adds 1000 bytes to 52 + 1000n, and the total may not pass 65535. The first frame
  // therefore stops at 65 segments (65052 bytes), and the remaining 5 form the second frame.
  const auto segs = stream(t, 70);
  std::vector<Bytes> bytes;
  for (const auto& s : segs) bytes.push_back(build(s));
  std::vector<std::span<const uint8_t>> spans(bytes.begin(), bytes.end());
  Coalescer c;
  const auto frames = c.coalesce(spans);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].segments + frames[1].segments, 70u);
  const size_t hl = 20 + 32;
  EXPECT_LE(frames[0].packet.size(), 65535u);
  EXPECT_GT(frames[0].packet.size() + 1000, 65535u);  // as full as it can be
  const auto& f = frames[0];
  // One set of headers is followed by every segment's data.
  EXPECT_EQ(f.packet.size(), hl + 1000 * f.segments);
  EXPECT_EQ(f.hdr, (VirtioNetHdr{.flags = VirtioNetHdr::kNeedsCsum,
                                 .gso_type = VirtioNetHdr::kGsoTcpV4,
                                 .hdr_len = static_cast<uint16_t>(hl),
                                 .gso_size = 1000,
                                 .csum_start = 20,
                                 .csum_offset = 16}));
  const Bytes merged = to_bytes(f.packet);
  // The total length is rewritten to the merged size, and the header checksum is recomputed over
  // it.
  EXPECT_EQ(be16(&merged[2]), merged.size());
  EXPECT_TRUE(ipv4_checksum_ok(merged));
  // The checksum field holds the pseudo-header sum alone.
  Bytes pseudo = with_pseudo_header(merged, 6);
  pseudo.resize(12);
  EXPECT_EQ(be16(&merged[36]), ones_sum(pseudo));
}

// Cutting each merged packet again gives back its segments byte for byte.
TEST(Coalescer, SplittingWhatWasMergedGivesTheSegmentsBack) {
  // Sequence and id start near the top of their ranges, so both wrap inside the merged run. The
  // short last segment with PSH ends it.
  auto a = stream(Tcp{.seq = 0xFFFFF000, .id = 0xFFFD, .payload = 1400}, 5);
  a.back().payload = 77;
  a.back().flags |= kPsh;
  // Connection b uses IPv6 and another port, so the flows never match and both runs stay open
  // while interleaved.
  const auto b = stream(Tcp{.version = 6, .sport = 7, .payload = 1300}, 4);
  std::vector<Tcp> batch;  // the two connections interleaved
  for (size_t i = 0; i < a.size(); ++i) {
    batch.push_back(a[i]);
    if (i < b.size()) batch.push_back(b[i]);
  }
  std::vector<Bytes> bytes;
  for (const auto& t : batch) bytes.push_back(build(t));
  std::vector<std::span<const uint8_t>> spans(bytes.begin(), bytes.end());
  Coalescer c;
  const auto frames = c.coalesce(spans);
  size_t merged = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    std::vector<Bytes> members;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (c.frame_of(i) == f) members.push_back(bytes[i]);
    EXPECT_EQ(split_all(frames[f].hdr, to_bytes(frames[f].packet)), members) << "frame " << f;
    merged += frames[f].segments > 1;
  }
  // Each connection merges completely, so exactly two frames carry more than one packet.
  EXPECT_EQ(merged, 2u);
}

}  // namespace
}  // namespace vonu_dozi_tun::offload
