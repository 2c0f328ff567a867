// The Secret Service backend against a real Secret Service: a private D-Bus
// session bus and an unlocked gnome-keyring-daemon with a fresh login keyring,
// both started here in a temporary home and stopped afterwards.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pairing/base64.hpp"
#include "pairing/companion.hpp"
#include "pairing/keystore.hpp"
#include "pairing/test_util.hpp"

#if defined(__SANITIZE_THREAD__)
// GLib, GIO and libsecret synchronise their worker thread with futexes and
// atomics that ThreadSanitizer cannot see, and are not built for it; what
// happens inside them is not this program's to check.
extern "C" const char* __tsan_default_suppressions() {
  // Each called_from_lib line silences interceptor reports for calls made from that library; each
  // race line silences races that have a frame in it.
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libsecret-1.so\n"
         "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libsecret-1.so\n";
}
#endif

namespace kelm_pairing::keystore {
namespace {

using peer_store::PeerStore;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The one service and account pair that every test uses; SetUp removes its item before each test.
const std::string kService(companion_app_id);
const std::string kAccount(static_key_account);

// A pid or descriptor of -1 means not started or not piped; stop() depends on these values to skip
// closing and killing.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of its stdin, when piped
  int out = -1;  // read end of its stdout, when piped
};

// Starts `argv` with the current environment; stdin/stdout piped on request,
// stderr discarded. The child is killed when this process dies, so that an
// aborted test leaves no daemon behind.
Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out) {
  // Both ends start at -1, so a stream that is not piped reaches the returned Child as -1.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // O_CLOEXEC keeps the unused pipe ends from leaking into the child; dup2 clears the flag on
  // descriptors 0 and 1, so the ends moved there stay open across exec.
  if (pipe_in && ::pipe2(in, O_CLOEXEC) != 0) return {};
  if (pipe_out && ::pipe2(out, O_CLOEXEC) != 0) return {};
  // Stands in for stdin and stdout when they are not piped, and always takes stderr.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<char*> args;
  // The argument array is built before fork, so the child does not allocate between fork and exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Read before fork so the child can tell whether the parent had already gone before the death
  // signal was armed.
  const pid_t parent = ::getpid();
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG covers only a parent that dies after the call; if the parent died first,
    // the child has been reparented and leaves at once.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_in ? in[0] : null_fd, 0);
    ::dup2(pipe_out ? out[1] : null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(null_fd);
  // The parent drops the child's end of each pipe, so a read on out sees end of file once the
  // child exits.
  if (pipe_in) ::close(in[0]);
  if (pipe_out) ::close(out[1]);
  // A failed fork yields pid -1, which the callers' ASSERT_GT on pid catches.
  if (c.pid < 0) return Child{};
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Closes the pipes, sends SIGTERM and waits to reap the child, then resets c to the defaults, so a
// second stop on the same Child does nothing.
void stop(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.out >= 0) ::close(c.out);
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, nullptr, 0);
  }
  c = Child{};
}

// One line from a child's stdout, waiting at most `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Reads one byte at a time, so nothing after the newline is taken from the pipe; on timeout, end
  // of file or a read error the partial line so far is returned, which may be empty.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll slice lets the deadline be checked even while the child prints nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char ch;
    if (::read(fd, &ch, 1) != 1) break;
    if (ch == '\n') return line;
    line.push_back(ch);
  }
  return line;
}

// Opens a separate authenticated bus connection for each query and asks the bus whether name has
// an owner; any failure to connect or to call reads as false, so the polling loop that calls this
// keeps waiting.
bool name_has_owner(const std::string& address, const char* name) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (c == nullptr) {
    g_error_free(err);
    return false;
  }
  // The call has a 2000 ms timeout, so one query cannot stall the setup deadline for long.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (r != nullptr) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b;
    g_variant_unref(r);
  } else {
    g_error_free(err);
  }
  // The connection is closed and released on every path that reaches here, so repeated polling
  // leaves no connections open.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

// One bus and one keyring daemon serve the whole suite; they sit in static members because
// SetUpTestSuite and TearDownTestSuite are static.
class SecretService : public ::testing::Test {
 protected:
  // The environment is changed before any child starts, because spawn passes the current
  // environment to execvp and the daemons read these variables.
  static void SetUpTestSuite() {
    root_ = new TempDir;
    for (const char* d : {"home", "data", "config", "cache", "run"}) {
      std::filesystem::create_directory(*root_ / d);
    }
    // The runtime directory is restricted to its owner.
    std::filesystem::permissions(*root_ / "run", std::filesystem::perms::owner_all);
    // Everything the keyring daemon touches lives under the temporary root.
    ::setenv("HOME", (*root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (*root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*root_ / "run").c_str(), 1);
    ::unsetenv("DISPLAY");

    // A session bus of our own, with no activatable services.
    auto conf = *root_ / "bus.conf";
    // The bus listens on a socket inside the temporary run directory, and the policy allows any
    // destination and any name to be owned.
    write_file(conf, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" +
                         (*root_ / "run").string() +
                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n");
    // --print-address=1 makes the daemon print its address on descriptor 1, which is the stdout
    // pipe read below.
    bus_ = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, false, true);
    ASSERT_GT(bus_.pid, 0) << "dbus-daemon could not be started";
    // Waits up to 10 seconds for the daemon to print its address line.
    address_ = read_line(bus_.out, std::chrono::seconds(10));
    ASSERT_FALSE(address_.empty()) << "dbus-daemon printed no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    // With --unlock the daemon takes the login keyring password from stdin, so stdin is piped and
    // closed right after writing.
    keyring_ = spawn({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, true, false);
    ASSERT_GT(keyring_.pid, 0) << "gnome-keyring-daemon could not be started";
    const char kPassword[] = "vonu-dozi-test";
    // Writes the password bytes without the terminating NUL.
    ASSERT_EQ(::write(keyring_.in, kPassword, sizeof kPassword - 1), static_cast<ssize_t>(sizeof kPassword - 1));
    ::close(keyring_.in);
    // Marked closed so that stop() does not close the descriptor a second time.
    keyring_.in = -1;

    // Polls every 50 ms for up to 20 seconds until the Secret Service name is owned on the private
    // bus.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!name_has_owner(address_, "org.freedesktop.secrets")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the Secret Service did not appear on the bus";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    set_secret_store(nullptr);  // the platform store
  }

  // Stops the children in reverse order of starting, then removes the temporary tree.
  static void TearDownTestSuite() {
    stop(keyring_);
    stop(bus_);
    delete root_;
    root_ = nullptr;
  }

  // Each test starts with no item for the shared pair; the status is ignored because the item is
  // usually absent.
  void SetUp() override { secret_store()->remove(kService, kAccount); }

  static TempDir* root_;
  static Child bus_;
  static Child keyring_;
  static std::string address_;
};

TempDir* SecretService::root_ = nullptr;
Child SecretService::bus_;
Child SecretService::keyring_;
std::string SecretService::address_;

// Returns 32 consecutive byte values that wrap modulo 256, for example key_bytes(5) is 5, 6, ...,
// 36, so different first values give keys that tests can tell apart.
std::vector<uint8_t> key_bytes(uint8_t first) {
  std::vector<uint8_t> v(32);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(first + i);  // includes a zero byte
  return v;
}

// Checks the status codes of every operation on an absent item, a duplicate add, update, copy and
// remove.
TEST_F(SecretService, ItemsBehaveLikeKeychainItems) {
  auto store = secret_store();
  std::vector<uint8_t> data;
  // All three operations on an item that does not exist report kStatusItemNotFound, not a generic
  // failure.
  EXPECT_EQ(store->copy(kService, kAccount, data), kStatusItemNotFound);
  EXPECT_EQ(store->update(kService, kAccount, key_bytes(1)), kStatusItemNotFound);
  EXPECT_EQ(store->remove(kService, kAccount), kStatusItemNotFound);

  EXPECT_EQ(store->add(kService, kAccount, key_bytes(0)), kStatusSuccess);
  // A second add neither overwrites nor succeeds; the copy below still returns key_bytes(0).
  EXPECT_EQ(store->add(kService, kAccount, key_bytes(1)), kStatusDuplicateItem);
  ASSERT_EQ(store->copy(kService, kAccount, data), kStatusSuccess);
  EXPECT_EQ(data, key_bytes(0));
  // Items are kept apart by account, so another account under the same service finds nothing.
  EXPECT_EQ(store->copy(kService, "other-account", data), kStatusItemNotFound);

  EXPECT_EQ(store->update(kService, kAccount, key_bytes(5)), kStatusSuccess);
  ASSERT_EQ(store->copy(kService, kAccount, data), kStatusSuccess);
  EXPECT_EQ(data, key_bytes(5));

  EXPECT_EQ(store->remove(kService, kAccount), kStatusSuccess);
  // After removal, load_secret reports the item as absent rather than as a failure.
  EXPECT_TRUE(std::holds_alternative<NoSecret>(load_secret(kService, kAccount)));
}

// Checks that loading a file that still holds the secret key moves that key into the service,
// replaces the item already there, and rewrites the file without the key.
TEST_F(SecretService, LoadingMovesTheFileKeyIntoTheServiceReplacingAnOlderItem) {
  // An older item under the same service and account, which the migration has to replace.
  ASSERT_EQ(secret_store()->add(kService, kAccount, key_bytes(100)), kStatusSuccess);
  TempDir dir;
  auto path = dir / "peers.json";
  // The file's own identity carries key_bytes(0) as its secret, distinct from the key_bytes(100)
  // already in the service.
  write_file(path, R"({"schema":"KELM-PEER-STORE-V1","version":"0.29.0","peers":[],"own_identity":{"public":")" +
                       base64::encode(key_bytes(1)) + R"(","secret":")" + base64::encode(key_bytes(0)) +
                       R"(","name":"Ann","device":"laptop","created_at":"c"}})");
  ::chmod(path.c_str(), 0644);

  // load_or_empty is where the migration runs; this call must succeed and leave the file
  // rewritten.
  auto s = PeerStore::load_or_empty(path);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(s->own_identity->secret.empty());
  // The rewritten file is owner-only even though it was world-readable before.
  EXPECT_EQ(file_mode(path), 0600u);
  // The rewrite leaves no temporary file beside the store.
  EXPECT_FALSE(std::filesystem::exists(dir / "peers.json.tmp"));
  auto text = read_file(path);
  ASSERT_TRUE(text.has_value());
  // The secret field stays in the file as an empty string.
  EXPECT_NE(text->find("\"secret\": \"\","), std::string::npos) << *text;

  // The service now holds the file's key, not the older key_bytes(100).
  auto item = load_secret(kService, kAccount);
  ASSERT_TRUE(std::holds_alternative<Secret>(item));
  EXPECT_EQ(std::vector<uint8_t>(std::get<Secret>(item).key.begin(), std::get<Secret>(item).key.end()),
            key_bytes(0));

  // The key pair now comes from the service: the file no longer has it.
  auto reloaded = PeerStore::load_or_empty(path);
  // A second load of the already migrated file must still succeed.
  ASSERT_TRUE(reloaded.has_value());
  // With the file's secret empty, the private key can only have come from the service item.
  auto pair = reloaded->own_identity->to_keypair();
  ASSERT_TRUE(pair.has_value()) << pair.error().display();
  EXPECT_EQ(std::vector<uint8_t>(pair->private_key.begin(), pair->private_key.end()), key_bytes(0));
}

}  // namespace
}  // namespace kelm_pairing::keystore
