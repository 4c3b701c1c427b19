// Import routes of the inventory. GET /account-sync/imports/template/games lists the games a
// template can be made for: enabled games with at least one enabled account type, in catalogue
// order, with the number of attributes the game requires at intake and the tenant's accounts.
// GET /account-sync/imports/template writes the fill-in workbook: per chosen game a 填写 sheet
// (row 1 names the game and its code, row 2 the headers, data from row 3), a 选项 sheet that
// holds the drop-down lists and a 说明 sheet.
#include "accounts/routes.hpp"

#include "catalog/catalog.hpp"
#include "core/heavy.hpp"
#include "core/util.hpp"

#include <orv/base64.hpp>
#include <orv/sheets.hpp>

#include <fmt/format.h>

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Reply;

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
        for (const auto& [attr_id, def] : cat.definitions(id))
            if (def.required_on_intake && def.enabled && def.group_enabled && def.value_type != "image") ++required;
        items.push_back(json::object{{"code", g.str(1)},
                                     {"name", g.str(2)},
                                     {"attributes", required},
                                     {"accounts", accounts.count(id) ? accounts[id] : 0}});
    }
    return json::object{{"items", std::move(items)}};
}

struct TemplateColumn {
    std::string label;
    bool required = false;
    std::string hint;
    std::string example;
    char format = 0;                   // 't' text, 'm' money, 'd' date-time, 'D' date
    std::vector<std::string> choices;  // a drop-down from the 选项 sheet when not empty
};

std::string quoted_sheet(const std::string& name) {
    std::string out = "'";
    for (char c : name) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string column_letters(std::uint32_t col) {
    std::string s;
    for (++col; col; col = (col - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
    return s;
}

std::string cut_chars(const std::string& s, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > max) return s.substr(0, i);
    return s;
}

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
    if (!types.empty()) cols.push_back({"账号类型", true, "从下拉列表选择", types.front(), 0, types});
    std::vector<std::string> servers;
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
        if (!resolve_field_setting(&settings, f.key).required) continue;
        if (f.cost_only && !has_cost) continue;
        TemplateColumn c{std::string(f.label), true, "", "", 0, {}};
        const std::string_view kind = f.kind;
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
        if (!c.choices.empty() && c.hint.empty()) c.hint = "从下拉列表选择", c.example = c.choices.front();
        cols.push_back(std::move(c));
    }
    // Attributes required at intake, in form order.
    const auto& defs = cat.definitions(game_id);
    const json::object& form = cat.form(game_id);
    std::map<std::string, std::vector<std::string>> option_labels;
    if (auto o = form.find("options"); o != form.end() && o->value().is_array())
        for (const auto& ov : o->value().get_array())
            if (ov.is_object() && bool_of(ov.get_object(), "enabled", true))
                option_labels[str_of(ov.get_object(), "attributeId")].push_back(str_of(ov.get_object(), "label"));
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

Reply download_template(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    std::vector<std::string> codes;
    const std::string games = ctx.query("games").value_or("");
    for (std::string_view rest = games; !rest.empty();) {
        auto comma = rest.find(',');
        std::string code = trim(std::string(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
    if (codes.empty()) svc::bad_request("请选择游戏", "INVALID_QUERY");
    if (codes.size() > 50) svc::bad_request("一次最多选择 50 个游戏", "INVALID_QUERY");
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
    std::vector<std::string> taken;
    bool first = true;
    for (const auto& code : codes) {
        auto g = tx.query_one("SELECT id, name, code FROM games WHERE code = ?", {code});
        if (!g) svc::bad_request("游戏不存在：" + code, "INVALID_QUERY");
        const std::string game_id = g->str(0), name = g->str(1);
        const auto cols = template_columns(tx, cat, tenant, game_id, has_cost);
        const std::string base = cut_chars(name, 28);
        sheets::Sheet& fill = w.add_sheet(sheets::Writer::sheet_name(base + "-填写", taken));
        const std::string options_name = sheets::Writer::sheet_name(base + "-选项", taken);
        sheets::Sheet& options = w.add_sheet(options_name);
        sheets::Sheet& notes = w.add_sheet(sheets::Writer::sheet_name(base + "-说明", taken));
        if (first) fill.activate();
        first = false;

        // 填写
        fill.text(0, 0, fmt::format("游戏：{}　游戏编码：{}（请勿修改本行，从第 3 行开始填写）", name, g->str(2)),
                  bold);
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
                fill.list_validation(2, c, 100001, c,
                                     fmt::format("={}!${}$2:${}${}", quoted_sheet(options_name), letters, letters,
                                                 col.choices.size() + 1));
            }
        }
        // 选项: one column per drop-down, its label on top.
        std::vector<const TemplateColumn*> lists;
        for (const auto& col : cols)
            if (!col.choices.empty()) lists.push_back(&col);
        std::size_t longest = 0;
        for (std::uint16_t c = 0; c < lists.size(); ++c) {
            options.text(0, c, lists[c]->label, head);
            longest = std::max(longest, lists[c]->choices.size());
        }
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
        ++r;
        for (const char* line :
             {"每行一个账号，从第 3 行开始填写；第 1 行写明了游戏，请勿修改。", "导入时密码立即加密保存。",
              "模板只含本游戏入库必填的列，其他资料可在导入后到账号详情中补充。",
              "多选的列（如账号标签）多个用「、」分隔。"})
            notes.text(r++, 0, line);
    }
    std::string bytes = w.finish();
    const std::int64_t local = svc::unix_seconds(svc::Clock::now()) + 8 * 3600;
    sheets::Cell stamp;
    stamp.type = sheets::CellType::date;
    stamp.number = sheets::unix_to_serial(local - local % 86400);
    const std::string shown = stamp.display();  // YYYY-MM-DD
    const std::string file_name =
        fmt::format("账号导入模板-{}{}{}.xlsx", shown.substr(0, 4), shown.substr(5, 2), shown.substr(8, 2));
    std::string body =
        "{\"fileName\":" + json::serialize(json::value(file_name)) +
        ",\"mimeType\":\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\",\"data\":\"";
    body += base64_encode(bytes);
    body += "\"}";
    return Reply::json_text(200, std::move(body));
}

}  // namespace

void register_import_routes(svc::Area& a) {
    a.get("/account-sync/imports/template", download_template).perm("account.import").tenant();
    a.get("/account-sync/imports/template/games", template_games).perm("account.import").tenant();
}

}  // namespace orv::accounts
