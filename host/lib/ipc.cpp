/*
 * Carries commands from a page request to a plugin and results back to the page.
 * read_command_request turns the HTTP request into a CommandRequest or an error text,
 * Dispatcher::dispatch checks key and permission and calls the plugin, and ipc_command_answer
 * wraps an outcome as an HTTP answer. ChannelHub works beside this path: it pushes messages into
 * the page as scripts and stores large ones until the page fetches them with a command that comes
 * back through dispatch.
 */
#include "lib/ipc.hpp"

#include <boost/url/parse.hpp>

#include <cctype>
#include <charconv>

#include "lib/assets.hpp"

namespace orv::host {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// HTTP header names ignore case, so both sides are compared in lower case. The first match wins,
// and the returned pointer is valid only as long as the list is unchanged.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == wanted) return &v;
    return nullptr;
}

// Header values must be visible ASCII (tabs allowed).
bool is_text_value(std::string_view v) {
    for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

// Carries an error text out of the nested readers to read_command_request, which catches it and
// returns the text. It is not a std::exception, so a handler for those does not catch it.
struct Failure {
    std::string text;
};

std::string required_text(const HeaderList& headers, std::string_view name) {
    const std::string* v = find_header(headers, name);
    if (!v) throw Failure{"missing " + std::string(name) + " header"};
    if (!is_text_value(*v)) throw Failure{std::string(name) + " header value must be a string"};
    return *v;
}

std::uint32_t required_id(const HeaderList& headers, std::string_view name) {
    std::string text = required_text(headers, name);
    std::uint32_t id = 0;
    // The whole text must be one number that fits 32 bits. 42x stops before the x, -1 is not read
    // for an unsigned type and 4294967296 is out of range, so all three are refused.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        throw Failure{std::string(name) + " header value must be a numeric string"};
    return id;
}

// The address's path, or nullopt when the address cannot be read.
std::optional<std::string> command_from_url(std::string_view url) {
    // parse_uri needs a scheme, so a bare path gives nullopt. The path /plugin%3Aevent%7Clisten
    // ends up as plugin:event|listen.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    std::string_view path = parsed->encoded_path();
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string decoded = percent_decode_lossy(path);
    // Decoding replaces invalid bytes with U+FFFD, so finding that character means bad input
    // unless the path spelled it out itself. %FF is refused this way.
    if (decoded.find("\xEF\xBF\xBD") != std::string::npos && path.find("%EF%BF%BD") == std::string_view::npos)
        return std::nullopt;  // not valid UTF-8 once decoded
    return decoded;
}

}  // namespace

std::string not_allowed_text(std::string_view cmd) { return "Command " + std::string(cmd) + " not allowed by ACL"; }
std::string not_found_text(std::string_view cmd) { return "Command " + std::string(cmd) + " not found"; }

std::variant<CommandRequest, std::string> read_command_request(const HttpRequest& request) {
    try {
        CommandRequest out;
        auto cmd = command_from_url(request.url);
        if (!cmd) throw Failure{"invalid IPC request URL"};
        out.cmd = std::move(*cmd);
        out.invoke_key = required_text(request.headers, kInvokeKeyHeader);
        out.origin = required_text(request.headers, "Origin");
        // An opaque origin is sent as the word null, which has no scheme and therefore fails here.
        if (!boost::urls::parse_absolute_uri(out.origin)) throw Failure{"Origin header is not a valid URL"};
        out.callback = required_id(request.headers, kCallbackHeader);
        out.error = required_id(request.headers, kErrorHeader);

        const std::string* type = find_header(request.headers, "Content-Type");
        // Case, parameters and outer blanks do not matter: "Application/JSON; charset=utf-8"
        // becomes application/json. A missing header leaves an empty string, which ends as an
        // unknown content type.
        std::string media = type ? lower(type->substr(0, type->find(';'))) : std::string();
        while (!media.empty() && std::isspace(static_cast<unsigned char>(media.back()))) media.pop_back();
        while (!media.empty() && std::isspace(static_cast<unsigned char>(media.front()))) media.erase(0, 1);
        if (media == "application/json") {
            boost::system::error_code ec;
            auto value = boost::json::parse(request.body, ec);
            if (ec) throw Failure{ec.message()};
            out.payload = Body(std::move(value));
        } else if (media == "application/octet-stream") {
            out.payload = Body::bytes(request.body);
        } else {
            throw Failure{"unknown content type"};
        }
        // Names are stored in lower case because dispatch looks up its channel header in that
        // form. When a name repeats, the last value stays here, while find_header takes the first.
        for (const auto& [k, v] : request.headers) out.headers[lower(k)] = v;
        return out;
    } catch (const Failure& f) {
        return f.text;
    }
}

// For a cross-origin request the browser withholds the answer from the page without the first
// header, and hides kResponseHeader without the second. Error answers need both as well.
void add_ipc_cors_headers(HttpAnswer& answer) {
    answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
    answer.headers.emplace_back("Access-Control-Expose-Headers", std::string(kResponseHeader));
}

std::optional<HttpAnswer> ipc_answer_for_method(std::string_view method) {
    // nullopt tells the caller to go on and read the command; other methods get their complete
    // answer here.
    if (method == "POST") return std::nullopt;
    HttpAnswer answer;
    if (method == "OPTIONS") {
        answer.status = 200;
        answer.content_type = "text/plain";
        // Custom request headers make the browser send an OPTIONS preflight first, and it sends
        // the POST only when the answer allows them.
        answer.headers.emplace_back("Access-Control-Allow-Headers", "*");
    } else {
        answer.status = 405;
        answer.content_type = "text/plain";
        answer.body = "only POST and OPTIONS are allowed";
    }
    add_ipc_cors_headers(answer);
    return answer;
}

HttpAnswer ipc_command_answer(bool ok, const Body& body) {
    HttpAnswer answer;
    // A failed command also has status 200; only kResponseHeader tells "ok" from "error".
    answer.status = 200;
    if (body.is_bytes()) {
        answer.content_type = "application/octet-stream";
        answer.body = body.raw();
    } else {
        answer.content_type = "application/json";
        answer.body = boost::json::serialize(body.json());
    }
    answer.headers.emplace_back(std::string(kResponseHeader), ok ? "ok" : "error");
    add_ipc_cors_headers(answer);
    return answer;
}

// ---- channels ----------------------------------------------------------------

void ChannelHub::deliver(std::uint32_t channel_id, std::uint32_t index, std::optional<Body> message) {
    const std::string head = "window.__HOST_INTERNALS__.runCallback(" + std::to_string(channel_id) + ", ";
    // The lock is held through eval_, so concurrent deliveries hand over their scripts one at a
    // time, and a large message is stored before the script that fetches it runs.
    std::lock_guard lock(mutex_);
    std::string script;
    if (!message) {
        script = head + "{end: true, index: " + std::to_string(index) + "})";
    } else if (message->is_bytes() && message->raw().size() < kInlineBytesLimit) {
        std::string bytes;
        // Reading each byte as unsigned makes 0xFF print as 255 and not as -1; the bytes 1 and 255
        // give the list 1,255.
        for (unsigned char c : message->raw()) {
            if (!bytes.empty()) bytes += ',';
            bytes += std::to_string(c);
        }
        script = head + "{message: new Uint8Array([" + bytes + "]).buffer, index: " + std::to_string(index) + "})";
    } else {
        std::string json = message->is_bytes() ? std::string() : boost::json::serialize(message->json());
        if (!message->is_bytes() && json.size() < kInlineJsonLimit) {
            script = head + "{message: " + json + ", index: " + std::to_string(index) + "})";
        } else {
            // A message that reaches its limit is kept under a new number, and the script carries
            // only that number. The fetch is asynchronous, so a later small message can arrive
            // first; the index in the final callback still tells the order.
            const std::uint64_t stored = next_stored_++;
            stored_.emplace(stored, std::move(*message));
            script = "window.__HOST_INTERNALS__.invoke('" + std::string(kChannelFetchCommand) +
                     "', null, {headers: {'" + std::string(kChannelIdHeader) + "': '" + std::to_string(stored) +
                     "'}}).then(function (message) { " + head + "{message: message, index: " + std::to_string(index) +
                     "}) })";
        }
    }
    if (eval_) eval_(std::move(script));
}

std::optional<Channel> ChannelHub::channel_from_arg(const boost::json::value& arg) {
    static constexpr std::string_view kPrefix = "__CHANNEL__:";
    if (!arg.is_string()) return std::nullopt;
    std::string_view text = arg.get_string();
    // substr stops at the end of the text, so a shorter string just fails the comparison.
    // "__CHANNEL__:7" gives channel 7, while a missing number or trailing characters give nullopt.
    if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    std::uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    // shared_from_this requires the hub to be owned by a std::shared_ptr and throws
    // std::bad_weak_ptr otherwise.
    return Channel(shared_from_this(), id);
}

std::optional<Body> ChannelHub::take(std::uint64_t stored_id) {
    std::lock_guard lock(mutex_);
    auto it = stored_.find(stored_id);
    if (it == stored_.end()) return std::nullopt;
    // Taking a message removes it, so a stored number works once and a second fetch finds nothing.
    // The move must come before erase, which destroys the stored body.
    Body body = std::move(it->second);
    stored_.erase(it);
    return body;
}

std::size_t ChannelHub::stored_count() const {
    std::lock_guard lock(mutex_);
    return stored_.size();
}

// ---- dispatch ----------------------------------------------------------------

void Dispatcher::register_plugin(std::unique_ptr<Plugin> plugin) {
    for (auto& existing : plugins_)
        if (existing->name() == plugin->name()) {
            // A plugin of the same name is replaced in place and destroyed, so pointers that
            // find_plugin returned for it become invalid.
            existing = std::move(plugin);
            return;
        }
    plugins_.push_back(std::move(plugin));
}

Plugin* Dispatcher::find_plugin(std::string_view name) const {
    for (const auto& p : plugins_)
        if (p->name() == name) return p.get();
    return nullptr;
}

bool Dispatcher::dispatch(const CommandRequest& request, const Caller& caller, Responder responder) {
    // false means the key did not match and the responder was not used, so the caller must answer.
    // The later paths all return true.
    if (request.invoke_key != key_) return false;
    const OriginKind origin = request.origin == local_origin_ ? OriginKind::Local : OriginKind::Remote;
    const std::string& cmd = request.cmd;

    static constexpr std::string_view kPrefix = "plugin:";
    if (cmd.rfind(kPrefix, 0) != 0) {
        responder.reject(not_found_text(cmd));  // the application has no commands of its own
        return true;
    }

    // Handled before the ACL and the plugin lookup: the only permission test for fetching stored
    // data is that the origin is local.
    if (cmd == kChannelFetchCommand) {
        if (origin != OriginKind::Local) {
            responder.reject(not_allowed_text(cmd));
            return true;
        }
        auto header = request.headers.find("host-channel-id");
        if (header == request.headers.end()) {
            responder.reject("missing channel id header");
            return true;
        }
        std::uint64_t id = 0;
        const std::string& text = header->second;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        std::optional<Body> data;
        // The number must fill the whole header. A malformed number, a caller without channels and
        // a message already taken all lead to the same "data not found".
        if (ec == std::errc() && ptr == text.data() + text.size() && caller.channels) data = caller.channels->take(id);
        if (!data)
            responder.reject("data not found");
        else
            responder.resolve(std::move(*data));
        return true;
    }

    // plugin:event|listen splits into "event" and "listen". Without a bar the whole rest is the
    // plugin name and the command is empty.
    std::string_view rest = std::string_view(cmd).substr(kPrefix.size());
    auto bar = rest.find('|');
    std::string plugin_name(rest.substr(0, bar));
    std::string command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));

    // Permission is checked before the plugin is looked up, so a forbidden command gets the same
    // answer whether or not its plugin exists. Without an ACL each command that gets this far is
    // refused.
    auto scope = acl_ ? acl_->check(cmd, caller.window_label, origin) : std::nullopt;
    if (!scope) {
        responder.reject(not_allowed_text(cmd));
        return true;
    }
    Plugin* plugin = find_plugin(plugin_name);
    if (!plugin) {
        responder.reject(not_found_text(cmd));
        return true;
    }
    auto hub = caller.channels;
    // The responder is not moved into the call because the failure paths below still need it. The
    // resolver captures its own hub value and so does not refer back to caller.
    Invoke call(cmd, command, caller.window_label, request.payload, request.headers, std::move(*scope), responder,
                [hub](const boost::json::value& v) -> std::optional<Channel> {
                    return hub ? hub->channel_from_arg(v) : std::nullopt;
                });
    bool known = false;
    try {
        // Plugins throw on bad arguments; the catch below makes the exception text the rejection
        // the page sees, so one bad call does not unwind into the caller.
        known = plugin->invoke(call);
    } catch (const std::exception& e) {
        responder.reject(e.what());
        return true;
    }
    if (!known) responder.reject(not_found_text(cmd));
    return true;
}

}  // namespace orv::host
