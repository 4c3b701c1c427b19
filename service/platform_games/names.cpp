// Name rules of the directory: matching keys, edit distance, safe addresses.
#include "platform_games/platform_games.hpp"

#include "core/util.hpp"

namespace orv::platform_games {

namespace {

// Works on names as code points and not as bytes, so that one Chinese character counts as one. The
// decoder feeds the matching key, the character count and the edit distance; the matching key
// folds and filters each code point, then encodes the rest back to UTF-8. The same-name key works
// on bytes directly, and the address check borrows it to compare the scheme in any case.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t n;
        // The high bits of the lead byte give the length: 0xE8 >> 4 is 14, so the character takes
        // three bytes.
        if (c < 0x80)
            cp = c, n = 1;
        else if ((c >> 5) == 6)
            cp = c & 0x1F, n = 2;
        else if ((c >> 4) == 14)
            cp = c & 0x0F, n = 3;
        else
            cp = c & 0x07, n = 4;
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800)
        out += static_cast<char>(0xC0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3F));
    else if (cp < 0x10000)
        out += static_cast<char>(0xE0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            out += static_cast<char>(0x80 | (cp & 0x3F));
    else
        out += static_cast<char>(0xF0 | (cp >> 18)), out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), out += static_cast<char>(0x80 | (cp & 0x3F));
}

bool is_space_or_punct(char32_t cp) {
    // std::isalnum is undefined for most values beyond unsigned char, so just ASCII reaches it;
    // symbols such as + count as punctuation too.
    if (cp < 0x80) return !(std::isalnum(static_cast<int>(cp)));
    if (cp == 0x3000 || cp == 0x00A0 || cp == 0xFEFF || (cp >= 0x2000 && cp <= 0x206F))
        return true;                                // spaces, general punctuation
    if (cp >= 0x3001 && cp <= 0x303F) return true;  // CJK punctuation
    if (cp >= 0xFE30 && cp <= 0xFE4F) return true;  // CJK compatibility forms
    if (cp >= 0xFF01 && cp <= 0xFF0F) return true;  // full-width punctuation
    if (cp >= 0xFF1A && cp <= 0xFF20) return true;
    if (cp >= 0xFF3B && cp <= 0xFF40) return true;
    if (cp >= 0xFF5B && cp <= 0xFF65) return true;
    if (cp == 0x00B7 || cp == 0x30FB) return true;  // middle dots
    return false;
}

}  // namespace

std::string name_key(std::string_view name) {
    std::string out;
    for (char32_t cp : decode(svc::trim(name))) {
        // Folding must come before the punctuation test and the lower-casing: U+FF21 becomes 0x41,
        // 'A', and then 'a'.
        if (cp >= 0xFF10 && cp <= 0xFF19) cp -= 0xFEE0;                                      // full-width digits
        if ((cp >= 0xFF21 && cp <= 0xFF3A) || (cp >= 0xFF41 && cp <= 0xFF5A)) cp -= 0xFEE0;  // full-width letters
        if (is_space_or_punct(cp)) continue;
        if (cp >= 'A' && cp <= 'Z') cp += 32;
        encode(cp, out);
    }
    return out;
}

std::string same_name_key(std::string_view name) {
    std::string out(svc::trim(name));
    // Bytes of multi-byte characters fall outside A to Z and pass unchanged; inner spaces and
    // punctuation stay, unlike in name_key.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::size_t char_count(std::string_view s) { return decode(s).size(); }

std::size_t edit_distance(std::string_view a, std::string_view b) {
    auto x = decode(a), y = decode(b);
    std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
        // The finished row is now in prev, where the result is read; with an empty a the loop
        // never runs and the answer is the length of b.
        std::swap(prev, cur);
    }
    return prev[y.size()];
}

std::string web_address(std::string_view url) {
    std::string u(svc::trim(url));
    std::string lower = same_name_key(u.substr(0, 8));
    if (lower.starts_with("http://") || lower.starts_with("https://")) return u;
    return {};
}

}  // namespace orv::platform_games
