#include "platform/uuid.hpp"

#include <uuid/uuid.h>

#include <cstddef>
#include <cstring>

namespace quelm::platform {

namespace {

constexpr std::size_t kTextLength = 36;

}  // namespace

std::optional<UUID> UUID::fromString(std::string_view text) {
  // uuid_parse reads a NUL-terminated text; one with a NUL inside is too short for it.
  if (text.size() != kTextLength) return std::nullopt;
  char terminated[kTextLength + 1];
  std::memcpy(terminated, text.data(), kTextLength);
  terminated[kTextLength] = '\0';
  std::array<std::uint8_t, 16> bytes;
  if (uuid_parse(terminated, bytes.data()) != 0) return std::nullopt;
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  char text[kTextLength + 1];
  uuid_unparse_upper(bytes_.data(), text);
  return std::string(text, kTextLength);
}

}  // namespace quelm::platform
