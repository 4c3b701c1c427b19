#include "orv/platforms/adapter.hpp"

namespace orv::platforms {

namespace {
// Placeholder until the platform adapters land: answers its info and refuses every operation.
class Pending : public Adapter {
public:
  Pending(std::string code, std::string base) : code_(std::move(code)), base_(std::move(base)) {}
  Info info() const override {
    Info i;
    i.code = code_;
    i.name = platform_name(code_);
    return i;
  }
  Result run(std::string_view, const boost::json::object&, CallContext&) override {
    Result r;
    if (base_.empty()) r.failure = Failure{"unconfigured", "交易平台地址未配置"};
    else r.failure = Failure{"unsupported", "该平台暂不支持此操作"};
    return r;
  }
private:
  std::string code_, base_;
};
}  // namespace

std::unique_ptr<Adapter> make_adapter(std::string_view code, std::string base_url) {
  if (platform_name(code).empty()) return nullptr;
  return std::make_unique<Pending>(std::string(code), std::move(base_url));
}

}  // namespace orv::platforms
