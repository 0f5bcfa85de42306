// Destination ids derived from names: RFC 4122 name-based UUIDs (version 5, SHA-1), through
// CommonCrypto on macOS and libuuid elsewhere.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "host_kit/host.hpp"
#include "platform/uuid.hpp"

#ifdef __APPLE__
#include <CommonCrypto/CommonDigest.h>
#else
#include <uuid/uuid.h>
#endif

namespace quelm::host_kit {
namespace {

// The namespace of destination ids.
constexpr std::array<std::uint8_t, 16> kDestinationNamespace = {
    0x29, 0xA4, 0xD4, 0x63, 0x70, 0x78, 0x4D, 0x84, 0xBC, 0xC2, 0x4A, 0xF3, 0x2A, 0xAB, 0x55, 0x43};

std::string upperCaseText(const std::uint8_t* bytes) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

std::string destinationIDFor(const std::string& name, std::size_t occurrence) {
  // The second and later destinations of one name: the name, a NUL and the occurrence.
  std::string key = name;
  if (occurrence > 0) key += std::string(1, '\0') + std::to_string(occurrence);
#ifdef __APPLE__
  std::string input(kDestinationNamespace.begin(), kDestinationNamespace.end());
  input += key;
  unsigned char digest[CC_SHA1_DIGEST_LENGTH];
  // SHA-1 is deprecated for security; a name-based UUID of version 5 is defined by it, and
  // names, not secrets, go in.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  CC_SHA1(input.data(), static_cast<CC_LONG>(input.size()), digest);
#pragma clang diagnostic pop
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return upperCaseText(digest);
#else
  uuid_t space;
  std::copy(kDestinationNamespace.begin(), kDestinationNamespace.end(), space);
  uuid_t id;
  uuid_generate_sha1(id, space, key.data(), key.size());
  return upperCaseText(id);
#endif
}

}  // namespace quelm::host_kit
