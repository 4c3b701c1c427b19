#pragma once
// The compiled-in interface files and the asset protocol's resolution rules.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::host {

struct AssetEntry {
    std::string_view path;      // "/index.html", "/assets/index-Co4LSfq5.js"
    const unsigned char* data;  // brotli-compressed bytes
    std::size_t compressed_size;
    std::size_t size;  // size of the original file
};

// Read-only table of compressed files, sorted by path.
class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}
    const AssetEntry* find(std::string_view path) const;
    std::size_t size() const { return entries_.size(); }
    std::span<const AssetEntry> entries() const { return entries_; }

private:
    std::span<const AssetEntry> entries_;
};

// The table generated from dist/ at build time (defined by the generated source).
const AssetTable& embedded_assets();

struct AssetAnswer {
    std::string path;  // resolved entry, "/index.html" for unknown paths
    std::string content_type;
    std::string body;  // decompressed
};

// The path a request address asks for, before the lookup ("index.html",
// "assets/app.js"): query and fragment cut, scheme and host removed, one
// trailing slash dropped, percent-decoded, leading slash dropped.
std::string asset_request_path(std::string_view url);

// The table entry that answers `url` (the path, then path.html, then
// path/index.html, then /index.html); nullptr only when the table has no start page.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view url);

// Content type of a file: by its leading bytes unless it is an SVG, then by
// extension, "text/html" for an unknown extension and
// "application/octet-stream" without an extension.
std::string asset_content_type(std::string_view path, std::string_view bytes);

// Decompresses an entry; throws std::runtime_error when the data are damaged.
std::string decompress_asset(const AssetEntry& entry);

// Resolve + decompress + content type; nullopt only without a start page.
std::optional<AssetAnswer> serve_asset(const AssetTable& table, std::string_view url);

// Percent-decoding; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace orv::host
