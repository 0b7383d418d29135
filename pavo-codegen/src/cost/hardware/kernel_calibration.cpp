// Loading kernel calibration records into lookup tables, and the lookups.
//
// Loading walks the measurements once, in database order; each costs one
// ordered-map insertion (log n). An exact lookup is one map search; a lookup
// by specification alone walks the measurements; a family estimate walks the
// samples. Ties: a repeated key keeps the larger p95; among family samples the
// least estimate wins (equal estimates are the same number).

#include "pavo_codegen/cost/hardware/kernel_calibration.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "pavo_codegen/runtime_routines.hpp"
#include "pavo_support/checked.hpp"

namespace pavo_codegen::cost {

namespace {

// Only a database with exactly this schema version loads; any other version rejects the whole
// database instead of skipping records.
constexpr std::uint32_t SUPPORTED_SCHEMA_VERSION = 1;
// The database's target must equal this name exactly, so measurements from another device are
// never mixed into the tables.
constexpr std::string_view SUPPORTED_TARGET = "pavo21";
// A stored specification that begins with this text also becomes a matrix-product family sample,
// provided both of its input element counts parse.
constexpr std::string_view GEMM_SPECIFICATION_PREFIX = "Planned(Gemm {";
// A specification's family is its text before the first occurrence of this marker. Specifications
// that differ only from the inner blocking onward therefore share one family.
constexpr std::string_view FAMILY_END = ", inner_block:";
// Local copies are measured on the contiguous 8-byte copy routine.
constexpr std::string_view LOCAL_COPY_KERNEL = COPY_U64_SYMBOL;
// Put in front of the pattern name so that copy measurements never collide with kernel
// specifications in the same map; local_copy_cycles builds the same key.
constexpr std::string_view LOCAL_COPY_PREFIX = "LocalCopy:";

// The specification text and element count a measurement is stored under;
// nothing when it names neither a kernel specification nor a copy pattern.
std::optional<std::pair<std::string, std::uint64_t>> measured_entry(
    const std::map<std::string, std::string, std::less<>>& dimensions) {
  // A kernel specification takes priority. When its output count is missing or does not parse, the
  // record can still be stored as a copy pattern if it carries one.
  if (const auto spec = dimensions.find("kernelSpec"); spec != dimensions.end()) {
    if (const auto elements = dimension(dimensions, "outputElements")) return std::pair{spec->second, *elements};
  }
  if (const auto pattern = dimensions.find("pattern"); pattern != dimensions.end()) {
    if (const auto bytes = dimension(dimensions, "bytes")) {
      return std::pair{std::string(LOCAL_COPY_PREFIX) + pattern->second, *bytes};
    }
  }
  return std::nullopt;
}

// ceil(cycles x requested / measured), the product saturating; nothing for a
// zero measured count.
std::optional<std::uint64_t> scaled(std::uint64_t cycles, std::uint64_t requested, std::uint64_t measured) {
  // A zero count in the sample makes this scaling unusable instead of dividing by zero.
  if (measured == 0) return std::nullopt;
  // Example: 100 cycles measured on 200 elements and asked for 300 gives ceil(30000 / 200) = 150.
  return pavo_support::ceil_div(pavo_support::saturating_mul_u64(cycles, requested), measured);
}

// The sample's estimate for the request: never below what it measured.
std::optional<std::uint64_t> sample_estimate(const GemmCalibrationSample& sample, std::uint64_t input0_elements,
                                             std::uint64_t input1_elements, std::uint64_t output_elements) {
  const auto by_input0 = scaled(sample.cycles, input0_elements, sample.input0_elements);
  const auto by_input1 = scaled(sample.cycles, input1_elements, sample.input1_elements);
  const auto by_output = scaled(sample.cycles, output_elements, sample.output_elements);
  // A zero count on any one operand of the sample drops the whole sample.
  if (!by_input0 || !by_input1 || !by_output) return std::nullopt;
  // Each operand is scaled separately and the largest is kept. Including the sample's own cycles
  // means a request smaller than the sample still costs the full sample, e.g. a half-size request
  // to a 100-cycle sample yields 100.
  return std::max({*by_input0, *by_input1, *by_output, sample.cycles});
}

}  // namespace

std::expected<KernelCalibration, std::string> KernelCalibration::from_database(
    const pavo_profile::CalibrationDatabase& database) {
  if (database.schema_version != SUPPORTED_SCHEMA_VERSION) {
    return std::unexpected(std::string("unsupported kernel calibration schema"));
  }
  if (database.target != SUPPORTED_TARGET) {
    return std::unexpected(std::string("kernel calibration targets another device"));
  }

  KernelCalibration calibration;
  for (const pavo_profile::CalibrationMeasurement& measurement : database.measurements) {
    const auto& dimensions = measurement.key.dimensions;
    // Records that carry neither a specification with an output count nor a pattern with a byte
    // count are skipped silently.
    auto entry = measured_entry(dimensions);
    if (!entry) continue;
    auto& [specification, elements] = *entry;
    const std::uint64_t p95 = measurement.p95_cycles;

    if (specification.starts_with(GEMM_SPECIFICATION_PREFIX)) {
      const auto input0 = dimension(dimensions, "input0Elements");
      const auto input1 = dimension(dimensions, "input1Elements");
      if (input0 && input1) {
        // The family is copied into its own string here because it views `specification`, which is
        // moved into the map key below. Reordering these steps would leave the family reading a
        // moved-from string.
        calibration.gemm_samples.push_back(GemmCalibrationSample{
            .family = std::string(gemm_specification_family(specification)),
            .input0_elements = *input0,
            .input1_elements = *input1,
            .output_elements = elements,
            .cycles = p95,
        });
      }
    }

    // The key includes the kernel symbol, so the same specification measured under two kernels
    // yields two separate entries.
    auto [stored, inserted] = calibration.measurements.try_emplace(
        CalibrationEntry{measurement.key.kernel, std::move(specification), elements}, p95);
    if (!inserted) stored->second = std::max(stored->second, p95);
  }
  return calibration;
}

std::optional<std::uint64_t> KernelCalibration::cycles(std::string_view kernel, std::string_view specification,
                                                       std::uint64_t elements) const {
  // Matches only when the kernel symbol, the specification text and the element count are all
  // equal.
  const auto found = measurements.find(std::tuple{kernel, specification, elements});
  if (found == measurements.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint64_t> KernelCalibration::cycles_for_specification(std::string_view specification,
                                                                         std::uint64_t elements) const {
  // Unlike cycles, this ignores the kernel symbol. Every entry with this specification and count
  // is considered, the largest p95 wins, and nothing comes back when none matches.
  std::optional<std::uint64_t> largest;
  for (const auto& [key, measured] : measurements) {
    if (std::get<1>(key) != specification || std::get<2>(key) != elements) continue;
    largest = std::max(largest.value_or(0), measured);
  }
  return largest;
}

std::optional<std::uint64_t> KernelCalibration::local_copy_cycles(std::string_view pattern,
                                                                  std::uint64_t bytes) const {
  // Rebuilds the key measured_entry stores copy measurements under. Only entries recorded against
  // the copy routine's symbol are found.
  std::string specification(LOCAL_COPY_PREFIX);
  specification += pattern;
  return cycles(LOCAL_COPY_KERNEL, specification, bytes);
}

std::optional<std::uint64_t> KernelCalibration::gemm_cycles(std::string_view specification,
                                                            std::uint64_t input0_elements,
                                                            std::uint64_t input1_elements,
                                                            std::uint64_t output_elements) const {
  // An exact measurement at this output count wins over any family estimate, even one that would
  // predict fewer cycles.
  if (const auto exact = cycles_for_specification(specification, output_elements)) return exact;

  const std::string_view family = gemm_specification_family(specification);
  std::optional<std::uint64_t> least;
  for (const GemmCalibrationSample& sample : gemm_samples) {
    if (sample.family != family) continue;
    const auto estimate = sample_estimate(sample, input0_elements, input1_elements, output_elements);
    if (!estimate) continue;
    least = least ? std::min(*least, *estimate) : *estimate;
  }
  // Nothing comes back when the family has no usable samples, which leaves the caller to its own
  // formula.
  return least;
}

std::string_view gemm_specification_family(std::string_view specification) noexcept {
  // When the marker is absent, find yields npos, and the whole specification is its own family.
  return specification.substr(0, specification.find(FAMILY_END));
}

std::optional<std::uint64_t> dimension(const std::map<std::string, std::string, std::less<>>& dimensions,
                                       std::string_view key) {
  const auto found = dimensions.find(key);
  if (found == dimensions.end()) return std::nullopt;
  const std::string& text = found->second;
  // Only plain decimal digits are accepted: empty text, signs and spaces are refused here.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for 64 bits makes from_chars report an error, and the dimension then counts
  // as absent.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace pavo_codegen::cost
