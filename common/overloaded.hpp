#pragma once

// The visitor of std::visit built from one lambda per alternative.

namespace vonu_dozi_common {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vonu_dozi_common
