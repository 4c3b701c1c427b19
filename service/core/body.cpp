// Field checks of typed request bodies (core/body.hpp).
#include "core/body.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orv::svc::body_detail {

namespace {
// Checks single JSON values of a request body against their field's rule and turns them into text,
// numbers or money. The templates in body.hpp call these functions once null is ruled out, with
// the rule (a null pointer if the field has none) and the label for the message. A failed check
// ends in bad_request, so callers use the result untested.
std::string bound(double v) {
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{}", v);
}

void check_range(double n, const Rule* r, const std::string& label, bool whole) {
    if (!r || (!r->min && !r->max)) return;
    // NaN compares false with everything, so it needs its own test to be refused.
    if (std::isnan(n) || (r->min && n < *r->min) || (r->max && n > *r->max)) {
        std::string kind = whole ? "整数" : "数字";
        if (r->min && r->max)
            bad_request(fmt::format("{}须为 {}–{} 的{}", label, bound(*r->min), bound(*r->max), kind));
        if (r->min) bad_request(fmt::format("{}须为不小于 {} 的{}", label, bound(*r->min), kind));
        bad_request(fmt::format("{}须为不大于 {} 的{}", label, bound(*r->max), kind));
    }
}
}  // namespace

void wrong_type(const std::string& label) { bad_request(label + "格式无效"); }

void missing(const std::string& label) { bad_request("请填写" + label); }

std::string text(const json::value& v, const Rule* r, const std::string& label) {
    if (!v.is_string()) wrong_type(label);
    std::string s(v.get_string());
    if (!r) return trim(s);
    // Trimming comes first, so the blank and length checks see the trimmed text. With keep_spaces,
    // two spaces pass not_blank.
    if (!r->keep_spaces) s = trim(s);
    if (r->not_blank && s.empty()) missing(label);
    if (r->max_chars && utf8_length(s) > r->max_chars) bad_request(fmt::format("{}最多 {} 个字", label, r->max_chars));
    if (!r->one_of.empty() && !s.empty() && std::find(r->one_of.begin(), r->one_of.end(), s) == r->one_of.end())
        bad_request(label + "取值无效");
    if (r->identifier && !s.empty() && !is_identifier(s))
        bad_request(label + "只能使用可见字符（可含空格），不能含 / \\ < > 符号，也不能只由点组成",
                    "INVALID_IDENTIFIER");
    return s;
}

long long integer(const json::value& v, const Rule* r, const std::string& label) {
    // For a field limited to 0–10, the value 1.5 is passed on as NaN, which check_range always
    // refuses; n is therefore set whenever the code below reads it.
    long long n;
    if (v.is_int64())
        n = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        n = static_cast<long long>(v.get_uint64());
    else if (r && (r->min || r->max))
        check_range(std::nan(""), r, label, true);
    else
        wrong_type(label);
    check_range(static_cast<double>(n), r, label, true);
    return n;
}

double number(const json::value& v, const Rule* r, const std::string& label) {
    if (!v.is_number()) wrong_type(label);
    double n = v.to_number<double>();
    if (!std::isfinite(n)) wrong_type(label);
    check_range(n, r, label, false);
    return n;
}

Money money(const json::value& v, const std::string& label) {
    // Numbers are parsed from their shortest decimal text, so 0.1 is read as "0.1" and not as its
    // binary approximation.
    std::optional<Money> m;
    if (v.is_string())
        m = Money::parse(trim(v.get_string()));
    else if (v.is_int64() || v.is_uint64())
        m = Money::parse(json::serialize(v));
    else if (v.is_double() && std::isfinite(v.get_double()))
        m = Money::parse(fmt::format("{}", v.get_double()));
    if (!m) bad_request(label + "需为最多两位小数的金额");
    return *m;
}

void refuse_unknown(const json::object& o, const std::function<bool(std::string_view)>& known) {
    // The key comes from the caller, so the message quotes only a prefix of it.
    for (const auto& kv : o)
        if (!known(kv.key()))
            bad_request(fmt::format("请求包含未知字段：{}", utf8_prefix(kv.key(), 64)), "UNKNOWN_FIELD");
}

}  // namespace orv::svc::body_detail
