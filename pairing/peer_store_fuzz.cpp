// libFuzzer target for the peer-store reader: any input either decodes or is
// rejected with a positioned message; a decoded store written back reads back
// to the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing/peer_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm_pairing::peer_store;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = decode(text);
  if (!store) {
    if (store.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto written = encode(*store);
  if (!written) std::abort();  // decoded text is always valid UTF-8
  auto again = decode(*written);
  if (!again || !(*again == *store)) std::abort();
  return 0;
}
