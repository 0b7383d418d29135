/*
 * Routes diagnostic events and spans to a collector that is current per thread. ScopedCollector
 * installs one for its lifetime and restores the previous one on destruction, so scopes must nest.
 * With no collector installed, enabled returns false and events are dropped. RecordingCollector
 * keeps each event together with the names of the spans open at that moment, for later inspection.
 */
#include "pavo_support/diagnostics.hpp"

#include <algorithm>

namespace pavo_support::diag {

namespace {
thread_local Collector* current_collector = nullptr;
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "UNKNOWN";
}

const std::string* Event::find(std::string_view name) const {
  const auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const Field& field) { return field.name == name; });
  return it == fields.end() ? nullptr : &it->value;
}

// Saving the previous collector lets nested scopes restore the outer one in reverse order.
ScopedCollector::ScopedCollector(Collector& collector) noexcept : previous_(current_collector) {
  current_collector = &collector;
}

ScopedCollector::~ScopedCollector() { current_collector = previous_; }

bool RecordingCollector::enabled(Level level, std::string_view) const {
  return static_cast<int>(level) >= static_cast<int>(minimum_);
}

void RecordingCollector::on_event(const Event& event) {
  Event copy = event;
  copy.spans = open_spans_;
  events.push_back(std::move(copy));
}

void RecordingCollector::on_span_enter(const SpanRecord& span) {
  open_spans_.push_back(span.name);
  entered_spans.push_back(span);
}

void RecordingCollector::on_span_exit(const SpanRecord& span) {
  // The guard keeps an unmatched exit from popping an empty stack, and the exit is still recorded.
  if (!open_spans_.empty()) open_spans_.pop_back();
  exited_spans.push_back(span);
}

std::vector<Event> RecordingCollector::with_message(std::string_view message) const {
  std::vector<Event> out;
  for (const auto& event : events) {
    if (event.message == message) out.push_back(event);
  }
  return out;
}

bool enabled(Level level, std::string_view target) noexcept {
  const Collector* collector = current_collector;
  return collector != nullptr && collector->enabled(level, target);
}

namespace detail {
void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  Collector* collector = current_collector;
  if (collector == nullptr) return;
  // The event's span list starts empty; RecordingCollector fills it from its own open spans.
  collector->on_event(Event{level, std::string(target), std::string(message), std::move(fields), {}});
}
}  // namespace detail

void Span::enter(SpanRecord record) {
  // The exit is reported to the collector captured here, not to whichever collector is current
  // when the span ends.
  collector_ = current_collector;
  record_ = std::move(record);
  collector_->on_span_enter(record_);
}

Span::~Span() {
  if (collector_ != nullptr) collector_->on_span_exit(record_);
}

}  // namespace pavo_support::diag
