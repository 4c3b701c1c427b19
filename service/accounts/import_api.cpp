// Import routes of the inventory. GET /account-sync/imports/template/games lists the games a
// template can be made for: enabled games with at least one enabled account type, in catalogue
// order, with the number of attributes the game requires at intake and the tenant's accounts.
// GET /account-sync/imports/template writes the fill-in workbook: per chosen game a 填写 sheet
// (row 1 names the game and its code, row 2 the headers, data from row 3), a 选项 sheet that
// holds the drop-down lists and a 说明 sheet.
#include "accounts/import.hpp"
#include "accounts/routes.hpp"

#include "catalog/catalog.hpp"
#include "core/crypto.hpp"
#include "core/heavy.hpp"
#include "core/rows.hpp"
#include "core/util.hpp"
#include "stores/stores.hpp"
#include "trading/listing_store.hpp"
#include "workbench/activity.hpp"

#include <orv/base64.hpp>
#include <orv/sheets.hpp>

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <thread>

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Reply;
using svc::Tx;
// "import" opens a line badly for the formatter (a module import); the area's import code is imp::.
namespace imp = orv::accounts::import;

// Counts the tenant's accounts with one grouped query up front, then walks the games and looks
// each count up by game id. A game the tenant has no accounts for is missing from the map and is
// answered with 0.
Reply template_games(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    svc::Tx& tx = ctx.tx();
    CatalogCache cat(tx);
    std::map<std::string, long long> accounts;
    for (const auto& r :
         tx.query("SELECT game_id, COUNT(*) FROM game_accounts WHERE tenant_id = ? GROUP BY game_id", {tenant}))
        accounts[r.str(0)] = r.i64(1);
    json::array items;
    for (
        const auto& g : tx.query(
            "SELECT g.id, g.code, g.name FROM games g WHERE g.enabled = 1 AND EXISTS (SELECT 1 FROM game_account_types t"
            " WHERE t.game_id = g.id AND t.enabled = 1) ORDER BY g.id")) {
        const std::string id = g.str(0);
        long long required = 0;
        // These conditions match the ones template_columns uses to give an attribute a column, so
        // the number shown here agrees with the sheet. Change both together. Image attributes are
        // left out of both.
        for (const auto& [attr_id, def] : cat.definitions(id))
            if (def.required_on_intake && def.enabled && def.group_enabled && def.value_type != "image") ++required;
        items.push_back(json::object{{"code", g.str(1)},
                                     {"name", g.str(2)},
                                     {"attributes", required},
                                     {"accounts", accounts.count(id) ? accounts[id] : 0}});
    }
    return json::object{{"items", std::move(items)}};
}

// One column of the fill-in sheet. download_template reads it three times: for the header, cell
// format and drop-down of the 填写 sheet, for a list on the 选项 sheet, and for a line of explanation
// on the 说明 sheet.
struct TemplateColumn {
    std::string label;
    bool required = false;
    std::string hint;
    std::string example;
    char format = 0;                   // 't' text, 'm' money, 'd' date-time, 'D' date
    std::vector<std::string> choices;  // a drop-down from the 选项 sheet when not empty
};

// Quotes a sheet name for use in a formula. An apostrophe inside the name is doubled, so a sheet
// called A'B becomes 'A''B'. Without that the reference would end at the inner apostrophe.
std::string quoted_sheet(const std::string& name) {
    std::string out = "'";
    for (char c : name) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Turns a zero-based column index into spreadsheet letters. There is no zero digit in this
// notation, so the index is raised by one and lowered again at each digit: 0 gives A, 25 gives Z,
// and 26 becomes 27, which yields A, then 1, which yields another A, so AA.
std::string column_letters(std::uint32_t col) {
    std::string s;
    for (++col; col; col = (col - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
    return s;
}

// Cuts after `max` UTF-8 characters. Bytes of the form 10xxxxxx continue a character and are not
// counted, so the cut falls just before the first byte of character max + 1 and a Chinese
// character is not split. Text that is short enough comes back whole.
std::string cut_chars(const std::string& s, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > max) return s.substr(0, i);
    return s;
}

// Builds the columns in sheet order: number, login, type, server and stock state, then the fixed
// fields this game requires, then its required attributes. The labels become the headers of the 填写
// sheet.
std::vector<TemplateColumn> template_columns(svc::Tx& tx, CatalogCache& cat, const std::string& tenant,
                                             const std::string& game_id, bool has_cost) {
    std::vector<TemplateColumn> cols;
    cols.push_back({"来源编号", false, "本系统内可不填；用于重复导入时识别同一行", "SRC-0001", 't', {}});
    cols.push_back({"游戏账号", true, "登录用的游戏账号", "13800000000", 't', {}});
    std::vector<std::string> types;
    for (const auto& r :
         tx.query("SELECT name FROM game_account_types WHERE game_id = ? AND enabled = 1 ORDER BY sort_order, code",
                  {game_id}))
        types.push_back(r.str(0));
    // The type column, and the server column below, appear when the game has entries to choose
    // from. A game without enabled servers gets no server column instead of a required one that
    // nobody could fill.
    if (!types.empty()) cols.push_back({"账号类型", true, "从下拉列表选择", types.front(), 0, types});
    std::vector<std::string> servers;
    // The list holds what server_path returns for the id, not the bare server name, in line with
    // the 大区 / 服务器 form the hint asks for.
    for (const auto& r : tx.query("SELECT id FROM game_servers WHERE game_id = ? AND enabled = 1 AND selectable = 1"
                                  " ORDER BY sort_order, name",
                                  {game_id}))
        servers.push_back(cat.server_path(r.str(0)));
    if (!servers.empty())
        cols.push_back({"区服", true, "从下拉列表选择（大区 / 服务器）", servers.front(), 0, servers});
    cols.push_back({"库存状态", false, "在库或回收中，不填为在库", "在库", 0, {"在库", "回收中"}});

    const json::object settings = catalog::game_field_settings(tx, game_id);
    auto dictionary = [&](std::string_view type) {
        std::vector<std::string> out;
        for (const auto& r :
             tx.query("SELECT label FROM dictionary_items WHERE tenant_id = ? AND type = ? AND enabled = 1"
                      " AND deleted = 0 ORDER BY label",
                      {tenant, std::string(type)}))
            out.push_back(r.str(0));
        return out;
    };
    for (const auto& f : fixed_fields()) {
        // Optional fields get no column; the 说明 sheet tells the user to complete them on the
        // account afterwards. The settings are the chosen game's own, so two games in one workbook
        // can have different columns.
        if (!resolve_field_setting(&settings, f.key).required) continue;
        // Someone without the cost permission gets no cost column even when the game requires the
        // field.
        if (f.cost_only && !has_cost) continue;
        TemplateColumn c{std::string(f.label), true, "", "", 0, {}};
        const std::string_view kind = f.kind;
        // The text format stops the spreadsheet program from reading a typed value as a number,
        // which would turn 00123 into 123 or show a long id in scientific notation.
        if (kind == "text" || kind == "secret")
            c.format = 't';
        else if (kind == "money")
            c.format = 'm', c.hint = "金额，最多两位小数", c.example = "100.00";
        else if (kind == "datetime")
            c.format = 'd', c.example = "2026-12-01 09:30";
        else if (kind == "date")
            c.format = 'D', c.example = "2026-12-01";
        else if (kind == "boolean")
            c.choices = {"是", "否"};
        else if (kind == "word")
            for (std::size_t i = 0; i < f.word_count; ++i) c.choices.emplace_back(f.words[i].label);
        else if (kind == "employee")
            for (const auto& r :
                 tx.query("SELECT name FROM employees WHERE tenant_id = ? AND deleted = 0 ORDER BY name", {tenant}))
                c.choices.push_back(r.str(0));
        else if (kind == "dictionary")
            c.choices = dictionary(f.dictionary_type);
        else if (kind == "dictionaryList")
            c.hint = "多个用「、」分隔";
        // The comma joins both assignments under the one condition. For a yes/no field, choices
        // are 是 and 否, the hint is still empty, so the hint becomes the drop-down text and the
        // example becomes 是. Kinds that set their own hint above have no choices and pass by.
        if (!c.choices.empty() && c.hint.empty()) c.hint = "从下拉列表选择", c.example = c.choices.front();
        cols.push_back(std::move(c));
    }
    // Attributes required at intake, in form order.
    const auto& defs = cat.definitions(game_id);
    const json::object& form = cat.form(game_id);
    // Option labels grouped by attribute id, gathered in one pass before the attributes are
    // walked, so each option attribute below takes its list with a single lookup.
    std::map<std::string, std::vector<std::string>> option_labels;
    if (auto o = form.find("options"); o != form.end() && o->value().is_array())
        for (const auto& ov : o->value().get_array())
            if (ov.is_object() && bool_of(ov.get_object(), "enabled", true))
                option_labels[str_of(ov.get_object(), "attributeId")].push_back(str_of(ov.get_object(), "label"));
    // The form's array gives the order of the columns, while the definition behind each id
    // supplies the typed values that are tested. An entry whose id has no definition is passed
    // over.
    if (auto d = form.find("definitions"); d != form.end() && d->value().is_array())
        for (const auto& dv : d->value().get_array()) {
            if (!dv.is_object()) continue;
            auto it = defs.find(str_of(dv.get_object(), "id"));
            if (it == defs.end()) continue;
            const AttributeDef& def = it->second;
            if (!def.required_on_intake || !def.enabled || !def.group_enabled || def.value_type == "image") continue;
            TemplateColumn c{def.label, true, "", "", 0, {}};
            if (def.value_type == "option")
                c.choices = option_labels[def.id], c.hint = "从下拉列表选择";
            else if (def.value_type == "boolean")
                c.choices = {"是", "否"}, c.hint = "是或否";
            else if (def.value_type == "option_list")
                c.hint = "多个用「、」分隔";
            else if (def.value_type == "number")
                c.hint = def.unit.empty() ? "数字" : "数字，单位：" + def.unit;
            else if (def.value_type == "datetime")
                c.format = 'd';
            if (!c.choices.empty()) c.example = c.choices.front();
            cols.push_back(std::move(c));
        }
    return cols;
}

// Parses the requested codes, writes three sheets per game, then answers with the workbook as
// base64 inside a JSON object. An unknown game code refuses the whole request, not just its own
// sheets.
Reply download_template(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    std::vector<std::string> codes;
    const std::string games = ctx.query("games").value_or("");
    // Splits at commas, trims, and drops empty and repeated codes while keeping the order in which
    // they were asked for: "a, b,,a" gives a and b. The views point into `games`, which has to
    // outlive the loop.
    for (std::string_view rest = games; !rest.empty();) {
        auto comma = rest.find(',');
        std::string code = trim(std::string(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
    if (codes.empty()) svc::bad_request("请选择游戏", "INVALID_QUERY");
    if (codes.size() > 50) svc::bad_request("一次最多选择 50 个游戏", "INVALID_QUERY");
    // Taken after the count checks, so a request that names no game or too many is refused before
    // it occupies a slot.
    svc::HeavySlot slot;
    svc::Tx& tx = ctx.tx();
    CatalogCache cat(tx);
    const bool has_cost = ctx.can("account.cost");

    sheets::Writer w(svc::work_tmp_dir());
    sheets::Format* bold = w.format({.bold = true});
    sheets::Format* head = w.format({.bold = true, .fill = 0xF2F2F2});
    sheets::Format* text = w.format({.num_format = "@"});
    sheets::Format* money = w.format({.num_format = "0.00"});
    sheets::Format* when = w.format({.num_format = "yyyy-mm-dd hh:mm"});
    sheets::Format* day = w.format({.num_format = "yyyy-mm-dd"});
    // Shared by every sheet_name call across the games. Two games whose names agree in their first
    // 28 characters lead to the same base name, so the names already given have to be carried
    // along.
    std::vector<std::string> taken;
    bool first = true;
    for (const auto& code : codes) {
        auto g = tx.query_one("SELECT id, name, code FROM games WHERE code = ?", {code});
        if (!g) svc::bad_request("游戏不存在：" + code, "INVALID_QUERY");
        const std::string game_id = g->str(0), name = g->str(1);
        const auto cols = template_columns(tx, cat, tenant, game_id, has_cost);
        // A workbook sheet name may have at most 31 characters. The suffix, such as -填写, takes
        // three, which leaves 28 for the game's name.
        const std::string base = cut_chars(name, 28);
        sheets::Sheet& fill = w.add_sheet(sheets::Writer::sheet_name(base + "-填写", taken));
        // The name is kept because the drop-down formulas on the 填写 sheet have to refer to the 选项
        // sheet by it.
        const std::string options_name = sheets::Writer::sheet_name(base + "-选项", taken);
        sheets::Sheet& options = w.add_sheet(options_name);
        sheets::Sheet& notes = w.add_sheet(sheets::Writer::sheet_name(base + "-说明", taken));
        if (first) fill.activate();
        first = false;

        // 填写
        fill.text(0, 0, fmt::format("游戏：{}　游戏编码：{}（请勿修改本行，从第 3 行开始填写）", name, g->str(2)),
                  bold);
        // Counts the drop-downs, not the columns. The 选项 sheet has one column per drop-down, so a
        // column without choices must not advance it.
        std::uint16_t option_col = 0;
        for (std::uint16_t c = 0; c < cols.size(); ++c) {
            const auto& col = cols[c];
            sheets::Format* f = col.format == 't'   ? text
                                : col.format == 'm' ? money
                                : col.format == 'd' ? when
                                : col.format == 'D' ? day
                                                    : nullptr;
            fill.column_width(c, c, 18, f);
            fill.text(1, c, col.label, head);
            if (!col.choices.empty()) {
                const std::string letters = column_letters(option_col++);
                // Row index 2 is sheet row 3, the first data row. The lists start in row 2 of the
                // 选项 sheet, under their label, so the last row is the number of choices plus one:
                // the third drop-down with two choices refers to $C$2:$C$3. The dollar signs keep
                // the range fixed for every row of the column.
                fill.list_validation(2, c, 100001, c,
                                     fmt::format("={}!${}$2:${}${}", quoted_sheet(options_name), letters, letters,
                                                 col.choices.size() + 1));
            }
        }
        // 选项: one column per drop-down, its label on top.
        std::vector<const TemplateColumn*> lists;
        // Has to apply the same test in the same order as the loop that handed out option_col.
        // Otherwise a drop-down would offer the values of another column.
        for (const auto& col : cols)
            if (!col.choices.empty()) lists.push_back(&col);
        std::size_t longest = 0;
        for (std::uint16_t c = 0; c < lists.size(); ++c) {
            options.text(0, c, lists[c]->label, head);
            longest = std::max(longest, lists[c]->choices.size());
        }
        // The lists differ in length, so the rows run to the longest one and shorter lists leave
        // their lower cells empty.
        for (std::size_t r = 0; r < longest; ++r)
            for (std::uint16_t c = 0; c < lists.size(); ++c)
                if (r < lists[c]->choices.size())
                    options.text(static_cast<std::uint32_t>(r + 1), c, lists[c]->choices[r], text);
        // 说明
        notes.column_width(0, 3, 24);
        const char* const heads[] = {"列名", "是否必填", "填写说明", "示例"};
        for (std::uint16_t c = 0; c < 4; ++c) notes.text(0, c, heads[c], head);
        std::uint32_t r = 1;
        for (const auto& col : cols) {
            notes.text(r, 0, col.label);
            notes.text(r, 1, col.required ? "是" : "否");
            if (!col.hint.empty()) notes.text(r, 2, col.hint);
            if (!col.example.empty()) notes.text(r, 3, col.example, text);
            ++r;
        }
        // Leaves one empty row between the table of columns and the general notes.
        ++r;
        for (const char* line :
             {"每行一个账号，从第 3 行开始填写；第 1 行写明了游戏，请勿修改。", "导入时密码立即加密保存。",
              "模板只含本游戏入库必填的列，其他资料可在导入后到账号详情中补充。",
              "多选的列（如账号标签）多个用「、」分隔。"})
            notes.text(r++, 0, line);
    }
    std::string bytes = w.finish();
    // The date in the file name is the day in UTC+8. Eight hours are added and the remainder of
    // the day is taken off: 20:00 UTC becomes 04:00 of the next day and then that day's midnight,
    // so the file carries the later date.
    const std::int64_t local = svc::unix_seconds(svc::Clock::now()) + 8 * 3600;
    sheets::Cell stamp;
    stamp.type = sheets::CellType::date;
    stamp.number = sheets::unix_to_serial(local - local % 86400);
    const std::string shown = stamp.display();  // YYYY-MM-DD
    const std::string file_name =
        fmt::format("账号导入模板-{}{}{}.xlsx", shown.substr(0, 4), shown.substr(5, 2), shown.substr(8, 2));
    // The answer is put together by hand so that the large base64 text is appended once instead of
    // passing through a JSON value. The file name is serialized because it needs quoting; base64
    // characters need no escaping in a JSON string.
    std::string body =
        "{\"fileName\":" + json::serialize(json::value(file_name)) +
        ",\"mimeType\":\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\",\"data\":\"";
    body += base64_encode(bytes);
    body += "\"}";
    return Reply::json_text(200, std::move(body));
}

// ---- preview and commit

struct ImportRequest {
    imp::Source source = imp::Source::template_file;
    std::string bytes;
    std::string file_name;
    json::object resolutions;
};

// Reads an optional or required string member. A missing key and null count as the same thing and
// give "" unless the member is required; any other type is a 400. The message for a missing value
// speaks of the file because `data` is the one member asked for as required.
std::string body_text(const json::object& body, const char* key, bool required) {
    auto it = body.find(key);
    if (it == body.end() || it->value().is_null()) {
        if (required) svc::bad_request("请选择要导入的文件");
        return {};
    }
    if (!it->value().is_string()) svc::bad_request("导入请求格式不正确");
    return std::string(it->value().get_string());
}

// Reads the request body for both routes; a preview passes false and any resolutions in its body
// are ignored. The source is read before the data because decode_file checks the file against it.
ImportRequest read_import(Ctx& ctx, bool with_resolutions) {
    const json::object& body = ctx.body();
    ImportRequest r;
    r.source = imp::source_of(body_text(body, "source", false));
    r.file_name = body_text(body, "fileName", false);
    r.bytes = imp::decode_file(body_text(body, "data", true), r.source);
    if (!with_resolutions) return r;
    if (auto it = body.find("resolutions"); it != body.end() && !it->value().is_null()) {
        if (!it->value().is_object()) svc::bad_request("冲突处理格式不正确");
        // Rebuilds each resolution from its action and a non-empty accountId. decide can then
        // treat every entry as an object with a valid action, and further members sent by the page
        // do not change the fingerprint of the commit.
        for (const auto& [key, v] : it->value().get_object()) {
            if (!v.is_object()) svc::bad_request("冲突处理格式不正确");
            const std::string action = str_of(v.get_object(), "action");
            if (action != "keep" && action != "overwrite" && action != "skip") svc::bad_request("冲突处理方式无效");
            json::object clean{{"action", action}};
            if (auto a = v.get_object().find("accountId");
                a != v.get_object().end() && a->value().is_string() && !a->value().get_string().empty())
                clean["accountId"] = a->value().get_string();
            r.resolutions[key] = std::move(clean);
        }
    }
    return r;
}

// JSON with the keys of every object sorted.
std::string canonical(const json::value& v) {
    if (!v.is_object()) return json::serialize(v);
    std::map<std::string, const json::value*> sorted;
    for (const auto& [k, x] : v.get_object()) sorted[std::string(k)] = &x;
    std::string out = "{";
    for (const auto& [k, x] : sorted) {
        // The text starts with the opening brace, so a length above 1 means a member has already
        // been written.
        if (out.size() > 1) out += ',';
        out += json::serialize(json::value(k)) + ":" + canonical(*x);
    }
    return out + "}";
}

// The path shared by preview and commit, which keeps their plans alike for the same data. The
// lookups come first because read_file needs the attribute labels they collect. The commit sets
// `keep_values`, since it writes the validated values of new rows.
imp::Plan plan_file(svc::Tx& tx, Ctx& ctx, const ImportRequest& req, imp::Lookups& l, bool keep_values) {
    imp::load_lookups(l, tx, ctx.tenant());
    imp::FileRows file = imp::read_file(req.bytes, req.source, l.labels);
    const imp::Who who{ctx.tenant(), &ctx.identity(), ctx.can("account.cost")};
    return imp::make_plan(tx, who, req.source, std::move(file), l, keep_values);
}

// Reads and plans in a transaction of its own. The answer is built before the commit because the
// catalogue cache still reads through that transaction.
Reply preview_import(Ctx& ctx) {
    const ImportRequest req = read_import(ctx, false);
    svc::HeavySlot slot;
    auto tx = ctx.db().begin(false);
    imp::Lookups l;
    imp::Plan plan = plan_file(*tx, ctx, req, l, false);
    CatalogCache cat(*tx);
    json::object answer = imp::preview_json(plan, cat, ctx.can("account.cost"));
    tx->commit();
    return answer;
}

// What the commit does with one row.
struct Step {
    std::size_t row = 0;
    std::string outcome;  // 新建 补全 覆盖 跳过 失败
    std::string message;
    std::string account_id;  // updates
    long long version = 0;
    Values before, after;
    json::object patch;
};

constexpr const char* kOutcomes[] = {"新建", "补全", "覆盖", "跳过", "失败"};
constexpr const char* kChanged = "预览后本地账号有变化，请重新预览";

// Turns the plan and the user's resolutions into one outcome per row without writing anything.
// Problems of a single row become 失败 with a message, so the other rows can still be imported.
std::vector<Step> decide(svc::Tx& tx, Ctx& ctx, imp::Plan& plan, const json::object& resolutions) {
    const imp::Who who{ctx.tenant(), &ctx.identity(), ctx.can("account.cost")};
    CatalogCache cat(tx);
    std::vector<Step> steps(plan.rows.size());
    std::map<std::size_t, std::size_t> holder;  // first row of a login -> the row whose values win
    // Prepares a change to an existing account. The id has to be one of the plan's candidates,
    // because at() throws for anything else; ids sent by the page are therefore checked against
    // the row's targets before they get here.
    auto update = [&](Step& s, const imp::PlannedRow& r, const std::string& id, bool overwrite) {
        const svc::Row& row = plan.accounts.at(id);
        if (!ctx.identity().can_edit(row.str("created_by"), "account.edit")) {
            s.outcome = "失败", s.message = "只能修改自己录入的账号";
            return;
        }
        if (row.str("account_status") == kVoid) {
            s.outcome = "失败", s.message = "作废号不可修改";
            return;
        }
        s.account_id = id;
        s.version = row.i64("version");
        s.before = values_of(row);
        // A validation error belongs to this row and becomes its message. Other exceptions pass
        // through and end the commit.
        try {
            s.after = imp::merged_values(tx, who, cat, r, s.before, overwrite, s.patch);
        } catch (const svc::ApiError& e) {
            s.outcome = "失败", s.message = e.message;
            return;
        }
        // Applying the file can leave the account as it was, for instance when an overwrite brings
        // the price it already has. Such a row counts as skipped and causes no update or
        // change-log entry.
        if (diff(s.before, s.after).empty())
            s.outcome = "跳过";
        else
            s.outcome = overwrite ? "覆盖" : "补全";
    };
    // Carries out a row's own plan; `action` decides its conflicts.
    auto carry = [&](Step& s, const imp::PlannedRow& r, const std::string& status, const std::string& action,
                     const std::string& target, const std::vector<std::string>& targets) {
        if (status == "新建") {
            // The commit plans with keep_values, so a valid new row has its values here. Without
            // them there is nothing to insert and the row fails; write_steps relies on this when
            // it dereferences them.
            s.outcome = r.values ? "新建" : "失败";
        } else if (status == "补全") {
            update(s, r, targets.front(), false);
        } else if (status == "无变化" || status == "已导入") {
            s.outcome = "跳过";
        } else if (status == "冲突") {
            // A conflict needs an answer. `keep` still updates, but fills just the fields that are
            // empty on the account; `overwrite` replaces every field the file fills; `skip` leaves
            // the account alone.
            if (action.empty())
                s.outcome = "失败", s.message = "冲突未处理";
            else if (action == "skip")
                s.outcome = "跳过";
            else
                update(s, r, targets.front(), action == "overwrite");
        } else if (status == "待关联") {
            // Several accounts may match, so apart from `skip` the user has to name one. It must
            // be among the matches, which prevents the request from pointing the row at some other
            // account.
            if (action == "skip")
                s.outcome = "跳过";
            else if (action.empty() || target.empty())
                s.outcome = "失败", s.message = "请选择对应的本地账号";
            else if (std::find(targets.begin(), targets.end(), target) == targets.end())
                s.outcome = "失败", s.message = "所选账号不在匹配结果中";
            else
                update(s, r, target, action == "overwrite");
        } else {
            s.outcome = "失败", s.message = r.message;
        }
    };
    // The rows go in file order because a duplicate changes the step of an earlier row, which has
    // to be decided by then.
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
        const imp::PlannedRow& r = plan.rows[i];
        Step& s = steps[i];
        s.row = i;
        std::string action, target;
        if (auto it = resolutions.find(r.key); it != resolutions.end()) {
            action = str_of(it->value().get_object(), "action");
            target = str_of(it->value().get_object(), "accountId");
        }
        // `keep` and `skip` both leave the login to the earlier row. With `overwrite` the last
        // such row wins: if rows 1 and 2 both repeat row 0, row 1 first turns step 0 into a skip
        // and records holder[0] = 1, then row 2 finds that entry, turns step 1 into a skip and
        // records 2.
        if (r.conflict_kind == "文件内重复") {
            const std::size_t first = r.dup_index;
            if (action.empty()) {
                s.outcome = "失败", s.message = "冲突未处理";
            } else if (action != "overwrite") {
                s.outcome = "跳过";
            } else {
                // This row's values win: the row that held the login is skipped.
                auto h = holder.find(first);
                Step& earlier = steps[h == holder.end() ? first : h->second];
                // Replacing the whole step also drops its account id and values. A failed step
                // stays as it is, so the user still sees why that row failed.
                if (earlier.outcome != "失败") earlier = Step{earlier.row, "跳过", "", "", 0, {}, {}, {}};
                holder[first] = i;
                carry(s, r, r.own_status, "overwrite", target, r.own_targets);
            }
            continue;
        }
        carry(s, r, r.status, action, target, r.targets);
    }
    return steps;
}

// Starts every outcome at zero, so the answer has all five keys and the log line can read them
// even when no row had that outcome. A step must carry one of these words; with another, as_int64
// would throw on the new null entry.
json::object counts_of(const std::vector<Step>& steps) {
    json::object counts;
    for (const char* o : kOutcomes) counts[o] = 0;
    for (const auto& s : steps) counts[s.outcome] = counts[s.outcome].as_int64() + 1;
    return counts;
}

// Writes every step inside the request's transaction. A candidate that moved on since it was
// read fails its row; anything else going wrong rolls the whole file back.
json::object write_steps(Ctx& ctx, imp::Plan& plan, std::vector<Step>& steps, imp::Source source,
                         const std::string& run_id) {
    Tx& tx = ctx.tx();
    const std::string& tenant = ctx.tenant();
    const svc::Identity& who = ctx.identity();
    CatalogCache cat(tx);
    const std::string label(imp::source_label(source));
    const std::string origin = "导入（" + label + "）";

    // Re-check the versions of the accounts about to change.
    std::vector<std::string> ids;
    for (const auto& s : steps)
        if (!s.account_id.empty() && (s.outcome == "补全" || s.outcome == "覆盖")) ids.push_back(s.account_id);
    std::map<std::string, long long> versions;
    // Asks for at most 500 ids at a time to keep the number of bound parameters small: 1200 ids
    // make queries of 500, 500 and 200. An id that returns no row stays out of `versions` and
    // fails below just like a changed version.
    for (std::size_t at = 0; at < ids.size(); at += 500) {
        const std::size_t n = std::min<std::size_t>(500, ids.size() - at);
        std::vector<svc::Param> params{tenant};
        std::string marks;
        for (std::size_t k = 0; k < n; ++k) params.emplace_back(ids[at + k]), marks += k ? ", ?" : "?";
        for (const auto& r :
             tx.query("SELECT id, version FROM game_accounts WHERE tenant_id = ? AND id IN (" + marks + ")", params))
            versions[r.str(0)] = r.i64(1);
    }
    for (auto& s : steps)
        if (!s.account_id.empty() && (s.outcome == "补全" || s.outcome == "覆盖")) {
            auto v = versions.find(s.account_id);
            if (v == versions.end() || v->second != s.version) s.outcome = "失败", s.message = kChanged;
        }

    // Numbers for the new accounts, taken as one block.
    long long creates = 0;
    for (const auto& s : steps) creates += s.outcome == "新建";
    long long next = 0;
    // Creates the tenant's counter if needed, then raises it by the whole block. With a value of
    // 41 and 3 new accounts it becomes 44, and next is 44 - 3 + 1 = 42, so the rows get 42, 43 and
    // 44. A rollback of the import also gives the numbers back.
    if (creates) {
        const std::string seq = "account-number:" + tenant;
        tx.exec("INSERT INTO sequences (name, value) VALUES (?, 0) ON CONFLICT (name) DO NOTHING", {seq});
        tx.exec("UPDATE sequences SET value = value + ? WHERE name = ?", {creates, seq});
        next = tx.query_one("SELECT value FROM sequences WHERE name = ?", {seq})->i64(0) - creates + 1;
    }
    const std::string now = svc::now_iso();
    const std::string operator_name = who.display_name.empty() ? who.username : who.display_name;
    // Numbers that may already have a reference: those an earlier import wrote, and this file's.
    std::set<std::string>& referenced = plan.referenced;
    // Points a file number at the account it ended up in, replacing an older reference. insert()
    // reports false when the number is known, from an earlier import or from a row above, and the
    // old reference is then deleted first. Rows without a number leave no reference.
    auto point_ref = [&](const std::string& number, const std::string& account_id) {
        if (number.empty()) return;
        if (!referenced.insert(number).second)
            tx.exec("DELETE FROM account_import_refs WHERE tenant_id = ? AND source = ? AND number = ?",
                    {tenant, std::string(imp::source_key(source)), number});
        tx.exec(
            "INSERT INTO account_import_refs (tenant_id, source, number, account_id, run_id, created_at)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            {tenant, std::string(imp::source_key(source)), number, account_id, run_id, now});
    };
    // The team feed gets one entry per game of the accounts this import puts in stock.
    struct StockedGame {
        std::string game_id, account_id, number;
        long long n = 0;
    };
    std::vector<StockedGame> stocked;
    std::vector<std::string> created_ids;
    for (auto& s : steps) {
        const imp::PlannedRow& r = plan.rows[s.row];
        if (s.outcome == "新建") {
            Values& v = *plan.rows[s.row].values;
            // Pads to five digits and grows beyond them: 42 gives A00042 and 100000 gives A100000.
            // The plain number is stored as number_seq beside it.
            const std::string number = fmt::format("A{:05}", next);
            const std::string acquired = r.c.acquired_at.value_or(now);
            const auto at = svc::parse_iso(acquired);
            svc::Cells cells{{"tenant_id", tenant},
                             {"number", number},
                             {"number_seq", next},
                             {"created_by", who.actor_id},
                             {"acquired_at", acquired}};
            ++next;
            // An account still in recovery gets no stocked_at or stock_since, because it is not in
            // stock yet. The others count as stocked from the acquisition time, or from now when
            // the file gives none.
            if (r.c.recovering) {
                cells.emplace_back("recovery_status", "回收中");
            } else {
                cells.emplace_back("stocked_at", acquired);
                cells.emplace_back("stock_since", at ? svc::unix_seconds(*at) : svc::unix_seconds(svc::Clock::now()));
            }
            // Has to run before the password is reset on the next line, since column_cells seals
            // it from new_password. In the other order the account would be stored without the
            // password from the file.
            for (auto& c : column_cells(v)) cells.push_back(std::move(c));
            v.new_password.reset();  // sealed into the cells above; the clear text goes now
            const std::string id = svc::insert_row(tx, "game_accounts", std::move(cells));
            if (!v.attributes.empty())
                index_attributes(tx, tenant, id, v.attributes, cat.definitions(v.text("gameId")));
            // A new account gets a single change-log entry naming the source and the row's key.
            // Its individual values go to account_field_sources below, which records where each
            // one came from.
            tx.exec(
                "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value,"
                " source, reason, operator_id, operator_name, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {svc::new_id(), tenant, id, "import", "导入新建", "", fmt::format("{} {}", label, r.key), origin,
                 "导入新建", who.actor_id, operator_name, now});
            auto filled = creation_diff(v);
            // Recorded when the file supplied the time. A default of now did not come from the
            // import, so it gets no source entry.
            if (r.c.acquired_at) filled.push_back({"acquiredAt", field_label("acquiredAt"), "", acquired});
            for (const auto& c : filled) {
                if (c.field == "password") continue;
                tx.exec(
                    "INSERT INTO account_field_sources (account_id, tenant_id, field, label, value, source, at)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {id, tenant, c.field, c.label, c.after, origin, now});
            }
            trading::refresh_trading_summary(tx, id);  // the recovery order's figures
            created_ids.push_back(id);
            point_ref(r.c.number, id);
            if (!r.c.recovering) {
                const std::string game = v.text("gameId");
                auto g = std::find_if(stocked.begin(), stocked.end(), [&](const auto& x) { return x.game_id == game; });
                // The first stocked account of a game lends its id and number to the feed entry.
                // The entry starts at 0 because the line below counts this account too.
                if (g == stocked.end()) g = stocked.insert(stocked.end(), {game, id, number, 0});
                ++g->n;
            }
        } else if (s.outcome == "补全" || s.outcome == "覆盖") {
            // The version is handed over again although it was compared above, so the update
            // itself is also tied to the state the plan was made from.
            svc::update_row(tx, "game_accounts", {{"id", s.account_id}, {"tenant_id", tenant}}, column_cells(s.after),
                            "账号不存在或已被删除", svc::Version{"version", s.version, kChanged});
            s.after.new_password.reset();
            index_attributes(tx, tenant, s.account_id, s.after.attributes, cat.definitions(s.after.text("gameId")));
            write_changes(tx, tenant, s.account_id, diff(s.before, s.after), origin,
                          s.outcome == "覆盖" ? "导入覆盖" : "导入补全", who);
            // The cents are optional, so going from no price to a price counts as a change, as
            // does clearing one. Follow-up work for selling price and cost runs just for rows
            // where that amount moved.
            if (s.after["sellingPrice"].cents != s.before["sellingPrice"].cents)
                stores::propagate_account_quote(tx, tenant, s.account_id, who.actor_id, who.display_name);
            if (s.after["costPrice"].cents != s.before["costPrice"].cents)
                trading::refresh_trading_summary(tx, s.account_id);
            point_ref(r.c.number, s.account_id);
        }
    }
    // Runs after the loop because the totals per game are final only then.
    for (const auto& g : stocked)
        workbench::record_activity(tx, {.tenant_id = tenant,
                                        .kind = workbench::kActivityStock,
                                        .actor_id = who.actor_id,
                                        .account_id = g.account_id,
                                        .account_number = g.number,
                                        .detail = fmt::format("导入 {} 个账号", g.n)});
    stock_start_written(tx, created_ids);
    // Counted from the final outcomes, so rows that failed the version check above appear as 失败
    // and not as updates.
    json::object counts = counts_of(steps);
    ctx.oplog(fmt::format("导入账号（{}）：新建 {}，补全 {}，覆盖 {}，跳过 {}，失败 {}", label,
                          counts["新建"].as_int64(), counts["补全"].as_int64(), counts["覆盖"].as_int64(),
                          counts["跳过"].as_int64(), counts["失败"].as_int64()));
    // Marks the run done in the same transaction as the accounts, so a rollback undoes both. The
    // stored counts are what commit_import answers when the same commit is sent again.
    tx.exec(
        "UPDATE account_import_runs SET state = 'done', counts = ?, total_rows = ?, finished_at = ?, heartbeat_at = ?"
        " WHERE id = ?",
        {json::serialize(counts), static_cast<long long>(steps.size()), now, now, run_id});
    return counts;
}

std::string seconds_ago(int seconds) { return svc::iso_utc(svc::Clock::now() - std::chrono::seconds(seconds)); }

// Works in two stages. First it claims the tenant's running slot, or waits for or reuses the
// result of the same commit. Then it plans in a read transaction, decides, and writes in the
// request's transaction. The run row is claimed and failed through separate writes, so a rollback
// of the import does not remove it.
Reply commit_import(Ctx& ctx) {
    ImportRequest req = read_import(ctx, true);
    const std::string& tenant = ctx.tenant();
    const std::string user = ctx.identity().user_id;
    // Identifies a commit by source, file content and resolutions, so the same file with other
    // answers to its conflicts is a different commit. The zero bytes separate the parts. The user
    // is not included and is compared on its own below.
    const std::string fingerprint = svc::sha256_hex(std::string(imp::source_key(req.source)) + '\0' + req.bytes + '\0' +
                                                    canonical(json::value(req.resolutions)));
    svc::Database& db = ctx.db();

    // The tenant's running slot, or the answer of the same commit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(110);
    std::string run_id, waited;
    // Each pass looks at the runs afresh and ends in one of four ways: an answer from a finished
    // run, a claimed slot, a refusal, or another look after half a second.
    for (;;) {
        std::optional<json::object> answer;
        bool busy = false, wait = false;
        try {
            db.write([&](Tx& tx) {
                // A run whose heartbeat is more than 120 seconds old is given up. This comes
                // before the search for a running row, because an import that was cut off would
                // otherwise keep blocking the tenant.
                tx.exec(
                    "UPDATE account_import_runs SET state = 'failed', message = '导入中断，请重新导入', finished_at = ?"
                    " WHERE tenant_id = ? AND state = 'running' AND heartbeat_at < ?",
                    {svc::now_iso(), tenant, seconds_ago(120)});
                tx.exec("DELETE FROM account_import_runs WHERE tenant_id = ? AND started_at < ?",
                        {tenant, seconds_ago(30 * 86400)});
                // An earlier pass found the same commit running. If that run has failed since,
                // this request reports the same failure instead of starting the import a second
                // time.
                if (!waited.empty())
                    if (auto w = tx.query_one("SELECT state, message FROM account_import_runs WHERE id = ?", {waited});
                        w && w->str(0) == "failed")
                        svc::conflict(w->str(1).empty() ? "导入失败，请重新导入" : w->str(1), "IMPORT_FAILED");
                if (auto running = tx.query_one(
                        "SELECT id, fingerprint, user_id FROM account_import_runs WHERE tenant_id = ? AND state = 'running'",
                        {tenant})) {
                    // The same user sending the same commit again, for example after a lost
                    // connection, waits for the first one. Any other import of the tenant is
                    // turned away.
                    if (running->str(1) == fingerprint && running->str(2) == user)
                        wait = true, waited = running->str(0);
                    else
                        busy = true;
                    return;
                }
                // The same commit finished within the last ten minutes returns its stored counts
                // and writes nothing. After that time it is planned and run as a new import.
                if (auto done = tx.query_one(
                        "SELECT counts FROM account_import_runs WHERE tenant_id = ? AND user_id = ? AND fingerprint = ?"
                        " AND state = 'done' AND finished_at >= ? ORDER BY finished_at DESC LIMIT 1",
                        {tenant, user, fingerprint, seconds_ago(600)})) {
                    if (auto c = parse_json(done->str(0)); c && c->is_object()) answer = c->get_object();
                    return;
                }
                run_id = svc::new_id();
                const std::string now = svc::now_iso();
                tx.exec(
                    "INSERT INTO account_import_runs (id, tenant_id, user_id, fingerprint, source, file_name, state,"
                    " started_at, heartbeat_at) VALUES (?, ?, ?, ?, ?, ?, 'running', ?, ?)",
                    {run_id, tenant, user, fingerprint, std::string(imp::source_key(req.source)),
                     req.file_name.substr(0, 200), now, now});
            });
        } catch (const svc::DbError& e) {
            // Two requests can both find no running row and both insert one. The loser clears the
            // id it had already set, since a non-empty run_id would end the loop as if the slot
            // were its own. Other database errors are passed on.
            if (!svc::is_unique_violation(e)) throw;
            run_id.clear();
            wait = true;  // another commit took the slot just now; look again
        }
        if (answer) {
            ctx.unchanged();
            return json::object{{"counts", std::move(*answer)}};
        }
        if (!run_id.empty()) break;
        // Another import is refused at once; the same commit is waited for up to the 110-second
        // deadline.
        if (busy || std::chrono::steady_clock::now() >= deadline)
            svc::conflict("另一个导入正在进行，请稍后再试", "IMPORT_RUNNING");
        if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // Tells the handler below whether the request's transaction has been used and needs a
    // rollback.
    bool writing = false;
    try {
        // Taken after the waiting loop, so a request that merely waits for its twin does not
        // occupy a slot.
        svc::HeavySlot slot;
        imp::Lookups l;
        auto rtx = db.begin(false);
        imp::Plan plan = plan_file(*rtx, ctx, req, l, true);
        std::vector<Step> steps = decide(*rtx, ctx, plan, req.resolutions);
        // The read transaction ends before writing starts, so reading and planning a large file
        // does not happen inside the writing transaction. The lookups still point at it and must
        // not be used from here on. The gap is why write_steps compares versions.
        rtx->commit();
        rtx.reset();
        // Frees the decoded file before the writes; the plan holds its own copy of the rows.
        req.bytes.clear();
        // Renews the heartbeat after planning, so the 120-second limit is counted afresh for the
        // writing stage.
        db.write([&](Tx& tx) {
            tx.exec("UPDATE account_import_runs SET heartbeat_at = ? WHERE id = ?", {svc::now_iso(), run_id});
        });
        writing = true;
        json::object counts = write_steps(ctx, plan, steps, req.source, run_id);
        return json::object{{"counts", std::move(counts)}};
    } catch (const std::exception& e) {
        // Undoes the import before the failure is recorded. The order matters: the run row is
        // updated through a separate write, and that record has to survive the rollback.
        if (writing) ctx.tx().rollback();
        std::string message = "导入失败，请重新导入";
        // An ApiError has a message meant for the user, so it is stored on the run, where a
        // waiting request for the same commit picks it up. For other errors the general text is
        // stored.
        if (const auto* api = dynamic_cast<const svc::ApiError*>(&e)) message = api->message;
        const bool unique = svc::is_unique_violation(e);
        if (unique) message = "导入期间账号有变化，请重新预览后再导入";
        db.write([&](Tx& tx) {
            tx.exec("UPDATE account_import_runs SET state = 'failed', message = ?, finished_at = ? WHERE id = ?",
                    {message, svc::now_iso(), run_id});
        });
        // A uniqueness violation while importing is answered as a conflict that asks for a new
        // preview. Everything else is rethrown unchanged, so its original type and status are
        // kept.
        if (unique) svc::conflict(message, "IMPORT_CHANGED");
        throw;
    }
}

}  // namespace

void register_import_routes(svc::Area& a) {
    a.get("/account-sync/imports/template", download_template).perm("account.import").tenant();
    a.get("/account-sync/imports/template/games", template_games).perm("account.import").tenant();
    a.post("/account-sync/imports/preview", preview_import)
        .perm("account.import")
        .tenant()
        .no_oplog("a preview writes nothing");
    a.post("/account-sync/imports", commit_import).perm("account.import").tenant();
}

}  // namespace orv::accounts
