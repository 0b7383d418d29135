#pragma once
// The searches of one planning run keep the result of each repeat body's
// search, so that the branches of the search around a repeat that hand the
// body the same arguments do not search it again.
//
// A body's search reads nothing of its branch but the body arguments: their
// types, whether each is an automatic input or a parameter value, and which
// of them share a storage group. Everything else it reads (the body, its
// constraints, the graph, the configuration, the cost model) is the same for
// every branch of a run. The values it creates are numbered from the end of
// the branch's value table, and the only older values it refers to are the
// storage groups of the arguments. So a kept result applies to another
// branch with equal arguments once its value identifiers are shifted to that
// branch's table end and the arguments' storage groups are renamed to that
// branch's groups (repeat_planning.hpp). The key holds exactly these facts.
//
// Only successful searches are kept: an error ends the planning run.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/program/ids.hpp"
#include "pavo_codegen/mid/program/mid_graph.hpp"

namespace pavo_codegen::mid::detail {

// What a repeat body's search reads of a branch, and which run it belongs to.
// Compares field by field in declaration order.
struct RepeatBodyKey {
  // The run's graph, configuration and cost model, by address: a memo is
  // shared only by the searches of one run, which see the same three.
  std::uintptr_t graph = 0;
  std::uintptr_t config = 0;
  std::uintptr_t costs = 0;
  graph::OperationId operation;  // the repeat
  std::vector<TensorType> argument_types;
  std::vector<bool> automatic_arguments;
  std::vector<bool> parameter_arguments;
  // Per argument, the position of the first argument in its storage group.
  std::vector<std::size_t> shared_storage;

  friend std::strong_ordering operator<=>(const RepeatBodyKey&, const RepeatBodyKey&) = default;
  friend bool operator==(const RepeatBodyKey&, const RepeatBodyKey&) = default;
};

// A body's search as it left its branch. Identifiers are the branch's own:
// values from `first_argument` on are the arguments and what the search
// created; any older one is the storage group of an argument.
struct KeptRepeatBody {
  std::size_t first_argument = 0;
  std::vector<MidValueId> argument_groups;           // per argument, its storage group
  std::vector<MidValue> values;                      // the value table from first_argument on
  std::vector<MidValueId> automatic_inputs;          // those of them still automatic inputs
  std::vector<MidValueId> parameter_values;          // those of them holding a parameter
  std::map<graph::ValueId, MidValueId> body_values;  // the body's value map
  std::vector<MidOperation> operations;              // the body's operations
};

// The kept body searches of one planning run.
class RepeatBodyMemo {
 public:
  // Off, nothing is kept or looked up (for tests comparing with fresh searches).
  bool enabled = true;

  [[nodiscard]] const KeptRepeatBody* find(const RepeatBodyKey& key) const {
    const auto found = kept_.find(key);
    return found == kept_.end() ? nullptr : &found->second;
  }
  void keep(RepeatBodyKey key, KeptRepeatBody body) { kept_.insert_or_assign(std::move(key), std::move(body)); }
  void count_hit() noexcept { ++hits_; }

  // The searches kept, and the searches a kept one stood in for.
  [[nodiscard]] std::size_t size() const noexcept { return kept_.size(); }
  [[nodiscard]] std::size_t hits() const noexcept { return hits_; }

 private:
  std::map<RepeatBodyKey, KeptRepeatBody> kept_;
  std::size_t hits_ = 0;
};

}  // namespace pavo_codegen::mid::detail
