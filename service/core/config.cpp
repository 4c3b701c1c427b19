/*
 * Fills a Config from environment variables and command-line options, with the command line taking
 * precedence. Both sources are first gathered as plain strings in one map keyed by option name;
 * only then is each value checked, converted and stored. An option that is not given mostly leaves
 * the value already in cfg. The listen address is settled before the phone listener, whose
 * fallback is derived from it. Bad input ends in a ConfigError naming the option.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

namespace orv::svc {

// The defaults quoted here are plain text and not read from Config, so a changed default has to be
// edited in both places. The same goes for the variable names, which env_name derives separately.
std::string usage() {
    return "usage: orv-service [options]\n"
           "  --listen HOST:PORT        address to listen on (default 127.0.0.1:8080)       ORV_LISTEN\n"
           "  --data DIR                data folder: SQLite database, keys (default ./var)  ORV_DATA\n"
           "  --database URL            sqlite:PATH or postgresql://... (default SQLite in --data)  ORV_DATABASE\n"
           "  --ui DIR                  built interface to serve (default: none)            ORV_UI\n"
           "  --allow-origin ORIGIN     extra CORS origin, repeatable                      ORV_ALLOW_ORIGIN (comma-separated)\n"
           "  --admin-username NAME     first start only: operator's sign-in name          ORV_ADMIN_USERNAME\n"
           "  --admin-password PASS     first start only: operator's password              ORV_ADMIN_PASSWORD\n"
           "  --cookie-same-site MODE   Lax (default) or None (None makes the cookie Secure) ORV_COOKIE_SAME_SITE\n"
           "  --slow-sql-ms MS          slow-SQL threshold (default 200)                   ORV_SLOW_SQL_MS\n"
           "  --slow-request-ms MS      slow-request threshold (default 1000)              ORV_SLOW_REQUEST_MS\n"
           "  --log-retention-hours H   retention of slow logs, communication, risk and trail records (default 168)\n"
           "                            ORV_LOG_RETENTION_HOURS\n"
           "  --operation-log-retention-days N  retention of the operation log (default 365, 0 keeps everything)\n"
           "                            ORV_OPERATION_LOG_RETENTION_DAYS\n"
           "  --log-queue-capacity N    records the background log queue holds (default 1000) ORV_LOG_QUEUE_CAPACITY\n"
           "  --registration-limit N    public registrations per address and hour (default 10) ORV_REGISTRATION_LIMIT\n"
           "  --selection-rate-limit N  public selection page calls per address and minute (default 600, copies a tenth; 0 off)\n"
           "                            ORV_SELECTION_RATE_LIMIT\n"
           "  --workers N               request worker threads (default: automatic)        ORV_WORKERS\n"
           "  --max-connections N       open connections at most (default: from the file limit) ORV_MAX_CONNECTIONS\n"
           "  --platform-url CODE=URL   trading platform address, repeatable               ORV_PLATFORM_URLS (comma-separated)\n"
           "  --platform-requests MODE  agent (default: through the login machine) or direct ORV_PLATFORM_REQUESTS\n"
           "  --platform-workers N      the service's own platform runners (default 8)     ORV_PLATFORM_WORKERS\n"
           "  --report-workers N        report sending workers (default 4)                 ORV_REPORT_WORKERS\n"
           "  --session-check-interval S  seconds between store session checks (default: the setting) ORV_SESSION_CHECK_INTERVAL\n"
           "  --config-capture-gap S    seconds between publish-page captures on a sync account (default 1) ORV_CONFIG_CAPTURE_GAP\n"
           "  --cs-callback-backoff S,S,...  delays between attempts of a customer-service push\n"
           "                            (default 60,300,900,3600,21600,86400)  ORV_CS_CALLBACK_BACKOFF\n"
           "  --cs-callback-timeout-seconds N  time-out of one push attempt (default 10)  ORV_CS_CALLBACK_TIMEOUT_SECONDS\n"
           "  --phone-listen HOST:PORT|off  listener for phones on the LAN (default: all IPv4 interfaces on the\n"
           "                            next port while --listen is a loopback address, else off)  ORV_PHONE_LISTEN\n"
           "  --lan-host HOST[:PORT]    address phones reach the service at, repeatable (default: discovered) ORV_LAN_HOSTS (comma-separated)\n";
}

namespace {
// Drives both the environment lookup and the check for unknown options. An option missing here is
// ignored in the environment and refused on the command line, even if parse_config reads it
// further down.
const char* kFlags[] = {"listen",
                        "data",
                        "database",
                        "ui",
                        "allow-origin",
                        "admin-username",
                        "admin-password",
                        "cookie-same-site",
                        "slow-sql-ms",
                        "slow-request-ms",
                        "log-retention-hours",
                        "operation-log-retention-days",
                        "log-queue-capacity",
                        "workers",
                        "registration-limit",
                        "selection-rate-limit",
                        "max-connections",
                        "platform-url",
                        "platform-requests",
                        "platform-workers",
                        "report-workers",
                        "session-check-interval",
                        "config-capture-gap",
                        "cs-callback-backoff",
                        "cs-callback-timeout-seconds",
                        "phone-listen",
                        "lan-host"};

// These options collect several values. Only their environment form is split at commas; on the
// command line each occurrence adds one value, commas included. The callback backoff is not among
// them, as its comma list is a single value that is split later.
bool repeatable(const std::string& f) { return f == "allow-origin" || f == "platform-url" || f == "lan-host"; }

// Upper-cases the flag and turns dashes into underscores, so slow-sql-ms becomes ORV_SLOW_SQL_MS.
// The two names handled first are plural and do not follow that rule.
std::string env_name(const std::string& flag) {
    if (flag == "platform-url") return "ORV_PLATFORM_URLS";
    if (flag == "lan-host") return "ORV_LAN_HOSTS";
    std::string out = "ORV_";
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char c : flag) out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Accepts a value only if the whole text is a number within min and max, both included. For "10x",
// stod reads 10 but stops at position 2 of 3, so it is refused. Fractions pass, and callers that
// cast to int drop them: "2.9" workers become 2. The range check also keeps those casts within
// what an int can hold.
double parse_number(const std::string& flag, const std::string& v, double min, double max) {
    try {
        std::size_t pos = 0;
        double d = std::stod(v, &pos);
        if (pos == v.size() && d >= min && d <= max) return d;
    } catch (...) {
    }
    // Reached both when stod throws, as it does for empty or non-numeric text, and when the number
    // has trailing characters or is out of range.
    throw ConfigError{"--" + flag + ": not a number in range: " + v};
}
}  // namespace

// Returns false only after printing the help, with cfg still untouched; the caller is then meant
// to stop. A ConfigError may leave cfg partly filled, since values are stored as they are checked.
bool parse_config(int argc, char** argv, Config& cfg) {
    std::map<std::string, std::vector<std::string>> values;
    for (const char* f : kFlags) {
        // A variable that is set but empty counts as not set.
        if (const char* e = std::getenv(env_name(f).c_str()); e && *e) {
            if (repeatable(f)) {
                std::stringstream ss(e);
                std::string part;
                // Empty parts are dropped, so "a,,b" yields two values.
                while (std::getline(ss, part, ','))
                    if (!part.empty()) values[f].push_back(part);
            } else {
                values[f] = {e};
            }
        }
    }
    std::map<std::string, bool> from_cli;
    // Starts at 1 because argv[0] is the program name. Arguments are handled in order, so a
    // mistake placed before --help is reported instead of the help.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << usage();
            return false;
        }
        if (a.rfind("--", 0) != 0) throw ConfigError{"unexpected argument: " + a};
        std::string name = a.substr(2), value;
        bool has_value = false;
        // Only the first equals sign separates name and value. That lets --platform-url=CODE=URL
        // come apart as the name platform-url and the value CODE=URL.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        bool known = false;
        for (const char* f : kFlags)
            if (name == f) known = true;
        if (!known) throw ConfigError{"unknown option --" + name};
        // An option written as --name= has a value, namely an empty one, and does not consume the
        // next argument. Without an equals sign the next argument is taken as the value, whatever
        // it looks like.
        if (!has_value) {
            if (i + 1 >= argc) throw ConfigError{"--" + name + ": missing value"};
            value = argv[++i];
        }
        // Happens at the first use of an option only. With a and b from the environment, a first
        // --lan-host c drops both, and a second --lan-host d then adds to c.
        if (!from_cli[name]) {
            values[name].clear();  // the command line replaces the environment
            from_cli[name] = true;
        }
        // Repeatable options keep their values in the order given; for the others the last
        // occurrence wins.
        if (repeatable(name))
            values[name].push_back(value);
        else
            values[name] = {value};
    }
    // Gives an empty string both for an option that is absent and for one set to nothing. The
    // emptiness tests below therefore leave the value already in cfg in either case.
    auto one = [&](const char* f) -> std::string {
        auto it = values.find(f);
        return it == values.end() || it->second.empty() ? std::string() : it->second.back();
    };
    if (auto v = one("listen"); !v.empty()) cfg.listen = v;
    {
        // Searches from the right because an IPv6 host contains colons itself: "[::1]:8080" splits
        // into "[::1]" and "8080". The check runs on cfg.listen whether or not the option was
        // given, as host and port are derived from it either way.
        auto colon = cfg.listen.rfind(':');
        if (colon == std::string::npos || colon == 0)
            throw ConfigError{"--listen: expected HOST:PORT, got " + cfg.listen};
        cfg.host = cfg.listen.substr(0, colon);
        // Strips the brackets around an IPv6 address, so cfg.host holds "::1" rather than "[::1]".
        if (cfg.host.size() > 2 && cfg.host.front() == '[' && cfg.host.back() == ']')
            cfg.host = cfg.host.substr(1, cfg.host.size() - 2);
        std::string p = cfg.listen.substr(colon + 1);
        // Stays at -1 if stol throws on text that is no number or is too large, so every failure
        // ends in the single range check below.
        long port = -1;
        try {
            std::size_t pos = 0;
            port = std::stol(p, &pos);
            // Refuses trailing characters, which stol would otherwise ignore: "80a" would pass as
            // 80.
            if (pos != p.size()) port = -1;
        } catch (...) {
        }
        if (port < 0 || port > 65535) throw ConfigError{"--listen: invalid port in " + cfg.listen};
        cfg.port = static_cast<unsigned short>(port);
    }
    if (auto v = one("data"); !v.empty()) cfg.data_dir = v;
    // Unlike the data folder above, the database and interface options are assigned even when
    // empty. Empty stands for the defaults the usage text gives: SQLite in the data folder, and no
    // interface.
    cfg.database = one("database");
    cfg.ui_dir = one("ui");
    if (auto it = values.find("allow-origin"); it != values.end()) cfg.allow_origins = it->second;
    // Trailing slashes are removed because the Origin header that browsers send has none, so an
    // entry ending in one could not match by plain comparison.
    for (auto& o : cfg.allow_origins) {
        while (!o.empty() && o.back() == '/') o.pop_back();
        if (o.find("://") == std::string::npos) throw ConfigError{"--allow-origin: not an origin: " + o};
    }
    cfg.admin_username = one("admin-username");
    cfg.admin_password = one("admin-password");
    // Accepts two spellings of each mode but stores just one, so later code can compare against
    // "Lax" and "None" exactly.
    if (auto v = one("cookie-same-site"); !v.empty()) {
        if (v == "Lax" || v == "lax")
            cfg.cookie_same_site = "Lax";
        else if (v == "None" || v == "none")
            cfg.cookie_same_site = "None";
        else
            throw ConfigError{"--cookie-same-site: expected Lax or None, got " + v};
    }
    if (auto v = one("slow-sql-ms"); !v.empty()) cfg.slow_sql_ms = parse_number("slow-sql-ms", v, 0, 1e9);
    if (auto v = one("slow-request-ms"); !v.empty()) cfg.slow_request_ms = parse_number("slow-request-ms", v, 0, 1e9);
    if (auto v = one("log-retention-hours"); !v.empty())
        cfg.log_retention_hours = static_cast<int>(parse_number("log-retention-hours", v, 1, 100000));
    // Zero is allowed here, unlike for the hours above, because it means that nothing is ever
    // removed.
    if (auto v = one("operation-log-retention-days"); !v.empty())
        cfg.operation_log_retention_days = static_cast<int>(parse_number("operation-log-retention-days", v, 0, 100000));
    if (auto v = one("log-queue-capacity"); !v.empty())
        cfg.log_queue_capacity = static_cast<int>(parse_number("log-queue-capacity", v, 1, 10000000));
    if (auto v = one("workers"); !v.empty()) cfg.workers = static_cast<int>(parse_number("workers", v, 1, 256));
    if (auto v = one("max-connections"); !v.empty())
        cfg.max_connections = static_cast<int>(parse_number("max-connections", v, 1, 1e6));
    if (auto v = one("registration-limit"); !v.empty())
        cfg.registration_limit = static_cast<int>(parse_number("registration-limit", v, 0, 1e6));
    // Zero is valid and switches the limit off, as the usage text says.
    if (auto v = one("selection-rate-limit"); !v.empty())
        cfg.selection_rate_limit = static_cast<int>(parse_number("selection-rate-limit", v, 0, 1e7));
    if (auto it = values.find("platform-url"); it != values.end()) {
        for (auto& entry : it->second) {
            // Splits at the first equals sign, so the address may contain more of them. An entry
            // without one gets an empty code and is refused by the next check.
            auto eq = entry.find('=');
            std::string code = eq == std::string::npos ? std::string() : entry.substr(0, eq);
            std::string url = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
            while (!url.empty() && url.back() == '/') url.pop_back();
            if (code != "pangxie" && code != "panzhi")
                throw ConfigError{"--platform-url: expected pangxie=URL or panzhi=URL, got " + entry};
            if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
                throw ConfigError{"--platform-url: not an http(s) address: " + entry};
            // Drops any earlier address for the same code, including one already in cfg, so the
            // last entry wins and each code appears once.
            std::erase_if(cfg.platform_urls, [&](const auto& p) { return p.first == code; });
            cfg.platform_urls.emplace_back(code, url);
        }
    }
    if (auto v = one("platform-requests"); !v.empty()) {
        if (v != "agent" && v != "direct") throw ConfigError{"--platform-requests: expected agent or direct, got " + v};
        cfg.platform_requests = v;
    }
    if (auto v = one("platform-workers"); !v.empty())
        cfg.platform_workers = static_cast<int>(parse_number("platform-workers", v, 1, 256));
    if (auto v = one("report-workers"); !v.empty())
        cfg.report_workers = static_cast<int>(parse_number("report-workers", v, 1, 64));
    if (auto v = one("session-check-interval"); !v.empty())
        cfg.session_check_interval = static_cast<int>(parse_number("session-check-interval", v, 1, 86400));
    if (auto v = one("cs-callback-backoff"); !v.empty()) {
        // The given delays replace the ones already in cfg instead of being added to them.
        cfg.cs_callback_backoff.clear();
        std::stringstream ss(v);
        std::string part;
        // Empty parts are not skipped here, unlike in the environment lists: "60,,300" fails in
        // parse_number. Each delay may run from 0 seconds to 7 days.
        while (std::getline(ss, part, ','))
            cfg.cs_callback_backoff.push_back(
                static_cast<int>(parse_number("cs-callback-backoff", part, 0, 7 * 86400)));
        if (cfg.cs_callback_backoff.empty()) throw ConfigError{"--cs-callback-backoff: at least one delay"};
    }
    if (auto v = one("cs-callback-timeout-seconds"); !v.empty())
        cfg.cs_callback_timeout_seconds = static_cast<int>(parse_number("cs-callback-timeout-seconds", v, 1, 300));
    if (auto v = one("config-capture-gap"); !v.empty())
        cfg.config_capture_gap = static_cast<int>(parse_number("config-capture-gap", v, 0, 3600));
    // Three outcomes: "off" clears the host, an explicit address is parsed like --listen, and no
    // value at all falls back on the main address. That fallback needs cfg.host and cfg.port, so
    // this has to stay after the listen block.
    if (auto v = one("phone-listen"); v == "off") {
        cfg.phone_host.clear();
    } else if (!v.empty()) {
        auto colon = v.rfind(':');
        long port = -1;
        // A missing colon or an empty host leaves port at -1, which the check below turns into an
        // error.
        if (colon != std::string::npos && colon > 0) {
            try {
                std::size_t pos = 0;
                port = std::stol(v.substr(colon + 1), &pos);
                // The text after the colon has size - colon - 1 characters, and all of them must
                // be digits read by stol. For "[::1]:81" that is 8 - 5 - 1 = 2.
                if (pos != v.size() - colon - 1) port = -1;
            } catch (...) {
            }
        }
        if (port < 0 || port > 65535) throw ConfigError{"--phone-listen: expected HOST:PORT or off, got " + v};
        cfg.phone_host = v.substr(0, colon);
        // Removes IPv6 brackets in the same way as for the main address.
        if (cfg.phone_host.size() > 2 && cfg.phone_host.front() == '[' && cfg.phone_host.back() == ']')
            cfg.phone_host = cfg.phone_host.substr(1, cfg.phone_host.size() - 2);
        cfg.phone_port = static_cast<unsigned short>(port);
    } else if (cfg.host == "localhost" || cfg.host == "::1" || cfg.host.rfind("127.", 0) == 0) {
        // Loopback only: phones reach the service through the restricted listener next to it.
        cfg.phone_host = "0.0.0.0";
        // Takes the port after the main one, so 8080 leads to 8081. Port 0 lets the system choose;
        // it is used when 65535 has no successor, or when the main port is itself 0 and no
        // neighbour is known yet.
        cfg.phone_port = cfg.port == 0 || cfg.port == 65535 ? 0 : static_cast<unsigned short>(cfg.port + 1);
    }
    if (auto it = values.find("lan-host"); it != values.end()) {
        for (auto& h : it->second) {
            // Works on a copy so that the error below can quote the entry as written. Blanks are
            // trimmed because a list such as "a, b" is split at the comma alone and leaves one
            // before b.
            std::string t = h;
            while (!t.empty() && t.back() == ' ') t.pop_back();
            while (!t.empty() && t.front() == ' ') t.erase(t.begin());
            // An entry of blanks only is skipped, not reported as an error.
            if (t.empty()) continue;
            // A slash reveals a full address or a path where only a host, with or without a port,
            // is expected.
            if (t.find('/') != std::string::npos || t.find("://") != std::string::npos)
                throw ConfigError{"--lan-host: expected HOST or HOST:PORT, got " + h};
            // The port part, if there is one, is not checked here; the trimmed text is kept whole
            // and added to whatever cfg already holds.
            cfg.lan_hosts.push_back(t);
        }
    }
    return true;
}

}  // namespace orv::svc
