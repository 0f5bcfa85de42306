// Immutable texts whose copies share their bytes, as NSString's do: copying one allocates
// nothing, and a constant (a literal) is never copied at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quelm::platform {

class SharedString {
 public:
  // The empty text. It holds no storage.
  SharedString() = default;
  // A copy of `text`, in storage of its own (none when it is empty).
  SharedString(std::string_view text);  // NOLINT(google-explicit-constructor): as NSString
  SharedString(const std::string& text) : SharedString(std::string_view(text)) {}  // NOLINT
  SharedString(const char* text) : SharedString(std::string_view(text)) {}         // NOLINT

  // A text that refers to `text` without copying or owning it: `text` must outlive every
  // copy, which a string literal does. Making and copying such a text allocates nothing.
  static SharedString constant(std::string_view text) {
    return SharedString(nullptr, text.data(), text.size());
  }

  // Copies, moves and drops are inline: they run several times for each item of a menu,
  // and for the empty text and constants they amount to copying three words.
  SharedString(const SharedString& other) noexcept
      : block_(other.block_), data_(other.data_), size_(other.size_) {
    if (block_ != nullptr) retain(block_);
  }
  SharedString& operator=(const SharedString& other) noexcept {
    if (other.block_ != nullptr) retain(other.block_);
    if (block_ != nullptr) release(block_);
    block_ = other.block_;
    data_ = other.data_;
    size_ = other.size_;
    return *this;
  }
  SharedString(SharedString&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        data_(std::exchange(other.data_, "")),
        size_(std::exchange(other.size_, 0)) {}
  SharedString& operator=(SharedString&& other) noexcept {
    if (this != &other) {
      if (block_ != nullptr) release(block_);
      block_ = std::exchange(other.block_, nullptr);
      data_ = std::exchange(other.data_, "");
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~SharedString() {
    if (block_ != nullptr) release(block_);
  }

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Storage that copies share: a count of the texts that use it, followed by the bytes.
  struct Block;

 private:
  // Takes over one reference to `block`, which may be null.
  SharedString(Block* block, const char* data, std::size_t size)
      : block_(block), data_(data), size_(size) {}
  static void retain(Block* block) noexcept;
  static void release(Block* block) noexcept;

  Block* block_ = nullptr;  // null for the empty text and for constants
  const char* data_ = "";
  std::size_t size_ = 0;
};

}  // namespace quelm::platform
