// Self-checks of the tile module: the copy routine chosen for a contiguous
// local copy never hands the 8-byte routine's workers an empty share, and its
// arguments account for every byte.
//
// The matrix-product road from graph building down to lower_tile joins these
// scenarios once planning and tile lowering of matrix products exist.

#include <cstdint>
#include <vector>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/local_copy.hpp"
#include "pavo_codegen/tile/local_copy_calls.hpp"
#include "pavo_support/scenario.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_codegen::tile::tests {

using pavo_support::check;
using pavo_support::check_eq;

PAVO_SCENARIO("tile", randomized_local_copy_calls_never_launch_zero_work_workers) {
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("copy"));
  for (std::uint32_t random_case = 0; random_case < 1000; ++random_case) {
    const std::uint32_t words = rng.inclusive<std::uint32_t>(1, 4096);
    const std::uint32_t bytes = 4 * words;
    const low::LocalCopy copy{low::LowShardId::from_index(0), 0, low::LowShardId::from_index(1), 0, bytes,
                              low::LocalCopyPattern::Contiguous{}};
    const auto call = local_copy_call(copy);
    check(call.has_value());
    if (call->symbol == "pavo_stack_copy_u64") {
      check_eq(call->arguments.size(), std::size_t{2});
      check(call->arguments[0] != 0);
      check_eq((call->arguments[0] * 6 + call->arguments[1]) * 8, bytes);
      check(call->arguments[1] < 6);
    } else {
      check_eq(call->symbol, std::string_view("pavo_stack_static_copy_u32"));
      check_eq(call->arguments, std::vector<std::uint32_t>{words});
    }
  }
}

}  // namespace pavo_codegen::tile::tests
