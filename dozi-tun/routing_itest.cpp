// The routing commands against fake ifconfig, route and ip programs put alone
// on PATH: each fake records its name and arguments and exits as the test
// tells it through files in its directory.
#include "dozi-tun/routing.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace vonu_dozi_tun::routing {
namespace {

namespace fs = std::filesystem;
using vonu_dozi_common::IoKind;
using vonu_dozi_log::Level;
using ::testing::ElementsAre;

// These addresses appear verbatim in the expected call lines below.
const MeshAddresses kAddrs = {
    .local = asio::ip::make_address_v4("100.64.99.2"),
    .peer = asio::ip::make_address_v4("100.64.99.130"),
    .netmask = asio::ip::make_address_v4("255.255.255.255"),
};

// Each test gets a fresh temporary directory holding the fakes, with PATH pointing only there;
// TearDown restores the old PATH.
class RoutingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/vd-routing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Keeping "unset" apart from "set" lets TearDown unset PATH rather than set it empty.
    const char* path = ::getenv("PATH");
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    ::setenv("PATH", dir_.c_str(), 1);  // the fakes and nothing else
    for (const char* prog : {"ifconfig", "route", "ip"}) install_fake(prog);
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // Removes the fakes, calls.log and every status and stderr file with them.
    fs::remove_all(dir_);
  }

  // A fake that appends "prog arg1 arg2 ..." (arguments separated by '|') to
  // calls.log, writes KEY.stderr to standard error and exits with KEY.status,
  // where KEY is the program name and its arguments joined by '_' (with '/'
// written as '+'). A status
  // of "kill" ends it by a signal.
  void install_fake(const std::string& prog) {
    const fs::path p = dir_ / prog;
    std::ofstream f(p);
    f << "#!/bin/sh\n"
         "PATH=/usr/bin:/bin\n"
         "d=$(dirname \"$0\")\n"
         "line=$(basename \"$0\"); key=$line\n"
         "for a in \"$@\"; do line=\"$line|$a\"; key=\"${key}_$a\"; done\n"
         "key=$(printf '%s' \"$key\" | tr / +)\n"
         "echo \"$line\" >> \"$d/calls.log\"\n"
         "echo noise-on-stdout\n"
         "[ -f \"$d/$key.stderr\" ] && cat \"$d/$key.stderr\" >&2\n"
         "st=0; [ -f \"$d/$key.status\" ] && st=$(cat \"$d/$key.status\")\n"
         "[ \"$st\" = kill ] && kill -9 $$\n"
         "exit $st\n";
    f.close();
    // Replaces the file's permissions with owner read, write and execute, so posix_spawnp can run
    // it.
    fs::permissions(p, fs::perms::owner_all);
  }
  // With the fake gone, PATH holds no such program and starting it fails as not found.
  void remove_fake(const std::string& prog) { fs::remove(dir_ / prog); }
  // Makes the call `key` (program and arguments joined by '_') exit as given.
  void make_fail(std::string key, const std::string& status, const std::string& err = "") {
    // Same '/' to '+' mapping as the script, so the file names match the key the fake computes.
    std::replace(key.begin(), key.end(), '/', '+');
    // A later call with "0" makes the step succeed again.
    std::ofstream(dir_ / (key + ".status")) << status;
    // Binary mode writes bytes such as 0xFF unchanged.
    if (!err.empty()) std::ofstream(dir_ / (key + ".stderr"), std::ios::binary) << err;
  }
  // Returns an empty list when calls.log does not exist, because the read loop never runs.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "calls.log");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  std::optional<std::string> saved_path_;
};

// Expected calls.log lines: program and arguments joined by '|'.
const char* kIfconfigUp = "ifconfig|utun3|inet|100.64.99.2|100.64.99.130|netmask|255.255.255.255|up";
const char* kRouteAdd = "route|-n|add|-host|100.64.99.130|-interface|utun3";
const char* kRouteDelete = "route|-n|delete|-host|100.64.99.130";
const char* kIfconfigDown = "ifconfig|utun3|down";

TEST_F(RoutingCommands, MacosConfigureRunsIfconfigThenRouteAndLogs) {
  vonu_dozi_log::Capture cap;
  ASSERT_TRUE(macos::configure_interface("utun3", kAddrs).has_value());
  EXPECT_THAT(calls(), ElementsAre(kIfconfigUp, kRouteAdd));

  auto events = cap.find("macOS: configured utun interface", "vonu_dozi_tun::routing::macos");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::info);
  EXPECT_EQ(events[0].field("iface"), "utun3");
  EXPECT_EQ(events[0].field("local"), "100.64.99.2");
  EXPECT_EQ(events[0].field("peer"), "100.64.99.130");
}

// The three cases are an exit code with stderr text, a signal with no exit code, and a stderr
// holding an invalid 0xFF byte. That byte comes back as the three bytes of the replacement
// character.
TEST_F(RoutingCommands, MacosConfigureFailsWhenIfconfigExitsUnsuccessfully) {
  const std::string args = "utun3 inet 100.64.99.2 100.64.99.130 netmask 255.255.255.255 up";
  const std::string key = "ifconfig_utun3_inet_100.64.99.2_100.64.99.130_netmask_255.255.255.255_up";
  const struct {
    std::string status, err, text;
  } cases[] = {
      {"1", "ifconfig: ioctl (SIOCAIFADDR): File exists\n",
       "ifconfig " + args + ": exit Some(1) stderr=ifconfig: ioctl (SIOCAIFADDR): File exists\n"},
      {"kill", "", "ifconfig " + args + ": exit None stderr="},
      {"3", "bad \xFF byte", "ifconfig " + args + ": exit Some(3) stderr=bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    // Old stderr is removed so the "kill" case, which writes none, does not report the previous
    // case's text.
    fs::remove(dir_ / "calls.log");
    fs::remove(dir_ / (key + ".stderr"));
    make_fail(key, c.status, c.err);
    auto r = macos::configure_interface("utun3", kAddrs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::Other);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_THAT(calls(), ElementsAre(kIfconfigUp));  // no route after a failed ifconfig
  }
}

// route add exits 1 and route delete is killed, yet both configure and teardown succeed and every
// step still runs.
TEST_F(RoutingCommands, SoftStepsLogAnUnsuccessfulExitAndCarryOn) {
  vonu_dozi_log::Capture cap;
  make_fail("route_-n_add_-host_100.64.99.130_-interface_utun3", "1", "route: writing to routing socket: File exists\n");
  make_fail("route_-n_delete_-host_100.64.99.130", "kill");
  ASSERT_TRUE(macos::configure_interface("utun3", kAddrs).has_value());
  ASSERT_TRUE(macos::teardown_interface("utun3", kAddrs).has_value());
  EXPECT_THAT(calls(), ElementsAre(kIfconfigUp, kRouteAdd, kRouteDelete, kIfconfigDown));

  auto soft = cap.find("routing teardown command non-zero exit (ignored)", "vonu_dozi_tun::routing");
  ASSERT_EQ(soft.size(), 2u);
  EXPECT_EQ(soft[0].level, Level::debug);
  EXPECT_EQ(soft[0].field("prog"), "route");
  // args keeps fmt's quoted-list form, not the blank-joined form used in strict errors.
  EXPECT_EQ(soft[0].field("args"), R"(["-n", "add", "-host", "100.64.99.130", "-interface", "utun3"])");
  EXPECT_EQ(soft[0].field("status"), "1");
  EXPECT_EQ(soft[0].field("stderr"), "route: writing to routing socket: File exists\n");
  // The kill case ended by a signal, so no status field was logged.
  EXPECT_EQ(soft[1].field("status"), std::nullopt);  // ended by a signal
  EXPECT_EQ(soft[1].field("stderr"), "");

  EXPECT_EQ(cap.count("macOS: configured utun interface"), 1u);
  auto down = cap.find("macOS: torn down utun interface", "vonu_dozi_tun::routing::macos");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].level, Level::info);
  EXPECT_EQ(down[0].field("iface"), "utun3");
}

// Each missing program gives NotFound, stops the steps after it and suppresses the info event.
// Steps before it have already run.
TEST_F(RoutingCommands, AProgramThatCannotStartStopsTheStepsThatFollow) {
  const struct {
    const char* missing;
    bool teardown;
    std::vector<std::string> ran;
  } cases[] = {
      {"ifconfig", false, {}},
      {"route", false, {kIfconfigUp}},  // the interface is already up
      {"route", true, {}},              // the interface is not brought down
      {"ifconfig", true, {kRouteDelete}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.missing) + (c.teardown ? " teardown" : " configure"));
    fs::remove(dir_ / "calls.log");
    // Reinstalls both fakes, since the previous case removed one.
    for (const char* prog : {"ifconfig", "route"}) install_fake(prog);
    remove_fake(c.missing);
    vonu_dozi_log::Capture cap;
    auto r = c.teardown ? macos::teardown_interface("utun3", kAddrs) : macos::configure_interface("utun3", kAddrs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::NotFound);
    EXPECT_EQ(calls(), c.ran);
    EXPECT_EQ(cap.count("macOS: configured utun interface") + cap.count("macOS: torn down utun interface"), 0u);
  }
}

const char* kIpAddr = "ip|addr|add|100.64.99.2|peer|100.64.99.130/32|dev|dozi0";
const char* kIpUp = "ip|link|set|dozi0|up";
const char* kIpRouteAdd = "ip|route|add|100.64.99.130/32|dev|dozi0";
const char* kIpRouteDel = "ip|route|del|100.64.99.130/32";
const char* kIpDown = "ip|link|set|dozi0|down";

// The two soft ip route steps exit 2, and configure and teardown still succeed with two debug
// events.
TEST_F(RoutingCommands, LinuxBackendRunsIpWithTheStrictAndSoftSplit) {
  vonu_dozi_log::Capture cap;
  make_fail("ip_route_add_100.64.99.130/32_dev_dozi0", "2", "RTNETLINK answers: File exists\n");
  make_fail("ip_route_del_100.64.99.130/32", "2", "RTNETLINK answers: No such process\n");
  ASSERT_TRUE(linux_ip::configure_interface("dozi0", kAddrs).has_value());
  ASSERT_TRUE(linux_ip::teardown_interface("dozi0", kAddrs).has_value());
  EXPECT_THAT(calls(), ElementsAre(kIpAddr, kIpUp, kIpRouteAdd, kIpRouteDel, kIpDown));
  EXPECT_EQ(cap.count("routing teardown command non-zero exit (ignored)", "vonu_dozi_tun::routing"), 2u);
  auto up = cap.find("Linux: configured tun interface", "vonu_dozi_tun::routing::linux");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].field("local"), "100.64.99.2");
  EXPECT_EQ(up[0].field("peer"), "100.64.99.130");
  EXPECT_EQ(cap.count("Linux: torn down tun interface", "vonu_dozi_tun::routing::linux"), 1u);

  // Each failing strict step ends configure; the link step appears only in the second case because
  // the address step must pass first.
  const struct {
    std::string key, text;
    std::vector<std::string> ran;
  } strict[] = {
      {"ip_addr_add_100.64.99.2_peer_100.64.99.130/32_dev_dozi0",
       "ip addr add 100.64.99.2 peer 100.64.99.130/32 dev dozi0: exit Some(2) stderr=oops\n", {kIpAddr}},
      {"ip_link_set_dozi0_up", "ip link set dozi0 up: exit Some(2) stderr=oops\n", {kIpAddr, kIpUp}},
  };
  for (const auto& c : strict) {
    fs::remove(dir_ / "calls.log");
    make_fail(c.key, "2", "oops\n");
    auto r = linux_ip::configure_interface("dozi0", kAddrs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(calls(), c.ran);
    // Resets this step to exit 0, so in the next case it passes and the following step is the one
    // that fails.
    make_fail(c.key, "0");
  }
}

// Uses the real sh. TearDown restores PATH afterwards.
TEST_F(RoutingCommands, RunCommandCapturesBothStreamsWithoutDeadlockAndGivesNoInput) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // Both streams far beyond a pipe's buffer, interleaved; cat must see end of
  // input at once rather than wait on the test's own standard input.
  const std::vector<std::string> args{
      "-c", "cat; i=0; while [ $i -lt 2000 ]; do echo 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde; "
            "echo fedcba9876543210fedcba9876543210fedcba9876543210fedcba987654321 >&2; i=$((i+1)); done; exit 7"};
  auto out = run_command("sh", args);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_FALSE(out->success());
  // 2000 lines of 63 characters plus a newline: 2000 × 64 = 128000 bytes on each stream.
  EXPECT_EQ(out->standard_output.size(), 2000u * 64);
  EXPECT_EQ(out->standard_error.size(), 2000u * 64);
  EXPECT_EQ(out->standard_error.substr(0, 6), "fedcba");

  // A missing program gives NotFound. The soft wrapper returns that error rather than logging and
  // succeeding.
  auto missing = run_command("vd-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  auto soft_missing = run_cmd_soft("vd-no-such-program", {});
  ASSERT_FALSE(soft_missing.has_value());
  EXPECT_EQ(soft_missing.error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace vonu_dozi_tun::routing
