#pragma once
// Why a question about a shard's stored bytes has no answer.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pavo_codegen/mid/format/element_order.hpp"
#include "pavo_support/format.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::storage {

class StorageError {
 public:
  // The view names another shard.
  struct WrongShard {
    friend constexpr bool operator==(const WrongShard&, const WrongShard&) = default;
  };
  // The view's extents are not a sub-box of the shard, or a coordinate lies
  // outside its width.
  struct InvalidView {
    friend constexpr bool operator==(const InvalidView&, const InvalidView&) = default;
  };
  // A matrix-engine order on a shard of fewer than two axes.
  struct EngineRank {
    friend constexpr bool operator==(const EngineRank&, const EngineRank&) = default;
  };
  // The matrix does not fit the block shape of `role` (always an untransposed role).
  struct EngineBlock {
    mid::EngineOrder role;
    PAVO_RECORD(EngineBlock, role)
  };
  // An element count, byte size or byte offset does not fit its width.
  struct Overflow {
    friend constexpr bool operator==(const Overflow&, const Overflow&) = default;
  };

  // Implicit from any one of the variants: `return StorageError::Overflow{};`.
  PAVO_SUM_TYPE(StorageError, WrongShard, InvalidView, EngineRank, EngineBlock, Overflow)

  friend bool operator==(const StorageError&, const StorageError&) = default;

  // The fixed display text, e.g. "tensor storage size overflowed".
  void write_display(std::string& out) const;
  // The structural text, e.g. EngineBlock { role: RightBlocked(64) }.
  void write_debug(std::string& out) const;
};

}  // namespace pavo_codegen::storage
