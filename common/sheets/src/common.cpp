/*
 * Holds what the readers and the writer share: date arithmetic, cell display, cell lookup and the
 * choice of a reader by signature. Dates travel as serial day numbers, which are turned into
 * seconds since 1970 and then into a calendar date when a cell is displayed. The functions keep no
 * state between calls.
 */
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "orv/sheets.hpp"

namespace orv::sheets {

namespace {
constexpr std::int64_t kEpochSerial = 25569;  // 1970-01-01 in the 1900 date system

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: 1 March gives 0 and 1 January gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01: that date has era
    // 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, using the same March-based eras; mp counts months from March, so 10
// and 11 are January and February of the next year.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}
}  // namespace

double unix_to_serial(std::int64_t seconds) {
    return static_cast<double>(seconds) / 86400.0 + static_cast<double>(kEpochSerial);
}

std::int64_t serial_to_unix(double serial) {
    // Rounds to the nearest second, because a fraction such as 1/86400 has no exact double and
    // truncation could lose a second.
    return static_cast<std::int64_t>(std::llround((serial - kEpochSerial) * 86400.0));
}

// Leaves serial untouched when it returns false. A time without a date gives just the day
// fraction, so "12:00:00" gives 0.5, while "2024-03-05 12:00" gives 45356.5.
bool parse_date_text(std::string_view t, double& serial) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string text(t);
    // sscanf accepts a matching prefix, so the consumed length is compared with the whole text to
    // refuse trailing characters.
    auto full = [&](int consumed) { return consumed == static_cast<int>(text.size()); };
    int n = 0;
    bool date = false, time = false;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 && n == 10) {
        date = true;
        // A bare date is complete here; its time fields stay 0 and the serial is a whole number.
        if (full(n)) {
        } else if ((text[10] == ' ' || text[10] == 'T') &&
                   std::sscanf(text.c_str() + 11, "%2d:%2d%n", &h, &mi, &n) == 2) {
            int used = 11 + n;
            if (used < static_cast<int>(text.size()) && text[used] == ':') {
                int n2 = 0;
                if (std::sscanf(text.c_str() + used + 1, "%2d%n", &s, &n2) != 1) return false;
                used += 1 + n2;
                // fractional seconds are dropped
                if (used < static_cast<int>(text.size()) && text[used] == '.') {
                    ++used;
                    while (used < static_cast<int>(text.size()) && std::isdigit(static_cast<unsigned char>(text[used])))
                        ++used;
                }
            }
            if (used < static_cast<int>(text.size()) && text[used] == 'Z') ++used;
            if (!full(used)) return false;
            time = true;
        } else {
            return false;
        }
    } else if (std::sscanf(text.c_str(), "%2d:%2d:%2d%n", &h, &mi, &s, &n) == 3 && full(n)) {
        time = true;
    } else {
        return false;
    }
    if (date && (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1900)) return false;
    if (time && (h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)) return false;
    double days = date ? static_cast<double>(days_from_civil(y, mo, d) + kEpochSerial) : 0.0;
    serial = days + (h * 3600 + mi * 60 + s) / 86400.0;
    return true;
}

std::string Cell::display() const {
    switch (type) {
        case CellType::empty: return {};
        case CellType::text: return text;
        case CellType::boolean: return number != 0 ? "TRUE" : "FALSE";
        case CellType::number:
            // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow;
            // infinities and NaN go to the general form.
            if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15)
                return fmt::format("{}", static_cast<long long>(number));
            return fmt::format("{}", number);
        case CellType::date: {
            std::int64_t secs = serial_to_unix(number);
            // Rounds down, also before 1970, so that rest stays within 0 to 86399: secs = -1 gives
            // day -1 and rest 86399, shown as 23:59:59.
            std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
            std::int64_t rest = secs - days * 86400;
            int y;
            unsigned m, d;
            civil_from_days(days, y, m, d);
            if (rest == 0) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
            return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
        }
    }
    return {};
}

// Cells are sparse, so a position in the vector is not a column number and the list is searched.
// The pointer is valid until the row's cells change.
const Cell* Row::at(std::uint32_t column) const {
    for (const auto& c : cells)
        if (c.column == column) return &c;
    return nullptr;
}

FileKind detect(std::string_view b) {
    if (b.size() >= 4 && b.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return FileKind::xlsx;
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))
        return FileKind::xls;
    return FileKind::unknown;
}

std::unique_ptr<Workbook> open(std::string_view bytes, const Limits& limits) {
    switch (detect(bytes)) {
        case FileKind::xlsx: return open_xlsx(bytes, limits);
        case FileKind::xls: return open_xls(bytes, limits);
        default: throw Error(ErrorKind::unreadable, "文件内容无法读取，请确认是 Excel 文件");
    }
}

}  // namespace orv::sheets
