// The strict operation-log check of the request pipeline: a write route that
// succeeds without an operation-log row is refused and rolled back, unless it
// is declared .no_oplog(...) or the request says it changed nothing.
#include "core/internal.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace orv::svc;

namespace {

Reply write_note(Ctx& c, bool log) {
    c.tx().exec("INSERT INTO notes (id) VALUES (?)", {c.param("id")});
    if (log) write_oplog(c.tx(), "platform", "", "", "", "记录笔记", "success", c.ip());
    return Reply::no_content();
}

int post(const std::string& path) {
    HttpRequest req{http::verb::post, "/api/v1" + path, 11};
    req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    std::string route;
    return static_cast<int>(handle_request(req, "127.0.0.1", route).result_int());
}

long long count(const std::string& table) {
    return app().db->read([&](Tx& tx) { return tx.query_one("SELECT COUNT(*) FROM " + table)->i64(0); });
}

}  // namespace

TEST(OplogCheck, RefusesUndeclaredWritesWithoutALogRow) {
    auto dir = std::filesystem::temp_directory_path() / ("orv-oplog-" + random_hex(4));
    std::filesystem::create_directories(dir);
    auto& a = app();
    a.db = std::make_unique<Database>("sqlite:" + (dir / "t.db").string(), 2);
    a.db->write([](Tx& tx) {
        tx.exec_script("CREATE TABLE notes (id TEXT PRIMARY KEY)");
        tx.exec_script(
            "CREATE TABLE operation_logs (id TEXT PRIMARY KEY, source TEXT, tenant_id TEXT, operator_id TEXT, "
            "operator_name TEXT, action TEXT, result TEXT, ip TEXT, created_at TEXT)");
    });
    Area area("demo");
    area.post("/logged/{id}", [](Ctx& c) { return write_note(c, true); }).public_();
    area.post("/silent/{id}", [](Ctx& c) { return write_note(c, false); }).public_();
    area.post("/declared/{id}", [](Ctx& c) { return write_note(c, false); }).public_().no_oplog("personal data");
    area.post("/unchanged/{id}",
              [](Ctx& c) {
                  c.unchanged();
                  return Reply::no_content();
              })
        .public_();
    for (auto& r : area.routes()) a.router.add(r.get());

    a.strict_oplog = true;
    EXPECT_EQ(post("/logged/1"), 204);
    EXPECT_EQ(post("/declared/2"), 204);
    EXPECT_EQ(post("/silent/3"), 500);
    EXPECT_EQ(post("/unchanged/5"), 204);  // an edit that changed nothing needs no row
    EXPECT_EQ(count("notes"), 2);          // the refused write was rolled back
    EXPECT_EQ(count("operation_logs"), 1);

    a.strict_oplog = false;  // production: the write stands
    EXPECT_EQ(post("/silent/4"), 204);
    EXPECT_EQ(count("notes"), 3);

    a.router.entries.clear();
    a.db.reset();
    std::filesystem::remove_all(dir);
}
