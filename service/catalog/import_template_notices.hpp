// Import-template notices of catalogue saves (see import_template_notices.cpp).
#pragma once

#include "core/context.hpp"

#include <string>

namespace orv::catalog {

// What decides the columns of the game's account import template: the fixed fields and the
// attributes required at intake.
std::string import_template_signature(svc::Tx& tx, const std::string& game_id);
// Notifies the tenants' importers when the signature moved away from `before`.
void notify_import_template_change(svc::Tx& tx, const std::string& game_id, const std::string& before);

}  // namespace orv::catalog
