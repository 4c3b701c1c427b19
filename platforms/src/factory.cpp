/*
 * Maps a platform code to its adapter, giving null for an unknown code, and extracts the
 * lowercased host of an absolute URL, giving an empty string when parsing fails.
 */
#include <boost/url/parse.hpp>

#include "orv/platforms/adapter.hpp"
#include "platforms.hpp"
#include "text.hpp"

namespace orv::platforms {

std::string host_of(const std::string& url) {
    auto u = boost::urls::parse_absolute_uri(url);
    return u ? lower(u->encoded_host()) : std::string();
}

std::unique_ptr<Adapter> make_adapter(std::string_view code, std::string base_url) {
    if (code == "pangxie") return make_pangxie(std::move(base_url));
    if (code == "panzhi") return make_panzhi(std::move(base_url));
    return nullptr;
}

}  // namespace orv::platforms
