#pragma once
// Identifiers of the low-level program: positions in its lists. A new
// identifier is the length of its list when the record is appended; records
// are never removed, so identifiers are never reused.

#include <string_view>

#include "pavo_support/identifier.hpp"

namespace pavo_codegen::low {

struct LowShardIdTag {
  static constexpr std::string_view name = "LowShardId";
};
struct ExchangePhaseIdTag {
  static constexpr std::string_view name = "ExchangePhaseId";
};
struct KernelRunIdTag {
  static constexpr std::string_view name = "KernelRunId";
};
struct LocalCopyIdTag {
  static constexpr std::string_view name = "LocalCopyId";
};
struct RepeatRunIdTag {
  static constexpr std::string_view name = "RepeatRunId";
};

// A shard's position in the program's shard list. Text: LowShardId(3)
using LowShardId = pavo_support::Identifier<LowShardIdTag>;
// An exchange phase's position in the program's phase list. Text: ExchangePhaseId(0)
using ExchangePhaseId = pavo_support::Identifier<ExchangePhaseIdTag>;
// A kernel run's position in the program's kernel runs. Text: KernelRunId(2)
using KernelRunId = pavo_support::Identifier<KernelRunIdTag>;
// A local copy's position in the program's local copies. Text: LocalCopyId(1)
using LocalCopyId = pavo_support::Identifier<LocalCopyIdTag>;
// A repeat run's position in the program's repeat runs. Text: RepeatRunId(0)
using RepeatRunId = pavo_support::Identifier<RepeatRunIdTag>;

}  // namespace pavo_codegen::low
