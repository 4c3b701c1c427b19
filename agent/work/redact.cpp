/*
 * Decides by key name which JSON values are secret, and builds the copy of a result that goes into
 * the journal.
 */
#include "work/redact.hpp"

#include <array>
#include <cctype>
#include <string>

namespace orv::agent {

// Compares only lower-cased letters and digits, so "Set-Cookie" becomes "setcookie" and matches
// "cookie". "session" must match as a whole: "sessionVersion" stays readable.
bool is_secret_key(std::string_view key) {
    std::string k;
    k.reserve(key.size());
    for (unsigned char c : key)
        if (std::isalnum(c)) k.push_back(static_cast<char>(std::tolower(c)));
    static constexpr std::array<std::string_view, 8> parts = {"password", "passwd", "pwd",           "secret",
                                                              "token",    "cookie", "authorization", "curl"};
    for (auto p : parts)
        if (k.find(p) != std::string::npos) return true;
    return k == "session" || k == "sessions";
}

bool hide_secrets(boost::json::value& v) {
    bool found = false;
    if (auto* o = v.if_object()) {
        for (auto& [key, value] : *o) {
            if (is_secret_key(key)) {
                // A value hidden earlier does not count as found, so a second pass over the same
                // JSON returns false.
                if (!(value.is_string() && value.get_string() == kHidden)) {
                    value = kHidden;
                    found = true;
                }
            } else if (hide_secrets(value)) {
                found = true;
            }
        }
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a)
            if (hide_secrets(e)) found = true;
    }
    return found;
}

boost::json::object journal_copy(const boost::json::object& result_msg, bool& lossy) {
    boost::json::object copy = result_msg;
    copy.erase("sessionUpdate");
    if (auto* ex = copy.if_contains("exchanges"); ex && ex->is_array())
        for (auto& e : ex->get_array())
            if (auto* o = e.if_object()) o->erase("secrets");
    lossy = false;
    if (auto* d = copy.if_contains("data")) lossy = hide_secrets(*d);
    // The return value is dropped on purpose of the contract: only a loss in "data" makes a result
    // lossy.
    if (auto* f = copy.if_contains("failure")) hide_secrets(*f);
    return copy;
}

}  // namespace orv::agent
