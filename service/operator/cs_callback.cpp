#include "operator/operator.hpp"

namespace orv::operator_area {
void drop_pending_events(svc::Tx&, const std::string&) {}
void drop_all_pending_events(svc::Tx&) {}
void wake_delivery(svc::Tx&) {}
void register_cs_callback(svc::Area&) {}
}  // namespace orv::operator_area
