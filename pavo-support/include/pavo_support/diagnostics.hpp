#pragma once
// Structured diagnostics: levelled events with a target, a message and named
// fields, and named spans with fields.
//
// No collector is installed by default, so an event costs one thread-local
// load and its fields are never computed. A caller (a test, a tool) installs a
// collector for its own thread with ScopedCollector. There is no process-wide
// mutable state: each thread sees only the collector it installed.

#include <functional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo_support/debug_text.hpp"
#include "pavo_support/format.hpp"

namespace pavo_support::diag {

enum class Level { Trace, Debug, Info, Warn, Error };

[[nodiscard]] std::string_view level_name(Level level) noexcept;

struct Field {
  std::string name;
  std::string value;  // already rendered text
  friend bool operator==(const Field&, const Field&) = default;
};

using Fields = std::vector<Field>;

// A field holding the display form of `value` (numbers in decimal, text as is).
template <typename T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
  return Field{std::string(name), display_text(value)};
}

// A field holding the structural form of `value` (optionals as Some(x)/None, ...).
template <typename T>
[[nodiscard]] Field debug_field(std::string_view name, const T& value) {
  return Field{std::string(name), debug_text(value)};
}

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  Fields fields;
  std::vector<std::string> spans;  // names of the enclosing spans, outermost first

  // The value of the named field, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view name) const;
};

struct SpanRecord {
  Level level = Level::Info;
  std::string target;
  std::string name;
  Fields fields;
};

class Collector {
 public:
  virtual ~Collector() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_enter(const SpanRecord& span) = 0;
  virtual void on_span_exit(const SpanRecord& span) = 0;
};

// Installs a collector for the current thread for this object's lifetime,
// restoring whatever was installed before.
class ScopedCollector {
 public:
  explicit ScopedCollector(Collector& collector) noexcept;
  ~ScopedCollector();
  ScopedCollector(const ScopedCollector&) = delete;
  ScopedCollector& operator=(const ScopedCollector&) = delete;

 private:
  Collector* previous_;
};

// A collector that keeps everything at or above a minimum level.
class RecordingCollector final : public Collector {
 public:
  explicit RecordingCollector(Level minimum = Level::Trace) : minimum_(minimum) {}
  [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;
  void on_span_enter(const SpanRecord& span) override;
  void on_span_exit(const SpanRecord& span) override;

  std::vector<Event> events;
  std::vector<SpanRecord> entered_spans;
  std::vector<SpanRecord> exited_spans;

  // The recorded events with the given message.
  [[nodiscard]] std::vector<Event> with_message(std::string_view message) const;

 private:
  Level minimum_;
  std::vector<std::string> open_spans_;
};

// True when a collector is installed on this thread and accepts the level.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

namespace detail {
void emit(Level level, std::string_view target, std::string_view message, Fields fields);
}

// Emits an event; `make_fields` (returning Fields) runs only when enabled.
template <typename MakeFields>
  requires std::is_invocable_r_v<Fields, MakeFields>
void event(Level level, std::string_view target, std::string_view message, MakeFields&& make_fields) {
  if (!enabled(level, target)) return;
  detail::emit(level, target, message, std::invoke(std::forward<MakeFields>(make_fields)));
}

inline void event(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  detail::emit(level, target, message, {});
}

// A named span, entered on construction and exited on destruction. Inactive
// (and free) when no collector accepts its level.
class Span {
 public:
  template <typename MakeFields>
    requires std::is_invocable_r_v<Fields, MakeFields>
  Span(Level level, std::string_view target, std::string_view name, MakeFields&& make_fields) {
    if (enabled(level, target)) {
      enter(SpanRecord{level, std::string(target), std::string(name),
                       std::invoke(std::forward<MakeFields>(make_fields))});
    }
  }
  Span(Level level, std::string_view target, std::string_view name)
      : Span(level, target, name, [] { return Fields{}; }) {}
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  [[nodiscard]] bool active() const noexcept { return collector_ != nullptr; }

 private:
  void enter(SpanRecord record);
  Collector* collector_ = nullptr;
  SpanRecord record_;
};

}  // namespace pavo_support::diag
