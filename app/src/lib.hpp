// The application's entry and its command surface.
//
// One dispatch table maps each command name to its handler; every front end
// serves that one table: the window's script bridge, `vonu-dozi call` (one
// command per process) and `vonu-dozi serve-stdio` (JSON lines on standard
// input and output). Handlers are coroutines started on the runtime's worker
// threads; several may run at once.
#pragma once

#include <expected>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/src/state.hpp"
#include "common/log.hpp"

namespace vonu_dozi_app {

using Json = nlohmann::ordered_json;
// A command's answer: a JSON result, or the error text the caller is shown.
using CommandResult = std::expected<Json, std::string>;
// A handler: the shared state and the call's arguments (a JSON object whose
// keys are the page's lower camel case names).
using Handler = std::function<asio::awaitable<CommandResult>(std::shared_ptr<AppState>, nlohmann::json args)>;

inline constexpr std::string_view kProductName = "Vonu Dozi";
inline constexpr std::string_view kVersion = "0.1.0-alpha.0";
inline constexpr std::string_view kAppIdentifier = "app.vonudozi.desktop";

// Command names and their handlers, matched exactly. Filled once, then only
// read (safe to share between threads).
class CommandTable {
 public:
  void add(std::string name, Handler handler);
  const Handler* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// A handler that runs the blocking function `f` (returning CommandResult) on
// the runtime's blocking pool and answers its result.
template <typename F>
Handler blocking_handler(F f);

// The table of every application command.
CommandTable command_table();

// Starts command `name` as a task on the runtime's workers; `done` gets the
// answer on a worker thread. A name not in the table is answered at once, on
// the calling thread, with "command {name} not found", and nothing runs.
void invoke(const CommandTable& table, std::shared_ptr<AppState> state, std::string_view name, nlohmann::json args,
            std::function<void(CommandResult)> done);

// The argument `param` (snake case) of `command`, read under its camel-case
// key ("peer_id" -> "peerId"); an error text when it is missing or not text.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                                   std::string_view param);
std::string camel_case(std::string_view snake);

// `vonu-dozi call`: runs one command, prints the compact JSON result and a
// newline on `out` (0) or the error text and a newline on `err` (1).
// `args_json` is empty or a JSON object.
int call(const CommandTable& table, std::shared_ptr<AppState> state, std::string_view name,
         std::string_view args_json, std::ostream& out, std::ostream& err);

// `vonu-dozi serve-stdio`: each input line {"id":N,"cmd":"NAME","args":{...}}
// is answered with one line {"id":N,"ok":RESULT} or {"id":N,"err":"TEXT"}, in
// completion order, whole lines at a time. A malformed line is answered with
// an error (id null when none can be read). At end of input, waits for the
// answers still due, then returns 0.
int serve_stdio(const CommandTable& table, std::shared_ptr<AppState> state, std::istream& in, std::ostream& out);

std::string usage();

// Where log lines go for these arguments: standard error when standard
// output carries results (call, serve-stdio), else standard output.
vonu_dozi_log::Sink log_sink_for(const std::vector<std::string>& args);

// The process after logging is installed: builds the runtime and serves the
// mode the arguments ask for. Returns the exit status.
int run(const std::vector<std::string>& args);

// ---- template ----

namespace detail {
template <typename F>
asio::awaitable<CommandResult> run_on_pool(std::shared_ptr<AppState> state, F f) {
  co_return co_await vonu_dozi_common::run_blocking(state->runtime.blocking(), std::move(f));
}
}  // namespace detail

template <typename F>
Handler blocking_handler(F f) {
  return [f](std::shared_ptr<AppState> state, nlohmann::json) { return detail::run_on_pool(std::move(state), f); };
}

}  // namespace vonu_dozi_app
