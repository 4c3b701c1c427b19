// The notice store behind the header's bell and the notification centre. Every producer (report
// sendings, catalogue changes that alter an import template, ...) creates its notices through
// `notify`, inside its own write transaction, so a notice exists exactly when the producer's
// change committed. The unread and total counts per inbox live in `notice_counters`, kept by
// triggers on `notices`.
#pragma once

#include "core/context.hpp"

#include <string>
#include <vector>

namespace orv::notifications {

namespace json = boost::json;

// One notice for one user's inbox. `workspace` is the tenant id, or "" for the platform inbox.
struct NoticeDraft {
    std::string user_id;
    std::string workspace;
    std::string kind;  // "report" | "import-template"
    std::string report_type;
    std::string report_name;
    std::string title;
    std::string period_label;
    std::string content_id;  // a row of report_contents (a report document), or ""
    std::string body;        // plain text when there is no document
    // Non-empty: a later notice with the same key replaces the user's unread one (new time,
    // unread) instead of adding another.
    std::string coalesce_key;
    std::string sending_id;
};

// Creates (or, with a coalesce key, refreshes) the notice; returns its id.
std::string notify(svc::Tx& tx, const NoticeDraft& d);

// Stores a report document shared by the notices of one sending; returns its id.
std::string store_content(svc::Tx& tx, const std::string& sending_id, const std::string& variant,
                          const std::string& title, const json::value& content);

// Whether a member of the tenant holds the key among their effective keys; the enabled members
// who do.
bool member_has_key(svc::Tx& tx, const std::string& tenant, const std::string& user_id, std::string_view key);
std::vector<std::string> members_with_key(svc::Tx& tx, const std::string& tenant, std::string_view key);

// Notices older than this many days are deleted by the daily retention job.
inline constexpr int kRetentionDays = 365;
// Deletes expired notices and the contents no notice uses any more; returns the notices deleted.
long long run_retention(svc::Tx& tx, svc::Clock::time_point now);

void register_schema(svc::Area& a);
void register_routes(svc::Area& a);

}  // namespace orv::notifications
