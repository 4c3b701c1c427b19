// .xls reading. The BIFF reader only opens a path, so the bytes go into an anonymous
// in-memory file opened through its descriptor path; nothing reaches the disk. The reader
// holds the whole workbook in memory by design; the caller's size cap on the file bounds it.
#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orv/sheets.hpp"

namespace orv::sheets {
namespace {

// Reads a compound-document workbook through FreeXL and streams its rows to a callback. open_xls
// checks the signature and looks for an encrypted package before it builds the workbook object,
// whose constructor copies the bytes to a memory file, opens them and collects the sheet names.
// read_sheet then walks one sheet cell by cell, applies the limits and passes on rows that hold a
// value. The library handle and the row count are shared by successive reads of one workbook.
[[noreturn]] void unreadable() { throw Error(ErrorKind::unreadable, "文件内容无法读取，请确认是 Excel 文件"); }

// A password-protected .xlsx is itself a compound document, so it has the same signature as an
// .xls; the name of its encrypted stream tells them apart.
bool encrypted_package(std::string_view bytes) {
    static const char16_t kName[] = u"EncryptedPackage";
    // Stream names are stored as UTF-16, so the needle is the 32 raw bytes of 16 letters, without
    // the two-byte terminator.
    std::string needle(reinterpret_cast<const char*>(kName), sizeof(kName) - 2);
    return bytes.find(needle) != std::string_view::npos;
}

class MemFd {
public:
    explicit MemFd(std::string_view bytes) {
        fd_ = memfd_create("orv-sheet", MFD_CLOEXEC);
        if (fd_ < 0) throw Error(ErrorKind::unreadable, "无法读取文件：内存文件不可用");
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // The destructor does not run when the constructor throws, so the descriptor is closed
            // here. A write of 0 bytes also counts as failure, since repeating it might never end.
            if (n <= 0) {
                ::close(fd_);
                throw Error(ErrorKind::unreadable, "无法读取文件：内存文件不可用");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemFd() { ::close(fd_); }
    // Opening this path gives the reader a file position of its own at the start, so no rewind is
    // needed after the writes.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

class XlsWorkbook : public Workbook {
public:
    XlsWorkbook(std::string_view bytes, const Limits& limits) : limits_(limits) {
        // Lives only until the constructor ends; later reads use the workbook that the handle
        // holds in memory.
        MemFd file(bytes);
        int rc = freexl_open(file.path().c_str(), &h_);
        if (rc != FREEXL_OK) {
            // The library can set the handle even when opening fails, so it is released before the
            // error is thrown.
            if (h_) freexl_close(h_);
            h_ = nullptr;
            if (rc == FREEXL_BIFF_OBFUSCATED) throw Error(ErrorKind::encrypted, "文件已加密，请取消密码后再导入");
            unreadable();
        }
        unsigned int info = 0;
        if (freexl_get_info(h_, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
            throw Error(ErrorKind::encrypted, "文件已加密，请取消密码后再导入");
        if (freexl_get_info(h_, FREEXL_BIFF_DATEMODE, &info) == FREEXL_OK)
            date1904_ = info == FREEXL_BIFF_DATEMODE_1904;
        unsigned int count = 0;
        if (freexl_get_info(h_, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) unreadable();
        // The library takes sheet numbers as unsigned short, and the cap keeps the cast below
        // exact.
        for (unsigned i = 0; i < count && i < 65535; ++i) {
            const char* name = nullptr;
            if (freexl_get_worksheet_name(h_, static_cast<unsigned short>(i), &name) != FREEXL_OK) unreadable();
            // A missing name still takes a place, so that positions in names_ match the library's
            // sheet numbers.
            names_.push_back(name ? name : "");
        }
    }
    ~XlsWorkbook() override {
        if (h_) freexl_close(h_);
    }

    void read_sheet(std::size_t index, const RowFn& fn) override {
        if (index >= names_.size()) throw std::out_of_range("sheet index");
        // The active sheet is a state of the handle, so a callback must not read another sheet of
        // this workbook while this loop runs.
        if (freexl_select_active_worksheet(h_, static_cast<unsigned short>(index)) != FREEXL_OK) unreadable();
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (freexl_worksheet_dimensions(h_, &rows, &cols) != FREEXL_OK) unreadable();
        unsigned short used_cols = cols;
        if (used_cols > limits_.max_columns) {
            // Columns beyond the cap count only when they hold something.
            used_cols = static_cast<unsigned short>(limits_.max_columns);
        }
        // One Row is reused for the whole sheet; a callback that wants to keep cells has to copy
        // them.
        Row row;
        for (unsigned r = 0; r < rows; ++r) {
            row.line = r + 1;
            row.cells.clear();
            // Runs over the real width, not the capped one: with 300 columns and a cap of 256,
            // empty cells from column index 256 on are harmless and the first value there is
            // refused.
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue v;
                if (freexl_get_cell_value(h_, r, c, &v) != FREEXL_OK) unreadable();
                Cell cell;
                cell.column = c;
                switch (v.type) {
                    case FREEXL_CELL_INT:
                        cell.type = CellType::number;
                        cell.number = v.value.int_value;
                        break;
                    case FREEXL_CELL_DOUBLE:
                        cell.type = CellType::number;
                        cell.number = v.value.double_value;
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                        cell.type = CellType::text;
                        cell.text = v.value.text_value ? v.value.text_value : "";
                        break;
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        cell.text = v.value.text_value ? v.value.text_value : "";
                        // Dates arrive as text. One that parses gets a serial and keeps its text;
                        // one that does not stays an ordinary text cell.
                        cell.type = parse_date_text(cell.text, cell.number) ? CellType::date : CellType::text;
                        break;
                    // This continue belongs to the column loop, so empty cells and other types
                    // leave no entry in the row.
                    default: continue;
                }
                // Stands before the column check, so an empty string beyond the cap does not
                // refuse the file.
                if (cell.type == CellType::text && cell.text.empty()) continue;
                if (c >= used_cols) throw Error(ErrorKind::too_large, "文件内容过大或已损坏：列数超过上限");
                std::size_t chars = 0;
                for (unsigned char ch : cell.text)
                    if ((ch & 0xC0) != 0x80) ++chars;
                if (chars > limits_.max_cell_chars)
                    throw Error(ErrorKind::too_large, "文件内容过大或已损坏：单元格内容过长");
                row.cells.push_back(std::move(cell));
            }
            // Blank rows are neither reported nor counted, but they still advance the line number,
            // so row.line matches the sheet.
            if (row.cells.empty()) continue;
            // The count is a member and carries over between sheets, and reading a sheet twice
            // counts its rows twice. With a cap of 200000, row 200001 throws before it reaches the
            // callback.
            if (++rows_seen_ > limits_.max_rows)
                throw Error(ErrorKind::too_many_rows,
                            "文件行数超过上限（" + std::to_string(limits_.max_rows) + " 行）");
            if (!fn(row)) return;
        }
    }

private:
    Limits limits_;
    const void* h_ = nullptr;
    std::size_t rows_seen_ = 0;
};

}  // namespace

std::unique_ptr<Workbook> open_xls(std::string_view bytes, const Limits& limits) {
    if (detect(bytes) != FileKind::xls) unreadable();
    // Tested before the library sees the bytes, so the user is told about the password and not
    // that the file is unreadable.
    if (encrypted_package(bytes)) throw Error(ErrorKind::encrypted, "文件已加密，请取消密码后再导入");
    return std::make_unique<XlsWorkbook>(bytes, limits);
}

}  // namespace orv::sheets
