// .xlsx reading: the package is opened from memory through minizip's I/O table, each part is
// inflated in 64 KiB chunks and fed to expat as it comes. Element and attribute names are
// matched by local name, so transitional and strict files read alike.
#include <expat.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <unordered_map>

#include "orv/sheets.hpp"

namespace orv::sheets {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// ---- package in memory ---------------------------------------------------------------

struct MemFile {
    const char* data;
    std::size_t size;
    // Kept at or below size by mem_read and mem_seek. mem_read relies on that, because the
    // unsigned size - pos would wrap otherwise.
    std::size_t pos = 0;
};

// minizip hands back fns.opaque, so the stream is the package's own MemFile and the name is
// ignored. Nothing is allocated, which leaves mem_close nothing to release.
voidpf ZCALLBACK mem_open(voidpf opaque, const void*, int mode) {
    if (mode & ZLIB_FILEFUNC_MODE_WRITE) return nullptr;
    return opaque;
}
uLong ZCALLBACK mem_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* f = static_cast<MemFile*>(stream);
    // A request past the end is cut short: with size 100 and pos 90, a read of 30 copies and
    // returns 10.
    std::size_t n = std::min<std::size_t>(size, f->size - f->pos);
    std::memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    return static_cast<uLong>(n);
}
uLong ZCALLBACK mem_write(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK mem_tell(voidpf, voidpf stream) { return static_cast<MemFile*>(stream)->pos; }
long ZCALLBACK mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* f = static_cast<MemFile*>(stream);
    std::uint64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
        case ZLIB_FILEFUNC_SEEK_CUR: base = f->pos; break;
        case ZLIB_FILEFUNC_SEEK_END: base = f->size; break;
        default: return -1;
    }
    // offset is tested alone first so that base + offset cannot wrap. With size 100 and pos 90,
    // SEEK_CUR by 10 lands on 100 and is allowed; by 11 it returns -1 and leaves pos as it was.
    if (offset > f->size || base + offset > f->size) return -1;
    f->pos = static_cast<std::size_t>(base + offset);
    return 0;
}
int ZCALLBACK mem_close(voidpf, voidpf) { return 0; }
int ZCALLBACK mem_error(voidpf, voidpf) { return 0; }

[[noreturn]] void unreadable(const std::string& why) { throw Error(ErrorKind::unreadable, why); }

// ---- streaming XML -------------------------------------------------------------------

std::string_view local(const XML_Char* name) {
    std::string_view s(name);
    // The parser joins namespace URI and local name with \x01, a character XML 1.0 does not allow
    // in a document, so the last one is the boundary. A name without a namespace has none and is
    // returned whole.
    auto p = s.rfind('\x01');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

// atts is expat's null-terminated list of alternating names and values, hence the step of two. The
// first match wins, so asking for "id" finds r:id but not sheetId. The result points into expat's
// memory and is valid only during the callback, so handlers copy what they keep.
const char* attr(const XML_Char** atts, std::string_view name) {
    for (int i = 0; atts[i]; i += 2)
        if (local(atts[i]) == name) return atts[i + 1];
    return nullptr;
}

// Base for a part's handler: collects character data when asked to.
struct Handler {
    virtual ~Handler() = default;
    virtual void start(std::string_view name, const XML_Char** atts) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void chars(const char*, int) {}
    XML_Parser parser = nullptr;
    bool stopped = false;          // the handler asked to stop (cap or caller)
    std::unique_ptr<Error> error;  // why it stopped, when it was a refusal
    std::exception_ptr thrown;     // an exception of the caller's row function
    // Only the first refusal is kept. Package::parse throws it once the parser has returned, so
    // nothing is thrown from inside the callback.
    void fail(ErrorKind kind, const std::string& what) {
        if (!error) error = std::make_unique<Error>(kind, what);
        stop();
    }
    void stop() {
        if (!stopped) {
            stopped = true;
            // XML_FALSE makes the stop final rather than resumable. XML_Parse then reports an
            // error status, so parse() must look at stopped before it takes that status for bad
            // XML.
            XML_StopParser(parser, XML_FALSE);
        }
    }
};

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* h = static_cast<Handler*>(ud);
    // expat may still deliver a few callbacks after XML_StopParser; the test keeps a stopped
    // handler from seeing them.
    if (!h->stopped) h->start(local(name), atts);
}
void XMLCALL on_end(void* ud, const XML_Char* name) {
    auto* h = static_cast<Handler*>(ud);
    if (h->stopped) return;
    // The caller's row function runs inside SheetPart::end, so its exceptions surface here. They
    // are parked in thrown and rethrown by Package::parse.
    try {
        h->end(local(name));
    } catch (...) {  // never unwind through the parser
        h->thrown = std::current_exception();
        h->stop();
    }
}
void XMLCALL on_chars(void* ud, const XML_Char* s, int len) {
    auto* h = static_cast<Handler*>(ud);
    if (!h->stopped) h->chars(s, len);
}
// Fires where the declaration starts, ahead of the root element, so no entity reference in the
// content has been expanded yet.
void XMLCALL on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Handler*>(ud)->fail(ErrorKind::refused, "文件内容无法读取：含有 DOCTYPE 声明");
}
void XMLCALL on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    static_cast<Handler*>(ud)->fail(ErrorKind::refused, "文件内容无法读取：含有实体声明");
}

struct ParserGuard {
    XML_Parser p;
    ~ParserGuard() { XML_ParserFree(p); }
};

// Text accumulation with the cell-length cap applied while it grows.
struct TextBuf {
    std::string s;
    bool on = false;
};

std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the result is in
    // code points: 富 is three bytes and counts as one.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

class Package {
public:
    // bytes is not copied: mem_ points into it, so the buffer must outlive the package. minizip in
    // turn holds the address of mem_, so a Package has to stay where it was built.
    Package(std::string_view bytes, const Limits& limits) : limits_(limits) {
        mem_ = MemFile{bytes.data(), bytes.size()};
        zlib_filefunc64_def fns{};
        fns.zopen64_file = mem_open;
        fns.zread_file = mem_read;
        fns.zwrite_file = mem_write;
        fns.ztell64_file = mem_tell;
        fns.zseek64_file = mem_seek;
        fns.zclose_file = mem_close;
        fns.zerror_file = mem_error;
        fns.opaque = &mem_;
        zip_ = unzOpen2_64("memory", &fns);
        if (!zip_) unreadable("文件内容无法读取，请确认是 Excel 文件");
        unz_global_info64 info{};
        if (unzGetGlobalInfo64(zip_, &info) != UNZ_OK) unreadable("文件内容无法读取，请确认是 Excel 文件");
        // The count comes from the zip directory, so this refusal happens before any part is
        // inflated.
        if (info.number_entry > limits_.max_parts) throw Error(ErrorKind::too_large, "文件内容过大或已损坏：部件过多");
    }
    ~Package() {
        if (zip_) unzClose(zip_);
    }

    bool has(const std::string& name) { return unzLocateFile(zip_, name.c_str(), 2) == UNZ_OK; }

    // Inflates a part into the handler. Returns false when the part does not exist.
    bool parse(const std::string& name, Handler& h) {
        // The 2 asks minizip for a case-insensitive match, as package part names compare without
        // case.
        if (unzLocateFile(zip_, name.c_str(), 2) != UNZ_OK) return false;
        unz_file_info64 fi{};
        if (unzGetCurrentFileInfo64(zip_, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            unreadable("文件内容无法读取，请确认是 Excel 文件");
        // Bit 0 of the zip flags marks a single encrypted entry. A workbook encrypted as a whole
        // is not a zip at all and is recognised in open_xlsx.
        if (fi.flag & 1) throw Error(ErrorKind::encrypted, "文件已加密，请取消密码后再导入");
        if (unzOpenCurrentFile(zip_) != UNZ_OK) unreadable("文件内容无法读取，请确认是 Excel 文件");
        XML_Parser p = XML_ParserCreateNS(nullptr, '\x01');
        if (!p) throw std::bad_alloc();
        ParserGuard guard{p};
        h.parser = p;
        XML_SetUserData(p, &h);
        XML_SetElementHandler(p, on_start, on_end);
        XML_SetCharacterDataHandler(p, on_chars);
        XML_SetStartDoctypeDeclHandler(p, on_doctype);
        XML_SetEntityDeclHandler(p, on_entity);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        std::size_t part_bytes = 0;
        std::unique_ptr<char[]> buf(new char[kChunk]);
        bool ok = true;
        for (;;) {
            int n = unzReadCurrentFile(zip_, buf.get(), kChunk);
            if (n < 0) {
                unzCloseCurrentFile(zip_);
                unreadable("文件内容无法读取，请确认是 Excel 文件");
            }
            part_bytes += static_cast<std::size_t>(n);
            // total_ is not reset between parts: it adds up over every parse() of this package, so
            // reading a sheet twice counts its bytes twice.
            total_ += static_cast<std::size_t>(n);
            // Counts bytes really inflated, not the size the zip header declares, and does so
            // before the chunk reaches expat. A cap is therefore overshot by one chunk at most.
            if (part_bytes > limits_.max_part_bytes || total_ > limits_.max_total_bytes) {
                unzCloseCurrentFile(zip_);
                throw Error(ErrorKind::too_large, "文件内容过大或已损坏");
            }
            // The read that returns 0 is passed on too, with the final flag set. That last call is
            // what makes expat report a document that ends with elements still open.
            if (XML_Parse(p, buf.get(), n, n == 0) == XML_STATUS_ERROR) {
                ok = false;
                break;
            }
            if (h.stopped || n == 0) break;
        }
        int closed = unzCloseCurrentFile(zip_);
        // The order matters. A stop also leaves ok false, so the reasons for stopping come first:
        // the caller's exception, then a refusal, then a plain early stop, which counts as
        // success. Only an unstopped parse is judged on its XML and checksum, since minizip can
        // report a CRC error only after the whole entry was read.
        if (h.thrown) std::rethrow_exception(h.thrown);
        if (h.error) throw *h.error;
        if (h.stopped) return true;  // the caller had enough
        if (!ok) unreadable("文件内容无法读取，请确认是 Excel 文件");
        if (closed == UNZ_CRCERROR) unreadable("文件内容无法读取，请确认是 Excel 文件");
        return true;
    }

private:
    Limits limits_;
    MemFile mem_{nullptr, 0};
    unzFile zip_ = nullptr;
    std::size_t total_ = 0;
};

// ---- package parts -------------------------------------------------------------------

std::string resolve(const std::string& base_dir, std::string target) {
    // Zip entry names have no leading slash, so "/xl/sharedStrings.xml" becomes
    // "xl/sharedStrings.xml" whatever base_dir is.
    if (!target.empty() && target[0] == '/') return target.substr(1);
    std::string path = base_dir;
    // base_dir is empty or ends in a slash, and each "../" removes its last directory: from
    // "xl/sub/", "../a.xml" gives "xl/a.xml". At the root, path simply stays empty.
    while (target.rfind("../", 0) == 0) {
        target.erase(0, 3);
        if (!path.empty()) path.pop_back();
        auto p = path.rfind('/');
        path = p == std::string::npos ? "" : path.substr(0, p + 1);
    }
    return path + target;
}

struct ContentTypes : Handler {
    std::string workbook;
    void start(std::string_view name, const XML_Char** atts) override {
        if (name != "Override") return;
        const char* part = attr(atts, "PartName");
        const char* type = attr(atts, "ContentType");
        // The first matching Override wins. If none matches, workbook stays empty and XlsxWorkbook
        // falls back to the usual path.
        if (!part || !type || !workbook.empty()) return;
        std::string_view t(type);
        if (t.find("spreadsheetml.sheet.main") != std::string_view::npos ||
            t.find("spreadsheetml.template.main") != std::string_view::npos ||
            t.find("ms-excel.sheet.macroEnabled.main") != std::string_view::npos)
            workbook = part[0] == '/' ? part + 1 : part;
    }
    void end(std::string_view) override {}
};

struct WorkbookPart : Handler {
    struct Entry {
        std::string name, rel;
    };
    std::vector<Entry> sheets;
    bool date1904 = false;
    void start(std::string_view name, const XML_Char** atts) override {
        if (name == "sheet") {
            const char* n = attr(atts, "name");
            const char* id = attr(atts, "id");
            // rel is only a key into Rels::targets; the sheet's path is not stored in this part.
            if (n && id) sheets.push_back({n, id});
        } else if (name == "workbookPr") {
            const char* d = attr(atts, "date1904");
            date1904 = d && (std::string_view(d) == "1" || std::string_view(d) == "true");
        }
    }
    void end(std::string_view) override {}
};

struct Rels : Handler {
    std::unordered_map<std::string, std::string> targets;  // id -> target
    std::string shared, styles;
    void start(std::string_view name, const XML_Char** atts) override {
        if (name != "Relationship") return;
        const char* id = attr(atts, "Id");
        const char* target = attr(atts, "Target");
        const char* type = attr(atts, "Type");
        if (!id || !target || !type) return;
        targets[id] = target;
        std::string_view t(type);
        // Strict and transitional files use different relationship URIs with the same last
        // segment, so only the ending is compared.
        auto ends = [&](std::string_view s) { return t.size() >= s.size() && t.substr(t.size() - s.size()) == s; };
        if (ends("/sharedStrings")) shared = target;
        if (ends("/styles")) styles = target;
    }
    void end(std::string_view) override {}
};

struct SharedStrings : Handler {
    std::vector<std::string> items;
    std::size_t max_chars;
    std::string cur;
    int in_si = 0, in_t = 0, in_rph = 0;
    explicit SharedStrings(std::size_t cap) : max_chars(cap) {}
    void start(std::string_view name, const XML_Char**) override {
        if (name == "si") {
            in_si = 1;
            cur.clear();
        } else if (name == "rPh") {
            ++in_rph;
        } else if (name == "t" && in_si) {
            ++in_t;
        }
    }
    void end(std::string_view name) override {
        if (name == "si") {
            in_si = 0;
            if (utf8_chars(cur) > max_chars) return fail(ErrorKind::too_large, "文件内容过大或已损坏：单元格内容过长");
            // An empty string is stored too, because cells refer to items by position and a
            // skipped one would shift all later indexes.
            items.push_back(std::move(cur));
            cur.clear();
        } else if (name == "rPh") {
            --in_rph;
        } else if (name == "t" && in_t) {
            --in_t;
        }
    }
    void chars(const char* s, int n) override {
        // Rich text spreads one string over several runs, whose t texts are appended in turn. The
        // phonetic guide in rPh has t elements as well and must stay out.
        if (!in_si || !in_t || in_rph) return;
        cur.append(s, n);
        // A code point takes at most 4 bytes in UTF-8, so a longer buffer is surely over the cap
        // and need not grow further. The exact count waits for the closing si: with a cap of 5,
        // "abcdef" passes here (6 <= 20) and fails there.
        if (cur.size() > max_chars * 4) fail(ErrorKind::too_large, "文件内容过大或已损坏：单元格内容过长");
    }
};

// These ids are predefined by the format and need no numFmt element. Styles asks here only when
// the file itself defines no format with that id.
bool builtin_date_format(int id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Looks for a date or time letter in the first section of a number format. "yyyy/m/d h:mm" is a
// date at its first y; "0.00" has no such letter and runs to the end.
bool code_is_date(std::string_view code) {
    bool quoted = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        // Quoted text and the character after \, _ or * are literals or padding, so their letters
        // must not count: 0"days" is a number format.
        if (c == '"')
            quoted = true;
        else if (c == '\\' || c == '_' || c == '*')
            ++i;
        else if (c == '[') {
            auto close = code.find(']', i);
            if (close == std::string_view::npos) return false;
            std::string_view inside = code.substr(i + 1, close - i - 1);
            // elapsed-time brackets ([h], [mm], [ss]) are times; colours and locales are not
            if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' ||
                                    inside[0] == 's' || inside[0] == 'S'))
                return true;
            i = close;
        } else if (c == ';') {
            return false;  // only the first section decides
        } else {
            char l = static_cast<char>(c | 0x20);
            if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
        }
    }
    return false;
}

struct Styles : Handler {
    std::map<int, bool> custom;  // numFmtId -> is date
    std::vector<bool> xf_date;
    int in_xfs = 0;
    void start(std::string_view name, const XML_Char** atts) override {
        if (name == "numFmt") {
            const char* id = attr(atts, "numFmtId");
            const char* code = attr(atts, "formatCode");
            if (id && code) custom[std::atoi(id)] = code_is_date(code);
        } else if (name == "cellXfs") {
            // cellStyleXfs contains xf elements as well. Counting those would shift xf_date, which
            // is indexed by a cell's s attribute.
            in_xfs = 1;
        } else if (name == "xf" && in_xfs) {
            const char* id = attr(atts, "numFmtId");
            int n = id ? std::atoi(id) : 0;
            // Relies on numFmts coming before cellXfs, the order the format prescribes, so custom
            // is already filled.
            auto it = custom.find(n);
            xf_date.push_back(it != custom.end() ? it->second : builtin_date_format(n));
        }
    }
    void end(std::string_view name) override {
        if (name == "cellXfs") in_xfs = 0;
    }
};

// "B12" -> column 1 (0-based) and row 12; false when malformed.
bool parse_ref(std::string_view ref, std::uint32_t& col, std::uint32_t& row) {
    std::size_t i = 0;
    std::uint64_t c = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        // Base 26 with digits 1 to 26 and no zero: AA gives 1 * 26 + 1 = 27, so the 0-based column
        // is 26. The bounds on c and r stop long input before it can overflow; the real column cap
        // is applied by SheetPart.
        c = c * 26 + static_cast<unsigned>((ref[i] | 0x20) - 'a' + 1);
        if (c > 20000) return false;
        ++i;
    }
    // Both letters and digits are required. At least one letter also means c >= 1, so c - 1 below
    // cannot wrap.
    if (i == 0 || i == ref.size()) return false;
    std::uint64_t r = 0;
    for (; i < ref.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
        r = r * 10 + static_cast<unsigned>(ref[i] - '0');
        if (r > 10000000) return false;
    }
    if (r == 0) return false;
    col = static_cast<std::uint32_t>(c - 1);
    row = static_cast<std::uint32_t>(r);
    return true;
}

bool parse_number(const std::string& s, double& out) {
    // strtod would stop at once on the terminator of an empty string and pass the test below, so
    // that case is ruled out first. Otherwise the whole string must be consumed: "12x" fails.
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end && *end == 0;
}

struct SheetPart : Handler {
    const Limits& limits;
    const std::vector<std::string>& shared;
    const std::vector<bool>& xf_date;
    bool date1904;
    // Belongs to the workbook, so max_rows limits the rows of all read_sheet calls together.
    std::size_t& rows_seen;
    const RowFn& fn;

    // One Row serves the whole sheet and is cleared at each row element, so a row function that
    // wants to keep a row has to copy it.
    Row row;
    std::uint32_t next_line = 1;
    bool in_data = false, in_row = false, in_cell = false, in_v = false, in_is = false;
    int in_t = 0, in_rph = 0;
    std::uint32_t next_col = 0;
    std::string type;
    int style = -1;
    std::string value, inline_text;
    bool has_v = false;

    SheetPart(const Limits& l, const std::vector<std::string>& s, const std::vector<bool>& x, bool d1904,
              std::size_t& seen, const RowFn& f)
        : limits(l), shared(s), xf_date(x), date1904(d1904), rows_seen(seen), fn(f) {}

    void bad(const char* what) { fail(ErrorKind::unreadable, std::string("文件内容无法读取：") + what); }

    void start(std::string_view name, const XML_Char** atts) override {
        if (name == "sheetData") {
            in_data = true;
        } else if (!in_data) {
            return;
        } else if (name == "row") {
            in_row = true;
            row.cells.clear();
            const char* r = attr(atts, "r");
            if (r) {
                long v = std::atol(r);
                if (v <= 0 || v > 1048576) return bad("行号无效");
                row.line = static_cast<std::uint32_t>(v);
            } else {
                row.line = next_line;
            }
            next_line = row.line + 1;
            next_col = 0;
        } else if (name == "c" && in_row) {
            in_cell = true;
            has_v = false;
            value.clear();
            inline_text.clear();
            const char* r = attr(atts, "r");
            std::uint32_t col = next_col, line = row.line;
            // Without a reference the cell takes the column after the previous one. The
            // reference's row number only has to be well formed; the cell is filed under its row
            // element's line.
            if (r && !parse_ref(r, col, line)) return bad("单元格位置无效");
            if (col >= limits.max_columns) return fail(ErrorKind::too_large, "文件内容过大或已损坏：列数超过上限");
            next_col = col + 1;
            const char* t = attr(atts, "t");
            type = t ? t : "n";
            const char* s = attr(atts, "s");
            style = s ? std::atoi(s) : -1;
            cur_col = col;
        } else if (in_cell && name == "v") {
            in_v = true;
            // Tells a missing v from an empty one: a number cell without v is dropped as blank,
            // while an empty v is refused as an invalid number.
            has_v = true;
        } else if (in_cell && name == "is") {
            in_is = true;
        } else if (in_is && name == "rPh") {
            ++in_rph;
        } else if (in_is && name == "t") {
            ++in_t;
        }
    }

    std::uint32_t cur_col = 0;

    void end(std::string_view name) override {
        if (name == "sheetData") {
            in_data = false;
        } else if (!in_data) {
            return;
        } else if (name == "v") {
            in_v = false;
        } else if (name == "is") {
            in_is = false;
        } else if (name == "rPh" && in_is) {
            --in_rph;
        } else if (name == "t" && in_is) {
            --in_t;
        } else if (name == "c" && in_cell) {
            in_cell = false;
            finish_cell();
        } else if (name == "row" && in_row) {
            in_row = false;
            // Rows left without a usable cell, such as those holding only styled blanks or error
            // values, are neither reported nor counted.
            if (row.cells.empty()) return;
            std::sort(row.cells.begin(), row.cells.end(),
                      [](const Cell& a, const Cell& b) { return a.column < b.column; });
            // Counted before the call: with max_rows 2, the first two rows have already been
            // handed over when the third is refused.
            if (++rows_seen > limits.max_rows)
                return fail(ErrorKind::too_many_rows, "文件行数超过上限（" + std::to_string(limits.max_rows) + " 行）");
            if (!fn(row)) stop();
        }
    }

    void finish_cell() {
        if (stopped) return;
        Cell c;
        c.column = cur_col;
        if (type == "s") {
            if (!has_v) return;
            double idx;
            if (!parse_number(value, idx) || idx < 0 || idx >= static_cast<double>(shared.size()))
                return bad("共享字符串索引无效");
            c.type = CellType::text;
            c.text = shared[static_cast<std::size_t>(idx)];
        } else if (type == "inlineStr") {
            c.type = CellType::text;
            c.text = std::move(inline_text);
        } else if (type == "str") {
            if (!has_v) return;
            c.type = CellType::text;
            c.text = std::move(value);
        } else if (type == "b") {
            if (!has_v) return;
            c.type = CellType::boolean;
            c.number = (value == "1" || value == "true") ? 1 : 0;
        } else if (type == "e") {
            return;  // error values read as empty
        } else if (type == "d") {
            if (!has_v) return;
            c.type = CellType::date;
            c.text = value;
            // Text that does not parse as a date is kept as text instead of refusing the file. A
            // parsed one needs no 1904 shift, because it was written as a calendar date.
            if (!parse_date_text(value, c.number)) {
                c.type = CellType::text;
            }
        } else {
            if (!has_v) return;
            if (!parse_number(value, c.number)) return bad("数值无效");
            c.type = CellType::number;
            // A date is stored as a plain number and only its style tells the difference. A
            // missing s gives -1; that, or an index past the list, leaves the cell a number.
            if (style >= 0 && static_cast<std::size_t>(style) < xf_date.size() && xf_date[style]) {
                c.type = CellType::date;
                // Brings 1904 serials to the 1900 count, which is 1462 days ahead: 44911 becomes
                // 46373.
                if (date1904) c.number += 1462;
            }
        }
        if (c.type == CellType::text && c.text.empty()) return;
        if (utf8_chars(c.text) > limits.max_cell_chars)
            return fail(ErrorKind::too_large, "文件内容过大或已损坏：单元格内容过长");
        row.cells.push_back(std::move(c));
    }

    void chars(const char* s, int n) override {
        if (!in_cell) return;
        std::string* into = nullptr;
        // Formula text in f lies inside the cell but in neither v nor is, so it is dropped and
        // only the stored result is read.
        if (in_v)
            into = &value;
        else if (in_is && in_t && !in_rph)
            into = &inline_text;
        if (!into) return;
        into->append(s, n);
        if (into->size() > limits.max_cell_chars * 4)
            fail(ErrorKind::too_large, "文件内容过大或已损坏：单元格内容过长");
    }
};

class XlsxWorkbook : public Workbook {
public:
    // Each part names the next: content types give the workbook, the workbook gives sheet names
    // and ids, and its relationships turn those ids into paths. Strings and styles are loaded here
    // so that read_sheet can resolve cells while streaming.
    XlsxWorkbook(std::string_view bytes, const Limits& limits) : limits_(limits), pkg_(bytes, limits) {
        ContentTypes ct;
        if (!pkg_.parse("[Content_Types].xml", ct)) unreadable("文件内容无法读取，请确认是 Excel 文件");
        std::string wb_path = ct.workbook.empty() ? "xl/workbook.xml" : ct.workbook;
        WorkbookPart wb;
        if (!pkg_.parse(wb_path, wb)) unreadable("文件内容无法读取，请确认是 Excel 文件");
        date1904_ = wb.date1904;
        auto slash = wb_path.rfind('/');
        std::string dir = slash == std::string::npos ? "" : wb_path.substr(0, slash + 1);
        // "xl/workbook.xml" gives dir "xl/" and "xl/_rels/workbook.xml.rels". Without a slash,
        // npos must not enter the arithmetic, so the name starts at 0.
        std::string rels_path = dir + "_rels/" + wb_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";
        Rels rels;
        if (!pkg_.parse(rels_path, rels)) unreadable("文件内容无法读取，请确认是 Excel 文件");
        for (auto& s : wb.sheets) {
            auto it = rels.targets.find(s.rel);
            // A sheet without a relationship is left out of both lists, so one index fits names_
            // and paths_ alike.
            if (it == rels.targets.end()) continue;
            names_.push_back(s.name);
            paths_.push_back(resolve(dir, it->second));
        }
        if (!rels.shared.empty()) {
            SharedStrings ss(limits_.max_cell_chars);
            // The result is ignored, so a missing strings part does not stop the workbook from
            // opening. A cell that refers to string 0 is then refused when its sheet is read.
            pkg_.parse(resolve(dir, rels.shared), ss);
            shared_ = std::move(ss.items);
        }
        if (!rels.styles.empty()) {
            Styles st;
            pkg_.parse(resolve(dir, rels.styles), st);
            xf_date_ = std::move(st.xf_date);
        }
    }

    void read_sheet(std::size_t index, const RowFn& fn) override {
        if (index >= paths_.size()) throw std::out_of_range("sheet index");
        // A new part per call restarts the line and column counters; only rows_seen_ carries over.
        SheetPart part(limits_, shared_, xf_date_, date1904_, rows_seen_, fn);
        if (!pkg_.parse(paths_[index], part)) unreadable("文件内容无法读取：缺少工作表");
    }

private:
    Limits limits_;
    Package pkg_;
    std::vector<std::string> paths_;
    std::vector<std::string> shared_;
    std::vector<bool> xf_date_;
    std::size_t rows_seen_ = 0;
};

}  // namespace

std::unique_ptr<Workbook> open_xlsx(std::string_view bytes, const Limits& limits) {
    // Has to come before the xlsx check, which would report an encrypted workbook as merely
    // unreadable.
    if (detect(bytes) == FileKind::xls) {
        // An encrypted package is a compound document holding the encrypted stream.
        static const char16_t kName[] = u"EncryptedPackage";
        // Names inside a compound file are UTF-16, so the literal's raw bytes are searched for.
        // The - 2 drops its terminating zero: 16 letters give 32 bytes.
        std::string needle(reinterpret_cast<const char*>(kName), sizeof(kName) - 2);
        if (bytes.find(needle) != std::string_view::npos)
            throw Error(ErrorKind::encrypted, "文件已加密，请取消密码后再导入");
    }
    if (detect(bytes) != FileKind::xlsx) unreadable("文件内容无法读取，请确认是 Excel 文件");
    return std::make_unique<XlsxWorkbook>(bytes, limits);
}

}  // namespace orv::sheets
