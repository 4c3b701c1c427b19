// Reading the bodies of rules and batches: whole numbers as JSON numbers or
// numeric text, money and percentage texts, and the shared scope fields.
#pragma once

#include "pricing/pricing.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <set>

namespace orv::pricing {

// Reads one request body. The constructor refuses unknown keys, then each getter checks its own
// field and reports a bad value through svc::bad_request, which the getters rely on not to return.
class Fields {
public:
    Fields(const json::object& body, std::initializer_list<const char*> known) : body_(body) {
        std::set<std::string> k(known.begin(), known.end());
        for (const auto& kv : body)
            if (!k.count(std::string(kv.key())))
                svc::bad_request(fmt::format("请求包含未知字段：{}", std::string(kv.key())), "UNKNOWN_FIELD");
    }

    // An explicit null counts as absent, so the getters treat both alike.
    const json::value* get(const char* key) const {
        auto* v = body_.if_contains(key);
        return v && !v->is_null() ? v : nullptr;
    }

    // The fallback covers an absent field, not an empty string, which comes back as "". Numbers
    // are turned into text, so 12.5 and "12.5" read the same.
    std::string text(const char* key, const std::string& fallback) const {
        auto* v = get(key);
        if (!v) return fallback;
        if (v->is_string()) return svc::trim(v->as_string());
        if (v->is_int64()) return std::to_string(v->as_int64());
        if (v->is_uint64()) return std::to_string(v->as_uint64());
        if (v->is_double()) return fmt::format("{}", v->as_double());
        svc::bad_request(fmt::format("{}格式无效", key));
    }

    // Accepts 5, 5.0 and "5" but not 5.5. The fallback skips the range check, so callers must pass
    // one that fits. below and above are the messages for a value outside min and max.
    long long whole(const char* key, const std::string& label, long long fallback, long long min,
                    const std::string& below, long long max, const std::string& above) const {
        auto* v = get(key);
        if (!v) return fallback;
        long long n = 0;
        bool ok = false;
        if (v->is_int64()) {
            n = v->as_int64();
            ok = true;
        } else if (v->is_uint64()) {
            // Cutting to 1'000'000'000 avoids overflow in the conversion. Such a value is still
            // refused as too large as long as max stays below that number.
            n = v->as_uint64() > 1'000'000'000ULL ? 1'000'000'000 : static_cast<long long>(v->as_uint64());
            ok = true;
        } else if (v->is_double()) {
            double d = v->as_double();
            ok = std::abs(d) < 1e12 && d == static_cast<double>(static_cast<long long>(d));
            n = static_cast<long long>(d);
        } else if (v->is_string()) {
            auto s = svc::trim(v->as_string());
            // Unlike in text(), a blank string here means the fallback.
            if (s.empty()) return fallback;
            std::string_view body = s;
            if (body.starts_with('-')) body.remove_prefix(1);
            // Twelve digits at most, so std::stoll cannot overflow.
            ok = !body.empty() && body.size() <= 12 && body.find_first_not_of("0123456789") == std::string_view::npos;
            if (ok) n = std::stoll(s);
        }
        if (!ok) svc::bad_request(label + "须为整数");
        if (n < min) svc::bad_request(below);
        if (n > max) svc::bad_request(above);
        return n;
    }

    // Returns basis points, "12.5" as 1250. An empty string is an error, and the message names the
    // minimum profit rate, so the method suits that field alone.
    long long percent(const char* key, const std::string& fallback) const {
        auto p = parse_percent(text(key, fallback));
        if (!p) svc::bad_request("最小利润率须为百分比，最多两位小数");
        return *p;
    }

    std::string choice(const char* key, const std::string& fallback, std::initializer_list<const char*> options,
                       const std::string& message) const {
        auto v = text(key, fallback);
        for (const char* o : options)
            if (v == o) return v;
        svc::bad_request(message);
    }

    bool boolean(const char* key, bool fallback) const {
        auto* v = get(key);
        if (!v) return fallback;
        if (!v->is_bool()) svc::bad_request(fmt::format("{}须为是或否", key));
        return v->as_bool();
    }

    // Drops repeated ids and keeps the first of each in order. An absent field gives an empty
    // list, which candidates() takes as no restriction.
    std::vector<std::string> ids(const char* key) const {
        std::vector<std::string> out;
        auto* v = get(key);
        if (!v) return out;
        if (!v->is_array()) svc::bad_request(fmt::format("{}格式无效", key));
        for (const auto& e : v->as_array()) {
            if (!e.is_string()) svc::bad_request(fmt::format("{}格式无效", key));
            std::string s(e.as_string());
            if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
        }
        return out;
    }

    // gameIds, distributionTagIds, ownerIds (batches), minPrice and maxPrice.
    Scope scope(svc::Tx& tx, const std::string& tenant, bool games_required, bool owners) const {
        Scope s;
        s.game_ids = ids("gameIds");
        if (games_required && s.game_ids.empty()) svc::bad_request("请选择游戏");
        // Games are looked up without a tenant, whereas tags and employees below must belong to
        // the tenant and be enabled or not deleted.
        for (const auto& g : s.game_ids)
            if (!tx.query_one("SELECT 1 FROM games WHERE id = ?", {g})) svc::bad_request("游戏不存在");
        s.tag_ids = ids("distributionTagIds");
        for (const auto& t : s.tag_ids)
            if (!tx.query_one("SELECT 1 FROM dictionary_items WHERE tenant_id = ? AND type = 'distribution_tag' AND "
                              "id = ? AND enabled = 1",
                              {tenant, t}))
                svc::bad_request("分发标签不存在或已停用");
        if (owners) {
            s.owner_ids = ids("ownerIds");
            for (const auto& o : s.owner_ids)
                if (!tx.query_one("SELECT 1 FROM employees WHERE tenant_id = ? AND id = ? AND deleted = 0",
                                  {tenant, o}))
                    svc::bad_request("归属人不存在");
        }
        // A blank text means no bound; otherwise the result is in cents, so "12.5" gives 1250.
        auto bound = [&](const char* key, const char* label) -> std::optional<long long> {
            auto t = text(key, "");
            if (t.empty()) return std::nullopt;
            auto m = parse_money(t);
            if (!m) svc::bad_request(fmt::format("{}须为金额，最多两位小数", label));
            return m;
        };
        s.min_cents = bound("minPrice", "报价最小金额");
        s.max_cents = bound("maxPrice", "报价最大金额");
        // Equal bounds pass and select a single price, as both ends are inclusive in candidates().
        if (s.min_cents && s.max_cents && *s.min_cents > *s.max_cents) svc::bad_request("最小金额不能大于最大金额");
        return s;
    }

private:
    // A reference, so the body must outlive this object.
    const json::object& body_;
};

}  // namespace orv::pricing
