/*
 * Implements the mutex-guarded state shared by the server object and its connections. Connections
 * record requests and push messages, ask for replies and upgrade decisions, and register
 * themselves as weak pointers. The server object sets routes, scripts, refusals and stalls, and
 * its tests block in wait_until. Every change a waiter may care about bumps version_ and notifies
 * changed_. Route handlers and held resumptions run after the lock is released, so they can call
 * back into this state.
 */
#include "state.hpp"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

namespace halcyx::fake {

namespace {

// This lowercases only ASCII letters and leaves every other byte unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names are compared case-insensitively, so "content-type" matches "Content-Type".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// The scan follows recorded order, so with duplicate headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Pairs are split on '&' and then on the first '=', with no percent-decoding. For query
// "a=1&b&c=x=y", "b" gives an empty string, "c" gives "x=y" and "d" gives nullopt.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

FakeReply FakeReply::json(std::string body, int status) {
  return FakeReply{status, {{"Content-Type", "application/json"}}, std::move(body), false};
}

FakeReply FakeReply::html(std::string body, int status) {
  return FakeReply{status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body), false};
}

FakeReply FakeReply::text(std::string body, int status) {
  return FakeReply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), false};
}

FakeReply FakeReply::redirect(std::string location, int status) {
  return FakeReply{status, {{"Location", std::move(location)}}, {}, false};
}

// Each call appends another Set-Cookie header and keeps the earlier ones.
FakeReply& FakeReply::cookie(std::string value) { return header("Set-Cookie", std::move(value)); }

FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Produces gzip-wrapped output in a single deflate call and throws std::runtime_error on failure.
std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The buffer is sized to deflateBound plus slack so one Z_FINISH call can finish the stream. If
  // it cannot, the result is not Z_STREAM_END and the function throws.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  // zlib's next_in is non-const; deflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd frees the stream, and deflateEnd runs before the throw so
  // the stream is released on both paths.
  const auto written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(written);
  return out;
}

// Compression applies to the body only, and Content-Encoding is appended after the scripted
// headers.
WireReply to_wire(FakeReply reply) {
  WireReply wire{reply.status, std::move(reply.headers), std::move(reply.body)};
  if (reply.gzip) {
    wire.body = gzip_compress(wire.body);
    wire.headers.emplace_back("Content-Encoding", "gzip");
  }
  return wire;
}

// For example, "/api/x?a=1" gives path "/api/x" and query "a=1". A target without '?' becomes the
// whole path with an empty query.
void complete_request(RecordedRequest& request) {
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
}

// These built-in replies are used only when no route is set for the method and path. The start
// page embeds the configured csrf token in a meta tag and sets a session cookie.
FakeReply ServerState::default_reply(const RecordedRequest& request) const {
  const auto& m = request.method;
  const auto& p = request.path;
  if (m == "GET" && p == "/") {
    return FakeReply::html(
               "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
               "<meta name=\"csrf\" content=\"" +
               options_.csrf_token +
               "\">\n<title>Web Trader</title>\n</head>\n<body><div id=\"root\"></div></body>\n"
               "</html>\n")
        .cookie("JSESSIONID=fake-start-session; Path=/; HttpOnly");
  }
  if (m == "POST" && p == "/api/auth/login") {
    return FakeReply::json(R"({"loginInfoTO":{"successful":true}})")
        .cookie("DXTFID=fake-login-session; Path=/; HttpOnly; SameSite=Lax");
  }
  // The account switch gets a default-constructed reply.
  if (m == "POST" && p == "/api/accounts/switch") return FakeReply{};
  if (m == "PUT" && p == "/api/users/settings") return FakeReply::json("{}");
  return FakeReply::text("Not Found", 404);
}

// The caller must hold mutex_. Bumping version_ and notifying wakes any wait_until blocked on this
// change.
void ServerState::record(RecordedRequest request) {
  requests_.push_back(std::move(request));
  ++version_;
  changed_.notify_all();
}

void ServerState::record_request(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  record(std::move(request));
}

// A login refusal is checked first and overrides any route set for the login path. The handler is
// copied under the lock and called after the lock is released, so a handler may call set_route or
// other members without deadlocking. Its exceptions become a 500 text reply.
WireReply ServerState::answer_http(const RecordedRequest& request) {
  RouteHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (refuse_logins_ && request.method == "POST" && request.path == "/api/auth/login") {
      return to_wire(FakeReply::json(R"({"loginInfoTO":{"successful":false}})"));
    }
    if (const auto it = routes_.find({request.method, request.path}); it != routes_.end()) {
      handler = it->second;
    }
  }
  try {
    return to_wire(handler ? handler(request) : default_reply(request));
  } catch (const std::exception& e) {
    return to_wire(FakeReply::text(std::string("route handler failed: ") + e.what(), 500));
  }
}

// A push refusal overrides everything and stays until refuse_push(nullopt). Otherwise queued
// scripts are used first in first out, one per upgrade, and default_script_ is copied, not moved,
// when the queue is empty.
UpgradeDecision ServerState::answer_upgrade() {
  std::lock_guard lock(mutex_);
  UpgradeDecision decision;
  if (push_refusal_) {
    decision.accept = false;
    decision.refusal = to_wire(*push_refusal_);
    return decision;
  }
  if (!scripts_.empty()) {
    decision.script = std::move(scripts_.front());
    scripts_.pop_front();
  } else {
    decision.script = default_script_;
  }
  return decision;
}

// Closed channels are never removed, so the returned index stays valid. For example, the third
// push connection gets 2 even if the first two have closed.
std::size_t ServerState::register_push(std::weak_ptr<PushChannel> channel) {
  std::lock_guard lock(mutex_);
  channels_.push_back(std::move(channel));
  ++version_;
  changed_.notify_all();
  return channels_.size() - 1;
}

// Expired entries are pruned on each registration so the list does not grow with closed
// connections.
void ServerState::register_http(std::weak_ptr<Cuttable> connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(http_, [](const auto& c) { return c.expired(); });
  http_.push_back(std::move(connection));
}

// The check and the push happen under one lock, so set_stalled(false) cannot slip in between and
// leave a resumption stranded.
bool ServerState::hold_while_stalled(std::function<void()> resume) {
  std::lock_guard lock(mutex_);
  if (!stalled_) return false;
  held_.push_back(std::move(resume));
  return true;
}

// Resumptions run outside the lock because they may re-enter this state. Setting the stall to true
// again leaves any held list untouched.
void ServerState::set_stalled(bool stalled) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
    if (!stalled) resume.swap(held_);
  }
  for (auto& r : resume) r();
}

void ServerState::refuse_logins(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_logins_ = refuse;
}

// The held functions are moved out under the lock and destroyed without being called at the end of
// scope, after the lock is released.
void ServerState::release_held() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
}

// Returning shared_ptrs keeps each connection alive while the caller cuts it. Connections already
// closed are skipped.
std::vector<std::shared_ptr<Cuttable>> ServerState::open_connections() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Cuttable>> open;
  for (const auto& c : http_) {
    if (auto locked = c.lock()) open.push_back(std::move(locked));
  }
  for (const auto& c : channels_) {
    if (auto locked = c.lock()) open.push_back(std::move(locked));
  }
  return open;
}

void ServerState::notify_changed() {
  std::lock_guard lock(mutex_);
  ++version_;
  changed_.notify_all();
}

void ServerState::record_message(ClientMessage message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
  ++version_;
  changed_.notify_all();
}

void ServerState::set_route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void ServerState::clear_route(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.erase({method, path});
}

void ServerState::add_push_script(PushScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void ServerState::set_default_push_script(PushScript script) {
  std::lock_guard lock(mutex_);
  default_script_ = std::move(script);
}

void ServerState::refuse_push(std::optional<FakeReply> reply) {
  std::lock_guard lock(mutex_);
  push_refusal_ = std::move(reply);
}

// kLatest maps to the most recently registered channel. An out-of-range index or a closed channel
// yields nullptr.
std::shared_ptr<PushChannel> ServerState::channel(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (channels_.empty()) return nullptr;
  if (index == FakeDxTradeServer::kLatest) index = channels_.size() - 1;
  if (index >= channels_.size()) return nullptr;
  return channels_[index].lock();
}

// This counts every push connection ever registered, including closed ones.
std::size_t ServerState::push_connection_count() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

std::vector<RecordedRequest> ServerState::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ClientMessage> ServerState::client_messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// version_ is read before the condition is evaluated, so a change made between the check and the
// wait shows up as a version difference instead of a missed wakeup. The condition runs without
// mutex_ held, so it may call requests() and similar members. On timeout the condition is checked
// once more.
bool ServerState::wait_until(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = version_;
    }
    if (condition()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

}  // namespace halcyx::fake
