// Appending work records and naming them in the tiles' work lists.
//
// Every appender computes the new identifier (and checks the tile) before it
// changes anything, so a failure leaves the state and the work lists as they
// were. append_kernel shares metadata by a linear scan over the distinct
// metadata stored so far, first equal entry wins; runs hold only a reference.

#include "pavo_codegen/low/lower/work_appending.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "lowering_internal.hpp"
#include "pavo_support/diagnostics.hpp"

namespace pavo_codegen::low {

namespace {

namespace diag = pavo_support::diag;

// An optional identifier as its number, so None reads apart from every number.
template <typename Id>
std::optional<std::uint32_t> number_of(const std::optional<Id>& id) {
  if (!id) return std::nullopt;
  return id->index();
}

// Appends `record` to `records` and names it on `tile` with the item `make(id)`.
template <typename Id, typename Record, typename MakeItem>
std::expected<void, LowLoweringError> append_on_tile(std::vector<Record>& records, std::span<TileWorkList> tiles,
                                                     std::size_t tile, Record record, MakeItem make) {
  TileWorkList& list = detail::work_list_at(tiles, tile);
  const auto id = detail::next_id<Id>(records.size());
  if (!id) return std::unexpected(id.error());
  records.push_back(std::move(record));
  list.work.push_back(make(*id));
  return {};
}

}  // namespace

std::expected<void, LowLoweringError> append_phase(LoweringState& state, TransferMap transfers,
                                                   WorkProvenance provenance, std::span<TileWorkList> tiles) {
  if (transfers.empty()) return {};
  const auto id = detail::next_id<ExchangePhaseId>(state.phases.size());
  if (!id) return std::unexpected(id.error());

  std::vector<LogicalExchange> exchanges;
  exchanges.reserve(transfers.size());
  while (!transfers.empty()) {
    auto entry = transfers.extract(transfers.begin());
    exchanges.push_back(LogicalExchange{std::move(entry.key()), std::move(entry.mapped())});
  }
  diag::event(diag::Level::Debug, detail::DIAGNOSTICS_TARGET, "scheduled exchange phase", [&] {
    return diag::Fields{diag::field("phase", id->index()),
                        diag::debug_field("operation", number_of(provenance.operation)),
                        diag::debug_field("value", number_of(provenance.value)),
                        diag::debug_field("reason", provenance.reason)};
  });
  state.phases.push_back(ExchangePhase{*id, std::move(provenance), std::move(exchanges)});
  for (TileWorkList& list : tiles) list.work.push_back(TileWork::Exchange(*id));
  return {};
}

std::expected<void, LowLoweringError> append_kernel(LoweringState& state, std::span<TileWorkList> tiles,
                                                    std::size_t tile, KernelRun run) {
  TileWorkList& list = detail::work_list_at(tiles, tile);
  const auto id = detail::next_id<KernelRunId>(state.kernel_runs.size());
  if (!id) return std::unexpected(id.error());

  const KernelRunMetadata& metadata = *run.metadata();
  const auto shared = std::ranges::find_if(state.kernel_metadata,
                                           [&](const auto& stored) { return *stored == metadata; });
  if (shared != state.kernel_metadata.end()) {
    run.share_metadata(*shared);
  } else {
    state.kernel_metadata.push_back(run.metadata());
  }
  state.kernel_runs.push_back(std::move(run));
  list.work.push_back(TileWork::Kernel(*id));
  return {};
}

std::expected<void, LowLoweringError> append_local_copy(LoweringState& state, std::span<TileWorkList> tiles,
                                                        std::size_t tile, LocalCopy copy) {
  return append_on_tile<LocalCopyId>(state.local_copies, tiles, tile, std::move(copy),
                                     [](LocalCopyId id) { return TileWork::LocalCopy(id); });
}

std::expected<void, LowLoweringError> append_repeat(LoweringState& state, std::span<TileWorkList> tiles,
                                                    std::size_t tile, RepeatRun repeat) {
  return append_on_tile<RepeatRunId>(state.repeat_runs, tiles, tile, std::move(repeat),
                                     [](RepeatRunId id) { return TileWork::Repeat(id); });
}

}  // namespace pavo_codegen::low
