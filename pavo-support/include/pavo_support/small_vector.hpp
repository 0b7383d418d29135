#pragma once
// A vector of trivially copyable elements that holds up to N of them inside
// itself and moves to the heap beyond that. Shapes and tilings have a handful
// of axes and are copied on every planning step; kept inline, such copies
// allocate nothing.
//
// It behaves as std::vector does for what it offers: contiguous storage,
// iterators that are pointers (invalidated by growth), equality element by
// element and lexicographic three-way comparison (a proper prefix sorts
// first). Its structural text and hash are those of a std::vector holding the
// same elements. Growth at least doubles the capacity; once on the heap it
// stays there until it is moved from. The size is held in 32 bits: growing
// past that is a broken invariant and throws.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "pavo_support/error.hpp"

namespace pavo_support {

template <typename T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "SmallVector holds trivially copyable elements only");
  static_assert(N > 0 && N <= std::numeric_limits<std::uint32_t>::max(), "SmallVector needs an inline capacity");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr std::size_t inline_capacity = N;

  SmallVector() noexcept : data_(inline_data()) {}
  SmallVector(std::initializer_list<T> items) : SmallVector() { append(items.begin(), items.size()); }
  template <std::input_iterator It, std::sentinel_for<It> S>
  SmallVector(It first, S last) : SmallVector() {
    for (; first != last; ++first) push_back(*first);
  }
  // From a std::vector, so code that gathers elements there can hand them over.
  SmallVector(const std::vector<T>& items) : SmallVector() {  // NOLINT(google-explicit-constructor)
    append(items.data(), items.size());
  }
  explicit SmallVector(std::span<const T> items) : SmallVector() { append(items.data(), items.size()); }
  explicit SmallVector(size_type count, const T& value = T()) : SmallVector() { resize(count, value); }

  SmallVector(const SmallVector& other) : SmallVector() {
    if (other.size_ <= N) {
      copy_inline(other.data_, other.size_);
    } else {
      append(other.data_, other.size_);
    }
  }
  SmallVector(SmallVector&& other) noexcept : SmallVector() { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this == &other) return *this;
    if (is_inline() && other.size_ <= N) {
      copy_inline(other.data_, other.size_);
    } else {
      size_ = 0;
      append(other.data_, other.size_);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> items) {
    size_ = 0;
    append(items.begin(), items.size());
    return *this;
  }
  ~SmallVector() { release(); }

  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] size_type capacity() const noexcept { return capacity_; }
  // Whether the elements live inside the vector rather than on the heap.
  [[nodiscard]] bool is_inline() const noexcept { return data_ == inline_data(); }

  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] const T* data() const noexcept { return data_; }
  [[nodiscard]] iterator begin() noexcept { return data_; }
  [[nodiscard]] const_iterator begin() const noexcept { return data_; }
  [[nodiscard]] const_iterator cbegin() const noexcept { return data_; }
  [[nodiscard]] iterator end() noexcept { return data_ + size_; }
  [[nodiscard]] const_iterator end() const noexcept { return data_ + size_; }
  [[nodiscard]] const_iterator cend() const noexcept { return data_ + size_; }
  [[nodiscard]] reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  [[nodiscard]] const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  [[nodiscard]] reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  [[nodiscard]] const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  [[nodiscard]] T& operator[](size_type index) noexcept { return data_[index]; }
  [[nodiscard]] const T& operator[](size_type index) const noexcept { return data_[index]; }
  [[nodiscard]] T& at(size_type index) {
    expect(index < size_, "small vector: index out of range");
    return data_[index];
  }
  [[nodiscard]] const T& at(size_type index) const {
    expect(index < size_, "small vector: index out of range");
    return data_[index];
  }
  [[nodiscard]] T& front() noexcept { return data_[0]; }
  [[nodiscard]] const T& front() const noexcept { return data_[0]; }
  [[nodiscard]] T& back() noexcept { return data_[size_ - 1]; }
  [[nodiscard]] const T& back() const noexcept { return data_[size_ - 1]; }

  // The elements as a std::vector, for interfaces that take one.
  [[nodiscard]] std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  void reserve(size_type wanted) {
    if (wanted > capacity_) grow_to(wanted);
  }
  void clear() noexcept { size_ = 0; }
  void push_back(const T& value) {
    const T copy = value;  // `value` may live in this vector
    if (size_ == capacity_) grow_to(size_ + size_type{1});
    std::construct_at(data_ + size_, copy);
    ++size_;
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    const T made(std::forward<Args>(args)...);
    if (size_ == capacity_) grow_to(size_ + size_type{1});
    T* const slot = std::construct_at(data_ + size_, made);
    ++size_;
    return *slot;
  }
  void pop_back() noexcept { --size_; }
  void resize(size_type count) { resize(count, T()); }
  void resize(size_type count, const T& value) {
    const T copy = value;
    reserve(count);
    for (size_type i = size_; i < count; ++i) std::construct_at(data_ + i, copy);
    size_ = static_cast<std::uint32_t>(count);
  }
  iterator insert(const_iterator position, const T& value) { return insert(position, &value, &value + 1); }
  template <std::forward_iterator It>
  iterator insert(const_iterator position, It first, It last) {
    const auto offset = static_cast<size_type>(position - data_);
    const auto count = static_cast<size_type>(std::distance(first, last));
    if (count == 0) return data_ + offset;
    // Copied aside first: the inserted range may lie in this vector.
    const SmallVector inserted(first, last);
    reserve(size_ + count);
    std::memmove(data_ + offset + count, data_ + offset, (size_ - offset) * sizeof(T));
    std::memcpy(data_ + offset, inserted.data_, count * sizeof(T));
    size_ = static_cast<std::uint32_t>(size_ + count);
    return data_ + offset;
  }
  iterator erase(const_iterator position) noexcept { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) noexcept {
    const auto offset = static_cast<size_type>(first - data_);
    const auto count = static_cast<size_type>(last - first);
    std::memmove(data_ + offset, data_ + offset + count, (size_ - offset - count) * sizeof(T));
    size_ = static_cast<std::uint32_t>(size_ - count);
    return data_ + offset;
  }
  void swap(SmallVector& other) noexcept {
    SmallVector held(std::move(other));
    other = std::move(*this);
    *this = std::move(held);
  }
  friend void swap(SmallVector& a, SmallVector& b) noexcept { a.swap(b); }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const SmallVector& a, const SmallVector& b)
    requires std::three_way_comparable<T>
  {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  [[nodiscard]] T* inline_data() noexcept { return reinterpret_cast<T*>(inline_); }
  [[nodiscard]] const T* inline_data() const noexcept { return reinterpret_cast<const T*>(inline_); }

  // Appends `count` elements from `source`, which lies outside this vector.
  void append(const T* source, size_type count) {
    if (count == 0) return;
    reserve(size_ + count);
    std::memcpy(data_ + size_, source, count * sizeof(T));
    size_ = static_cast<std::uint32_t>(size_ + count);
  }

  // Copies `count` (at most N) elements from `source` into the inline
  // storage of this inline vector, replacing its elements. The whole inline
  // buffer is copied, a fixed size the compiler turns into a few moves;
  // `source` (inline storage, or heap storage of a capacity above N) has
  // room for N elements.
  void copy_inline(const T* source, std::uint32_t count) noexcept {
    std::memcpy(inline_, static_cast<const void*>(source), sizeof(inline_));
    size_ = count;
  }

  void grow_to(size_type wanted) {
    expect(wanted <= std::numeric_limits<std::uint32_t>::max(), "small vector: too many elements");
    const size_type doubled = std::min<size_type>(size_type{2} * capacity_, std::numeric_limits<std::uint32_t>::max());
    const size_type grown = std::max(wanted, doubled);
    T* heap = std::allocator<T>().allocate(grown);
    const std::uint32_t held = size_;
    if (held != 0) std::memcpy(heap, data_, held * sizeof(T));
    release();
    data_ = heap;
    size_ = held;
    capacity_ = static_cast<std::uint32_t>(grown);
  }

  // Frees the heap storage, if any; the vector is then inline and empty.
  void release() noexcept {
    if (!is_inline()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = inline_data();
    size_ = 0;
    capacity_ = static_cast<std::uint32_t>(N);
  }

  // Takes `other`'s elements (its heap storage, or a copy of its inline
  // ones) and leaves it inline and empty; this vector is inline and empty.
  void take(SmallVector& other) noexcept {
    if (other.is_inline()) {
      copy_inline(other.data_, other.size_);
    } else {
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_data();
      other.capacity_ = static_cast<std::uint32_t>(N);
    }
    other.size_ = 0;
  }

  T* data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = static_cast<std::uint32_t>(N);
  alignas(T) std::byte inline_[N * sizeof(T)];
};

}  // namespace pavo_support
