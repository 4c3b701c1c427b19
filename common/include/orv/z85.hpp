#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// Z85 (base-85 with the ZeroMQ alphabet): 4 bytes become 5 characters.
// Encoding needs a length that is a multiple of 4 (nullopt otherwise);
// decoding needs a multiple of 5 and only alphabet characters.
std::optional<std::string> z85_encode(std::string_view bytes);
std::optional<std::string> z85_decode(std::string_view text);

}  // namespace orv
