/*
 * Answers a request URL with a file from a table of Brotli-compressed assets. The URL is reduced
 * to a decoded path, the path is tried against the table under several spellings, and the entry
 * found is decompressed and given a content type. The type comes last because it is judged from
 * the decompressed bytes before the file extension. An unmatched path falls back to the index
 * page, so a missing file normally yields HTML instead of no answer. Nothing is cached here: each
 * served request decompresses its asset again.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace orv::host {

// Binary search, so the entries must be sorted by path in plain byte order; an unsorted table
// would miss paths it contains. The match is exact and case-sensitive, and the returned pointer
// refers to the table's own entry.
const AssetEntry* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    return (it != entries_.end() && it->path == path) ? &*it : nullptr;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Bounds for the second byte only; later bytes take the full 80 to BF range. The narrowed
        // cases below reject overlong forms (E0, F0), surrogates (ED) and code points above
        // U+10FFFF (F4).
        unsigned lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // Stray continuation bytes and the impossible leads C0, C1 and F5 to FF end up here, and
        // each costs one replacement.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j < len && i + j < in.size(); ++j) {
            auto c = static_cast<unsigned char>(in[i + j]);
            unsigned l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (j == len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += kReplacement;  // one replacement for the maximal invalid prefix
            // Skips only the bytes accepted so far, so the offending byte is read again as a new
            // start: E2 82 41 gives one replacement, then "A". j is at least 1, so the loop always
            // advances.
            i += j;
        }
    }
    return out;
}

bool starts_with_bytes(std::string_view data, std::string_view sig, std::size_t offset = 0) {
    // The size test must come first, since substr throws when the offset lies past the end.
    return data.size() >= offset + sig.size() && data.substr(offset, sig.size()) == sig;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The sv literals keep embedded zero bytes, which a plain C string would be cut at. Returns
// nullopt when no signature matches, leaving the choice to the extension.
std::optional<std::string> type_by_signature(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with_bytes(b, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv) && b.size() > 6) return "image/vnd.microsoft.icon";
    if (starts_with_bytes(b, "wOF2"sv) || starts_with_bytes(b, "wOFF"sv)) return "application/font-woff";
    if (starts_with_bytes(b, "\x00\x01\x00\x00\x00"sv)) return "application/font-sfnt";
    if (starts_with_bytes(b, "OTTO"sv)) return "application/font-sfnt";
    if (starts_with_bytes(b, "PK\x03\x04"sv)) return "application/zip";
    if (starts_with_bytes(b, "\x1F\x8B\x08"sv)) return "application/gzip";
    if (starts_with_bytes(b, "%PDF-"sv)) return "application/pdf";
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \x00 escape.
    if (starts_with_bytes(b,
                          "\x00"
                          "asm"sv))
        return "application/wasm";
    if (starts_with_bytes(b, "ftyp"sv, 4) && (starts_with_bytes(b, "isom"sv, 8) || starts_with_bytes(b, "mp4"sv, 8) ||
                                              starts_with_bytes(b, "M4V"sv, 8) || starts_with_bytes(b, "avc1"sv, 8)))
        return "video/mp4";
    return std::nullopt;
}

std::string type_by_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // Only the last path segment is searched, so a dot in a directory name doesn't count. No dot
    // gives a binary type, while an unknown extension gives text/html at the end.
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext = lower(name.substr(dot + 1));
    static const std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"svg", "image/svg+xml"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"ico", "image/vnd.microsoft.icon"},
        {"csv", "text/csv"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"bin", "application/octet-stream"},
        {"txt", "text/plain"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"wasm", "application/wasm"},
        {"xml", "application/xml"},
        {"webmanifest", "application/manifest+json"},
    }};
    for (const auto& [e, type] : kTypes)
        if (e == ext) return std::string(type);
    return "text/html";
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the percent sign; a cut-off or malformed one such
        // as "%4" or "%zz" is kept literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(text[i]);
    }
    // Validated only after all escapes are decoded, because one character may span several of
    // them, as in %C3%A9.
    return utf8_lossy(raw);
}

std::string asset_request_path(std::string_view url) {
    // Query and fragment go first, so that a "://" inside a query isn't mistaken for the scheme
    // separator.
    auto cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        auto path_start = url.find('/', scheme + 3);
        url = path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
    }
    // Drops a single trailing slash, before decoding, so an escaped %2F at the end survives.
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    std::string path = percent_decode_lossy(url);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    return path;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view url) {
    const std::string path = "/" + asset_request_path(url);
    // For "/docs/" the tries are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The
    // result is null only if the table lacks the index page too.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")})
        if (const AssetEntry* entry = table.find(candidate)) return entry;
    return nullptr;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
    // SVG is text and goes straight to its extension. For other files the content wins: PNG bytes
    // under a .jpg name give image/png.
    if (!(path.size() >= 4 && lower(path.substr(path.size() - 4)) == ".svg"))
        if (auto type = type_by_signature(bytes)) return *type;
    return type_by_extension(path);
}

std::string decompress_asset(const AssetEntry& entry) {
    std::string out(entry.size, '\0');
    // Passed in as the buffer's capacity and overwritten with the bytes produced. A longer stream
    // fails in the decoder; a shorter one is caught by the size comparison.
    std::size_t decoded = entry.size;
    auto result = BrotliDecoderDecompress(entry.compressed_size, entry.data, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size)
        throw std::runtime_error("damaged asset " + std::string(entry.path));
    return out;
}

// Returns nullopt when nothing resolves, but lets the exception for a damaged asset through to the
// caller.
std::optional<AssetAnswer> serve_asset(const AssetTable& table, std::string_view url) {
    const AssetEntry* entry = resolve_asset(table, url);
    if (!entry) return std::nullopt;
    AssetAnswer answer;
    answer.path = std::string(entry->path);
    answer.body = decompress_asset(*entry);
    answer.content_type = asset_content_type(answer.path, answer.body);
    return answer;
}

}  // namespace orv::host
