// From a spreadsheet to import rows: the file's checks, the choice of sheets, the header row,
// the column aliases, and the conversion of each row's cells into the values an account body
// carries, so that the editor's rules apply to them unchanged.
#include "accounts/import.hpp"

#include "core/errors.hpp"
#include "core/util.hpp"

#include <orv/base64.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace orv::accounts::import {

namespace {

#include "accounts/import_columns.inc"

// 5 × 1024 × 1024 bytes. decode_file compares it with the decoded bytes; the base64 text that
// carries them is about a third longer.
constexpr std::size_t kMaxFileBytes = 5242880;
constexpr std::size_t kHeaderSearchRows = 20;

// ---- UTF-8

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110
        // four. Any other byte, a stray continuation byte included, stands as one character with
        // its own value.
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        // Each continuation byte adds six bits: E6 B8 B8 goes from 6 to 0x1B8 to 0x6E38, which is
        // 游. The bound on i + k stops a sequence cut off at the end from being read past the view.
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// The reverse of decode_utf8. It appends instead of returning a string, so callers can drop or
// change code points one by one while they build the result. U+FF0C takes the third branch and
// becomes EF BC 8C.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool ends_with(const std::string& s, std::string_view tail) {
    // The size test must come first: the sizes are unsigned, so for a shorter string the
    // subtraction would wrap.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The pieces are views into the caller's text and must not outlive it. Empty pieces are kept, and
// an empty list gives one empty piece; convert depends on this, since an empty word is what an
// empty state cell can match.
std::vector<std::string_view> split_bar(std::string_view list) {
    std::vector<std::string_view> out;
    for (;;) {
        auto bar = list.find('|');
        out.push_back(list.substr(0, bar));
        if (bar == std::string_view::npos) return out;
        list = list.substr(bar + 1);
    }
}

// Splits a multi-value cell on 、 , ， ; ；
std::vector<std::string> split_items(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    // Ends the current item: it is trimmed, then dropped if empty or already present. "甲，乙；甲、"
    // therefore gives 甲 and 乙, in order of first appearance.
    auto flush = [&] {
        std::string t = trim(cur);
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
        cur.clear();
    };
    for (char32_t cp : decode_utf8(text)) {
        // The text is decoded first because three of these separators take several bytes in UTF-8.
        // Spaces do not separate items.
        if (cp == U'、' || cp == U',' || cp == U'，' || cp == U';' || cp == U'；')
            flush();
        else
            append_utf8(cur, cp);
    }
    // The last item has no separator after it, so it has to be flushed here.
    flush();
    return out;
}

// Turns a workbook error into the message the user sees. The cases have no break and the function
// may not return, so it relies on bad_request leaving by an exception.
[[noreturn]] void sheet_failure(const sheets::Error& e) {
    switch (e.kind()) {
        case sheets::ErrorKind::encrypted: svc::bad_request("文件已加密，请取消密码后再导入", "IMPORT_FILE");
        case sheets::ErrorKind::too_large: svc::bad_request("文件内容过大或已损坏", "IMPORT_FILE");
        case sheets::ErrorKind::too_many_rows: svc::bad_request("文件行数超过上限（200000 行）", "IMPORT_FILE");
        default: svc::bad_request("文件内容无法读取，请确认是 Excel 文件", "IMPORT_FILE");
    }
}

// The folded headers of a source, by field.
struct Columns {
    std::vector<std::pair<std::string, std::string>> by_alias;  // folded alias -> field, table order
    // Expects text that has already gone through fold. The first equal alias wins, so if an alias
    // were listed for two fields, the table order would decide.
    std::optional<std::string> field_of(const std::string& folded) const {
        for (const auto& [a, f] : by_alias)
            if (a == folded) return f;
        return std::nullopt;
    }
};

// Keeps the alias entries whose source equals source_key(s) and folds them, so map_header compares
// folded text with folded text.
Columns columns_of(Source s) {
    Columns c;
    for (const auto& a : kAliases)
        if (a.source == source_key(s))
            for (auto alias : split_bar(a.aliases)) c.by_alias.emplace_back(fold(alias), std::string(a.field));
    return c;
}

// The code in row 1 of a template sheet: "游戏：{name}　游戏编码：{code}（…）".
std::string template_game_code(const sheets::Row& row) {
    for (const auto& cell : row.cells) {
        const std::string text = cell.display();
        auto at = text.find("游戏编码：");
        if (at == std::string::npos) continue;
        std::string rest = text.substr(at + std::string_view("游戏编码：").size());
        auto end = rest.find("（");
        return trim(rest.substr(0, end));
    }
    return {};
}

// Keyed by the sheet's column number, not by position within the row, so a data row with absent
// cells still lines up with its header.
struct Mapping {
    std::map<std::uint32_t, std::string> fields;      // column -> field
    std::map<std::uint32_t, std::string> attributes;  // column -> folded label
    std::vector<std::string> ignored;                 // headers as written
};

// Sorts the cells of one row into fields, attributes and ignored headers. It does not judge
// whether the row is a header; read_file does that from the fields found.
Mapping map_header(const sheets::Row& row, const Columns& cols, const std::set<std::string>& labels) {
    Mapping m;
    std::set<std::string> taken, taken_attr;
    for (const auto& cell : row.cells) {
        const std::string shown = trim(cell.display());
        if (shown.empty()) continue;
        const std::string folded = fold(shown);
        if (auto f = cols.field_of(folded)) {
            // The first column for a field wins. A later one goes to the ignored headers instead
            // of overwriting it, and the same holds for attribute labels.
            if (taken.insert(*f).second)
                m.fields[cell.column] = *f;
            else
                m.ignored.push_back(shown);
        } else if (labels.count(folded) && taken_attr.insert(folded).second) {
            // Labels are tried after the aliases, so a header that is both becomes a field. The
            // row's game is not known yet; convert later skips labels that the game does not have.
            m.attributes[cell.column] = folded;
        } else {
            m.ignored.push_back(shown);
        }
    }
    return m;
}

bool has_field(const Mapping& m, std::string_view field) {
    return std::any_of(m.fields.begin(), m.fields.end(), [&](const auto& kv) { return kv.second == field; });
}

// ---- values

std::string cell_text(const sheets::Cell& c) { return c.type == sheets::CellType::text ? c.text : c.display(); }

// Thrown by the value helpers and caught inside convert, where it becomes that row's error. One
// bad cell thus rejects its row and not the whole file.
struct Fault {
    std::string message;
};

// A text column: trimmed text; a number typed into it becomes its integer digits.
std::string text_value(const sheets::Cell& c, std::string_view label, bool keep_spaces = false) {
    if (c.type == sheets::CellType::number) {
        const double x = c.number;
        // A typed 13800138000 becomes "13800138000", while 12.5 is refused. Below 1e15 a double
        // holds whole numbers exactly, so no digit is lost in the cast.
        if (!std::isfinite(x) || std::floor(x) != x || std::fabs(x) >= 1e15)
            throw Fault{fmt::format("{}格式不正确", label)};
        return fmt::format("{}", static_cast<long long>(x));
    }
    return keep_spaces ? cell_text(c) : trim(cell_text(c));
}

// Gives the amount in cents. Blank text gives nullopt, which convert treats as no value, while an
// amount it can't accept throws.
std::optional<std::int64_t> money_value(const sheets::Cell& c, std::string_view label) {
    const std::string bad = fmt::format("{}格式不正确，最多两位小数且不能为负数", label);
    if (c.type == sheets::CellType::number) {
        const double x = c.number;
        if (!std::isfinite(x) || x < 0) throw Fault{bad};
        const double h = x * 100;
        const double r = std::round(h);
        // Multiplying by 100 leaves binary rounding noise, hence the tolerance: 19.99 lands within
        // 1e-6 of 1999 and passes, while 1.005 lands near 100.5 and is refused for its third
        // decimal. The upper limit is 9,999,999,999.99.
        if (std::fabs(h - r) >= 1e-6 || r > 999999999999.0) throw Fault{bad};
        return static_cast<std::int64_t>(r);
    }
    std::string t;
    // Currency signs, commas and spaces are removed before parsing, so "¥1,234.50" reaches
    // parse_money as "1234.50".
    for (char32_t cp : decode_utf8(trim(cell_text(c))))
        if (cp != U'¥' && cp != U'￥' && cp != U',' && cp != U' ') append_utf8(t, cp);
    if (t.empty()) return std::nullopt;
    auto cents = parse_money(t);
    if (!cents) throw Fault{bad};
    return cents;
}

// An instant: a day serial read as Asia/Shanghai time, or "YYYY-MM-DD[ HH:mm[:ss]]" (also with "/").
std::optional<std::int64_t> instant_value(const sheets::Cell& c, std::string_view label, bool date1904) {
    double serial = 0;
    if (c.type == sheets::CellType::number || c.type == sheets::CellType::date) {
        // 1462 is the number of days between the 1900 and 1904 date systems. The shift applies to
        // plain number cells; the number of a date cell is used as it comes.
        serial = c.number + (c.type == sheets::CellType::number && date1904 ? 1462 : 0);
        // 2958465 is the serial of 9999-12-31, the last day a spreadsheet can hold.
        if (!std::isfinite(serial) || serial < 1 || serial > 2958465) throw Fault{fmt::format("{}格式不正确", label)};
    } else {
        std::string t = trim(cell_text(c));
        if (t.empty()) return std::nullopt;
        std::replace(t.begin(), t.end(), '/', '-');
        // The length test guards t[4] and also demands two-digit months and days: "2024/3/5" has 8
        // characters and is refused. parse_date_text fills serial.
        if (t.size() < 10 || t[4] != '-' || !sheets::parse_date_text(t, serial))
            throw Fault{fmt::format("{}格式不正确", label)};
    }
    const std::int64_t local = sheets::serial_to_unix(serial);
    // Shanghai is eight hours ahead of UTC, so 08:00 on the sheet becomes 00:00 UTC of the same
    // day. The result is in milliseconds.
    return (local - 8 * 3600) * 1000;
}

const std::regex& secret_pattern() {
    // Compiled once, on first use. The word must be followed by a colon or an equals sign, so
    // "pwd: x" matches and "password reset" does not.
    static const std::regex re("(密码|口令|pwd|password|pass)\\s*(:|：|=)", std::regex::icase);
    return re;
}

}  // namespace

// ---- sources and folding

Source source_of(std::string_view key) {
    if (key == "dedao") return Source::dedao;
    if (key == "haoshangtong") return Source::haoshangtong;
    // A key that is not recognised counts as the template; there is no error path here.
    return Source::template_file;
}

// columns_of compares these strings with the source column of the alias table, so a change here
// has to be made there too or the source loses its columns.
std::string_view source_key(Source s) {
    switch (s) {
        case Source::dedao: return "dedao";
        case Source::haoshangtong: return "haoshangtong";
        default: return "template";
    }
}

std::string_view source_label(Source s) {
    switch (s) {
        case Source::dedao: return "德道 Excel 导入";
        case Source::haoshangtong: return "号商通 Excel 导入";
        default: return "批量导入账号";
    }
}

std::string fold(std::string_view text) {
    std::string out;
    for (char32_t cp : decode_utf8(text)) {
        // Full-width forms are narrowed first, so that Ａ becomes A and then a, and "（必填）" becomes
        // the "(必填)" removed below. U+3000 lies outside this range and is tested on its own.
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
        if (cp == 0x3000 || cp == ' ' || cp == '\t' || cp == '\r' || cp == '\n' || cp == 0xA0) continue;
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        append_utf8(out, cp);
    }
    // Repeats until neither marker is left, because they can be stacked in either order:
    // "游戏账号*(必填)" loses "(必填)" in the first pass and "*" in the second.
    for (bool again = true; again;) {
        again = false;
        if (ends_with(out, "*")) out.pop_back(), again = true;
        if (ends_with(out, "(必填)")) out.resize(out.size() - std::string_view("(必填)").size()), again = true;
    }
    return out;
}

// ---- the file

std::string decode_file(const std::string& base64, Source source) {
    auto bytes = base64_decode(base64);
    if (!bytes) svc::bad_request("文件内容无法读取，请确认是 Excel 文件", "IMPORT_FILE");
    // Tested before detect, so an oversized file is turned away without its content being
    // examined.
    if (bytes->size() > kMaxFileBytes) svc::bad_request("文件不能超过 5MB", "IMPORT_FILE");
    const sheets::FileKind kind = sheets::detect(*bytes);
    if (kind == sheets::FileKind::unknown) svc::bad_request("文件内容无法读取，请确认是 Excel 文件", "IMPORT_FILE");
    if (kind == sheets::FileKind::xls) {
        // A password-protected .xlsx travels as a compound document holding its encryption info.
        static const std::string info = [] {
            std::string s;
            // Names inside a compound document are stored as UTF-16LE, so each ASCII letter is
            // followed by a zero byte and the plain word would not be found.
            for (char ch : std::string_view("EncryptionInfo")) s += ch, s += '\0';
            return s;
        }();
        // Must precede the source test: otherwise a password-protected .xlsx from another source
        // would be reported as the wrong format, although removing the password is what helps.
        if (bytes->find(info) != std::string::npos) svc::bad_request("文件已加密，请取消密码后再导入", "IMPORT_FILE");
        if (source != Source::dedao) svc::bad_request("该导入来源只支持 .xlsx 文件", "IMPORT_FILE");
    }
    // The explicit move avoids copying up to 5 MB; returning *bytes alone would copy, since it is
    // not a local variable.
    return std::move(*bytes);
}

// Finds the header of each sheet it reads, then collects the rows below it as unconverted cells
// with their sheet and line. Giving the cells meaning is left to convert, so a bad value does not
// stop the reading.
FileRows read_file(std::string_view bytes, Source source, const std::set<std::string>& labels) {
    FileRows out;
    const Columns cols = columns_of(source);
    std::unique_ptr<sheets::Workbook> book;
    try {
        book = sheets::open(bytes);
    } catch (const sheets::Error& e) {
        sheet_failure(e);
    }
    out.date1904 = book->date1904();
    const auto& names = book->sheet_names();
    if (names.empty()) svc::bad_request("文件内容无法读取，请确认是 Excel 文件", "IMPORT_FILE");

    struct SheetRows {
        std::string name;
        std::vector<RawRow> rows;
        std::vector<std::string> ignored;
    };
    std::vector<SheetRows> used;
    std::optional<std::string> missing_login;  // the first sheet that lacked the login column
    std::optional<std::string> missing_game;

    // Reads one sheet and adds it to used when a header was found. The callback's return value
    // steers the reader: false ends the sheet, true asks for the next row.
    auto read_one = [&](std::size_t index, bool required) {
        const std::string& name = names[index];
        SheetRows s{name, {}, {}};
        std::string game_code;
        std::optional<Mapping> mapping;
        bool template_sheet = source != Source::template_file;
        std::size_t seen = 0;
        try {
            book->read_sheet(index, [&](const sheets::Row& row) {
                if (!mapping) {
                    if (source == Source::template_file && seen == 0 && row.line == 1) {
                        game_code = template_game_code(row);
                        template_sheet = !game_code.empty();
                        if (!template_sheet) return false;  // 选项 and 说明 sheets
                    }
                    if (++seen > kHeaderSearchRows || row.line > kHeaderSearchRows) return false;
                    // Each row is mapped afresh until one qualifies, so titles above the header
                    // leave nothing behind.
                    Mapping m = map_header(row, cols, labels);
                    const bool login = has_field(m, "loginAccount");
                    // The template names its game once, in row 1, so its header needs just the
                    // login column. Other sources name the game on each row and need a column for
                    // it.
                    const bool game = source == Source::template_file || has_field(m, "game");
                    if (login && game) mapping = std::move(m);
                    // Returned for the header row as well, so it never turns into a data row.
                    return true;
                }
                RawRow r;
                r.sheet = name;
                r.line = row.line;
                r.game_code = game_code;
                for (const auto& cell : row.cells) {
                    if (cell.type == sheets::CellType::empty) continue;
                    // Blank cells are left out, so a missing key in r.fields means an empty cell.
                    // convert builds on this when it looks a field up.
                    if (cell.type == sheets::CellType::text && trim(cell.text).empty()) continue;
                    if (auto f = mapping->fields.find(cell.column); f != mapping->fields.end())
                        r.fields.emplace(f->second, cell);
                    else if (auto a = mapping->attributes.find(cell.column); a != mapping->attributes.end())
                        r.attributes.emplace_back(a->second, cell);
                }
                // A row whose content lies entirely in unmapped columns is dropped.
                if (!r.fields.empty() || !r.attributes.empty()) s.rows.push_back(std::move(r));
                return true;
            });
        } catch (const sheets::Error& e) {
            sheet_failure(e);
        }
        // Comes before the header test, so that sheets without a game code are passed over
        // silently instead of being reported for a missing column.
        if (!template_sheet) return;
        if (!mapping) {
            // A dedao file may hold unrelated sheets, so one without a header is not noted. A
            // template sheet with a game code, or the one sheet asked for by name, should have had
            // a header.
            if (required || source == Source::template_file) {
                // Which required column is absent decides the message.
                if (!missing_login) missing_login = name;
            }
            return;
        }
        s.ignored = std::move(mapping->ignored);
        // A sheet with a header but no data rows is added too, so the result can have no rows
        // without the missing-column error.
        used.push_back(std::move(s));
    };

    if (source == Source::haoshangtong) {
        // This source is read from a single sheet. Its name may have spaces around it but must
        // otherwise match exactly.
        auto it = std::find_if(names.begin(), names.end(), [](const std::string& n) { return trim(n) == "全部账号"; });
        if (it == names.end())
            svc::bad_request("只支持号商通导出的「全部账号」表，文件里没有这个工作表", "IMPORT_FILE");
        read_one(static_cast<std::size_t>(it - names.begin()), true);
    } else {
        for (std::size_t i = 0; i < names.size(); ++i) read_one(i, false);
    }
    if (used.empty()) {
        const std::string sheet = missing_login.value_or(names.front());
        svc::bad_request(fmt::format("未找到必需的列：游戏账号（工作表「{}」）", sheet), "IMPORT_COLUMNS");
    }
    (void)missing_game;
    // Must be known before the loop, which adds the sheet name to ignored headers when there are
    // several sheets, as in "备注 · Sheet2".
    out.several_sheets = used.size() > 1;
    for (auto& s : used) {
        for (auto& h : s.ignored) out.ignored.push_back(out.several_sheets ? h + " · " + s.name : h);
        for (auto& r : s.rows) out.rows.push_back(std::move(r));
    }
    return out;
}

// ---- the catalogue and the tenant

Lookups::Game* Lookups::game_by_id(const std::string& id) {
    // The pointer leads into the games vector and becomes invalid if games are added afterwards.
    for (auto& g : games)
        if (g.id == id) return &g;
    return nullptr;
}

Lookups::Game* Lookups::game_by_name(std::string_view text) {
    const std::string f = fold(text);
    if (f.empty()) return nullptr;
    // All names are tried before any code, so a game whose name matches wins over an earlier game
    // whose code matches. Both sides are folded, so case, width and spaces do not matter.
    for (auto& g : games)
        if (fold(g.name) == f) return &g;
    for (auto& g : games)
        if (fold(g.code) == f) return &g;
    return nullptr;
}

// Fetches servers, attributes and options the first time a row needs the game; later rows reuse
// them.
void Lookups::load(Game& g) {
    if (g.loaded) return;
    g.loaded = true;
    std::map<std::string, std::pair<std::string, std::string>> all;  // id -> (name, parent)
    std::vector<svc::Row> rows = tx->query(
        "SELECT id, name, parent_id, enabled, selectable FROM game_servers WHERE game_id = ? ORDER BY sort_order, name",
        {g.id});
    // Disabled servers are included, so a path can show a disabled parent and a server with only
    // disabled children still counts as a parent. They are skipped in the loop that fills
    // g.servers.
    for (const auto& r : rows) all[r.str(0)] = {r.str(1), r.str(2)};
    std::set<std::string> parents;
    for (const auto& [id, np] : all)
        if (!np.second.empty()) parents.insert(np.second);
    for (const auto& r : rows) {
        if (!r.boolean(3)) continue;
        Server s{r.str(0), r.str(1), r.str(1), r.boolean(4), !parents.count(r.str(0))};
        // The path has two levels at most, "parent / name". A server with no known parent, or one
        // that is its own parent, keeps its plain name as its path.
        if (auto p = all.find(r.str(2)); !r.str(2).empty() && p != all.end() && r.str(2) != s.id)
            s.path = p->second.first + " / " + s.name;
        g.servers.push_back(std::move(s));
    }
    std::map<std::string, std::vector<Option>> options;
    for (const auto& r :
         tx->query("SELECT id, attribute_id, label, category, enabled FROM attribute_options WHERE game_id = ?"
                   " ORDER BY sort_order, label",
                   {g.id}))
        options[r.str(1)].push_back({r.str(0), r.str(2), r.str(3), r.boolean(4)});
    CatalogCache cat(*tx);
    for (const auto& [id, def] : cat.definitions(g.id)) {
        if (!def.enabled || !def.group_enabled) continue;
        Attribute a{def, options[id]};
        // The key is folded like the headers in map_header; without that convert would not find
        // it. If two labels fold alike, emplace keeps the first.
        g.attributes.emplace(fold(def.label), std::move(a));
    }
}

// Fills an empty Lookups: everything is appended, so a second call would double the entries. The
// address of tx is kept for load, so the transaction must outlive the conversions.
void load_lookups(Lookups& l, svc::Tx& tx, const std::string& tenant_id) {
    l.tx = &tx;
    l.tenant_id = tenant_id;
    // Holds positions instead of pointers because the games vector may move its elements while it
    // grows.
    std::map<std::string, std::size_t> at;
    // Disabled games are loaded too, so that convert can report a game as stopped instead of as
    // unknown.
    for (const auto& r : tx.query("SELECT id, code, name, enabled FROM games ORDER BY id")) {
        at[r.str(0)] = l.games.size();
        l.games.push_back({r.str(0), r.str(1), r.str(2), r.boolean(3), {}, false, {}, {}});
    }
    for (const auto& r :
         tx.query("SELECT game_id, code, name, enabled FROM game_account_types ORDER BY sort_order, code"))
        if (auto it = at.find(r.str(0)); it != at.end())
            l.games[it->second].types.push_back({r.str(1), r.str(2), r.boolean(3)});
    // Labels from all enabled games together, since a header is mapped before its rows' games are
    // resolved.
    for (const auto& r :
         tx.query("SELECT d.label FROM attribute_definitions d JOIN games g ON g.id = d.game_id WHERE g.enabled = 1"))
        l.labels.insert(fold(r.str(0)));
    for (const auto& r :
         tx.query("SELECT type, id, label FROM dictionary_items WHERE tenant_id = ? AND enabled = 1 AND deleted = 0",
                  {tenant_id}))
        l.dictionary[r.str(0)].push_back({r.str(1), r.str(2)});
    // The left join keeps employees without a user account; they can still be found by name.
    for (const auto& r :
         tx.query("SELECT e.id, e.name, u.username FROM employees e LEFT JOIN users u ON u.id = e.user_id"
                  " WHERE e.tenant_id = ? AND e.deleted = 0",
                  {tenant_id}))
        l.employees.push_back({r.str(0), r.str(1), r.str(2)});
}

// ---- conversion

Converted convert(const RawRow& raw, Source source, Lookups& l, bool date1904) {
    Converted c;
    auto shown = [&](std::string_view field) -> std::string {
        auto it = raw.fields.find(std::string(field));
        return it == raw.fields.end() ? std::string() : trim(cell_text(it->second));
    };
    // These values are filled before any check, so that a refused row still shows what the sheet
    // said.
    c.number = shown("number");
    // When the account type is blank, this source shows its vendor type instead.
    c.account_type =
        shown(source == Source::haoshangtong && shown("accountType").empty() ? "vendorType" : "accountType");
    c.server = shown("serverId");
    c.login = shown("loginAccount");
    c.state = shown("state");
    auto fail = [&](std::string message) {
        // The first message stays and later ones are dropped, so the order of the checks below
        // decides what the user reads.
        if (c.error.empty()) c.error = std::move(message);
    };
    try {
        // Replaces the displayed text with the strict form. If the conversion throws, the
        // displayed text stays beside the error.
        if (auto it = raw.fields.find("number"); it != raw.fields.end()) c.number = text_value(it->second, "来源编号");
        if (auto it = raw.fields.find("loginAccount"); it != raw.fields.end())
            c.login = text_value(it->second, "游戏账号");
    } catch (const Fault& f) {
        fail(f.message);
    }

    // Game.
    Lookups::Game* game = nullptr;
    if (source == Source::template_file) {
        // The template's code is compared exactly, without folding, unlike the game text of the
        // other sources.
        for (auto& g : l.games)
            if (g.code == raw.game_code) game = &g;
        c.game = game ? game->name : raw.game_code;
        if (!game) {
            // An empty second part says that the game itself is missing. For a type or server the
            // first part is the game and the second the text not found.
            c.missing = Missing{raw.game_code, ""};
            fail(fmt::format("游戏不存在：{}", raw.game_code));
        }
    } else {
        c.game = shown("game");
        game = l.game_by_name(c.game);
        if (c.game.empty())
            fail("请选择游戏");
        else if (!game) {
            c.missing = Missing{c.game, ""};
            fail(fmt::format("游戏「{}」不存在", c.game));
        }
    }
    if (game && !game->enabled) fail(fmt::format("游戏「{}」已停用", game->name));
    // A null game has set an error by now in both branches, so this return is what makes
    // dereferencing game below valid.
    if (!c.error.empty()) return c;
    l.load(*game);
    c.game_id = game->id;
    c.game = game->name;
    c.body["gameId"] = game->id;

    auto find_type = [&](const std::string& v) -> const Lookups::Type* {
        const std::string f = fold(v);
        for (const auto& t : game->types)
            if (t.enabled && (fold(t.name) == f || fold(t.code) == f)) return &t;
        return nullptr;
    };
    // Server: "大区 / 服务器", a name unique in the game, or a selectable region.
    bool ambiguous = false;
    auto find_server = [&](const std::string& v) -> const Lookups::Server* {
        const std::string f = fold(v);
        ambiguous = false;
        // The full path is tried first, then the bare name. If 一区 exists under two regions, the
        // bare name sets ambiguous and finds nothing, while "安卓/一区" still matches "安卓 / 一区"
        // because fold removes spaces.
        for (const auto& s : game->servers)
            if (s.selectable && fold(s.path) == f) return &s;
        const Lookups::Server* hit = nullptr;
        for (const auto& s : game->servers)
            if (s.selectable && fold(s.name) == f) {
                if (hit) {
                    ambiguous = true;
                    return nullptr;
                }
                hit = &s;
            }
        return hit;
    };
    if (std::string t = shown("accountType"); !t.empty()) {
        if (const auto* type = find_type(t))
            c.body["accountType"] = type->code;
        else {
            c.missing = Missing{game->name, t};
            fail(fmt::format("账号类型「{}」不存在", t));
        }
    }
    if (!c.server.empty()) {
        if (const auto* s = find_server(c.server))
            c.body["serverId"] = s->id;
        else if (ambiguous)
            fail(fmt::format("区服「{}」不唯一，请写成「大区 / 服务器」", c.server));
        else {
            c.missing = Missing{game->name, c.server};
            fail(fmt::format("区服「{}」不存在", c.server));
        }
    }
    // 号商通's 厂商类型: an account type of the game, else one of its servers.
    if (std::string v = shown("vendorType"); !v.empty() && c.error.empty()) {
        // The vendor text fills whichever value is still open, the type before the server. A
        // lookup is skipped when its value is already set.
        const Lookups::Type* type = c.body.contains("accountType") ? nullptr : find_type(v);
        const Lookups::Server* s = type || c.body.contains("serverId") ? nullptr : find_server(v);
        if (type) {
            c.body["accountType"] = type->code;
        } else if (s) {
            c.body["serverId"] = s->id;
            c.server = v;
            c.account_type.clear();
        } else if (ambiguous) {
            fail(fmt::format("区服「{}」不唯一，请写成「大区 / 服务器」", v));
        } else if (!c.body.contains("accountType") || !c.body.contains("serverId")) {
            c.missing = Missing{game->name, v};
            fail(fmt::format("厂商类型「{}」不存在", v));
        }
    }

    // Stock state.
    {
        const std::string f = fold(c.state);
        bool known = false;
        for (const auto& w : kStateWords)
            for (auto word : split_bar(w.words))
                if (!known && fold(word) == f) {
                    known = true;
                    // A word listed with an empty state is recognised but refused, with the same
                    // message as an unknown word.
                    if (w.state.empty()) fail(fmt::format("表格状态「{}」不能导入：只导入在库或回收中的账号", c.state));
                    c.recovering = w.state == "回收中";
                }
        if (!known) fail(fmt::format("表格状态「{}」不能导入：只导入在库或回收中的账号", c.state));
    }
    if (c.login.empty()) fail("请填写游戏账号");
    // From here on the game, login and state are settled, and a failure arrives as a Fault.
    if (!c.error.empty()) return c;

    // Fixed fields.
    auto dictionary = [&](std::string_view type, std::string_view label, const std::string& v) -> std::string {
        // Labels are compared exactly and come before ids. Two items with the same label are
        // refused, since picking one would be a guess; the user can then write the id.
        const auto& items = l.dictionary[std::string(type)];
        std::vector<const Lookups::Item*> by_label;
        for (const auto& it : items)
            if (it.label == v) by_label.push_back(&it);
        if (by_label.size() > 1) throw Fault{fmt::format("{}「{}」对应多个字典项，请改用标识", label, v)};
        if (by_label.size() == 1) return by_label.front()->id;
        for (const auto& it : items)
            if (it.id == v) return it.id;
        throw Fault{fmt::format("{}「{}」不存在，请先在业务字典中添加", label, v)};
    };
    try {
        c.body["loginAccount"] = c.login;
        for (const auto& [key, cell] : raw.fields) {
            const AccountField* f = contract::find_account_field(key);
            if (!f) continue;
            const std::string label(f->label);
            switch (kind_of(*f)) {
                case Kind::text:
                case Kind::long_text:
                case Kind::word: {
                    // Already placed in the body from c.login above.
                    if (key == "loginAccount") break;
                    std::string v = text_value(cell, label, kind_of(*f) == Kind::long_text);
                    // Text made up of spaces alone counts as absent, though long text otherwise
                    // keeps its surrounding spaces.
                    if (!trim(v).empty()) c.body[key] = v;
                    break;
                }
                case Kind::secret: {
                    // Spaces are kept because they can be part of a password. A numeric cell
                    // 123456 becomes "123456".
                    std::string v = text_value(cell, label, true);
                    if (!v.empty()) c.body[key] = v;
                    break;
                }
                case Kind::money:
                    // Formatted again from cents, so 12.5 and "¥12.50" give the same body value.
                    if (auto cents = money_value(cell, label)) c.body[key] = format_money(*cents);
                    break;
                case Kind::datetime:
                    if (auto ms = instant_value(cell, label, date1904)) {
                        // The acquisition time is returned in its own member and stays out of the
                        // body.
                        if (key == "acquiredAt")
                            c.acquired_at = iso_utc_millis(*ms);
                        else
                            c.body[key] = iso_utc_millis(*ms);
                    }
                    break;
                case Kind::date:
                    if (auto ms = instant_value(cell, label, date1904))
                        c.body[key] = format_day(svc::business_day_number(*ms / 1000));
                    break;
                case Kind::employee: {
                    const std::string v = text_value(cell, label);
                    if (v.empty()) break;
                    std::vector<const Lookups::Employee*> hits;
                    for (const auto& e : l.employees)
                        if (e.name == v) hits.push_back(&e);
                    if (hits.size() > 1) throw Fault{fmt::format("{}「{}」对应多个员工，请改用用户名", label, v)};
                    // Usernames are tried only when no name matches, so a shared name is refused
                    // even if it is also someone's username.
                    if (hits.empty())
                        for (const auto& e : l.employees)
                            if (!e.username.empty() && e.username == v) hits.push_back(&e);
                    if (hits.empty()) throw Fault{fmt::format("{}「{}」不存在", label, v)};
                    c.body[key] = hits.front()->id;
                    break;
                }
                case Kind::dictionary: {
                    const std::string v = text_value(cell, label);
                    if (!v.empty()) c.body[key] = dictionary(f->dictionary_type, label, v);
                    break;
                }
                case Kind::dictionary_list: {
                    json::array ids;
                    for (const auto& v : split_items(cell_text(cell)))
                        ids.emplace_back(dictionary(f->dictionary_type, label, v));
                    if (!ids.empty()) c.body[key] = std::move(ids);
                    break;
                }
                default: break;
            }
        }
        // Attributes, by the game's labels.
        for (const auto& [label, cell] : raw.attributes) {
            auto it = game->attributes.find(label);
            // The label belongs to another game, so the cell does not concern this row.
            if (it == game->attributes.end()) continue;
            const AttributeDef& def = it->second.def;
            const auto& options = it->second.options;
            const std::string v = trim(cell_text(cell));
            const std::string bad = fmt::format("{}「{}」无效", def.label, v);
            auto option = [&](const std::string& text) -> std::string {
                const std::string f = fold(text);
                // The form "category / label" is tried first, since it can tell apart options that
                // share a label. A bare label must match exactly one option.
                for (const auto& o : options)
                    if (fold(o.category + " / " + o.label) == f && !o.category.empty()) return o.id;
                std::vector<const Lookups::Option*> hits;
                for (const auto& o : options)
                    if (fold(o.label) == f) hits.push_back(&o);
                if (hits.size() == 1) return hits.front()->id;
                if (hits.size() > 1)
                    throw Fault{fmt::format("{}「{}」对应多个选项，请写成「分类 / 选项」", def.label, text)};
                throw Fault{fmt::format("{}「{}」不是可选的选项", def.label, text)};
            };
            if (def.value_type == "image") continue;
            if (def.value_type == "option") {
                if (!v.empty()) c.attributes[def.id] = option(v);
            } else if (def.value_type == "option_list") {
                json::array ids;
                for (const auto& item : split_items(v)) ids.emplace_back(option(item));
                if (!ids.empty()) c.attributes[def.id] = std::move(ids);
            } else if (def.value_type == "boolean") {
                // A true boolean cell is read from its number; text goes through fold, so "TRUE"
                // and "是" both give true.
                const std::string f = cell.type == sheets::CellType::boolean ? (cell.number != 0 ? "1" : "0") : fold(v);
                if (f == "是" || f == "true" || f == "1")
                    c.attributes[def.id] = true;
                else if (f == "否" || f == "false" || f == "0")
                    c.attributes[def.id] = false;
                else
                    throw Fault{bad};
            } else if (def.value_type == "number") {
                if (cell.type == sheets::CellType::number) {
                    c.attributes[def.id] = cell.number;
                } else {
                    char* end = nullptr;
                    const double x = std::strtod(v.c_str(), &end);
                    // strtod has to consume the whole text: for "12a" it stops at the a, which is
                    // refused. The finite test turns away words such as "inf" that strtod accepts.
                    if (v.empty() || !end || *end || !std::isfinite(x)) throw Fault{bad};
                    c.attributes[def.id] = x;
                }
                if (def.integer &&
                    std::floor(c.attributes[def.id].to_number<double>()) == c.attributes[def.id].to_number<double>())
                    c.attributes[def.id] = static_cast<std::int64_t>(c.attributes[def.id].to_number<double>());
            } else if (def.value_type == "datetime") {
                if (auto ms = instant_value(cell, def.label, date1904)) c.attributes[def.id] = iso_utc_millis(*ms);
            } else {
                const std::string t = text_value(cell, def.label);
                if (!t.empty()) c.attributes[def.id] = t;
            }
            // Blank cells may have set nothing, so the check runs only on a value that is present.
            if (auto a = c.attributes.find(def.id); a != c.attributes.end())
                if (auto msg = check_attribute_value(def, a->value(), nullptr))
                    throw Fault{fmt::format("{}（{}）", *msg, v)};
        }
    } catch (const Fault& f) {
        fail(f.message);
        // The body may be partly filled at this point, so c.error has to be looked at before
        // c.body is used.
        return c;
    }

    // Texts that may hold a password.
    std::string password;
    if (auto p = c.body.find("password"); p != c.body.end()) password = std::string(p->value().get_string());
    for (const char* key : {"notes", "productTitle", "productDescription", "introduction"}) {
        auto it = c.body.find(key);
        if (it == c.body.end() || !it->value().is_string()) continue;
        const std::string text(it->value().get_string());
        // The length test keeps short passwords such as "12" from matching by chance, and an empty
        // one from matching everything, since find would return 0. A hit only sets the flag; the
        // row is still accepted.
        if ((utf8_length(password) >= 4 && text.find(password) != std::string::npos) ||
            std::regex_search(text, secret_pattern()))
            c.sensitive = true;
    }
    return c;
}

}  // namespace orv::accounts::import
