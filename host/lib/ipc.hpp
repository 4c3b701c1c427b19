#pragma once
// The command bridge: reading command requests, checking and dispatching them,
// and the host-to-page channels.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/acl.hpp"
#include "lib/plugin.hpp"

namespace orv::host {

inline constexpr std::string_view kInvokeKeyHeader = "Host-Invoke-Key";
inline constexpr std::string_view kCallbackHeader = "Host-Callback";
inline constexpr std::string_view kErrorHeader = "Host-Error";
inline constexpr std::string_view kResponseHeader = "Host-Response";
inline constexpr std::string_view kChannelIdHeader = "Host-Channel-Id";
inline constexpr std::string_view kChannelFetchCommand = "plugin:__HOST_CHANNEL__|fetch";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string url;
    HeaderList headers;
    std::string body;
};

struct HttpAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    HeaderList headers;
};

struct CommandRequest {
    std::string cmd;
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
    std::string invoke_key;
    std::string origin;
    Body payload;
    std::map<std::string, std::string> headers;  // lower-case names
};

// Reads a POST of the ipc scheme. On failure, the text of the first failure.
std::variant<CommandRequest, std::string> read_command_request(const HttpRequest& request);

// Answer of the ipc scheme for requests that are not read as commands:
// OPTIONS (200) and any method but POST (405). nullopt for a POST.
std::optional<HttpAnswer> ipc_answer_for_method(std::string_view method);

// The HTTP form of a command's answer ("Host-Response" ok/error).
HttpAnswer ipc_command_answer(bool ok, const Body& body);

// Adds the headers that every ipc answer carries.
void add_ipc_cors_headers(HttpAnswer& answer);

// Delivers channel messages to one page by running scripts in it. Messages
// too large to go inline are stored until the page fetches them.
class ChannelHub : public Channel::Target, public std::enable_shared_from_this<ChannelHub> {
public:
    static constexpr std::size_t kInlineJsonLimit = 8192;
    static constexpr std::size_t kInlineBytesLimit = 1024;
    using Eval = std::function<void(std::string script)>;  // called with the hub's lock held, in order

    explicit ChannelHub(Eval eval) : eval_(std::move(eval)) {}
    void deliver(std::uint32_t channel_id, std::uint32_t index, std::optional<Body> message) override;
    // The channel named by an argument "__CHANNEL__:<id>".
    std::optional<Channel> channel_from_arg(const boost::json::value& arg);
    // A stored message, removed when taken.
    std::optional<Body> take(std::uint64_t stored_id);
    std::size_t stored_count() const;

private:
    mutable std::mutex mutex_;
    Eval eval_;
    std::uint64_t next_stored_ = 1;
    std::map<std::uint64_t, Body> stored_;
};

// Where a request came from.
struct Caller {
    std::string window_label;              // "main"
    std::shared_ptr<ChannelHub> channels;  // that page's channels
};

class Dispatcher {
public:
    Dispatcher(std::string invoke_key, std::shared_ptr<const Acl> acl, std::string local_origin)
        : key_(std::move(invoke_key)), acl_(std::move(acl)), local_origin_(std::move(local_origin)) {}

    // Registers a plugin; one of the same name is replaced in its place.
    void register_plugin(std::unique_ptr<Plugin> plugin);
    Plugin* find_plugin(std::string_view name) const;
    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

    // Checks and runs one request. Returns false when the request is dropped
    // (wrong invoke key): nothing is answered. Otherwise `responder` is, or
    // will be, answered.
    bool dispatch(const CommandRequest& request, const Caller& caller, Responder responder);

    const std::string& invoke_key() const { return key_; }
    const std::string& local_origin() const { return local_origin_; }

private:
    std::string key_;
    std::shared_ptr<const Acl> acl_;
    std::string local_origin_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
};

// "Command <cmd> not allowed by ACL" / "Command <cmd> not found"
std::string not_allowed_text(std::string_view cmd);
std::string not_found_text(std::string_view cmd);

}  // namespace orv::host
