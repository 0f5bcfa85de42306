// Bytes held as NSData holds them. The storage always keeps Data::kPadding spare bytes past
// the end, so that the JSON reader can parse the bytes where they are, and growing it for
// a read writes nothing into the new room: a whole-file read fills each byte once.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace quelm::platform {

class Data {
 public:
  // Spare bytes kept past the end of the room. They can always be read, and a writer may
  // overwrite them with bytes of no meaning (the JSON writer's escapers do); they start as
  // zero.
  static constexpr std::size_t kPadding = 64;

  Data() = default;
  // A copy of `bytes`.
  explicit Data(std::string_view bytes);

  Data(const Data& other) : Data(other.view()) {}
  Data& operator=(const Data& other);
  Data(Data&& other) noexcept;
  Data& operator=(Data&& other) noexcept;
  ~Data() = default;

  const char* data() const { return storage_ ? storage_.get() : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Data& a, std::string_view b) { return a.view() == b; }

  // For filling the bytes in place, as a read does. resizeForOverwrite sets the size to
  // `size` and keeps the bytes up to the old size; the bytes beyond it are unspecified until
  // the caller writes them, which it must do before anything reads them.
  char* mutableBytes() { return storage_.get(); }
  std::size_t capacity() const { return capacity_; }
  void resizeForOverwrite(std::size_t size) {
    if (size > capacity_) grow(size);
    size_ = size;
  }

 private:
  // Reallocates for at least `size` bytes, with room to grow by half again.
  void grow(std::size_t size);
  void reallocate(std::size_t capacity);

  std::unique_ptr<char[]> storage_;  // capacity_ + kPadding bytes, or null
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quelm::platform
