// The three message codecs: exact layouts on the wire, and decoding that
// checks the size first, then the kind, and nothing else.
#include <gtest/gtest.h>

#include "dozi-core/packet.hpp"
#include "dozi-core/test_util.hpp"

namespace vonu_dozi_core {
namespace {

using namespace vonu_dozi_core::test;
namespace vc = vonu_dozi_crypto;

// Fills N bytes counting up from start, wrapping past 0xff.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t start) {
  std::array<uint8_t, N> a;
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(start + i);
  return a;
}

// Each field starts at a distinct byte value, so the byte found at an offset shows which field was
// written there.
MessageInitiation sample_initiation() {
  MessageInitiation m;
  m.sender_index = 0x11223344;
  m.ephemeral = filled<32>(0x10);
  m.encrypted_static = filled<48>(0x40);
  m.encrypted_timestamp = filled<28>(0x80);
  m.mac1 = filled<16>(0xa0);
  m.mac2 = filled<16>(0xc0);
  return m;
}

MessageResponse sample_response() {
  MessageResponse m;
  // The index bytes all differ, so a byte-order mistake shows up in the hex.
  m.sender_index = 0xdeadbeef;
  m.receiver_index = 0x01020304;
  m.ephemeral = filled<32>(0x20);
  m.encrypted_nothing = filled<16>(0x60);
  m.mac1 = filled<16>(0x70);
  m.mac2 = filled<16>(0x90);
  return m;
}

// A successful decode maps to "(decoded)", so a case that should fail but decodes shows up as a
// mismatched text.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r.has_value() ? std::string("(decoded)") : r.error().display();
}

TEST(Packet, InitiationLayoutAndRoundTrip) {
  const MessageInitiation m = sample_initiation();
  const auto wire = m.encode();
  ASSERT_EQ(wire.size(), 148u);
  // Kind 1, three zero reserved bytes, then 0x11223344 little-endian as 44 33 22 11.
  EXPECT_EQ(to_hex(vc::ByteSpan(wire).first(8)), "0100000044332211");
  EXPECT_EQ(wire[8], 0x10);     // ephemeral
  EXPECT_EQ(wire[40], 0x40);    // encrypted_static
  EXPECT_EQ(wire[88], 0x80);    // encrypted_timestamp
  EXPECT_EQ(wire[116], 0xa0);   // mac1
  EXPECT_EQ(wire[132], 0xc0);   // mac2
  // The last byte is mac2's sixteenth: 0xc0 + 15 = 0xcf, which shows mac2 ends exactly at byte
  // 148.
  EXPECT_EQ(wire[147], 0xcf);

  auto back = MessageInitiation::decode(wire);
  ASSERT_TRUE(back.has_value());
  // Re-encoding the decoded message must give back every byte, mac1 and mac2 included.
  EXPECT_EQ(back->encode(), wire);
  EXPECT_EQ(back->sender_index, m.sender_index);
  EXPECT_EQ(back->mac2, m.mac2);
}

TEST(Packet, ResponseLayoutAndRoundTrip) {
  const MessageResponse m = sample_response();
  const auto wire = m.encode();
  ASSERT_EQ(wire.size(), 92u);
  // Kind 2, reserved zeros, sender 0xdeadbeef as ef be ad de, then receiver 0x01020304 as 04 03 02
  // 01.
  EXPECT_EQ(to_hex(vc::ByteSpan(wire).first(12)), "02000000efbeadde04030201");
  EXPECT_EQ(wire[12], 0x20);  // ephemeral
  EXPECT_EQ(wire[44], 0x60);  // encrypted_nothing
  EXPECT_EQ(wire[60], 0x70);  // mac1
  EXPECT_EQ(wire[76], 0x90);  // mac2
  auto back = MessageResponse::decode(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->encode(), wire);
  EXPECT_EQ(back->receiver_index, m.receiver_index);
}

TEST(Packet, TransportLayoutAndRoundTrip) {
  MessageTransport m;
  m.receiver_index = 0xa1b2c3d4;
  m.counter = 1;
  m.payload = vc::Bytes(20, 0x5e);
  const vc::Bytes wire = m.encode();
  // The 16-byte header plus the 20-byte payload.
  ASSERT_EQ(wire.size(), 36u);
  // Kind 4, zeros, index as d4 c3 b2 a1, then counter 1 as eight little-endian bytes.
  EXPECT_EQ(to_hex(vc::ByteSpan(wire).first(16)), "04000000d4c3b2a10100000000000000");
  auto back = MessageTransport::decode(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->receiver_index, m.receiver_index);
  EXPECT_EQ(back->counter, 1u);
  EXPECT_EQ(back->payload, m.payload);

  // The smallest message: an empty packet's 16-byte tag.
  vc::Bytes min(32, 0);
  // Everything except the kind byte is zero; decode never looks inside the tag.
  min[0] = 4;
  auto empty = MessageTransport::decode(min);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->payload.size(), 16u);

  auto view = TransportView::parse(wire);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->counter, 1u);
  // The view's payload starts 16 bytes into the same buffer.
  EXPECT_EQ(view->payload.data(), wire.data() + 16);  // in place, not copied
}

// Reserved bytes are not examined when decoding and are written as zero.
TEST(Packet, ReservedBytesAreIgnoredAndReencodedAsZero) {
  auto wire = sample_initiation().encode();
  // Non-zero reserved bytes still decode, because only size and kind are checked.
  wire[1] = wire[2] = wire[3] = 0xee;
  auto init = MessageInitiation::decode(wire);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(to_hex(vc::ByteSpan(init->encode()).first(4)), "01000000");

  auto rwire = sample_response().encode();
  rwire[2] = 0x01;
  auto resp = MessageResponse::decode(rwire);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->encode()[2], 0);
}

TEST(Packet, DecodeChecksSizeThenKindWithExactTexts) {
  // With n = 0 there is no byte for the kind, so the zero-length case can only pass if the size
  // check runs before any read.
  auto sized = [](size_t n, uint8_t kind) {
    vc::Bytes b(n, 0);
    if (n > 0) b[0] = kind;
    return b;
  };
  struct Case {
    std::string got;
    std::string want;
  };
  // A 148-byte kind-1 buffer given to the response decoder shows that the size error wins over the
  // kind error. The 32-byte kind-255 case shows that the tag is printed as a number.
  const Case cases[] = {
      {error_of(MessageInitiation::decode(sized(147, 1))), "malformed packet: initiation: expected 148 bytes, got 147"},
      {error_of(MessageInitiation::decode(sized(149, 1))), "malformed packet: initiation: expected 148 bytes, got 149"},
      {error_of(MessageInitiation::decode(sized(0, 0))), "malformed packet: initiation: expected 148 bytes, got 0"},
      {error_of(MessageInitiation::decode(sized(148, 2))), "malformed packet: initiation: wrong tag 2 (expected 1)"},
      {error_of(MessageResponse::decode(sized(60, 2))), "malformed packet: response: expected 92 bytes, got 60"},
      {error_of(MessageResponse::decode(sized(148, 1))), "malformed packet: response: expected 92 bytes, got 148"},
      {error_of(MessageResponse::decode(sized(92, 4))), "malformed packet: response: wrong tag 4 (expected 2)"},
      {error_of(MessageTransport::decode(sized(31, 4))), "malformed packet: transport: expected >= 32 bytes, got 31"},
      {error_of(MessageTransport::decode(sized(92, 2))), "malformed packet: transport: wrong tag 2 (expected 4)"},
      {error_of(MessageTransport::decode(sized(32, 255))), "malformed packet: transport: wrong tag 255 (expected 4)"},
      {error_of(TransportView::parse(sized(31, 4))), "malformed packet: transport: expected >= 32 bytes, got 31"},
      {error_of(TransportView::parse(sized(40, 1))), "malformed packet: transport: wrong tag 1 (expected 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vonu_dozi_core
