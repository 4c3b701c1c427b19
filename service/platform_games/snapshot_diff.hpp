// Configuration snapshots of a platform's publish page, and the changes
// between two of them. Pure: no database.
//
// A snapshot: {fields [{key, label, required, control, options [{text}], modes}],
//              servers [{id, label, path [names]}], shots [{text}], combos,
//              truncated, errors [{combo, message}], accountTypes [{value, label}]}.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace orv::platform_games {

namespace json = boost::json;

// The snapshot of a `catalog.publish-config` answer: controls named
// input | text | single | multi | image, the server trees of every selector
// combination merged by path (the first id of a path wins).
json::object snapshot_of(const json::object& publish_config);

struct Change {
    std::string kind;  // field-added, field-removed, field-renamed, field-control-changed, option-added,
                       // option-removed, option-renamed, server-added, server-removed, server-id-changed,
                       // shot-added, shot-removed
    std::string field_key, field_label;
    // added: "" -> the new text or id; removed: the old one -> ""; changed: old -> new.
    std::string before, after;
};

// What changed from `before` to `after`: fields by key, options by text within
// a field (one removed and one added at the same position is a rename),
// servers by path (same path, other id: id changed), shots by text.
// `required` and `modes` are not compared.
std::vector<Change> diff_snapshots(const json::object& before, const json::object& after);

// The change that undoes `c` (a pending change equal to it is closed when a
// later capture reverses it).
Change reversed(const Change& c);

// "a/b" for a server path.
std::string path_key(const json::array& path);
std::string path_label(const json::array& path);

// The catalogue control for a snapshot control (input -> text, text -> textarea,
// single -> select, multi -> multi_select, image -> image, else text).
std::string catalogue_control(std::string_view snapshot_control);

}  // namespace orv::platform_games
