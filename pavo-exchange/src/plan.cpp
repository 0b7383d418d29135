/*
 * Builds the timed rows of point-to-point and multicast transfers from the topology's timing
 * rules, then patches what the rows leave open. Both plans validate the count and tiles, resolve
 * physical ids, time the send from the mux times, and assemble rows word by word through
 * RowWriter; sender_row and push_receiver_body supply the shared shapes. A point-to-point receiver
 * is a template whose sender tile is later written by finalize_point_receiver, while a multicast
 * receiver gets its tile at once. Data addresses start as zero or a placeholder and are written
 * afterwards by the patch functions.
 */
#include "pavo_exchange/plan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <string_view>
#include <vector>

#include "pavo_exchange/encoders.hpp"
#include "pavo_exchange/topology.hpp"
#include "pavo_exchange/words.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/error.hpp"

namespace pavo_exchange {

namespace {

namespace diag = pavo_support::diag;

// Target name under which both plans report their debug events.
constexpr std::string_view DIAGNOSTICS_TARGET = "pavo_exchange";

// Receive-word placeholder of a multicast row: keeps the address field of a
// multicast receive word visibly unpatched until the destination is written.
constexpr std::uint32_t MULTICAST_RECEIVE_PLACEHOLDER = 0x14000;

// Mux word time of a point-to-point receiver row (cycles after its entry word).
constexpr std::uint32_t POINT_RECEIVER_MUX_CYCLES = 112;

// The largest cycle a multicast may start or receive at: the width of the
// mux word's advance field.
constexpr std::int64_t MAX_MULTICAST_CYCLE = 4095;

// A send word's count field holds count-1 in six bits, so one send word carries at most 64 words
// and the rest go into a send_off continuation.
constexpr std::uint32_t SEND_WORDS = 64;

// Appends words to a row that starts zeroed; rows are short by construction.
class RowWriter {
 public:
  // Checks with pavo_support::expect that the row still has room before each word; nine words are
  // the limit.
  void push(std::uint32_t word) {
    pavo_support::expect(next_ < row_.size(), "exchange row holds at most nine words");
    row_[next_++] = word;
  }
  [[nodiscard]] const ExchangeRow& row() const { return row_; }

 private:
  // Zero-initialised, so words never pushed stay 0 at the row's end.
  ExchangeRow row_{};
  // Index of the next free word.
  std::size_t next_ = 0;
};

// The sender row: the entry word, a delay of `sender_delay` + 1 cycles unless
// the delay is -1, the send (with a continuation beyond 64 words), a trailing
// delay that brings the row to at least six cycles, the return word.
std::expected<ExchangeRow, ExchangeError> sender_row(std::int32_t sender_delay, std::uint32_t send_direction,
                                                     std::uint32_t count) {
  // Example: sender_delay 10, count 3 gives entry, delay(10), send with count-1 = 2, no trailing
  // delay (4-10-3 is negative), return. sender_delay -1, count 1 gives entry, send, delay(4),
  // return.
  RowWriter writer;
  writer.push(SYNC_SUPERVISOR_INSTRUCTION);
  // A delay word waits its operand plus one cycle, so -1 stands for no wait and writes no word.
  if (sender_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  // count is at least 1 after validate_count, so the count-1 operand cannot wrap; the base word
  // stays 0 until patch_sender_address writes the source.
  const auto send = encode_send(std::min(count, SEND_WORDS) - 1, send_direction, 0);
  if (!send) return std::unexpected(send.error());
  writer.push(*send);
  // Example: count 100 puts 64 words in the send and count_minus_one 35 (36 words) in the
  // continuation; at MAX_TRANSFER_WORDS the continuation's value 4083 still fits its split 12-bit
  // field.
  if (count > SEND_WORDS) writer.push(send_off(count - SEND_WORDS - 1, send_direction, 0));
  // Computed in 64 bits so a large delay or count cannot wrap; a negative result means no trailing
  // delay is written.
  const std::int64_t trailing = 4 - static_cast<std::int64_t>(sender_delay) - static_cast<std::int64_t>(count);
  if (trailing >= 0) writer.push(delay(static_cast<std::uint32_t>(trailing)));
  writer.push(ROW_RETURN_INSTRUCTION);
  return writer.row();
}

// The receiver body after its mux word, ending with the return word; it
// advances 57 + phase + count cycles, phase being twice the receiver's row.
void push_receiver_body(RowWriter& writer, std::uint32_t count, std::uint16_t receiver_physical,
                        std::uint32_t receive_placeholder) {
  // Phase is twice the row in bits 6-10 of the physical id: physical 453 (0x1C5) lies in row 7, so
  // phase is 14.
  const std::uint32_t phase = 2 * (static_cast<std::uint32_t>(receiver_physical) >> 6);
  // Up to 51 words the neutral mux teardown comes first, after count cycles, then the receive
  // word; beyond 52 the receive word leads and the teardown waits count - 52 cycles. Each case
  // totals 57 + phase + count: for count 10 the advances are 10, 42 + phase and 15.
  if (count <= 51) {
    writer.push(delay_xpic(count - 1, 0, NEUTRAL_MUX_TILE));
    writer.push(delay_pic(51 - count + phase, 0, receive_placeholder));
    writer.push(delay(count + 4));
  } else if (count == 52) {
    writer.push(delay_pic(phase + 50, 0, receive_placeholder));
    writer.push(delay_xpic(0, 0, NEUTRAL_MUX_TILE));
    writer.push(delay(56));
  } else {
    // With rows up to 31, phase + 51 reaches at most 113, inside the seven-bit receive advance
    // field; count - 53 reaches 4095, the top of the 12-bit mux field, exactly at
    // MAX_TRANSFER_WORDS.
    writer.push(delay_pic(phase + 51, 0, receive_placeholder));
    writer.push(delay_xpic(count - 53, 0, NEUTRAL_MUX_TILE));
    writer.push(delay(56));
  }
  writer.push(ROW_RETURN_INSTRUCTION);
}

std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return std::unexpected(ExchangeError::schedule(message));
}

// The word number must fit the 18-bit address fields of send and receive words: 0xFFFFC passes as
// word 0x3FFFF, 0x100000 fails as word 0x40000.
bool fits_data_address(std::uint32_t byte_address) { return byte_address % 4 == 0 && byte_address / 4 <= 0x3FFFFu; }

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  // Checks run in the order the header lists, each returning its own error.
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  // Compared before lookup, so a repeated unknown tile reports DuplicateTile rather than Tile.
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::DuplicateTile{});
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  const std::uint32_t send_direction = direction(*sender, *receiver);
  const std::int32_t mux_time = time_to_mux(*sender, *receiver);
  // A delay word waits one cycle past its operand, so 111 here matches POINT_RECEIVER_MUX_CYCLES:
  // mux times from -78 to 112 give sender delays from 189 down to -1.
  const std::int32_t sender_delay = 111 - mux_time;
  // -1 is the lowest delay sender_row takes (no delay word); 0x7FFFF is the delay word's 19-bit
  // field.
  if (sender_delay < -1 || sender_delay > 0x7FFFF) return schedule_error("sender delay");

  Plan plan;
  const auto sender_words = sender_row(sender_delay, send_direction, count);
  if (!sender_words) return std::unexpected(sender_words.error());
  plan.sender = *sender_words;

  RowWriter receiver_writer;
  // finalize_point_receiver drops this word, moving the entry word to position 0 and the mux word
  // to position 1.
  receiver_writer.push(1);  // patch index: the mux word below, in the finished row
  receiver_writer.push(SYNC_SUPERVISOR_INSTRUCTION);
  // Its tile field stays 0 until finalize_point_receiver writes the sender's physical tile.
  receiver_writer.push(delay_xpic(POINT_RECEIVER_MUX_CYCLES, 0, 0));
  push_receiver_body(receiver_writer, count, *receiver, 0);
  plan.receiver = receiver_writer.row();

  // Emitted only once every check has passed.
  diag::event(diag::Level::Debug, DIAGNOSTICS_TARGET, "assembled point-to-point exchange", [&] {
    return diag::Fields{diag::field("sender_logical", sender_logical),
                        diag::field("receiver_logical", receiver_logical), diag::field("count", count)};
  });
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender_logical,
                                                                std::span<const std::uint16_t> receiver_logical,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  // A fresh plan is filled and returned only on success; a partly filled one is discarded with the
  // error.
  MulticastPlan plan;
  if (auto built = multicast_into(sender_logical, receiver_logical, count, schedule_offset, plan); !built) {
    return std::unexpected(std::move(built).error());
  }
  return plan;
}

namespace {

// Up to this many tiles are checked for repeats pair by pair; a longer list
// is marked off in a bit set of the tile numbers, which a topology's logical
// tiles fit.
constexpr std::size_t PAIRWISE_REPEAT_CHECK = 32;
constexpr std::size_t MARKED_TILES = 4096;
static_assert(K480_TILE_COUNT <= MARKED_TILES);

// Whether `sender` and `receivers`, tiles of the topology, name some tile twice.
bool repeats_a_tile(std::uint16_t sender, std::span<const std::uint16_t> receivers) {
  // Example of the pairwise path: receivers {5, 9, 5} compare at i = 2 with j = 0 and report a
  // repeat; each receiver is also compared with the sender.
  if (receivers.size() < PAIRWISE_REPEAT_CHECK) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (receivers[i] == sender) return true;
      for (std::size_t j = 0; j < i; ++j) {
        if (receivers[j] == receivers[i]) return true;
      }
    }
    return false;
  }
  // 4096 bits in 64 words, one per tile number; the caller checks every receiver against the map
  // before this runs.
  std::array<std::uint64_t, MARKED_TILES / 64> marked{};
  // Returns whether the tile was already marked, marking it either way, so any_of stops at the
  // first repeat.
  const auto mark = [&marked](std::uint16_t tile) {
    pavo_support::expect(tile < MARKED_TILES, "a topology's tiles fit the repeat check");
    std::uint64_t& word = marked[tile / 64];
    const std::uint64_t bit = std::uint64_t{1} << (tile % 64);
    const bool seen = (word & bit) != 0;
    word |= bit;
    return seen;
  };
  // Marked first so that a receiver equal to the sender counts as a repeat.
  mark(sender);
  return std::any_of(receivers.begin(), receivers.end(), mark);
}

}  // namespace

std::expected<void, ExchangeError> Topology::multicast_into(std::uint16_t sender_logical,
                                                           std::span<const std::uint16_t> receiver_logical,
                                                           std::uint32_t count, std::uint32_t schedule_offset,
                                                           MulticastPlan& plan) const {
  // Checks run in the order the header lists; an unknown receiver and a repeated tile both report
  // ReceiverSet.
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto source = physical(sender_logical);
  if (!source) return std::unexpected(source.error());

  if (receiver_logical.empty()) return std::unexpected(ExchangeError::ReceiverSet{});
  const bool all_known = std::all_of(receiver_logical.begin(), receiver_logical.end(),
                                     [&](std::uint16_t receiver) { return receiver < logical_to_physical_.size(); });
  if (!all_known || repeats_a_tile(sender_logical, receiver_logical)) {
    return std::unexpected(ExchangeError::ReceiverSet{});
  }
  // Each receiver's row is written with its mux time in place of its mux
  // word, which waits for the start cycle that the earliest mux time sets.
  constexpr std::size_t MUX_WORD = 1;
  // clear keeps the capacity, so a plan reused across calls does not reallocate its receiver rows.
  plan.receivers.clear();
  plan.receivers.reserve(receiver_logical.size());
  std::int64_t earliest_mux = 0;
  for (const std::uint16_t receiver : receiver_logical) {
    const std::int32_t mux_time = time_to_mux(*source, logical_to_physical_[receiver]);
    // The first receiver sets earliest_mux, since the row is pushed only after this test; later
    // receivers lower it.
    earliest_mux = plan.receivers.empty() ? mux_time : std::min<std::int64_t>(earliest_mux, mux_time);
    RowWriter writer;
    writer.push(SYNC_SUPERVISOR_INSTRUCTION);
    // The signed mux time is kept as its two's-complement bits (-78 becomes 0xFFFFFFB2) and read
    // back as signed below.
    writer.push(static_cast<std::uint32_t>(mux_time));
    push_receiver_body(writer, count, logical_to_physical_[receiver], MULTICAST_RECEIVE_PLACEHOLDER);
    plan.receivers.push_back(writer.row());
  }
  // A negative mux time means that receiver must select before the send, so the send waits until
  // it can. Example: mux times 10 and -20 give a natural start of 20; an offset of 5 makes the
  // start cycle 25.
  const std::int64_t natural_start = std::max<std::int64_t>(-earliest_mux, 0);
  const std::int64_t start_cycle = natural_start + static_cast<std::int64_t>(schedule_offset);
  // 4095 is the largest value of the mux word's 12-bit advance field.
  if (start_cycle > MAX_MULTICAST_CYCLE) return schedule_error("multicast start cycle");

  // Direction 3 is used whenever there is more than one receiver.
  const std::uint32_t send_direction =
      receiver_logical.size() == 1 ? direction(*source, logical_to_physical_[receiver_logical.front()]) : 3u;
  // A delay of start_cycle - 1 waits start_cycle cycles; start 0 gives -1, so no delay word.
  // start_cycle is at most 4095 here, so the cast keeps its value.
  const auto sender_words = sender_row(static_cast<std::int32_t>(start_cycle - 1), send_direction, count);
  if (!sender_words) return std::unexpected(sender_words.error());
  plan.sender = *sender_words;

  for (ExchangeRow& row : plan.receivers) {
    // Continuing the example, start 25 gives receive cycles 35 and 5.
    const std::int64_t receive_cycle = start_cycle + static_cast<std::int32_t>(row[MUX_WORD]);
    if (receive_cycle < 0 || receive_cycle > MAX_MULTICAST_CYCLE) return schedule_error("multicast receive cycle");
    // The mux word now selects the sender's physical tile, so multicast rows need no finalize
    // step.
    row[MUX_WORD] = delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, *source);
  }

  diag::event(diag::Level::Debug, DIAGNOSTICS_TARGET, "assembled multicast exchange", [&] {
    return diag::Fields{diag::field("sender_logical", sender_logical),
                        diag::debug_field("receiver_logical", receiver_logical), diag::field("count", count),
                        diag::field("schedule_offset", schedule_offset)};
  });
  return {};
}

std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                std::uint16_t source_physical) {
  // Word 0 of the template holds the patch index, not an instruction.
  const std::uint32_t patch_index = row[0];
  // The finished row has eight positions that can hold a word, since the shift leaves the ninth
  // zero; 0x1FFF is the 13-bit mux tile field.
  if (patch_index >= EXCHANGE_ROW_WORDS - 1 || source_physical > 0x1FFF) {
    return schedule_error("point receiver patch index");
  }
  ExchangeRow finished{};
  // Shifts the row left by one word: finished[k] is row[k + 1] and the last word becomes 0.
  std::copy(row.begin() + 1, row.end(), finished.begin());
  // Only a mux word takes a tile; patching any other word would corrupt the row.
  if (!is_delay_xpic_word(finished[patch_index])) return schedule_error("point receiver patch index");
  // Keeps the advance and flag bits and replaces the tile field: the template mux word 0x641C0000
  // with physical 0x1C5 becomes 0x641C01C5.
  finished[patch_index] = (finished[patch_index] & 0xFFFFE000u) | source_physical;
  return finished;
}

std::expected<void, ExchangeError> patch_sender_instruction(std::uint32_t& instruction, std::uint32_t byte_address) {
  if (!fits_data_address(byte_address) || !is_send_word(instruction)) {
    return std::unexpected(ExchangeError::Address{byte_address});
  }
  // Clears bits 3-20, the 18-bit base word, keeping count and direction: byte address 0x100 is
  // word 0x40, stored as 0x200.
  instruction = (instruction & ~0x1FFFF8u) | ((byte_address / 4) << 3);
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(std::span<std::uint32_t> row, std::uint32_t byte_address) {
  // Only the first send word is patched; send_off continuations are left as they are.
  const auto send = std::find_if(row.begin(), row.end(), is_send_word);
  if (send == row.end()) return std::unexpected(ExchangeError::Address{byte_address});
  return patch_sender_instruction(*send, byte_address);
}

std::expected<void, ExchangeError> patch_receiver_address(std::span<std::uint32_t> row, std::uint32_t byte_address) {
  // The address is checked before the search, so a bad address fails even on a row with no receive
  // word.
  if (!fits_data_address(byte_address)) return std::unexpected(ExchangeError::Address{byte_address});
  const auto receive = std::find_if(row.begin(), row.end(), is_delay_pic_word);
  // Past this point the low 18 bits, the receive address field, are replaced, which also clears a
  // multicast placeholder.
  if (receive == row.end()) return std::unexpected(ExchangeError::Address{byte_address});
  *receive = (*receive & ~0x3FFFFu) | (byte_address / 4);
  return {};
}

// Collects every send word's position, not just the first.
std::vector<std::size_t> sender_instruction_offsets(std::span<const std::uint32_t> row) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (is_send_word(row[i])) offsets.push_back(i);
  }
  return offsets;
}

// Rows print as word lists through span views.
void Plan::write_debug(std::string& out) const {
  pavo_support::DebugStruct(out, "Plan")
      .field("sender", std::span<const std::uint32_t>(sender))
      .field("receiver", std::span<const std::uint32_t>(receiver))
      .finish();
}

void MulticastPlan::write_debug(std::string& out) const {
  // One span view per receiver row, so receivers print the same way as the sender row.
  std::vector<std::span<const std::uint32_t>> rows(receivers.begin(), receivers.end());
  pavo_support::DebugStruct(out, "MulticastPlan")
      .field("sender", std::span<const std::uint32_t>(sender))
      .field("receivers", rows)
      .finish();
}

}  // namespace pavo_exchange
