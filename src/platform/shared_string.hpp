// Immutable texts whose copies share their bytes, as NSString's do. A menu holds one title
// for each of its items; made one by one, each title would be an allocation of its own to
// make and to free again, which for a long list costs more than reading and parsing the
// list. Titles written into one SharedStringBuffer share a single allocation instead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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
  static SharedString constant(std::string_view text) { return SharedString(nullptr, text); }

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  friend class SharedStringBuffer;
  SharedString(std::shared_ptr<const char[]> storage, std::string_view text)
      : storage_(std::move(storage)), data_(text.data()), size_(text.size()) {}

  std::shared_ptr<const char[]> storage_;  // null for the empty text and for constants
  const char* data_ = "";
  std::size_t size_ = 0;
};

// One allocation that many texts are written into and then share: the buffer lives until
// the last text cut from it is gone.
class SharedStringBuffer {
 public:
  // Room for `capacity` bytes of texts in all.
  explicit SharedStringBuffer(std::size_t capacity);

  // The text `first` followed by `second`, written into the buffer; a text of its own when
  // the buffer has no room left for it.
  SharedString append(std::string_view first, std::string_view second);

 private:
  std::shared_ptr<char[]> storage_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

}  // namespace quelm::platform
