// Dispatch of platform work to the login machines, and their work messages.
#include "agents/dispatch.hpp"

#include "agents/agents.hpp"
#include "core/internal.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"
#include "platforms/trail.hpp"
#include "platforms/work.hpp"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace orv::agents {

namespace pa = orv::platforms_area;

namespace {

struct Local {
    std::mutex mu;
    std::map<std::string, Peer> peers;  // connection id -> peer
    // Session versions each connection already received, per login.
    std::map<std::string, std::map<std::string, long long>> sent;
    std::mutex pump_mu;  // one lease round at a time in this process
};
// Never destroyed: the runner threads may still look at it while the process exits.
Local& local() {
    static Local* l = new Local;
    return *l;
}

std::string str_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
long long int_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<long long>(v->as_uint64());
    if (v->is_double()) return static_cast<long long>(v->as_double());
    return 0;
}
const json::object* obj_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v && v->is_object() ? &v->as_object() : nullptr;
}

void answer_error(const Peer& p, const json::object& msg, const std::string& code, const std::string& message) {
    json::object e{{"t", "error"}, {"code", code}, {"message", message}};
    if (auto* id = msg.if_contains("id")) e["re"] = *id;
    send_to_device(p.device_id, std::move(e));
}

bool is_active(const Peer& p) {
    auto a = active_peer(p.owner);
    return a && a->device_id == p.device_id && (a->connection_id.empty() || a->connection_id == p.connection_id);
}

// The machine as the sender of exchanges (the item fills in the rest).
pa::ExchangeOrigin sender_of(const Peer& p) {
    pa::ExchangeOrigin o;
    o.relayed = true;
    o.agent_id = p.device_id;
    o.agent_name = p.device_name;
    o.tenant_id = p.owner.tenant_id;
    return o;
}

// Who sent the exchanges of a work item.
pa::ExchangeOrigin origin_of(const Peer& p, const std::string& work_id, const std::string& op_hint) {
    pa::ExchangeOrigin o;
    o.relayed = true;
    o.agent_id = p.device_id;
    o.agent_name = p.device_name;
    o.work_id = work_id;
    o.operation = op_hint;
    o.tenant_id = p.owner.tenant_id;
    try {
        svc::app().db->read([&](svc::Tx& tx) {
            auto r = tx.query_one(
                "SELECT w.tenant_id, w.login_id, w.platform, w.op, w.context, l.title FROM "
                "platform_work w LEFT JOIN platform_logins l ON l.id = w.login_id WHERE w.id = ?",
                {work_id});
            if (!r) return;
            o.tenant_id = r->str(0);
            o.login_id = r->str(1);
            o.platform = r->str(2);
            o.operation = r->str(3);
            boost::system::error_code ec;
            auto v = json::parse(r->str(4), ec);
            if (!ec && v.is_object()) o.context = v.as_object();
            o.store_name = r->str(5);
            o.tenant_name = str_of(o.context, "tenantName");
        });
    } catch (const std::exception&) {
    }
    return o;
}

// The machine ran an item without the login's session (it dropped it from its cache).
bool missing_session(const json::object& failure) {
    auto* r = failure.if_contains("retryable");
    return str_of(failure, "kind") == "invalid-input" && r && r->is_bool() && r->as_bool() &&
           str_of(failure, "message").find("会话") != std::string::npos;
}

std::optional<pa::ClaimSpec> claim_spec(const Peer& p);
int deliver(const Peer& p, const std::vector<pa::WorkItem>& items);

// Results are stored in groups: whatever arrived while the previous group was
// being stored goes in one commit (nothing waits when results come one by one),
// together with the next work of the machines that sent them; then the results
// are acknowledged and that work is sent.
class Batcher {
public:
    struct Pending {
        Peer peer;
        pa::ResultIn in;
    };
    Batcher() {
        th_ = std::thread([this] { run(); });
    }
    ~Batcher() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (th_.joinable()) th_.join();
    }
    void push(Pending p) {
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(p));
        }
        cv_.notify_all();
    }

private:
    static constexpr std::size_t kMaxBatch = 64;
    void run() {
        for (;;) {
            std::vector<Pending> batch;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
                if (stop_ && q_.empty()) return;
                while (!q_.empty() && batch.size() < kMaxBatch) {
                    batch.push_back(std::move(q_.front()));
                    q_.pop_front();
                }
            }
            std::vector<pa::ResultIn> ins;
            std::map<std::string, Peer> senders;
            for (auto& b : batch) {
                ins.push_back(b.in);
                senders[b.peer.connection_id] = b.peer;
            }
            std::lock_guard pump(local().pump_mu);
            std::vector<Peer> peers;
            std::vector<pa::ClaimSpec> specs;
            for (auto& [c, p] : senders)
                if (auto spec = claim_spec(p); spec && is_active(p)) {
                    peers.push_back(p);
                    specs.push_back(*spec);
                }
            pa::StoredAndClaimed done;
            try {
                done = pa::store_and_claim(ins, specs);
            } catch (const std::exception& e) {
                std::cerr << "item results: " << e.what() << "\n";
                continue;  // not acknowledged: the machines send them again
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (done.outcomes[i] == pa::StoreOutcome::failed) continue;
                send_to_device(
                    batch[i].peer.device_id,
                    json::object{{"t", "item.ack"}, {"itemId", batch[i].in.work_id}, {"attempt", batch[i].in.attempt}});
            }
            for (std::size_t j = 0; j < peers.size(); ++j) try {
                    deliver(peers[j], done.claimed[j]);
                } catch (const std::exception& e) {
                    std::cerr << "dispatch: " << e.what() << "\n";
                }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Pending> q_;
    bool stop_ = false;
    std::thread th_;
};
Batcher& batcher() {
    static Batcher b;
    return b;
}

// Whether the item already ended with this attempt (its result was stored before).
bool already_ended(const std::string& id, long long attempt) {
    try {
        return svc::app().db->read([&](svc::Tx& tx) {
            auto r = tx.query_one(
                "SELECT 1 FROM platform_work WHERE id = ? AND attempt = ? AND state IN ('done', 'failed', 'cancelled')",
                {id, attempt});
            return r.has_value();
        });
    } catch (const std::exception&) {
        return false;  // unsure: record rather than lose the exchanges
    }
}

// One result (from item.result, or a resume entry reported done).
void take_result(const Peer& p, const json::object& msg, bool batched) {
    std::string id = str_of(msg, "itemId");
    long long attempt = int_of(msg, "attempt");
    if (id.empty()) return;
    // A machine sends a result again until it is acknowledged (after a silence, or in hello after a
    // reconnect): its exchanges are recorded once, when the item does not yet hold that attempt's end
    // (decided where the result is stored).
    json::array exchanges;
    if (auto* ex = msg.if_contains("exchanges"); ex && ex->is_array()) exchanges = ex->as_array();
    pa::Outcome o;
    o.outcome = str_of(msg, "outcome");
    if (o.outcome != "ok" && o.outcome != "cancelled") o.outcome = "failed";
    if (auto* d = msg.if_contains("data")) o.data = *d;
    if (auto* f = obj_of(msg, "failure")) o.failure = *f;
    if (o.outcome == "failed" && o.failure.empty())
        o.failure = json::object{{"kind", "network"}, {"message", "登录机未说明失败原因"}};
    if (auto* su = obj_of(msg, "sessionUpdate")) o.session_update = *su;
    if (o.outcome == "failed" && missing_session(o.failure)) {
        if (!exchanges.empty() && !already_ended(id, attempt)) pa::record_exchanges(exchanges, origin_of(p, id, ""));
        // The machine no longer holds the session it was sent: send it again with the next run.
        {
            std::lock_guard lk(local().mu);
            local().sent.erase(p.connection_id);
        }
        pa::requeue({id}, p.device_id, false, attempt);
        send_to_device(p.device_id, json::object{{"t", "item.ack"}, {"itemId", id}, {"attempt", attempt}});
        return;
    }
    pa::ResultIn in{.work_id = id,
                    .attempt = attempt,
                    .holder = p.device_id,
                    .outcome = std::move(o),
                    .exchanges = std::move(exchanges),
                    .sender = sender_of(p)};
    if (!batched) {
        try {
            pa::store_results({in});
        } catch (const std::exception& e) {
            std::cerr << "item result " << id << ": " << e.what() << "\n";
            return;  // not acknowledged: the machine sends it again
        }
        send_to_device(p.device_id, json::object{{"t", "item.ack"}, {"itemId", id}, {"attempt", attempt}});
        return;
    }
    batcher().push({p, std::move(in)});
}

void on_item_result(const Peer& p, const json::object& msg) { take_result(p, msg, true); }

void on_item_progress(const Peer& p, const json::object& msg) {
    std::string id = str_of(msg, "itemId");
    if (id.empty()) return;
    json::value progress = nullptr;
    if (auto* v = msg.if_contains("progress")) progress = *v;
    try {
        pa::report_progress(id, int_of(msg, "attempt"), p.device_id, progress);
    } catch (const std::exception& e) {
        std::cerr << "item progress " << id << ": " << e.what() << "\n";
    }
}

template <class F>
void login_message(const Peer& p, const json::object& msg, F&& fn) {
    std::string login_id = str_of(msg, "loginId");
    try {
        svc::app().db->write([&](svc::Tx& tx) { fn(tx, login_id); });
    } catch (const svc::ApiError& e) {
        answer_error(p, msg, e.code, e.message);
    } catch (const std::exception& e) {
        std::cerr << "login message: " << e.what() << "\n";
        answer_error(p, msg, "INTERNAL", "保存失败，请重试");
    }
}

void on_login_started(const Peer& p, const json::object& msg) {
    login_message(p, msg, [&](svc::Tx& tx, const std::string& id) { pa::start_connecting(tx, p.owner.key(), id); });
}

void on_login_cancelled(const Peer& p, const json::object& msg) {
    login_message(p, msg, [&](svc::Tx& tx, const std::string& id) { pa::cancel_connecting(tx, p.owner.key(), id); });
}

void on_login_captured(const Peer& p, const json::object& msg) {
    std::string login_id = str_of(msg, "loginId");
    if (auto* ex = msg.if_contains("exchanges"); ex && ex->is_array()) {
        pa::ExchangeOrigin o;
        o.relayed = true;
        o.agent_id = p.device_id;
        o.agent_name = p.device_name;
        o.tenant_id = p.owner.tenant_id;
        o.login_id = login_id;
        o.platform = str_of(msg, "platform");
        o.operation = "session.recognise";
        pa::record_exchanges(ex->as_array(), o);
    }
    pa::Capture c;
    if (auto* v = msg.if_contains("cookies"); v && v->is_array()) c.cookies = v->as_array();
    c.user_agent = str_of(msg, "userAgent");
    c.external_user_id = str_of(msg, "externalUserId");
    if (c.external_user_id.empty() && msg.if_contains("externalUserId") && msg.at("externalUserId").is_number())
        c.external_user_id = std::to_string(int_of(msg, "externalUserId"));
    c.identity = str_of(msg, "identity");
    c.nickname = str_of(msg, "nickname");
    c.platform = str_of(msg, "platform");
    c.device_id = p.device_id;
    c.user_id = p.user_id;
    std::string state;
    try {
        state = svc::app().db->write([&](svc::Tx& tx) { return pa::accept_capture(tx, p.owner.key(), login_id, c); });
    } catch (const svc::ApiError& e) {
        answer_error(p, msg, e.code, e.message);
        return;
    } catch (const std::exception& e) {
        std::cerr << "login capture: " << e.what() << "\n";
        answer_error(p, msg, "INTERNAL", "保存失败，请重试");
        return;
    }
    json::object saved{{"t", "login.saved"}, {"loginId", login_id}, {"state", state}};
    if (auto* id = msg.if_contains("id")) saved["re"] = *id;
    send_to_device(p.device_id, std::move(saved));
    dispatch_to(p);  // work of that login may have waited for it
}

void on_peer_connected(const Peer& p, const json::array& resume) {
    try {
        // What the machine still holds: results to take, running items to keep.
        std::set<std::string> reported;
        std::vector<std::string> keep, interrupted;
        for (auto& e : resume) {
            if (!e.is_object()) continue;
            auto& o = e.as_object();
            std::string id = str_of(o, "itemId");
            if (id.empty()) continue;
            reported.insert(id);
            std::string state = str_of(o, "state");
            if (state == "done") {
                json::object msg =
                    o.contains("result") && o.at("result").is_object() ? o.at("result").as_object() : json::object{};
                msg["itemId"] = id;
                msg["attempt"] = o.contains("attempt") ? o.at("attempt") : json::value(0);
                take_result(p, msg, false);
            } else if (state == "running") {
                keep.push_back(id);
            } else {
                interrupted.push_back(id);
            }
        }
        pa::extend_leases(keep, p.device_id);
        // Leased to this device but not reported (or interrupted): queued again for a recheck.
        for (auto& [id, attempt] : pa::leased_to(p.device_id))
            if (!reported.count(id)) interrupted.push_back(id);
        pa::requeue(interrupted, p.device_id, true);
    } catch (const std::exception& e) {
        std::cerr << "resume: " << e.what() << "\n";
    }
    {
        // Only now does the loop hand it work: nothing leased meanwhile is taken for unreported.
        std::lock_guard lk(local().mu);
        local().peers[p.connection_id] = p;
        local().sent.erase(p.connection_id);
    }
    send_targets(p.owner);
    dispatch_to(p);
}

void on_peer_closed(const Peer& p) {
    bool other = false;
    {
        std::lock_guard lk(local().mu);
        local().peers.erase(p.connection_id);
        local().sent.erase(p.connection_id);
        for (auto& [c, q] : local().peers)
            if (q.device_id == p.device_id) other = true;
    }
    if (other) return;
    try {
        // Already back on another instance: its new channel took over what it runs.
        auto active = active_peer(p.owner);
        if (active && active->device_id == p.device_id && active->connection_id != p.connection_id) return;
        pa::device_dropped(p.device_id);
        if (!active) svc::app().db->write([&](svc::Tx& tx) { pa::restore_connecting(tx, p.owner.key()); });
    } catch (const std::exception& e) {
        std::cerr << "channel closed: " << e.what() << "\n";
    }
}

// The machine is quitting or unpairing: no new items; what runs still reports.
void on_draining(const Peer& p, const json::object&) {
    std::lock_guard lk(local().mu);
    if (auto it = local().peers.find(p.connection_id); it != local().peers.end()) it->second.draining = true;
}

void register_dispatch(svc::Area&) {
    on_message("drain", on_draining);
    on_message("bye", on_draining);
    on_message("item.result", on_item_result);
    on_message("item.progress", on_item_progress);
    on_message("login.started", on_login_started);
    on_message("login.cancelled", on_login_cancelled);
    on_message("login.captured", on_login_captured);
    on_connected(on_peer_connected);
    on_closed(on_peer_closed);
    pa::on_logins_changed([](const std::string& owner) { send_targets(Owner::from_key(owner)); });
}

}  // namespace

namespace {

// The lease round of a machine, when it may get work at all.
std::optional<pa::ClaimSpec> claim_spec(const Peer& p) {
    if (!svc::app().db) return std::nullopt;
    if (!p.owner.platform() && !pa::agent_mode()) return std::nullopt;  // the service runs tenants' work itself
    {
        std::lock_guard lk(local().mu);
        auto it = local().peers.find(p.connection_id);
        if (p.draining || (it != local().peers.end() && it->second.draining)) return std::nullopt;
    }
    return pa::ClaimSpec{.owner = p.owner.key(),
                         .holder = p.device_id,
                         .connection = p.connection_id,
                         .capacity = std::max(1, p.capacity)};
}

// Sends leased items (with the login's session when this connection does not
// hold that version yet); what cannot be sent goes back to the queue.
int deliver(const Peer& p, const std::vector<pa::WorkItem>& items) {
    std::vector<std::string> undelivered;
    for (auto& item : items) {
        json::object login;
        if (!item.login_id.empty()) {
            login["id"] = item.login_id;
            login["sessionVersion"] = item.session_version;
            bool need = false;
            {
                std::lock_guard lk(local().mu);
                auto& sent = local().sent[p.connection_id];
                auto it = sent.find(item.login_id);
                need = item.session && (it == sent.end() || it->second != item.session_version);
                if (need) sent[item.login_id] = item.session_version;
            }
            if (need) login["session"] = *item.session;
        }
        json::object run{{"t", "item.run"},
                         {"itemId", item.id},
                         {"attempt", item.attempt},
                         {"op", item.op},
                         {"platform", item.platform},
                         {"login", login.empty() ? json::value(nullptr) : json::value(std::move(login))},
                         {"params", item.params},
                         {"context", item.context},
                         {"deadlineMs", item.deadline_ms},
                         {"recheck", item.recheck}};
        if (!send_to_device(p.device_id, std::move(run))) {
            undelivered.push_back(item.id);
            std::lock_guard lk(local().mu);
            local().sent.erase(p.connection_id);
        }
    }
    if (!undelivered.empty()) pa::requeue(undelivered, p.device_id, false);
    return static_cast<int>(items.size() - undelivered.size());
}

}  // namespace

int dispatch_to(const Peer& p) {
    auto spec = claim_spec(p);
    // The look for room and due work needs no lock: the lease round checks again.
    if (!spec || !pa::worth_claiming(*spec)) return 0;
    std::lock_guard pump(local().pump_mu);
    if (!is_active(p)) return 0;
    return deliver(p, pa::claim_work(*spec, false));
}

void pump_local() {
    std::vector<Peer> peers;
    {
        std::lock_guard lk(local().mu);
        for (auto& [c, p] : local().peers) peers.push_back(p);
    }
    for (auto& p : peers) try {
            dispatch_to(p);
        } catch (const std::exception& e) {
            std::cerr << "dispatch: " << e.what() << "\n";
        }
}

void send_targets(const Owner& owner) {
    if (!svc::app().db) return;
    json::array items;
    try {
        svc::app().db->read([&](svc::Tx& tx) {
            for (auto& l : pa::list_logins(tx, owner.key())) items.push_back(l.target());
        });
    } catch (const std::exception& e) {
        std::cerr << "targets: " << e.what() << "\n";
        return;
    }
    send_to_owner(owner, json::object{{"t", "targets"}, {"items", std::move(items)}});
}

}  // namespace orv::agents

ORV_AGENTS_PART(dispatch, orv::agents::register_dispatch);
