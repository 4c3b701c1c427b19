/*
 * Stores the pairing as one JSON object and reads it back. Saving writes a temporary file and
 * renames it over device.json, so a reader finds either the old or the new content. Loading treats
 * a missing, malformed or incomplete file alike, as no pairing.
 */
#include "core/device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace orv::agent {

namespace json = boost::json;

namespace {
// A missing key and a value of another type both give an empty string, so callers need only one
// test.
std::string str(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
}  // namespace

std::string Device::owner_title() const {
    if (str(owner, "kind") == "platform") return "平台登录机";
    return str(owner, "tenantName");
}

std::optional<Device> load_device(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "device.json");
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    boost::system::error_code ec;
    auto v = json::parse(s.str(), ec);
    if (ec || !v.is_object()) return std::nullopt;
    auto& o = v.as_object();
    Device d{str(o, "service"), str(o, "deviceId"), str(o, "token"), {}, str(o, "userName"), str(o, "deviceName")};
    if (auto* owner = o.if_contains("owner"); owner && owner->is_object()) d.owner = owner->as_object();
    // Service, id and token are required; owner and the two names may be absent.
    if (d.service.empty() || d.device_id.empty() || d.token.empty()) return std::nullopt;
    return d;
}

std::string save_device(const std::filesystem::path& data_dir, const Device& d) {
    // A failure here is not reported by itself; opening the temporary file then fails and gives
    // the message.
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    json::object o{{"service", d.service}, {"deviceId", d.device_id}, {"token", d.token},
                   {"owner", d.owner},     {"userName", d.user_name}, {"deviceName", d.device_name}};
    const std::string text = json::serialize(o);
    const auto path = data_dir / "device.json";
    const auto tmp = data_dir / "device.json.tmp";
    // Created 0600 from the start: the token never sits in a readable file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "无法写入 " + path.string();
    ::fchmod(fd, 0600);
    // A short write counts as failure. The data is flushed before the rename, so the new name does
    // not point at content still unwritten.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return "无法写入 " + path.string();
    }
    return "";
}

void remove_device(const std::filesystem::path& data_dir) {
    // The error is dropped, so removing an absent file is harmless.
    std::error_code ec;
    std::filesystem::remove(data_dir / "device.json", ec);
}

}  // namespace orv::agent
