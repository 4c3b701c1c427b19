// A database for one back-end of a parameterised test: a fresh SQLite file in a temporary folder
// (removed afterwards), or the PostgreSQL database named by ORV_TEST_DATABASE. `url` is empty when
// PostgreSQL is asked for and that variable is not set: the test skips.
#pragma once

#include "core/util.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orv::svc::test_support {

struct TestDatabase {
    std::string url;
    std::filesystem::path dir;

    explicit TestDatabase(const std::string& backend) {
        if (backend == "sqlite") {
            dir = std::filesystem::temp_directory_path() / ("orv-db-" + random_hex(4));
            std::filesystem::create_directories(dir);
            url = "sqlite:" + (dir / "t.db").string();
        } else if (const char* pg = std::getenv("ORV_TEST_DATABASE"); pg && *pg) {
            url = pg;
        }
    }
    ~TestDatabase() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;
};

}  // namespace orv::svc::test_support
