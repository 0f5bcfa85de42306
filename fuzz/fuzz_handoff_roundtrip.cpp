// Any request with valid UTF-8 texts and a finite date: what the writer writes, the reader
// reads back equal.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/handoff_request.hpp"
#include "platform/text.hpp"

namespace {

std::string validText(FuzzedDataProvider& input) {
  std::string text = input.ConsumeRandomLengthString(256);
  return quelm::platform::isValidUTF8(text) ? text : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::array<std::uint8_t, 16> idBytes{};
  input.ConsumeData(idBytes.data(), idBytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string idText;
  for (size_t i = 0; i < idBytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) idText += '-';
    idText += kHex[idBytes[i] >> 4];
    idText += kHex[idBytes[i] & 0xF];
  }
  const auto id = quelm::platform::UUID::fromString(idText);
  if (!id) abort();

  std::vector<std::string> paths(input.ConsumeIntegralInRange<size_t>(0, 8));
  for (auto& path : paths) path = validText(input);
  std::optional<std::string> destinationID;
  if (input.ConsumeBool()) destinationID = validText(input);
  const double date = input.ConsumeFloatingPoint<double>();
  if (!std::isfinite(date)) return 0;

  const auto request = quelm::container::makeHandoffRequest(paths, destinationID, date, id);
  const auto encoded = quelm::container::encodeHandoffRequest(request);
  if (!encoded) abort();
  const auto decoded = quelm::container::decodeHandoffRequest(*encoded);
  if (!decoded || !(decoded->id == *id) || decoded->paths != paths ||
      decoded->destinationID != destinationID ||
      std::memcmp(&decoded->date, &date, sizeof date) != 0) {
    abort();
  }
  return 0;
}
