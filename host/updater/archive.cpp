/*
 * Reads ZIP and gzip-compressed tar archives held in memory and hands back entry contents as
 * strings. zip_find_if walks the central directory and unpacks the first entry its callback picks,
 * while targz_files inflates the whole stream and then collects the regular files from the tar.
 * Both decompress through inflate_all, which caps the output size. Malformed input ends in an
 * InstallError raised by damaged(), whereas a ZIP without a match gives nullopt.
 */
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "updater/install.hpp"

namespace orv::updater {
namespace {

// Reads four little-endian bytes without a bounds check, so the caller must have shown that pos +
// 4 lies within s.
std::uint32_t le32(std::string_view s, std::size_t pos) {
    auto b = reinterpret_cast<const unsigned char*>(s.data() + pos);
    // The top byte is widened to unsigned first, because shifting a value of 128 or more by 24
    // would reach the sign bit of int.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
}
std::uint16_t le16(std::string_view s, std::size_t pos) {
    auto b = reinterpret_cast<const unsigned char*>(s.data() + pos);
    return std::uint16_t(b[0] | (b[1] << 8));
}

[[noreturn]] void damaged(const char* what) {
    throw InstallError(std::string("the update archive is damaged: ") + what);
}

// Inflates `in` (raw deflate when window_bits < 0, gzip when > 15).
std::string inflate_all(std::string_view in, int window_bits, std::size_t max_size) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) damaged("cannot start decompression");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    char buffer[64 * 1024];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            damaged("compressed data is invalid");
        }
        out.append(buffer, sizeof buffer - z.avail_out);
        // The limit is tested after each buffer, so out can pass max_size by at most 64 KiB before
        // the call fails.
        if (out.size() > max_size) {
            inflateEnd(&z);
            damaged("content is too large");
        }
        // Input used up with room left in the buffer means the stream stopped before its end
        // marker. A full buffer proves nothing, since zlib may still hold output, so the loop runs
        // again.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            inflateEnd(&z);
            damaged("compressed data is truncated");
        }
    } while (rc != Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

}  // namespace

bool is_zip(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == std::string_view("PK\x03\x04", 4); }
bool is_gzip(std::string_view b) { return b.size() >= 2 && b[0] == '\x1f' && b[1] == '\x8b'; }

std::optional<ArchiveEntry> zip_find_if(std::string_view zip, const std::function<bool(std::string_view)>& pick,
                                        std::size_t max_size) {
    // End of central directory: 22 bytes plus a comment of up to 65535.
    if (zip.size() < 22) damaged("too short");
    std::size_t eocd = std::string_view::npos;
    std::size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
    // Scans backwards from the last place the record fits. For 100 bytes pos starts at 79 and is
    // decremented before use, so 78 is tried first and 0 last.
    for (std::size_t pos = zip.size() - 22 + 1; pos-- > lowest;) {
        if (le32(zip, pos) == 0x06054b50) {
            eocd = pos;
            break;
        }
    }
    if (eocd == std::string_view::npos) damaged("no central directory");
    std::size_t count = le16(zip, eocd + 10);
    std::size_t offset = le32(zip, eocd + 16);
    for (std::size_t i = 0; i < count; ++i) {
        // The signature is read after the length test because le32 checks no bounds itself.
        if (offset + 46 > zip.size() || le32(zip, offset) != 0x02014b50) damaged("bad directory entry");
        std::uint16_t flags = le16(zip, offset + 8);
        std::uint16_t method = le16(zip, offset + 10);
        std::uint32_t crc = le32(zip, offset + 16);
        std::uint32_t csize = le32(zip, offset + 20);
        std::uint32_t usize = le32(zip, offset + 24);
        std::size_t name_len = le16(zip, offset + 28);
        std::size_t extra_len = le16(zip, offset + 30);
        std::size_t comment_len = le16(zip, offset + 32);
        std::size_t local = le32(zip, offset + 42);
        if (offset + 46 + name_len > zip.size()) damaged("bad directory entry");
        std::string name(zip.substr(offset + 46, name_len));
        // Advance before asking pick, so that the continue below already stands on the next
        // directory entry.
        offset += 46 + name_len + extra_len + comment_len;
        if (!pick(name)) continue;

        if (flags & 1) damaged("encrypted entry");
        if (local + 30 > zip.size() || le32(zip, local) != 0x04034b50) damaged("bad local header");
        // The local header has its own name and extra lengths, which may differ from those in the
        // directory, so the data start is computed from these.
        std::size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
        // Comparing csize with the remaining bytes avoids a sum that could wrap.
        if (data > zip.size() || csize > zip.size() - data) damaged("entry exceeds the archive");
        // Rejects a large declared size before unpacking; inflate_all still limits what the data
        // really expands to.
        if (usize > max_size) damaged("content is too large");
        std::string_view raw = zip.substr(data, csize);
        ArchiveEntry entry{name, {}};
        // Method 0 is stored and 8 is deflate. ZIP holds deflate data without a zlib header, hence
        // the negative window size.
        if (method == 0)
            entry.data = std::string(raw);
        else if (method == 8)
            entry.data = inflate_all(raw, -MAX_WBITS, max_size);
        else
            damaged("unsupported compression method");
        if (entry.data.size() != usize) damaged("size mismatch");
        auto sum = crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()), uInt(entry.data.size()));
        if (sum != crc) damaged("checksum mismatch");
        return entry;
    }
    return std::nullopt;
}

std::vector<ArchiveEntry> targz_files(std::string_view bytes, std::size_t max_total) {
    std::string tar = inflate_all(bytes, 16 + MAX_WBITS, max_total);
    std::vector<ArchiveEntry> files;
    std::string long_name;
    std::size_t pos = 0;
    while (pos + 512 <= tar.size()) {
        std::string_view h(tar.data() + pos, 512);
        if (h.find_first_not_of('\0') == std::string_view::npos) break;  // end marker
        // Header checksum: sum of all bytes with the checksum field as spaces.
        unsigned sum = 0;
        // The bytes are summed as unsigned, so names with bytes above 127 add positive values.
        for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        // Parses an octal field: leading blanks and NULs are skipped, and the first one after a
        // digit ends the number. "0000644" followed by NUL gives 420; an all-blank field gives 0.
        auto octal = [&](std::size_t off, std::size_t len) {
            std::uint64_t v = 0;
            bool any = false;
            for (std::size_t i = off; i < off + len; ++i) {
                char c = h[i];
                if (c >= '0' && c <= '7') {
                    v = v * 8 + std::uint64_t(c - '0');
                    any = true;
                } else if (c == ' ' || c == '\0') {
                    if (any) break;
                } else {
                    damaged("bad tar header");
                }
            }
            return v;
        };
        if (octal(148, 8) != sum) damaged("bad tar header checksum");
        std::uint64_t size = octal(124, 12);
        char type = h[156];
        pos += 512;
        // The loop condition guarantees pos <= tar.size() here, so the subtraction cannot wrap.
        if (size > tar.size() - pos) damaged("tar entry exceeds the archive");
        std::string_view content(tar.data() + pos, size);
        // Content is padded to whole 512-byte blocks: a size of 1000 advances by 1024, and 0 by
        // nothing.
        pos += (size + 511) / 512 * 512;

        std::string name;
        // The name is settled before the type is looked at, so a long name belonging to a skipped
        // directory or link is used up and cannot stick to the next file.
        if (!long_name.empty()) {
            name = std::move(long_name);
            long_name.clear();
        } else {
            std::string_view n = h.substr(0, 100);
            n = n.substr(0, n.find('\0'));
            std::string_view prefix = h.substr(345, 155);
            prefix = prefix.substr(0, prefix.find('\0'));
            if (h.substr(257, 5) == "ustar" && !prefix.empty())
                name = std::string(prefix) + "/" + std::string(n);
            else
                name = std::string(n);
        }
        // A GNU long-name entry carries the name of the following entry as its content.
        if (type == 'L') {
            long_name = std::string(content.substr(0, content.find('\0')));
            continue;
        }
        if (type == '0' || type == '\0') files.push_back({name, std::string(content)});
    }
    return files;
}

}  // namespace orv::updater
