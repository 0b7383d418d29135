#pragma once
// Kernel call resolution: a kernel run becomes a planned call (the
// specialised symbol from the kernel build plan and the values of the
// kernel's scalar arguments, see KernelBuildPlan::call) and then a compute
// step whose addresses come from the placement, or from address overrides
// such as a repeat's iterated pointers.
//
// The output view is resolved before the inputs, so an output error hides
// any input error. Errors have no display text; they are shown in their
// structural form only.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pavo_codegen/kernel/kernel_abi.hpp"
#include "pavo_codegen/low/program/ids.hpp"
#include "pavo_codegen/low/program/kernel_run.hpp"
#include "pavo_codegen/low/program/shard.hpp"
#include "pavo_codegen/storage/storage_error.hpp"
#include "pavo_codegen/tile_program.hpp"
#include "pavo_support/record.hpp"
#include "pavo_support/sum_type.hpp"

namespace pavo_codegen::kernel {

class KernelBuildPlan;

// The concrete call of one kernel run.
struct PlannedKernelCall {
  std::string symbol;
  std::vector<std::uint32_t> arguments;  // one per scalar argument of the convention, in register order

  PAVO_RECORD(PlannedKernelCall, symbol, arguments)
};

class KernelMaterializationError {
 public:
  // Call resolution failed.
  struct Abi {
    KernelAbiError error;
    friend bool operator==(const Abi&, const Abi&) = default;
  };
  // A view cannot be mapped to byte spans.
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  // The view's shard is not in the shard list, or has neither an override nor a placed address.
  struct UnplacedShard {
    std::uint32_t shard = 0;
    friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
  };
  // The view maps to other than exactly one byte span.
  struct FragmentedView {
    std::uint32_t shard = 0;
    std::uint64_t spans = 0;
    friend bool operator==(const FragmentedView&, const FragmentedView&) = default;
  };
  // Adding a span offset to an address passes 32 bits.
  struct AddressOverflow {
    friend bool operator==(const AddressOverflow&, const AddressOverflow&) = default;
  };

  PAVO_SUM_TYPE(KernelMaterializationError, Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow)

  // Inner failures, carried unchanged.
  KernelMaterializationError(KernelAbiError error)  // NOLINT: implicit by design
      : KernelMaterializationError(Abi{std::move(error)}) {}
  KernelMaterializationError(storage::StorageError error)  // NOLINT: implicit by design
      : KernelMaterializationError(Storage{std::move(error)}) {}

  friend bool operator==(const KernelMaterializationError&, const KernelMaterializationError&) = default;

  // Abi(Unavailable(Cast { .. })) | Storage(InvalidView) | UnplacedShard(3)
  // | FragmentedView { shard: 3, spans: 2 } | AddressOverflow
  void write_debug(std::string& out) const;
};

// The values of the convention's scalar arguments for the run, in order.
// The run's element count is computed first, even when no argument uses it.
// Names without a value rule (the broadcast strides among them) give
// RequirementMismatch.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(const low::KernelRun& run,
                                                                                      const KernelAbi& abi);

// The run as a compute step. `shards` is the program's shard list indexed by
// shard index; a view's base address is its shard's override when present,
// else its placed address, moved by the view's one byte span's offset.
[[nodiscard]] std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, TileAddress>& overrides);

// The address moved by `offset` bytes: an absolute address moves, a repeat
// pointer keeps its index and moves its offset. AddressOverflow when the sum
// passes 32 bits.
[[nodiscard]] std::expected<TileAddress, KernelMaterializationError> add_address_offset(const TileAddress& address,
                                                                                        std::uint32_t offset);

}  // namespace pavo_codegen::kernel
