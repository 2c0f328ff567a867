// Running the built programs as a user would: a child process with an exact
// environment, its log lines in a file, and (for `vonu-dozi serve-stdio`) a
// JSON-line conversation over its standard input and output. Programs are
// started with an argument vector, never through a shell. Test helper, used
// from one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vonu_dozi_system {

using namespace std::chrono_literals;

inline std::string bin(std::string_view name) { return std::string(VD_BIN_DIR) + "/" + std::string(name); }

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a program to its end; its exit status and combined output.
struct Ran {
  int status = -1;
  std::string output;
};

inline Ran run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> a;
  std::vector<std::string> args = argv;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  Ran r;
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Child {
 public:
  // Starts argv[0] (found on PATH) with exactly `env`. Standard output and
  // error go to `log`, except that with `converse` standard input and output
  // are pipes to this object.
  Child(std::vector<std::string> argv, std::vector<std::string> env, std::filesystem::path log, bool converse = false)
      : log_(std::move(log)) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (converse && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (converse) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 2, 1);
    }
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (converse) {
      ::close(in[0]);
      ::close(out[1]);
      in_ = in[1];
      out_ = out[0];
    }
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  std::string log() const { return read_all(log_); }

  // Waits until the log holds `text`; the log then.
  std::optional<std::string> wait_log(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string l = log();
      if (l.find(text) != std::string::npos) return l;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Sends one request line and gives the answer line carrying its id (other
  // answers arriving first are kept for later calls), or nothing in time.
  std::optional<std::string> call(std::string_view cmd, std::string_view args_json = "{}",
                                  std::chrono::milliseconds limit = 20s) {
    const int id = ++next_id_;
    const std::string line =
        "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + std::string(args_json) + "}\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t pos; (pos = buffered_.find('\n')) != std::string::npos;) {
        std::string answer = buffered_.substr(0, pos);
        if (answer.starts_with(prefix)) {
          buffered_.erase(0, pos + 1);
          return answer;
        }
        kept_ += answer + "\n";
        buffered_.erase(0, pos + 1);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes standard input (serve-stdio's end of input).
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  void signal(int sig) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  // The exit status, or nothing when the process is still running after
  // `limit` (a process ended by a signal gives 128 + the signal).
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 0;
  std::string buffered_;
  std::string kept_;
};

}  // namespace vonu_dozi_system
