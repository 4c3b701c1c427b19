// After-sale orders: the list, handling with a plan, cancelling, notes.
#include "accounts/account_rules.hpp"
#include "accounts/account_store.hpp"
#include "trading/trading.hpp"

#include <fmt/format.h>

namespace orv::trading {

namespace {

const std::vector<std::string>& plans_of(const std::string& type) {
    static const std::vector<std::string> recovery{"解除", "解封", "解冻", "解限", "已解决", "暂时无解", "退赔", "还号"};
    static const std::vector<std::string> sales{"解除", "解封", "解冻", "解限", "已解决", "部分赔偿", "退款退号"};
    return type == "销售售后" ? sales : recovery;
}

}  // namespace

json::object after_sale_json(Tx& tx, const Row& o) {
    json::object j;
    j["id"] = o.str("id");
    j["accountId"] = o.str("account_id");
    json::object account;
    if (auto a = tx.query_one("SELECT number, game_id, server_id FROM game_accounts WHERE id = ?", {o.str("account_id")})) {
        j["number"] = a->str("number");
        accounts::CatalogCache cat(tx);
        if (const auto* g = cat.game(a->str("game_id"))) account["gameName"] = accounts::str_of(*g, "name");
        if (!a->str("server_id").empty()) account["serverName"] = cat.server_path(a->str("server_id"));
    }
    j["account"] = std::move(account);
    j["type"] = o.str("type");
    j["reasonLabel"] = o.str("reason_label");
    j["status"] = o.str("status");
    j["preStatus"] = o.str("pre_status");
    j["plan"] = o.str("plan");
    json::array plans;
    for (const auto& p : plans_of(o.str("type"))) plans.push_back(json::value(p));
    j["plans"] = std::move(plans);
    if (auto v = opt_cents(o, "refund_cents")) j["refundAmount"] = accounts::format_money(*v);
    if (auto v = opt_cents(o, "compensation_cents")) j["compensationAmount"] = accounts::format_money(*v);
    j["notes"] = o.str("notes");
    j["handleNotes"] = o.str("handle_notes");
    j["cancelReason"] = o.str("cancel_reason");
    j["createdByName"] = o.str("created_by_name");
    j["createdAt"] = o.str("created_at");
    j["handlerName"] = o.str("handler_name");
    if (!o.str("handled_at").empty()) j["handledAt"] = o.str("handled_at");
    j["saleId"] = o.str("sale_id");
    j["version"] = o.i64("version");
    return j;
}

void register_after_sale(svc::Area&) {}

}  // namespace orv::trading
