/*
 * Gives a tensor shape's element count and debug text, and hashes it by folding the number of
 * extents and then each extent, in order, into one seed.
 */
#include "pavo_codegen/graph/tensor_shape.hpp"

#include "pavo_support/debug_text.hpp"
#include "pavo_support/hash.hpp"

namespace pavo_codegen::graph {

// Product of all extents: {2, 3, 4} gives 24, and an empty shape gives 1.
std::uint64_t TensorShape::elements() const noexcept {
  std::uint64_t count = 1;
  for (const std::uint32_t extent : extents_) count *= extent;
  return count;
}

void TensorShape::write_debug(std::string& out) const {
  pavo_support::write_debug_tuple1(out, "TensorShape", extents_);
}

}  // namespace pavo_codegen::graph

std::size_t std::hash<pavo_codegen::graph::TensorShape>::operator()(
    const pavo_codegen::graph::TensorShape& shape) const noexcept {
  std::size_t seed = 0;
  pavo_support::hash_combine(seed, shape.extents().size());
  for (const std::uint32_t extent : shape.extents()) pavo_support::hash_combine(seed, extent);
  return seed;
}
