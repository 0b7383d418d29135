#pragma once
// Exceptions for broken internal invariants. Valid input never reaches them;
// a scenario that does fails with the fixed message.

#include <stdexcept>
#include <string>

namespace pavo_support {

// A failed expectation or assertion inside a library: an invariant that valid
// input cannot break. Carries a fixed message.
class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws InvariantViolation with `message` unless `condition` holds.
inline void expect(bool condition, const char* message) {
  if (!condition) throw InvariantViolation(message);
}
inline void expect(bool condition, const std::string& message) {
  if (!condition) throw InvariantViolation(message);
}

}  // namespace pavo_support
