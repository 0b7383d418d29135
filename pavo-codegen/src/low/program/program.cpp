/*
 * Turns a tile's work items into references to the records of its program. Dereferencing the
 * range's iterator resolves each item by its kind. An exchange passes its phase id through, and a
 * checkpoint passes its operation and breakpoint. Local copies, kernel runs and repeats are looked
 * up by index in the program's vectors, with a bound check. The static asserts keep TileWorkRange
 * usable as a forward view.
 */
#include "pavo_codegen/low/program/program.hpp"

#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

namespace {

// The record at `id`'s position; a position past the end is a broken invariant.
template <typename Record, typename Id>
const Record& resolve(const std::vector<Record>& records, Id id, const char* message) {
  const std::size_t index = id.index();
  // The index is checked against the vector's size before indexing, and a failed check carries the
  // caller's message.
  pavo_support::expect(index < records.size(), message);
  return records[index];
}

}  // namespace

static_assert(std::forward_iterator<TileWorkRange::Iterator>);
static_assert(std::ranges::forward_range<TileWorkRange>);
static_assert(std::ranges::view<TileWorkRange>);

TileWorkRef TileWorkRange::Iterator::operator*() const {
  const TileWork item = *item_;
  switch (item.kind()) {
    case TileWork::Kind::Exchange:
      return TileWorkRef::Exchange{*item.exchange()};
    case TileWork::Kind::LocalCopy:
      return TileWorkRef::LocalCopy{resolve(program_->local_copies, *item.local_copy(),
                                            "tile work names a local copy past the end of the program's copies")};
    case TileWork::Kind::Kernel:
      return TileWorkRef::Kernel{
          resolve(program_->kernel_runs, *item.kernel(), "tile work names a kernel run past the end of the program's runs")};
    case TileWork::Kind::Repeat:
      return TileWorkRef::Repeat{resolve(program_->repeat_runs, *item.repeat(),
                                         "tile work names a repeat run past the end of the program's runs")};
    case TileWork::Kind::Checkpoint: {
      const TileWork::CheckpointItem checkpoint = *item.checkpoint();
      return TileWorkRef::Checkpoint{checkpoint.operation, checkpoint.breakpoint};
    }
  }
  // Reached only for a kind value outside the enumerators handled above.
  throw pavo_support::InvariantViolation("tile work item has an unknown kind");
}

}  // namespace pavo_codegen::low
