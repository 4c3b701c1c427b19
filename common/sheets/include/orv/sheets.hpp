// Spreadsheet reading and writing for inventory files.
//
// Readers never touch the disk: an .xlsx package is opened from memory and each part is
// inflated in 64 KiB chunks into a streaming XML parser; an .xls workbook is handed to its
// reader through an anonymous in-memory file. Rows reach the caller one at a time, so memory
// stays flat whatever the sheet's length. Every limit below is counted on what is actually
// read, never on the sizes a file claims, and every refusal is a `sheets::Error`.
//
// The writer produces .xlsx in constant-memory mode (rows of a sheet must come in order)
// into an anonymous in-memory file and hands back the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::sheets {

enum class ErrorKind {
    unreadable,     // not a spreadsheet, or a damaged one
    encrypted,      // protected by a password
    too_large,      // a size cap (parts, inflated bytes, columns, cell length)
    too_many_rows,  // the data-row cap
    refused,        // a DOCTYPE or entity declaration in a part
    write_failed,   // the writer could not produce the workbook
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

struct Limits {
    std::size_t max_parts = 1000;
    std::size_t max_part_bytes = std::size_t{64} << 20;
    std::size_t max_total_bytes = std::size_t{128} << 20;
    std::size_t max_rows = 200000;  // data rows (rows with at least one value) per file
    std::size_t max_columns = 256;
    std::size_t max_cell_chars = 32767;
};

enum class CellType { empty, text, number, boolean, date };

struct Cell {
    std::uint32_t column = 0;  // 0-based
    CellType type = CellType::empty;
    std::string text;   // text cells; for dates the value as written when it came as text
    double number = 0;  // numbers; booleans 1/0; dates as a serial of the 1900 date system

    // The value as a user would read it: text as is, whole numbers without a fraction
    // (long digit strings stay whole), booleans TRUE/FALSE, dates "YYYY-MM-DD HH:MM:SS"
    // (or "YYYY-MM-DD" at midnight).
    std::string display() const;
};

struct Row {
    std::uint32_t line = 0;   // 1-based, the sheet's own row number
    std::vector<Cell> cells;  // non-empty cells in column order

    // The cell of a column, or nullptr.
    const Cell* at(std::uint32_t column) const;
};

// Returning false stops reading the sheet.
using RowFn = std::function<bool(const Row&)>;

enum class FileKind { unknown, xlsx, xls };

// Decided by the file's own signature (ZIP or compound document), never by its name.
FileKind detect(std::string_view bytes);

class Workbook {
public:
    virtual ~Workbook() = default;
    const std::vector<std::string>& sheet_names() const { return names_; }
    bool date1904() const { return date1904_; }
    // Streams the rows of a sheet (by position in workbook order). The row cap counts over
    // every sheet read from this workbook.
    virtual void read_sheet(std::size_t index, const RowFn& fn) = 0;

protected:
    std::vector<std::string> names_;
    bool date1904_ = false;
};

std::unique_ptr<Workbook> open_xlsx(std::string_view bytes, const Limits& limits = {});
std::unique_ptr<Workbook> open_xls(std::string_view bytes, const Limits& limits = {});
// By signature; anything else is `unreadable`.
std::unique_ptr<Workbook> open(std::string_view bytes, const Limits& limits = {});

// Serial day number of the 1900 date system <-> seconds since 1970-01-01 (no zone).
double unix_to_serial(std::int64_t seconds);
std::int64_t serial_to_unix(double serial);
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]", "YYYY-MM-DDTHH:MM:SS" or "HH:MM:SS"; false when not.
bool parse_date_text(std::string_view text, double& serial);

// ---------------------------------------------------------------------------------------
// Writer

struct Format;  // owned by the writer

struct FormatSpec {
    std::string num_format;  // "@", "0.00", "yyyy-mm-dd hh:mm", "¥#,##0.00"; empty = General
    bool bold = false;
    bool center = false;
    bool wrap = false;
    std::uint32_t fill = 0;  // RGB background, 0 = none
};

class Writer;

class Sheet {
public:
    void text(std::uint32_t row, std::uint16_t col, std::string_view value, Format* fmt = nullptr);
    void number(std::uint32_t row, std::uint16_t col, double value, Format* fmt = nullptr);
    void boolean(std::uint32_t row, std::uint16_t col, bool value, Format* fmt = nullptr);
    // A date-time cell from seconds since 1970-01-01 in the zone it is to be shown in.
    void datetime(std::uint32_t row, std::uint16_t col, std::int64_t local_seconds, Format* fmt = nullptr);
    void merge(std::uint32_t first_row, std::uint16_t first_col, std::uint32_t last_row, std::uint16_t last_col,
               std::string_view value, Format* fmt = nullptr);
    void column_width(std::uint16_t first, std::uint16_t last, double width, Format* fmt = nullptr);
    void freeze(std::uint32_t rows, std::uint16_t cols);
    void autofilter(std::uint32_t first_row, std::uint16_t first_col, std::uint32_t last_row, std::uint16_t last_col);
    // A drop-down whose choices are a range formula such as "='Sheet'!$A$1:$A$9".
    void list_validation(std::uint32_t first_row, std::uint16_t first_col, std::uint32_t last_row,
                         std::uint16_t last_col, const std::string& source_formula);
    void activate();
    void hide();

    static constexpr std::uint32_t max_rows = 1048576;

private:
    friend class Writer;
    explicit Sheet(void* ws) : ws_(ws) {}
    void* ws_;
};

class Writer {
public:
    // `tmpdir`: where the library keeps its own temporary files (empty = the system's).
    explicit Writer(const std::string& tmpdir = {});
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Format* format(const FormatSpec& spec);
    Sheet& add_sheet(const std::string& name);
    // Closes the workbook and returns its bytes. The writer is done afterwards.
    std::string finish();

    // A valid, unique sheet name: `[]:*?/\` removed, cut to 31 characters, duplicates
    // numbered "（2）", "（3）"… `taken` holds the names already used and is extended.
    static std::string sheet_name(std::string_view wanted, std::vector<std::string>& taken);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orv::sheets
