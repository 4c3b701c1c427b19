// Floors of the import and export benchmarks (import.mjs, export.mjs), measured in the same run:
//   orv-bench-sheets-floor read FILE
//       reads every cell of the workbook into memory with the library's reader; prints ms.
//   orv-bench-sheets-floor write-import DATABASE_URL NEW UPDATED FIELDS
//       the rows an import commit writes (NEW accounts with one change row and FIELDS provenance
//       rows each and their source references, UPDATED accounts with one change and one provenance
//       row each) as plain INSERT and UPDATE statements in one transaction through the service's
//       database layer, under a tenant of its own that is removed afterwards; prints ms.
//   orv-bench-sheets-floor write-export OUT.xlsx SHEETS ROWS COLUMNS
//       a workbook of the export's shape (per sheet a totals row, title, caption, header row, then
//       ROWS rows of COLUMNS cells: text, numbers with "0.00" and date-times) written in
//       constant-memory mode from values made in memory; prints ms.
#include "core/db.hpp"

#include <orv/sheets.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The file is loaded before the clock starts, so the time covers opening the workbook from memory
// and copying its cells, not the disk.
int read_floor(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    const auto t0 = Clock::now();
    auto book = orv::sheets::open(bytes);
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < book->sheet_names().size(); ++i)
        book->read_sheet(i, [&](const orv::sheets::Row& r) {
            for (const auto& c : r.cells) cells.push_back(c.type == orv::sheets::CellType::text ? c.text : c.display());
            return true;
        });
    std::printf("%.1f\n", since(t0));
    // The count goes to stderr, which leaves the milliseconds as the only output on stdout.
    std::fprintf(stderr, "%zu cells\n", cells.size());
    return 0;
}

// Works in three steps: commit the rows that will be updated, time one transaction with all the
// measured writes, then delete everything under the tenant. Each new account costs 3 + FIELDS
// statements and each updated one costs 3, so 1000 new, 100 updated and 20 fields make 23,000 +
// 300 = 23,300 statements.
int write_import(const char* url, long news, long updates, int fields) {
    orv::svc::Database db(url, 1);
    const std::string tenant = "floor-tenant";
    const std::string now = "2026-12-01T00:00:00.000Z";
    // These rows must exist before the timed UPDATEs run, and they are committed ahead of the
    // clock so that their cost is not counted. Their ids "floor-u0", "floor-u1" and so on are
    // rebuilt in the update loop below.
    db.write([&](orv::svc::Tx& tx) {
        for (long i = 0; i < updates; ++i)
            tx.exec(
                "INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id,"
                " login_account, login_norm) VALUES (?, ?, ?, ?, ?, ?, 'g', ?, ?)",
                {"floor-u" + std::to_string(i), tenant, "U" + std::to_string(i), i, now, now, "u" + std::to_string(i),
                 "u" + std::to_string(i)});
    });
    // The clock starts before begin and stops after commit, so opening the transaction and making
    // it durable are both part of the floor.
    const auto t0 = Clock::now();
    auto tx = db.begin(true);
    for (long i = 0; i < news; ++i) {
        const std::string id = "floor-n" + std::to_string(i);
        // New accounts take number_seq from 1000000 upwards and the "N" prefix, while the seeded
        // ones count from 0 with "U". The two ranges stay apart as long as UPDATED is at most
        // 1,000,000.
        tx->exec(
            "INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id,"
            " account_type, server_id, login_account, login_norm, password_sealed, real_name_status, cost_cents,"
            " selling_cents, acquired_at, stocked_at, stock_since, notes) VALUES (?, ?, ?, ?, 'u', ?, ?, 'g', 'AND',"
            " 's', ?, ?, 'v1:sealed-password-text-of-about-this-size', '可二次', 10000, 20000, ?, ?, 0, 'note')",
            {id, tenant, "N" + std::to_string(i), 1000000 + i, now, now, "n" + std::to_string(i),
             "n" + std::to_string(i), now, now});
        tx->exec(
            "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source,"
            " reason, operator_id, operator_name, created_at) VALUES (?, ?, ?, 'import', '导入新建', '', 'x', 'y',"
            " '导入新建', 'u', 'u', ?)",
            {"floor-c" + std::to_string(i), tenant, id, now});
        // Field names run "f0", "f1" and so on, which keeps the provenance rows of one account
        // distinct. With FIELDS 0 the loop writes nothing and the account still gets its change
        // row and reference.
        for (int f = 0; f < fields; ++f)
            tx->exec(
                "INSERT INTO account_field_sources (account_id, tenant_id, field, label, value, source, at)"
                " VALUES (?, ?, ?, 'l', 'v', 's', ?)",
                {id, tenant, "f" + std::to_string(f), now});
        tx->exec(
            "INSERT INTO account_import_refs (tenant_id, source, number, account_id, run_id, created_at)"
            " VALUES (?, 'template', ?, ?, '', ?)",
            {tenant, "S" + std::to_string(i), id, now});
    }
    for (long i = 0; i < updates; ++i) {
        const std::string id = "floor-u" + std::to_string(i);
        tx->exec("UPDATE game_accounts SET cost_cents = 12000, version = version + 1, updated_at = ? WHERE id = ?",
                 {now, id});
        // The texts are the decimal form of the amounts held in cents: '120.00' here matches
        // cost_cents = 12000 in the UPDATE above.
        tx->exec(
            "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source,"
            " reason, operator_id, operator_name, created_at) VALUES (?, ?, ?, 'costPrice', '回收价', '100.00',"
            " '120.00', 'y', '导入覆盖', 'u', 'u', ?)",
            {"floor-cu" + std::to_string(i), tenant, id, now});
        tx->exec(
            "INSERT INTO account_field_sources (account_id, tenant_id, field, label, value, source, at)"
            " VALUES (?, ?, 'costPrice', '回收价', '120.00', 's', ?)",
            {id, tenant, now});
    }
    tx->commit();
    const double ms = since(t0);
    tx.reset();  // gives the pool's one connection back
    // A table name cannot be a bound parameter, so it is joined in from this fixed list; the
    // tenant is bound as usual. A table added to the timed writes must be added here as well, or
    // its rows would stay in the database.
    db.write([&](orv::svc::Tx& t) {
        for (const char* table : {"game_accounts", "account_changes", "account_field_sources", "account_import_refs"})
            t.exec(std::string("DELETE FROM ") + table + " WHERE tenant_id = ?", {tenant});
    });
    std::printf("%.1f\n", ms);
    return 0;
}

// The time runs from creating the writer to having the finished workbook in memory. Making the
// cell values falls inside it; saving the file does not.
int write_export(const char* out, int sheets, long rows, int columns) {
    const auto t0 = Clock::now();
    orv::sheets::Writer w;
    auto* money = w.format({.num_format = "0.00"});
    auto* total = w.format({.num_format = "¥#,##0.00"});
    auto* when = w.format({.num_format = "yyyy-mm-dd hh:mm"});
    auto* bold = w.format({.bold = true});
    // One list serves the whole workbook, so every call to sheet_name is given the same one.
    std::vector<std::string> taken;
    for (int s = 0; s < sheets; ++s) {
        auto& sh = w.add_sheet(orv::sheets::Writer::sheet_name("基准游戏" + std::to_string(s), taken));
        sh.text(0, 0, "汇总 · " + std::to_string(rows) + " 条", bold);
        sh.text(0, 1, "总回收价");
        sh.number(0, 2, 123456.78, total);
        // Column indexes are zero-based, so 12 columns span 0 to 11. COLUMNS must be at least 1:
        // with 0, the cast of -1 would give 65535 as the last column.
        sh.merge(1, 0, 1, static_cast<std::uint16_t>(columns - 1), "账号库存 · 基准游戏", bold);
        sh.text(2, 0, "库存明细");
        for (int c = 0; c < columns; ++c) sh.text(3, static_cast<std::uint16_t>(c), "列" + std::to_string(c), bold);
        // Rows 0 to 3 hold the totals, title, caption and header, so 4 is both the freeze position
        // and the first data row.
        sh.freeze(4, 0);
        sh.autofilter(3, 0, 3, static_cast<std::uint16_t>(columns - 1));
        // Rows are written downwards and cells left to right, the order a constant-memory writer
        // depends on, since it does not keep earlier rows to go back to.
        for (long r = 0; r < rows; ++r) {
            const std::uint32_t line = static_cast<std::uint32_t>(4 + r);
            for (int c = 0; c < columns; ++c) {
                const auto col = static_cast<std::uint16_t>(c);
                // The cell kinds repeat every four columns: with 6 columns they are text, text,
                // number, date-time, text, text. Numbers repeat every 1000 rows, so row 1234 gets
                // 100.5 + 234 = 334.5.
                switch (c % 4) {
                    case 0: sh.text(line, col, "A" + std::to_string(1000000 + r)); break;
                    case 1: sh.text(line, col, "待上架"); break;
                    case 2: sh.number(line, col, 100.5 + static_cast<double>(r % 1000), money); break;
                    default: sh.datetime(line, col, 1767225600 + r, when); break;
                }
            }
        }
    }
    const std::string bytes = w.finish();
    const double ms = since(t0);
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::printf("%.1f %zu\n", ms, bytes.size());
    return 0;
}

}  // namespace

// The argument counts include the program name and the mode, so write-import with its four values
// needs argc == 6. An unknown mode or a wrong count falls through to the usage text and exit
// status 2; an exception gives 1.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "read" && argc == 3) return read_floor(argv[2]);
        if (mode == "write-import" && argc == 6)
            return write_import(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atoi(argv[5]));
        if (mode == "write-export" && argc == 6)
            return write_export(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atoi(argv[5]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: orv-bench-sheets-floor read FILE | write-import DATABASE_URL NEW UPDATED FIELDS |"
                 " write-export OUT.xlsx SHEETS ROWS COLUMNS\n");
    return 2;
}
