// The placement stage: validates the caller's standard ranges, forms storage
// classes from aliases and repeat bindings, collects what every class needs
// of its storage and over which events it lives, then allocates tile by tile
// in ascending tile order into one address map. The first error ends the run
// and is returned alone.

#include "pavo_codegen/place/placement.hpp"

#include <cstdint>
#include <variant>
#include <vector>

#include "pavo_support/debug_text.hpp"
#include "placement_steps.hpp"

namespace pavo_codegen::place {

namespace {

// Visitor for std::visit over the error's variant, with one overload per alternative. Each
// overload appends to the caller's string rather than replacing it. Alternatives that carry a
// payload go through the support library's tuple or struct writers; the four without one write
// only their name.
struct DebugWriter {
  std::string& out;

  void operator()(const PlacementError::Storage& error) const {
    pavo_support::write_debug_tuple1(out, "Storage", error.error);
  }
  void operator()(const PlacementError::InvalidAlias& error) const {
    pavo_support::write_debug_tuple1(out, "InvalidAlias", error.index);
  }
  void operator()(const PlacementError::IncompatibleAlias&) const { out += "IncompatibleAlias"; }
  void operator()(const PlacementError::IteratedOverlap&) const { out += "IteratedOverlap"; }
  void operator()(const PlacementError::IteratedStride&) const { out += "IteratedStride"; }
  // Fields are written in the order tile, class, bytes, and the memory class is labelled "class".
  void operator()(const PlacementError::OutOfMemory& error) const {
    pavo_support::DebugStruct(out, "OutOfMemory")
        .field("tile", error.tile)
        .field("class", error.memory_class)
        .field("bytes", error.bytes)
        .finish();
  }
  void operator()(const PlacementError::Overflow&) const { out += "Overflow"; }
};

}  // namespace

// The steps run in this order because each reads what earlier ones built. The sets are sized to
// the shard count before any union, and aliases are joined before repeat bindings. Per-shard
// requirements exist before build_classes merges them, classes exist before their members are
// checked and their lifetimes merged, and the per-tile index comes last. Each fallible step
// returns its error at once, so later checks never run.
std::expected<PlacementTables, PlacementError> prepare_tables(const low::LowProgram& program) {
  PlacementTables tables;
  tables.sets = DisjointSets(program.shards.size());
  if (Status joined = union_aliases(program, tables.sets); !joined) return std::unexpected(joined.error());
  if (Status joined = collect_repeat_constraints(program, tables.sets, tables.iterated); !joined) {
    return std::unexpected(joined.error());
  }
  tables.requirements = collect_requirements(program);
  build_classes(tables);
  // This runs only after build_classes, so the groups checked are the finished classes, with joins
  // from both aliases and repeat bindings.
  if (Status valid = validate_alias_groups(program, tables.classes); !valid) return std::unexpected(valid.error());
  tables.lifetimes = collect_lifetimes(program);
  merge_lifetimes(tables);
  index_by_tile(program, tables);
  return tables;
}

void PlacementError::write_debug(std::string& out) const { std::visit(DebugWriter{out}, value_); }

std::expected<Placement, PlacementError> place(const low::LowProgram& program) {
  // The default run passes one standard range, and that list must still pass
  // validate_standard_ranges like any caller's.
  return place_with_standard_ranges(program, {AddressRange{PAVO21_DATA_BASE, PAVO21_INTERLEAVED_MEMORY_BASE}});
}

std::expected<Placement, PlacementError> place_with_standard_ranges(const low::LowProgram& program,
                                                                    const std::vector<AddressRange>& standard_ranges) {
  // Range errors come first, before any table is built, so a bad range list is reported even when
  // the program would also fail.
  if (Status valid = validate_standard_ranges(standard_ranges); !valid) return std::unexpected(valid.error());
  const std::expected<PlacementTables, PlacementError> tables = prepare_tables(program);
  if (!tables) return std::unexpected(tables.error());

  Placement placement;
  placement.tile_auxiliary_ranges.reserve(program.tile_count);
  // Tiles run in ascending order and each pushes exactly one entry, so tile_auxiliary_ranges[t]
  // belongs to tile t. Every tile writes its members' addresses into the same shard_addresses map.
  for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
    std::expected<std::vector<AddressRange>, PlacementError> auxiliary =
        allocate_tile(program, *tables, tile, standard_ranges, placement.shard_addresses);
    // If any tile fails, the partly filled placement is dropped and only that error is returned.
    if (!auxiliary) return std::unexpected(auxiliary.error());
    placement.tile_auxiliary_ranges.push_back(std::move(*auxiliary));
  }
  return placement;
}

}  // namespace pavo_codegen::place
