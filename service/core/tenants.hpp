// Creating tenants (used by public registration and tenant administration).
//
// Tenant defaults live in `settings`:
//   tenant_admin_defaults  JSON array of tenant keys (absent: the whole tenant catalogue)
//   tenant_role_defaults   JSON array of {id, name, description, enabled, permissions}
// A new tenant gets T := normalised admin defaults and one tenant role per
// enabled preset (role_key = the preset id).
#pragma once

#include "core/db.hpp"

#include <string>
#include <vector>

namespace orv::svc {

struct NewTenant {
    std::string name;
    bool enabled = true;
    std::string company_name;
    std::string contact;
    std::string phone;
    bool customer_service = false;  // the customer-service system is open
    std::string admin_username;
    std::string admin_password_hash;  // argon2id (password_hash)
    std::string admin_display_name;
    bool admin_must_change_credentials = false;
};

struct CreatedTenant {
    std::string tenant_id;
    std::string code;  // "T000012"
    std::string admin_user_id;
};

// Throws ApiError 409 "登录账号已存在" when the admin name is taken.
CreatedTenant create_tenant(Tx& tx, const NewTenant& t);
// The administrator defaults T for new tenants.
std::vector<std::string> tenant_admin_defaults(Tx& tx);

// A binding code: 12 characters from "23456789ABCDEFGHJKMNPQRSTUVWXYZ" (no easily
// confused letters and digits). Every tenant has one, made once and never changed.
std::string new_binding_code();
// A binding code no tenant holds yet (drawn again on the rare collision).
std::string unused_binding_code(Tx& tx);
// Gives every tenant without a binding code one (tenants made before codes existed).
void fill_binding_codes(Database& db);

}  // namespace orv::svc
