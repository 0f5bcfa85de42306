#include "platform/shared_string.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace quelm::platform {

struct SharedString::Block {
  std::atomic<std::size_t> references;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

using Block = SharedString::Block;

// A block with room for `size` bytes, held by one reference. Its bytes are left
// uninitialised: every byte is written before a text shows it.
Block* makeBlock(std::size_t size) {
  void* memory = ::operator new(sizeof(Block) + size);
  return new (memory) Block{1};
}

}  // namespace

void SharedString::retain(Block* block) noexcept {
  block->references.fetch_add(1, std::memory_order_relaxed);
}

void SharedString::release(Block* block) noexcept {
  if (block->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~Block();
  ::operator delete(static_cast<void*>(block));
}

SharedString::SharedString(std::string_view text) {
  if (text.empty()) return;
  block_ = makeBlock(text.size());
  std::memcpy(block_->bytes(), text.data(), text.size());
  data_ = block_->bytes();
  size_ = text.size();
}

}  // namespace quelm::platform
