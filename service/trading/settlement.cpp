// Settlement of recovery and sales orders.
#include "trading/trading.hpp"

namespace orv::trading {

void register_settlement(svc::Area&) {}

}  // namespace orv::trading
