#include "platform/data.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quelm::platform {

Data::Data(std::string_view bytes) {
  if (bytes.empty()) return;
  reallocate(bytes.size());
  std::memcpy(storage_.get(), bytes.data(), bytes.size());
  size_ = bytes.size();
}

Data& Data::operator=(const Data& other) {
  if (this != &other) *this = Data(other.view());
  return *this;
}

Data::Data(Data&& other) noexcept
    : storage_(std::move(other.storage_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Data& Data::operator=(Data&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Data::grow(std::size_t size) { reallocate(std::max(size, capacity_ + capacity_ / 2)); }

void Data::reallocate(std::size_t capacity) {
  // Left uninitialised on purpose: only the padding is written here.
  std::unique_ptr<char[]> storage(new char[capacity + kPadding]);
  if (size_ != 0) std::memcpy(storage.get(), storage_.get(), size_);
  std::memset(storage.get() + capacity, 0, kPadding);
  storage_ = std::move(storage);
  capacity_ = capacity;
}

}  // namespace quelm::platform
