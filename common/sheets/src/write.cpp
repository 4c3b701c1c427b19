// .xlsx writing in constant-memory mode. The writing library only writes to a file name, so
// the workbook goes into an anonymous in-memory file named through its descriptor path and is
// read back from there.
#include <sys/mman.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <deque>

#include "orv/sheets.hpp"

namespace orv::sheets {

// Wraps a libxlsxwriter workbook so that callers see opaque formats and sheets, and turns the
// library's error codes into exceptions. A Writer opens the workbook on a memory file, hands out
// formats and sheets that point into it, and finish closes the workbook before reading the bytes
// back. Formats and sheets belong to their writer and must not be used after finish. The Sheet
// methods are thin calls on the library's worksheet.
struct Format {
    lxw_format* f;
};

// Formats and sheets are kept in deques because callers hold pointers and references to the
// elements, and a deque does not move them when it grows at the end.
struct Writer::State {
    int fd = -1;
    std::string path;
    std::string tmpdir;
    lxw_workbook* wb = nullptr;
    std::deque<Sheet> sheets;
    std::deque<Format> formats;
    std::vector<std::string> names;
};

namespace {
[[noreturn]] void failed(const std::string& what) { throw Error(ErrorKind::write_failed, what); }

// Puts the caller's message before the library's own error text, so a failed write stops the
// export instead of leaving a gap in the sheet.
void check(lxw_error e, const char* what) {
    if (e != LXW_NO_ERROR) failed(std::string(what) + "：" + lxw_strerror(e));
}

lxw_worksheet* ws(void* p) { return static_cast<lxw_worksheet*>(p); }
// A null format is passed on as null, which the library takes as its default format.
lxw_format* fmt_of(Format* f) { return f ? f->f : nullptr; }
}  // namespace

Writer::Writer(const std::string& tmpdir) : state_(std::make_unique<State>()) {
    state_->fd = memfd_create("orv-workbook", MFD_CLOEXEC);
    if (state_->fd < 0) failed("无法创建工作簿：内存文件不可用");
    // Opening this path reaches the same memory file, but only from this process and while the
    // descriptor is open.
    state_->path = "/proc/self/fd/" + std::to_string(state_->fd);
    state_->tmpdir = tmpdir;
    lxw_workbook_options opts{};
    // A finished row goes to a temporary file once a later row is begun, so it can no longer be
    // changed.
    opts.constant_memory = LXW_TRUE;
    opts.tmpdir = state_->tmpdir.empty() ? nullptr : state_->tmpdir.data();
    opts.use_zip64 = LXW_TRUE;
    state_->wb = workbook_new_opt(state_->path.c_str(), &opts);
    // The destructor does not run for a constructor that throws, so the descriptor is closed by
    // hand on this path.
    if (!state_->wb) {
        ::close(state_->fd);
        failed("无法创建工作簿");
    }
}

// After a successful finish both members are cleared and nothing is left to do. If finish failed
// after closing the workbook, just the descriptor remains to be closed.
Writer::~Writer() {
    if (state_->wb) {
        // Never finished: close it so its temporary files go, then drop the bytes.
        workbook_close(state_->wb);
    }
    if (state_->fd >= 0) ::close(state_->fd);
}

Format* Writer::format(const FormatSpec& spec) {
    lxw_format* f = workbook_add_format(state_->wb);
    if (!f) failed("无法创建格式");
    if (!spec.num_format.empty()) format_set_num_format(f, spec.num_format.c_str());
    if (spec.bold) format_set_bold(f);
    if (spec.center) {
        // Horizontal and vertical alignment are separate properties, so the second call adds to
        // the first.
        format_set_align(f, LXW_ALIGN_CENTER);
        format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    }
    if (spec.wrap) format_set_text_wrap(f);
    // Since 0 means no fill, pure black cannot be requested as a background. The colour needs a
    // pattern to show, hence the solid one.
    if (spec.fill) {
        format_set_pattern(f, LXW_PATTERN_SOLID);
        format_set_bg_color(f, static_cast<lxw_color_t>(spec.fill));
    }
    state_->formats.push_back(Format{f});
    return &state_->formats.back();
}

Sheet& Writer::add_sheet(const std::string& name) {
    lxw_worksheet* w = workbook_add_worksheet(state_->wb, name.c_str());
    if (!w) failed("工作表名称无效：" + name);
    state_->sheets.push_back(Sheet(w));
    return state_->sheets.back();
}

std::string Writer::finish() {
    // The library assembles the package while closing, so the memory file has its full content
    // only after this call.
    lxw_error e = workbook_close(state_->wb);
    // Cleared before the check, because the workbook is freed even when closing fails and the
    // destructor must not close it again.
    state_->wb = nullptr;
    check(e, "无法写入工作簿");
    off_t size = ::lseek(state_->fd, 0, SEEK_END);
    if (size < 0) failed("无法读取工作簿");
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        // pread takes its own offset, so the position that lseek left at the end does not matter.
        // A result of 0 before the full size counts as a failure, not as a reason to loop.
        ssize_t n = ::pread(state_->fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed("无法读取工作簿");
        done += static_cast<std::size_t>(n);
    }
    ::close(state_->fd);
    // Keeps the destructor from closing a descriptor number that may by then belong to another
    // file.
    state_->fd = -1;
    return out;
}

std::string Writer::sheet_name(std::string_view wanted, std::vector<std::string>& taken) {
    std::u32string chars;
    // decode UTF-8 loosely; the names come from our own records
    for (std::size_t i = 0; i < wanted.size();) {
        unsigned char c = static_cast<unsigned char>(wanted[i]);
        char32_t cp;
        int len;
        // The lead byte's high bits give the sequence length, and its remaining bits start the
        // code point.
        if (c < 0x80)
            cp = c, len = 1;
        else if ((c >> 5) == 6)
            cp = c & 0x1F, len = 2;
        else if ((c >> 4) == 14)
            cp = c & 0x0F, len = 3;
        else
            cp = c & 0x07, len = 4;
        // A sequence cut off by the end of the text is dropped, which keeps the reads below inside
        // the view.
        if (i + static_cast<std::size_t>(len) > wanted.size()) break;
        // Each following byte adds six bits: EF BC 88 goes from 0xF to 0x3FC to 0xFF08, the
        // full-width bracket.
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(wanted[i + k]) & 0x3F);
        i += static_cast<std::size_t>(len);
        if (std::u32string_view(U"[]:*?/\\").find(cp) != std::u32string_view::npos) continue;
        chars.push_back(cp);
    }
    // a name may not begin or end with an apostrophe
    while (!chars.empty() && chars.front() == U'\'') chars.erase(chars.begin());
    while (!chars.empty() && chars.back() == U'\'') chars.pop_back();
    // Checked after the removals, so a name made only of forbidden characters or apostrophes also
    // gets this fallback.
    if (chars.empty()) chars = U"Sheet";
    auto encode = [](const std::u32string& s) {
        std::string out;
        for (char32_t cp : s) {
            if (cp < 0x80)
                out.push_back(static_cast<char>(cp));
            else if (cp < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        }
        return out;
    };
    // names compare without regard to case
    auto same = [](const std::string& a, const std::string& b) {
        // Equal sizes let the loop index both strings with one counter.
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    auto used = [&](const std::string& n) {
        for (auto& t : taken)
            if (same(t, n)) return true;
        return false;
    };
    // Cut by code points before encoding, so a multi-byte character is never split.
    std::u32string base = chars.size() > 31 ? chars.substr(0, 31) : chars;
    std::string name = encode(base);
    for (int k = 2; used(name); ++k) {
        // full-width brackets around ASCII digits
        std::u32string s32 = U"（";
        for (char c : std::to_string(k)) s32.push_back(static_cast<char32_t>(c));
        s32 += U"）";
        // The suffix counts towards the 31 characters: a 31-character name keeps 28 before "（2）"
        // and 27 before "（10）".
        std::u32string head = chars.size() + s32.size() > 31 ? chars.substr(0, 31 - s32.size()) : chars;
        name = encode(head + s32);
    }
    // The caller has to pass the same list for every sheet of a workbook, or duplicates go
    // unnoticed.
    taken.push_back(name);
    return name;
}

// ---- Sheet ---------------------------------------------------------------------------

void Sheet::text(std::uint32_t row, std::uint16_t col, std::string_view value, Format* fmt) {
    // A string_view need not end in a zero byte, but the library reads a C string, so a terminated
    // copy is made.
    std::string v(value);
    check(worksheet_write_string(ws(ws_), row, col, v.c_str(), fmt_of(fmt)), "写入单元格失败");
}

void Sheet::number(std::uint32_t row, std::uint16_t col, double value, Format* fmt) {
    check(worksheet_write_number(ws(ws_), row, col, value, fmt_of(fmt)), "写入单元格失败");
}

void Sheet::boolean(std::uint32_t row, std::uint16_t col, bool value, Format* fmt) {
    check(worksheet_write_boolean(ws(ws_), row, col, value ? 1 : 0, fmt_of(fmt)), "写入单元格失败");
}

void Sheet::datetime(std::uint32_t row, std::uint16_t col, std::int64_t local_seconds, Format* fmt) {
    // Stored as a plain serial number; it reads as a date only if the format has a date pattern.
    check(worksheet_write_number(ws(ws_), row, col, unix_to_serial(local_seconds), fmt_of(fmt)), "写入单元格失败");
}

void Sheet::merge(std::uint32_t r1, std::uint16_t c1, std::uint32_t r2, std::uint16_t c2, std::string_view value,
                  Format* fmt) {
    std::string v(value);
    // The library refuses to merge a single cell, so a range of one becomes an ordinary text cell.
    if (r1 == r2 && c1 == c2) return text(r1, c1, value, fmt);
    check(worksheet_merge_range(ws(ws_), r1, c1, r2, c2, v.c_str(), fmt_of(fmt)), "合并单元格失败");
}

void Sheet::column_width(std::uint16_t first, std::uint16_t last, double width, Format* fmt) {
    check(worksheet_set_column(ws(ws_), first, last, width, fmt_of(fmt)), "设置列宽失败");
}

// The arguments count the frozen rows and columns: 1 and 0 keep the first row in view. The library
// reports no status here.
void Sheet::freeze(std::uint32_t rows, std::uint16_t cols) { worksheet_freeze_panes(ws(ws_), rows, cols); }

void Sheet::autofilter(std::uint32_t r1, std::uint16_t c1, std::uint32_t r2, std::uint16_t c2) {
    check(worksheet_autofilter(ws(ws_), r1, c1, r2, c2), "设置筛选失败");
}

void Sheet::list_validation(std::uint32_t r1, std::uint16_t c1, std::uint32_t r2, std::uint16_t c2,
                            const std::string& source) {
    lxw_data_validation dv{};
    dv.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
    // The library's field is a non-const pointer, so it points to a local copy, which lives until
    // the call below has returned.
    std::string formula = source;
    dv.value_formula = formula.data();
    check(worksheet_data_validation_range(ws(ws_), r1, c1, r2, c2, &dv), "设置下拉选项失败");
}

void Sheet::activate() { worksheet_activate(ws(ws_)); }
void Sheet::hide() { worksheet_hide(ws(ws_)); }

}  // namespace orv::sheets
