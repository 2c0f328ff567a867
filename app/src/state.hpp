// The state every command handler receives: what the process shares between
// commands. Handlers get it by shared pointer and may run on any worker
// thread at once; members are either immutable or synchronise themselves.
#pragma once

#include <memory>

#include "app/src/tunnel_manager.hpp"
#include "common/runtime.hpp"

namespace vonu_dozi_app {

struct AppState {
  // The runtime the handlers run on; its blocking pool takes file, keystore
  // and name-lookup work off the worker threads.
  vonu_dozi_common::Runtime& runtime;
  // The process's one tunnel manager, created empty (status "down").
  std::shared_ptr<tunnel_manager::SharedTunnelManager> manager =
      std::make_shared<tunnel_manager::SharedTunnelManager>();
};

}  // namespace vonu_dozi_app
