// Long spreadsheet work (import previews and commits, exports) takes one of two slots per
// instance, so that it never holds more than two of the service's worker threads. A third
// request waits up to 60 s for a slot, then answers 429.
#pragma once

#include <string>

namespace orv::svc {

class HeavySlot {
public:
    HeavySlot();  // waits; 429 "导入导出任务较多，请稍后再试" after the wait
    ~HeavySlot();
    HeavySlot(const HeavySlot&) = delete;
    HeavySlot& operator=(const HeavySlot&) = delete;
};

// The private folder for temporary files of the spreadsheet writer: "tmp/" of the data folder,
// mode 0700, emptied when the process first uses it.
const std::string& work_tmp_dir();

}  // namespace orv::svc
