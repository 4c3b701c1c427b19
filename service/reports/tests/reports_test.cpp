/*
 * Checks the report document functions against a JSON case table and inline documents, and the
 * schedule functions against tables of instants. Documents go in as parsed JSON and are mostly
 * compared as serialised text, so key order counts as well as content. The schedule tests write
 * instants as UTC ISO strings, which a helper turns into epoch seconds, while send times, period
 * keys and labels follow Beijing time. The tests share no state and can run in any order, but the
 * case table is read from the source tree at run time.
 */
#include "../report_doc.hpp"
#include "../schedule.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace orv::reports;
namespace json = boost::json;

namespace {

// The path starts at the compile-time ORV_SOURCE_DIR, so the working directory does not matter. If
// the file can't be opened, the text stays empty, json::parse throws and the test fails instead of
// passing over zero cases.
json::value load_cases() {
    std::ifstream in(std::string(ORV_SOURCE_DIR) + "/tests/reports/doc-cases.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str()).at("cases");
}

// Gives whole epoch seconds, the unit the schedule functions take. The parse result is
// dereferenced unchecked, so pass only well-formed ISO literals.
std::int64_t at(const char* iso) {
    return std::chrono::duration_cast<std::chrono::seconds>(orv::svc::parse_iso(iso)->time_since_epoch()).count();
}

}  // namespace

// The case table the interface's reportDoc.ts runs too, so both sides agree.
TEST(ReportDoc, SharedCaseTable) {
    const auto cases = load_cases();
    for (const auto& cv : cases.as_array()) {
        const auto& c = cv.as_object();
        SCOPED_TRACE(std::string(c.at("name").as_string()));
        const auto& doc = c.at("doc");
        EXPECT_EQ(doc_to_text(doc), std::string(c.at("text").as_string()));
        EXPECT_EQ(doc_to_label_text(doc), std::string(c.at("labelText").as_string()));
        std::vector<std::string> keys;
        for (auto& k : c.at("keys").as_array()) keys.emplace_back(k.as_string());
        EXPECT_EQ(doc_variable_keys(doc), keys);
        EXPECT_EQ(doc_length(doc), static_cast<std::size_t>(c.at("length").as_int64()));
        // Only cases with a "filled" member exercise substitution, and those must carry "values"
        // too. The lookup uses at(), which throws if the document asks for a key the case does not
        // list.
        if (auto* filled = c.if_contains("filled")) {
            const auto& values = c.at("values").as_object();
            auto out = fill_doc(doc, [&](std::string_view k) { return std::string(values.at(k).as_string()); });
            EXPECT_EQ(json::serialize(out), json::serialize(*filled));
        }
        // every case is a valid body, rebuilt unchanged
        EXPECT_EQ(json::serialize(rebuild_doc(doc, false)), json::serialize(doc));
    }
}

// Each row breaks one rule of the body or, with single set, of the subject. The flag goes straight
// to rebuild_doc as its second argument.
TEST(ReportDoc, WhitelistRefusals) {
    struct Case {
        const char* what;
        bool single;
        const char* doc;
    } cases[] = {
        {"subject of two paragraphs", true, R"({"type":"doc","content":[{"type":"paragraph"},{"type":"paragraph"}]})"},
        {"bold in the subject", true,
         R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a","marks":[{"type":"bold"}]}]}]})"},
        {"hard break in the subject", true,
         R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"hardBreak"}]}]})"},
        {"image", false, R"({"type":"doc","content":[{"type":"image","attrs":{"src":"x"}}]})"},
        {"code block", false, R"({"type":"doc","content":[{"type":"codeBlock"}]})"},
        {"italic", false,
         R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a","marks":[{"type":"italic"}]}]}]})"},
        {"heading 4", false, R"({"type":"doc","content":[{"type":"heading","attrs":{"level":4}}]})"},
        {"ordered list from 0", false, R"({"type":"doc","content":[{"type":"orderedList","attrs":{"start":0}}]})"},
        {"text without text", false, R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text"}]}]})"},
        {"list item outside a list", false, R"({"type":"doc","content":[{"type":"listItem"}]})"},
        {"paragraph in a paragraph", false,
         R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"paragraph"}]}]})"},
        {"variable with content", false,
         R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"salesAmount","content":[{"type":"text","text":"x"}]}]}]})"},
        {"not a document", false, R"({"type":"paragraph"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A try block is used instead of EXPECT_THROW because status and message are checked as
        // well. ADD_FAILURE is not fatal, so one wrongly accepted row does not hide the rows after
        // it.
        try {
            rebuild_doc(json::parse(c.doc), c.single);
            ADD_FAILURE() << "accepted";
        } catch (const orv::svc::ApiError& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(e.message, "模板内容格式无效");
        }
    }
    // too deep: lists nested beyond the limit
    std::string deep = R"({"type":"paragraph"})";
    // Every pass wraps the previous text in a bulletList and a listItem, so six passes put the
    // paragraph under twelve nested nodes inside the doc.
    for (int i = 0; i < 6; ++i)
        deep = R"({"type":"bulletList","content":[{"type":"listItem","content":[)" + deep + "]}]}";
    EXPECT_THROW(rebuild_doc(json::parse(R"({"type":"doc","content":[)" + deep + "]}"), false), orv::svc::ApiError);
}

// Known attributes survive (level, start) while id, textAlign, label and unknown members vanish.
// When nothing is left, the attrs member itself must go: the paragraph that only had textAlign
// comes back as a bare type.
TEST(ReportDoc, RebuildDropsForeignAttributesAndKeys) {
    auto in = json::parse(R"({"type":"doc","extra":1,"content":[
        {"type":"heading","attrs":{"level":2,"id":"x"},"content":[{"type":"text","text":"t","foo":"bar"}]},
        {"type":"orderedList","attrs":{"start":1,"type":null},"content":[{"type":"listItem","attrs":{"a":1},"content":[{"type":"paragraph","attrs":{"textAlign":"left"}}]}]},
        {"type":"paragraph","content":[{"type":"salesAmount","attrs":{"label":"销售额"},"marks":[{"type":"bold","attrs":{}}]}]}]})");
    EXPECT_EQ(
        json::serialize(rebuild_doc(in, false)),
        R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"t"}]},)"
        R"({"type":"orderedList","attrs":{"start":1},"content":[{"type":"listItem","content":[{"type":"paragraph"}]}]},)"
        R"({"type":"paragraph","content":[{"type":"salesAmount","marks":[{"type":"bold"}]}]}]})");
}

// The text holds all five characters that need escaping. An unfilled variable is rendered as its
// Chinese label in a span that keeps the key, and its bold mark wraps that span from outside.
TEST(ReportDoc, HtmlEscapesEveryText) {
    auto doc = json::parse(R"({"type":"doc","content":[{"type":"paragraph","content":[
        {"type":"text","text":"<script>&\"'"},{"type":"salesAmount","marks":[{"type":"bold"}]}]}]})");
    EXPECT_EQ(
        doc_to_html(doc),
        "<p>&lt;script&gt;&amp;&quot;&#39;<strong><span data-variable=\"salesAmount\">销售额</span></strong></p>");
}

// Moments around each boundary (Beijing = UTC+8) → the latest occurrence, its period key and label.
TEST(ReportSchedule, LatestOccurrenceTable) {
    // Send is a Beijing wall-clock time; now and occurrence are UTC. In the first row 01:30Z is
    // 09:30 in Beijing, so the 09:00 run of the 24th has happened and reports on the 23rd. In the
    // second row it is 08:59:59, so the latest run is still that of the 23rd, reporting on the
    // 22nd. A now equal to the send time counts as already occurred.
    struct Case {
        const char* type;
        const char* send;
        const char* now;
        const char* occurrence;
        const char* key;
        const char* label;
    } cases[] = {
        {"daily", "09:00", "2026-11-24T01:30:00.000Z", "2026-11-24T01:00:00.000Z", "daily:2026-11-23",
         "2026年11月23日"},
        {"daily", "09:00", "2026-11-24T00:59:59.000Z", "2026-11-23T01:00:00.000Z", "daily:2026-11-22",
         "2026年11月22日"},
        {"daily", "00:00", "2026-11-23T16:00:00.000Z", "2026-11-23T16:00:00.000Z", "daily:2026-11-23",
         "2026年11月23日"},
        {"daily", "23:59", "2026-11-23T16:00:00.000Z", "2026-11-23T15:59:00.000Z", "daily:2026-11-22",
         "2026年11月22日"},
        {"weekly", "09:00", "2026-11-23T01:00:00.000Z", "2026-11-23T01:00:00.000Z", "weekly:2026-11-16",
         "2026年11月16日至11月22日"},
        {"weekly", "09:00", "2026-11-23T00:59:00.000Z", "2026-11-16T01:00:00.000Z", "weekly:2026-11-09",
         "2026年11月9日至11月15日"},
        {"weekly", "09:00", "2026-11-22T16:00:00.000Z", "2026-11-16T01:00:00.000Z", "weekly:2026-11-09",
         "2026年11月9日至11月15日"},
        {"weekly", "09:00", "2027-01-04T02:00:00.000Z", "2027-01-04T01:00:00.000Z", "weekly:2026-12-28",
         "2026年12月28日至2027年1月3日"},
        {"monthly", "09:00", "2026-12-01T01:00:00.000Z", "2026-12-01T01:00:00.000Z", "monthly:2026-11", "2026年11月"},
        {"monthly", "09:00", "2026-11-30T16:00:00.000Z", "2026-11-01T01:00:00.000Z", "monthly:2026-10", "2026年10月"},
        {"monthly", "09:00", "2027-01-01T01:00:00.000Z", "2027-01-01T01:00:00.000Z", "monthly:2026-12", "2026年12月"},
        {"quarterly", "09:00", "2026-07-01T01:00:00.000Z", "2026-07-01T01:00:00.000Z", "quarterly:2026-Q2",
         "2026年第2季度"},
        {"quarterly", "09:00", "2026-04-01T01:00:00.000Z", "2026-04-01T01:00:00.000Z", "quarterly:2026-Q1",
         "2026年第1季度"},
        {"quarterly", "09:00", "2026-06-30T16:00:00.000Z", "2026-04-01T01:00:00.000Z", "quarterly:2026-Q1",
         "2026年第1季度"},
        {"quarterly", "09:00", "2027-01-01T01:00:00.000Z", "2027-01-01T01:00:00.000Z", "quarterly:2026-Q4",
         "2026年第4季度"},
        {"half-yearly", "09:00", "2026-07-01T01:00:00.000Z", "2026-07-01T01:00:00.000Z", "half-yearly:2026-H1",
         "2026年上半年"},
        {"half-yearly", "09:00", "2026-06-30T16:30:00.000Z", "2026-01-01T01:00:00.000Z", "half-yearly:2025-H2",
         "2025年下半年"},
        {"half-yearly", "09:00", "2027-01-01T01:00:00.000Z", "2027-01-01T01:00:00.000Z", "half-yearly:2026-H2",
         "2026年下半年"},
        {"yearly", "09:00", "2027-01-01T01:00:00.000Z", "2027-01-01T01:00:00.000Z", "yearly:2026", "2026年"},
        {"yearly", "09:00", "2026-12-31T16:00:00.000Z", "2026-01-01T01:00:00.000Z", "yearly:2025", "2025年"},
    };
    // The trace names type and moment, because many rows share the same type and send time.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.now);
        auto occ = latest_occurrence(c.type, *parse_send_time(c.send), at(c.now));
        EXPECT_EQ(occ.at, at(c.occurrence));
        EXPECT_EQ(occ.period.key, c.key);
        EXPECT_EQ(occ.period.label, c.label);
        // Holds for every row: the period is not empty and has ended by the time it is reported.
        // Equality is allowed because a 00:00 send falls exactly on the end of the period, as in
        // the third daily row.
        EXPECT_LT(occ.period.from, occ.period.to);
        EXPECT_LE(occ.period.to, occ.at);
    }
}

TEST(ReportSchedule, PreviousPeriodBoundsAndSendTimes) {
    // 16:00 UTC on the day before is midnight in Beijing: the day just ended is the period
    auto p = previous_period("daily", at("2026-12-31T16:00:00.000Z"));
    EXPECT_EQ(p.key, "daily:2026-12-31");
    EXPECT_EQ(p.from, at("2026-12-30T16:00:00.000Z"));
    EXPECT_EQ(p.to, at("2026-12-31T16:00:00.000Z"));
    // 00:00Z is 08:00 in Beijing on 1 March, so the moment need not lie on a boundary. February
    // then runs from 31 January 16:00Z to 28 February 16:00Z, both being midnight in Beijing, with
    // the end exclusive.
    auto m = previous_period("monthly", at("2027-03-01T00:00:00.000Z"));
    EXPECT_EQ(m.key, "monthly:2027-02");
    EXPECT_EQ(m.from, at("2027-01-31T16:00:00.000Z"));
    EXPECT_EQ(m.to, at("2027-02-28T16:00:00.000Z"));
    // The format is strictly two digits, a colon and two digits within 00:00 to 23:59. "0900 " has
    // the right length but no colon, and "9:00" lacks the leading zero.
    for (const char* bad : {"24:00", "9:00", "09:60", "", "09-00", "0900 ", "ab:cd"})
        EXPECT_FALSE(parse_send_time(bad)) << bad;
    // The parsed value is minutes since midnight, here 1439. Comparing the optional directly also
    // fails cleanly if parsing returned nothing.
    EXPECT_EQ(parse_send_time("23:59"), 23 * 60 + 59);
    // Adding eight hours moves 16:05Z into the next calendar day, so the date has to change along
    // with the time.
    EXPECT_EQ(beijing_minute(at("2026-11-23T16:05:00.000Z")), "2026-11-24 00:05");
}
