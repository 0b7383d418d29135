// Uses the installed library the way an outside program would: through its
// public headers and exported targets only.

#include "pavo_codegen/place/place.hpp"

bool mid_entry_header_suffices();  // mid_entry.cpp

int main() {
  if (!mid_entry_header_suffices()) return 1;
  pavo_codegen::place::Arena arena({{0, 0x1000}}, true);
  const auto first = arena.allocate(100, 4, 0, 10);
  const auto second = arena.allocate(100, 4, 0, 10);
  return first == 0u && second == 100u ? 0 : 1;
}
