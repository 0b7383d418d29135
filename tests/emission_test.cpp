// Unit tests of tile programs, tile code words, validation and emission.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emission/emission_fixtures.hpp"
#include "emission/step_emission.hpp"
#include "emission/tile_code.hpp"
#include "pavo_codegen/emit.hpp"
#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_codegen/exchange/exchange.hpp"
#include "pavo_exchange/error.hpp"
#include "pavo_support/debug_text.hpp"

namespace pavo_codegen {
namespace {

using emission::TileCode;
using tests::compute_call;
using tests::exchange_call;
using tests::repeat_of;
using Words = std::vector<std::uint32_t>;

// Tests the per-tile code generator. TileCode encodes single instructions or refuses out-of-range
// operands; validate checks a TileProgram's steps and reports the first rule broken; emit turns a
// TileProgram, SymbolTable, HostProgram and CodegenOptions into little-endian code bytes plus the
// exchange rows to place. Most emission tests compare whole golden word sequences, so any change
// to encoding or step order shows up as a word mismatch. The helpers build addresses, options and
// symbol tables with entries added or removed, and turn results into comparable words or text. The
// last test runs emit on several threads and compares each result with the sequential one.
constexpr std::uint32_t kReturn = 0x43A00000;
// The load address of the generated code in most golden tests. Branch targets inside the code,
// such as the 0x52058 of the invocation loop, are relative to it.
constexpr std::uint32_t kCodeAddress = 0x52000;
// The completion jump of the fixture's symbol table: setzi m0 0x50004, br m0.
const Words kCompletion = {0x19050004, 0x43000000};

// Builds a fixed address operand.
TileAddress absolute(std::uint32_t address) { return TileAddress::Absolute{address}; }
// Builds an operand that is an offset from the indexed pointer of the enclosing repeat.
TileAddress pointer(std::uint16_t index, std::uint32_t offset) { return TileAddress::RepeatPointer{index, offset}; }

// Encoder refusals arrive as exchange-library schedule errors, which convert implicitly into a
// CodegenError.
CodegenError refusal(std::string_view message) { return pavo_exchange::ExchangeError::schedule(message); }
// Builds the CodegenError that validate and emit return for a broken rule; tests compare the
// message text exactly.
CodegenError invalid(std::string message) { return CodegenError::Invalid{std::move(message)}; }

// All other options keep their defaults: one invocation and no profile samples.
CodegenOptions at_code_address(std::uint32_t code_address) {
  CodegenOptions options;
  options.code_address = code_address;
  return options;
}

// Reassembles the bytes four at a time, least significant first; for example, 00 00 80 19 becomes
// 0x19800000. Any trailing bytes short of a full word are ignored.
Words words_of(const GeneratedProgram& generated) {
  Words words;
  for (std::size_t at = 0; at + 4 <= generated.bytes.size(); at += 4) {
    words.push_back(static_cast<std::uint32_t>(generated.bytes[at]) |
                    static_cast<std::uint32_t>(generated.bytes[at + 1]) << 8 |
                    static_cast<std::uint32_t>(generated.bytes[at + 2]) << 16 |
                    static_cast<std::uint32_t>(generated.bytes[at + 3]) << 24);
  }
  return words;
}

// Joins golden fragments in order, so expected code can be written as commented groups.
Words concat(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// "<ok>" or the error's debug text, so one string comparison checks both the outcome and the exact
// message.
std::string text(const std::expected<GeneratedProgram, CodegenError>& result) {
  return result ? std::string("<ok>") : pavo_support::debug_text(result.error());
}

// On failure this records the error and returns an empty program, so the caller's golden
// comparison still runs and fails with the words it got.
GeneratedProgram emitted(const TileProgram& program, const SymbolTable& symbols,
                         const CodegenOptions& options = at_code_address(kCodeAddress),
                         const HostProgram& host = HostProgram{}) {
  auto result = emit(program, symbols, host, options);
  if (!result) {
    ADD_FAILURE() << "unexpected error " << pavo_support::debug_text(result.error());
    return {};
  }
  return *std::move(result);
}

// Takes the table by value, so the shared fixture table is never changed.
SymbolTable with(SymbolTable symbols, const std::string& name, std::uint32_t address) {
  symbols[name] = address;
  return symbols;
}

// Also takes the table by value. It is used to show which missing routine or kernel emit reports,
// and at which point.
SymbolTable without(SymbolTable symbols, const std::string& name) {
  symbols.erase(name);
  return symbols;
}

// ---------------------------------------------------------------------------
// Model

TEST(TileProgramModel, DefaultsAndConversions) {
  // A default CodegenOptions loads code at address 0, runs one invocation and takes no samples.
  const CodegenOptions options;
  EXPECT_EQ(options.code_address, 0u);
  EXPECT_EQ(options.invocations, 1u);
  EXPECT_FALSE(options.initial_profile_address);
  EXPECT_FALSE(options.final_profile_address);
  EXPECT_EQ(StepProfile{}, (StepProfile{std::nullopt, std::nullopt}));
  const HostProgram host;
  EXPECT_TRUE(host.initialize.empty() && host.inputs.empty() && host.outputs.empty());

  const auto library_error = pavo_exchange::ExchangeError::schedule("call operand");
  // The implicit conversion keeps the library error whole inside the Exchange alternative.
  const CodegenError converted = library_error;
  ASSERT_TRUE(converted.is<CodegenError::Exchange>());
  EXPECT_EQ(converted.get_if<CodegenError::Exchange>()->error, library_error);
  EXPECT_EQ(pavo_support::debug_text(converted), "Exchange(Schedule(\"call operand\"))");
  EXPECT_EQ(pavo_support::debug_text(invalid("repeat count must be nonzero")),
            "Invalid(\"repeat count must be nonzero\")");
}

TEST(TileProgramModel, CopiesOwnTheirWords) {
  const ExchangeSetupPatch patch{PlacedExchangeRow{0x100, {4}}, PlacedExchangeRow{0x200, {7}}};
  // Changing the copy's value words leaves the original's words as they were, so copies hold their
  // own storage.
  ExchangeSetupPatch copy = patch;
  copy.values.words[0] = 9;
  EXPECT_EQ(patch.values.words, Words{7});
  // An inactive exchange program is the return word alone.
  EXPECT_EQ(exchange::inactive_exchange_program(), Words{kReturn});
}

TEST(TileProgramModel, StructuralText) {
  // A two-step body under one iterated pointer. This pins the full debug-text form of nested
  // steps, including empty profiles.
  const TileStep step = repeat_of(2, {RepeatPointer{16, 4}},
                                  {compute_call("k", pointer(0, 8), {absolute(32)}, {}), CheckpointStep{3, 1, {}}});
  EXPECT_EQ(pavo_support::debug_text(step),
            "Repeat(RepeatStep { count: 2, iterated_pointers: [RepeatPointer { initial_address: 16, stride_bytes: 4 }], "
            "body: [Compute(ComputeStep { symbol: \"k\", output_address: RepeatPointer { index: 0, offset: 8 }, "
            "input_addresses: [Absolute(32)], arguments: [], profile: StepProfile { before: None, after: None } }), "
            "Checkpoint(CheckpointStep { operation: 3, breakpoint: 1, profile: StepProfile { before: None, after: "
            "None } })], profile: StepProfile { before: None, after: None } })");
}

// ---------------------------------------------------------------------------
// Tile code words

struct CodeCase {
  const char* name;
  // Makes exactly one encoder call on the given code and returns its status.
  std::function<emission::Status(TileCode&)> append;
  Words appended;                      // when accepted
  // A refusal must leave the code unchanged, so `appended` is empty in every refused case.
  std::optional<CodegenError> refused;  // when refused: nothing is appended
};

TEST(TileCodeWords, EncodesOrRefusesEveryOperation) {
  // The cases mark the encoder's edges: setzi goes from one word to three at 0x100000; the add
  // immediate accepts −32768 but refuses 32768; call reaches up to 0x1FFFFC; ld32 and st32 offsets
  // stop at 4095. Targets must be multiples of 4.
  const std::vector<CodeCase> cases = {
      {"setzi below 0x100000 is one word", [](TileCode& c) { return c.setzi(5, 0xFFFFF); }, {0x195FFFFF}, {}},
      {"setzi from 0x100000 is three words", [](TileCode& c) { return c.setzi(5, 0x100000); },
       {0x19500100, 0x4255A00C, 0x22550000}, {}},
      {"setzi of register 16", [](TileCode& c) { return c.setzi(16, 1); }, {}, refusal("setzi operand")},
      {"three-word setzi of register 16", [](TileCode& c) { return c.setzi(16, 0x123456); }, {},
       refusal("setzi operand")},
      {"put_special", [](TileCode& c) { return c.put_special(0xA7, 15); }, {0x43F080A7}, {}},
      {"put_special from register 16", [](TileCode& c) { return c.put_special(0xA4, 16); }, {},
       refusal("put source register")},
      {"add_immediate -32768", [](TileCode& c) { return c.add_immediate(0, 0, -32768); }, {0x22008000}, {}},
      {"add_immediate 32768", [](TileCode& c) { return c.add_immediate(0, 0, 32768); }, {},
       refusal("add immediate operand")},
      {"add_immediate checks the immediate before the register",
       [](TileCode& c) { return c.add_immediate(16, 0, 32768); }, {}, refusal("add immediate operand")},
      {"add_immediate of register 16", [](TileCode& c) { return c.add_immediate(0, 16, 1); }, {},
       refusal("add register operand")},
      {"add_unsigned 0 appends nothing", [](TileCode& c) { return c.add_unsigned(0, 0); }, {}, {}},
      {"add_unsigned 0x7FFF", [](TileCode& c) { return c.add_unsigned(0, 0x7FFF); }, {0x22007FFF}, {}},
      {"add_unsigned 0x8000", [](TileCode& c) { return c.add_unsigned(0, 0x8000); }, {0x22007FFF, 0x22000001}, {}},
      {"add_unsigned 0x10000", [](TileCode& c) { return c.add_unsigned(3, 0x10000); },
       {0x22337FFF, 0x22337FFF, 0x22330002}, {}},
      {"add_unsigned of register 16", [](TileCode& c) { return c.add_unsigned(16, 0x10000); }, {},
       refusal("add register operand")},
      {"brz", [](TileCode& c) { return c.brz(0, 0x5206C); }, {0x1301481B}, {}},
      {"brz to an unaligned target", [](TileCode& c) { return c.brz(0, 0x52002); }, {}, refusal("brz operand")},
      {"call of the last reachable word", [](TileCode& c) { return c.call(0x1FFFFC, 10); }, {0x18A7FFFF}, {}},
      {"call of 0x200000", [](TileCode& c) { return c.call(0x200000, 10); }, {}, refusal("call operand")},
      {"call of an unaligned target", [](TileCode& c) { return c.call(0x60002, 10); }, {}, refusal("call operand")},
      {"jump below 0x100000", [](TileCode& c) { return c.jump(0x52000); }, {0x19052000, 0x43000000}, {}},
      {"jump from 0x100000", [](TileCode& c) { return c.jump(0x123456); },
       {0x19000123, 0x4200A00C, 0x22000456, 0x43000000}, {}},
      {"ld32", [](TileCode& c) { return c.ld32(4, 11, 15, 0); }, {0x01B4F000}, {}},
      {"ld32 past offset 4095", [](TileCode& c) { return c.ld32(0, 11, 15, 4096); }, {}, refusal("ld32 operand")},
      {"st32 at offset 4095", [](TileCode& c) { return c.st32(0, 11, 15, 4095); }, {0x4FB0FFFF}, {}},
      {"st32 past offset 4095", [](TileCode& c) { return c.st32(0, 11, 15, 4096); }, {}, refusal("st32 operand")},
  };
  // Each case starts from one word already in place, so a refusal must leave exactly that word and
  // acceptance must append after it.
  for (const CodeCase& test : cases) {
    SCOPED_TRACE(test.name);
    TileCode code;
    code.instruction(0xABCD);
    const auto result = test.append(code);
    if (test.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *test.refused) << pavo_support::debug_text(result.error());
      EXPECT_EQ(code.words(), Words{0xABCD});
    } else {
      ASSERT_TRUE(result) << pavo_support::debug_text(result.error());
      EXPECT_EQ(code.words(), concat({{0xABCD}, test.appended}));
    }
  }
}

TEST(TileCodeWords, AddressOfTheNextWord) {
  TileCode code;
  // address(base) gives the address just past the last word. With no words, even 0xFFFFFFFF is
  // accepted.
  EXPECT_EQ(code.address(0xFFFFFFFF), 0xFFFFFFFFu);
  code.instruction(1);
  // One word puts the next address at 0xFFFFFFFC + 4, which does not fit in 32 bits and is
  // refused.
  EXPECT_EQ(code.address(0xFFFFFFFC), std::unexpected(invalid("generated code address overflow")));
  code.instruction(2);
  code.instruction(3);
  // Three words place the next one at 0x52000 + 12 = 0x5200C.
  EXPECT_EQ(code.address(0x52000), 0x5200Cu);
}

// ---------------------------------------------------------------------------
// Validation

ExchangeStep with_setup(ExchangeStep step, PlacedExchangeRow offsets, PlacedExchangeRow values) {
  // Replaces any setup patch already on the step.
  step.setup_patch = ExchangeSetupPatch{std::move(offsets), std::move(values)};
  return step;
}

ExchangeStep with_patch(ExchangeStep step, std::uint32_t word_offset, PlacedExchangeRow values) {
  // Appends, so two calls give two patches in call order.
  step.repeat_patches.push_back(ExchangePatch{word_offset, std::move(values)});
  return step;
}

// Two words ending in the return word. A row that participates in the exchange must be longer than
// the return word alone.
const Words kActiveRow = {0x60000000, kReturn};
const ComputeStep kGemm = compute_call("gemm", absolute(0x70000), {absolute(0x71000)}, {});

// An empty `refused` means the program must validate.
struct ValidationCase {
  const char* name;
  std::vector<TileStep> steps;
  std::optional<std::string> refused;
};

TEST(Validation, RulesTextsAndOrder) {
  // The exact texts validate produces, shared by the cases that break each rule.
  const std::string boundary = "exchange phase has an invalid boundary or timed program";
  const std::string participation = "exchange participation does not match timed program";
  const std::string setup = "exchange setup patch has an invalid shape";
  const std::string patch = "exchange patch has invalid shape or address";
  const std::string pointer_text = "compute address refers to an unavailable repeat pointer";
  const RepeatPointer p{0x70000, 64};
  // Rows must be non-empty, start on a multiple of 4, end in the return word and hold neither the
  // sync word nor the inactive-exchange word. The cases then check that the active flag matches
  // whether the row is longer than the return word. Setup patches need equal, non-empty offsets
  // and values on aligned rows. Repeat patches must sit inside a repeat, supply one value per
  // iteration and patch a word inside the row.
  const std::vector<ValidationCase> cases = {
      {"an empty program", {}, {}},
      // Exchange rows.
      {"an empty row at address 3", {exchange_call(false, 0, 3, {})}, boundary},
      {"an unaligned row, before participation", {exchange_call(true, 0, 2, {kReturn})}, boundary},
      {"an empty aligned row", {exchange_call(false, 0, 4, {})}, boundary},
      {"a row not ending in the return word", {exchange_call(true, 0, 4, {kReturn, 0})}, boundary},
      {"a row holding the sync word", {exchange_call(true, 0, 4, {0x41800003, kReturn})}, boundary},
      {"a row holding the inactive-exchange word", {exchange_call(true, 0, 4, {0x40C00000, kReturn})}, boundary},
      {"the inactive row, inactive", {exchange_call(false, 0, 4, {kReturn})}, {}},
      {"the inactive row, active", {exchange_call(true, 0, 4, {kReturn})}, participation},
      {"a longer row, active", {exchange_call(true, 0, 4, kActiveRow)}, {}},
      {"a longer row, inactive", {exchange_call(false, 0, 4, kActiveRow)}, participation},
      // Setup patches.
      {"a setup patch of one offset and value",
       {with_setup(exchange_call(true, 0, 4, kActiveRow), {0x100, {0}}, {0x200, {0x60000001}})}, {}},
      {"a setup patch of two offsets and one value",
       {with_setup(exchange_call(true, 0, 4, kActiveRow), {0x100, {0, 4}}, {0x200, {1}})}, setup},
      {"a setup patch without offsets", {with_setup(exchange_call(true, 0, 4, kActiveRow), {0x100, {}}, {0x200, {}})},
       setup},
      {"a setup patch with an unaligned offsets row",
       {with_setup(exchange_call(true, 0, 4, kActiveRow), {0x102, {0}}, {0x200, {1}})}, setup},
      {"a setup patch with an unaligned values row",
       {with_setup(exchange_call(true, 0, 4, kActiveRow), {0x100, {0}}, {0x201, {1}})}, setup},
      // Repeat patches.
      {"a repeat patch outside a repeat", {with_patch(exchange_call(true, 0, 4, kActiveRow), 0, {0x100, {1}})}, patch},
      {"a repeat patch of three values in a repeat of three",
       {repeat_of(3, {}, {with_patch(exchange_call(true, 0, 4, kActiveRow), 1, {0x100, {1, 2, 3}})})}, {}},
      {"a repeat patch of two values in a repeat of three",
       {repeat_of(3, {}, {with_patch(exchange_call(true, 0, 4, kActiveRow), 1, {0x100, {1, 2}})})}, patch},
      {"a repeat patch past the row's end",
       {repeat_of(3, {}, {with_patch(exchange_call(true, 0, 4, kActiveRow), 2, {0x100, {1, 2, 3}})})}, patch},
      {"a repeat patch with an unaligned values row",
       {repeat_of(3, {}, {with_patch(exchange_call(true, 0, 4, kActiveRow), 0, {0x102, {1, 2, 3}})})}, patch},
      // Compute steps.
      {"an empty symbol", {compute_call("", pointer(5, 0), {}, {})}, "compute symbol is empty"},
      {"4 inputs and 3 arguments",
       {compute_call("gemm", absolute(0), {absolute(1), absolute(2), absolute(3), absolute(4)}, {1, 2, 3})}, {}},
      {"4 inputs and 4 arguments",
       {compute_call("gemm", absolute(0), {absolute(1), absolute(2), absolute(3), absolute(4)}, {1, 2, 3, 4})},
       "kernel gemm needs 8 input/argument registers; 1..=7 are supported"},
      {"no inputs and one argument", {compute_call("copy", absolute(0), {}, {1})},
       "kernel copy needs 1 input/argument registers; 1..=7 are supported"},
      {"a register budget before a bad address", {compute_call("gemm", pointer(0, 0), {}, {})},
       "kernel gemm needs 0 input/argument registers; 1..=7 are supported"},
      {"a repeat pointer at top level", {compute_call("gemm", absolute(0), {pointer(0, 0)}, {})}, pointer_text},
      {"a repeat-pointer output at top level", {compute_call("gemm", pointer(0, 0), {absolute(0)}, {})},
       pointer_text},
      {"pointer 1 of two", {repeat_of(1, {p, p}, {compute_call("gemm", pointer(1, 0), {pointer(0, 4)}, {})})}, {}},
      {"pointer 2 of two", {repeat_of(1, {p, p}, {compute_call("gemm", absolute(0), {pointer(2, 0)}, {})})},
       pointer_text},
      // Repeats and checkpoints.
      {"a repeat of count 0", {repeat_of(0, {}, {})}, "repeat count must be nonzero"},
      {"a nested repeat, before its count", {repeat_of(2, {}, {repeat_of(0, {}, {})})},
       "nested finalized repeats are not yet supported"},
      {"breakpoints 0 and 1", {CheckpointStep{0, 0, {}}, CheckpointStep{1, 1, {}}}, {}},
      {"breakpoint 2", {CheckpointStep{0, 2, {}}}, "checkpoint breakpoint must be zero or one"},
      // Order: the body before the steps after the repeat; the first failure wins.
      {"a repeat's body before later steps",
       {repeat_of(1, {}, {CheckpointStep{0, 2, {}}}), TileStep(repeat_of(0, {}, {}))},
       "checkpoint breakpoint must be zero or one"},
      {"earlier steps first", {kGemm, repeat_of(0, {}, {}), CheckpointStep{0, 2, {}}},
       "repeat count must be nonzero"},
  };
  // Each case is validated as tile 0.
  for (const ValidationCase& test : cases) {
    SCOPED_TRACE(test.name);
    const auto result = validate(TileProgram{0, test.steps});
    if (test.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), invalid(*test.refused)) << pavo_support::debug_text(result.error());
    } else {
      EXPECT_TRUE(result) << pavo_support::debug_text(result.error());
    }
  }
}

TEST(Validation, ActiveExchangeLooksIntoRepeatBodies) {
  // A row that is only the return word is inactive; the kActiveRow row is active.
  const TileStep inactive = exchange_call(false, 0, 4, {kReturn});
  const TileStep active = exchange_call(true, 0, 4, kActiveRow);
  EXPECT_FALSE(active_exchange(inactive));
  EXPECT_TRUE(active_exchange(active));
  EXPECT_FALSE(active_exchange(kGemm));
  EXPECT_FALSE(active_exchange(CheckpointStep{}));
  // A repeat counts as an active exchange only if its body holds an active exchange step.
  EXPECT_FALSE(active_exchange(repeat_of(2, {}, {inactive, kGemm})));
  EXPECT_TRUE(active_exchange(repeat_of(2, {}, {inactive, kGemm, active})));
}

// ---------------------------------------------------------------------------
// Emission: golden code

TEST(Emission, InactiveExchangeAndKernelCall) {
  // The tile number 7 appears in emit's error messages, as the missing-symbol check at the end of
  // this test shows.
  const TileProgram program{
      7,
      {exchange_call(false, 0, 0x60000, exchange::inactive_exchange_program()),
       compute_call("gemm", absolute(0x70000), {absolute(0x71000), absolute(0x72000)}, {64})},
  };
  const GeneratedProgram generated = emitted(program, tests::symbols());
  // The first word in memory, 0x19800000, arrives in the bytes as 00 00 80 19, which checks the
  // byte order.
  EXPECT_EQ(words_of(generated), (Words{0x19800000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x18A18000,
                                        0x19270000, 0x19371000, 0x19472000, 0x19500040, 0x18A14400, 0x19050004,
                                        0x43000000}));
  EXPECT_EQ(generated.bytes.size(), 13u * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(generated.bytes.begin(), generated.bytes.begin() + 4)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x19}));
  // The program reports each called row with its address, so the caller can place it.
  EXPECT_EQ(generated.exchange_rows, (std::vector<PlacedExchangeRow>{{0x60000, {kReturn}}}));

  // Without the kernel's symbol the step names its tile and symbol.
  EXPECT_EQ(text(emit(program, without(tests::symbols(), "gemm"), {}, at_code_address(kCodeAddress))),
            "Invalid(\"tile 7 references missing kernel symbol gemm\")");
}

// The worked repeat: one pointer, an active exchange with a per-iteration patch.
TileProgram patched_repeat(std::uint32_t count) {
  // An active exchange that calls a two-word row at 0x60000.
  ExchangeStep exchange = exchange_call(true, 0x70000, 0x60000, {0, kReturn});
  // One patch rewrites word 0 of that row in each iteration, taking the value from a row at
  // 0x61000 with one zero word per iteration.
  exchange.repeat_patches = {ExchangePatch{0, PlacedExchangeRow{0x61000, Words(count, 0)}}};
  return TileProgram{0, {repeat_of(count, {RepeatPointer{0x70000, 64}}, {exchange})}};
}

Words patched_repeat_words(std::uint32_t count) {
  // The count appears in words 1 and 8, ORed into their low bits. Every other word is fixed for a
  // given load address.
  return {0x22BBFFF8, 0x19000000 | count, 0x4FB0F000, 0x19070000, 0x4FB0F001,  // frame
          0x19260000, 0x19361000, 0x01B4F000, 0x19500000 | count, 0x18914005,  // patch
          0x19870000, 0x438080A4, 0x43F080A7, 0x18714000, 0x19800001,          // exchange
          0x438080A6, 0x41800003, 0x18A18000,                                  //
          0x01B0F001, 0x22000040, 0x4FB0F001,                                  // pointer advance
          0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1301481B, 0x19052014, 0x43000000,  // countdown
          0x22BB0008, 0x19050004, 0x43000000};
}

TEST(Emission, WorkedRepeatDependsOnTheCountOnlyInItsTwoCountWords) {
  // Two golden counts (2 and 128), then every count from 3 to 128, which must keep the length of
  // 30 words and change only indices 1 and 8.
  for (const std::uint32_t count : {2u, 128u}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(words_of(emitted(patched_repeat(count), tests::symbols())), patched_repeat_words(count));
  }
  const Words first = words_of(emitted(patched_repeat(2), tests::symbols()));
  for (std::uint32_t count = 3; count <= 128; ++count) {
    const Words words = words_of(emitted(patched_repeat(count), tests::symbols()));
    ASSERT_EQ(words.size(), 30u);
    for (std::size_t index = 0; index < words.size(); ++index) {
      if (index == 1 || index == 8) continue;
      EXPECT_EQ(words[index], first[index]) << "count " << count << " word " << index;
    }
  }
}

TEST(Emission, EmptyProgramJumpsToCompletion) {
  // Even with no steps and load address 0, the code must still jump to the completion routine.
  const GeneratedProgram generated = emitted(TileProgram{}, tests::symbols(), CodegenOptions{});
  EXPECT_EQ(words_of(generated), kCompletion);
  EXPECT_TRUE(generated.exchange_rows.empty());
}

TEST(Emission, RepeatPointerOperandsAndCheckpoints) {
  const RepeatPointer p{0x70000, 0};
  const TileProgram program{
      0,
      {repeat_of(1, {p, p},
                 {compute_call("gemm", pointer(1, 0), {pointer(0, 0x10000)}, {}), CheckpointStep{9, 1, {}}})},
  };
  // The first pointer starts at 0x70000 with stride 0. Pointer 1 is the output and pointer 0, plus
  // 0x10000, is the input.
  const Words words = words_of(emitted(program, tests::symbols(), CodegenOptions{}));
  // Frame of 16 bytes: add, counter (setzi, st32), two pointers (setzi, st32).
  ASSERT_GE(words.size(), 7u + 7u);
  EXPECT_EQ(words[0], 0x22BBFFF0u);
  // The offset 0x10000 is added with the same three words as in the add_unsigned(3, 0x10000) case.
  // The kernel call and the checkpoint word follow.
  EXPECT_EQ((Words(words.begin() + 7, words.begin() + 14)),
            (Words{0x01B2F002, 0x01B3F001, 0x22337FFF, 0x22337FFF, 0x22330002, 0x18A14400, 0x41801001}));
  // A stride of 0 only loads and stores the pointer back.
  EXPECT_EQ((Words(words.begin() + 14, words.begin() + 18)), (Words{0x01B0F001, 0x4FB0F001, 0x01B0F002, 0x4FB0F002}));
}

// ---------------------------------------------------------------------------
// Emission: driver, host phases and rows

TEST(Emission, HostPhasesGoOutInRuns) {
  // Host phase entries are 4-byte-aligned addresses, with T, U and V as run tables.
  constexpr std::uint32_t A = 0x100, B = 0x104, C = 0x108, D = 0x10C, T = 0x200, U = 0x204, V = 0x208;
  HostProgram host;
  // Each entry is an address, an active flag and an optional run table.
  host.initialize = {{A, false, {}}, {B, false, {}}, {C, true, T}, {C, true, U}, {D, true, V}};
  const GeneratedProgram generated = emitted(TileProgram{}, tests::symbols(), CodegenOptions{}, host);
  // The two inactive entries at consecutive addresses make one run starting at A; the two active
  // entries at address C make one run through table T; D starts a new run.
  EXPECT_EQ(words_of(generated), concat({{0x19200002, 0x19300100, 0x18914003},              // 2 inactive from A
                                         {0x19200002, 0x19300200, 0x19400108, 0x18914002},  // 2 active, T, C
                                         {0x19200001, 0x19300208, 0x1940010C, 0x18914002},  // 1 active, V, D
                                         kCompletion}));

  // Each routine is needed only for the kind of phase present.
  HostProgram inactive_only;
  inactive_only.inputs = {{A, false, {}}, {B, false, T}};
  // These phases are all inactive, so a missing routine for active phases does not matter.
  EXPECT_EQ(text(emit(TileProgram{}, without(tests::symbols(), "pavo_stack_static_host_run"), inactive_only, {})),
            "<ok>");
  EXPECT_EQ(text(emit(TileProgram{}, without(tests::symbols(), "pavo_stack_static_repeat_call"), host, {})),
            "Invalid(\"missing runtime symbol pavo_stack_static_repeat_call\")");
  HostProgram without_table;
  without_table.outputs = {{C, true, {}}};
  // An active phase must name a run table; emit refuses one without a table.
  EXPECT_EQ(text(emit(TileProgram{}, tests::symbols(), without_table, {})),
            "Invalid(\"active host phase has no run table\")");
}

TEST(Emission, InvocationLoopWrapsInputsSamplesAndOutputs) {
  HostProgram host;
  host.initialize = {{0x100, false, {}}};
  host.inputs = {{0x200, false, {}}};
  host.outputs = {{0x300, false, {}}};
  CodegenOptions options = at_code_address(kCodeAddress);
  // Three invocations; the countdown in the stack frame loops back to the inputs until it reaches
  // zero.
  options.invocations = 3;
  options.initial_profile_address = 0x400;
  options.final_profile_address = 0x404;
  const Words words = words_of(emitted(TileProgram{}, tests::symbols(), options, host));
  EXPECT_EQ(words, concat({{0x19200001, 0x19300100, 0x18914003},  // initialize, once
                           {0x22BBFFF8, 0x19000003, 0x4FB0F000},  // frame: 3 invocations
                           {0x19200001, 0x19300200, 0x18914003},  // 0x52018: inputs
                           {0x19200400, 0x18A14004},              // initial sample
                           {0x19200404, 0x18A14004},              // final sample
                           {0x19200001, 0x19300300, 0x18914003},  // outputs
                           {0x01B0F000, 0x2200FFFF, 0x4FB0F000},  // countdown
                           {0x13014816},                          // brz m0 0x52058
                           {0x19052018, 0x43000000},              // back to the inputs
                           {0x22BB0008},                          // 0x52058: frame released
                           kCompletion}));

  // A count of 0 is refused before validation.
  options.invocations = 0;
  // This program's breakpoint 7 would fail validation; the invocation-count message shows that the
  // count is checked first.
  EXPECT_EQ(text(emit(TileProgram{0, {CheckpointStep{0, 7, {}}}}, tests::symbols(), host, options)),
            "Invalid(\"invocation count must be nonzero\")");
}

TEST(Emission, RoutinesAreLookedUpOnlyWhenNeeded) {
  HostProgram host;
  host.initialize = {{0x100, false, {}}};
  // The completion routine comes before any code.
  EXPECT_EQ(text(emit(TileProgram{}, SymbolTable{}, host, {})),
            "Invalid(\"missing runtime symbol pavo_stack_static_complete\")");

  const SymbolTable no_barrier = without(tests::symbols(), "pavo_stack_static_worker_barrier");
  const TileStep inactive = exchange_call(false, 0, 0x60000, {kReturn});
  const TileStep active = exchange_call(true, 0, 0x60004, kActiveRow);
  const std::string missing_barrier = "Invalid(\"missing runtime symbol pavo_stack_static_worker_barrier\")";
  // Only an active exchange needs the worker barrier, whether at top level or inside a repeat
  // body.
  EXPECT_EQ(text(emit(TileProgram{0, {inactive}}, no_barrier, {}, {})), "<ok>");
  EXPECT_EQ(text(emit(TileProgram{0, {inactive, active}}, no_barrier, {}, {})), missing_barrier);
  EXPECT_EQ(text(emit(TileProgram{0, {repeat_of(2, {}, {inactive, active})}}, no_barrier, {}, {})), missing_barrier);

  // The patch routine is looked up before any patch is written; samples need theirs.
  EXPECT_EQ(text(emit(patched_repeat(2), without(tests::symbols(), "pavo_stack_static_patch_word"), {}, {})),
            "Invalid(\"missing runtime symbol pavo_stack_static_patch_word\")");
  CodegenOptions sampled;
  sampled.final_profile_address = 0x400;
  // One sample is enough to need the sample routine.
  EXPECT_EQ(text(emit(TileProgram{}, without(tests::symbols(), "pavo_stack_static_sample_cycle"), {}, sampled)),
            "Invalid(\"missing runtime symbol pavo_stack_static_sample_cycle\")");
}

TEST(Emission, RowsAreKeptOncePerAddressInAddressOrder) {
  const TileStep first = exchange_call(false, 0, 0x60000, {kReturn});
  const TileStep again = exchange_call(false, 4, 0x60000, {kReturn});
  const TileStep other = exchange_call(true, 0, 0x60000, kActiveRow);
  // The same row at the same address from two steps is kept only once.
  EXPECT_EQ(emitted(TileProgram{0, {first, again}}, tests::symbols()).exchange_rows,
            (std::vector<PlacedExchangeRow>{{0x60000, {kReturn}}}));
  // Different words at one address are refused, whether they come from called rows or from patch
  // rows.
  EXPECT_EQ(text(emit(TileProgram{0, {first, other}}, tests::symbols(), {}, {})),
            "Invalid(\"different exchange rows share an address\")");

  // A setup patch and two repeat patches: five rows, collected in call order
  // (called row, offsets, values, first and second patch), returned by address.
  ExchangeStep patched = with_setup(exchange_call(true, 0, 0x64000, kActiveRow), {0x63000, {0}}, {0x62000, {1}});
  patched = with_patch(with_patch(patched, 0, {0x61000, {5, 6}}), 1, {0x60000, {7, 8}});
  // A setup patch needs the row-patching routine, which the fixture table does not hold.
  const SymbolTable symbols = with(tests::symbols(), "pavo_stack_static_patch_row", 0x50018);
  // The result is sorted by address, whatever order the rows were collected in.
  EXPECT_EQ(emitted(TileProgram{0, {repeat_of(2, {}, {patched})}}, symbols).exchange_rows,
            (std::vector<PlacedExchangeRow>{
                {0x60000, {7, 8}}, {0x61000, {5, 6}}, {0x62000, {1}}, {0x63000, {0}}, {0x64000, kActiveRow}}));

  // A patch values row may not take a called row's address with other words.
  EXPECT_EQ(text(emit(TileProgram{0, {repeat_of(2, {}, {with_patch(exchange_call(true, 0, 0x64000, kActiveRow), 0,
                                                                    {0x64000, {5, 6}})})}},
                      symbols, {}, {})),
            "Invalid(\"different exchange rows share an address\")");
}

TEST(Emission, SetupPatchIsWrittenBeforeTheCall) {
  const SymbolTable symbols = with(tests::symbols(), "pavo_stack_static_patch_row", 0x50018);
  const TileProgram program{
      0, {with_setup(exchange_call(false, 0x1000, 0x60000, {kReturn}), {0x61000, {0, 4}}, {0x62000, {1, 2}})}};
  // The first group, which ends in the patch-routine call, comes before the exchange group, so the
  // row is patched before it is called.
  EXPECT_EQ(words_of(emitted(program, symbols, CodegenOptions{})),
            concat({{0x19260000, 0x19361000, 0x19462000, 0x19500002, 0x18914006},
                    {0x19801000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x18A18000}, kCompletion}));
  // Without the row-patching routine, emit refuses this program.
  EXPECT_EQ(text(emit(program, tests::symbols(), {}, {})),
            "Invalid(\"missing runtime symbol pavo_stack_static_patch_row\")");
}

// ---------------------------------------------------------------------------
// Emission: halfword copies

ComputeStep halfword_copy(std::uint32_t source, std::uint32_t destination, std::uint32_t halfwords = 1) {
  // A single-halfword copy is the shape that can join a batch; any other count is emitted as an
  // ordinary call.
  return compute_call(std::string(COPY_U16_SYMBOL), absolute(destination), {absolute(source)}, {halfwords});
}

ComputeStep sampled(ComputeStep step, std::optional<std::uint32_t> before, std::optional<std::uint32_t> after) {
  // before and after give the addresses where samples are taken on each side of the step.
  step.profile = StepProfile{before, after};
  return step;
}

TEST(Emission, HalfwordCopiesAreBatchedBetweenSamples) {
  const SymbolTable symbols = with(tests::symbols(), std::string(COPY_U16_SYMBOL), 0x50018);
  constexpr std::uint32_t kCopyCall = 0x18A14006;
  constexpr std::uint32_t kSampleCall = 0x18A14004;
  struct BatchCase {
    const char* name;
    std::vector<TileStep> steps;
    Words code;
  };
  // A batch is one count word and one copy call, followed by each copy's source and destination
  // words in step order.
  const std::vector<BatchCase> cases = {
      {"three copies form one batch",
       {halfword_copy(0x10, 0x20), halfword_copy(0x12, 0x22), halfword_copy(0x14, 0x24)},
       {0x19400003, kCopyCall, 0x10, 0x20, 0x12, 0x22, 0x14, 0x24}},
      {"an after sample ends a batch",
       {halfword_copy(0x10, 0x20), sampled(halfword_copy(0x12, 0x22), {}, 0x7000), halfword_copy(0x14, 0x24)},
       {0x19400002, kCopyCall, 0x10, 0x20, 0x12, 0x22, 0x19207000, kSampleCall, 0x19400001, kCopyCall, 0x14, 0x24}},
      {"a before sample starts a new batch",
       {halfword_copy(0x10, 0x20), sampled(halfword_copy(0x12, 0x22), 0x7000, {}), halfword_copy(0x14, 0x24)},
       {0x19400001, kCopyCall, 0x10, 0x20, 0x19207000, kSampleCall, 0x19400002, kCopyCall, 0x12, 0x22, 0x14, 0x24}},
      {"another count is an ordinary call",
       {halfword_copy(0x10, 0x20, 3), halfword_copy(0x12, 0x22)},
       {0x19200020, 0x19300010, 0x19400003, kCopyCall, 0x19400001, kCopyCall, 0x12, 0x22}},
      {"a repeat-pointer copy is an ordinary call",
       {repeat_of(1, {RepeatPointer{0x30, 0}},
                  {compute_call(std::string(COPY_U16_SYMBOL), pointer(0, 0), {absolute(0x10)}, {1})})},
       {0x22BBFFF8, 0x19000001, 0x4FB0F000, 0x19000030, 0x4FB0F001,  // frame
        0x01B2F001, 0x19300010, 0x19400001, kCopyCall,                // register form
        0x01B0F001, 0x4FB0F001, 0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13000011, 0x19000014, 0x43000000,
        0x22BB0008}},
  };
  for (const BatchCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(words_of(emitted(TileProgram{0, test.steps}, symbols, CodegenOptions{})),
              concat({test.code, kCompletion}));
  }
  // Even one copy needs the copy routine in the symbol table.
  EXPECT_EQ(text(emit(TileProgram{0, {halfword_copy(0x10, 0x20)}}, tests::symbols(), {}, {})),
            "Invalid(\"missing runtime symbol pavo_stack_static_copy_u16\")");
}

// ---------------------------------------------------------------------------
// Emission: encoder limits

TEST(Emission, EncoderRefusalsPassThroughUnchanged) {
  struct LimitCase {
    const char* name;
    std::size_t pointers;
    std::string expected;
  };
  // Each pointer takes another 4 bytes of frame after the counter. 4096 pointers need a store
  // offset past 4095; 8192 make a frame of 4 × 8193 = 32772 bytes, beyond the add immediate's
  // 32768.
  const std::vector<LimitCase> cases = {
      {"4095 pointers fit", 4095, "<ok>"},
      {"4096 pointers pass the store's reach", 4096, pavo_support::debug_text(refusal("st32 operand"))},
      {"8192 pointers pass the frame's reach", 8192, pavo_support::debug_text(refusal("add immediate operand"))},
  };
  for (const LimitCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The pointers are default-built and the body is empty; only their number matters here.
    const TileProgram program{0, {repeat_of(1, std::vector<RepeatPointer>(test.pointers), {})}};
    EXPECT_EQ(text(emit(program, tests::symbols(), {}, {})), test.expected);
  }
  // A row beyond the reach of a call, and code loaded where branches cannot reach.
  EXPECT_EQ(text(emit(TileProgram{0, {exchange_call(false, 0, 0x200000, {kReturn})}}, tests::symbols(), {}, {})),
            pavo_support::debug_text(refusal("call operand")));
  CodegenOptions high = at_code_address(0x1FFFF8);
  high.invocations = 2;
  // The invocation loop's branch would target code above what brz can reach, so emit returns the
  // encoder's refusal unchanged.
  EXPECT_EQ(text(emit(TileProgram{}, tests::symbols(), {}, high)), pavo_support::debug_text(refusal("brz operand")));
}

// ---------------------------------------------------------------------------
// Emission keeps no state: tiles may be emitted at the same time.

TEST(Emission, ConcurrentCallsAgreeWithSequentialOnes) {
  std::vector<TileProgram> programs;
  // Programs of counts 1 to 8 give different code, so a swapped result would show up.
  for (std::uint32_t count = 1; count <= 8; ++count) programs.push_back(patched_repeat(count));
  std::vector<GeneratedProgram> sequential;
  for (const TileProgram& program : programs) sequential.push_back(emitted(program, tests::symbols()));

  const SymbolTable symbols = tests::symbols();
  // Each slot starts as a value, and each thread writes only its own slot.
  std::vector<std::expected<GeneratedProgram, CodegenError>> concurrent(programs.size(), GeneratedProgram{});
  std::vector<std::thread> threads;
  // The threads only read programs and symbols, which are shared by reference.
  for (std::size_t index = 0; index < programs.size(); ++index) {
    threads.emplace_back([&, index] {
      concurrent[index] = emit(programs[index], symbols, HostProgram{}, at_code_address(kCodeAddress));
    });
  }
  // All threads are joined before any result is read.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t index = 0; index < programs.size(); ++index) {
    ASSERT_TRUE(concurrent[index]);
    EXPECT_EQ(*concurrent[index], sequential[index]);
  }
}

}  // namespace
}  // namespace pavo_codegen
