// The field table: what a body sets is what the row stores and reads back.
#include "accounts/fields.hpp"

#include <gtest/gtest.h>

using namespace orv::accounts;
namespace json = boost::json;

namespace {

// A game_accounts row holding the cells, every other column of the table NULL.
orv::svc::Row row_of(const orv::svc::Cells& cells) {
    // Names and cells run in parallel: a column's position in one list is its position in the
    // other, so both must grow together.
    auto names = std::make_shared<std::vector<std::string>>();
    orv::svc::Row r;
    for (const auto& [column, value] : cells) {
        names->push_back(column);
        r.cols.push_back(value.value());
    }
    // Columns the cells left out are added with a default cell, so a lookup by name finds every
    // column of the field table. Fields without a column are skipped.
    for (const auto& f : kFields)
        if (!f.column.empty() && std::find(names->begin(), names->end(), f.column) == names->end()) {
            names->emplace_back(f.column);
            r.cols.emplace_back();
        }
    r.names = names;
    return r;
}

}  // namespace

TEST(AccountFields, EveryKindSurvivesBodyStoreAndLoad) {
    const json::object body = json::parse(R"({
    "gameId": "g1", "accountType": "AND", "serverId": "s1", "loginAccount": " QQ123 ", "uid": " u-1 ",
    "realNameStatus": "可二次", "boundPhone": "139", "sellerPhone": "138", "costPrice": "12.5", "sellingPrice": 88,
    "negotiable": false, "recoveryEmployeeId": "e1", "recoveryChannelId": "c1",
    "recoveryPaidAt": "2026-11-25T14:30:00+08:00", "rebindAt": "2026-11-01T20:00:00Z", "distributionTagId": "d1",
    "tagIds": ["t1", "t2", "t1", ""], "productTitle": "标题", "productDescription": " 描述 ", "notes": "备注",
    "introduction": "介绍", "gameAttributes": {"a": 1}})")
                                  .as_object();
    Values v;
    apply_body(body, v, true, {});
    v.attributes = body.at("gameAttributes").as_object();
    for (const auto& [key, _] : body) EXPECT_TRUE(present(v, key)) << key;
    EXPECT_EQ(v.text("loginAccount"), "QQ123");
    EXPECT_EQ(v.text("productDescription"), " 描述 ");
    // 14:30 at +08:00 is 06:30 UTC; the instant is normalised to UTC with milliseconds.
    EXPECT_EQ(v.text("recoveryPaidAt"), "2026-11-25T06:30:00.000Z");
    // 20:00Z on the 1st is already 04:00 on the 2nd in Shanghai.
    EXPECT_EQ(v.text("rebindAt"), "2026-11-02");  // the business day of the instant
    EXPECT_EQ(v["costPrice"].cents, 1250);
    EXPECT_EQ(v["tagIds"].items, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_FALSE(v["negotiable"].flag);

    // The round trip: values to cells, cells to a row, and the row back to values, which must not
    // differ from the start.
    const Values back = values_of(row_of(column_cells(v)));
    const auto changes = diff(v, back);
    // front() is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(changes.empty()) << changes.front().field;
    EXPECT_EQ(creation_diff(v).size(), body.size() - 1);  // each given field once; the switch is no change at intake

    // null clears; a switch falls back to its default.
    Values cleared = v;
    apply_body(json::parse(R"({"uid": null, "costPrice": null, "tagIds": null, "negotiable": null})").as_object(),
               cleared, true, {});
    EXPECT_EQ(cleared.text("uid"), "");
    EXPECT_FALSE(cleared["costPrice"].cents);
    EXPECT_TRUE(cleared["tagIds"].items.empty());
    EXPECT_TRUE(cleared["negotiable"].flag);
}

TEST(AccountFields, TableIsConsistent) {
    std::set<std::string_view> columns;
    for (const auto& f : kFields) {
        EXPECT_NO_THROW(kind_of(f)) << f.key;
        // insert() reports false for a repeated column; two fields sharing one would overwrite
        // each other in the row.
        if (!f.column.empty()) EXPECT_TRUE(columns.insert(f.column).second) << f.column;
        EXPECT_EQ(field_label(f.key), f.label);
    }
}
