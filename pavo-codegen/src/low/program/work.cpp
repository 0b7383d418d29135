/*
 * Writes debug text for WorkReason and TileWork, and hashes TileWork. WorkReason visits its
 * variant; OperatorInput delegates to its own write_debug, and every other case writes its bare
 * name. TileWork keeps one payload_ index, and kind_ picks the id type it is read back as: an
 * exchange phase, local copy, kernel run or repeat run, or a graph operation for Checkpoint.
 */
#include "pavo_codegen/low/program/work.hpp"

#include "pavo_support/debug_text.hpp"

namespace pavo_codegen::low {

namespace {

struct ReasonWriter {
  std::string& out;

  void operator()(const WorkReason::OperatorKernel&) const { out += "OperatorKernel"; }
  void operator()(const WorkReason::OperatorInput& reason) const { reason.write_debug(out); }
  void operator()(const WorkReason::OperatorInputs&) const { out += "OperatorInputs"; }
  void operator()(const WorkReason::PrecisionCast&) const { out += "PrecisionCast"; }
  void operator()(const WorkReason::LayoutRearrangement&) const { out += "LayoutRearrangement"; }
  void operator()(const WorkReason::Repeat&) const { out += "Repeat"; }
};

}  // namespace

void WorkReason::write_debug(std::string& out) const { std::visit(ReasonWriter{out}, value_); }

void TileWork::write_debug(std::string& out) const {
  // Every listed Kind returns from its own case, so nothing runs after the switch.
  switch (kind_) {
    case Kind::Exchange:
      pavo_support::write_debug_tuple1(out, "Exchange", ExchangePhaseId::from_index(payload_));
      return;
    case Kind::LocalCopy:
      pavo_support::write_debug_tuple1(out, "LocalCopy", LocalCopyId::from_index(payload_));
      return;
    case Kind::Kernel:
      pavo_support::write_debug_tuple1(out, "Kernel", KernelRunId::from_index(payload_));
      return;
    case Kind::Repeat:
      pavo_support::write_debug_tuple1(out, "Repeat", RepeatRunId::from_index(payload_));
      return;
    // Checkpoint is the only kind whose text shows breakpoint_, though hash() mixes breakpoint_ in
    // for every kind.
    case Kind::Checkpoint:
      pavo_support::DebugStruct(out, "Checkpoint")
          .field("operation", graph::OperationId::from_index(payload_))
          .field("breakpoint", breakpoint_)
          .finish();
      return;
  }
}

// Payload takes bits 0-31, breakpoint bits 32-39 and kind bits 40 and up. For example, kind 2,
// breakpoint 1 and payload 5 pack to 0x0000020100000005, which is distinct for each triple while
// payload fits 32 bits and breakpoint fits 8.
std::size_t TileWork::hash() const noexcept {
  // The three parts fit one 64-bit word side by side.
  const std::uint64_t packed = (static_cast<std::uint64_t>(kind_) << 40) |
                               (static_cast<std::uint64_t>(breakpoint_) << 32) | payload_;
  return std::hash<std::uint64_t>{}(packed);
}

}  // namespace pavo_codegen::low
