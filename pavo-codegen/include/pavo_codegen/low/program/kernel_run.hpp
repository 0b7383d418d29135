#pragma once
// Kernel runs: one kernel invocation on one tile, reading operand views and
// writing one output view. What a run does and why (its provenance, kernel and
// requirements) is metadata that many runs share: runs whose metadata compares
// equal hold one reference-counted instance.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/low/program/work.hpp"
#include "pavo_codegen/mid/operator/kernel_spec.hpp"
#include "pavo_codegen/mid/operator/requirements.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::low {

// The kernel a run calls.
class TileKernel {
 public:
  // The kernel the plan chose (as tile lowering adjusted it).
  struct Planned {
    mid::TileKernelSpec spec;
    friend bool operator==(const Planned&, const Planned&) = default;
  };

  PAVO_SUM_TYPE(TileKernel, Planned)

  friend bool operator==(const TileKernel&, const TileKernel&) = default;

  // Planned(Gelu)
  void write_debug(std::string& out) const;
};

// What the kernel needs of its operands.
class KernelRequirements {
 public:
  // An operator plan's operand requirements.
  struct Operator {
    mid::OperatorRequirements requirements;
    friend bool operator==(const Operator&, const Operator&) = default;
  };
  // A conversion kernel's input and output requirements.
  struct Conversion {
    mid::OperandRequirement input;
    mid::OperandRequirement output;
    PAVO_RECORD(Conversion, input, output)
  };

  PAVO_SUM_TYPE(KernelRequirements, Operator, Conversion)

  friend bool operator==(const KernelRequirements&, const KernelRequirements&) = default;

  // Operator(OperatorRequirements { .. }) | Conversion { input: .., output: .. }
  void write_debug(std::string& out) const;
};

// The shared part of a kernel run. Equality compares provenance, then kernel,
// then requirements.
struct KernelRunMetadata {
  WorkProvenance provenance;
  TileKernel kernel;
  KernelRequirements requirements;

  PAVO_RECORD(KernelRunMetadata, provenance, kernel, requirements)
};

// One kernel input, read from these pieces in order (one view in the ordinary case).
struct KernelOperand {
  std::vector<ShardView> views;

  PAVO_RECORD(KernelOperand, views)
};

// One kernel invocation. Every view names a shard on the tile that runs it.
class KernelRun {
 public:
  // A run with metadata of its own, built from the three metadata parts.
  KernelRun(WorkProvenance provenance, TileKernel kernel, std::vector<KernelOperand> inputs, ShardView output,
            KernelRequirements requirements);
  // A run sharing metadata already held by other runs. A null pointer is a
  // broken invariant.
  KernelRun(std::shared_ptr<const KernelRunMetadata> metadata, std::vector<KernelOperand> inputs, ShardView output);

  [[nodiscard]] const std::shared_ptr<const KernelRunMetadata>& metadata() const noexcept { return metadata_; }
  // Holds `shared` instead of the run's own metadata instance. The two must
  // compare equal (a broken invariant otherwise), so the run stays the same value.
  void share_metadata(std::shared_ptr<const KernelRunMetadata> shared);
  [[nodiscard]] const std::vector<KernelOperand>& inputs() const noexcept { return inputs_; }
  [[nodiscard]] const ShardView& output() const noexcept { return output_; }

  // The metadata's fields, read as if they were the run's own.
  [[nodiscard]] const WorkProvenance& provenance() const noexcept { return metadata_->provenance; }
  [[nodiscard]] const TileKernel& kernel() const noexcept { return metadata_->kernel; }
  [[nodiscard]] const KernelRequirements& requirements() const noexcept { return metadata_->requirements; }

  [[nodiscard]] auto pavo_fields() const noexcept { return std::tie(metadata_, inputs_, output_); }

  // Compares the metadata values (not their instances), the inputs and the output.
  friend bool operator==(const KernelRun& left, const KernelRun& right);

  // KernelRun { metadata: KernelRunMetadata { .. }, inputs: [..], output: ShardView { .. } }
  void write_debug(std::string& out) const;

 private:
  std::shared_ptr<const KernelRunMetadata> metadata_;
  std::vector<KernelOperand> inputs_;
  ShardView output_;
};

}  // namespace pavo_codegen::low
