/*
 * Checks the spreadsheet writer and the readers against packages built in memory, without fixture
 * files. package() wraps a test's sheetData and shared strings in the other parts a workbook
 * needs, make_zip() turns them into bytes, and read_all() opens those and collects the rows.
 * Writer output is read back as well, so the two halves check each other. Cases that must fail go
 * through refusal(), which reduces the thrown Error to its kind.
 */
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "orv/sheets.hpp"

using namespace orv::sheets;

namespace {

// Builds a package from named parts (deflated), in memory.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
    // minizip's zipOpen64 wants a path, and /proc/self/fd/N opens the same anonymous memory again,
    // so nothing touches the disk. This ties the tests to Linux.
    int fd = memfd_create("zip-fixture", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(z, nullptr);
    for (auto& [name, body] : parts) {
        zip_fileinfo zi{};
        zipOpenNewFileInZip64(z, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1);
        zipWriteInFileInZip(z, body.data(), static_cast<unsigned>(body.size()));
        zipCloseFileInZip(z);
    }
    zipClose(z, nullptr);
    // zipOpen64 opened the memory through a descriptor of its own, so fd is still valid after
    // zipClose. Seeking to the end yields the size, and pread takes an explicit offset, so the
    // moved position does no harm.
    off_t size = lseek(fd, 0, SEEK_END);
    std::string out(static_cast<std::size_t>(size), '\0');
    pread(fd, out.data(), out.size(), 0);
    close(fd);
    return out;
}

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kRelStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";

// A one-sheet package around the given sheetData; shared strings and styles optional.
std::string package(const std::string& sheet_data, const std::string& shared = {}, bool date1904 = false,
                    bool strict = false, const std::string& prolog = {}) {
    const std::string& ns = strict ? kStrict : kMain;
    const std::string& rel = strict ? kRelStrict : kRel;
    std::string types =
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>)";
    // The x: prefix on every element makes the workbook part depend on matching by local name; the
    // other parts use a default namespace.
    std::string workbook = "<?xml version=\"1.0\"?><x:workbook xmlns:x=\"" + ns + "\" xmlns:r=\"" + rel +
                           "\"><x:workbookPr date1904=\"" + (date1904 ? "1" : "0") +
                           "\"/><x:sheets><x:sheet name=\"数据\" sheetId=\"1\" r:id=\"rId1\"/></x:sheets></x:workbook>";
    // The targets are mixed on purpose for path resolution: the sheet and styles are relative to
    // xl/, the shared strings absolute.
    std::string rels =
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type=")" +
        rel +
        R"(/worksheet" Target="worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId2" Type=")" +
        rel +
        R"(/sharedStrings" Target="/xl/sharedStrings.xml"/>)"
        R"(<Relationship Id="rId3" Type=")" +
        rel + R"(/styles" Target="styles.xml"/></Relationships>)";
    // A cell's s counts only the xf elements in cellXfs: 0 is general, 1 the custom date format
    // 164, 2 the built-in date format 14 and 3 the number format 2. The xf in cellStyleXfs would
    // shift all of these by one if a reader counted it.
    std::string styles =
        "<?xml version=\"1.0\"?><styleSheet xmlns=\"" + ns +
        "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy/m/d h:mm\"/></numFmts>"
        "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"14\"/><xf numFmtId=\"2\"/></cellXfs></styleSheet>";
    // prolog goes between the XML declaration and the root element, the one place where a DOCTYPE
    // is allowed.
    std::string sheet = "<?xml version=\"1.0\"?>" + prolog + "<worksheet xmlns=\"" + ns + "\"><sheetData>" +
                        sheet_data + "</sheetData></worksheet>";
    std::string sst = "<?xml version=\"1.0\"?><sst xmlns=\"" + ns + "\">" + shared + "</sst>";
    return make_zip({{"[Content_Types].xml", types},
                     {"xl/workbook.xml", workbook},
                     {"xl/_rels/workbook.xml.rels", rels},
                     {"xl/styles.xml", styles},
                     {"xl/sharedStrings.xml", sst},
                     {"xl/worksheets/sheet1.xml", sheet}});
}

// Rows are copied because the reader reuses its Row object. Errors from opening and from reading
// both pass through, so refusal() can wrap the whole call.
std::vector<Row> read_all(const std::string& bytes, std::size_t sheet = 0, const Limits& limits = {}) {
    auto wb = open(bytes, limits);
    std::vector<Row> rows;
    wb->read_sheet(sheet, [&](const Row& r) {
        rows.push_back(r);
        return true;
    });
    return rows;
}

ErrorKind refusal(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.kind();
    }
    // Reached only when fn threw nothing. The returned kind is one that no case expects, so the
    // comparison in the caller fails as well.
    ADD_FAILURE() << "expected a refusal";
    return ErrorKind::write_failed;
}

}  // namespace

TEST(SheetsWriter, RoundTripThroughReader) {
    Writer w;
    auto* money = w.format({.num_format = "0.00"});
    auto* when = w.format({.num_format = "yyyy-mm-dd hh:mm"});
    auto* text = w.format({.num_format = "@"});
    std::vector<std::string> taken;
    // The slash is not allowed in a sheet name and is removed. taken remembers the result, so the
    // second request for the same name gets the suffix （2）.
    auto& a = w.add_sheet(Writer::sheet_name("王者/荣耀", taken));
    a.text(0, 0, "游戏账号", nullptr);
    a.text(0, 1, "回收价");
    a.text(0, 3, "收号时间");
    a.text(1, 0, "13800138000", text);
    a.number(1, 1, 12.5, money);
    a.boolean(1, 2, true);
    a.datetime(1, 3, 1765962000, when);  // 2025-12-17 09:00:00
    a.text(3, 5, "空行之后");            // row 2 left empty, column gap
    a.freeze(1, 0);
    auto& b = w.add_sheet(Writer::sheet_name("王者/荣耀", taken));
    b.merge(0, 0, 1, 2, "合并标题");
    b.text(2, 1, "x");
    std::string bytes = w.finish();

    ASSERT_EQ(detect(bytes), FileKind::xlsx);
    auto wb = open(bytes);
    EXPECT_EQ(wb->sheet_names(), (std::vector<std::string>{"王者荣耀", "王者荣耀（2）"}));
    std::vector<Row> rows;
    wb->read_sheet(0, [&](const Row& r) {
        rows.push_back(r);
        return true;
    });
    // Three rows, not four: the writer's row 2 was never filled, and the reader skips it without
    // renumbering the next one.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].line, 1u);
    EXPECT_EQ(rows[1].at(0)->type, CellType::text);
    // The account number was written as text and must come back as text, not as a number.
    EXPECT_EQ(rows[1].at(0)->text, "13800138000");
    EXPECT_EQ(rows[1].at(1)->type, CellType::number);
    EXPECT_DOUBLE_EQ(rows[1].at(1)->number, 12.5);
    EXPECT_EQ(rows[1].at(2)->type, CellType::boolean);
    EXPECT_EQ(rows[1].at(3)->type, CellType::date);
    EXPECT_EQ(serial_to_unix(rows[1].at(3)->number), 1765962000);
    EXPECT_EQ(rows[1].at(3)->display(), "2025-12-17 09:00:00");
    EXPECT_EQ(rows[2].line, 4u);
    EXPECT_EQ(rows[2].cells.size(), 1u);
    EXPECT_EQ(rows[2].cells[0].column, 5u);

    // merged cells keep their value in the top-left cell only
    std::vector<Row> merged;
    wb->read_sheet(1, [&](const Row& r) {
        merged.push_back(r);
        return true;
    });
    ASSERT_EQ(merged.size(), 2u);
    ASSERT_EQ(merged[0].cells.size(), 1u);
    EXPECT_EQ(merged[0].cells[0].text, "合并标题");
    EXPECT_EQ(merged[1].line, 3u);
}

// taken is shared by all the calls, so their order matters: "ABC" collides only because "abc" was
// handed out first.
TEST(SheetsWriter, SheetNamesAreCleanedCutAndNumbered) {
    std::vector<std::string> taken;
    std::string longname(40, 'a');
    EXPECT_EQ(Writer::sheet_name("a[b]:c*?/\\", taken), "abc");
    EXPECT_EQ(Writer::sheet_name(longname, taken), std::string(31, 'a'));
    // The limit is 31 characters with the suffix included: 28 letters plus the three characters of
    // （2）.
    EXPECT_EQ(Writer::sheet_name(longname, taken), std::string(28, 'a') + "（2）");
    EXPECT_EQ(Writer::sheet_name("ABC", taken), "ABC（2）");  // names compare without case
}

TEST(SheetsXlsx, SharedInlineGapsAndTypes) {
    std::string shared =
        "<si><t>普通</t></si>"
        "<si><r><t>富</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">文本 </t></r><rPh><t>ふり</t></rPh></si>";
    std::string data =
        "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"s\"><v>1</v></c>"
        "<c r=\"D2\" t=\"inlineStr\"><is><t>内联</t></is></c><c r=\"E2\" t=\"e\"><v>#N/A</v></c>"
        "<c r=\"F2\" t=\"b\"><v>0</v></c><c r=\"G2\" t=\"str\"><f>A1</f><v>公式</v></c></row>"
        "<row><c><v>42</v></c><c s=\"3\"><v>13800138000</v></c></row>"  // no references: row 3, A and B
        "<row r=\"9\"><c r=\"AA9\" t=\"e\"><v>#REF!</v></c></row>";     // only an error: no row
    auto rows = read_all(package(data, shared));
    ASSERT_EQ(rows.size(), 2u);
    const Row& r = rows[0];
    EXPECT_EQ(r.line, 2u);
    ASSERT_EQ(r.cells.size(), 5u);
    EXPECT_EQ(r.at(0)->text, "普通");
    EXPECT_EQ(r.at(1), nullptr);
    // The two rich-text runs are joined, the trailing blank is kept and the phonetic ふり is left
    // out.
    EXPECT_EQ(r.at(2)->text, "富文本 ");
    EXPECT_EQ(r.at(3)->text, "内联");
    EXPECT_EQ(r.at(4), nullptr);
    EXPECT_EQ(r.at(5)->type, CellType::boolean);
    EXPECT_EQ(r.at(5)->display(), "FALSE");
    EXPECT_EQ(r.at(6)->text, "公式");
    EXPECT_EQ(rows[1].line, 3u);
    EXPECT_EQ(rows[1].at(0)->display(), "42");
    // Eleven digits must show in full, without an exponent; style 3 is a number format, so the
    // value is not taken for a date either.
    EXPECT_EQ(rows[1].at(1)->display(), "13800138000");
}

// The same moment must come out of all four combinations. The two serials differ by 46373 - 44911
// = 1462 days, the distance between the date systems.
TEST(SheetsXlsx, DatesInBothSystemsAndNamespaces) {
    // 2026-12-17 09:30 is serial 46373.395833 in the 1900 system and 44911.395833 in 1904.
    struct Case {
        bool date1904, strict;
        std::string serial;
    } cases[] = {{false, false, "46373.3958333333"},
                 {true, false, "44911.3958333333"},
                 {false, true, "46373.3958333333"},
                 {true, true, "44911.3958333333"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "1904=" << c.date1904 << " strict=" << c.strict);
        // A1 has the custom date format, B1 the built-in one with the time cut off by substr, and
        // C1 the same serial as a plain number. D1 is an ISO date, which must not be shifted in a
        // 1904 file.
        std::string data = "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>" + c.serial + "</v></c><c r=\"B1\" s=\"2\"><v>" +
                           c.serial.substr(0, 5) + "</v></c><c r=\"C1\" s=\"3\"><v>" + c.serial +
                           "</v></c>"
                           "<c r=\"D1\" t=\"d\"><v>2026-12-17T09:30:00</v></c></row>";
        auto bytes = package(data, {}, c.date1904, c.strict);
        auto wb = open(bytes);
        EXPECT_EQ(wb->date1904(), c.date1904);
        EXPECT_EQ(wb->sheet_names().at(0), "数据");
        auto rows = read_all(bytes);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at(0)->type, CellType::date);
        // The cut-off fraction .3958333333 times 86400 is a hair under 34200 seconds, so the
        // display has to round to reach 09:30:00.
        EXPECT_EQ(rows[0].at(0)->display(), "2026-12-17 09:30:00");
        EXPECT_EQ(rows[0].at(1)->display(), "2026-12-17");
        EXPECT_EQ(rows[0].at(2)->type, CellType::number);  // "0.00" is not a date
        EXPECT_EQ(rows[0].at(3)->type, CellType::date);
        EXPECT_EQ(rows[0].at(3)->display(), "2026-12-17 09:30:00");
    }
}

TEST(SheetsXlsx, CallerCanStopEarly) {
    std::string data;
    for (int i = 1; i <= 50; ++i)
        data += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i) + "</v></c></row>";
    auto wb = open(package(data));
    int seen = 0;
    // Returns true for rows 1 to 4 and false at the fifth. No error is raised, and the remaining
    // 45 rows are not delivered.
    wb->read_sheet(0, [&](const Row&) { return ++seen < 5; });
    EXPECT_EQ(seen, 5);
}

// Each case must be refused with its own kind, so a file turned away for the wrong reason fails as
// well.
TEST(SheetsXlsx, HostileAndOversizedFilesAreRefused) {
    std::string cell = "<row r=\"1\"><c t=\"inlineStr\"><is><t>x</t></is></c></row>";
    std::string rows3;
    for (int i = 1; i <= 3; ++i) rows3 += "<row r=\"" + std::to_string(i) + "\"><c><v>1</v></c></row>";
    std::string many_parts_zip;
    {
        std::vector<std::pair<std::string, std::string>> parts;
        for (int i = 0; i < 12; ++i) parts.push_back({"p" + std::to_string(i), "x"});
        many_parts_zip = make_zip(parts);
    }
    // The caps are tight enough for one small file each: 12 parts against 10, three rows against
    // 2, and D1, which is column 3 counted from 0, against 3 columns. A normal package() has six
    // parts and stays below the part limit.
    Limits small;
    small.max_parts = 10;
    small.max_part_bytes = 1 << 20;
    small.max_total_bytes = 2 << 20;
    small.max_rows = 2;
    small.max_columns = 3;
    // The inline case has 6 characters in 18 bytes. That is under the early byte limit of 5 * 4 =
    // 20, so it is the exact character count that refuses it.
    small.max_cell_chars = 5;

    struct Case {
        const char* what;
        std::function<void()> fn;
        ErrorKind kind;
    } cases[] = {
        {"not a spreadsheet", [] { open("hello, world"); }, ErrorKind::unreadable},
        {"zip without a workbook",
         [] {
             open(make_zip({{"a.txt", "x"}}));
         },
         ErrorKind::unreadable},
        {"truncated package", [&] { open(package(cell).substr(0, 300)); }, ErrorKind::unreadable},
        {"DOCTYPE with entities",
         [&] {
             // The refusal comes at the DOCTYPE itself, before &a; in the cell is reached.
             read_all(package("<row r=\"1\"><c t=\"inlineStr\"><is><t>&a;</t></is></c></row>", {}, false, false,
                              "<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"));
         },
         ErrorKind::refused},
        {"external entity",
         [&] { read_all(package(cell, {}, false, false, "<!DOCTYPE w SYSTEM \"file:///etc/passwd\">")); },
         ErrorKind::refused},
        {"broken XML", [&] { read_all(package("<row r=\"1\"><c><v>1</c></row>")); }, ErrorKind::unreadable},
        {"shared string out of range", [&] { read_all(package("<row><c t=\"s\"><v>7</v></c></row>")); },
         ErrorKind::unreadable},
        {"too many parts", [&] { open(many_parts_zip, small); }, ErrorKind::too_large},
        {"too many rows", [&] { read_all(package(rows3), 0, small); }, ErrorKind::too_many_rows},
        {"too many columns", [&] { read_all(package("<row><c r=\"D1\"><v>1</v></c></row>"), 0, small); },
         ErrorKind::too_large},
        {"cell too long",
         [&] { read_all(package("<row><c t=\"inlineStr\"><is><t>長い文字列だ</t></is></c></row>"), 0, small); },
         ErrorKind::too_large},
        {"shared string too long",
         [&] { read_all(package("<row><c t=\"s\"><v>0</v></c></row>", "<si><t>abcdef</t></si>"), 0, small); },
         ErrorKind::too_large},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.fn), c.kind);
    }
}

// bomb breaks the per-part cap with 5 MiB of blanks against 4. fine keeps each part at about 3
// MiB, but its sheet and shared strings already make 6 MiB of blanks, and the remaining XML takes
// the total over 6. It is therefore refused too, despite its name.
TEST(SheetsXlsx, ZipBombStopsAtTheInflatedCap) {
    // Parts of blanks inflating past the caps: per part, and over the whole package.
    Limits limits;
    limits.max_part_bytes = 4u << 20;
    limits.max_total_bytes = 6u << 20;
    std::string row = "<row><c><v>1</v></c></row>";
    std::string bomb = package(row + std::string(5u << 20, ' '));
    // Shows that the archive itself is tiny, so a check on the compressed size would not catch it.
    EXPECT_LT(bomb.size(), 64u << 10);
    std::string fine = package(row + std::string(3u << 20, ' '), "<si><t>x</t></si>" + std::string(3u << 20, ' '));
    for (const std::string* file : {&bomb, &fine}) {
        try {
            read_all(*file, 0, limits);
            ADD_FAILURE() << "expected a refusal";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::too_large);
            EXPECT_STREQ(e.what(), "文件内容过大或已损坏");
        }
    }
    // The counterpart: with one 3 MiB part both caps hold, and the blanks between rows are
    // ignored, leaving the single row.
    EXPECT_EQ(read_all(package(row + std::string(3u << 20, ' ')), 0, limits).size(), 1u);
}

TEST(SheetsXls, RefusesWhatIsNotAWorkbook) {
    // A compound-document signature with nothing behind it, and an encrypted package.
    std::string header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    EXPECT_EQ(refusal([&] { open(header + std::string(600, '\0')); }), ErrorKind::unreadable);
    std::u16string name = u"EncryptedPackage";
    // The name is stored as UTF-16, 16 letters in 32 bytes, the form in which open_xlsx searches
    // for it.
    std::string enc =
        header + std::string(100, '\0') + std::string(reinterpret_cast<const char*>(name.data()), name.size() * 2);
    EXPECT_EQ(refusal([&] { open(enc); }), ErrorKind::encrypted);
    // Called directly as well, so the check inside open_xlsx is covered whichever reader open()
    // picks for this file.
    EXPECT_EQ(refusal([&] { open_xlsx(enc); }), ErrorKind::encrypted);
}

// A time without seconds gets :00, a fraction of a second and the Z do not show, and a date alone
// displays without a time. Month 13, another field order and trailing characters are rejected.
TEST(SheetsDates, ParseText) {
    struct Case {
        const char* text;
        bool ok;
        const char* shown;
    } cases[] = {{"2026-12-17", true, "2026-12-17"},
                 {"2026-12-17 09:30", true, "2026-12-17 09:30:00"},
                 {"2026-12-17T09:30:05.250Z", true, "2026-12-17 09:30:05"},
                 {"2026-13-01", false, ""},
                 {"17/12/2026", false, ""},
                 {"2026-12-17x", false, ""}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        double serial = 0;
        ASSERT_EQ(parse_date_text(c.text, serial), c.ok);
        if (!c.ok) continue;
        Cell cell;
        cell.type = CellType::date;
        cell.number = serial;
        EXPECT_EQ(cell.display(), c.shown);
    }
}

// Only Error is caught, so any other exception escapes and fails the test.
TEST(SheetsXlsx, DamagedCopiesNeverCrash) {
    // Random byte changes of a valid package: every outcome is rows or a refusal.
    Writer w;
    auto& s = w.add_sheet("数据");
    for (std::uint32_t r = 0; r < 40; ++r) {
        s.text(r, 0, "账号" + std::to_string(r));
        s.number(r, 1, r * 1.5);
    }
    const std::string good = w.finish();
    // A fixed seed makes each run damage the same bytes, so a failure can be repeated. It must not
    // be zero, because the shifts and xors below would then yield zero for good.
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        std::string bad = good;
        // One to eight changes per round. A new byte can equal the old one, so a round may still
        // read well.
        int changes = 1 + static_cast<int>(next() % 8);
        for (int k = 0; k < changes; ++k) bad[next() % bad.size()] = static_cast<char>(next());
        try {
            auto wb = open(bad);
            for (std::size_t i = 0; i < wb->sheet_names().size(); ++i)
                wb->read_sheet(i, [](const Row&) { return true; });
        } catch (const Error&) {
            ++refused;
        }
    }
    // Guards the test itself: if no round were refused, the damage would not be reaching the
    // reader.
    EXPECT_GT(refused, 0);
}
