// The vonu-dozi program, run as a user would run it: fixture stores under
// XDG_DATA_HOME, exact standard output, standard error and exit status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pairing/base64.hpp"
#include "pairing/test_util.hpp"

namespace {

using kelm_pairing::testing::read_file;
using kelm_pairing::testing::TempDir;
using kelm_pairing::testing::write_file;
using ::testing::UnorderedElementsAre;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs build/bin/vonu-dozi with `args`, a small fixed environment plus
// `env`, and `input` on standard input.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& input = "") {
  std::vector<std::string> argv{std::string(VD_BIN_DIR) + "/vonu-dozi"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  if (rc != 0) return o;

  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, 10000) <= 0) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

std::string b64(std::vector<uint8_t> v) { return kelm_pairing::base64::encode(v); }

std::vector<uint8_t> key(uint8_t first) {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

const std::string kPeers =
    R"({"id":"p1","name":"May","device":"","static_pk":"k","paired_at":"2024-01-01","last_seen_at":"2024-05-01T10:00:00Z","last_addrs":["192.0.2.1:51820"]},)"
    R"({"id":"p2","name":"No-show","device":"tablet","static_pk":"k","paired_at":"2024-01-02","last_seen_at":"","trust":"verified","last_addrs":[]},)"
    R"({"id":"p3","name":"J\u00fcne","device":"phone","static_pk":"k","paired_at":"2024-01-03","last_seen_at":"2024-06-01T09:00:00Z","last_addrs":["[2001:db8::1]:51820","192.0.2.3:1"]})";

std::string store_with(const std::string& public_b64, const std::string& secret = "",
                       const std::string& schema = "KELM-PEER-STORE-V1") {
  return "{\n  \"schema\": \"" + schema + "\",\n  \"version\": \"0.29.0\",\n  \"own_identity\": {\"public\": \"" +
         public_b64 + "\", \"secret\": \"" + secret +
         "\", \"name\": \"Ann\", \"device\": \"laptop\", \"created_at\": \"2024-01-01T00:00:00Z\"},\n"
         "  \"peers\": [" + kPeers + "],\n  \"last_backup_at\": \"2024-02-02T00:00:00Z\"\n}";
}

class Program : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    // No session bus: the keystore reports itself unavailable.
    return {{"HOME", (home_ / "home").string()},
            {"XDG_DATA_HOME", data_.path().string()},
            {"XDG_RUNTIME_DIR", home_.path().string()}};
  }
  void put(const std::string& text) { write_file(file_, text); }

  TempDir home_;
  TempDir data_;
  std::filesystem::path file_ = data_ / "app.kelm.desktop" / "peers.json";
};

TEST_F(Program, TheFiveCommandsPrintCompactJson) {
  put(store_with(b64(key(0x0a))));
  const std::string hex = "0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829";
  struct Case {
    const char* name;
    std::string out;
  } cases[] = {
      {"own_identity", R"({"name":"Ann","device":"laptop","public_hex":")" + hex +
                           R"(","fingerprint":"0a0b0c0d0e0f1011","created_at":"2024-01-01T00:00:00Z"})"},
      {"list_peers",
       "[{\"id\":\"p3\",\"name\":\"J\xc3\xbcne\",\"device\":\"phone\",\"paired_at\":\"2024-01-03\",\"last_seen_at\":"
       "\"2024-06-01T09:00:00Z\",\"trust\":\"unverified\",\"last_addrs\":[\"[2001:db8::1]:51820\",\"192.0.2.3:1\"]},"
       R"({"id":"p1","name":"May","device":"","paired_at":"2024-01-01","last_seen_at":"2024-05-01T10:00:00Z",)"
       R"("trust":"unverified","last_addrs":["192.0.2.1:51820"]},)"
       R"({"id":"p2","name":"No-show","device":"tablet","paired_at":"2024-01-02","last_seen_at":"","trust":"verified",)"
       R"("last_addrs":[]}])"},
      {"peer_store_path", "\"" + file_.string() + "\""},
      {"dozi_config", R"({"real_tun":false,"relay_fallback_ready":false,"relay_host":"VONU_DOZI_RELAY_HOST not set"})"},
      {"backup_status",
       R"({"has_identity":true,"has_never_backed_up":false,"last_backup_at":"2024-02-02T00:00:00Z","peer_count":3})"},
  };
  for (const auto& c : cases) {
    auto o = run({"call", c.name}, env());
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.out, c.out + "\n") << c.name;
    EXPECT_EQ(o.err, "") << c.name;
  }

  auto e = env();
  e["VONU_DOZI_RELAY_HOST"] = "198.51.100.7:7000";
  e["VONU_DOZI_RELAY_PK_HEX"] = "  " + std::string(64, 'a') + "\n";
  e["VONU_DOZI_USE_REAL_TUN"] = "On";
  auto o = run({"call", "dozi_config", "{}"}, e);
  EXPECT_EQ(o.out, R"({"real_tun":true,"relay_fallback_ready":true,"relay_host":"198.51.100.7:7000"})" "\n");
}

TEST_F(Program, RejectionsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::string store;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {store_with(b64(key(1)) + "="), {"call", "own_identity"}, "own_identity.public: bad base64\n"},
      {store_with(b64(std::vector<uint8_t>(31, 1))), {"call", "own_identity"}, "own_identity.public: wrong length 31\n"},
      {"{\n  \"schema\": \"KELM-PEER-STORE-V1\",\n  \"version\": \"0.29.0\",\n  \"peers\": [],\n  \"peers\": []\n}",
       {"call", "list_peers"},
       "load store: internal bug: store decode: duplicate field `peers` at line 5 column 9\n"},
      {store_with(b64(key(1)), "", "KELM-PEER-STORE-v1"),
       {"call", "backup_status"},
       "load store: internal bug: unsupported store schema: KELM-PEER-STORE-v1 (expected KELM-PEER-STORE-V1)\n"},
      {store_with(b64(key(1))), {"call", "start_the_engines"}, "command start_the_engines not found\n"},
      {store_with(b64(key(1))), {"call", "list_peers", "{not json"},
       "invalid arguments: expected a JSON object, got {not json\n"},
  };
  for (const auto& c : cases) {
    put(c.store);
    auto o = run(c.args, env());
    EXPECT_EQ(o.status, 1) << c.args[1];
    EXPECT_EQ(o.out, "") << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

TEST_F(Program, AMissingStoreAnswersEmptyAndIsNotCreated) {
  for (const char* name : {"own_identity", "list_peers", "backup_status"}) {
    EXPECT_EQ(run({"call", name}, env()).status, 0) << name;
  }
  EXPECT_EQ(run({"call", "list_peers"}, env()).out, "[]\n");
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
}

TEST_F(Program, WithoutAKeystoreTheFileKeepsItsKey) {
  const std::string original = store_with(b64(key(0x0a)), b64(key(0x40)));
  put(original);
  auto o = run({"call", "backup_status"}, env());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(read_file(file_), original);
}

TEST_F(Program, ServeStdioAnswersConcurrentCommandsByLine) {
  put(store_with(b64(key(0x0a))));
  auto o = run({"serve-stdio"}, env(),
               R"({"id":1,"cmd":"backup_status","args":{}})" "\n"
               R"({"id":2,"cmd":"peer_store_path"})" "\n"
               R"({"id":3,"cmd":"no_such_command"})" "\n"
               "garbage\n"
               R"({"id":4,"cmd":"dozi_config"})" "\n"
               R"({"id":5,"cmd":"own_identity"})" "\n");
  EXPECT_EQ(o.status, 0);
  std::vector<std::string> lines;
  std::istringstream split(o.out);
  for (std::string l; std::getline(split, l);) lines.push_back(l);
  EXPECT_THAT(lines,
              UnorderedElementsAre(
                  R"({"id":1,"ok":{"has_identity":true,"has_never_backed_up":false,"last_backup_at":"2024-02-02T00:00:00Z","peer_count":3}})",
                  R"({"id":2,"ok":")" + file_.string() + "\"}",
                  R"({"id":3,"err":"command no_such_command not found"})",
                  R"({"id":null,"err":"invalid request: not valid JSON"})",
                  R"({"id":4,"ok":{"real_tun":false,"relay_fallback_ready":false,"relay_host":"VONU_DOZI_RELAY_HOST not set"}})",
                  ::testing::StartsWith(R"({"id":5,"ok":{"name":"Ann")")));
  EXPECT_EQ(o.out.back(), '\n');
}

TEST_F(Program, HelpAndNoArgumentsPrintUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}}) {
    auto o = run(args, env());
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, ::testing::HasSubstr("vonu-dozi call NAME [ARGS_JSON]"));
  }
  auto o = run({"--bogus"}, env());
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, ::testing::HasSubstr("Usage:"));
}

}  // namespace
