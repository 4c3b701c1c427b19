// The workbench's stock age rule (the snapshot and the to-dos read it alike).
#pragma once

namespace orv::workbench {

// Stock days older than this many days before today are "aged".
inline constexpr int kAgedDays = 30;

// The first instant (unix seconds) whose stock day is not aged: the start of today − kAgedDays.
long long aged_before_seconds();

}  // namespace orv::workbench
