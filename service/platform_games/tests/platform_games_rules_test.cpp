/*
 * Pins down the text and snapshot rules with literal examples: how game names are folded into
 * matching keys, how their distance is counted, which addresses are kept, and how a publish page
 * becomes a snapshot whose changes can be undone. No test opens a database or shares state with
 * another, so they can run in any order. The snapshot expectations compare serialized JSON, which
 * makes the order of object keys and array entries part of the rule.
 */
#include "../platform_games.hpp"
#include "../snapshot_diff.hpp"

#include <gtest/gtest.h>

using namespace orv::platform_games;
namespace json = boost::json;

TEST(PlatformGameNames, MatchingKeys) {
    // Full-width letters and digits become ASCII, case is lowered, and spaces and punctuation go:
    // "Star Sea-2" gives "starsea2".
    struct Case {
        const char* name;
        const char* key;
    } cases[] = {
        {" 云上仙途 ", "云上仙途"}, {"ＰＵＢＧ：手游", "pubg手游"},
        {"Star Sea-2", "starsea2"}, {"《山海经》·怀旧服", "山海经怀旧服"},
        {"１２３", "123"},
    };
    for (auto& c : cases) EXPECT_EQ(name_key(c.name), c.key) << c.name;
    // Unlike name_key, this key keeps the inner space and trims just the ends.
    EXPECT_EQ(same_name_key("  Star Sea "), "star sea");
}

TEST(PlatformGameNames, EditDistanceCountsCharacters) {
    EXPECT_EQ(edit_distance("云上仙途", "云上仙途"), 0u);
    EXPECT_EQ(edit_distance("云上仙途", "云中仙途"), 1u);
    // Three characters are appended, nine bytes in UTF-8, and the distance is 3.
    EXPECT_EQ(edit_distance("云上仙途", "云上仙途怀旧服"), 3u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    EXPECT_EQ(char_count("云上ab"), 4u);
}

TEST(PlatformGameNames, OnlyWebAddressesAreKept) {
    EXPECT_EQ(web_address(" https://x.test/a.png "), "https://x.test/a.png");
    EXPECT_EQ(web_address("HTTP://x.test/"), "HTTP://x.test/");
    EXPECT_EQ(web_address("javascript:alert(1)"), "");
    EXPECT_EQ(web_address("data:image/png;base64,AAAA"), "");
    EXPECT_EQ(web_address("//x.test/a.png"), "");
}

TEST(SnapshotDiff, ServerTreesOfAllCombinationsMergeByPath) {
    // Both combinations have a root named 一区, with ids 1 and 9, so the merge has to choose between
    // them.
    auto pc = json::parse(R"({
      "fields": [{"key": "rank", "label": "段位", "required": true, "control": "radio",
                  "options": [{"value": "g", "label": "黄金"}], "modes": ["single"]}],
      "selectors": [{"key": "accountType", "label": "账号类型", "options": [{"value": "o", "label": "官服"}]}],
      "servers": [{"combo": {"accountType": "o"}, "servers": [{"id": "1", "name": "一区", "children": [{"id": "11", "name": "一服"}]}]},
                  {"combo": {"accountType": "b"}, "servers": [{"id": "9", "name": "一区"}, {"id": "2", "name": "二区"}]}],
      "shots": [{"key": "a", "label": "自动截图"}], "combos": 2, "truncated": false, "errors": []})")
                  .as_object();
    auto s = snapshot_of(pc);
    EXPECT_EQ(
        json::serialize(s.at("fields")),
        R"([{"key":"rank","label":"段位","required":true,"control":"single","options":[{"text":"黄金"}],"modes":["single"]}])");
    EXPECT_EQ(
        json::serialize(s.at("servers")),
        R"([{"id":"1","label":"一区","path":["一区"]},{"id":"11","label":"一服","path":["一区","一服"]},{"id":"2","label":"二区","path":["二区"]}])");
    EXPECT_EQ(json::serialize(s.at("accountTypes")), R"([{"value":"o","label":"官服"}])");
    EXPECT_TRUE(diff_snapshots(s, s).empty());
}

TEST(SnapshotDiff, ReversedChangeUndoesIt) {
    Change added{"option-added", "rank", "段位", "", "钻石"};
    auto back = reversed(added);
    EXPECT_EQ(back.kind, "option-removed");
    EXPECT_EQ(back.before, "钻石");
    EXPECT_EQ(back.after, "");
    // An id change is its own opposite: the kind stays and the two ids swap places.
    Change moved{"server-id-changed", "一区", "一区", "1", "2"};
    EXPECT_EQ(reversed(moved).kind, "server-id-changed");
    EXPECT_EQ(reversed(moved).after, "1");
    EXPECT_EQ(catalogue_control("single"), "select");
    EXPECT_EQ(catalogue_control("multi"), "multi_select");
    EXPECT_EQ(catalogue_control("text"), "textarea");
    EXPECT_EQ(catalogue_control("whatever"), "text");
}
