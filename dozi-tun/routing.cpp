/*
 * Runs the system's network tools as child processes and builds interface configuration out of
 * them. run_command starts a program with posix_spawnp, with standard input on /dev/null and both
 * output streams on pipes. It reads the pipes with poll until both close, then waits for the child
 * and records its exit code. run_cmd_strict turns an unsuccessful exit into an error, while
 * run_cmd_soft logs it at debug level and returns success. The macOS and Linux backends chain
 * these wrappers in a fixed order and stop at the first error; the unqualified functions pick a
 * backend at compile time.
 */
#include "dozi-tun/routing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "dozi-tun/utf8.hpp"

// Passed to posix_spawnp so the child inherits this process's environment, including the PATH used
// to find the program.
extern char** environ;

namespace vonu_dozi_tun::routing {

namespace {

using vonu_dozi_common::IoKind;
using vonu_dozi_log::Level;

// Log targets; the integration tests look events up by these exact strings.
constexpr std::string_view kTarget = "vonu_dozi_tun::routing";
constexpr std::string_view kMacosTarget = "vonu_dozi_tun::routing::macos";
constexpr std::string_view kLinuxTarget = "vonu_dozi_tun::routing::linux";

// Closes the descriptors it holds when it goes out of scope.
struct FdGuard {
  // Slots 0 and 1 hold the standard-output pipe's read and write ends, and slots 2 and 3 hold the
  // standard-error pipe's; -1 marks a slot as not open.
  std::array<int, 4> fds{-1, -1, -1, -1};
  // Resetting to -1 means the destructor skips a descriptor already closed here, so no number is
  // closed twice.
  void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~FdGuard() {
    for (int& fd : fds) close(fd);
  }
};

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Negative timeout: blocks until at least one stream is readable or has hung up.
  std::array<pollfd, 2> pfds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 4096> buf;
  // Counts streams still watched; the loop ends only after both report end of stream.
  int open = 2;
  while (open > 0) {
    // Any poll failure other than EINTR ends draining with whatever was read so far, and the
    // caller goes on to wait for the child.
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < pfds.size(); ++i) {
      // A slot set to -1 is ignored by poll, and revents 0 means nothing happened on that stream
      // this round.
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      // Reads at most 4096 bytes per ready stream per round; anything left makes the next poll
      // return at once.
      const ssize_t n = ::read(pfds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pfds[i].fd = -1;  // end of stream (or a broken pipe): stop watching it
        --open;
      }
    }
  }
}

// Exit 1 gives "Some(1)"; a child ended by a signal gives "None".
std::string exit_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

IoError exit_error(std::string_view prog, std::span<const std::string> args, const CommandOutput& out) {
  return IoError::custom(IoKind::Other, fmt::format("{} {}: exit {} stderr={}", prog, fmt::join(args, " "),
                                                    exit_text(out.exit_code), utf8_lossy(out.standard_error)));
}

}  // namespace

// The guard closes every pipe end on each return path, including the early ones.
std::expected<CommandOutput, IoError> run_command(std::string_view prog, std::span<const std::string> args) {
  FdGuard g;
  // References into the guard's array, so closing through g.close also marks the slot closed for
  // the destructor.
  int& out_r = g.fds[0];
  int& out_w = g.fds[1];
  int& err_r = g.fds[2];
  int& err_w = g.fds[3];
  // Close-on-exec, so that no other child started meanwhile inherits them;
  // dup2 in the child clears the flag on the copies it makes.
  if (::pipe2(&g.fds[0], O_CLOEXEC) < 0) return std::unexpected(IoError::last_os_error());
  // If this second pipe fails, the guard still closes the first pair.
  if (::pipe2(&g.fds[2], O_CLOEXEC) < 0) return std::unexpected(IoError::last_os_error());

  // The child reads /dev/null, so a program that reads its input sees end of input at once instead
  // of waiting on this process's input.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_w, STDERR_FILENO);

  // The child starts with no blocked signals and default SIGPIPE handling,
  // whatever this process has set up for itself.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // The empty set clears the child's blocked signals; the defaults set resets SIGPIPE to its
  // default action.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string prog_s(prog);
  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(prog_s);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Pointers are taken only after argv_s is complete, so no later growth can move the strings they
  // point into.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  // posix_spawnp needs a null-terminated argument vector.
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (such as a missing program) as the result.
  const int rc = ::posix_spawnp(&pid, prog_s.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // rc is an errno value, not -1; a missing program gives ENOENT here.
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));

  // Our copies of the write ends must go, or the reads would never end.
  g.close(out_w);
  g.close(err_w);
  // Drains before waiting; waiting first could block forever while the child is stuck writing to a
  // full pipe.
  CommandOutput out;
  drain(out_r, err_r, out.standard_output, out.standard_error);

  int status = 0;
  // Retries on EINTR; any other failure returns an error and drops the captured output.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  // Only a normal exit sets exit_code; a child killed by a signal leaves it empty, so success() is
  // false.
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

std::expected<void, IoError> run_cmd_strict(std::string_view prog, std::span<const std::string> args) {
  auto out = run_command(prog, args);
  // A failure to start passes through unchanged.
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->success()) return std::unexpected(exit_error(prog, args, *out));
  return {};
}

// A failure to start is still an error here; only an unsuccessful exit is forgiven.
std::expected<void, IoError> run_cmd_soft(std::string_view prog, std::span<const std::string> args) {
  auto out = run_command(prog, args);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->success()) {
    // fmt's range formatting gives a quoted list such as ["-n", "add"].
    const std::string args_text = fmt::format("{}", args);
    const std::string err_text = utf8_lossy(out->standard_error);
    // The status field is left out when the program ended by a signal, since there is no exit code
    // to report.
    if (out->exit_code) {
      VD_LOG(Level::debug, kTarget, "routing teardown command non-zero exit (ignored)", {"prog", prog},
             {"args", args_text}, {"status", *out->exit_code}, {"stderr", err_text});
    } else {
      VD_LOG(Level::debug, kTarget, "routing teardown command non-zero exit (ignored)", {"prog", prog},
             {"args", args_text}, {"stderr", err_text});
    }
  }
  return {};
}

namespace macos {

// route runs only after ifconfig succeeds; if route cannot be started, the error is returned and
// the interface stays up. The info event is logged only when both steps pass.
std::expected<void, IoError> configure_interface(std::string_view iface, const MeshAddresses& addrs) {
  const std::string local = addrs.local.to_string();
  const std::string peer = addrs.peer.to_string();
  const std::vector<std::string> ifconfig_args{
      std::string(iface), "inet", local, peer, "netmask", addrs.netmask.to_string(), "up"};
  if (auto r = run_cmd_strict("ifconfig", ifconfig_args); !r) return r;
  const std::vector<std::string> route_args{"-n", "add", "-host", peer, "-interface", std::string(iface)};
  if (auto r = run_cmd_soft("route", route_args); !r) return r;
  VD_LOG(Level::info, kMacosTarget, "macOS: configured utun interface", {"iface", iface}, {"local", local},
         {"peer", peer});
  return {};
}

// Both steps are soft, yet a route program that cannot start returns before ifconfig down runs.
std::expected<void, IoError> teardown_interface(std::string_view iface, const MeshAddresses& addrs) {
  const std::vector<std::string> route_args{"-n", "delete", "-host", addrs.peer.to_string()};
  if (auto r = run_cmd_soft("route", route_args); !r) return r;
  const std::vector<std::string> ifconfig_args{std::string(iface), "down"};
  if (auto r = run_cmd_soft("ifconfig", ifconfig_args); !r) return r;
  VD_LOG(Level::info, kMacosTarget, "macOS: torn down utun interface", {"iface", iface});
  return {};
}

}  // namespace macos

namespace linux_ip {

// Two strict steps, then a soft route; the peer is always given as a /32 prefix.
std::expected<void, IoError> configure_interface(std::string_view iface, const MeshAddresses& addrs) {
  const std::string local = addrs.local.to_string();
  const std::string peer = addrs.peer.to_string();
  const std::string dev(iface);
  const std::vector<std::string> addr_args{"addr", "add", local, "peer", peer + "/32", "dev", dev};
  if (auto r = run_cmd_strict("ip", addr_args); !r) return r;
  const std::vector<std::string> up_args{"link", "set", dev, "up"};
  if (auto r = run_cmd_strict("ip", up_args); !r) return r;
  // The peer address already brings a host route with it; adding it again
  // normally fails with "File exists", which is why this step is soft.
  const std::vector<std::string> route_args{"route", "add", peer + "/32", "dev", dev};
  if (auto r = run_cmd_soft("ip", route_args); !r) return r;
  VD_LOG(Level::info, kLinuxTarget, "Linux: configured tun interface", {"iface", iface}, {"local", local},
         {"peer", peer});
  return {};
}

std::expected<void, IoError> teardown_interface(std::string_view iface, const MeshAddresses& addrs) {
  // The route is deleted by destination alone, with no device named.
  const std::vector<std::string> route_args{"route", "del", addrs.peer.to_string() + "/32"};
  if (auto r = run_cmd_soft("ip", route_args); !r) return r;
  const std::vector<std::string> down_args{"link", "set", std::string(iface), "down"};
  if (auto r = run_cmd_soft("ip", down_args); !r) return r;
  VD_LOG(Level::info, kLinuxTarget, "Linux: torn down tun interface", {"iface", iface});
  return {};
}

}  // namespace linux_ip

// Any build not for Apple uses the ip backend.
std::expected<void, IoError> configure_interface(std::string_view iface, const MeshAddresses& addrs) {
#if defined(__APPLE__)
  return macos::configure_interface(iface, addrs);
#else
  return linux_ip::configure_interface(iface, addrs);
#endif
}

std::expected<void, IoError> teardown_interface(std::string_view iface, const MeshAddresses& addrs) {
#if defined(__APPLE__)
  return macos::teardown_interface(iface, addrs);
#else
  return linux_ip::teardown_interface(iface, addrs);
#endif
}

}  // namespace vonu_dozi_tun::routing
