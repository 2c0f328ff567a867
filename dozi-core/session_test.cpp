// Transport sessions: the replay window's shift and clear rules at their
// edges, what a failed open leaves behind, counter exhaustion, and the
// bundle's routing, rekey and pruning decisions on a fake monotonic clock.
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "dozi-core/session.hpp"
#include "dozi-core/test_util.hpp"

namespace vonu_dozi_core {
namespace {

using namespace vonu_dozi_core::test;
namespace vc = vonu_dozi_crypto;
using std::chrono::seconds;

// Turns a result into "accepted" or the error's display text so expectations compare plain
// strings.
std::string rejection(const Result<void>& r) { return r.has_value() ? "accepted" : r.error().display(); }
template <typename T>
std::string rejection(const Result<T>& r) {
  return r.has_value() ? "accepted" : r.error().display();
}

const char* kReplay = "malformed packet: transport counter replay";
const char* kTooOld = "malformed packet: transport counter too old (outside replay window)";

// A window whose top is `top`, reached by one accepted counter on an empty map.
ReplayWindow window_at(uint64_t top) {
  ReplayWindow w;
  EXPECT_TRUE(w.check_and_set(top).has_value());
  return w;
}

TEST(ReplayWindow, EdgesAroundTheTopAt5000) {
  ReplayWindow w = window_at(5000);
  EXPECT_EQ(rejection(w.check_and_set(2953)), "accepted");  // k = 2047
  EXPECT_EQ(rejection(w.check_and_set(2953)), kReplay);
  EXPECT_EQ(rejection(w.check_and_set(2952)), kTooOld);  // k = 2048
  // The top itself sits on bit 0 and is marked.
  EXPECT_EQ(rejection(w.check_and_set(5000)), kReplay);
  // Rejections never move the top.
  EXPECT_EQ(w.highest(), 5000u);
}

// A jump of 2047 keeps the old top on the window's last bit; a jump of 2048
// clears everything.
TEST(ReplayWindow, ShiftKeepsTheLastBitAndAJumpOfTheWidthClears) {
  ReplayWindow kept = window_at(5000);
  EXPECT_EQ(rejection(kept.check_and_set(7047)), "accepted");  // d = 2047
  EXPECT_EQ(rejection(kept.check_and_set(5000)), kReplay);     // now k = 2047
  // 5001 is k = 2046, just inside the kept mark.
  EXPECT_EQ(rejection(kept.check_and_set(5001)), "accepted");

  ReplayWindow cleared = window_at(5000);
  EXPECT_EQ(rejection(cleared.check_and_set(7048)), "accepted");  // d = 2048
  // After clearing, 5000 is k = 2048 and falls outside whatever the map holds.
  EXPECT_EQ(rejection(cleared.check_and_set(5000)), kTooOld);
  EXPECT_EQ(rejection(cleared.check_and_set(5001)), "accepted");  // k = 2047, unmarked
}

// Marks survive shifts that cross word boundaries at every bit offset.
TEST(ReplayWindow, MarksTravelAcrossWordsWithTheShift) {
  ReplayWindow w;
  // Marks every multiple of 3 and leaves the top at 300.
  for (uint64_t n = 1; n <= 100; ++n) ASSERT_TRUE(w.check_and_set(n * 3).has_value());  // 3..300
  // Steps 1 and 63 stay within a word, 64 moves whole words only, and 65, 127 and 500 mix whole
  // words with bit offsets (500 is 7 words plus 52 bits); the 820 total leaves counter 3 at k =
  // 1117, still inside.
  for (uint64_t step : {1, 63, 64, 65, 127, 500}) {
    const uint64_t top = w.highest() + step;
    ASSERT_TRUE(w.check_and_set(top).has_value());
  }
  // Each counter is checked once, so accepting an unmarked one cannot disturb the checks of
  // others.
  for (uint64_t n = 3; n <= 300; ++n) {
    const bool marked = n % 3 == 0;
    EXPECT_EQ(rejection(w.check_and_set(n)), marked ? kReplay : "accepted") << n;
  }
}

TEST(ReplayWindow, OutOfOrderWithinTheWindowAndCounterZero) {
  ReplayWindow w;
  // 5 becomes the top first; 3, 4 and 2 then land below it out of order.
  for (uint64_t n : {5, 3, 4, 2}) EXPECT_EQ(rejection(w.check_and_set(n)), "accepted") << n;
  for (uint64_t n : {5, 3, 4, 2}) EXPECT_EQ(rejection(w.check_and_set(n)), kReplay) << n;
  // 1 is k = 4 below the top and was never seen.
  EXPECT_EQ(rejection(w.check_and_set(1)), "accepted");
  EXPECT_EQ(rejection(w.check_and_set(0)), "malformed packet: transport counter 0 is reserved");
  // A fresh window refuses 0 too, before comparing it with its top of 0.
  EXPECT_EQ(rejection(ReplayWindow().check_and_set(0)), "malformed packet: transport counter 0 is reserved");
}

// The initiator's send key is the responder's receive key and vice versa, so two ends with the
// same salt can talk; another salt gives an unrelated pair for a later session.
SessionKeys keys_for(bool initiator, uint32_t own_index, uint32_t peer_index, uint8_t salt = 0) {
  SessionKeys k;
  k.send_key.fill(static_cast<uint8_t>(initiator ? 0x11 + salt : 0x22 + salt));
  k.receive_key.fill(static_cast<uint8_t>(initiator ? 0x22 + salt : 0x11 + salt));
  k.local_index = own_index;
  k.remote_index = peer_index;
  return k;
}

// a (index 0x0a) addresses b (index 0x0b), and b addresses 0x0a.
struct Pair {
  Session a = Session::from_keys(keys_for(true, 0x0a, 0x0b));
  Session b = Session::from_keys(keys_for(false, 0x0b, 0x0a));
};

TEST(Session, FirstPacketCarriesCounterOneAndIsAcceptedOnce) {
  Pair p;
  auto m = p.a.encrypt(text("hello"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->counter, 1u);
  EXPECT_EQ(m->receiver_index, 0x0bu);
  EXPECT_EQ(m->payload.size(), 5u + 16u);
  // The key depends only on the initiator flag and salt, so indices 0, 0 give a's send key;
  // sealing with a fixed key, nonce and plaintext is deterministic.
  EXPECT_EQ(m->payload, vc::aead_seal(keys_for(true, 0, 0).send_key, vc::counter_nonce(1), {}, text("hello")));
  // Bytes 8 to 15 of the encoding hold the counter, here 1, least significant byte first.
  EXPECT_EQ(to_hex(vc::ByteSpan(m->encode()).subspan(8, 8)), "0100000000000000");

  auto plain = p.b.decrypt(*m);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, vc::Bytes(text("hello").begin(), text("hello").end()));
  // Decrypting the same message twice hits the replay check.
  EXPECT_EQ(rejection(p.b.decrypt(*m)), kReplay);
  EXPECT_EQ(p.a.send_counter(), 2u);
  EXPECT_EQ(p.a.messages_sent(), 1u);
}

TEST(Session, DamagedTagLeavesTheCounterUnmarked) {
  Pair p;
  auto m = p.a.encrypt(text("data"));
  MessageTransport damaged = *m;
  // The last byte belongs to the tag.
  damaged.payload.back() ^= 0x01;
  EXPECT_EQ(rejection(p.b.decrypt(damaged)), "AEAD decryption failed");
  // highest() of 0 shows the failed open never reached the window.
  EXPECT_EQ(p.b.window().highest(), 0u);
  EXPECT_EQ(rejection(p.b.decrypt(*m)), "accepted");
}

// Opening in place (the message consumed) behaves as opening into a copy.
TEST(Session, InPlaceDecryptBehavesAsTheCopyingOne) {
  Pair p;
  // A bundle receiver makes the moved-message calls go through routing.
  SessionBundle receiver(std::move(p.b));
  const MessageTransport m1 = *p.a.encrypt(text("first"));
  // An empty plaintext gives a 16-byte payload that shrinks to nothing after opening.
  const MessageTransport m2 = *p.a.encrypt({});
  MessageTransport c1 = m1;
  auto plain = receiver.decrypt(std::move(c1));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, vc::Bytes(text("first").begin(), text("first").end()));
  MessageTransport c2 = m2;
  auto empty = receiver.decrypt(std::move(c2));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  MessageTransport again = m1;
  EXPECT_EQ(rejection(receiver.decrypt(std::move(again))), kReplay);
  MessageTransport damaged = *p.a.encrypt(text("third"));
  const MessageTransport genuine = damaged;
  // A flipped ciphertext byte fails authentication.
  damaged.payload[0] ^= 1;
  EXPECT_EQ(rejection(receiver.decrypt(std::move(damaged))), "AEAD decryption failed");
  EXPECT_TRUE(receiver.decrypt(genuine).has_value());  // its counter stayed free
  MessageTransport stray = m1;
  // Index 7 matches neither session, so the bundle's routing error appears rather than Session's.
  stray.receiver_index = 7;
  EXPECT_EQ(rejection(receiver.decrypt(std::move(stray))),
            "malformed packet: transport packet receiver_index 00000007 matches no active session");
}

TEST(Session, WrongIndexAndTooShortPayload) {
  Pair p;
  auto m = p.a.encrypt(text("x"));
  m->receiver_index = 0x1234abcd;
  EXPECT_EQ(rejection(p.b.decrypt(*m)),
            "malformed packet: transport packet receiver_index 1234abcd does not match local 0000000b");
  // 15 bytes is one short of the tag, so the length check reports an AEAD failure rather than a
  // malformed packet.
  MessageTransport stub{0x0b, 1, vc::Bytes(15)};
  EXPECT_EQ(rejection(p.b.decrypt(stub)), "AEAD decryption failed");
}

TEST(Session, EmptyPacketTravelsAsA32ByteMessage) {
  Pair p;
  auto m = p.a.encrypt({});
  ASSERT_TRUE(m.has_value());
  const vc::Bytes wire = m->encode();
  // 16 header bytes plus a 16-byte tag.
  EXPECT_EQ(wire.size(), 32u);
  auto decoded = MessageTransport::decode(wire);
  ASSERT_TRUE(decoded.has_value());
  auto plain = p.b.decrypt(*decoded);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->empty());
}

TEST(Session, SendingStopsAtTheExhaustionCounter) {
  Pair p;
  // One below kExhaustedSendCounter, the last counter that may be sent.
  p.a.set_send_counter_for_test(0xFFFFFFFFFFFFDFFDull);
  auto last = p.a.encrypt(text("last"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->counter, 0xFFFFFFFFFFFFDFFDull);
  EXPECT_TRUE(p.b.decrypt(*last).has_value());
  // Run twice to show a refusal changes nothing, so the next attempt fails the same way.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rejection(p.a.encrypt(text("more"))), "malformed packet: session counter exhausted; must rekey");
    vc::Bytes buf(64);
    EXPECT_EQ(rejection(p.a.encrypt_into(text("more"), buf)),
              "malformed packet: session counter exhausted; must rekey");
    EXPECT_EQ(p.a.send_counter(), 0xFFFFFFFFFFFFDFFEull);  // unchanged
  }
}

// The wire path: sealing in place behind the header and opening a datagram
// without decoding it first give the same bytes as the message path.
TEST(Session, WireBuffersMatchTheMessagePath) {
  Pair msg_path;
  Pair wire_path;
  const std::string_view packet = "an IP packet of some length";

  // Header room, the packet, tag room and 7 spare bytes that the returned length must exclude.
  vc::Bytes buf(16 + packet.size() + 16 + 7, 0xee);
  std::copy(packet.begin(), packet.end(), buf.begin() + 16);
  // The plaintext view points into buf at offset 16, so the packet is sealed in place.
  auto len = wire_path.a.encrypt_into(vc::ByteSpan(buf).subspan(16, packet.size()), buf);
  ASSERT_TRUE(len.has_value());
  ASSERT_EQ(*len, 16 + packet.size() + 16);
  buf.resize(*len);
  // Both pairs share keys and start at counter 1, so the encodings must match byte for byte.
  EXPECT_EQ(buf, msg_path.a.encrypt(text(packet))->encode());

  SessionBundle receiver(std::move(wire_path.b));
  // Datagram length minus header and tag is exactly the plaintext length.
  vc::Bytes out(buf.size() - 32);
  auto n = receiver.decrypt_datagram(buf, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(*n)), packet);
  // A replayed datagram leaves no plaintext in the buffer.
  vc::Bytes again(out.size(), 0x55);
  EXPECT_EQ(rejection(receiver.decrypt_datagram(buf, again)), kReplay);
  // The replay still authenticates, so open decrypted into `again` and then wiped it to zeros.
  EXPECT_EQ(again, vc::Bytes(again.size(), 0));

  vc::Bytes small(10);
  // rfind at position 0 tests that the error text starts with the internal prefix.
  EXPECT_EQ(rejection(msg_path.a.encrypt_into(text(packet), small)).rfind("internal: ", 0), 0u);
  // Counter 1 went to the earlier encrypt; the refused call left it at 2.
  EXPECT_EQ(msg_path.a.send_counter(), 2u);  // the refused call took no counter
  // One byte short of the 32-byte minimum, so parsing fails before any session is routed.
  vc::Bytes short_dgram(31, 4);
  short_dgram[0] = 4;
  EXPECT_EQ(rejection(receiver.decrypt_datagram(short_dgram, out)),
            "malformed packet: transport: expected >= 32 bytes, got 31");
}

TEST(SessionBundle, RoutesByIndexAndForgetsThePreviousSessionWhenPruned) {
  vonu_dozi_common::FakeMonoClock clock;
  Session old_sender = Session::from_keys(keys_for(true, 0x0a, 0x0b));
  SessionBundle receiver(Session::from_keys(keys_for(false, 0x0b, 0x0a)));
  EXPECT_FALSE(receiver.previous.has_value());

  // The new sessions are created 100 s after the old ones.
  clock.advance(seconds(100));
  Session new_sender = Session::from_keys(keys_for(true, 0x1a, 0x1b, 5));
  receiver.install(Session::from_keys(keys_for(false, 0x1b, 0x1a, 5)));
  ASSERT_TRUE(receiver.previous.has_value());
  EXPECT_EQ(receiver.previous->local_index(), 0x0bu);
  EXPECT_EQ(receiver.current->local_index(), 0x1bu);

  EXPECT_TRUE(receiver.decrypt(*new_sender.encrypt(text("new"))).has_value());
  const MessageTransport late = *old_sender.encrypt(text("late"));
  // The old sender's index 0x0b still routes to previous.
  EXPECT_TRUE(receiver.decrypt(late).has_value());

  // 180 s after the previous session was made, not after it was replaced.
  clock.advance(seconds(79));
  // The old receiving session is 179 s old here and is kept; one more second reaches 180.
  receiver.prune_previous();
  EXPECT_TRUE(receiver.previous.has_value());
  clock.advance(seconds(1));
  receiver.prune_previous();
  EXPECT_FALSE(receiver.previous.has_value());
  // Current, made at 100 s, is only 80 s old and stays.
  EXPECT_TRUE(receiver.current.has_value());

  const MessageTransport later = *old_sender.encrypt(text("later"));
  EXPECT_EQ(rejection(receiver.decrypt(later)),
            "malformed packet: transport packet receiver_index 0000000b matches no active session");

  // A third installation drops the oldest session.
  receiver.install(Session::from_keys(keys_for(false, 0x2b, 0x2a, 9)));
  // The 0x2b install made previous 0x1b; this one moves 0x2b to previous and drops 0x1b.
  receiver.install(Session::from_keys(keys_for(false, 0x3b, 0x3a, 9)));
  EXPECT_EQ(receiver.previous->local_index(), 0x2bu);
}

TEST(SessionBundle, ShouldRekeyByAgeAndByCount) {
  vonu_dozi_common::FakeMonoClock clock;
  SessionBundle empty;
  EXPECT_FALSE(empty.should_rekey());
  EXPECT_EQ(rejection(empty.encrypt(text("x"))), "unknown peer: peer public key is not paired");

  SessionBundle bundle(Session::from_keys(keys_for(true, 1, 2)));
  EXPECT_FALSE(bundle.should_rekey());
  // age() truncates, so 119.999 s reads 119, below the 120 s limit.
  clock.advance(seconds(119) + std::chrono::milliseconds(999));
  EXPECT_FALSE(bundle.should_rekey());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(bundle.should_rekey());
  // The current session is never refused for its age.
  clock.advance(seconds(3600));
  // Nothing refuses an old current; only a rekey replaces it.
  EXPECT_TRUE(bundle.encrypt(text("still sending")).has_value());

  SessionBundle busy(Session::from_keys(keys_for(true, 1, 2)));
  // One message short of the limit; the next encrypt reaches 2^60 exactly.
  busy.current->set_messages_sent_for_test(kRekeyAfterMessages - 1);
  EXPECT_FALSE(busy.should_rekey());
  ASSERT_TRUE(busy.encrypt(text("x")).has_value());
  EXPECT_TRUE(busy.should_rekey());
}

}  // namespace
}  // namespace vonu_dozi_core
