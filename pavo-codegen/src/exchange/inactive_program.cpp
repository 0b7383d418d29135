/*
 * Builds the exchange program given to each tile that sends and receives nothing in a phase.
 */
#include "pavo_codegen/exchange/inactive_program.hpp"

#include "pavo_exchange/words.hpp"

namespace pavo_codegen::exchange {

// Only the row-return word, so the row has one word and counts as inactive.
std::vector<std::uint32_t> inactive_exchange_program() { return {pavo_exchange::ROW_RETURN_INSTRUCTION}; }

}  // namespace pavo_codegen::exchange
