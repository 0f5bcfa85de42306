#include "platform/shared_string.hpp"

#include <cstring>

namespace quelm::platform {
namespace {

// Uninitialised storage for `size` bytes: every byte is written before it is read.
std::shared_ptr<char[]> storageFor(std::size_t size) {
  return std::shared_ptr<char[]>(new char[size]);
}

}  // namespace

SharedString::SharedString(std::string_view text) {
  if (text.empty()) return;
  auto storage = storageFor(text.size());
  std::memcpy(storage.get(), text.data(), text.size());
  data_ = storage.get();
  size_ = text.size();
  storage_ = std::move(storage);
}

SharedStringBuffer::SharedStringBuffer(std::size_t capacity)
    : storage_(capacity == 0 ? nullptr : storageFor(capacity)), capacity_(capacity) {}

SharedString SharedStringBuffer::append(std::string_view first, std::string_view second) {
  const std::size_t size = first.size() + second.size();
  if (size == 0) return {};
  if (capacity_ - used_ < size) {
    std::string whole;
    whole.reserve(size);
    whole.append(first).append(second);
    return SharedString(whole);
  }
  char* start = storage_.get() + used_;
  if (!first.empty()) std::memcpy(start, first.data(), first.size());
  if (!second.empty()) std::memcpy(start + first.size(), second.data(), second.size());
  used_ += size;
  return SharedString(storage_, std::string_view(start, size));
}

}  // namespace quelm::platform
