#pragma once
// What pairing leaves on this computer: {service address, device id, token,
// owner} in device.json (mode 0600) in the data folder, and nowhere else.
#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace orv::agent {

struct Device {
    std::string service;  // the service's origin
    std::string device_id;
    std::string token;
    boost::json::object owner;  // {kind "tenant" | "platform", tenantId, tenantName}
    std::string user_name;
    std::string device_name;

    // "{tenantName}" or "平台登录机".
    std::string owner_title() const;
};

std::optional<Device> load_device(const std::filesystem::path& data_dir);
// Empty string on success, else the reason.
std::string save_device(const std::filesystem::path& data_dir, const Device& device);
void remove_device(const std::filesystem::path& data_dir);

}  // namespace orv::agent
