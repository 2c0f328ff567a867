// The asynchronous runtime every task runs on: one multi-threaded Asio
// io_context served by a few worker threads, plus a small thread pool standing
// in for blocking work (device reads that block, name lookups, keychain calls).
// Create one per process (tests may create their own); destroying it stops the
// io_context and joins every thread.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace vonu_dozi_common {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Stops the io_context and joins the workers (idempotent).
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. An exception thrown by `f` is rethrown to the
// awaiting coroutine.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  // The executor to resume on is taken from the handler: with GCC 12, a copy
  // of `co_await this_coro::executor` kept in this frame freed the shared
  // state of a strand executor while it was still in use.
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&pool](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
            std::exception_ptr ep;
            try {
              fn();
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                         void(std::exception_ptr, std::optional<R>)>(
        [&pool](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
            std::exception_ptr ep;
            std::optional<R> r;
            try {
              r.emplace(fn());
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), ep, r = std::move(r)]() mutable {
              std::move(handler)(ep, std::move(r));
            });
          });
        },
        asio::use_awaitable, std::move(f));
    co_return std::move(*out);
  }
}

}  // namespace vonu_dozi_common
