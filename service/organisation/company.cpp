// The company profile a tenant keeps (its name, short name and logo are the
// shell's brand; every identity carries the profile) and the tenant's business
// settings. A logo is an https address kept as it is, or a PNG/JPEG picture
// decoded, scaled to at most 256 px and written anew.
#include "core/picture.hpp"
#include "core/rows.hpp"
#include "organisation/organisation.hpp"

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Col;
using svc::Ctx;
using svc::Reply;

namespace {

constexpr unsigned kLogoSide = 256;
constexpr std::size_t kLogoAddressMax = 2048;

// The order matters: company_json reads these columns by position.
const svc::Columns kCompany{{"company_name"},  {"company_short_name"}, {"company_logo"}, {"company_contact"},
                            {"company_phone"}, {"company_address"},    {"company_intro"}};

json::object company_json(const svc::Row& r) {
    json::object o;
    o["name"] = r.str(0);
    o["shortName"] = r.str(1);
    o["logo"] = r.str(2);
    o["contact"] = r.str(3);
    o["phone"] = r.str(4);
    o["address"] = r.str(5);
    o["intro"] = r.str(6);
    return o;
}

// The tenant comes from the request's context, not from a parameter, so a caller reaches only the
// profile of the tenant they work in.
json::object read_company(Ctx& c) {
    auto r = c.tx().query_one("SELECT " + kCompany.list() + " FROM tenants WHERE id = ?", {c.tenant()});
    if (!r) svc::not_found("租户不存在");
    return company_json(*r);
}

struct CompanyBody {
    std::string name, shortName, logo, contact, phone, address, intro;
    static svc::Rules body_rules() {
        // The logo keeps its spaces so that stored_logo judges the text exactly as sent: an
        // address with blanks around it is refused, not quietly tidied.
        svc::Rule logo;
        logo.label = "公司Logo";
        logo.keep_spaces = true;
        return {{"name", {.label = "公司名称"}},  {"shortName", {.label = "公司简称"}}, {"logo", logo},
                {"contact", {.label = "联系人"}}, {"phone", {.label = "联系电话"}},     {"address", {.label = "地址"}},
                {"intro", {.label = "简介"}}};
    }
};
BOOST_DESCRIBE_STRUCT(CompanyBody, (), (name, shortName, logo, contact, phone, address, intro))

void at_most(const std::string& v, std::size_t n, const char* what) {
    if (svc::utf8_length(v) > n) bad_request(fmt::format("{}最多{}字", what, n));
}

// "", an https address without blanks, quotes or angle brackets, or a picture.
std::string stored_logo(const std::string& logo, const std::string& before) {
    // A logo equal to the stored one passes without checks. A client can send back the profile it
    // has read, and a stored picture isn't decoded and encoded again on every save, which would
    // wear down a JPEG.
    if (logo.empty() || logo == before) return logo;
    if (logo.starts_with("data:")) {
        auto d = svc::picture::decode_data_url(logo);
        // The picture is stored in the row itself as a data URL, in the format it was sent in.
        return svc::picture::data_url(svc::picture::fit_within(d.image, kLogoSide), d.format);
    }
    bool https = logo.starts_with("https://") && logo.size() > 8 && logo.size() <= kLogoAddressMax &&
                 logo.find_first_of(" \t\r\n\"'<>`") == std::string::npos;
    if (!https) bad_request("公司Logo只能是 https 地址或 PNG、JPEG 图片", "INVALID_LOGO");
    return logo;
}

Reply get_company(Ctx& c) { return read_company(c); }

Reply put_company(Ctx& c) {
    auto b = c.read<CompanyBody>();
    if (b.name.empty()) bad_request("请输入公司名称");
    at_most(b.name, 50, "公司名称");
    at_most(b.shortName, 20, "公司简称");
    at_most(b.contact, 20, "联系人");
    at_most(b.phone, 30, "联系电话");
    at_most(b.address, 100, "地址");
    at_most(b.intro, 200, "简介");
    // Read before the update, because stored_logo needs the logo as it was.
    auto before = read_company(c);
    auto logo = stored_logo(b.logo, std::string(before.at("logo").as_string()));
    svc::update_row(c.tx(), "tenants", {{"id", c.tenant()}},
                    {{"company_name", b.name},
                     {"company_short_name", b.shortName},
                     {"company_logo", logo},
                     {"company_contact", b.contact},
                     {"company_phone", b.phone},
                     {"company_address", b.address},
                     {"company_intro", b.intro}},
                    "租户不存在");
    // Identities carry the profile, so they have to be dropped after a change or the shell would
    // go on showing the old brand.
    c.invalidate_identities();
    c.oplog("修改公司信息");
    // Read again after writing, so the answer holds the logo as stored, which may differ from the
    // picture that was sent.
    return read_company(c);
}

// ---- business settings, one row per tenant (defaults until first saved)

constexpr long long kDefaultReminderDays = 7;

json::object read_settings(Ctx& c) {
    auto r = c.tx().query_one("SELECT sale_wait_reminder_days FROM tenant_settings WHERE tenant_id = ?", {c.tenant()});
    json::object o;
    // A tenant that has never saved its settings has no row and gets 7 days; reading doesn't
    // create one.
    o["saleWaitReminderDays"] = r ? r->i64(0) : kDefaultReminderDays;
    return o;
}

Reply get_account_settings(Ctx& c) { return read_settings(c); }

Reply put_account_settings(Ctx& c) {
    const auto& body = c.body();
    // This body is read as plain JSON and not into a described struct, so unknown fields are
    // turned away by hand here.
    for (const auto& kv : body)
        if (kv.key() != "saleWaitReminderDays")
            bad_request(fmt::format("请求包含未知字段：{}", std::string(kv.key())), "UNKNOWN_FIELD");
    const auto* v = body.if_contains("saleWaitReminderDays");
    if (!v || v->is_null()) bad_request("请输入天数");
    long long days = 0;
    if (v->is_int64()) {
        days = v->as_int64();
    } else if (v->is_uint64()) {
        // Capped before the cast, since a value beyond the range of long long would not survive
        // it. 1000 is still above 365, so the limit below refuses it with the usual message.
        days = v->as_uint64() > 1000 ? 1000 : static_cast<long long>(v->as_uint64());
    } else if (v->is_double() && v->as_double() == static_cast<double>(static_cast<long long>(v->as_double()))) {
        // A number written with a fraction is accepted when it is whole: 7.0 counts as 7, 7.5 is
        // refused.
        days = static_cast<long long>(v->as_double());
    } else {
        bad_request("须为整数");
    }
    if (days < 1) bad_request("最少 1 天");
    if (days > 365) bad_request("最多 365 天");
    auto now = svc::now_iso();
    // Inserts on the first save and updates after that. The conflict branch leaves created_at
    // alone, so it keeps the time of the first save.
    c.tx().exec(
        "INSERT INTO tenant_settings (tenant_id, sale_wait_reminder_days, created_at, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (tenant_id) DO UPDATE SET sale_wait_reminder_days = excluded.sale_wait_reminder_days, "
        "updated_at = excluded.updated_at",
        {c.tenant(), days, now, now});
    c.oplog(fmt::format("修改账号业务配置：出售中等待提醒 {} 天", days));
    return read_settings(c);
}

}  // namespace

// The settings can be read with either of two permissions, so sales staff see the reminder days
// without access to the profile. Saving them takes company.manage, as the profile does.
void register_company(svc::Area& a) {
    a.get("/company", get_company).perm("company.view").tenant();
    a.put("/company", put_company).perm("company.manage").tenant();
    a.get("/company/account-settings", get_account_settings).any({"company.view", "account.sales-view"}).tenant();
    a.put("/company/account-settings", put_account_settings).perm("company.manage").tenant();
}

}  // namespace orv::organisation
