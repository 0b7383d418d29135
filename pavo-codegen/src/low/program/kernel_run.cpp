/*
 * Builds kernel runs and writes debug text for them and their parts. A run keeps its inputs and
 * output view itself, but holds its provenance, kernel and requirements in an immutable metadata
 * object behind a shared pointer, so runs with equal metadata can point at one object. Equality
 * and debug output read that metadata by value, so sharing it never changes how a run compares or
 * prints.
 */
#include "pavo_codegen/low/program/kernel_run.hpp"

#include "pavo_support/debug_text.hpp"
#include "pavo_support/error.hpp"

namespace pavo_codegen::low {

namespace {

struct RequirementsWriter {
  std::string& out;

  void operator()(const KernelRequirements::Operator& requirements) const {
    pavo_support::write_debug_tuple1(out, "Operator", requirements.requirements);
  }
  void operator()(const KernelRequirements::Conversion& requirements) const {
    pavo_support::write_debug_value(out, requirements);
  }
};

}  // namespace

void TileKernel::write_debug(std::string& out) const {
  pavo_support::write_debug_tuple1(out, "Planned", std::get<Planned>(value_).spec);
}

void KernelRequirements::write_debug(std::string& out) const { std::visit(RequirementsWriter{out}, value_); }

KernelRun::KernelRun(WorkProvenance provenance, TileKernel kernel, std::vector<KernelOperand> inputs,
                     ShardView output, KernelRequirements requirements)
    : metadata_(std::make_shared<const KernelRunMetadata>(
          KernelRunMetadata{std::move(provenance), std::move(kernel), std::move(requirements)})),
      inputs_(std::move(inputs)),
      output_(std::move(output)) {}

// Takes metadata that is already shared, which must be non-null.
KernelRun::KernelRun(std::shared_ptr<const KernelRunMetadata> metadata, std::vector<KernelOperand> inputs,
                     ShardView output)
    : metadata_(std::move(metadata)), inputs_(std::move(inputs)), output_(std::move(output)) {
  pavo_support::expect(metadata_ != nullptr, "kernel run metadata must not be null");
}

// Only metadata equal by value may replace the run's own, so swapping it in leaves the run equal
// to what it was.
void KernelRun::share_metadata(std::shared_ptr<const KernelRunMetadata> shared) {
  pavo_support::expect(shared != nullptr && *shared == *metadata_,
                       "a kernel run can only share metadata equal to its own");
  metadata_ = std::move(shared);
}

bool operator==(const KernelRun& left, const KernelRun& right) {
  return *left.metadata_ == *right.metadata_ && left.inputs_ == right.inputs_ && left.output_ == right.output_;
}

void KernelRun::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "KernelRun")
      .field("metadata", *metadata_)
      .field("inputs", inputs_)
      .field("output", output_)
      .finish();
}

}  // namespace pavo_codegen::low
