/*
 * Starts the io_context workers at construction and stops everything in shutdown(); the work guard
 * keeps io_.run() from returning while the queue is empty.
 */
#include "common/runtime.hpp"

#include <algorithm>

namespace vonu_dozi_common {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  // Zero asks for one worker per hardware thread, at least two.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace vonu_dozi_common
