/*
 * Computes the aged-stock limit from the current business day, so it moves forward daily.
 */
#include "workbench/stock.hpp"

#include "core/util.hpp"

namespace orv::workbench {

long long aged_before_seconds() {
    const auto now = svc::unix_seconds(svc::Clock::now());
    return svc::business_day_start_seconds(svc::business_day_number(now) - kAgedDays);
}

}  // namespace orv::workbench
