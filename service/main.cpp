// orv-service: the business service.
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/internal.hpp"
#include "core/lan.hpp"
#include "core/server.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace orv::svc {
void register_core_migrations(Area& a);
void register_core_routes(Area& a);
}  // namespace orv::svc

using namespace orv::svc;

namespace {
// Reports a start-up error as a single line and exits with code 2. Line breaks and tabs become
// blanks and runs of blanks shrink to one, so "a", two newlines and "b" print as "a b". std::exit
// does not unwind the stack, so local objects of the callers are not destroyed.
[[noreturn]] void die(std::string msg) {
    // one line
    for (auto& ch : msg)
        if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    while (!msg.empty() && msg.back() == ' ') msg.pop_back();
    std::string squeezed;
    for (char ch : msg)
        if (!(ch == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += ch;
    std::cerr << "orv-service: " << squeezed << std::endl;
    std::exit(2);
}

// Creates the folder if needed and proves it writable by creating a file, which also covers cases
// that permission bits do not show, such as a read-only mount.
void check_data_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) die("--data: cannot create folder " + dir);
    fs::path probe = fs::path(dir) / ".write-test";
    {
        // The block closes the file before it is removed, since Windows does not delete a file
        // that is still open this way.
        std::ofstream out(probe);
        out << "ok";
        if (!out) die("--data: folder is not writable: " + dir);
    }
    // A failed removal is ignored; the error code is passed only to avoid an exception.
    fs::remove(probe, ec);
}

// Areas: the core first, then the business areas in dependency order.
std::vector<std::unique_ptr<Area>> build_areas() {
    // Each registered function fills its own Area. Ordering and the API key check need the full
    // set, so they run last. Used by both normal start-up and --routes, which therefore see the
    // same routes.
    std::vector<std::unique_ptr<Area>> areas;
    auto core = std::make_unique<Area>("core");
    register_core_migrations(*core);
    register_core_routes(*core);
    areas.push_back(std::move(core));
    for (auto& [name, fn] : registered_areas()) {
        auto area = std::make_unique<Area>(name);
        fn(*area);
        areas.push_back(std::move(area));
    }
    auto ordered = order_areas(std::move(areas));
    check_api_key_routes(ordered);
    return ordered;
}

// --routes: the route table as one JSON array (no database is opened).
void print_routes() {
    json::array out;
    for (const auto& area : build_areas())
        for (const auto& r : area->routes()) {
            json::array perms, flags;
            for (const auto& k : r->any_of) perms.emplace_back(k);
            // The names are added in alphabetical order, which keeps the output stable for
            // comparison.
            std::vector<std::string> f;
            if (r->any_workspace) f.push_back("any_workspace");
            if (r->api_key) f.push_back("api_key");
            if (r->encrypted) f.push_back("encrypted");
            if (r->gate_exempt) f.push_back("gate_exempt");
            if (r->idempotent) f.push_back("idempotent");
            if (r->lan) f.push_back("lan");
            if (!r->no_oplog_reason.empty()) f.push_back("no_oplog");
            if (r->platform_only) f.push_back("platform");
            if (r->is_public) f.push_back("public");
            if (r->tenant_only) f.push_back("tenant");
            for (auto& x : f) flags.emplace_back(x);
            out.push_back(json::object{{"method", r->method},
                                       {"pattern", r->pattern},
                                       {"permissions", std::move(perms)},
                                       {"flags", std::move(flags)}});
        }
    std::cout << json::serialize(out) << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
    // Looked for before parse_config, so the table can be printed without a valid configuration, a
    // data folder or a database.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--routes") {
            try {
                print_routes();
            } catch (const std::exception& e) {
                die(e.what());
            }
            return 0;
        }
    auto& a = app();
    try {
        // A false result means there is nothing left to start, and the process ends successfully.
        if (!parse_config(argc, argv, a.cfg)) return 0;
    } catch (const ConfigError& e) {
        die(e.message);
    }
    Config& cfg = a.cfg;
    crypto_init();
    check_data_dir(cfg.data_dir);
    // With the data folder "data" and no database given, this yields "sqlite:data/orv.db" on
    // Linux. The folder has already been created and checked at this point.
    if (cfg.database.empty()) cfg.database = "sqlite:" + (std::filesystem::path(cfg.data_dir) / "orv.db").string();
    if (!cfg.ui_dir.empty() && !std::filesystem::is_directory(cfg.ui_dir)) die("--ui: not a folder: " + cfg.ui_dir);

    // Address first: an unusable --listen must not leave a half-started service.
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(cfg.host, ec);
    if (ec) die("--listen: invalid host in " + cfg.listen);
    {
        // Binds the address once and releases it at the end of the block, so that run_server can
        // take it. Each step runs only if the one before succeeded, and ec keeps the first error.
        // Another process can still take the port in between, which the handler around run_server
        // reports.
        boost::asio::io_context probe_ctx;
        boost::asio::ip::tcp::acceptor probe(probe_ctx);
        boost::asio::ip::tcp::endpoint ep(addr, cfg.port);
        probe.open(ep.protocol(), ec);
        if (!ec) probe.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec) probe.bind(ep, ec);
        if (ec) die("--listen: cannot listen on " + cfg.listen + ": " + ec.message());
    }

    try {
        set_data_key(DataKey::load_or_create(cfg.data_dir));
    } catch (const std::exception& e) {
        die(std::string("--data: ") + e.what());
    }
    try {
        // hardware_concurrency may return 0, hence the floor of 2. Eight cores give 16 threads; 24
        // cores would give 48 and are capped at 32, which means 32 connections on SQLite but 16 on
        // PostgreSQL. An explicit worker count bypasses the 4 to 32 range.
        unsigned hw = std::max(2u, std::thread::hardware_concurrency());
        // One connection per request thread (see run_server); fewer on PostgreSQL,
        // where several instances share the server's connection limit.
        unsigned threads = cfg.workers > 0 ? static_cast<unsigned>(cfg.workers) : std::max(4u, std::min(32u, hw * 2));
        std::size_t pool = cfg.database.rfind("sqlite:", 0) == 0 ? threads : std::min(threads, 16u);
        a.db = std::make_unique<Database>(cfg.database, pool);
    } catch (const std::exception& e) {
        // Only a SQLite setting is repeated in the message, because a server connection string can
        // contain a password.
        die(std::string("--database: cannot open ") +
            (cfg.database.rfind("sqlite:", 0) == 0 ? cfg.database : "the database") + ": " + e.what());
    }

    try {
        a.areas = build_areas();
    } catch (const std::exception& e) {
        die(e.what());
    }
    // The router receives plain pointers while a.areas keeps ownership, so the areas must not be
    // rebuilt or cleared while requests are served.
    for (auto& area : a.areas)
        for (auto& r : area->routes()) a.router.add(r.get());

    // Read before the skip switch, because strict mode overrides it.
    if (const char* strict = std::getenv("ORV_STRICT_OPLOG")) a.strict_oplog = std::string(strict) == "1";
    if (const char* skip = std::getenv("ORV_BENCH_SKIP_OPLOG"); skip && std::string(skip) == "1") {
        if (a.strict_oplog) {
            std::cout << "orv-service: ORV_BENCH_SKIP_OPLOG ignored: the test build needs every operation-log row"
                      << std::endl;
        } else {
            a.skip_oplog = true;
            std::cout << "orv-service: WARNING: ORV_BENCH_SKIP_OPLOG=1: operation-log rows are not written "
                         "(benchmarks only)"
                      << std::endl;
        }
    }
    a.cors_origins = {"ui://localhost", "http://ui.localhost"};
    for (auto& o : cfg.allow_origins) a.cors_origins.push_back(o);
    a.instance_id = random_hex(8);
    a.started_at = now_iso();

    try {
        // Migrations come first because the following steps work on the database they prepare. A
        // failure here returns 1, unlike the code 2 that die uses.
        run_migrations(*a.db, a.areas);
        resolve_unique_indexes(*a.db, a.areas);
        load_or_create_jwe_key(*a.db);
        ensure_operator(*a.db, cfg);
    } catch (const std::exception& e) {
        std::cerr << "orv-service: start-up failed: " << e.what() << std::endl;
        return 1;
    }

    // The queue is running before the database is given a pointer to it and before scheduled jobs
    // begin.
    a.log_queue.start(a.db.get(), static_cast<std::size_t>(cfg.log_queue_capacity));
    a.db->set_slow_sql(&a.log_queue, cfg.slow_sql_ms);
    start_scheduler();

    try {
        ServerOptions so{cfg.host, cfg.port, cfg.workers, cfg.max_connections};
        so.phone_host = cfg.phone_host;
        so.phone_port = cfg.phone_port;
        // Set by the failure callback and read in the listening callback below to decide who
        // prints the upload addresses.
        bool phone_failed = false;
        so.on_phone_failed = [&](const std::string& why) {
            phone_failed = true;
            std::cout << "orv-service: phone listener off: cannot listen on " << cfg.phone_host << ":" << cfg.phone_port
                      << ": " << why << std::endl;
        };
        so.on_phone_listening = [&](unsigned short port) {
            set_phone_listener(cfg.phone_host, port);
            std::cout << "orv-service phone listener on " << cfg.phone_host << ":" << port << std::endl;
            for (const auto& h : lan_hosts()) std::cout << "手机上传地址 http://" << h << std::endl;
        };
        // The callback prints the bound port, which matters if port 0 was asked for. An IPv6 host
        // is put in brackets, so "::1" appears as "[::1]".
        run_server(so, [&](unsigned short port) {
            std::cout << "orv-service listening on http://"
                      << (cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host) << ":" << port
                      << "/ (database: "
                      << (a.db->backend() == Backend::sqlite ? cfg.database : std::string("postgresql")) << ")"
                      << std::endl;
            // Without a working phone listener the upload addresses are printed here; otherwise
            // on_phone_listening prints them.
            if (cfg.phone_host.empty() || phone_failed)
                for (const auto& h : lan_hosts()) std::cout << "手机上传地址 http://" << h << std::endl;
        });
    } catch (const std::system_error& e) {
        die("--listen: cannot listen on " + cfg.listen + ": " + e.what());
    }
    // Reached once run_server returns. The scheduler stops before the queue, the reverse of the
    // start order, so the queue is still running while jobs finish.
    run_service_stop_hooks();
    stop_scheduler();
    a.log_queue.stop();
    std::cout << "orv-service stopped" << std::endl;
    return 0;
}
