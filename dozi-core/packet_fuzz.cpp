// libFuzzer target for the link messages: arbitrary bytes decoded as each
// kind (a decoded message must re-encode to the same bytes, reserved bytes
// zeroed), decoded initiations and responses taken through the handshake's
// MAC and AEAD checks, and transport messages opened by a fixed session
// bundle both after decoding and straight from the datagram.
#include <cstdint>
#include <cstring>

#include "dozi-core/handshake.hpp"
#include "dozi-core/packet.hpp"
#include "dozi-core/session.hpp"

namespace {

using namespace vonu_dozi_core;
namespace vc = vonu_dozi_crypto;

constexpr uint32_t kLocalIndex = 0x01020304;

// The datagram with its reserved bytes (1-3) zeroed: what encode gives back.
bool reencodes(vc::ByteSpan in, vc::ByteSpan out) {
  if (in.size() != out.size()) return false;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t want = (i >= 1 && i <= 3) ? 0 : in[i];
    if (out[i] != want) return false;
  }
  return true;
}

struct Fixture {
  LocalKeyPair local = LocalKeyPair::from_private(LocalPrivateKey(Key32{1, 2, 3}));
  SessionBundle bundle;
  Fixture() {
    SessionKeys keys;
    keys.send_key.fill(0x11);
    keys.receive_key.fill(0x22);
    keys.local_index = kLocalIndex;
    keys.remote_index = 7;
    bundle.install(Session::from_keys(keys));
    keys.local_index = kLocalIndex + 1;
    bundle.install(Session::from_keys(keys));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const vc::ByteSpan in(data, size);

  if (auto m = MessageInitiation::decode(in)) {
    if (!reencodes(in, m->encode())) __builtin_trap();
    auto st = consume_initiation(f.local, *m);
    if (st) (void)build_response(std::move(*st));
  }
  if (auto m = MessageResponse::decode(in)) {
    if (!reencodes(in, m->encode())) __builtin_trap();
    if (auto init = build_initiation(f.local, f.local.public_key)) (void)consume_response(std::move(init->state), *m);
  }
  if (auto m = MessageTransport::decode(in)) {
    if (!reencodes(in, m->encode())) __builtin_trap();
    const size_t payload = m->payload.size();
    auto copy = f.bundle.decrypt(*m);
    if (copy && copy->size() != payload - 16) __builtin_trap();
    auto in_place = f.bundle.decrypt(std::move(*m));
    if (in_place && in_place->size() != payload - 16) __builtin_trap();
  }
  static uint8_t out[1 << 16];
  if (size <= sizeof(out) + 32) {
    auto n = f.bundle.decrypt_datagram(in, vc::MutByteSpan(out, size >= 32 ? size - 32 : 0));
    if (n && *n != size - 32) __builtin_trap();
  }
  return 0;
}
