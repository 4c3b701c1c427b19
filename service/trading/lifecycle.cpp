// The account lifecycle: POST /game-accounts/{id}/actions/{action}.
#include "trading/trading.hpp"

namespace orv::trading {

void register_lifecycle(svc::Area&) {}

}  // namespace orv::trading
