// Background records (communication, risk-control and trail records of the
// platform layer) written through the same bounded queue as the slow-SQL and
// slow-request logs: the caller never waits for the database, and a full queue
// or a failed write counts in the queue's `dropped` counter instead of failing
// the caller's work.
#pragma once

#include "core/rows.hpp"

#include <string>

namespace orv::svc {

// Queues one row for `table` (a name from code, never from input; the cells'
// column names likewise). `id` and `created_at` are filled in unless given.
// False when the queue is full or stopping (the record is counted as dropped).
bool queue_record(std::string table, Cells cells);

// Records lost since start (queue full, stopping, or a failed write).
long long records_dropped();

}  // namespace orv::svc
