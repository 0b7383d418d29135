#pragma once
// The fast path for right-blocked matrix operands: a view of one aligned inner
// block and a run of whole output column blocks is one run of panels per
// matrix, found without walking the elements. Internal to view_byte_spans;
// declared here for the unit tests.

#include <expected>
#include <optional>
#include <vector>

#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/storage_error.hpp"

namespace pavo_codegen::storage {

// The fast path of view_byte_spans for right-blocked matrix operands: a view
// of one aligned inner block and a run of whole output column blocks, taking
// every outer matrix whole, is one run of panels per matrix. None when the
// shard or view does not have that shape (the caller then walks the
// elements). The view is validated first.
[[nodiscard]] std::expected<std::optional<std::vector<ByteSpan>>, StorageError> right_blocked_panel_spans(
    const low::LowShard& shard, const low::ShardView& view);

}  // namespace pavo_codegen::storage
