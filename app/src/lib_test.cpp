/*
 * Tests the dispatch layer against a table of test commands. The tests cover how call reports
 * unknown names, results, handler errors and non-object arguments; how serve_stdio runs requests
 * concurrently and answers every malformed line; and how snake-case parameters map to camel case
 * keys. A custom stream buffer watches the server's flushed output so one command can wait for
 * another's answer.
 */
#include "app/src/lib.hpp"

#include <atomic>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonu_dozi_app {
namespace {

using ::testing::UnorderedElementsAre;

// Builds a successful result from any JSON value.
CommandResult ok(Json v) { return CommandResult(std::move(v)); }

// A table of test commands: "echo" answers its arguments, "fail" an error,
// "slow" waits (up to 5 s) until the answer of "fast" has been written, so
// only concurrent execution lets both answer promptly and in the order fast,
// slow.
struct TestCommands {
  // Counts how many handlers were actually entered, so tests can show that a rejected call ran
  // nothing.
  std::atomic<int> runs{0};
  std::atomic<bool> fast_answered{false};
  CommandTable table;

  TestCommands() {
    table.add("echo", [this](std::shared_ptr<AppState>, nlohmann::json args) -> asio::awaitable<CommandResult> {
      ++runs;
      // Round-tripping through text turns the plain json arguments into the ordered Json result
      // type.
      co_return ok(Json::parse(args.dump()));
    });
    table.add("fail", [this](std::shared_ptr<AppState>, nlohmann::json) -> asio::awaitable<CommandResult> {
      ++runs;
      co_return std::unexpected(std::string("it went wrong"));
    });
    table.add("slow", [this](std::shared_ptr<AppState>, nlohmann::json) -> asio::awaitable<CommandResult> {
      ++runs;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // At most 500 waits of 10 ms, that is 5 s. If requests were handled one after another, fast
      // could not answer while slow waits, so slow would answer "alone" after the full wait.
      for (int i = 0; i < 500 && !fast_answered; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return ok(fast_answered ? "after fast" : "alone");
    });
    table.add("fast", [this](std::shared_ptr<AppState>, nlohmann::json) -> asio::awaitable<CommandResult> {
      ++runs;
      co_return ok("fast");
    });
  }
};

class Dispatch : public ::testing::Test {
 protected:
  vonu_dozi_common::Runtime runtime_{2, 1};
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(AppState{runtime_});
  TestCommands commands_;

  // Output buffer that tells "slow" once the answer of "fast" is out; the
  // server flushes after every line.
  struct WatchingBuf : std::stringbuf {
    std::atomic<bool>* fast_answered;
    explicit WatchingBuf(std::atomic<bool>* flag) : fast_answered(flag) {}
    // Called on every flush, and serve_stdio flushes after each line, so the flag is set as soon
    // as the fast answer line is out.
    int sync() override {
      if (str().find(R"("ok":"fast")") != std::string::npos) *fast_answered = true;
      return 0;
    }
  };

  std::vector<std::string> serve(const std::string& input) {
    std::istringstream in(input);
    WatchingBuf buf(&commands_.fast_answered);
    std::ostream out(&buf);
    // serve_stdio waits for every answer before returning, so the buffer is complete when it is
    // split into lines.
    EXPECT_EQ(serve_stdio(commands_.table, state_, in, out), 0);
    std::vector<std::string> lines;
    std::istringstream split(buf.str());
    for (std::string l; std::getline(split, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(Dispatch, AnUnknownNameIsRejectedAndRunsNothing) {
  std::ostringstream out, err;
  // Lookup is case-sensitive, so "Echo" does not match "echo", and runs stays 0.
  EXPECT_EQ(call(commands_.table, state_, "Echo", "", out, err), 1);
  EXPECT_EQ(err.str(), "command Echo not found\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(commands_.runs, 0);
}

TEST_F(Dispatch, CallPrintsTheResultOrTheErrorText) {
  std::ostringstream out, err;
  EXPECT_EQ(call(commands_.table, state_, "echo", R"({"peerId":"ab","n":[1,"\u00e9"]})", out, err), 0);
  EXPECT_EQ(out.str(), "{\"n\":[1,\"\xc3\xa9\"],\"peerId\":\"ab\"}\n");
  EXPECT_EQ(err.str(), "");

  std::ostringstream out2, err2;
  EXPECT_EQ(call(commands_.table, state_, "fail", "", out2, err2), 1);
  EXPECT_EQ(err2.str(), "it went wrong\n");
  EXPECT_EQ(out2.str(), "");

  std::ostringstream out3, err3;
  EXPECT_EQ(call(commands_.table, state_, "echo", "[1]", out3, err3), 1);
  EXPECT_EQ(err3.str(), "invalid arguments: expected a JSON object, got [1]\n");
  // Two runs: the third call is rejected before any handler starts.
  EXPECT_EQ(commands_.runs, 2);
}

TEST_F(Dispatch, ServeStdioRunsCommandsConcurrentlyAndAnswersInCompletionOrder) {
  auto lines = serve(R"({"id":1,"cmd":"slow"})"
                     "\n"
                     R"({"id":2,"cmd":"fast","args":{}})"
                     "\n");
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":2,"ok":"fast"})", R"({"id":1,"ok":"after fast"})"}));
}

TEST_F(Dispatch, ServeStdioAnswersEveryLineAndSurvivesMalformedOnes) {
  // Nine non-blank lines, eight of them with content, and the empty line gets no answer, so eight
  // answers are expected; the last line has no trailing newline, and getline still yields it.
  auto lines = serve(
      "not json\n"
      "\n"
      "[1,2]\n"
      R"({"id":"a","cmd":5})" "\n"
      R"({"id":7,"cmd":"echo","args":"x"})" "\n"
      R"({"id":8,"cmd":"nope"})" "\n"
      R"({"cmd":"fail"})" "\n"
      R"({"id":9,"cmd":"echo","args":{"k":"v"}})" "\n"
      R"({"id":10,"cmd":"echo","args":null})");  // no newline before end of input
  // Unordered matching, because answers follow completion order, not input order.
  EXPECT_THAT(lines, UnorderedElementsAre(R"({"id":null,"err":"invalid request: not valid JSON"})",
                                          R"({"id":null,"err":"invalid request: expected a JSON object"})",
                                          R"({"id":"a","err":"invalid request: \"cmd\" must be a string"})",
                                          R"({"id":7,"err":"invalid request: \"args\" must be an object"})",
                                          R"({"id":8,"err":"command nope not found"})",
                                          R"({"id":null,"err":"it went wrong"})",
                                          R"({"id":9,"ok":{"k":"v"}})", R"({"id":10,"ok":{}})"));
}

TEST(Arguments, CamelCaseKeysBindToSnakeCaseParameters) {
  EXPECT_EQ(camel_case("peer_id"), "peerId");
  EXPECT_EQ(camel_case("own_identity_public_hex"), "ownIdentityPublicHex");
  // Only the camel case key is read; the snake-case "peer_id" is ignored.
  auto args = nlohmann::json::parse(R"({"peerId":"abc","peer_id":"wrong","n":1})");
  EXPECT_EQ(string_arg(args, "start_tunnel", "peer_id"), "abc");
  EXPECT_EQ(string_arg(args, "start_tunnel", "n").error(),
            "invalid args `n` for command `start_tunnel`: expected a string");
  EXPECT_EQ(string_arg(nlohmann::json::object(), "start_tunnel", "peer_id").error(),
            "invalid args `peerId` for command `start_tunnel`: command start_tunnel missing required key peerId");
}

}  // namespace
}  // namespace vonu_dozi_app
