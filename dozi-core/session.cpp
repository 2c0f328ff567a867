/*
 * Implements the transport sessions declared in the header. A ReplayWindow records accepted
 * receive counters in a 2048-bit map anchored at the highest one. A Session seals with counters
 * drawn from take_counter, and opens by authenticating first and only then consulting its window.
 * A SessionBundle forwards sends to current and routes receives by receiver_index to current or
 * previous. Every receive path (decoded message, moved message or raw datagram) ends in
 * Session::open, so the index, length, authentication and replay checks run in the same order for
 * all of them.
 */
#include "dozi-core/session.hpp"

#include <fmt/format.h>

namespace vonu_dozi_core {

namespace vc = vonu_dozi_crypto;

// ---- ReplayWindow ----------------------------------------------------------

void ReplayWindow::shift_up(uint64_t d) {
  // Shifting by d moves the mark for distance k to distance k + d; d = 130 splits into words 2 and
  // bits 2.
  const size_t words = static_cast<size_t>(d / 64);
  const unsigned bits = static_cast<unsigned>(d % 64);
  if (words == 0) {
    // The usual case (packets arriving in order): one pass from the low
    // word up, carrying the bits that cross into the next word.
    uint64_t carry = 0;
    for (size_t i = 0; i < kWords; ++i) {
      const uint64_t w = bits_[i];
      bits_[i] = (w << bits) | carry;
      carry = w >> (63 - bits) >> 1;  // w >> (64 - bits), and 0 when bits is 0
    }
    return;
  }
  // Walks from the top word down because word i reads words i - words and i - words - 1, which lie
  // lower and are still unmodified; words below `words` end up zero.
  for (size_t i = kWords; i-- > 0;) {
    uint64_t v = 0;
    if (i >= words) {
      v = bits_[i - words] << bits;
      // The bits != 0 guard keeps the shift below 64, since a shift by 64 is undefined.
      if (bits != 0 && i >= words + 1) v |= bits_[i - words - 1] >> (64 - bits);
    }
    bits_[i] = v;
  }
}

Result<void> ReplayWindow::check_and_set(uint64_t counter) {
  // Checked first because with an empty window (top_ 0) counter 0 would reach the k = 0 path, find
  // its bit clear and be accepted.
  if (counter == 0) return std::unexpected(VonuDoziError::malformed("transport counter 0 is reserved"));
  if (counter > top_) {
    const uint64_t d = counter - top_;
    // A jump of the full width or more moves every old mark out of range, so clearing replaces
    // shifting: top 5000 to 7048 is d = 2048.
    if (d >= kReplayWindowWidth) {
      bits_.fill(0);
    } else {
      shift_up(d);
    }
    // Bit 0 now stands for the new top.
    bits_[0] |= 1;
    top_ = counter;
    return {};
  }
  // Example: top 5000 and counter 2953 give k = 2047, bit 63 of word 31, the oldest counter still
  // tracked.
  const uint64_t k = top_ - counter;
  if (k >= kReplayWindowWidth) {
    return std::unexpected(VonuDoziError::malformed("transport counter too old (outside replay window)"));
  }
  uint64_t& word = bits_[k / 64];
  const uint64_t bit = uint64_t{1} << (k % 64);
  if ((word & bit) != 0) return std::unexpected(VonuDoziError::malformed("transport counter replay"));
  word |= bit;
  return {};
}

// ---- Session ---------------------------------------------------------------

Session::Session(const SessionKeys& keys)
    : send_(keys.send_key),
      receive_(keys.receive_key),
      local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      created_(vonu_dozi_common::mono_now()) {}

Session Session::from_keys(const SessionKeys& keys) { return Session(keys); }

std::chrono::seconds Session::age() const {
  return std::chrono::duration_cast<std::chrono::seconds>(vonu_dozi_common::mono_now() - created_);
}

Result<uint64_t> Session::take_counter() {
  // The check precedes both increments, so a refused call leaves the counters as they were.
  if (send_counter_ >= kExhaustedSendCounter) {
    return std::unexpected(VonuDoziError::malformed("session counter exhausted; must rekey"));
  }
  ++messages_sent_;
  // Post-increment: the first packet uses 1 and the counter then reads 2.
  return send_counter_++;
}

Result<MessageTransport> Session::encrypt(ByteSpan plaintext) {
  auto n = take_counter();
  if (!n) return std::unexpected(std::move(n.error()));
  MessageTransport msg;
  msg.receiver_index = remote_index_;
  msg.counter = *n;
  // Ciphertext plus tag; the nonce is derived from this packet's counter and no associated data is
  // bound.
  msg.payload.resize(plaintext.size() + vc::kTagLen);
  if (!send_.seal(vc::counter_nonce(*n), {}, plaintext, msg.payload)) {
    return std::unexpected(VonuDoziError::internal("AEAD encrypt unexpectedly failed"));
  }
  return msg;
}

Result<size_t> Session::encrypt_into(ByteSpan plaintext, MutByteSpan out) {
  // Example: a 5-byte packet needs 16 + 5 + 16 = 37 bytes.
  const size_t len = kTransportHeaderSize + plaintext.size() + vc::kTagLen;
  // Checked before take_counter so an undersized buffer spends no counter.
  if (out.size() < len) {
    return std::unexpected(VonuDoziError::internal(
        fmt::format("transport buffer of {} bytes cannot hold a {}-byte message", out.size(), len)));
  }
  auto n = take_counter();
  if (!n) return std::unexpected(std::move(n.error()));
  MessageTransport::write_header(out, remote_index_, *n);
  // The sealed output starts right after the header and spans plaintext plus tag, exactly where a
  // plaintext placed at out[16..] already sits.
  if (!send_.seal(vc::counter_nonce(*n), {}, plaintext, out.subspan(kTransportHeaderSize, len - kTransportHeaderSize))) {
    return std::unexpected(VonuDoziError::internal("AEAD encrypt unexpectedly failed"));
  }
  return len;
}

Result<size_t> Session::open(uint32_t receiver_index, uint64_t counter, ByteSpan sealed, MutByteSpan out) {
  if (receiver_index != local_index_) {
    return std::unexpected(VonuDoziError::malformed(fmt::format(
        "transport packet receiver_index {:08x} does not match local {:08x}", receiver_index, local_index_)));
  }
  // Tested before subtracting so a payload shorter than the tag cannot wrap len around; a short
  // buffer is reported like a bad tag.
  if (sealed.size() < vc::kTagLen || out.size() < sealed.size() - vc::kTagLen) {
    return std::unexpected(VonuDoziError::aead_decrypt());
  }
  const size_t len = sealed.size() - vc::kTagLen;
  MutByteSpan plain = out.first(len);
  // Authentication comes before the window so a forged or damaged packet never marks a counter or
  // moves the top.
  if (!receive_.open(vc::counter_nonce(counter), {}, sealed, plain)) {
    return std::unexpected(VonuDoziError::aead_decrypt());
  }
  auto accepted = window_.check_and_set(counter);
  if (!accepted) {
    // The packet authenticated but is a replay or too old, so the decrypted bytes are wiped and
    // the caller's buffer holds no plaintext.
    if (!plain.empty()) vc::cleanse(plain.data(), plain.size());
    return std::unexpected(std::move(accepted.error()));
  }
  return len;
}

Result<Bytes> Session::decrypt(const MessageTransport& msg) {
  // Checked here before allocating, although open repeats the same check.
  if (msg.receiver_index != local_index_) {
    return std::unexpected(VonuDoziError::malformed(fmt::format(
        "transport packet receiver_index {:08x} does not match local {:08x}", msg.receiver_index, local_index_)));
  }
  // Guards the subtraction on the next line, which would otherwise wrap to a huge allocation.
  if (msg.payload.size() < vc::kTagLen) return std::unexpected(VonuDoziError::aead_decrypt());
  Bytes plain(msg.payload.size() - vc::kTagLen);
  auto opened = open(msg.receiver_index, msg.counter, msg.payload, plain);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return plain;
}

Result<Bytes> Session::decrypt(MessageTransport&& msg) {
  if (msg.receiver_index != local_index_) {
    return std::unexpected(VonuDoziError::malformed(fmt::format(
        "transport packet receiver_index {:08x} does not match local {:08x}", msg.receiver_index, local_index_)));
  }
  if (msg.payload.size() < vc::kTagLen) return std::unexpected(VonuDoziError::aead_decrypt());
  // Only the payload is moved out; receiver_index and counter stay readable below, and the one
  // buffer serves as both input and output.
  Bytes buf = std::move(msg.payload);
  auto opened = open(msg.receiver_index, msg.counter, buf, buf);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Drops the trailing tag bytes, leaving just the plaintext.
  buf.resize(*opened);
  return buf;
}

// ---- SessionBundle ---------------------------------------------------------

void SessionBundle::install(Session session) {
  // The old previous is destroyed by this assignment before current is overwritten, so at most two
  // sessions survive.
  previous = std::move(current);
  current = std::move(session);
}

Result<MessageTransport> SessionBundle::encrypt(ByteSpan plaintext) {
  if (!current) return std::unexpected(VonuDoziError::unknown_peer());
  return current->encrypt(plaintext);
}

Result<size_t> SessionBundle::encrypt_into(ByteSpan plaintext, MutByteSpan out) {
  if (!current) return std::unexpected(VonuDoziError::unknown_peer());
  return current->encrypt_into(plaintext, out);
}

Session* SessionBundle::route(uint32_t receiver_index) {
  // Current is tried first, so it wins if both sessions share an index.
  if (current && current->local_index() == receiver_index) return &*current;
  if (previous && previous->local_index() == receiver_index) return &*previous;
  return nullptr;
}

namespace {
// Shared by all three bundle receive paths so an unrouted index always reads the same.
VonuDoziError no_session(uint32_t receiver_index) {
  return VonuDoziError::malformed(
      fmt::format("transport packet receiver_index {:08x} matches no active session", receiver_index));
}
}  // namespace

Result<Bytes> SessionBundle::decrypt(const MessageTransport& msg) {
  Session* s = route(msg.receiver_index);
  if (s == nullptr) return std::unexpected(no_session(msg.receiver_index));
  return s->decrypt(msg);
}

Result<Bytes> SessionBundle::decrypt(MessageTransport&& msg) {
  Session* s = route(msg.receiver_index);
  if (s == nullptr) return std::unexpected(no_session(msg.receiver_index));
  return s->decrypt(std::move(msg));
}

Result<size_t> SessionBundle::decrypt_datagram(ByteSpan datagram, MutByteSpan out) {
  // The view's payload refers into the datagram, so nothing is copied before open.
  auto view = TransportView::parse(datagram);
  if (!view) return std::unexpected(std::move(view.error()));
  Session* s = route(view->receiver_index);
  if (s == nullptr) return std::unexpected(no_session(view->receiver_index));
  return s->open(view->receiver_index, view->counter, view->payload, out);
}

bool SessionBundle::should_rekey() const {
  if (!current) return false;
  // Either limit suffices; age() truncates to whole seconds, so 119.999 s still reads 119.
  return current->messages_sent() >= kRekeyAfterMessages || current->age() >= kRekeyAfterTime;
}

void SessionBundle::prune_previous() {
  // Age counts from the previous session's own creation, not from when install displaced it.
  if (previous && previous->age() >= kDropPreviousAfter) previous.reset();
}

}  // namespace vonu_dozi_core
