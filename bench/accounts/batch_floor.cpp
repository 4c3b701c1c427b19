// Floor of the batch benchmark: the same 1,000 single-row price UPDATEs a batch
// request makes, in one transaction, through the service's own database layer,
// against the same database. Prints the median of the runs in milliseconds.
//   orv-bench-batch-floor DATABASE_URL TENANT_ID RUNS ID...
#include "core/db.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: orv-bench-batch-floor DATABASE_URL TENANT_ID RUNS ID...\n");
        return 2;
    }
    orv::svc::Database db(argv[1], 1);
    const std::string tenant = argv[2];
    const int runs = std::max(1, std::atoi(argv[3]));
    std::vector<std::string> ids(argv + 4, argv + argc);
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto tx = db.begin(true);
        for (const auto& id : ids)
            tx->exec("UPDATE game_accounts SET selling_cents = selling_cents + 1 WHERE id = ? AND tenant_id = ?",
                     {id, tenant});
        tx->commit();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.2f\n", ms[ms.size() / 2]);
    return 0;
}
