#pragma once
// The resolved capability table: which commands a window may call.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "lib/plugin.hpp"

namespace orv::host {

enum class OriginKind { Local, Remote };

struct Grant {
    OriginKind origin = OriginKind::Local;
    std::string window;        // glob over the window label
    std::optional<int> scope;  // index into Acl::scopes
};

struct Acl {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // "plugin:<p>|<c>" -> grants
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    std::vector<CommandScope> scopes;

    // The union of the matching grants' scopes when the command is allowed for
    // this window and origin; nullopt when it is not.
    std::optional<CommandScope> check(std::string_view command, std::string_view window, OriginKind origin) const;

    // Reads the resolved table ({"allowed": {...}, "denied": {...}, "scopes": [...]}).
    static Acl from_json(const boost::json::value& resolved);
};

// Glob match over the whole text: '*' any run of characters, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace orv::host
