// The statistics workbooks (XLSX through common/sheets): shared pieces of their layouts.
#pragma once

#include "core/context.hpp"

#include <orv/sheets.hpp>

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace orv::statistics {

inline constexpr const char* kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The cell formats of one workbook: money "#,##0.00", rates "0.00%", counts "0", times
// "yyyy-mm-dd hh:mm" (Beijing), bold header and total cells.
struct BookFormats {
    sheets::Format* header;
    sheets::Format* money;
    sheets::Format* rate;
    sheets::Format* count;
    sheets::Format* days;
    sheets::Format* time;
    sheets::Format* bold_text;
    sheets::Format* bold_money;
    sheets::Format* bold_rate;
    sheets::Format* bold_count;
    sheets::Format* bold_days;
    explicit BookFormats(sheets::Writer& w);
};

// Writes one value of a JSON answer by its kind ("count", "money", "rate", "days", "text"):
// money texts become numbers; absent values leave the cell empty.
void write_value(sheets::Sheet& s, std::uint32_t row, std::uint16_t col, const boost::json::value* v,
                 std::string_view kind, const BookFormats& f, bool bold = false);
// A stored UTC instant as a Beijing date-time cell (nothing for "").
void write_time(sheets::Sheet& s, std::uint32_t row, std::uint16_t col, const std::string& iso, const BookFormats& f);

// The FilePayload answer {fileName, mimeType, data (base64)}.
svc::Reply file_payload(const std::string& file_name, const std::string& bytes);

// Writes the export's operation-log row in its own transaction (the request's is a read).
void export_oplog(svc::Ctx& c, const std::string& action);

}  // namespace orv::statistics
