#pragma once
// The runtime routines that emitted tile code calls besides kernels, by
// symbol. A caller's symbol table (tile_program.hpp) gives each routine the
// tile code needs an address; emission looks a routine up only where the code
// calls it and refuses the program when it is missing (emit.hpp). A table
// that holds every name of RUNTIME_ROUTINES and every symbol the kernel build
// plan retains lets emission take any lowered program.
//
//   pavo_stack_static_complete        the jump that ends the program
//   pavo_stack_static_worker_barrier  called before an active exchange
//   pavo_stack_static_host_run        runs of active host phases at one address
//   pavo_stack_static_repeat_call     runs of inactive host phases
//   pavo_stack_static_sample_cycle    a cycle sample
//   pavo_stack_static_patch_word      rewrites a word of a repeated exchange row
//   pavo_stack_static_patch_row       rewrites a shared exchange row before a call
//   the four local copy routines, with their arguments in tile/local_copy_calls.hpp

#include <array>
#include <string_view>

namespace pavo_codegen {

inline constexpr std::string_view COMPLETE_SYMBOL = "pavo_stack_static_complete";
inline constexpr std::string_view WORKER_BARRIER_SYMBOL = "pavo_stack_static_worker_barrier";
inline constexpr std::string_view HOST_RUN_SYMBOL = "pavo_stack_static_host_run";
inline constexpr std::string_view REPEAT_CALL_SYMBOL = "pavo_stack_static_repeat_call";
inline constexpr std::string_view SAMPLE_CYCLE_SYMBOL = "pavo_stack_static_sample_cycle";
inline constexpr std::string_view PATCH_WORD_SYMBOL = "pavo_stack_static_patch_word";
inline constexpr std::string_view PATCH_ROW_SYMBOL = "pavo_stack_static_patch_row";
inline constexpr std::string_view COPY_U16_SYMBOL = "pavo_stack_static_copy_u16";
inline constexpr std::string_view COPY_U32_SYMBOL = "pavo_stack_static_copy_u32";
inline constexpr std::string_view COPY_U64_SYMBOL = "pavo_stack_copy_u64";
inline constexpr std::string_view COPY_STRIDED_U64_SYMBOL = "pavo_stack_copy_strided_u64";

// Every runtime routine, each once.
inline constexpr std::array<std::string_view, 11> RUNTIME_ROUTINES{
    COMPLETE_SYMBOL,     WORKER_BARRIER_SYMBOL, HOST_RUN_SYMBOL,         REPEAT_CALL_SYMBOL,
    SAMPLE_CYCLE_SYMBOL, PATCH_WORD_SYMBOL,     PATCH_ROW_SYMBOL,        COPY_U16_SYMBOL,
    COPY_U32_SYMBOL,     COPY_U64_SYMBOL,       COPY_STRIDED_U64_SYMBOL,
};

}  // namespace pavo_codegen
