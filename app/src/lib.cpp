/*
 * Registers each command name with a handler coroutine and exposes the table to two front ends:
 * `call`, which runs one command and blocks until it answers, and `serve_stdio`, which reads JSON
 * requests line by line and answers each as it completes. Both go through `invoke`, which looks up
 * the name, spawns the handler on the runtime executor and turns an escaped exception into an
 * error answer. `string_arg` and `camel_case` let handlers read snake-case parameters from the
 * lower camel case keys the caller sends. `run` picks the mode from the command line and builds
 * the runtime and shared state before dispatching.
 */
#include "app/src/lib.hpp"

#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "app/src/commands.hpp"
#include "app/src/tunnel_manager.hpp"

namespace vonu_dozi_app {

// Adding a name that is already present replaces its handler.
void CommandTable::add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

// The map's transparent comparator lets a string_view be looked up without building a std::string;
// the pointer stays valid while the table is neither changed nor destroyed.
const Handler* CommandTable::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

// Names come out in the map's sorted order.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

namespace {

// Bundles the shared manager and the blocking pool for the tunnel commands; the last member is
// value-initialized.
tunnel_manager::TunnelCommandContext tunnel_context(const std::shared_ptr<AppState>& state) {
  return {state->manager, &state->runtime.blocking(), {}};
}

// A missing or non-string "peerId" is answered with string_arg's error text, and the manager is
// never reached.
asio::awaitable<CommandResult> start_tunnel(std::shared_ptr<AppState> state, nlohmann::json args) {
  auto peer_id = string_arg(args, "start_tunnel", "peer_id");
  if (!peer_id) co_return std::unexpected(peer_id.error());
  co_return co_await tunnel_manager::start_tunnel(tunnel_context(state), std::move(*peer_id));
}

asio::awaitable<CommandResult> stop_tunnel(std::shared_ptr<AppState> state, nlohmann::json) {
  co_return co_await tunnel_manager::stop_tunnel(tunnel_context(state));
}

// Reads the status without leaving the executor, so no blocking pool is needed.
asio::awaitable<CommandResult> tunnel_status(std::shared_ptr<AppState> state, nlohmann::json) {
  co_return tunnel_manager::tunnel_status(*state->manager);
}

}  // namespace

CommandTable command_table() {
  CommandTable t;
  t.add("own_identity", blocking_handler(commands::own_identity));
  t.add("list_peers", blocking_handler(commands::list_peers));
  t.add("peer_store_path", blocking_handler(commands::peer_store_path));
  // dozi_config returns a bare value, so it is wrapped to give the CommandResult that
  // blocking_handler expects.
  t.add("dozi_config", blocking_handler([] { return CommandResult(commands::dozi_config()); }));
  t.add("backup_status", blocking_handler(commands::backup_status));
  t.add("start_tunnel", start_tunnel);
  t.add("stop_tunnel", stop_tunnel);
  t.add("tunnel_status", tunnel_status);
  return t;
}

void invoke(const CommandTable& table, std::shared_ptr<AppState> state, std::string_view name, nlohmann::json args,
            std::function<void(CommandResult)> done) {
  const Handler* handler = table.find(name);
  if (handler == nullptr) {
    done(std::unexpected(fmt::format("command {} not found", name)));
    return;
  }
  auto executor = state->runtime.executor();
  // The name is copied into the completion handler because the string_view may not outlive this
  // call, and the handler answers later on a worker thread.
  asio::co_spawn(executor, (*handler)(std::move(state), std::move(args)),
                 [done = std::move(done), cmd = std::string(name)](std::exception_ptr e, CommandResult r) {
                   if (e) {
                     // Handlers answer with values; an escaped exception is a bug, reported, not fatal.
                     std::string what = "unknown exception";
                     // Rethrowing is the only way to read the message out of an exception_ptr;
                     // anything that is not a std::exception keeps "unknown exception".
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       what = ex.what();
                     } catch (...) {
                     }
                     done(std::unexpected(fmt::format("command {} failed: {}", cmd, what)));
                     return;
                   }
                   done(std::move(r));
                 });
}

// Each underscore is dropped and the next lowercase ASCII letter is raised: "peer_id" gives
// "peerId", "a__b" gives "aB", "_x" gives "X", a trailing underscore vanishes, and "a_1" gives
// "a1" because the digit is left as it is.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                                   std::string_view param) {
  std::string key = camel_case(param);
  // Arguments that are not an object are treated like a missing key instead of being indexed.
  auto it = args.is_object() ? args.find(key) : args.end();
  // A key present with JSON null counts as missing.
  if (it == args.end() || it->is_null()) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                       command, command, key));
  }
  if (!it->is_string()) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
  }
  return it->get<std::string>();
}

int call(const CommandTable& table, std::shared_ptr<AppState> state, std::string_view name,
         std::string_view args_json, std::ostream& out, std::ostream& err) {
  // An empty argument string means no arguments, that is {}.
  nlohmann::json args = nlohmann::json::object();
  if (!args_json.empty()) {
    // With exceptions disabled, bad JSON comes back as a discarded value instead of throwing.
    args = nlohmann::json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      err << "invalid arguments: expected a JSON object, got " << args_json << "\n";
      err.flush();
      return 1;
    }
  }
  // The promise lets this thread block until done runs, either at once for an unknown name or
  // later on a worker; the lambda takes the promise by reference, which holds because future.get()
  // keeps this frame alive until set_value.
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  invoke(table, std::move(state), name, std::move(args),
         [&answer](CommandResult r) { answer.set_value(std::move(r)); });
  CommandResult r = future.get();
  if (!r) {
    err << r.error() << "\n";
    err.flush();
    return 1;
  }
  // A successful answer is printed as compact JSON text on one line.
  out << commands::to_text(*r) << "\n";
  out.flush();
  return 0;
}

namespace {

// An empty line also counts as blank.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

// The lambdas and the completion callbacks refer to these locals by reference, which stays valid
// only because the function does not return until pending is back to zero.
int serve_stdio(const CommandTable& table, std::shared_ptr<AppState> state, std::istream& in, std::ostream& out) {
  std::mutex out_mu;
  std::mutex pending_mu;
  std::condition_variable all_answered;
  size_t pending = 0;

  // The text is built before the lock is taken, so the mutex only covers the write and answers
  // from concurrent handlers never interleave within a line.
  auto write = [&](Json answer) {
    std::string line = commands::to_text(answer) + "\n";
    std::lock_guard lk(out_mu);
    out << line;
    out.flush();
  };
  auto answer = [&](const Json& id, const CommandResult& r) {
    Json a = Json::object();
    a["id"] = id;
    if (r) {
      a["ok"] = *r;
    } else {
      a["err"] = r.error();
    }
    write(std::move(a));
  };

  std::string line;
  while (std::getline(in, line)) {
    if (blank(line)) continue;
    // The request is parsed as ordered_json, so the answer keeps the key order set below: id, then
    // ok or err.
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) {
      answer(nullptr, std::unexpected("invalid request: not valid JSON"));
      continue;
    }
    if (!request.is_object()) {
      answer(nullptr, std::unexpected("invalid request: expected a JSON object"));
      continue;
    }
    // Without an "id" the answer carries null, as with "{\"cmd\":\"fail\"}".
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      answer(id, std::unexpected("invalid request: \"cmd\" must be a string"));
      continue;
    }
    nlohmann::json args = nlohmann::json::object();
    if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
      if (!a->is_object()) {
        answer(id, std::unexpected("invalid request: \"args\" must be an object"));
        continue;
      }
      // Round-tripping through text converts the ordered_json value into the plain nlohmann::json
      // the handlers take.
      args = nlohmann::json::parse(a->dump());
    }
    {
      // pending is raised before invoke, and the lock is released first, because an unknown name
      // makes done run synchronously on this thread, and it takes pending_mu again.
      std::lock_guard lk(pending_mu);
      ++pending;
    }
    // id is copied because the request goes away with the next loop iteration.
    invoke(table, state, cmd->get<std::string>(), std::move(args), [&, id](CommandResult r) {
      answer(id, r);
      std::lock_guard lk(pending_mu);
      --pending;
      all_answered.notify_all();  // under the lock: the waiter may return as soon as it sees zero
    });
  }
  // Reached at end of input; blank lines were never counted, so only dispatched commands are
  // waited for.
  std::unique_lock lk(pending_mu);
  all_answered.wait(lk, [&] { return pending == 0; });
  return 0;
}

std::string usage() {
  std::string names;
  // The list is read from a fresh table, giving its names sorted and separated by commas.
  for (const auto& n : command_table().names()) names += (names.empty() ? "" : ", ") + n;
  // Doubled braces are fmt's escape for literal braces in the request and answer examples.
  return fmt::format(
      "{} {}: a desktop GUI for the mesh VPN with a peer picker, a tunnel toggle and a status LED\n"
      "\n"
      "Usage:\n"
      "  vonu-dozi                         open the window (for now: this help)\n"
      "  vonu-dozi call NAME [ARGS_JSON]   run one command; its JSON result goes to standard output\n"
      "  vonu-dozi serve-stdio             answer JSON-line commands from standard input:\n"
      "                                    {{\"id\":N,\"cmd\":\"NAME\",\"args\":{{...}}}} -> "
      "{{\"id\":N,\"ok\":RESULT}} or {{\"id\":N,\"err\":\"TEXT\"}}\n"
      "  vonu-dozi --help                  show this help\n"
      "\n"
      "Commands: {}\n"
      "\n"
      "Environment: SPDLOG_LEVEL (log filter), XDG_DATA_HOME / HOME (where the peer store is found),\n"
      "VONU_DOZI_RELAY_HOST, VONU_DOZI_RELAY_PK_HEX (relay fallback), VONU_DOZI_USE_REAL_TUN.\n",
      kProductName, kVersion, names);
}

vonu_dozi_log::Sink log_sink_for(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "call" || args[0] == "serve-stdio")) return vonu_dozi_log::Sink::Stderr;
  return vonu_dozi_log::Sink::Stdout;
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    // The window is not part of this build yet; without arguments the
    // program explains itself.
    std::cout << usage();
    std::cout.flush();
    return 0;
  }
  const std::string& mode = args[0];
  // call takes a name and an optional JSON argument string; any other count is rejected with
  // status 2 and the usage on standard error.
  bool call_mode = mode == "call" && (args.size() == 2 || args.size() == 3);
  bool serve_mode = mode == "serve-stdio" && args.size() == 1;
  if (!call_mode && !serve_mode) {
    std::cerr << "vonu-dozi: unexpected arguments\n\n" << usage();
    return 2;
  }
  // The runtime lives on this frame, and call and serve_stdio both wait for every answer before
  // returning, so no handler outlives it.
  vonu_dozi_common::Runtime runtime;
  auto state = std::make_shared<AppState>(AppState{runtime});
  const CommandTable table = command_table();
  if (call_mode) return call(table, state, args[1], args.size() == 3 ? args[2] : "", std::cout, std::cerr);
  return serve_stdio(table, state, std::cin, std::cout);
}

}  // namespace vonu_dozi_app
