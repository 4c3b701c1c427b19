/*
 * Registers no routes: the function takes the area and ignores it.
 */
#include "core/internal.hpp"

namespace orv::svc {

void register_log_routes(Area& a) { (void)a; }

}  // namespace orv::svc
