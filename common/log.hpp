// Structured logging: one line per event with time, level, target, message and
// named fields as key=value. The filter comes from SPDLOG_LEVEL with the syntax
// "LEVEL" or "TARGET=LEVEL" joined by commas; targets match by prefix and the
// longest matching directive wins. Unset or unparsable gives the default
// "info,vonu_dozi=debug". All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace vonu_dozi_log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);

// One named field of an event; the value is already rendered as text.
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  template <typename T>
    requires(std::is_arithmetic_v<T>)
  Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
};

// A parsed filter.
class Filter {
 public:
  static constexpr std::string_view kDefault = "info,vonu_dozi=debug";

  // Parses "LEVEL" / "TARGET=LEVEL" directives; nothing when the text is not a
  // valid filter.
  static std::optional<Filter> parse(std::string_view text);
  // The filter for the environment: SPDLOG_LEVEL, or the default.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;
};

enum class Sink { Stdout, Stderr };

// Installs the process-wide logger with the filter from the environment,
// writing to the given stream. A failure (including a second install) ends the
// process with "Unable to install global subscriber".
void install(Sink sink = Sink::Stdout);

// Whether an event would be recorded (filter or an active capture).
bool enabled(Level level, std::string_view target);

// Records one event. Cheap to call when disabled, but callers on hot paths
// should check `enabled` first or use VD_LOG, which skips building the fields.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Renders one line without the time stamp: "info target: message k=v".
std::string render(Level level, std::string_view target, std::string_view message,
                   const std::vector<Field>& fields);

// A recorded event, as a test sees it.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // Value of the named field, or nothing.
  std::optional<std::string> field(std::string_view key) const;
};

// Records every event (regardless of the filter) while it lives. Tests use it
// to check levels, targets, messages and fields. Only one capture at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message equals `message` (and target, when given).
  std::vector<Record> find(std::string_view message, std::string_view target = {}) const;
  size_t count(std::string_view message, std::string_view target = {}) const {
    return find(message, target).size();
  }
  void clear();
};

}  // namespace vonu_dozi_log

#define VD_LOG(level, target, message, ...)                                  \
  do {                                                                       \
    if (::vonu_dozi_log::enabled((level), (target))) {                       \
      ::vonu_dozi_log::event((level), (target), (message), {__VA_ARGS__});   \
    }                                                                        \
  } while (0)
