#pragma once
// The future state of a beam branch: what the rest of its region can observe
// of it. Two branches with equal future states are interchangeable for the
// remaining operations, so beam retention compares only their costs.
//
// The key keeps, for every graph value that is still needed and planned, its
// planned type and flags, the copies it occupies and which of those values
// share storage; every open deferred-output offer on them with whether it is
// already claimed; and whether each required format equality holds. It leaves
// out every MidValueId (storage groups become class numbers that depend only
// on the pattern of sharing), the operations and their costs, values nobody
// needs any more, and the memory peaks.
//
// The records compare field by field in declaration order, arrays
// lexicographically (a proper prefix first); this total order fixes the order
// in which retention visits its groups.

#include <compare>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pavo_codegen/graph/ids.hpp"
#include "pavo_codegen/mid/format/deferred_transform.hpp"
#include "pavo_codegen/mid/format/format.hpp"
#include "pavo_codegen/mid/plan/branch_score.hpp"
#include "pavo_codegen/mid/program/lowering_state.hpp"
#include "pavo_support/record.hpp"

namespace pavo_codegen::mid {

// One needed value of a branch.
struct FutureValueState {
  graph::ValueId origin;           // the graph value
  TensorType tensor_type;          // its planned shape, layout and precision
  bool automatic_input = false;    // its layout may still be chosen
  bool parameter = false;          // it holds a parameter
  std::uint32_t allocation_copies = 1;  // copies of it live at once
  std::uint32_t storage_class = 0;      // renumbered storage group

  friend std::strong_ordering operator<=>(const FutureValueState&, const FutureValueState&) = default;
  PAVO_RECORD(FutureValueState, origin, tensor_type, automatic_input, parameter, allocation_copies, storage_class)
};

// An open deferred-output offer on a needed value.
struct FutureDeferredState {
  graph::ValueId origin;  // the offered (unmaterialised) value
  TensorType source_type;
  bool source_automatic_input = false;
  bool source_parameter = false;
  std::uint32_t source_storage_class = 0;
  DeferredTransform transform;
  std::uint64_t unfused_cycles = 0;
  bool claimed = false;  // some operation of the branch already reads it through the offer

  friend std::strong_ordering operator<=>(const FutureDeferredState&, const FutureDeferredState&) = default;
  PAVO_RECORD(FutureDeferredState, origin, source_type, source_automatic_input, source_parameter,
              source_storage_class, transform, unfused_cycles, claimed)
};

// The equivalence key of a beam branch.
struct FutureBeamState {
  std::vector<FutureValueState> values;       // ascending by graph value
  std::vector<FutureDeferredState> deferred;  // in the order of their values
  // Per required format equality, in the region's order: (a, b, whether both
  // are planned in equal formats).
  std::vector<std::tuple<graph::ValueId, graph::ValueId, bool>> equal_formats_satisfied;

  friend std::strong_ordering operator<=>(const FutureBeamState&, const FutureBeamState&) = default;
  PAVO_RECORD(FutureBeamState, values, deferred, equal_formats_satisfied)
};

// The future state of `branch` for the graph values `future_origins` that the
// rest of the region refers to. Storage classes are numbered from 0 in the
// order they are first requested: the needed values in ascending graph value,
// then the sources of their offers. A value's producer is the last operation
// of the branch whose first result it is.
[[nodiscard]] FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<graph::ValueId>& future_origins,
                                                const RegionPlanningConstraints& constraints);
// The same from a summary of exactly the branch's operations, without walking
// them (an invariant: "future state: the summary does not describe the
// branch's operations").
[[nodiscard]] FutureBeamState future_beam_state(const BeamBranch& branch, const BranchSummary& summary,
                                                const std::set<graph::ValueId>& future_origins,
                                                const RegionPlanningConstraints& constraints);


// The future state as the beam search keeps it for every expansion: each
// tensor type is a number from the CompactFutureStates that built it, and a
// storage group is named by a label instead of a class number, so a key is a
// few flat arrays of small records. A key built for an expansion shares the
// entries of its parent's key and keeps only those the expansion changed.
// Keys compare only through the CompactFutureStates that built them, and
// only when built under the same region constraints (their equal-format
// flags keep no value pairs).

// A storage group as the future state meets it: by the graph value of the
// first needed value in it (needed values are met in ascending graph value),
// or, for a group only the sources of offers reach, by the position of the
// first such offer. Class numbers are handed out in the same order, so two
// labels order as the class numbers they stand for.
struct StorageLabel {
  bool offer = false;
  std::uint32_t index = 0;  // a graph value's index, or an offer's position

  friend std::strong_ordering operator<=>(const StorageLabel&, const StorageLabel&) = default;
};

// A tensor type as the number the CompactFutureStates that built a key
// handed out for it. Equal numbers are equal types; different numbers order
// as their types do, which only those CompactFutureStates can tell.
struct TypeNumber {
  std::uint32_t id = 0;

  friend bool operator==(TypeNumber, TypeNumber) = default;
};

// A needed value: FutureValueState with its type a number and its storage a label.
struct CompactFutureValue {
  graph::ValueId origin;
  TypeNumber tensor_type;
  std::uint32_t allocation_copies = 1;
  StorageLabel storage;
  bool automatic_input = false;
  bool parameter = false;

  // The fields in FutureValueState's declaration order. Equality, the hash
  // and CompactFutureStates::compare follow this list.
  [[nodiscard]] auto fields() const noexcept {
    return std::tie(origin, tensor_type, automatic_input, parameter, allocation_copies, storage);
  }
  friend bool operator==(const CompactFutureValue& left, const CompactFutureValue& right) {
    return left.fields() == right.fields();
  }
};

// An open offer: FutureDeferredState with its source's type a number and its
// storage a label.
struct CompactFutureDeferred {
  graph::ValueId origin;
  TypeNumber source_type;
  StorageLabel source_storage;
  std::uint64_t unfused_cycles = 0;
  DeferredTransform transform;
  bool source_automatic_input = false;
  bool source_parameter = false;
  bool claimed = false;

  // The fields in FutureDeferredState's declaration order. Equality, the
  // hash and CompactFutureStates::compare follow this list.
  [[nodiscard]] auto fields() const noexcept {
    return std::tie(origin, source_type, source_automatic_input, source_parameter, source_storage, transform,
                    unfused_cycles, claimed);
  }
  friend bool operator==(const CompactFutureDeferred& left, const CompactFutureDeferred& right) {
    return left.fields() == right.fields();
  }
};

// The needed values of the branch a key was first built from (compact_future_state.cpp).
struct CompactFutureBase;

struct CompactFutureState {
  std::shared_ptr<const CompactFutureBase> base;  // never null in a built key
  // Needed values whose entries replace or join the base's, ascending by
  // graph value.
  std::vector<CompactFutureValue> changed;
  std::vector<CompactFutureDeferred> deferred;
  std::vector<bool> equal_formats_satisfied;  // per required format equality, in the region's order
  // A hash of the future state the key stands for: keys that compare equal
  // have equal hashes.
  std::uint64_t hash = 0;

  // Equal when they stand for the same future state (keys of one
  // CompactFutureStates); walks every entry.
  friend bool operator==(const CompactFutureState& left, const CompactFutureState& right);
};

// Builds and compares the compact future states of one search. Tensor types
// are interned by a hash map (numbered in the order first met); equal
// numbers mean equal types, and different numbers compare by the types
// themselves, so compare() orders keys exactly as FutureBeamState's
// operator<=> orders the states they stand for.
//
// Every key built by of() records where its entries differ from those of a
// reference key, the first one built since the last new_reference(); two
// keys with the same reference are compared only where either differs from
// it or was changed by an expansion, so comparing keys whose branches share
// most of their needed values costs what tells them apart.
class CompactFutureStates {
 public:
  // The compact form of future_beam_state(branch, summary, future_origins, constraints).
  [[nodiscard]] CompactFutureState of(const BeamBranch& branch, const BranchSummary& summary,
                                      const std::set<graph::ValueId>& future_origins,
                                      const RegionPlanningConstraints& constraints);
  // The same for `branch` made from the branch `parent` was built from (by
  // of(), with the same summary up to then, future origins and constraints)
  // as plan application makes an expansion: it maps the graph values
  // `results` anew, may retarget the automatic inputs among `retyped`, and
  // appends operations whose first results are new values; nothing else of
  // the parent changes. Costs what the expansion changed (plus the offers on
  // needed values); where a result was mapped before, or joins a storage
  // group the parent's needed values use ahead of them, it builds the key
  // with of() instead.
  [[nodiscard]] CompactFutureState extend(const CompactFutureState& parent, const BeamBranch& branch,
                                          const BranchSummary& summary, std::span<const graph::ValueId> results,
                                          std::span<const MidValueId> retyped,
                                          const std::set<graph::ValueId>& future_origins,
                                          const RegionPlanningConstraints& constraints);
  // Makes the next key built by of() the reference of the keys after it.
  void new_reference() noexcept { reference_.reset(); }
  [[nodiscard]] std::strong_ordering compare(const CompactFutureState& left, const CompactFutureState& right) const;
  // The FutureBeamState a key stands for, under the constraints it was built with.
  [[nodiscard]] FutureBeamState expand(const CompactFutureState& key,
                                       const RegionPlanningConstraints& constraints) const;

  [[nodiscard]] TypeNumber intern(const TensorType& type);
  // The same, first trying the number the type at this position of the last
  // key had (consecutive keys mostly repeat their types): an equal type has
  // only one number, so the answer is intern's.
  [[nodiscard]] TypeNumber intern_at(std::size_t slot, const TensorType& type);
  [[nodiscard]] const TensorType& type(TypeNumber number) const;
  [[nodiscard]] std::strong_ordering compare_types(TypeNumber left, TypeNumber right) const;

 private:
  std::unordered_map<TensorType, std::uint32_t, CacheHash> ids_;
  std::vector<const TensorType*> types_;  // by id, into ids_ (whose nodes never move)
  std::vector<TypeNumber> recent_;  // per position in a key, the number last found there
  std::shared_ptr<const CompactFutureBase> reference_;
  // Reused by extend().
  std::vector<std::pair<graph::ValueId, MidValueId>> touched_;
  std::vector<std::pair<graph::ValueId, MidValueId>> offer_candidates_;
  std::vector<std::pair<MidValueId, StorageLabel>> fresh_;
};

}  // namespace pavo_codegen::mid
