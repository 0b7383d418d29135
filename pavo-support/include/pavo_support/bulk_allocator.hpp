#pragma once
// An allocator for large, short-lived lists of trivially copyable items: a
// block of at least BULK_BYTES is taken straight from the operating system
// on a 2 MiB boundary and marked as wanting large pages, so that filling it
// faults its memory in a few large pages rather than one page at a time; a
// smaller block comes from the ordinary heap. Where the system offers no
// such call, every block comes from the heap. Lists that reach hundreds of
// megabytes per phase, and are freed after it, spend most of their time in
// page faults without this. prefault_for_writing does the same for a list
// the heap holds: it faults in its room in one call.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace pavo_support {

namespace detail {

inline constexpr std::size_t BULK_BYTES = std::size_t{2} << 20;

// Under AddressSanitizer every list stays on the heap, where the sanitizer
// watches it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool BULK_FROM_SYSTEM = false;
#else
inline constexpr bool BULK_FROM_SYSTEM = true;
#endif

// A block of `bytes` from the system, on a 2 MiB boundary where the system
// maps memory (else from the heap), aligned for any item; throws
// std::bad_alloc when there is no memory. bulk_release frees it.
[[nodiscard]] void* bulk_obtain(std::size_t bytes);
void bulk_release(void* block, std::size_t bytes) noexcept;

}  // namespace detail

template <typename T>
class BulkAllocator {
 public:
  using value_type = T;

  BulkAllocator() noexcept = default;
  template <typename U>
  BulkAllocator(const BulkAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (detail::BULK_FROM_SYSTEM && bytes >= detail::BULK_BYTES) return static_cast<T*>(detail::bulk_obtain(bytes));
    return std::allocator<T>().allocate(count);
  }

  void deallocate(T* items, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (detail::BULK_FROM_SYSTEM && bytes >= detail::BULK_BYTES) {
      detail::bulk_release(items, bytes);
      return;
    }
    std::allocator<T>().deallocate(items, count);
  }

  friend bool operator==(const BulkAllocator&, const BulkAllocator&) noexcept { return true; }
};

// Storage for up to `capacity()` items, not initialised: for lists whose
// every place is written before it is read. Keeps its storage while a new
// size fits.
template <typename T>
class BulkBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  BulkBuffer() noexcept = default;
  BulkBuffer(const BulkBuffer&) = delete;
  BulkBuffer& operator=(const BulkBuffer&) = delete;
  BulkBuffer(BulkBuffer&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  BulkBuffer& operator=(BulkBuffer&& other) noexcept {
    BulkBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~BulkBuffer() {
    if (items_ != nullptr) BulkAllocator<T>().deallocate(items_, capacity_);
  }

  // Room for `count` items; what the buffer held is lost when it grows.
  [[nodiscard]] T* room(std::size_t count) {
    if (count > capacity_) {
      BulkBuffer grown;
      grown.items_ = BulkAllocator<T>().allocate(count);
      grown.capacity_ = count;
      grown.swap(*this);
    }
    return items_;
  }
  [[nodiscard]] T* data() noexcept { return items_; }
  [[nodiscard]] const T* data() const noexcept { return items_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  void swap(BulkBuffer& other) noexcept {
    std::swap(items_, other.items_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  T* items_ = nullptr;
  std::size_t capacity_ = 0;
};

template <typename T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

// Faults in, for writing, every whole page of `bytes` bytes at `data`, in one
// call rather than a fault per page as each is first written; a partial page
// at either end is left alone. Only a hint: the contents are unchanged, and
// nothing happens where the system offers no such call. True when the pages
// were faulted in (or there was no whole page).
bool prefault_for_writing(void* data, std::size_t bytes) noexcept;

}  // namespace pavo_support
