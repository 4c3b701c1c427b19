// The statistics workbooks: the operating report (two-row grouped header, the period rows
// and the total row) and the sales detail (every sale of the range, streamed). Each is
// written from the caller's answer (cost already stripped), takes a heavy-work slot and
// writes one operation-log row.
#include "statistics/exports.hpp"

#include "core/contract.gen.hpp"
#include "core/heavy.hpp"
#include "core/util.hpp"
#include "statistics/cache.hpp"
#include "statistics/cost.hpp"
#include "statistics/engine.hpp"
#include "statistics/report.hpp"
#include "statistics/statistics.hpp"

#include <orv/base64.hpp>

#include <fmt/format.h>

namespace orv::statistics {

namespace {

constexpr std::int64_t kShanghai = 8 * 3600;

// Spreadsheet cells need numbers, so money text is parsed to cents and divided: "12.50" becomes
// 12.5. Text that does not parse, and other non-numbers, become 0.
double money_number(const json::value& v) {
    if (v.is_string()) {
        if (auto m = svc::Money::parse(std::string(v.get_string()))) return static_cast<double>(m->cents()) / 100.0;
        return 0;
    }
    return v.is_number() ? v.to_number<double>() : 0;
}

// Returns a null pointer for an absent key, which write_value takes as a blank cell.
const json::value* member(const json::object& o, std::string_view key) { return o.if_contains(key); }

Reply export_report(Ctx& c) {
    auto q = read_query(c, {.granularity = true});
    const bool has_cost = c.can("account.cost");
    const json::value answer = report_for(c, q);
    const auto& o = answer.as_object();
    const auto& rows = o.at("rows").as_array();
    const auto& total = o.at("total").as_object();
    const auto& stores = o.at("stores").as_array();

    // The slot is taken only after the answer has been computed, and is held until the function
    // returns, so it spans the building and the encoding of the workbook.
    svc::HeavySlot slot;
    // Cost columns are left out here as well, so a caller without the cost right sees no heading
    // for values the answer lacks.
    std::vector<const contract::StatisticsColumn*> cols;
    for (const auto& col : contract::kStatisticsReportColumns)
        if (has_cost || !is_cost_key(col.key)) cols.push_back(&col);

    sheets::Writer w(svc::work_tmp_dir());
    BookFormats f(w);
    sheets::Sheet& s = w.add_sheet("经营报表");
    // Header row 0: the runs of consecutive columns of one group, then the store group.
    std::uint16_t c0 = 1;
    // Each pass covers one run [i, j) of equal groups. For groups A, A, B the first pass merges
    // columns 1 and 2, and the second writes column 3 as a plain cell, because a run of one needs
    // no merge. A group whose columns are not adjacent would get a heading per run.
    for (std::size_t i = 0; i < cols.size();) {
        std::size_t j = i;
        while (j < cols.size() && cols[j]->group == cols[i]->group) ++j;
        std::string label;
        for (const auto& g : contract::kStatisticsReportColumnGroups)
            if (g.id == cols[i]->group) label = std::string(g.label);
        const auto first = static_cast<std::uint16_t>(c0 + i), last = static_cast<std::uint16_t>(c0 + j - 1);
        if (first == last)
            s.text(0, first, label, f.header);
        else
            s.merge(0, first, 0, last, label, f.header);
        i = j;
    }
    // The store columns follow directly after the report columns. This offset is used for both
    // header rows and the data, so it must stay the same throughout.
    const auto store_first = static_cast<std::uint16_t>(c0 + cols.size());
    if (!stores.empty()) {
        const auto last = static_cast<std::uint16_t>(store_first + stores.size() - 1);
        if (store_first == last)
            s.text(0, store_first, "各店铺销售额", f.header);
        else
            s.merge(0, store_first, 0, last, "各店铺销售额", f.header);
    }
    s.merge(0, 0, 1, 0, "时间", f.header);
    // Header row 1: the titles.
    for (std::size_t i = 0; i < cols.size(); ++i)
        s.text(1, static_cast<std::uint16_t>(c0 + i), cols[i]->title, f.header);
    for (std::size_t k = 0; k < stores.size(); ++k)
        s.text(1, static_cast<std::uint16_t>(store_first + k),
               std::string(stores[k].as_object().at("name").as_string()), f.header);
    s.column_width(0, 0, 24);
    s.column_width(1, static_cast<std::uint16_t>(store_first + std::max<std::size_t>(stores.size(), 1)), 14);
    s.freeze(2, 1);

    // Period rows and the total row share this writer, which keeps their columns aligned; only the
    // bold formats differ.
    auto write_row = [&](std::uint32_t r, const json::object& row, bool bold) {
        s.text(r, 0, std::string(row.at("label").as_string()), bold ? f.bold_text : nullptr);
        for (std::size_t i = 0; i < cols.size(); ++i)
            write_value(s, r, static_cast<std::uint16_t>(c0 + i), member(row, cols[i]->key), cols[i]->kind, f, bold);
        const auto* per_store = row.if_contains("storeSales");
        for (std::size_t k = 0; k < stores.size(); ++k) {
            const auto id = stores[k].as_object().at("id").as_string();
            // A store absent from the row's sales gets 0.00, not a blank, unlike the report
            // columns above, where an absent member leaves the cell empty.
            const json::value* v =
                per_store && per_store->is_object() ? per_store->as_object().if_contains(id) : nullptr;
            json::value zero("0.00");
            write_value(s, r, static_cast<std::uint16_t>(store_first + k), v ? v : &zero, "money", f, bold);
        }
    };
    // Data starts below the two header rows. The total takes the next free row, which is row 2
    // itself when there are no periods.
    std::uint32_t r = 2;
    for (const auto& row : rows) write_row(r++, row.as_object(), false);
    write_row(r, total, true);
    std::string bytes = w.finish();

    const std::string unit(granularity_label(q.granularity));
    // Logged only after the workbook is finished, so an export that throws while building leaves
    // no success entry.
    export_oplog(c, fmt::format("导出经营报表 {} 至 {}（{}）", q.from, q.to, unit));
    return file_payload(fmt::format("经营报表_{}_{}_{}.xlsx", q.from, q.to, unit), bytes);
}

// The sales detail's columns in the dialog's order.
struct SaleColumn {
    // The member of the sale's JSON that fills the column; it also decides through is_cost_key
    // whether the column needs the cost right.
    const char* key;
    const char* title;
    // "time" goes to write_time and the rest to write_value, where "text" has no branch of its own
    // and ends in the string case.
    const char* kind;  // text | time | money
};
constexpr SaleColumn kSaleColumns[] = {
    {"number", "库存编号", "text"},        {"game", "游戏", "text"},
    {"store", "销售渠道", "text"},         {"orderNo", "订单号", "text"},
    {"intakeAt", "入库时间", "time"},      {"soldAt", "转为售中时间", "time"},
    {"completedAt", "成交时间", "time"},   {"cost", "回收价", "money"},
    {"price", "出售价", "money"},          {"platformFee", "平台佣金", "money"},
    {"consignmentFee", "代售费", "money"}, {"insurance", "包赔", "text"},
    {"insuranceFee", "包赔费用", "money"}, {"sellerFees", "卖方费用合计", "money"},
    {"profit", "利润", "money"},
};

Reply export_sales(Ctx& c) {
    // Comes before the query is read and the slot is taken, so a refused caller costs no heavy
    // work.
    require_sales_detail(c);
    auto q = read_query(c, {});
    const std::string& tenant = c.tenant();
    const bool has_cost = c.can("account.cost");
    svc::HeavySlot slot;
    svc::Tx& tx = c.tx();
    // Precedes the loading of the store names and the sales query, so both reads run under it.
    snapshot_reads(tx);
    std::vector<const SaleColumn*> cols;
    for (const auto& col : kSaleColumns)
        if (has_cost || !is_cost_key(col.key)) cols.push_back(&col);

    sheets::Writer w(svc::work_tmp_dir());
    BookFormats f(w);
    sheets::Sheet& s = w.add_sheet("出售明细");
    for (std::size_t i = 0; i < cols.size(); ++i) s.text(0, static_cast<std::uint16_t>(i), cols[i]->title, f.header);
    s.column_width(0, static_cast<std::uint16_t>(cols.size() - 1), 16);
    s.freeze(1, 0);
    const auto names = store_names(tx, tenant);
    auto sel = sales_select(tx, tenant, q);
    std::uint32_t r = 1;
    // Sales are written one by one as they are read instead of being collected first. The newest
    // completion comes first, and the id settles equal times.
    tx.each(sel.sql + " ORDER BY s.completed_at DESC, s.id DESC", sel.params, [&](const svc::Row& row) {
        json::value v = sale_row(row, names);
        // Cost members are removed before any cell is written, in addition to the column filter
        // above.
        strip_cost(v, has_cost);
        const auto& o = v.as_object();
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const auto col = static_cast<std::uint16_t>(i);
            const json::value* x = o.if_contains(cols[i]->key);
            // A missing member leaves its cell empty; later values keep their place because the
            // column number comes from the loop index.
            if (!x) continue;
            // The time member must be a JSON string, since as_string throws for any other type; an
            // empty string is fine and gives a blank cell.
            if (std::string_view(cols[i]->kind) == "time")
                write_time(s, r, col, std::string(x->as_string()), f);
            else
                write_value(s, r, col, x, cols[i]->kind, f);
        }
        ++r;
    });
    std::string bytes = w.finish();
    // `r` ends one past the last row written and row 0 is the header, so r - 1 is the number of
    // sales: 0 for an empty range.
    const long long n = r - 1;
    export_oplog(c, fmt::format("导出出售明细 {} 至 {}，{} 条", q.from, q.to, n));
    return file_payload(fmt::format("出售明细_{}_{}.xlsx", q.from, q.to), bytes);
}

}  // namespace

// The formats are registered once per workbook and reused for every cell. Each numeric format has
// a bold twin with the same pattern, so totals show the same decimals as the rows above them.
BookFormats::BookFormats(sheets::Writer& w)
    : header(w.format({.bold = true, .center = true, .fill = 0xF2F3F5})),
      money(w.format({.num_format = "#,##0.00"})),
      rate(w.format({.num_format = "0.00%"})),
      count(w.format({.num_format = "0"})),
      days(w.format({.num_format = "0.0"})),
      time(w.format({.num_format = "yyyy-mm-dd hh:mm"})),
      bold_text(w.format({.bold = true})),
      bold_money(w.format({.num_format = "#,##0.00", .bold = true})),
      bold_rate(w.format({.num_format = "0.00%", .bold = true})),
      bold_count(w.format({.num_format = "0", .bold = true})),
      bold_days(w.format({.num_format = "0.0", .bold = true})) {}

// A missing or null value leaves the cell blank, so "unknown" stays distinct from 0. Rates are
// expected as fractions, since the percent format shows 0.25 as 25.00%. An unlisted kind is
// written as text, and values that are not strings are serialized to JSON first.
void write_value(sheets::Sheet& s, std::uint32_t row, std::uint16_t col, const json::value* v, std::string_view kind,
                 const BookFormats& f, bool bold) {
    if (!v || v->is_null()) return;
    if (kind == "money")
        s.number(row, col, money_number(*v), bold ? f.bold_money : f.money);
    else if (kind == "rate")
        s.number(row, col, v->is_number() ? v->to_number<double>() : 0, bold ? f.bold_rate : f.rate);
    else if (kind == "count")
        s.number(row, col, v->is_number() ? v->to_number<double>() : 0, bold ? f.bold_count : f.count);
    else if (kind == "days")
        s.number(row, col, v->is_number() ? v->to_number<double>() : 0, bold ? f.bold_days : f.days);
    else if (v->is_string())
        s.text(row, col, std::string(v->get_string()), bold ? f.bold_text : nullptr);
    else
        s.text(row, col, svc::serialize_json(*v), bold ? f.bold_text : nullptr);
}

// An empty or unparsable time leaves the cell blank instead of failing the export.
void write_time(sheets::Sheet& s, std::uint32_t row, std::uint16_t col, const std::string& iso, const BookFormats& f) {
    if (iso.empty()) return;
    auto t = svc::parse_iso(iso);
    if (!t) return;
    // A spreadsheet time has no zone, so the eight hours are added here to show the local clock.
    // 01:30:45 UTC becomes 09:30:45, and the next line cuts it to 09:30:00 so the cell holds
    // exactly the minute it displays.
    const std::int64_t local = svc::unix_seconds(*t) + kShanghai;
    s.datetime(row, col, local - local % 60, f.time);
}

// Assembles the JSON text directly, so the large encoded file never passes through a JSON tree.
// The file name is serialized to get its quotes and escapes; the base64 alphabet holds no
// character that needs escaping.
Reply file_payload(const std::string& file_name, const std::string& bytes) {
    std::string body;
    // Base64 turns 3 bytes into 4, so 3000 bytes need 4000 characters, and the 256 leave room for
    // the wrapper and padding. It is only an estimate; the string still grows if the name is long.
    body.reserve(bytes.size() * 4 / 3 + 256);
    body += "{\"fileName\":";
    body += json::serialize(json::value(file_name));
    body += ",\"mimeType\":\"";
    body += kXlsxMime;
    body += "\",\"data\":\"";
    body += base64_encode(bytes);
    body += "\"}";
    return Reply::json_text(200, std::move(body));
}

// The entry is written in a write transaction of its own, not in the request's `tx`. It always
// records "success", so it must be called after the workbook is complete. The username stands in
// for an empty display name.
void export_oplog(Ctx& c, const std::string& action) {
    const auto& id = c.identity();
    c.db().write([&](svc::Tx& w) {
        svc::write_oplog(w, "tenant", c.tenant(), id.actor_id, id.display_name.empty() ? id.username : id.display_name,
                         action, "success", c.ip());
    });
}

void register_exports(svc::Area& a) {
    a.get("/statistics/report/export", export_report).perm("statistics.view").tenant();
    // The route asks for the same permission as the report; the extra right to see single sales is
    // checked inside export_sales.
    a.get("/statistics/report/sales/export", export_sales).perm("statistics.view").tenant();
}

}  // namespace orv::statistics
