// libFuzzer target for the relay message decoder. Besides not crashing, any
// input that decodes must survive the round trip: its canonical encoding
// decodes to the same message and encodes to the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "relay/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelm_relay::message::RelayMessage;
  auto message = RelayMessage::decode({data, size});
  if (!message) {
    if (!message.error().is<kelm_relay::error::Cbor>()) std::abort();
    return 0;
  }
  (void)message->debug();
  auto encoded = message->encode();
  if (!encoded) {
    // Decoded text is always valid UTF-8, so only the two size limits apply.
    if (!encoded.error().is<kelm_relay::error::EnvelopeTooLarge>()) std::abort();
    return 0;
  }
  auto back = RelayMessage::decode(*encoded);
  if (!back || !(*back == *message)) std::abort();
  auto again = back->encode();
  if (!again || *again != *encoded) std::abort();
  return 0;
}
