// Filter words shared by the platform record lists.
#pragma once

#include "core/db.hpp"

#include <string>
#include <vector>

namespace orv::logs {

// The known platform codes and the codes of the channel table.
std::vector<std::string> platform_words(svc::Tx& tx);

}  // namespace orv::logs
