/*
 * Formats each event as one text line and writes it through a single spdlog logger, optionally
 * keeping events in memory for tests. Nothing is printed until install() runs, because event()
 * finds no logger or filter before then; a live Capture still records. Logger, filter and captured
 * records share one State behind a mutex, and enabled() skips the lock by reading atomic copies of
 * the filter pointer and the capture flag. Capture turns that flag on for its lifetime.
 */
#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vonu_dozi_log {
namespace {

// Matching ignores case, so "WARN" and "Warning" both give warn. Any other word yields nothing,
// which makes the whole filter text invalid.
std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Values that are empty or contain a space, quote, '=', newline or tab are quoted, so n=3 stays
// bare while "io: boom" is quoted for its space.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t';
  });
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    // Inside quotes, a quote or backslash gets a backslash and a newline becomes the two
    // characters \n; a tab is kept as is.
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<const Filter> filter;
  std::vector<Record> captured;
};

State& state() {
  static State* s = new State;  // never destroyed: logging outlives static teardown
  return *s;
}

// g_filter points at the Filter owned by State.filter, which stays alive because State is never
// destroyed and install stores it only once.
std::atomic<bool> g_installed{false};
std::atomic<bool> g_capturing{false};
std::atomic<const Filter*> g_filter{nullptr};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  text = trim(text);
  if (text.empty()) return std::nullopt;
  size_t pos = 0;
  // Splits on commas, and pos jumps past the end once no comma is left. Empty parts are skipped,
  // so "info,,debug" and a trailing comma still parse.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      f.directives_.push_back({"", *lvl});
    } else {
      std::string_view target = trim(part.substr(0, eq));
      auto lvl = parse_level(trim(part.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *lvl});
    }
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::from_env() {
  const char* v = std::getenv("SPDLOG_LEVEL");
  if (v != nullptr) {
    // An unset or unparsable SPDLOG_LEVEL falls back to kDefault, which is dereferenced on the
    // assumption that it parses.
    if (auto f = parse(v)) return *f;
  }
  return *parse(kDefault);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target.starts_with(d.target)) continue;
    // The longest matching target wins, and with >= a later directive of equal length replaces an
    // earlier one. With "info,vonu_dozi=debug" and target "vonu_dozi_app", both match and the
    // 9-character target wins, so debug passes.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // No match means disabled; level off never passes, even against a directive of level off.
  if (best == nullptr) return false;
  return level != Level::off && static_cast<int>(level) >= static_cast<int>(best->level);
}

void install(Sink sink) {
  bool expected = false;
  try {
    // Only the first call succeeds; a second throws into the catch below and exits the process.
    if (!g_installed.compare_exchange_strong(expected, true)) {
      throw std::runtime_error("already installed");
    }
    auto& s = state();
    std::shared_ptr<spdlog::sinks::sink> out;
    if (sink == Sink::Stdout) {
      out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    } else {
      out = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    auto logger = std::make_shared<spdlog::logger>("vonu_dozi", out);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    // spdlog passes and flushes every line; Filter does the filtering, and every line goes out at
    // spdlog's info level with its own level name already in the text.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    auto filter = std::make_shared<const Filter>(Filter::from_env());
    std::lock_guard lk(s.mu);
    s.logger = logger;
    s.filter = filter;
    g_filter.store(filter.get(), std::memory_order_release);
  } catch (...) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::exit(1);
  }
}

bool enabled(Level level, std::string_view target) {
  // An active Capture must see every event, so the filter is bypassed while capturing.
  if (g_capturing.load(std::memory_order_relaxed)) return true;
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f != nullptr && f->enabled(level, target);
}

std::string render(Level level, std::string_view target, std::string_view message,
                   const std::vector<Field>& fields) {
  std::string line;
  line.reserve(64 + message.size());
  auto name = level_name(level);
  // Right-aligns the level name to five characters: "WARN" becomes " WARN", while "ERROR" gets no
  // padding.
  for (size_t i = name.size(); i < 5; ++i) line.push_back(' ');
  line.append(name);
  line.push_back(' ');
  line.append(target);
  line.append(": ");
  line.append(message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    append_value(line, f.value);
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<const Filter> filter;
  {
    std::lock_guard lk(s.mu);
    // Records are kept whatever the filter says; the filter below only decides what is printed.
    if (g_capturing.load(std::memory_order_relaxed)) {
      s.captured.push_back(Record{level, std::string(target), std::string(message),
                                  std::vector<Field>(fields)});
    }
    // The shared pointers are copied under the lock so rendering and writing happen after it is
    // released.
    logger = s.logger;
    filter = s.filter;
  }
  if (logger && filter && filter->enabled(level, target)) {
    logger->info(render(level, target, message, std::vector<Field>(fields)));
  }
}

std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

Capture::Capture() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.captured.clear();
  g_capturing.store(true);
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  g_capturing.store(false);
  s.captured.clear();
}

std::vector<Record> Capture::records() const {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.captured;
}

std::vector<Record> Capture::find(std::string_view message, std::string_view target) const {
  std::vector<Record> out;
  for (auto& r : records()) {
    if (r.message == message && (target.empty() || r.target == target)) out.push_back(r);
  }
  return out;
}

void Capture::clear() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.captured.clear();
}

}  // namespace vonu_dozi_log
