#pragma once
// The one-run path of view_span_summary: a view that is one run of its shard,
// found by arithmetic on its box. Internal to view_span_summary; declared here
// for the unit tests.

#include <expected>
#include <optional>

#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/storage/byte_spans.hpp"
#include "pavo_codegen/storage/storage_error.hpp"

namespace pavo_codegen::storage {

// The view's one span when the one-run path finds it (the view is validated
// first): the shard's bytes fit 32 bits, its element order accepts its
// matrix, and the view is a nonempty box that is one run in storage order.
// None otherwise, also for views that are one run in ways the path does not
// see; view_byte_spans then answers.
[[nodiscard]] std::expected<std::optional<ByteSpan>, StorageError> one_run_span(const low::LowShard& shard,
                                                                                const low::ShardView& view);

}  // namespace pavo_codegen::storage
