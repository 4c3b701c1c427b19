// Sales orders: GET /sales-orders.
#include "trading/trading.hpp"

namespace orv::trading {

void register_sales(svc::Area&) {}

}  // namespace orv::trading
