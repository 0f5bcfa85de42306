// UUIDs (Foundation's UUID).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelm::platform {

class UUID {
 public:
  // UUID(): a fresh random version-4 UUID (RFC 4122), from the kernel's random source.
  static UUID random();

  // Reads the 36-character text form, hexadecimal digits of either case. Absent for
  // anything else.
  static std::optional<UUID> fromString(std::string_view text);

  // uuidString: 36 characters, upper-case hexadecimal digits in groups of 8-4-4-4-12.
  std::string uuidString() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 16> bytes_;
};

}  // namespace quelm::platform
