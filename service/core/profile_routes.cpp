#include "core/internal.hpp"

namespace orv::svc {

void register_profile_routes(Area& a) { (void)a; }

}  // namespace orv::svc
