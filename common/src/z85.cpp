/*
 * Converts bytes to and from Z85 text, in which four bytes, read as a big-endian number, become
 * five base-85 digits with the most significant first. There is no padding, so a length that is
 * not a multiple of four bytes or five characters gives nullopt. Empty input gives empty output.
 */
#include "orv/z85.hpp"

#include <array>
#include <cstdint>

namespace orv {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

constexpr std::array<int, 256> make_reverse() {
    std::array<int, 256> table{};
    // -1 marks characters outside the alphabet, as 0 is a real digit.
    for (auto& v : table) v = -1;
    for (int i = 0; i < 85; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::optional<std::string> z85_encode(std::string_view bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t value = 0;
        for (std::size_t j = 0; j < 4; ++j) value = value * 256 + static_cast<unsigned char>(bytes[i + j]);
        char chunk[5];
        // Filled from the back, since the remainder is the lowest digit: the value 86 gives 1, 1
        // and then zeros, so "00011".
        for (int j = 4; j >= 0; --j) {
            chunk[j] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(chunk, 5);
    }
    return out;
}

std::optional<std::string> z85_decode(std::string_view text) {
    if (text.size() % 5 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 5 * 4);
    for (std::size_t i = 0; i < text.size(); i += 5) {
        // 64 bits wide because five digits reach 85^5 - 1 = 4437053124, more than 32 bits can
        // hold; the check after the loop refuses what does not fit.
        std::uint64_t value = 0;
        for (std::size_t j = 0; j < 5; ++j) {
            int digit = kReverse[static_cast<unsigned char>(text[i + j])];
            if (digit < 0) return std::nullopt;
            value = value * 85 + static_cast<std::uint64_t>(digit);
        }
        if (value > 0xFFFFFFFFull) return std::nullopt;
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return out;
}

}  // namespace orv
