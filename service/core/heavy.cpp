/*
 * Limits concurrent heavy jobs with a process-wide counter under a mutex, and prepares their
 * temporary folder. A HeavySlot raises the counter when constructed and lowers it when destroyed,
 * waking one waiter, so it must live as long as the work it covers.
 */
#include "core/heavy.hpp"

#include "core/errors.hpp"
#include "core/internal.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace orv::svc {

namespace {
constexpr int kSlots = 2;
std::mutex g_mu;
std::condition_variable g_cv;
int g_busy = 0;
}  // namespace

HeavySlot::HeavySlot() {
    std::unique_lock lk(g_mu);
    // A timeout throws before the increment, and a constructor that throws gets no destructor
    // call, so the count stays balanced.
    if (!g_cv.wait_for(lk, std::chrono::seconds(60), [] { return g_busy < kSlots; }))
        too_many("导入导出任务较多，请稍后再试");
    ++g_busy;
}

HeavySlot::~HeavySlot() {
    {
        std::lock_guard lk(g_mu);
        --g_busy;
    }
    g_cv.notify_one();
}

const std::string& work_tmp_dir() {
    // The static initialiser runs once even with concurrent first callers, so the folder is not
    // emptied again while jobs use it.
    static const std::string dir = [] {
        namespace fs = std::filesystem;
        fs::path p = fs::path(app().cfg.data_dir) / "tmp";
        std::error_code ec;
        fs::remove_all(p, ec);
        fs::create_directories(p, ec);
        ::chmod(p.c_str(), 0700);
        return p.string();
    }();
    return dir;
}

}  // namespace orv::svc
