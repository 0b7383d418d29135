// Uses the installed package through the mid entry header alone.

#include <iostream>

#include "pavo_codegen/mid/mid.hpp"

int main() {
  using namespace pavo_codegen;
  const mid::Layout layout = mid::Layout::engine_left(64, 4);
  std::cout << pavo_support::debug_text(layout) << '\n';

  // A rank-1 shape has no second-to-last axis to split.
  const auto padded = layout.padded_shape(graph::TensorShape({100}));
  if (padded) return 1;
  std::cout << pavo_support::display_text(padded.error()) << '\n';
  std::cout << pavo_support::debug_text(padded.error()) << '\n';

  const auto fits = layout.padded_shape(graph::TensorShape({8, 100}));
  if (!fits) return 1;
  std::cout << pavo_support::debug_text(*fits) << '\n';
  return 0;
}
