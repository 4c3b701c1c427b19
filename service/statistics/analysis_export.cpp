// The workbook of one analysis table: a sheet named by the table's title, "#"
// first for ranked tables, the name column, then the table's columns; rows in
// the answer's order. Money as numbers in "#,##0.00", rates in "0.00%",
// counts as whole numbers, days with one decimal.
#include "statistics/analysis.hpp"

#include "core/heavy.hpp"
#include "core/util.hpp"

#include <orv/sheets.hpp>

namespace orv::statistics::analysis {

namespace {

// Numeric JSON values pass through, while money arrives as text and goes through cents: "1234.50"
// becomes 123450 and then 1234.5. Text that does not parse, and other kinds of value, give 0.
double number_of(const json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double()) return v.get_double();
    if (v.is_string())
        if (auto m = svc::Money::parse(std::string(v.get_string()))) return static_cast<double>(m->cents()) / 100.0;
    return 0;
}

}  // namespace

// Expects title, ranked, nameLabel, columns and rows to be present with the right types, as it
// reads them with at and as_*. A row's own cells may be missing.
std::string table_workbook(const json::object& t) {
    sheets::Writer writer(svc::work_tmp_dir());
    auto* head = writer.format({.bold = true, .center = true});
    auto* money_fmt = writer.format({.num_format = "#,##0.00"});
    auto* rate_fmt = writer.format({.num_format = "0.00%"});
    auto* count_fmt = writer.format({.num_format = "0"});
    auto* days_fmt = writer.format({.num_format = "0.0"});
    auto* text_fmt = writer.format({.num_format = "@"});
    std::vector<std::string> taken;
    auto& sheet = writer.add_sheet(sheets::Writer::sheet_name(std::string(t.at("title").as_string()), taken));
    const bool ranked = t.at("ranked").as_bool();
    std::uint16_t col = 0;
    if (ranked) sheet.text(0, col++, "#", head);
    const std::string name_label(t.at("nameLabel").as_string());
    sheet.text(0, col++, name_label.empty() ? "名称" : name_label, head);
    const auto& columns = t.at("columns").as_array();
    for (const auto& c : columns) sheet.text(0, col++, c.at("label").as_string(), head);
    // col now equals the number of header cells, including the optional "#" column.
    sheet.column_width(0, col, 14);
    // Row 0 holds the header, so the data starts at 1 and the same counter serves as the rank.
    std::uint32_t line = 1;
    for (const auto& rv : t.at("rows").as_array()) {
        const auto& r = rv.as_object();
        std::uint16_t x = 0;
        if (ranked) sheet.number(line, x++, line, count_fmt);
        sheet.text(line, x++, r.at("name").as_string(), text_fmt);
        for (const auto& cv : columns) {
            const auto& c = cv.as_object();
            const std::string key(c.at("key").as_string()), kind(c.at("kind").as_string());
            const auto* v = r.if_contains(key);
            // A missing or null figure leaves the cell blank, which keeps "no value" distinct from
            // 0.
            if (v && !v->is_null()) {
                if (kind == "text")
                    sheet.text(line, x, v->is_string() ? std::string_view(v->get_string()) : "", text_fmt);
                else
                    sheet.number(line, x, number_of(*v),
                                 kind == "money"  ? money_fmt
                                 : kind == "rate" ? rate_fmt
                                 : kind == "days" ? days_fmt
                                                  : count_fmt);
            }
            // Advances even when nothing was written, otherwise later figures would slide under
            // the wrong header.
            ++x;
        }
        ++line;
    }
    // Keeps the header row and the name column in view, plus the "#" column when there is one.
    sheet.freeze(1, ranked ? 2 : 1);
    return writer.finish();
}

}  // namespace orv::statistics::analysis
