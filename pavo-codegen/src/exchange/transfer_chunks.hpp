#pragma once
// Cutting one logical transfer of an exchange phase into chunks: the byte
// spans of its source and destination views, walked in lockstep and cut
// wherever any side's span ends or the transfer word limit is reached.

#include <expected>

#include "pavo_codegen/exchange/lower_exchanges.hpp"
#include "pavo_codegen/exchange/pending_transfer.hpp"
#include "pavo_codegen/low/program/exchange_phase.hpp"
#include "pavo_codegen/low/program/program.hpp"
#include "pavo_codegen/place/placement.hpp"
#include "phase_chunks.hpp"

namespace pavo_codegen::exchange {

// Appends the chunks of `transfer` to `chunks`, in source-span order, each
// coalesced into the chunk before it when it continues that chunk (see
// append_coalescing). The transfer is moved in logical (row-major view) order
// when any destination shard's element order differs from the source shard's,
// else in storage order. On failure `chunks` may hold some of the transfer's
// chunks: the caller abandons the phase.
[[nodiscard]] std::expected<void, ExchangeLoweringError> append_transfer_chunks(
    const low::LowProgram& program, const place::Placement& placement, const low::LogicalExchange& transfer,
    PhaseChunks& chunks);

}  // namespace pavo_codegen::exchange
