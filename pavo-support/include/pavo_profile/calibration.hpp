#pragma once
// Kernel calibration records: the measurements that kernel profiling runs
// produce and the calibrated cost model reads. These are plain values; how
// they are produced and stored is up to the profiling side. The cost model
// reads only the database's schema version, target and measurements, and of
// each measurement its key and 95th-percentile cycles.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pavo_support/record.hpp"

namespace pavo_profile {

// Which kernel was measured, and under which named dimensions (for example
// "kernelSpec", "outputElements", "input0Elements", "pattern", "bytes"; values
// are texts, numbers in decimal).
struct CalibrationKey {
  std::string kernel;  // the kernel's symbol
  std::map<std::string, std::string, std::less<>> dimensions;

  PAVO_RECORD(CalibrationKey, kernel, dimensions)
};

// The cycle statistics of one measured kernel.
struct CalibrationMeasurement {
  CalibrationKey key;
  std::uint64_t samples = 0;
  std::uint32_t minimum_cycles = 0;
  std::uint32_t median_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;

  PAVO_RECORD(CalibrationMeasurement, key, samples, minimum_cycles, median_cycles, p95_cycles, maximum_cycles)
};

// One profiling run's measurements on one device.
struct CalibrationDatabase {
  std::uint32_t schema_version = 0;
  std::string target;    // the device, e.g. "pavo21"
  std::string build_id;  // the build of the kernels that were measured
  std::uint64_t clock_hz = 0;
  std::vector<CalibrationMeasurement> measurements;

  PAVO_RECORD(CalibrationDatabase, schema_version, target, build_id, clock_hz, measurements)
};

}  // namespace pavo_profile

PAVO_STD_HASH(pavo_profile::CalibrationKey)
PAVO_STD_HASH(pavo_profile::CalibrationMeasurement)
PAVO_STD_HASH(pavo_profile::CalibrationDatabase)
