/*
 * Obtains and releases large memory blocks. On Linux they come from anonymous mappings that are
 * rounded up to 2 MiB, start on a 2 MiB boundary and carry huge-page advice; elsewhere they come
 * from global operator new. bulk_release recomputes the mapped length from the byte count, so it
 * must get the same count that bulk_obtain got. prefault_for_writing asks the kernel to populate
 * the whole pages inside a range, and returns false where that is not available.
 */
#include "pavo_support/bulk_allocator.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#define PAVO_BULK_FROM_SYSTEM 1
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace pavo_support::detail {

#ifdef PAVO_BULK_FROM_SYSTEM

namespace {

constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

std::size_t whole_pages(std::size_t bytes) noexcept { return (bytes + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE; }

}  // namespace

// The mapping is taken one large page longer than the block and trimmed so
// that the block starts on a large-page boundary.
void* bulk_obtain(std::size_t bytes) {
  const std::size_t length = whole_pages(bytes);
  // Throws if the rounded length wrapped past SIZE_MAX, or if adding the extra alignment page
  // would wrap it.
  if (length < bytes || length + LARGE_PAGE < length) throw std::bad_alloc();
  void* const mapped = ::mmap(nullptr, length + LARGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (at + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
  if (start > at) ::munmap(mapped, start - at);
  // The mapping is one large page longer than the block, so the unmapped head plus this tail
  // always add up to one large page. Example: if the mapping starts 1 MiB past a boundary, the
  // head and the tail are each 1 MiB. If it starts on a boundary, nothing is cut from the head and
  // the whole 2 MiB tail is unmapped.
  if (const std::size_t tail = at + LARGE_PAGE - start; tail > 0) {
    ::munmap(reinterpret_cast<void*>(start + length), tail);
  }
  void* const block = reinterpret_cast<void*>(start);
  // Only advice: where large pages are not to be had the block still works.
  ::madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void bulk_release(void* block, std::size_t bytes) noexcept { ::munmap(block, whole_pages(bytes)); }

#else

void* bulk_obtain(std::size_t bytes) { return ::operator new(bytes); }

void bulk_release(void* block, std::size_t bytes) noexcept { ::operator delete(block, bytes); }

#endif

}  // namespace pavo_support::detail

namespace pavo_support {

#if defined(PAVO_BULK_FROM_SYSTEM) && defined(MADV_POPULATE_WRITE)

bool prefault_for_writing(void* data, std::size_t bytes) noexcept {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // The start is rounded up and the end rounded down, so only pages lying wholly inside the range
  // are populated.
  const std::uintptr_t first = (at + page - 1) / page * page;
  const std::uintptr_t end = (at + bytes) / page * page;
  // An empty range, or one that holds no whole page, succeeds without any call.
  if (bytes == 0 || end <= first) return true;
  return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
}

#else

bool prefault_for_writing(void* /*data*/, std::size_t /*bytes*/) noexcept { return false; }

#endif

}  // namespace pavo_support
