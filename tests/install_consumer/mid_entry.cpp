// Reaches the format vocabulary through the mid entry header alone (besides
// the standard library): builds a layout, prints its structural text and a
// layout error's display text.

#include <iostream>

#include "pavo_codegen/mid/mid.hpp"

bool mid_entry_header_suffices() {
  using namespace pavo_codegen;
  const mid::Layout layout = mid::Layout::engine_left(64, 4);
  const std::string text = pavo_support::debug_text(layout);
  std::cout << text << '\n';
  // A rank-1 shape has no second-to-last axis to split.
  const auto padded = layout.padded_shape(graph::TensorShape({100}));
  if (padded) return false;
  const std::string display = pavo_support::display_text(padded.error());
  std::cout << display << '\n';
  return text.starts_with("Layout { order: Engine(Left), tiling: TensorTiling { tile_count: 4,") &&
         display == "axis FromEnd(2) is outside rank 1";
}
