/*
 * Converts bytes to and from base64 in two flavours: the standard alphabet with '=' padding and
 * the URL alphabet without it. The public functions at the end pick the alphabet and padding rule
 * and share one encoder and one decoder. The decoder is strict: a wrong length, a foreign
 * character or nonzero leftover bits give nullopt.
 */
#include "orv/base64.hpp"

#include <array>
#include <cstdint>

namespace orv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    while (i + 3 <= in.size()) {
        // The uint8_t casts keep a negative char from spreading its sign bits over the other
        // bytes. "foo" is 0x666F6F, which splits into 25, 38, 61 and 47, so "Zm9v".
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
        i += 3;
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet, bool padded) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int k = 0; k < 64; ++k) table[uint8_t(alphabet[k])] = k;
    if (padded) {
        if (in.size() % 4 != 0) return std::nullopt;
        size_t pads = 0;
        while (pads < 2 && !in.empty() && in[in.size() - 1 - pads] == '=') ++pads;
        in = in.substr(0, in.size() - pads);
    }
    // A single 6-bit character cannot hold a byte. Padded text never has this remainder, as at
    // most two characters were cut from a multiple of four.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = table[uint8_t(c)];
        if (v < 0) return std::nullopt;
        // Bits pushed out of the top were already emitted; at most 12 are pending. For "Zg" acc is
        // 1632, bits drops from 12 to 4, and 1632 >> 4 is 102, 'f'.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero for a canonical encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl, false); }

}  // namespace orv
