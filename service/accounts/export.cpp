// GET /game-accounts/export: the accounts of the list's filter map as a workbook, one sheet
// per game in catalogue order. Each sheet opens with a frozen totals row, a title, a caption
// and the header row; the rows follow in the list's sort order. Totals are read first with
// one grouped query, then the rows stream through `tx.each` in the same read transaction,
// into the constant-memory writer, so memory stays flat whatever the inventory's size.
#include "accounts/list_query.hpp"
#include "accounts/routes.hpp"

#include "core/heavy.hpp"
#include "core/util.hpp"

#include <orv/base64.hpp>
#include <orv/sheets.hpp>

#include <fmt/format.h>

#include <cmath>
#include <set>

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Param;
using svc::Reply;
using svc::Row;
using svc::Tx;

// Decides how add() turns a stored column into a cell. Every kind fills one column except
// attributes, which spreads over as many columns as the game has attribute columns, possibly none.
enum class Col { text, money, time, tags, channel, employee, account_type, server, attributes };

// One selectable field. The key is what the `fields` parameter names and what Totals::cents is
// indexed by; the column is what the row query selects and add() reads back.
struct ExportField {
    const char* key;
    const char* label;
    const char* column;  // of game_accounts a
    Col kind;
    bool by_default;
    const char* total;  // caption of the money total, or nullptr
};

// Catalogue order: the order of the page's field picker and of the sheet's columns.
const ExportField kExportFields[] = {
    {"loginAccount", "游戏账号", "login_account", Col::text, true, nullptr},
    {"uid", "UID", "uid", Col::text, false, nullptr},
    {"accountTypeName", "账号类型", "account_type", Col::account_type, true, nullptr},
    {"serverName", "区服", "server_id", Col::server, true, nullptr},
    {"status", "流转状态", "status", Col::text, true, nullptr},
    {"accountStatus", "账号状态", "account_status", Col::text, true, nullptr},
    {"realNameStatus", "实名状态", "real_name_status", Col::text, true, nullptr},
    {"tagIds", "账号标签", "tag_ids", Col::tags, false, nullptr},
    {"gameAttributes", "游戏属性", "game_attributes", Col::attributes, true, nullptr},
    {"costPrice", "回收价", "cost_cents", Col::money, true, "总回收价"},
    {"acquiredAt", "收号时间", "acquired_at", Col::time, false, nullptr},
    {"recoveryChannelId", "收号渠道", "recovery_channel_id", Col::channel, false, nullptr},
    {"recoveryEmployeeId", "回收客服", "recovery_employee_id", Col::employee, true, nullptr},
    {"sellingPrice", "报价", "selling_cents", Col::money, true, "总报价"},
    {"salePrice", "出售价", "sale_price_cents", Col::money, false, "总出售价"},
    {"soldAt", "出售时间", "sold_at", Col::time, false, nullptr},
    {"updatedAt", "更新时间", "updated_at", Col::time, true, nullptr},
};

constexpr const char* kMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// 28800 seconds, added to UTC before formatting because the workbook's date cells carry no time
// zone.
constexpr std::int64_t kShanghai = 8 * 3600;
// Also the zero-based index of the first data row, since the head takes rows 0 to 3.
constexpr std::uint32_t kHeadRows = 4;  // totals, title, caption, headers

// Resolves the `fields` parameter. When absent, the default fields are used; "none" or an empty
// text leaves just the stock number column, which begin_sheet and add() write on their own. The
// result follows the table's order, whatever order the request used, and a key given twice counts
// once.
std::vector<const ExportField*> chosen_fields(const std::optional<std::string>& fields, bool has_cost) {
    std::set<std::string> keys;
    if (!fields) {
        for (const auto& f : kExportFields)
            if (f.by_default) keys.insert(f.key);
    } else if (trim(*fields) != "none") {
        std::string_view rest = *fields;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            // With no comma left, substr(0, npos) takes the whole remainder. For "uid, ,status"
            // the loop collects uid and status and skips the blank piece.
            std::string key = trim(std::string(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (key.empty()) continue;
            bool known = false;
            for (const auto& f : kExportFields) known = known || key == f.key;
            // An unknown key refuses the whole export instead of silently leaving a column out.
            if (!known) svc::bad_request("导出字段无效：" + key, "INVALID_FIELD");
            keys.insert(key);
        }
    }
    std::vector<const ExportField*> out;
    for (const auto& f : kExportFields) {
        if (!keys.count(f.key)) continue;
        if (std::string_view(f.key) == "costPrice" && !has_cost) continue;  // as the list drops cost filters
        out.push_back(&f);
    }
    return out;
}

// Unpacks each bind variant into a database parameter, keeping the order so that values still
// match the placeholders in the WHERE text.
std::vector<Param> to_params(const std::vector<Bind>& binds) {
    std::vector<Param> out;
    for (const auto& b : binds) std::visit([&](const auto& x) { out.emplace_back(x); }, b);
    return out;
}

// Seconds since 1970 in Asia/Shanghai of a stored UTC time, or nothing.
std::optional<std::int64_t> local_seconds(const std::string& iso) {
    if (iso.empty()) return std::nullopt;
    auto t = svc::parse_iso(iso);
    if (!t) return std::nullopt;
    // For example 20:00 UTC is 72000 seconds into the day; adding 28800 gives 100800, which is
    // 04:00 on the next day.
    return svc::unix_seconds(*t) + kShanghai;
}

// Pairs a copy of the definition, which attribute_cell needs to format values, with the finished
// column heading: the label, followed by the unit in full-width brackets if there is one.
struct AttrColumn {
    AttributeDef def;
    std::string header;
};

// One game's attribute columns: enabled, non-image attributes of enabled groups, form order.
std::vector<AttrColumn> attribute_columns(CatalogCache& cat, const std::string& game_id,
                                          std::map<std::string, std::string>& option_labels) {
    std::vector<AttrColumn> out;
    const auto& defs = cat.definitions(game_id);
    const json::object& form = cat.form(game_id);
    // Adds this game's option labels to the caller's map without clearing it, so labels of games
    // already exported stay in it.
    if (auto o = form.find("options"); o != form.end() && o->value().is_array())
        for (const auto& ov : o->value().get_array())
            if (ov.is_object()) option_labels[str_of(ov.get_object(), "id")] = str_of(ov.get_object(), "label");
    // Walks the form's array and not `defs`, because that map is sorted by id and would lose the
    // form's order. The map only supplies the parsed definition.
    if (auto d = form.find("definitions"); d != form.end() && d->value().is_array())
        for (const auto& dv : d->value().get_array()) {
            if (!dv.is_object()) continue;
            auto it = defs.find(str_of(dv.get_object(), "id"));
            if (it == defs.end()) continue;
            const AttributeDef& def = it->second;
            if (!def.enabled || !def.group_enabled || def.value_type == "image") continue;
            std::string header = def.unit.empty() ? def.label : def.label + "（" + def.unit + "）";
            out.push_back({def, header});
        }
    return out;
}

// Writes the workbook front to back. begin_sheet must run before the first add(), since it sets
// the current sheet, its attribute columns and the next row; finish() comes last and returns the
// file's bytes. The caller watches full() and starts another sheet when it turns true.
class ExportBook {
public:
    ExportBook(std::vector<const ExportField*> fields) : fields_(std::move(fields)), writer_(svc::work_tmp_dir()) {
        // Formats are created once here and shared by all sheets. The "@" format marks a cell as
        // text, so numbers and logins made of digits keep leading zeros and full length.
        title_ = writer_.format({.bold = true});
        head_ = writer_.format({.bold = true, .fill = 0xF2F2F2});
        text_ = writer_.format({.num_format = "@"});
        money_ = writer_.format({.num_format = "0.00"});
        total_ = writer_.format({.num_format = "¥#,##0.00", .bold = true});
        time_ = writer_.format({.num_format = "yyyy-mm-dd hh:mm"});
    }

    struct Totals {
        long long rows = 0;
        std::map<std::string, long long> cents;  // by field key
    };

    // Starts a sheet: totals row, title, caption, headers; panes frozen below the headers.
    void begin_sheet(const std::string& wanted, const std::string& game_name, const Totals& totals,
                     std::vector<AttrColumn> attrs) {
        attrs_ = std::move(attrs);
        // taken_ persists across sheets, so sheet_name sees the names passed through it earlier
        // when it picks the next one.
        sheet_ = &writer_.add_sheet(sheets::Writer::sheet_name(wanted, taken_));
        std::vector<std::string> headers{"库存编号"};
        // This walk must expand fields exactly as add() does, or headings and values would drift
        // apart from the first attribute column on.
        for (const auto* f : fields_) {
            if (f->kind == Col::attributes) {
                for (const auto& a : attrs_) headers.push_back(a.header);
            } else {
                headers.push_back(f->label);
            }
        }
        // Cannot underflow: the stock number heading is always present, so the smallest value is
        // 0.
        const auto last = static_cast<std::uint16_t>(headers.size() - 1);
        sheet_->text(0, 0, fmt::format("汇总 · {} 条", totals.rows), title_);
        // Totals sit in caption and amount pairs from column 1, independent of the columns below
        // them. With the default fields and cost access, the cost total takes columns 1 and 2 and
        // the asking price total columns 3 and 4.
        std::uint16_t col = 1;
        for (const auto* f : fields_) {
            if (!f->total) continue;
            sheet_->text(0, col++, f->total, title_);
            auto it = totals.cents.find(f->key);
            // Amounts are held in cents and shown in yuan: 123450 becomes 1234.50. A field without
            // an entry shows 0.
            sheet_->number(0, col++, it == totals.cents.end() ? 0.0 : static_cast<double>(it->second) / 100.0, total_);
        }
        sheet_->merge(1, 0, 1, last, "账号库存 · " + game_name, title_);
        sheet_->merge(2, 0, 2, last, "库存明细", head_);
        for (std::uint16_t c = 0; c <= last; ++c) sheet_->text(3, c, headers[c], head_);
        sheet_->column_width(0, last, 16);
        sheet_->freeze(kHeadRows, 0);
        sheet_->autofilter(3, 0, 3, last);
        next_row_ = kHeadRows;
    }

    // next_row_ is zero-based, so reaching max_rows means the last allowed row has been written.
    bool full() const { return next_row_ >= sheets::Sheet::max_rows; }

    // Writes one account as the next row. Cells without a value are left out, but the column
    // counter still moves on, which keeps later values under their headings. `names` maps channel,
    // employee and tag ids to display names.
    void add(const Row& r, CatalogCache& cat, const std::map<std::string, std::string>& names) {
        const std::uint32_t row = next_row_++;
        sheet_->text(row, 0, r.str("number"), text_);
        std::uint16_t col = 1;
        const std::string game_id = r.str("game_id");
        for (const auto* f : fields_) {
            const std::string column = f->column;
            switch (f->kind) {
                case Col::text:
                    if (auto v = r.str(column.c_str()); !v.empty()) sheet_->text(row, col, v, text_);
                    break;
                case Col::money:
                    // A price never entered stays blank, so it can be told apart from a real 0.00.
                    if (!r.null(r.index(column)))
                        sheet_->number(row, col, static_cast<double>(r.i64(column.c_str())) / 100.0, money_);
                    break;
                case Col::time:
                    if (auto t = local_seconds(r.str(column.c_str()))) sheet_->datetime(row, col, *t, time_);
                    break;
                case Col::account_type:
                    if (auto v = r.str(column.c_str()); !v.empty())
                        sheet_->text(row, col, cat.account_type_name(game_id, v));
                    break;
                case Col::server:
                    if (auto v = r.str(column.c_str()); !v.empty()) sheet_->text(row, col, cat.server_path(v));
                    break;
                case Col::channel:
                case Col::employee:
                    if (auto v = r.str(column.c_str()); !v.empty()) {
                        auto it = names.find(v);
                        // An id without a known name is written as it is, so the reference is not
                        // lost from the sheet.
                        sheet_->text(row, col, it == names.end() ? v : it->second);
                    }
                    break;
                case Col::tags: {
                    std::string joined;
                    // Tags are stored as a JSON array of ids. Text that does not parse, or is not
                    // an array, leaves the cell empty, and entries that are not strings are passed
                    // over.
                    if (auto parsed = parse_json(r.str(column.c_str())); parsed && parsed->is_array())
                        for (const auto& t : parsed->get_array()) {
                            if (!t.is_string()) continue;
                            auto it = names.find(std::string(t.get_string()));
                            if (!joined.empty()) joined += "、";
                            joined += it == names.end() ? std::string(t.get_string()) : it->second;
                        }
                    if (!joined.empty()) sheet_->text(row, col, joined);
                    break;
                }
                case Col::attributes: {
                    auto parsed = parse_json(r.str(column.c_str()));
                    const json::object* values = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
                    // Advances once per attribute column even if this account has no value for it;
                    // the `continue` below then skips the shared increment, which would otherwise
                    // leave a gap of one column.
                    for (const auto& a : attrs_) {
                        if (values)
                            if (auto it = values->find(a.def.id); it != values->end())
                                attribute_cell(row, col, a.def, it->value());
                        ++col;
                    }
                    continue;  // col already advanced
                }
            }
            ++col;
        }
    }

    // Filled by attribute_columns at each sheet start and read by attribute_cell to turn option
    // ids into labels.
    std::map<std::string, std::string> option_labels;

    std::string finish() { return writer_.finish(); }

private:
    // The attribute's declared type decides first, then the JSON shape of the value. A number
    // attribute stored as text therefore lands in the string branch, and several chosen options
    // arrive as an array and are joined. Null writes nothing.
    void attribute_cell(std::uint32_t row, std::uint16_t col, const AttributeDef& def, const json::value& v) {
        auto label = [&](const json::value& x) -> std::string {
            // An id that is not a string is looked up by its JSON text, so a stored 3 is searched
            // as "3". Without a label the id itself is shown.
            std::string id = x.is_string() ? std::string(x.get_string()) : json::serialize(x);
            auto it = option_labels.find(id);
            return it == option_labels.end() ? id : it->second;
        };
        if (v.is_null()) return;
        if (def.value_type == "boolean") {
            // A boolean attribute holding some other kind of value leaves the cell blank.
            if (v.is_bool()) sheet_->text(row, col, v.get_bool() ? "是" : "否");
        } else if (def.value_type == "number" && (v.is_double() || v.is_int64() || v.is_uint64())) {
            sheet_->number(row, col, v.to_number<double>());
        } else if (def.value_type == "option") {
            sheet_->text(row, col, label(v));
        } else if (v.is_array()) {
            std::string joined;
            for (const auto& x : v.get_array()) {
                if (!joined.empty()) joined += "、";
                joined += label(x);
            }
            if (!joined.empty()) sheet_->text(row, col, joined);
        } else if (v.is_string()) {
            if (!v.get_string().empty()) sheet_->text(row, col, std::string(v.get_string()));
        } else {
            sheet_->text(row, col, json::serialize(v));
        }
    }

    std::vector<const ExportField*> fields_;
    sheets::Writer writer_;
    std::vector<std::string> taken_;
    // Points at the sheet being filled; the sheet itself belongs to writer_. It stays null until
    // begin_sheet has run.
    sheets::Sheet* sheet_ = nullptr;
    std::uint32_t next_row_ = 0;
    std::vector<AttrColumn> attrs_;
    sheets::Format *title_, *head_, *text_, *money_, *total_, *time_;
};

// Collects filters, builds the list query, reads totals, then streams rows into the workbook and
// returns it as base64 inside JSON. Totals must be known before the rows, because a sheet's first
// line carries them and is written before its data.
Reply export_accounts(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    Params params;
    for (std::string_view key : list_filter_keys())
        if (auto v = ctx.query(key)) params[std::string(key)] = *v;
    // The recovery view needs its own permission on top of the one the route demands.
    if (params.count("view") && params["view"] == "recovery") ctx.require("account.recovery-view");
    ListContext lc;
    lc.tenant_id = tenant;
    // Used twice: build_list_query receives it with the context, and chosen_fields drops the cost
    // column without it.
    lc.has_cost = ctx.can("account.cost");
    lc.now_seconds = svc::unix_seconds(svc::Clock::now());
    lc.today = svc::business_day_number(lc.now_seconds);
    const auto fields = chosen_fields(ctx.query("fields"), lc.has_cost);

    svc::HeavySlot slot;
    Tx& tx = ctx.tx();
    // PostgreSQL accepts this only before the transaction's first query, so it stands ahead of
    // CatalogCache, which reads the version at once. Under the default level each statement sees
    // its own snapshot, and a total could disagree with the rows below it.
    if (tx.backend() == svc::Backend::postgresql) tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    CatalogCache cat(tx);
    // Attribute filters depend on the game's definitions, so they are picked up only when a game
    // is given. An attribute with id a1 is looked for as attribute.a1, attributeMin.a1 and
    // attributeMax.a1; this has to finish before build_list_query reads params.
    if (auto g = params.find("gameId"); g != params.end() && !trim(g->second).empty()) {
        for (const auto& [attr_id, def] : cat.definitions(trim(g->second))) {
            lc.attributes[attr_id] = AttributeFilterDef{def.value_type};
            for (const char* prefix : {"attribute.", "attributeMin.", "attributeMax."})
                if (auto v = ctx.query(std::string(prefix) + attr_id)) params[std::string(prefix) + attr_id] = *v;
        }
    }
    auto built = build_list_query(params, lc);
    if (auto* err = std::get_if<ListQueryError>(&built)) svc::bad_request(err->message, "INVALID_FILTER");
    const ListQuery& q = std::get<ListQuery>(built);
    const auto binds = to_params(q.binds);

    // Totals per game over the same filter, before the rows.
    std::map<std::string, ExportBook::Totals> totals;
    long long all_rows = 0;
    for (const auto& r :
         tx.query("SELECT a.game_id, COUNT(*) AS n, SUM(a.cost_cents) AS cost, SUM(a.selling_cents) AS selling,"
                  " SUM(a.sale_price_cents) AS sale FROM game_accounts a WHERE " +
                      q.where + " GROUP BY a.game_id",
                  binds)) {
        auto& t = totals[r.str("game_id")];
        t.rows = r.i64("n");
        // The sum is read whatever the caller may see; begin_sheet prints totals only for chosen
        // fields, and chosen_fields has already removed cost where it is not permitted.
        t.cents["costPrice"] = r.i64("cost");
        t.cents["sellingPrice"] = r.i64("selling");
        t.cents["salePrice"] = r.i64("sale");
        all_rows += t.rows;
    }

    // Names of channels, tags and employees of the tenant.
    std::map<std::string, std::string> names;
    // Neither query filters on deletion, so accounts pointing at removed entries still show a name
    // while the row exists.
    for (const auto& r : tx.query("SELECT id, label FROM dictionary_items WHERE tenant_id = ?", {tenant}))
        names[r.str(0)] = r.str(1);
    for (const auto& r : tx.query("SELECT id, name FROM employees WHERE tenant_id = ?", {tenant}))
        names[r.str(0)] = r.str(1);

    ExportBook book(fields);
    // The number and game are needed whatever fields were chosen: add() reads both, and the loop
    // below starts sheets by game. Added column names come from kExportFields, not from the
    // request.
    std::string select = "SELECT a.id, a.number, a.game_id";
    for (const auto* f : fields) select += std::string(", a.") + f->column;
    select += " FROM game_accounts a WHERE " + q.where + " ORDER BY a.game_id, " + q.order_by;

    std::string current;
    std::string game_name;
    int part = 1;
    // With no match the row callback never runs, so one sheet with headings and a zero count is
    // started here.
    if (all_rows == 0) {
        std::vector<const ExportField*> plain;
        ExportBook::Totals none;
        book.begin_sheet("账号库存", "", none, {});
    }
    tx.each(select, binds, [&](const Row& r) {
        const std::string game_id = r.str("game_id");
        // Sorting by game first keeps each game's rows together, so a change of id means the
        // previous game is finished. A full sheet starts the next part of the same game, and its
        // head repeats the totals of the whole game.
        if (game_id != current || book.full()) {
            part = game_id != current ? 1 : part + 1;
            current = game_id;
            const json::object* g = cat.game(game_id);
            // A game no longer in the catalogue is titled by its id.
            game_name = g ? str_of(*g, "name") : game_id;
            std::vector<AttrColumn> attrs;
            for (const auto* f : fields)
                if (f->kind == Col::attributes) attrs = attribute_columns(cat, game_id, book.option_labels);
            // A game longer than a sheet continues on "{name}（2）" and so on.
            std::string wanted = part == 1 ? game_name : fmt::format("{}（{}）", game_name, part);
            book.begin_sheet(wanted, game_name, totals[game_id], std::move(attrs));
        }
        book.add(r, cat, names);
    });
    std::string bytes = book.finish();

    // The file name in Asia/Shanghai time.
    const std::int64_t local = lc.now_seconds + kShanghai;
    sheets::Cell stamp;
    stamp.type = sheets::CellType::date;
    // Seconds are dropped, as the name carries only hours and minutes.
    stamp.number = sheets::unix_to_serial(local - local % 60);
    std::string shown = stamp.display();  // "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD"
    // A midnight stamp is displayed without its time; padding it keeps the substr calls below
    // within the text. A time of 09:07 ends the name in -0907.xlsx.
    if (shown.size() == 10) shown += " 00:00:00";
    std::string file_name = fmt::format("账号库存-{}{}{}-{}{}.xlsx", shown.substr(0, 4), shown.substr(5, 2),
                                        shown.substr(8, 2), shown.substr(11, 2), shown.substr(14, 2));

    svc::Database& db = ctx.db();
    const auto& id = ctx.identity();
    // The log entry goes through its own write transaction, and only after finish() has returned,
    // so an export that failed earlier leaves no success entry.
    db.write([&](Tx& w) {
        svc::write_oplog(w, "tenant", tenant, id.actor_id, id.display_name.empty() ? id.username : id.display_name,
                         fmt::format("导出账号库存 {} 条", all_rows), "success", ctx.ip());
    });

    std::string body;
    // Base64 turns 3 bytes into 4 characters, so 3000 bytes need 4000; the extra 256 leaves room
    // for the JSON around them.
    body.reserve(bytes.size() * 4 / 3 + 256);
    body += "{\"fileName\":";
    body += json::serialize(json::value(file_name));
    body += ",\"mimeType\":\"";
    body += kMime;
    body += "\",\"data\":\"";
    // The base64 alphabet has no character that JSON must escape, so the data is appended
    // directly; only the file name goes through the serialiser.
    body += base64_encode(bytes);
    body += "\"}";
    return Reply::json_text(200, std::move(body));
}

}  // namespace

void register_export_routes(svc::Area& a) {
    a.get("/game-accounts/export", export_accounts).perm("account.export").tenant();
}

}  // namespace orv::accounts
