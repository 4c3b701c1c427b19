// The platform adapters (internal factory functions).
#pragma once

#include <memory>
#include <string>

#include "orv/platforms/adapter.hpp"

namespace orv::platforms {
std::unique_ptr<Adapter> make_pangxie(std::string base_url);
std::unique_ptr<Adapter> make_panzhi(std::string base_url);
std::string host_of(const std::string& url);
}  // namespace orv::platforms
