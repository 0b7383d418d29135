#pragma once
// Same-tile copies between two shards' storage.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::low {

// How the copied bytes are arranged.
class LocalCopyPattern {
 public:
  // One run of the copy's bytes.
  struct Contiguous {
    friend bool operator==(const Contiguous&, const Contiguous&) = default;
  };
  // `rows` runs of `row_bytes`; run r is read at source offset + r x
  // source_stride and written at destination offset + r x destination_stride.
  struct Strided {
    std::uint32_t rows = 0;
    std::uint32_t row_bytes = 0;
    std::uint32_t source_stride = 0;
    std::uint32_t destination_stride = 0;
    PAVO_RECORD(Strided, rows, row_bytes, source_stride, destination_stride)
  };

  PAVO_SUM_TYPE(LocalCopyPattern, Contiguous, Strided)

  friend bool operator==(const LocalCopyPattern&, const LocalCopyPattern&) = default;

  // Contiguous | Strided { rows: 2, row_bytes: 16, source_stride: 32, destination_stride: 16 }
  void write_debug(std::string& out) const;
};

// A copy of `bytes` bytes from one shard to another on the same tile; offsets
// count from each shard's first stored byte. A strided copy moves rows x
// row_bytes bytes.
struct LocalCopy {
  LowShardId source;
  std::uint32_t source_offset = 0;
  LowShardId destination;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  LocalCopyPattern pattern = LocalCopyPattern::Contiguous{};

  PAVO_RECORD(LocalCopy, source, source_offset, destination, destination_offset, bytes, pattern)
};

}  // namespace pavo_codegen::low
