// Unit tests of the exchange instruction library: words and encoders, tile
// numbering and timing, transfer plans and the per-tile row builder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/row_append_reference.hpp"
#include "fixtures/fabric_model.hpp"
#include "pavo_exchange/pavo_exchange.hpp"
#include "pavo_support/debug_text.hpp"
#include "pavo_support/diagnostics.hpp"
#include "pavo_support/seeded_rng.hpp"

namespace pavo_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// A nine-word row from its leading words, zeros after them.
ExchangeRow row_of(std::initializer_list<std::uint32_t> leading) {
  // The row is value-initialised, so every word after the copied ones is zero. Callers pass no
  // more words than the row holds.
  ExchangeRow row{};
  std::copy(leading.begin(), leading.end(), row.begin());
  return row;
}

// Widens a row to a vector, so the example table can compare and print rows and loose words the
// same way.
Words words_of(const ExchangeRow& row) { return Words(row.begin(), row.end()); }

// Returns the success value. On an error it records a non-fatal failure that carries the error's
// text, and returns a value-initialised T. One bad call then fails its own comparison without
// ending the whole table.
template <typename T>
T unwrap(const std::expected<T, ExchangeError>& result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error " << pavo_support::debug_text(result.error());
    return T{};
  }
  return *result;
}

// The overload for calls such as patching and appending that only succeed or fail.
void unwrap(const std::expected<void, ExchangeError>& result) {
  if (!result) ADD_FAILURE() << "unexpected error " << pavo_support::debug_text(result.error());
}

template <typename T>
std::string error_text(const std::expected<T, ExchangeError>& result) {
  // Success prints as "<ok>", so one string comparison covers both the expected-success and the
  // expected-error cases in the tables below.
  return result ? std::string("<ok>") : pavo_support::debug_text(result.error());
}

std::string schedule_text(std::string_view message) {
  // The exact text a Schedule error with this message prints, for example Schedule("sender delay")
  // as the error test checks.
  return pavo_support::debug_text(ExchangeError::schedule(message));
}

const Topology& card() {
  // A function-local static, so the k480 topology is built once, on first use, and every test
  // shares it.
  static const Topology topology = Topology::k480();
  return topology;
}

std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender, std::vector<std::uint16_t> receivers,
                                                      std::uint32_t count, std::uint32_t offset) {
  // Takes the receivers by value so that brace lists such as {1, 2} can be passed straight in.
  return card().multicast(sender, receivers, count, offset);
}

// A builder holding exactly `body` (appended at offset 0 to an empty builder).
PlanProgramBuilder builder_holding(std::initializer_list<std::uint32_t> body) {
  ExchangeRow row{};
  // The builder refuses rows that lack the entry word or the return word (see the append
  // refusals), so the body is wrapped in both.
  row[0] = SYNC_SUPERVISOR_INSTRUCTION;
  std::copy(body.begin(), body.end(), row.begin() + 1);
  // The return word goes right after the body, so the body may hold at most seven words of the
  // nine.
  row[body.size() + 1] = ROW_RETURN_INSTRUCTION;
  PlanProgramBuilder builder;
  // Appending at offset 0 to an empty builder needs no leading delay.
  unwrap(builder.append_scheduled_row_at(row, 0));
  // Checks that the builder keeps the body alone, with the entry and return words dropped.
  EXPECT_EQ(builder.words(), Words(body));
  return builder;
}

// ---------------------------------------------------------------------------
// Every worked word and row example, bit for bit.

struct WorkedExample {
  // Shown by SCOPED_TRACE, so a failure names its example.
  std::string name;
  // Deferred, so each example's work runs inside its own trace scope rather than while the table
  // is being built.
  std::function<Words()> compute;
  Words expected;
};

TEST(ExchangeWorkedExamples, ReproduceEveryWordAndRowExactly) {
  // The sender row of point_to_point(0, 1, 100). It serves as the expected value of that example
  // and as the input of the send-offset example.
  const ExchangeRow sender_100 = row_of({0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000});
  // A sender row lasting 141 cycles: its delay advances 140 and its send 1, as the offset-0 append
  // example adds up.
  const ExchangeRow sender_141 = row_of({0x41800003, 0x40A0008B, 0x78000001, 0x43A00000});

  // Each entry pairs a computation with its exact expected words, so any change to an encoding or
  // a plan layout shows up as a word mismatch under the entry's name.
  const std::vector<WorkedExample> examples = {
      // Words, fixed words and encoders.
      {"SYNC_SUPERVISOR_INSTRUCTION", [] { return Words{SYNC_SUPERVISOR_INSTRUCTION}; }, {0x41800003}},
      {"row return word is br_m(10)", [] { return Words{ROW_RETURN_INSTRUCTION, br_m(10)}; },
       {0x43A00000, 0x43A00000}},
      {"delay(0x7FFFF)", [] { return Words{delay(0x7FFFF)}; }, {0x40A7FFFF}},
      {"delay_xpic(4095, 0, 0x640)", [] { return Words{delay_xpic(4095, 0, 0x640)}; }, {0x67FFC640}},
      {"send_off(4083, 1, 0) spreads 0x33 and 0x3F", [] { return Words{send_off(4083, 1, 0)}; }, {0x766FC001}},
      {"encode_add_m_immediate with -1", [] { return Words{unwrap(encode_add_m_immediate(1, 2, -1))}; },
       {0x2221FFFF}},
      {"encode_send 64 words from the top word address",
       [] { return Words{unwrap(encode_send(63, 1, 0x3FFFF))}; }, {0x7FFFFFF9}},

      // Point-to-point plans.
      {"point_to_point(1, 0, 1) sender", [] { return words_of(unwrap(card().point_to_point(1, 0, 1)).sender); },
       words_of(row_of({0x41800003, 0x40A0008C, 0x78000001, 0x43A00000}))},
      {"point_to_point(1, 0, 1) receiver template",
       [] { return words_of(unwrap(card().point_to_point(1, 0, 1)).receiver); },
       words_of(row_of({0x00000001, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000}))},
      {"finalize_point_receiver(template of (1, 0, 1), 2)",
       [] { return words_of(unwrap(finalize_point_receiver(unwrap(card().point_to_point(1, 0, 1)).receiver, 2))); },
       words_of(row_of({0x41800003, 0x641C0002, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000}))},
      {"point_to_point(780, 0, 2) sender", [] { return words_of(unwrap(card().point_to_point(780, 0, 2)).sender); },
       words_of(row_of({0x41800003, 0x78200002, 0x40A00003, 0x43A00000}))},
      {"point_to_point(0, 1, 100) sender", [] { return words_of(unwrap(card().point_to_point(0, 1, 100)).sender); },
       words_of(sender_100)},
      {"point_to_point(0, 1, 100) receiver template",
       [] { return words_of(unwrap(card().point_to_point(0, 1, 100)).receiver); },
       words_of(row_of({0x00000001, 0x41800003, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, 0x43A00000}))},
      {"point_to_point(0, 1, 52) receiver template",
       [] { return words_of(unwrap(card().point_to_point(0, 1, 52)).receiver); },
       words_of(row_of({0x00000001, 0x41800003, 0x641C0000, 0x61900000, 0x64000640, 0x40A00038, 0x43A00000}))},

      // Multicast plans.
      {"multicast(0, [1, 2], 100, 0) sender", [] { return words_of(unwrap(multicast(0, {1, 2}, 100, 0)).sender); },
       words_of(row_of({0x41800003, 0x40A0001E, 0x7FE00003, 0x74600003, 0x43A00000}))},
      {"multicast(0, [1, 2], 100, 0) receiver 1",
       [] { return words_of(unwrap(multicast(0, {1, 2}, 100, 0)).receivers.at(0)); },
       words_of(row_of({0x41800003, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038, 0x43A00000}))},
      {"multicast(0, [1, 2], 100, 0) receiver 2",
       [] { return words_of(unwrap(multicast(0, {1, 2}, 100, 0)).receivers.at(1)); },
       words_of(row_of({0x41800003, 0x64000000, 0x61A94000, 0x640BC640, 0x40A00038, 0x43A00000}))},
      {"multicast(0, [1], 3, 0) sender", [] { return words_of(unwrap(multicast(0, {1}, 3, 0)).sender); },
       words_of(row_of({0x41800003, 0x40A0001B, 0x78400001, 0x43A00000}))},
      {"multicast(0, [1], 3, 0) receiver", [] { return words_of(unwrap(multicast(0, {1}, 3, 0)).receivers.at(0)); },
       words_of(row_of({0x41800003, 0x64000000, 0x64008640, 0x61814000, 0x40A00007, 0x43A00000}))},

      // Address patching and send offsets.
      {"patch_sender_address(0x100)",
       [] {
         // Only the send word at index 2 changes under the patch; the entry, delay and return
         // words keep their values.
         ExchangeRow row = row_of({0x41800003, 0x40A0008C, 0x78000001, 0x43A00000});
         unwrap(patch_sender_address(row, 0x100));
         return words_of(row);
       },
       words_of(row_of({0x41800003, 0x40A0008C, 0x78000201, 0x43A00000}))},
      {"patch_receiver_address(0xFFFFC) replaces the multicast placeholder",
       [] {
         // Only the receive word at index 2 changes; the mux word before it and the teardown and
         // delay after it keep their values.
         ExchangeRow row = row_of({0x41800003, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038, 0x43A00000});
         unwrap(patch_receiver_address(row, 0xFFFFC));
         return words_of(row);
       },
       words_of(row_of({0x41800003, 0x6400C000, 0x619BFFFF, 0x640BC640, 0x40A00038, 0x43A00000}))},
      {"sender_instruction_offsets skips send_off",
       [sender_100] {
         // The row holds a send at index 2 and a send_off at index 3, and only index 2 is
         // reported.
         const auto offsets = sender_instruction_offsets(sender_100);
         return Words(offsets.begin(), offsets.end());
       },
       {2}},

      // Row builder and row normalisation.
      {"finish on a default builder", [] { return unwrap(PlanProgramBuilder().finish()); }, {0x43A00000}},
      {"append at offset 0: words, then event_cycles",
       [sender_141] {
         // The event cycle count is pushed after the words, so one comparison checks both the
         // merged words and the builder's horizon.
         PlanProgramBuilder builder;
         unwrap(builder.append_scheduled_row_at(sender_141, 0));
         Words out = builder.words();
         out.push_back(builder.event_cycles());
         return out;
       },
       {0x40A0008B, 0x78000001, 141}},
      {"append at offset 600000: words, then event_cycles",
       [sender_141] {
         // From an empty builder, the 600000-cycle gap is filled with whole delays. delay(0x7FFFF)
         // covers 0x80000 = 524288 cycles, and the next delay (operand 0x127BF = 75711) covers
         // 75712, so 524288 + 75712 = 600000. The row's own 140 + 1 cycles then bring event_cycles
         // to 600141.
         PlanProgramBuilder builder;
         unwrap(builder.append_scheduled_row_at(sender_141, 600000));
         Words out = builder.words();
         out.push_back(builder.event_cycles());
         return out;
       },
       {0x40A7FFFF, 0x40A127BF, 0x40A0008B, 0x78000001, 600141}},
      {"event_cycles 100, row at 150: delay(149) becomes delay(49); words, then event_cycles",
       [sender_141] {
         // The held delay(99) covers 100 cycles. For a row at 150, a 50-cycle delay (operand 0x31
         // = 49) fills the gap, and 100 + 50 + 140 + 1 gives the 291 expected.
         PlanProgramBuilder builder = builder_holding({delay(99)});
         EXPECT_EQ(builder.event_cycles(), 100u);
         unwrap(builder.append_scheduled_row_at(sender_141, 150));
         Words out = builder.words();
         out.push_back(builder.event_cycles());
         return out;
       },
       {0x40A00063, 0x40A00031, 0x40A0008B, 0x78000001, 291}},
      {"finish keeps every teardown and appends the return word",
       [] { return unwrap(builder_holding({0x64000640, 0x40A00004, 0x64000640}).finish()); },
       {0x64000640, 0x40A00004, 0x64000640, 0x43A00000}},
      {"normalized_exchange_address_words",
       [] { return normalized_exchange_address_words(Words{0x780001F9, 0x6198ABCD, 0x40A0008B}); },
       {0x78000001, 0x61980000, 0x40A0008B}},
      {"instruction_advance of entry, return, send_off and send words",
       [] {
         // The entry and return words advance nothing. The send_off and send words advance by
         // their count fields plus one, which gives 36 and 64 here.
         return Words{instruction_advance(0x41800003), instruction_advance(0x43A00000),
                      instruction_advance(0x74600001), instruction_advance(0x7FE00001)};
       },
       {0, 0, 36, 64}},
  };

  // Every example runs, even after an earlier one fails, since EXPECT_EQ does not stop the loop.
  for (const auto& example : examples) {
    SCOPED_TRACE(example.name);
    EXPECT_EQ(example.compute(), example.expected);
  }
}

// ---------------------------------------------------------------------------
// Words, encoders and the error's text form.

TEST(ExchangeWords, ClassificationAndAdvancesFollowTheTopBits) {
  struct Case {
    std::uint32_t word;
    WordClass word_class;
    std::uint32_t advance;
  };
  // Each timed class is tried at its largest operand. Its advance is that operand plus one:
  // 0x7FFFF gives 0x80000, 127 gives 128, 4095 gives 4096, 4083 gives 4084 and 63 gives 64. Words
  // outside the timed classes advance 0.
  const Case cases[] = {
      {delay(0), WordClass::Delay, 1},
      {delay(0x7FFFF), WordClass::Delay, 0x80000},
      {delay_pic(127, 1, 0x3FFFF), WordClass::DelayPic, 128},
      {delay_xpic(4095, 1, 0x1FFF), WordClass::DelayXpic, 4096},
      {send_off(4083, 7, 0x7FF), WordClass::SendOff, 4084},
      {unwrap(encode_send(63, 7, 0x3FFFF)), WordClass::Send, 64},
      {0x40B00000, WordClass::Untimed, 0},  // just above the delay class
      {0x68000000, WordClass::Untimed, 0},
      {SYNC_SUPERVISOR_INSTRUCTION, WordClass::Untimed, 0},
      {ROW_RETURN_INSTRUCTION, WordClass::Untimed, 0},
  };
  for (const auto& c : cases) {
    // The raw word is the trace label, so a failing case shows up as its number.
    SCOPED_TRACE(c.word);
    EXPECT_EQ(classify_word(c.word), c.word_class);
    EXPECT_EQ(instruction_advance(c.word), c.advance);
  }
  // Builders mask their operands: an oversized delay is cut to its low 19 bits.
  EXPECT_EQ(delay(0x80005), delay(5));
  // Each operand is one past the largest value accepted above (127, 1, 0x3FFFF), so masking clears
  // all three fields. What remains equals the word for all-zero operands.
  EXPECT_EQ(delay_pic(128, 2, 0x40000), 0x60000000u);
  // The unchecked builder places register and immediate without range checks; the checked
  // encode_setzi_m refuses out-of-range operands instead.
  EXPECT_EQ(setzi_m(3, 0x12345), 0x19312345u);
}

struct EncoderLimit {
  std::string name;
  // Computed while the table is built; the loop only inspects it.
  WordResult result;
  std::optional<std::uint32_t> word;  // the accepted word, or none when refused
  // The Schedule message of the expected refusal; unused when a word is expected.
  std::string_view message = {};
};

TEST(ExchangeEncoders, AcceptTheLargestOperandAndRefuseTheFirstBeyond) {
  // Each encoder appears with its largest accepted operands and with the first value past each
  // field. The "checked first" row fails on both the immediate and the registers, yet reports the
  // immediate, which fixes the order of the checks.
  const std::vector<EncoderLimit> limits = {
      {"send largest", encode_send(63, 7, 0x3FFFF), 0x7FFFFFFF},
      {"send count", encode_send(64, 0, 0), std::nullopt, "send instruction operand"},
      {"send direction", encode_send(0, 8, 0), std::nullopt, "send instruction operand"},
      {"send base word", encode_send(0, 0, 0x40000), std::nullopt, "send instruction operand"},
      {"br_m largest", encode_br_m(15), 0x43F00000},
      {"br_m register", encode_br_m(16), std::nullopt, "branch register"},
      {"setzi largest", encode_setzi_m(15, 0xFFFFF), 0x19FFFFFF},
      {"setzi register", encode_setzi_m(16, 0), std::nullopt, "setzi operand"},
      {"setzi immediate", encode_setzi_m(0, 0x100000), std::nullopt, "setzi operand"},
      {"put_special largest", encode_put_special_m(255, 15), 0x43F080FF},
      {"put_special register", encode_put_special_m(0, 16), std::nullopt, "put source register"},
      {"add largest", encode_add_m_immediate(15, 15, 32767), 0x22FF7FFF},
      {"add smallest immediate", encode_add_m_immediate(0, 0, -32768), 0x22008000},
      {"add operand placement", encode_add_m_immediate(1, 2, 5), 0x22210005},
      {"add immediate above", encode_add_m_immediate(0, 0, 32768), std::nullopt, "add immediate operand"},
      {"add immediate below", encode_add_m_immediate(0, 0, -32769), std::nullopt, "add immediate operand"},
      {"add destination", encode_add_m_immediate(16, 0, 0), std::nullopt, "add register operand"},
      {"add source", encode_add_m_immediate(0, 16, 0), std::nullopt, "add register operand"},
      {"add immediate checked first", encode_add_m_immediate(16, 16, 32768), std::nullopt, "add immediate operand"},
      {"brz largest", encode_brz_m_immediate(15, 0x1FFFFC), 0x13F7FFFF},
      {"brz register", encode_brz_m_immediate(16, 0), std::nullopt, "brz operand"},
      {"brz target", encode_brz_m_immediate(0, 0x200000), std::nullopt, "brz operand"},
      {"brz unaligned", encode_brz_m_immediate(0, 0x1FFFFE), std::nullopt, "brz operand"},
      {"shl largest", encode_shl_m_immediate(15, 15, 0xFFF), 0x42FFAFFF},
      {"shl operand placement", encode_shl_m_immediate(1, 2, 3), 0x4221A003},
      {"shl destination", encode_shl_m_immediate(16, 0, 0), std::nullopt, "shift-left operand"},
      {"shl source", encode_shl_m_immediate(0, 16, 0), std::nullopt, "shift-left operand"},
      {"shl immediate", encode_shl_m_immediate(0, 0, 0x1000), std::nullopt, "shift-left operand"},
      {"call largest", encode_call_m_immediate(15, 0x1FFFFC), 0x18F7FFFF},
      {"call register", encode_call_m_immediate(16, 0), std::nullopt, "call operand"},
      {"call target", encode_call_m_immediate(0, 0x200000), std::nullopt, "call operand"},
      {"call unaligned", encode_call_m_immediate(0, 1), std::nullopt, "call operand"},
      {"ld32 largest", encode_ld32_m_immediate(15, 15, 15, 0xFFF), 0x01FFFFFF},
      {"ld32 operand placement", encode_ld32_m_immediate(1, 2, 3, 4), 0x01213004},
      {"ld32 destination", encode_ld32_m_immediate(16, 0, 0, 0), std::nullopt, "ld32 operand"},
      {"ld32 base", encode_ld32_m_immediate(0, 16, 0, 0), std::nullopt, "ld32 operand"},
      {"ld32 delta", encode_ld32_m_immediate(0, 0, 16, 0), std::nullopt, "ld32 operand"},
      {"ld32 offset", encode_ld32_m_immediate(0, 0, 0, 0x1000), std::nullopt, "ld32 operand"},
      {"st32 largest", encode_st32_m_immediate(15, 15, 15, 0xFFF), 0x4FFFFFFF},
      {"st32 operand placement", encode_st32_m_immediate(1, 2, 3, 4), 0x4F213004},
      {"st32 source", encode_st32_m_immediate(16, 0, 0, 0), std::nullopt, "st32 operand"},
      {"st32 base", encode_st32_m_immediate(0, 16, 0, 0), std::nullopt, "st32 operand"},
      {"st32 delta", encode_st32_m_immediate(0, 0, 16, 0), std::nullopt, "st32 operand"},
      {"st32 offset", encode_st32_m_immediate(0, 0, 0, 0x1000), std::nullopt, "st32 operand"},
  };
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.name);
    if (limit.word) {
      // ASSERT, not EXPECT, because the next line dereferences the result: on failure gtest
      // returns from the test before that happens.
      ASSERT_TRUE(limit.result.has_value()) << error_text(limit.result);
      EXPECT_EQ(*limit.result, *limit.word);
    } else {
      // Likewise guards the error() access on the following line.
      ASSERT_FALSE(limit.result.has_value());
      EXPECT_EQ(limit.result.error(), ExchangeError::schedule(limit.message));
    }
  }
  // The checked branch and immediate-load encoders agree with the unchecked builders.
  EXPECT_EQ(unwrap(encode_br_m(10)), br_m(10));
  // The checked and unchecked forms must produce the same words for in-range operands, so code may
  // use either.
  EXPECT_EQ(unwrap(encode_setzi_m(7, 0xABCDE)), setzi_m(7, 0xABCDE));
}

TEST(ExchangeError, StructuralTextOfEveryVariant) {
  // Listed in variant order; the index check below ties each variant to its position.
  const std::pair<ExchangeError, std::string_view> cases[] = {
      {ExchangeError::Tile{1472}, "Tile(1472)"},
      {ExchangeError::DuplicateTile{}, "DuplicateTile"},
      {ExchangeError::Count{4149}, "Count(4149)"},
      {ExchangeError::ReceiverSet{}, "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), "Schedule(\"sender delay\")"},
      {ExchangeError::PlanOffsetRange{1, 2}, "PlanOffsetRange { cycles: 1, maximum: 2 }"},
      {ExchangeError::Address{258}, "Address(258)"},
      {ExchangeError::HostPacket{}, "HostPacket"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Reordering or inserting a variant changes index(), so any dependence on variant order is
    // caught here.
    EXPECT_EQ(cases[i].first.value().index(), i) << "variants keep their order";
    EXPECT_EQ(pavo_support::debug_text(cases[i].first), cases[i].second);
  }
}

TEST(ExchangeHostRecords, PacketSizesAndStructuralText) {
  // Short and Long keep the underlying values 0 and 1.
  EXPECT_EQ(static_cast<int>(HostPacketSize::Short), 0);
  EXPECT_EQ(static_cast<int>(HostPacketSize::Long), 1);
  // Aggregate order: tile address, host offset, byte count, then the two-word header, as the
  // expected text spells out.
  const HostTransferChunk chunk{16, 32, 64, HostPacketHeader{1, 2}};
  EXPECT_EQ(pavo_support::debug_text(chunk),
            "HostTransferChunk { tile_address: 16, host_offset: 32, bytes: 64, header: "
            "HostPacketHeader { word0: 1, word1: 2 } }");
}

// ---------------------------------------------------------------------------
// Tile numbering and timing.

TEST(ExchangeTopology, K480IsAPermutationWithTheTellingRows) {
  const Topology topology = Topology::k480();
  // The map has 1472 entries, one for each logical tile.
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<std::uint16_t> sorted = topology.logical_to_physical();
  // Sorting the map and comparing it with 0..1471 proves each physical tile appears exactly once,
  // so the numbering is a permutation.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint16_t> identity(1472);
  std::iota(identity.begin(), identity.end(), std::uint16_t{0});
  EXPECT_EQ(sorted, identity);

  // Logical-to-physical spot checks: neighbouring logical tiles jump across physical rows, for
  // example 1 to 2, 2 to 64, 44 to 1408 and 90 to 1.
  const std::pair<std::uint16_t, std::uint16_t> telling[] = {
      {0, 0},       {1, 2},       {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409}, {47, 1411},
      {48, 1345},   {90, 1},      {91, 3}, {92, 4}, {93, 6},    {1470, 61}, {1471, 63},
  };
  for (const auto& [logical, physical] : telling) {
    SCOPED_TRACE(logical);
    // The free function and the topology's checked lookup must agree.
    EXPECT_EQ(k480_logical_to_physical(logical), physical);
    EXPECT_EQ(unwrap(topology.physical(logical)), physical);
  }
}

TEST(ExchangeTopology, UnknownLogicalTilesFailWithTheirNumber) {
  // 1472 is the first logical number past the last tile.
  const auto beyond = Topology::k480().physical(1472);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(pavo_support::debug_text(beyond.error()), "Tile(1472)");
  // A default-constructed topology has no tiles, so even tile 0 is refused.
  EXPECT_EQ(error_text(Topology().physical(0)), "Tile(0)");
  // The largest uint16 value is refused by number, too.
  EXPECT_EQ(error_text(Topology::k480().physical(65535)), "Tile(65535)");
}

TEST(ExchangeTopology, TimeToMuxStaysInRangeForEveryOrderedPairOfTiles) {
  // Iterating the map visits every physical tile once, since the map is a permutation.
  const auto& map = card().logical_to_physical();
  // Both extremes start at 0, so the checks below also require that the range spans both signs.
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
  // 1472 × 1471 = 2,165,312 ordered pairs of distinct tiles; a tile to itself is skipped.
  for (const std::uint16_t source : map) {
    for (const std::uint16_t destination : map) {
      if (source == destination) continue;
      const std::int32_t mux = time_to_mux(source, destination);
      lowest = std::min(lowest, mux);
      highest = std::max(highest, mux);
    }
  }
  // -78 and 112 are the exact extremes over all pairs; the multicast and fabric tests below rely
  // on 112.
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

TEST(ExchangeTopology, TimingExamples) {
  struct Case {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux;
  };
  // Each case fixes displacement, direction and mux time together for one physical pair.
  const Case cases[] = {
      {0, 2, 2, 1, -28},
      {2, 0, 1, 1, -29},  // a displacement of exactly 1 still goes direction 1
      {0, 63, 2, 1, -28},
      {1440, 0, -47, 2, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    // The 0 → 2 and 2 → 0 rows give -28 and -29, so time_to_mux is not symmetric.
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux);
  }
  // 63 → 0 takes -13, while 0 → 63 takes -28: the reverse trip is not the same time.
  EXPECT_EQ(time_to_mux(63, 0), -13);

  // A displacement just below 1 turns the send the other way.
  bool found = false;
  // Stops at the first pair whose displacement is -1; the found flag ends both loops.
  for (std::uint32_t source = 0; source < 1472 && !found; ++source) {
    for (std::uint32_t destination = 0; destination < 1472 && !found; ++destination) {
      if (route_displacement(source, destination) != -1) continue;
      found = true;
      EXPECT_EQ(direction(source, destination), 2u);
    }
  }
  // Makes sure such a pair exists, so the direction check above really ran.
  EXPECT_TRUE(found);
}

TEST(ExchangeTopology, ValidateCountAcceptsOneTo4148) {
  // Zero words is refused, and the error carries the count it was given.
  EXPECT_EQ(error_text(validate_count(0)), "Count(0)");
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(4148).has_value());
  // 4148 is the largest count accepted.
  EXPECT_EQ(error_text(validate_count(4149)), "Count(4149)");
}

// ---------------------------------------------------------------------------
// Plans.

TEST(ExchangePlans, PointToPointChecksInOrder) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    std::string_view error;
  };
  // Checks run in this order: the count (even for a duplicate or unknown tile), then sender equal
  // to receiver (even when both are 1472), then the sender's range before the receiver's.
  const Case cases[] = {
      {5, 5, 0, "Count(0)"},
      {1472, 1472, 4149, "Count(4149)"},
      {5, 5, 1, "DuplicateTile"},
      {1472, 1472, 1, "DuplicateTile"},
      {1472, 1473, 1, "Tile(1472)"},
      {1473, 0, 1, "Tile(1473)"},
      {0, 1473, 1, "Tile(1473)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.receiver << " x " << c.count);
    // Comparing texts covers both error kind and number in one expectation.
    EXPECT_EQ(error_text(card().point_to_point(c.sender, c.receiver, c.count)), c.error);
  }
}

TEST(ExchangePlans, MulticastChecksInOrder) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    std::string error;
  };
  // Long receiver lists are checked for repeats another way than short ones.
  const auto tiles = [](std::uint16_t first, std::uint16_t count) {
    // count tiles spaced 40 apart from first; for example tiles(1, 31) runs 1, 41, …, 1201.
    std::vector<std::uint16_t> list(count);
    for (std::uint16_t i = 0; i < count; ++i) list[i] = static_cast<std::uint16_t>(first + 40 * i);
    return list;
  };
  const auto with = [](std::vector<std::uint16_t> list, std::uint16_t tile) {
    // Appends one tile at the end, so a repeat sits last and far from its first occurrence.
    list.push_back(tile);
    return list;
  };
  // A bad count is reported before a bad sender, and a bad sender before the receiver list. Any
  // receiver problem, whether empty, the sender itself, a repeat or a tile past 1471, is a
  // ReceiverSet error, not a Tile error.
  const std::vector<Case> cases = {
      {0, tiles(1, 31), 1, 0, "<ok>"},
      {0, tiles(1, 36), 1, 0, "<ok>"},
      {0, with(tiles(1, 35), 0), 1, 0, "ReceiverSet"},
      {0, with(tiles(1, 35), 1201), 1, 0, "ReceiverSet"},
      {0, with(tiles(1, 31), 81), 1, 0, "ReceiverSet"},
      {0, with(tiles(1, 35), 1472), 1, 0, "ReceiverSet"},
      {1472, {1472}, 0, 0xFFFFFFFF, "Count(0)"},
      {1472, {}, 1, 0, "Tile(1472)"},
      {0, {}, 1, 0, "ReceiverSet"},
      {0, {0}, 1, 0, "ReceiverSet"},
      {0, {1, 1}, 1, 0, "ReceiverSet"},
      {0, {1472}, 1, 0, "ReceiverSet"},
      {0, {1, 1}, 1, 0xFFFFFFFF, "ReceiverSet"},
      // Start cycle 31 + 4065 = 4096; an offset near 2^32 must not wrap.
      {0, {1, 2}, 1, 4065, schedule_text("multicast start cycle")},
      {0, {1, 2}, 1, 0xFFFFFFFF, schedule_text("multicast start cycle")},
      {0, {1, 2}, 1, 4064, "<ok>"},
      // 780 -> 0 has mux time 112: the receive cycle passes 4095 first.
      {780, {0}, 1, 3984, schedule_text("multicast receive cycle")},
      {780, {0}, 1, 3983, "<ok>"},
  };
  // The receivers are printed in the trace, since lists of up to 36 tiles are hard to tell apart
  // by index.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << pavo_support::debug_text(c.receivers) << " offset "
                                    << c.offset);
    // For 780 → 0 the receive cycle is offset + 112, so 3983 reaches exactly 4095 and 3984 would
    // reach 4096.
    EXPECT_EQ(error_text(multicast(c.sender, c.receivers, c.count, c.offset)), c.error);
  }
}

std::uint32_t cycles_before_first_send(const ExchangeRow& row) {
  // Sums advances up to, but not including, the first send word. The entry word adds 0, so the
  // result is the cycle at which the first send begins.
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : row) {
    // A row without a send sums every word.
    if (is_send_word(word)) break;
    cycles += instruction_advance(word);
  }
  return cycles;
}

// The timing the rows promise: the sender row lasts max(6, d + 1 + count)
// cycles, a receiver's first word after its mux word begins mux_time + 1
// cycles after the first send begins, and the receiver body lasts
// 57 + phase + count cycles after its mux word.
TEST(ExchangePlans, RowsKeepTheirTimingAcrossCountBoundaries) {
  // The pairs cover negative, zero-crossing and the largest (780 → 0, 112) mux times. The counts
  // straddle 51/52/53, 64/65 and reach the largest count, 4148.
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {{0, 1}, {1, 0}, {780, 0}, {0, 1471}, {5, 900}};
  const std::uint32_t counts[] = {1, 2, 51, 52, 53, 64, 65, 100, 4148};
  for (const auto& [sender, receiver] : pairs) {
    const std::uint32_t source = unwrap(card().physical(sender));
    const std::uint32_t destination = unwrap(card().physical(receiver));
    const std::int32_t mux = time_to_mux(source, destination);
    // Two cycles per physical row of 64 tiles: destination 1409 sits in row 22, so its phase is
    // 44.
    const std::uint32_t phase = 2 * (destination >> 6);
    for (const std::uint32_t count : counts) {
      SCOPED_TRACE(testing::Message() << sender << " -> " << receiver << " x " << count);
      const Plan plan = unwrap(card().point_to_point(sender, receiver, count));
      // Patching with the sender's physical number, as lowering does, gives the row whose timing
      // is checked below.
      const ExchangeRow finished = unwrap(finalize_point_receiver(plan.receiver, static_cast<std::uint16_t>(source)));
      // The sender's delay is 111 - mux. For logical 1 → 0 (physical 2 → 0, mux -29) that is 140,
      // the operand 0x8C of the worked example.
      const std::int64_t sender_delay = 111 - mux;
      // A large mux time can make 111 - mux + 1 + count small or negative, so the row never lasts
      // less than 6 cycles.
      EXPECT_EQ(unwrap(plan_event_cycles(plan.sender)), std::max<std::int64_t>(6, sender_delay + 1 + count));
      // The first send begins 112 - mux cycles into the row; with the 140-cycle delay above, 113 -
      // 141 = -28 = mux + 1.
      EXPECT_EQ(std::int64_t{113} - cycles_before_first_send(plan.sender), mux + 1);
      EXPECT_EQ(unwrap(plan_event_cycles(finished)), 170 + phase + count);
      // The low 13 bits of word 1 hold the patched source tile.
      EXPECT_EQ(finished[1] & 0x1FFFu, source);

      // A schedule offset of 5 shifts the multicast sender's first send by 5 cycles.
      const MulticastPlan cast = unwrap(multicast(sender, {receiver}, count, 5));
      const std::uint32_t start = cycles_before_first_send(cast.sender);
      // Negative mux times push the send later by -mux, so the receivers can still select in time;
      // positive ones add nothing.
      EXPECT_EQ(start, static_cast<std::uint32_t>(std::max(-mux, 0) + 5));
      const ExchangeRow& row = cast.receivers.at(0);
      // The receiver's mux word ends mux + 1 cycles after the send starts, matching the
      // point-to-point relation.
      EXPECT_EQ(std::int64_t{instruction_advance(row[1])} - start, mux + 1);
      EXPECT_EQ(unwrap(plan_event_cycles(row)) - instruction_advance(row[1]), 57 + phase + count);
      // The multicast sender holds exactly one send word to patch, for every count.
      EXPECT_EQ(sender_instruction_offsets(cast.sender).size(), 1u);
    }
  }
}

TEST(ExchangePlans, PatchesRefuseAddressesTheWordsCannotHold) {
  const ExchangeRow sender = row_of({0x41800003, 0x40A0008C, 0x78000001, 0x43A00000});
  // 0x102 is not a multiple of 4, and 0x100000 lies past 0xFFFFC, the largest address tried below.
  for (const std::uint32_t bad : {0x102u, 0x100000u}) {
    SCOPED_TRACE(bad);
    ExchangeRow row = sender;
    EXPECT_EQ(error_text(patch_sender_address(row, bad)), "Address(" + std::to_string(bad) + ")");
    // A refused patch leaves the row word for word as it was.
    EXPECT_EQ(row, sender);
  }
  ExchangeRow top = sender;
  // 0xFFFFC, the highest word-aligned address accepted, fills the send word's address field
  // completely.
  unwrap(patch_sender_address(top, 0xFFFFC));
  EXPECT_EQ(top[2], 0x781FFFF9u);

  ExchangeRow no_send = row_of({0x41800003, 0x40A0008C, 0x43A00000});
  // A row with no send word is refused with the address that was asked for, not with a Schedule
  // error.
  EXPECT_EQ(error_text(patch_sender_address(no_send, 0x100)), "Address(256)");
  std::uint32_t continuation = 0x74600001;
  // The continuation word is not a send, so patching it directly is refused too.
  EXPECT_EQ(error_text(patch_sender_instruction(continuation, 0x100)), "Address(256)");
  // The refused word is unchanged.
  EXPECT_EQ(continuation, 0x74600001u);

  // Only the first send word is patched; both are found again by their offsets.
  ExchangeRow two_sends = row_of({0x41800003, 0x78000001, 0x40A00000, 0x78000001, 0x43A00000});
  // Only the first send word takes the address; the send at index 3 keeps its original word.
  unwrap(patch_sender_address(two_sends, 0x8));
  EXPECT_EQ(two_sends[1], 0x78000011u);
  EXPECT_EQ(two_sends[3], 0x78000001u);
  // Both sends are still reported, so a caller can reach the second one by its offset.
  EXPECT_EQ(sender_instruction_offsets(two_sends), (std::vector<std::size_t>{1, 3}));

  const ExchangeRow receiver = row_of({0x41800003, 0x64000000, 0x61994000, 0x640BC640, 0x40A00038, 0x43A00000});
  // 0x6 is not a multiple of 4, and 0x100000 is out of range.
  for (const std::uint32_t bad : {0x100000u, 0x6u}) {
    ExchangeRow row = receiver;
    EXPECT_EQ(error_text(patch_receiver_address(row, bad)), "Address(" + std::to_string(bad) + ")");
    EXPECT_EQ(row, receiver);
  }
  ExchangeRow cleared = receiver;
  unwrap(patch_receiver_address(cleared, 0));
  // Patching address 0 leaves the same receive word that normalisation produces for it.
  EXPECT_EQ(cleared[2], 0x61980000u);
  ExchangeRow no_receive = row_of({0x41800003, 0x40A0008C, 0x43A00000});
  // A row without a receive word is refused with the address asked for.
  EXPECT_EQ(error_text(patch_receiver_address(no_receive, 0x100)), "Address(256)");
}

TEST(ExchangePlans, FinalizePointReceiverRefusesBadPatches) {
  // Word 0 of the template holds a patch index (1 here). Finalising drops that word, shifts the
  // rest down by one, and ORs the source into the word the index names, the mux word.
  const ExchangeRow receiver_template = unwrap(card().point_to_point(1, 0, 1)).receiver;
  const std::string refused = schedule_text("point receiver patch index");
  // 0x1FFF, the largest 13-bit source, lands in the mux word's low bits; 0x2000 needs a 14th bit
  // and is refused.
  EXPECT_EQ(unwrap(finalize_point_receiver(receiver_template, 0x1FFF))[1], 0x641C0000u | 0x1FFFu);
  EXPECT_EQ(error_text(finalize_point_receiver(receiver_template, 0x2000)), refused);

  ExchangeRow index_eight = receiver_template;
  // Index 8 is past the last word of the shifted row.
  index_eight[0] = 8;
  EXPECT_EQ(error_text(finalize_point_receiver(index_eight, 2)), refused);
  // An index that names anything but a mux word would corrupt the row.
  ExchangeRow names_entry = receiver_template;
  // After the shift, index 0 would be the entry word.
  names_entry[0] = 0;
  EXPECT_EQ(error_text(finalize_point_receiver(names_entry, 2)), refused);
  ExchangeRow names_receive = receiver_template;
  // After the shift, index 3 is the receive word (0x61900000), not a mux word.
  names_receive[0] = 3;
  EXPECT_EQ(error_text(finalize_point_receiver(names_receive, 2)), refused);
}

TEST(ExchangePlans, CollectorSeesOneDebugEventPerSuccessfulPlan) {
  // Events are recorded only while the ScopedCollector in the inner braces is alive.
  pavo_support::diag::RecordingCollector recorder;
  {
    pavo_support::diag::ScopedCollector scope(recorder);
    ASSERT_TRUE(card().point_to_point(0, 1, 100).has_value());
    // A duplicate tile fails before assembly and records nothing.
    ASSERT_FALSE(card().point_to_point(5, 5, 1).has_value());
    ASSERT_TRUE(multicast(0, {1, 2}, 100, 7).has_value());
    ASSERT_FALSE(multicast(0, {1, 1}, 100, 7).has_value());
    // Offset 5000 is past the 4095-cycle limit, so this multicast is refused and records nothing.
    ASSERT_FALSE(multicast(0, {1, 2}, 1, 5000).has_value());
  }
  using pavo_support::diag::Field;
  using pavo_support::diag::Fields;
  // Exactly one event for each of the two successful calls, in call order.
  ASSERT_EQ(recorder.events.size(), 2u);
  const auto& point = recorder.events[0];
  EXPECT_EQ(point.level, pavo_support::diag::Level::Debug);
  EXPECT_EQ(point.target, "pavo_exchange");
  EXPECT_EQ(point.message, "assembled point-to-point exchange");
  // The fields carry the logical tile numbers and the count as strings.
  EXPECT_EQ(point.fields, (Fields{{"sender_logical", "0"}, {"receiver_logical", "1"}, {"count", "100"}}));
  const auto& cast = recorder.events[1];
  EXPECT_EQ(cast.level, pavo_support::diag::Level::Debug);
  EXPECT_EQ(cast.target, "pavo_exchange");
  EXPECT_EQ(cast.message, "assembled multicast exchange");
  // The receiver list prints in bracket form, and the schedule offset is added for multicasts
  // only.
  EXPECT_EQ(cast.fields, (Fields{{"sender_logical", "0"},
                                 {"receiver_logical", "[1, 2]"},
                                 {"count", "100"},
                                 {"schedule_offset", "7"}}));
}

// ---------------------------------------------------------------------------
// Word-level timing and the row builder.

TEST(ExchangeRowBuilder, SetInstructionAdvanceLimits) {
  struct Case {
    std::string name;
    std::uint32_t word;
    std::uint32_t advance;
    std::optional<std::uint32_t> result;  // the rewritten word, or none when refused
    std::string_view message = {};
  };
  // Each timed class accepts its largest advance (128, 4096, 0x80000) and refuses the next one. A
  // zero advance is refused before the word's class is looked at, which is why the zero send
  // reports "zero event advance". Sends, send_offs and untimed words take no new advance.
  const std::vector<Case> cases = {
      {"pic largest", delay_pic(3, 0, 0x123), 128, delay_pic(127, 0, 0x123)},
      {"pic beyond", delay_pic(3, 0, 0x123), 129, std::nullopt, "PIC delay advance overflow"},
      {"xpic largest", delay_xpic(3, 1, 0x640), 4096, delay_xpic(4095, 1, 0x640)},
      {"xpic beyond", delay_xpic(3, 1, 0x640), 4097, std::nullopt, "XPIC delay advance overflow"},
      {"delay largest", delay(3), 0x80000, delay(0x7FFFF)},
      {"delay beyond", delay(3), 0x80001, std::nullopt, "delay advance overflow"},
      {"delay zero", delay(3), 0, std::nullopt, "zero event advance"},
      {"send zero", 0x78000001, 0, std::nullopt, "zero event advance"},
      {"send", 0x78000001, 5, std::nullopt, "first scheduled event is not a delay"},
      {"send_off", 0x74600001, 5, std::nullopt, "first scheduled event is not a delay"},
      {"untimed", ROW_RETURN_INSTRUCTION, 5, std::nullopt, "first scheduled event is not a delay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t word = c.word;
    // Rewrites the word in place: the advance stored is the requested value minus one.
    const auto result = set_instruction_advance(word, c.advance);
    if (c.result) {
      EXPECT_TRUE(result.has_value()) << error_text(result);
      EXPECT_EQ(word, *c.result);
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      EXPECT_EQ(error_text(result), schedule_text(c.message));
      // A refusal leaves the word as it was.
      EXPECT_EQ(word, c.word);
    }
  }
}

TEST(ExchangeRowBuilder, PlanEventCyclesRefusesAHorizonBeyond32Bits) {
  // 8191 × 0x80000 = 0xFFF80000, which still fits in 32 bits.
  const Words fits(8191, delay(0x7FFFF));
  EXPECT_EQ(unwrap(plan_event_cycles(fits)), 0xFFF80000u);
  // 8192 × 0x80000 = 2^32, one past the largest 32-bit value, so the sum is refused rather than
  // wrapping to 0.
  const Words overflows(8192, delay(0x7FFFF));
  EXPECT_EQ(error_text(plan_event_cycles(overflows)), schedule_text("plan event horizon overflow"));
}

TEST(ExchangeRowBuilder, NeutralMuxTeardownAndNormalisation) {
  // Both the one-cycle teardown and the longest XPIC-timed teardown count as neutral.
  EXPECT_TRUE(is_neutral_mux_teardown(0x64000640));
  EXPECT_TRUE(is_neutral_mux_teardown(0x67FFC640));
  // One bit off in the low field is no longer neutral.
  EXPECT_FALSE(is_neutral_mux_teardown(0x64000641));
  // The teardown check requires the XPIC delay class and not just the low bits.
  EXPECT_FALSE(is_neutral_mux_teardown(0x60000640));  // a receive word with the same low bits
  // Only send words and receive words lose their addresses; a send continuation keeps its fields.
  EXPECT_EQ(normalized_exchange_address_words(Words{0x74600009, 0x61994000, 0x6400C5A0}),
            (Words{0x74600009, 0x61980000, 0x6400C5A0}));
}

struct AppendCase {
  std::string name;
  // Wrapped in entry and return words by the loop before the tested append.
  std::vector<std::uint32_t> existing;  // a body that the builder already holds, appended at offset 0
  ExchangeRow row;
  std::uint32_t offset;
  // The exact words the builder holds after the append.
  std::optional<Words> words;  // the merged words, or none when refused
  std::string error = {};
};

TEST(ExchangeRowBuilder, AppendRetimesOrRefusesAndLeavesARefusingBuilderUnchanged) {
  // Its send is the first word of the body, with no leading delay to trim.
  const ExchangeRow late_send = row_of({0x41800003, 0x78200002, 0x40A00003, 0x43A00000});
  // A 140-cycle delay followed by a one-cycle send.
  const ExchangeRow sender_141 = row_of({0x41800003, 0x40A0008B, 0x78000001, 0x43A00000});
  const std::string overlap = schedule_text("overlapping tile exchange roles");
  // The held body covers 200 cycles in the first three cases. A send or an end that would fall
  // before 200 is refused as an overlap. The third case places the 140-cycle delay at 150, so it
  // runs until 290; the 50 already covered are cut, which leaves a 90-cycle delay(89) before the
  // send at 290.
  const std::vector<AppendCase> cases = {
      {"a send inside the covered time", {delay(199)}, late_send, 150, std::nullopt, overlap},
      {"a row that ends inside the covered time",
       {delay(199)},
       row_of({0x41800003, delay(9), 0x43A00000}),
       0,
       std::nullopt,
       overlap},
      {"the row's own delay is trimmed",
       {delay(199)},
       sender_141,
       150,
       Words{delay(199), delay(89), 0x78000001}},
      {"a receive word is shortened when it straddles the covered end",
       {delay(9)},
       row_of({0x41800003, 0x00000001, delay_pic(20, 0, 0), 0x43A00000}),
       0,
       Words{delay(9), 0x00000001, delay_pic(10, 0, 0)}},
      {"a delay ending exactly at the covered end is kept whole",
       {delay(149)},
       sender_141,
       150,
       Words{delay(149), 0x40A0008B, 0x78000001}},
      // Whole delays bring the covered time to exactly 0; the send then takes
      // the shortening step and is refused, as the rule states.
      {"a send right at the covered end", {delay(149)}, late_send, 150, std::nullopt,
       schedule_text("first scheduled event is not a delay")},
      {"entry word", {}, row_of({0x40A00000, 0x43A00000}), 0, std::nullopt, schedule_text("exchange row entry")},
      {"return word", {delay(9)}, row_of({0x41800003, 0x40A00000}), 0, std::nullopt,
       schedule_text("exchange row return")},
      {"offset overflow", {delay(9)}, sender_141, 0xFFFFFFF0, std::nullopt,
       schedule_text("exchange row offset overflow")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanProgramBuilder builder;
    if (!c.existing.empty()) {
      // Built the same way as builder_holding, but without its EXPECT, since some cases hold no
      // body.
      ExchangeRow existing{};
      existing[0] = SYNC_SUPERVISOR_INSTRUCTION;
      std::copy(c.existing.begin(), c.existing.end(), existing.begin() + 1);
      existing[c.existing.size() + 1] = ROW_RETURN_INSTRUCTION;
      unwrap(builder.append_scheduled_row_at(existing, 0));
    }
    // Copied before the tested append so a refusal can be checked to leave every part of the
    // builder equal.
    const PlanProgramBuilder before = builder;
    const auto result = builder.append_scheduled_row_at(c.row, c.offset);
    if (c.words) {
      ASSERT_TRUE(result.has_value()) << error_text(result);
      EXPECT_EQ(builder.words(), *c.words);
      // The row ends where its timing says, whatever was trimmed.
      EXPECT_EQ(builder.event_cycles(), unwrap(plan_event_cycles(c.row)) + c.offset);
      // The merged words' own timing must agree with the horizon the builder tracks.
      EXPECT_EQ(unwrap(plan_event_cycles(builder.words())), builder.event_cycles());
    } else {
      EXPECT_EQ(error_text(result), c.error);
      // A refused row is cut back off entirely, so the builder compares equal to its state before
      // the append.
      EXPECT_EQ(builder, before);
    }
  }
}

// The builder merges a row in place after its words and cuts a refused one
// off again; the reference builds every body apart. Random sequences of the
// card's rows (sends, point and multicast receives) and hand-made rows of
// untimed words and long delays, at offsets before, at and after the tile's
// end, so that rows are trimmed, kept whole and refused.
TEST(ExchangeRowBuilder, InPlaceMergeMatchesTheSeparateBody) {
  // Source rows from real plans, plus hand-made ones for edge cases: a send after a long delay,
  // untimed words around a delay, a row with only entry and return, a missing entry word, a timed
  // word after the return word, and a missing return word.
  const Plan point = unwrap(card().point_to_point(0, 1, 100));
  // Receivers 1, 780 and 900 give the sender and receiver rows varied mux times.
  const MulticastPlan fan = unwrap(card().multicast(5, std::vector<std::uint16_t>{1, 780, 900}, 37, 0));
  const std::vector<ExchangeRow> rows{
      point.sender,
      unwrap(finalize_point_receiver(point.receiver, 0)),
      fan.sender,
      fan.receivers[0],
      fan.receivers[2],
      row_of({0x41800003, 0x40A0008B, 0x78000001, 0x43A00000}),
      row_of({0x41800003, 0x64000640, delay(0x7FFFF), delay(3), 0x78000001, 0x43A00000}),
      row_of({0x41800003, delay_pic(50, 0, 0), 0x64000640, 0x43A00000}),
      row_of({0x41800003, setzi_m(1, 5), delay(7), setzi_m(2, 3), 0x78000001, 0x43A00000}),
      row_of({0x41800003, 0x43A00000}),
      row_of({0x40A00000, 0x43A00000}),
      row_of({0x41800003, delay(9), 0x43A00000, delay(99)}),
      row_of({0x41800003, delay(9), 0x40A0008B}),
  };
  // A fixed tag gives the same seed on every run, so a failing sequence and step can be replayed.
  pavo_support::SeededRng rng(pavo_support::seed_from_tag("rowmerge"));
  for (int sequence = 0; sequence < 200; ++sequence) {
    // The builder under test; it is compared step by step with the separately built reference.
    PlanProgramBuilder builder;
    // The timed append merges alike and gives the whole row's cycles.
    PlanProgramBuilder timed;
    pavo_codegen::exchange::ReferenceProgram reference;
    for (int step = 0; step < 12; ++step) {
      // Rows repeat freely, so one tile can take the same row several times at different offsets.
      const ExchangeRow& row = rows[rng.range<std::size_t>(0, rows.size())];
      // Offsets are drawn relative to the tile's current end.
      const std::uint32_t end = builder.event_cycles();
      std::uint32_t offset = 0;
      // Case 4 ends the row on a whole number of the longest delays, so that
      // a later row's leading delays cover the program's end exactly.
      const auto return_word = std::find(row.begin(), row.end(), ROW_RETURN_INSTRUCTION);
      // Counts the row's cycles only up to its return word. A row without one counts all its
      // words.
      const std::uint32_t row_cycles = unwrap(plan_event_cycles(std::span<const std::uint32_t>(row.begin(), return_word)));
      // One to three of the longest delays, 0x80000 cycles each.
      const std::uint32_t whole_delays = 0x80000 * rng.inclusive<std::uint32_t>(1, 3);
      switch (rng.inclusive<std::uint32_t>(0, 5)) {
        case 0: offset = end; break;
        case 1: offset = end + rng.inclusive<std::uint32_t>(1, 40); break;
        // min keeps the offset from wrapping below 0 when the builder ends earlier than the drawn
        // distance.
        case 2: offset = end - std::min(end, rng.inclusive<std::uint32_t>(1, 40)); break;
        // The gap is from just under one longest delay to just over three, so the filling delays
        // split at their limit.
        case 3: offset = end + rng.inclusive<std::uint32_t>(0x7FFF0, 0x180010); break;
        case 4: offset = whole_delays - std::min(whole_delays, row_cycles); break;
        // Any 32-bit offset, so far-off rows and end-of-range overflows come up too.
        default: offset = rng.inclusive<std::uint32_t>(0, 0xFFFFFFFF); break;
      }
      const auto merged = builder.append_scheduled_row_at(row, offset);
      const auto expected = pavo_codegen::exchange::append_scheduled_row_reference(reference, row, offset);
      // Both must succeed or fail with the same error text. ASSERT ends the test at the first
      // difference, so the report names the step that diverged first.
      ASSERT_EQ(error_text(merged), error_text(expected))
          << "sequence " << sequence << ", step " << step << ", " << pavo_support::debug_text(words_of(row))
          << " at " << offset;
      // After a refusal, too, the builder must match the reference, which shows the cut-back left
      // nothing behind.
      ASSERT_EQ(builder.words(), reference.words) << "sequence " << sequence << ", step " << step;
      ASSERT_EQ(builder.event_cycles(), reference.event_cycles) << "sequence " << sequence << ", step " << step;
      // The timed append is run on its own builder with the same row and offset.
      const auto timed_merge = timed.append_timed_row_at(row, offset);
      ASSERT_EQ(error_text(timed_merge), error_text(merged)) << "sequence " << sequence << ", step " << step;
      if (timed_merge) {
        // On success the timed append reports the whole row's cycles, entry and return words
        // included.
        ASSERT_EQ(*timed_merge, unwrap(plan_event_cycles(row))) << "sequence " << sequence << ", step " << step;
      }
      // Both append forms leave builders that compare equal.
      ASSERT_EQ(timed, builder) << "sequence " << sequence << ", step " << step;
    }
  }
}

// Exchange lowering reuses one builder per tile phase after phase, reserving
// room for the tile's rows and returning the program in the storage it was
// written in: finish()'s program, the words never moved while they fit, and a
// builder left as a new one that merges the next rows as a new one does.
TEST(ExchangeRowBuilder, FinishInPlaceReturnsTheBuildersOwnStorage) {
  const Plan plan = unwrap(card().point_to_point(0, 1, 100));
  const ExchangeRow receiver = unwrap(finalize_point_receiver(plan.receiver, 0));
  PlanProgramBuilder builder;
  // Room for 64 words, more than the three rows below need, so the storage should not move.
  builder.reserve(64);
  // Taken before any append, so it shows where the reserved storage lives.
  const std::uint32_t* const room = builder.words().data();
  unwrap(builder.append_scheduled_row_at(plan.sender, 0));
  // Three cycles of gap after the sender ends.
  unwrap(builder.append_scheduled_row_at(receiver, builder.event_cycles() + 3));
  // A second copy of the sender far off, so the builder must insert whole long delays.
  unwrap(builder.append_scheduled_row_at(plan.sender, 600000));
  const PlanProgramBuilder copy = builder;
  // An rvalue-only call; it consumes the builder and returns its word storage.
  const Words program = std::move(builder).finish_in_place();
  EXPECT_EQ(program, unwrap(PlanProgramBuilder(copy).finish()));
  // The same pointer proves the program was returned in the reserved storage and never
  // reallocated.
  EXPECT_EQ(program.data(), room);
  // Afterwards the moved-from builder must equal a new default one.
  EXPECT_EQ(builder, PlanProgramBuilder());  // NOLINT(bugprone-use-after-move)
  // The emptied builder merges the next rows as a new one does.
  PlanProgramBuilder fresh;
  // Reusing the emptied builder for the next phase must give the same result as a fresh builder.
  unwrap(builder.append_scheduled_row_at(plan.sender, 7));  // NOLINT(bugprone-use-after-move)
  unwrap(fresh.append_scheduled_row_at(plan.sender, 7));
  EXPECT_EQ(builder, fresh);

  // A program longer than its room still comes out whole.
  PlanProgramBuilder small;
  // Room for only 2 words, which the two appends outgrow.
  small.reserve(2);
  unwrap(small.append_scheduled_row_at(plan.sender, 0));
  unwrap(small.append_scheduled_row_at(plan.sender, 600000));
  const PlanProgramBuilder small_copy = small;
  // Outgrowing the reserved room changes nothing about the returned words.
  EXPECT_EQ(std::move(small).finish_in_place(), unwrap(PlanProgramBuilder(small_copy).finish()));
  // An empty builder gives the return word alone, as finish() does.
  EXPECT_EQ(PlanProgramBuilder().finish_in_place(), unwrap(PlanProgramBuilder().finish()));
}

TEST(ExchangeRowBuilder, MergesAPhaseOfRowsIntoOneTimedProgram) {
  const Plan plan = unwrap(card().point_to_point(0, 1, 100));
  const ExchangeRow receiver = unwrap(finalize_point_receiver(plan.receiver, 0));

  // One tile sends, then receives a later transfer; each row starts at its offset.
  PlanProgramBuilder builder;
  unwrap(builder.append_scheduled_row_at(plan.sender, 0));
  // One idle cycle separates the sender's end from the receiver's start.
  const std::uint32_t second = builder.event_cycles() + 1;
  unwrap(builder.append_scheduled_row_at(receiver, second));
  // The horizon is the receiver's start plus the whole receiver row, entry and return included.
  EXPECT_EQ(builder.event_cycles(), second + unwrap(plan_event_cycles(receiver)));
  const Words merged = builder.words();
  EXPECT_EQ(unwrap(plan_event_cycles(merged)), builder.event_cycles());
  // Merged rows keep no entry or return words, so the body stays one straight run of words.
  EXPECT_EQ(std::count(merged.begin(), merged.end(), SYNC_SUPERVISOR_INSTRUCTION), 0);
  EXPECT_EQ(std::count(merged.begin(), merged.end(), ROW_RETURN_INSTRUCTION), 0);

  // finish is an rvalue call; it adds the single return word at the end.
  const Words program = unwrap(std::move(builder).finish());
  EXPECT_EQ(program.back(), ROW_RETURN_INSTRUCTION);
  // The return word is untimed, so finishing leaves the total cycles unchanged.
  EXPECT_EQ(unwrap(plan_event_cycles(program)), unwrap(plan_event_cycles(merged)));
}

TEST(ExchangeRowBuilder, WordsAfterTheReturnWordDoNotCountTowardsTheHorizon) {
  // Only the words up to the return word run; a stray timed word after it
  // must not push the tile's event horizon (and so later rows) off.
  PlanProgramBuilder builder;
  // The delay(99) after the return word is dropped: only delay(9)'s 10 cycles count.
  unwrap(builder.append_scheduled_row_at(row_of({0x41800003, delay(9), 0x43A00000, delay(99)}), 0));
  EXPECT_EQ(builder.words(), Words{delay(9)});
  EXPECT_EQ(builder.event_cycles(), 10u);
  // Placed at 11, one cycle past the horizon of 10.
  unwrap(builder.append_scheduled_row_at(row_of({0x41800003, 0x78000001, 0x43A00000}), 11));
  // The one-cycle gap becomes delay(0), and the send adds one more cycle, for 12.
  EXPECT_EQ(builder.words(), (Words{delay(9), delay(0), 0x78000001}));
  EXPECT_EQ(builder.event_cycles(), 12u);
}

// Finishing only appends the return word: no teardown is folded away, one-cycle
// ones ahead of a delay, a receive or a send included.
TEST(ExchangeRowBuilder, FinishKeepsEveryTeardown) {
  // The one-cycle teardown word that is_neutral_mux_teardown accepts above.
  const std::uint32_t teardown = 0x64000640;
  // A teardown with a two-cycle XPIC delay aimed at the neutral tile.
  const std::uint32_t long_teardown = delay_xpic(1, 0, NEUTRAL_MUX_TILE);
  // Each body places teardowns where merging could fold them into the next timed word: before a
  // delay, a PIC delay and a send, and back to back.
  const std::vector<Words> bodies = {
      {delay(4)},
      {teardown},
      {teardown, teardown, delay(4), teardown},
      {long_teardown, delay(4), teardown},
      {teardown, delay_pic(50, 0, 0), teardown},
      {teardown, 0x78000001, teardown},
  };
  for (const Words& body : bodies) {
    SCOPED_TRACE(pavo_support::debug_text(body));
    PlanProgramBuilder builder;
    ExchangeRow row{};
    row[0] = SYNC_SUPERVISOR_INSTRUCTION;
    std::copy(body.begin(), body.end(), row.begin() + 1);
    row[body.size() + 1] = ROW_RETURN_INSTRUCTION;
    // A row at offset 0 of an empty builder is kept as is.
    unwrap(builder.append_scheduled_row_at(row, 0));
    Words program = body;
    program.push_back(ROW_RETURN_INSTRUCTION);
    // The finished program is exactly the body plus one return word.
    EXPECT_EQ(unwrap(std::move(builder).finish()), program);
  }
}

// ---------------------------------------------------------------------------
// The fabric model proves itself on the library's own rows: they deliver,
// and a row one cycle off (or otherwise broken) is caught.

constexpr std::uint32_t SOURCE_ADDRESS = 0x40000;
// Source and destination lie in separate regions, so each receiver's copy cannot overlap the
// sender's data.
constexpr std::uint32_t DESTINATION_ADDRESS = 0x50000;

// One transfer's rows as exchange lowering writes them: the sending row from
// SOURCE_ADDRESS and one receiving row per receiver into DESTINATION_ADDRESS,
// a point-to-point row at its tile's incoming base.
struct TransferRows {
  // A logical tile number.
  std::uint16_t sender = 0;
  // Logical tiles, in the same order as the receiving rows.
  std::vector<std::uint16_t> receivers;
  std::uint32_t count = 0;
  // Point-to-point rows receive at the tile's incoming base and are not patched. Multicast
  // receiving rows carry DESTINATION_ADDRESS themselves.
  bool point = false;
  // Already patched to read from SOURCE_ADDRESS.
  ExchangeRow sending{};
  // One row per receiver, ready to run.
  std::vector<ExchangeRow> receiving;
};

TransferRows point_rows(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
  // Builds the plan on the shared card, with the sender's logical number.
  const Plan plan = unwrap(card().point_to_point(sender, receiver, count));
  TransferRows rows{sender, {receiver}, count, true, plan.sender, {}};
  unwrap(patch_sender_address(rows.sending, SOURCE_ADDRESS));
  // The receiver row is finished with the sender's physical number, as in the timing test.
  rows.receiving.push_back(unwrap(finalize_point_receiver(plan.receiver, unwrap(card().physical(sender)))));
  return rows;
}

TransferRows multicast_rows(std::uint16_t sender, std::vector<std::uint16_t> receivers, std::uint32_t count) {
  // Offset 0: the fault tests move words relative to the plan's own schedule.
  const MulticastPlan plan = unwrap(multicast(sender, receivers, count, 0));
  TransferRows rows{sender, std::move(receivers), count, false, plan.sender, plan.receivers};
  unwrap(patch_sender_address(rows.sending, SOURCE_ADDRESS));
  // Each receiver row takes DESTINATION_ADDRESS in its receive word.
  for (ExchangeRow& row : rows.receiving) unwrap(patch_receiver_address(row, DESTINATION_ADDRESS));
  return rows;
}

// Each row merged at cycle 0 into its tile's program, and the model's faults
// against every receiver holding the sender's words.
std::vector<std::string> delivery_faults(const TransferRows& rows) {
  // Each row runs alone as its tile's whole program, merged at cycle 0 and finished with a return
  // word.
  const auto finished = [](const ExchangeRow& row) {
    PlanProgramBuilder builder;
    unwrap(builder.append_scheduled_row_at(row, 0));
    return unwrap(std::move(builder).finish());
  };
  // Each program names its tile, its words and its incoming base. The sender's base is 0.
  std::vector<fabric_model::TileProgram> programs{{rows.sender, finished(rows.sending), 0}};
  fabric_model::TileMemories expected;
  for (std::size_t index = 0; index < rows.receivers.size(); ++index) {
    const std::uint16_t receiver = rows.receivers[index];
    // Only point-to-point receivers get DESTINATION_ADDRESS as the incoming base their rows rely
    // on.
    programs.push_back({receiver, finished(rows.receiving[index]), rows.point ? DESTINATION_ADDRESS : 0});
    // Four bytes per word, so count words are 4 × count bytes, copied byte by byte from the
    // sender's region.
    for (std::uint32_t byte = 0; byte < 4 * rows.count; ++byte) {
      expected.write(receiver, DESTINATION_ADDRESS + byte, expected.read(rows.sender, SOURCE_ADDRESS + byte));
    }
  }
  // Runs every tile's program through one phase of the model and lists each place the memories
  // differ from expected.
  return fabric_model::delivery_faults(fabric_model::run_phase(card(), programs), expected);
}

// Makes word `index` act `cycles` later (earlier when negative); the next
// word gives the cycles back, so every later word keeps its cycle.
void move_act(ExchangeRow& row, std::size_t index, std::int32_t cycles) {
  // The cast wraps a negative shift to a large unsigned value, and unsigned addition wraps back. A
  // shift of -1 therefore lowers this word's advance by exactly 1 and raises the next word's by 1.
  unwrap(set_instruction_advance(row[index], instruction_advance(row[index]) + static_cast<std::uint32_t>(cycles)));
  // Both words must be timed delays, or set_instruction_advance refuses and unwrap reports it.
  unwrap(set_instruction_advance(row[index + 1],
                                 instruction_advance(row[index + 1]) - static_cast<std::uint32_t>(cycles)));
}

// The position of a receiving row's teardown: after the mux word, first in
// a body of 1 to 51 words, second in the others.
std::size_t teardown_position(std::uint32_t count) { return count <= 51 ? 2 : 3; }

TEST(FabricModel, TheLibrarysRowsDeliverEveryWordAndOnlyThose) {
  // Senders and receivers with mux times from -78 to 112 over rows 0, 2, 9
  // and 22; the multicasts send in both directions.
  for (const std::uint32_t count : {1u, 51u, 52u, 53u, 4148u}) {
    // The pairs are chosen so that the mux times reach the extremes -78 and 112 found above.
    for (const TransferRows& rows : {point_rows(0, 1, count), point_rows(780, 0, count), point_rows(90, 136, count),
                                     multicast_rows(900, {0, 44, 780}, count), multicast_rows(5, {1471}, count)}) {
      SCOPED_TRACE(testing::Message() << (rows.point ? "point to point " : "multicast ") << rows.sender << " x "
                                      << count);
      // An empty fault list means every receiver holds exactly the sender's words and nothing else
      // changed.
      EXPECT_EQ(delivery_faults(rows), std::vector<std::string>{});
    }
  }
}

TEST(FabricModel, CatchesRowsOneCycleOffAndNothingElse) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> counts;
    // Applied to a copy of freshly built rows before the model runs.
    std::function<void(TransferRows&)> change;
    // Whether the model must report at least one fault.
    bool caught;
  };
  // Each change is tried only at counts where the moved word exists and can take the shift. For
  // example, the early teardown is tried where the teardown sits at index 2 (counts up to 51).
  const std::vector<Case> cases = {
      {"a mux select one cycle late",
       {51, 52, 53, 4148},
       [](TransferRows& rows) { move_act(rows.receiving[0], 1, 1); },
       true},
      {"a teardown one cycle early",
       {2, 51},
       [](TransferRows& rows) { move_act(rows.receiving[0], teardown_position(rows.count), -1); },
       true},
      {"a missing teardown",
       {1, 51, 52, 53, 4148},
       [](TransferRows& rows) {
         // Only the first receiver's row is changed, in both the point and the multicast cases.
         ExchangeRow& row = rows.receiving[0];
         const std::size_t teardown = teardown_position(rows.count);
         // The dropped teardown's cycles are added to the next word, so every later word keeps its
         // cycle and only the teardown itself is missing.
         unwrap(set_instruction_advance(row[teardown + 1],
                                        instruction_advance(row[teardown + 1]) + instruction_advance(row[teardown])));
         // Shifts the words after the teardown down by one over it.
         std::copy(row.begin() + static_cast<std::ptrdiff_t>(teardown) + 1, row.end(),
                   row.begin() + static_cast<std::ptrdiff_t>(teardown));
         // The last slot, now a stale copy, is cleared to zero.
         row.back() = 0;
       },
       true},
      {"a sender one cycle early",
       {1, 53, 4148},
       [](TransferRows& rows) {
         // An ASSERT inside the lambda returns only from the lambda, so a failed check skips the
         // change but the loop still runs the model.
         ASSERT_TRUE(is_delay_word(rows.sending[1]));
         // Shortening the sender's leading delay by one makes the send start one cycle early.
         unwrap(set_instruction_advance(rows.sending[1], instruction_advance(rows.sending[1]) - 1));
       },
       true},
      {"a send from the wrong address",
       {52},
       [](TransferRows& rows) { unwrap(patch_sender_address(rows.sending, SOURCE_ADDRESS + 4)); },
       true},
      // The sender's words reach the mux from the cycle the select was due:
      // selecting earlier takes nothing more.
      {"a mux select one cycle early",
       {1, 51, 52, 53, 4148},
       [](TransferRows& rows) { move_act(rows.receiving[0], 1, -1); },
       false},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t count : c.counts) {
      // Each TransferRows is taken by value, so the change applies to a fresh copy for every case
      // and count.
      for (TransferRows rows : {point_rows(0, 1, count), multicast_rows(900, {0, 44, 780}, count)}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << (rows.point ? "point to point" : "multicast") << " x "
                                        << count);
        c.change(rows);
        const std::vector<std::string> faults = delivery_faults(rows);
        // On a mismatch the first fault, or "no fault", is printed to show what the model saw.
        EXPECT_EQ(!faults.empty(), c.caught) << (faults.empty() ? std::string("no fault") : faults.front());
      }
    }
  }
}

}  // namespace
}  // namespace pavo_exchange
