// Report templates: the built-in default per scope (shared by the six report types), the
// operator's stored overrides, and rendering a template with a period's values.
#include "core/contract.gen.hpp"
#include "core/rows.hpp"
#include "reports/reports.hpp"

namespace orv::reports {

namespace {

using svc::Ctx;
using svc::Reply;

// Inline nodes of a pattern such as "收号 {newAccountCount} 个": text and variable nodes.
json::array inline_nodes(std::string_view pattern) {
    // The pattern "a {x} b" gives the text "a ", a node of type x and the text " b".
    json::array out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        auto open = pattern.find('{', i);
        auto close = open == std::string_view::npos ? open : pattern.find('}', open);
        // Without a complete pair of braces the rest of the pattern, including a lone "{", is kept
        // as text.
        if (open == std::string_view::npos || close == std::string_view::npos) {
            out.push_back(json::object{{"type", "text"}, {"text", pattern.substr(i)}});
            break;
        }
        // Skips the empty text between two variables that touch, as in "{tenantName}{reportName}".
        if (open > i) out.push_back(json::object{{"type", "text"}, {"text", pattern.substr(i, open - i)}});
        // The variable's key becomes the node's type. It is not checked here, so the names in the
        // built-in patterns must match the variable keys exactly.
        out.push_back(json::object{{"type", pattern.substr(open + 1, close - open - 1)}});
        i = close + 1;
    }
    return out;
}

json::object paragraph(std::string_view pattern) { return {{"type", "paragraph"}, {"content", inline_nodes(pattern)}}; }
json::object heading(std::string_view text) {
    return {{"type", "heading"}, {"attrs", {{"level", 2}}}, {"content", inline_nodes(text)}};
}
// Each line becomes a list item that holds a paragraph, not the text directly.
json::object bullets(std::initializer_list<std::string_view> lines) {
    json::array items;
    for (auto l : lines) items.push_back(json::object{{"type", "listItem"}, {"content", json::array{paragraph(l)}}});
    return {{"type", "bulletList"}, {"content", std::move(items)}};
}
json::object doc(json::array blocks) { return {{"type", "doc"}, {"content", std::move(blocks)}}; }

const char* const kTemplateMissing = "报表模板不存在";

json::object template_json(svc::Tx& tx, std::string_view scope, const ReportTypeInfo& t) {
    auto tpl = load_template(tx, scope, t.type);
    json::object o;
    o["scope"] = scope;
    o["reportType"] = t.type;
    o["reportName"] = t.name;
    o["subject"] = tpl.subject;
    o["body"] = tpl.body;
    o["custom"] = tpl.custom;
    return o;
}

// Lists every type for both scopes and, per scope, the variables its templates may use. Saving and
// resetting return the same list, so the client can replace its whole state.
json::object template_list(svc::Tx& tx) {
    json::array items;
    for (std::string_view scope : {"tenant", "platform"})
        for (const auto& t : report_types()) items.push_back(template_json(tx, scope, t));
    json::object vars;
    for (std::string_view scope : {"tenant", "platform"}) {
        json::array keys;
        for (const auto& v : contract::kReportVariables)
            if (variable_allowed(scope, v.key)) keys.push_back(json::object{{"key", v.key}});
        vars[scope] = std::move(keys);
    }
    return {{"items", std::move(items)}, {"variables", std::move(vars)}};
}

// Checks both path parts before either is used. The handlers read the scope again from the path
// and rely on it being one of the two names.
const ReportTypeInfo& template_key(Ctx& c) {
    const auto& scope = c.param("scope");
    const auto* t = find_report_type(c.param("type"));
    if ((scope != "tenant" && scope != "platform") || !t) svc::not_found(kTemplateMissing);
    return *t;
}

std::string scope_name(std::string_view scope) { return scope == "platform" ? "平台" : "租户"; }

// Raw JSON values, because both fields hold document trees; rebuild_doc turns them into what is
// checked and stored.
struct TemplateBody {
    json::value subject, body;
    static svc::Rules body_rules() { return {{"subject", {.label = "标题"}}, {"body", {.label = "正文"}}}; }
};
BOOST_DESCRIBE_STRUCT(TemplateBody, (), (subject, body))

Reply list_templates(Ctx& c) { return template_list(c.tx()); }

Reply save_template(Ctx& c) {
    const auto& t = template_key(c);
    const std::string scope = c.param("scope");
    auto b = c.read<TemplateBody>();
    // The length and variable checks and the stored text all use the rebuilt documents, so what
    // was checked is what is kept.
    auto subject = rebuild_doc(b.subject, true);
    auto body = rebuild_doc(b.body, false);
    auto subject_len = doc_length(subject), body_len = doc_length(body);
    if (subject_len == 0) svc::bad_request("请填写标题");
    // The limits are inclusive: a title with a doc_length of 100 passes and one of 101 is refused.
    if (subject_len > 100) svc::bad_request("标题最多100字");
    if (body_len == 0) svc::bad_request("请填写正文");
    if (body_len > 5000) svc::bad_request("正文最多5000字");
    // Collects the variables that this scope does not allow from title and body, each once, so
    // that one message can name them all.
    std::vector<std::string> undefined;
    for (const auto* d : {&subject, &body})
        for (auto& k : doc_variable_keys(*d))
            if (!variable_allowed(scope, k) && std::find(undefined.begin(), undefined.end(), k) == undefined.end())
                undefined.push_back(k);
    if (!undefined.empty()) {
        std::string labels;
        for (auto& k : undefined) {
            // A variable that exists but belongs to the other scope is shown by its label; an
            // unknown one is shown by its key.
            std::string_view label = k;
            for (const auto& v : contract::kReportVariables)
                if (v.key == k) label = v.label;
            labels += (labels.empty() ? "" : "、") + std::string(label);
        }
        svc::bad_request("未定义的变量：" + labels);
    }
    auto& tx = c.tx();
    std::string now = svc::now_iso();
    std::string s = svc::serialize_json(subject), bd = svc::serialize_json(body);
    // Updates the stored override, or inserts the first one if no row matched. The two statements
    // take their values in different orders, so the lists are written out separately.
    if (tx.exec("UPDATE report_templates SET subject = ?, body = ?, updated_at = ?, updated_by = ? WHERE scope = ? AND "
                "type = ?",
                {s, bd, now, c.identity().actor_id, scope, std::string(t.type)}) == 0)
        tx.exec(
            "INSERT INTO report_templates (scope, type, subject, body, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, ?)",
            {scope, std::string(t.type), s, bd, now, c.identity().actor_id});
    c.oplog("修改" + scope_name(scope) + std::string(t.name) + "模板");
    return template_list(tx);
}

Reply reset_template(Ctx& c) {
    const auto& t = template_key(c);
    const std::string scope = c.param("scope");
    auto& tx = c.tx();
    // Removing the row is the whole reset, since load_template falls back to the default. If there
    // was no row, nothing changed and no operation log entry is written.
    if (tx.exec("DELETE FROM report_templates WHERE scope = ? AND type = ?", {scope, std::string(t.type)}) == 0)
        c.unchanged();
    else
        c.oplog("恢复" + scope_name(scope) + std::string(t.name) + "默认模板");
    return template_list(tx);
}

}  // namespace

// The text does not depend on the report type; {reportName} and {reportingPeriod} tell the reports
// apart. Any scope other than "platform" gets the tenant version, which adds the tenant's name and
// a section on data completeness.
Template default_template(std::string_view scope) {
    Template t;
    if (scope == "platform") {
        t.subject = doc({paragraph("平台{reportName}（{reportingPeriod}）")});
        t.body = doc({heading("租户"),
                      bullets({"总数 {tenantCount} 家", "启用 {enabledTenantCount} 家", "新增 {newTenantCount} 家"}),
                      heading("本期业务"),
                      bullets({"收号 {newAccountCount} 个，回收价 {newAccountAcquisitionCost} 元",
                               "成交 {newSalesOrderCount} 单，确认售出 {confirmedSalesOrderCount} 单",
                               "销售额 {salesAmount} 元，毛利 {grossProfit} 元",
                               "退款 {refundCount} 笔，共 {refundAmount} 元", "提交上架 {listingSubmissionCount} 次"}),
                      heading("库存快照"),
                      bullets({"在库 {inStockAccountCount} 个，回收价 {inStockAcquisitionCost} 元",
                               "问题号 {problemAccountCount} 个"}),
                      json::object{{"type", "horizontalRule"}}, paragraph("生成时间：{generatedAt}")});
        return t;
    }
    t.subject = doc({paragraph("{tenantName}{reportName}（{reportingPeriod}）")});
    t.body = doc({heading("本期业务"),
                  bullets({"收号 {newAccountCount} 个，回收价 {newAccountAcquisitionCost} 元",
                           "成交 {newSalesOrderCount} 单，确认售出 {confirmedSalesOrderCount} 单",
                           "销售额 {salesAmount} 元，毛利 {grossProfit} 元（{grossProfitCoverage} 单可算毛利）",
                           "退款 {refundCount} 笔，共 {refundAmount} 元", "提交上架 {listingSubmissionCount} 次"}),
                  heading("库存快照"),
                  bullets({"在库 {inStockAccountCount} 个，回收价 {inStockAcquisitionCost} 元",
                           "问题号 {problemAccountCount} 个"}),
                  heading("数据完整性"),
                  bullets({"回收价未知 {inStockCostMissingCount} 个，完整率 {inStockCostCompleteness}",
                           "入库时间未知 {unknownAcquiredAtCount} 个", "待整理事项 {pendingOrganizeCount} 项"}),
                  json::object{{"type", "horizontalRule"}}, paragraph("生成时间：{generatedAt}")});
    return t;
}

Template load_template(svc::Tx& tx, std::string_view scope, std::string_view type) {
    if (auto r = tx.query_one("SELECT subject, body FROM report_templates WHERE scope = ? AND type = ?",
                              {std::string(scope), std::string(type)})) {
        boost::system::error_code e1, e2;
        auto s = json::parse(r->str(0), e1);
        auto b = json::parse(r->str(1), e2);
        // The override counts only if both parts parse. One unreadable part brings back the whole
        // default, so a stored title is not combined with a built-in body.
        if (!e1 && !e2) return {std::move(s), std::move(b), true};
    }
    return default_template(scope);
}

// Fills title and body through the same lookup, so hidden costs are hidden in both. deliver()
// calls it once per cost visibility with the same values.
Rendered render(const Template& t, std::string_view scope, const Values& values, bool with_cost) {
    auto value_of = [&](std::string_view key) -> std::string {
        // Checked here as well as on saving, so a stored template does not show a variable that
        // its scope does not allow.
        if (!variable_allowed(scope, key)) return "—";
        if (!with_cost && cost_variable(key)) return "—";
        auto it = values.find(key);
        // A variable without a computed value shows a dash, so the sentence around it has no gap.
        return it == values.end() ? "—" : it->second;
    };
    Rendered r;
    // The title becomes plain text, trimmed at both ends, while the body stays a document tree.
    r.title = svc::trim(doc_to_text(fill_doc(t.subject, value_of)));
    r.content = fill_doc(t.body, value_of);
    return r;
}

void register_templates(svc::Area& a) {
    // All three routes are for the platform, including those that edit tenant templates: {scope}
    // in the path names whose reports the template is for, not who is calling.
    a.get("/saas/report-templates", list_templates).perm("platform.settings.view").platform();
    a.put("/saas/report-templates/{scope}/{type}", save_template).perm("platform.settings.manage").platform();
    a.del("/saas/report-templates/{scope}/{type}", reset_template).perm("platform.settings.manage").platform();
}

}  // namespace orv::reports
