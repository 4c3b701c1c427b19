/*
 * Turns headers and bodies into the form in which an exchange is recorded. Password values are
 * replaced by a fixed mask and dropped, while token values and secret headers are replaced by a
 * placeholder and moved to a separate secrets map. record_body stores binary content as Base64 and
 * sends text through mask_text, which chains a JSON pass, a form pass and a number pass, each
 * working on the output of the one before. Callers supply the token names; password names are
 * recognised here by substring.
 */
#include "orv/platforms/masking.hpp"

#include <algorithm>

#include "orv/base64.hpp"
#include "text.hpp"

namespace orv::platforms {

namespace {

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_key(std::string_view key, const std::vector<std::string>& token_fields) {
    return std::any_of(token_fields.begin(), token_fields.end(), [&](auto& t) { return iequals(t, key); });
}

// End of a JSON string starting at s[i] == '"' (index of the closing quote), npos if open.
std::size_t string_end(std::string_view s, std::size_t i) {
    for (std::size_t k = i + 1; k < s.size(); ++k) {
        // Jumps over the escaped character, so the quote in \" does not end the string, while the
        // quote after a double backslash does.
        if (s[k] == '\\')
            ++k;
        else if (s[k] == '"')
            return k;
    }
    return std::string_view::npos;
}

// Values that share a key are joined by a newline, so tokens "a" and "b" under one name become two
// lines. With a null map the value is still masked by the caller but kept nowhere.
void add_secret(std::map<std::string, std::string>* secrets, std::string key, std::string_view value) {
    if (!secrets) return;
    auto& slot = (*secrets)[std::move(key)];
    if (!slot.empty()) slot += '\n';
    slot += value;
}

// "key": value pairs of JSON text.
std::string mask_json_pairs(std::string_view s, const std::vector<std::string>& tokens,
                            std::map<std::string, std::string>* secrets, std::string_view prefix) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        auto end = string_end(s, i);
        if (end == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        auto key = s.substr(i + 1, end - i - 1);
        out.append(s.substr(i, end - i + 1));
        i = end + 1;
        std::size_t k = i;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
        // No colon follows, so this string was a value or an array element. It is already copied,
        // and the main loop goes on behind it.
        if (k >= s.size() || s[k] != ':') continue;
        bool password = is_password_key(key);
        bool token = !password && is_token_key(key, tokens);
        if (!password && !token) continue;
        std::size_t v = k + 1;
        while (v < s.size() && (s[v] == ' ' || s[v] == '\t' || s[v] == '\n' || s[v] == '\r')) ++v;
        // A nested object or array is left to the main loop, which then looks at the keys inside
        // it.
        if (v >= s.size() || s[v] == '{' || s[v] == '[') continue;
        out.append(s.substr(i, v - i));
        std::string_view value;
        if (s[v] == '"') {
            auto ve = string_end(s, v);
            // A value cut off before its closing quote runs to the end of the text, so it is still
            // replaced.
            if (ve == std::string_view::npos) ve = s.size();
            value = s.substr(v + 1, std::min(ve, s.size()) - v - 1);
            i = ve == s.size() ? s.size() : ve + 1;
        } else {
            // A bare number or boolean ends at a delimiter. Its replacement gets quotes, so
            // {"pwd":123} stays well-formed JSON.
            std::size_t ve = v;
            while (ve < s.size() && s[ve] != ',' && s[ve] != '}' && s[ve] != ']' && s[ve] != ' ' && s[ve] != '\n' &&
                   s[ve] != '\r')
                ++ve;
            value = s.substr(v, ve - v);
            i = ve;
            if (value == "null") {
                out.append(value);
                continue;
            }
        }
        if (password) {
            out += '"';
            out += kPasswordMask;
            out += '"';
        } else {
            add_secret(secrets, std::string(prefix) + "body." + std::string(key), value);
            out += '"';
            out += kSecretPlaceholder;
            out += '"';
        }
    }
    return out;
}

// key=value pairs of form or query text.
std::string mask_form_pairs(std::string_view s, const std::vector<std::string>& tokens,
                            std::map<std::string, std::string>* secrets, std::string_view prefix) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // A pair can start at the beginning of the text or right after & or ?, which also covers
        // the query of a URL inside longer text.
        bool at_start = i == 0 || s[i - 1] == '&' || s[i - 1] == '?';
        if (!at_start) {
            out += s[i++];
            continue;
        }
        std::size_t k = i;
        auto keych = [](char c) {
            return alnum(c) || c == '_' || c == '-' || c == '.' || c == '%' || c == '[' || c == ']';
        };
        while (k < s.size() && keych(s[k])) ++k;
        if (k == i || k >= s.size() || s[k] != '=') {
            out += s[i++];
            continue;
        }
        auto key = s.substr(i, k - i);
        bool password = is_password_key(key);
        bool token = !password && is_token_key(key, tokens);
        // The value also stops at a quote, so a URL inside a JSON string does not swallow the
        // closing quote.
        std::size_t ve = k + 1;
        while (ve < s.size() && s[ve] != '&' && s[ve] != '"' && s[ve] != ' ' && s[ve] != '\n' && s[ve] != '#') ++ve;
        out.append(s.substr(i, k + 1 - i));
        auto value = s.substr(k + 1, ve - k - 1);
        if (password && !value.empty())
            out += kPasswordMask;
        else if (token && !value.empty()) {
            add_secret(secrets, std::string(prefix) + "body." + std::string(key), value);
            out += kSecretPlaceholder;
        } else
            out.append(value);
        i = ve;
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c == 0) return false;
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        // For a single byte the limit is size + 1, so the last character passes. A three-byte lead
        // at index 4 of a 6-byte text gives 4 + 2 >= 6 and is refused as cut off.
        if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
        for (int k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

bool binary_type(std::string_view ct) {
    auto t = lower(ct);
    return t.starts_with("multipart/") || t.starts_with("image/") || t.starts_with("audio/") ||
           t.starts_with("video/") || t.starts_with("application/octet-stream") || t.starts_with("application/zip") ||
           t.starts_with("application/vnd.") || t.starts_with("application/pdf");
}

// Longest prefix of at most `cap` bytes that does not split a UTF-8 sequence.
std::size_t utf8_cut(std::string_view s, std::size_t cap) {
    if (s.size() <= cap) return s.size();
    // s[n] is the first byte left out. While it is a continuation byte the cut moves back, so a
    // two-byte character with a cap of 1 gives 0.
    std::size_t n = cap;
    while (n > 0 && (static_cast<unsigned char>(s[n]) >> 6) == 2) --n;
    return n;
}

}  // namespace

// Matches anywhere in the name and in any case, so "userPwd" and "loginPassword" both count.
bool is_password_key(std::string_view key) {
    auto k = lower(key);
    return k.find("password") != std::string::npos || k.find("passwd") != std::string::npos ||
           k.find("pwd") != std::string::npos;
}

// Stars the middle of digit runs that look like a phone or identity number: 13812345678 becomes
// 138****5678 and 11010519491231002X becomes 110105********002X. The length stays the same, and a
// run that touches another letter or digit is left alone.
std::string mask_numbers(std::string_view s) {
    std::string out(s);
    std::size_t i = 0;
    while (i < out.size()) {
        if (!digit(out[i]) || (i > 0 && alnum(out[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < out.size() && digit(out[j])) ++j;
        std::size_t len = j - i;
        std::size_t end = j;
        // Seventeen digits may end in the letter X, which then counts as the eighteenth character.
        if (len == 17 && j < out.size() && (out[j] == 'X' || out[j] == 'x')) end = j + 1, len = 18;
        bool bounded = end >= out.size() || !alnum(out[end]);
        if (bounded && len == 11 && out[i] == '1' && out[i + 1] >= '3' && out[i + 1] <= '9') {
            for (std::size_t k = i + 3; k < i + 7; ++k) out[k] = '*';
        } else if (bounded && len == 18) {
            for (std::size_t k = i + 6; k < i + 14; ++k) out[k] = '*';
        }
        i = end;
    }
    return out;
}

std::string mask_text(std::string_view text, const std::vector<std::string>& token_fields,
                      std::map<std::string, std::string>* secrets, std::string_view prefix) {
    // The number pass comes last so that tokens reach the secrets map with their digits intact.
    auto json = mask_json_pairs(text, token_fields, secrets, prefix);
    auto form = mask_form_pairs(json, token_fields, secrets, prefix);
    return mask_numbers(form);
}

RecordedBody record_body(std::string_view body, std::string_view content_type,
                         const std::vector<std::string>& token_fields, std::map<std::string, std::string>* secrets,
                         std::string_view prefix) {
    RecordedBody r;
    r.size = static_cast<std::int64_t>(body.size());
    if (body.empty()) return r;
    if (binary_type(content_type) || !valid_utf8(body)) {
        r.base64 = true;
        r.truncated = body.size() > kBodyCap;
        r.text = orv::base64_encode(body.substr(0, kBodyCap));
        return r;
    }
    // Masking comes before the cut, because a phone number cut to ten digits would no longer be
    // recognised.
    auto masked = mask_text(body, token_fields, secrets, prefix);
    auto n = utf8_cut(masked, kBodyCap);
    r.truncated = n < masked.size();
    masked.resize(n);
    r.text = std::move(masked);
    return r;
}

// The stored key is the prefix plus the header name in its given case, for example
// "request.Cookie". An empty secret header stays empty, and other headers still go through the
// text masking.
void mask_headers(std::map<std::string, std::string>& headers, std::map<std::string, std::string>& secrets,
                  std::string_view prefix, const std::vector<std::string>& token_headers) {
    for (auto& [name, value] : headers) {
        bool secret =
            iequals(name, "cookie") || iequals(name, "set-cookie") || iequals(name, "authorization") ||
            std::any_of(token_headers.begin(), token_headers.end(), [&](auto& t) { return iequals(t, name); });
        if (secret) {
            if (value.empty()) continue;
            secrets[std::string(prefix) + name] = value;
            value = std::string(kSecretPlaceholder);
        } else {
            value = mask_text(value);
        }
    }
}

}  // namespace orv::platforms
