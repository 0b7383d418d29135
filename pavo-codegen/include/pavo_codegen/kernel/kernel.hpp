#pragma once
// The kernel module: the tile kernels' call conventions, the kernel build
// plan of a low-level program with the run geometry it shares with call
// resolution, and the resolution of kernel runs into compute steps.

#include "pavo_codegen/kernel/kernel_abi.hpp"
#include "pavo_codegen/kernel/kernel_build_plan.hpp"
#include "pavo_codegen/kernel/kernel_call.hpp"
#include "pavo_codegen/kernel/run_geometry.hpp"
