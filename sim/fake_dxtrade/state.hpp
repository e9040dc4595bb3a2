// Private to the fake server: the state shared by the server object and its connections
// (routes, scripts, records), guarded by one mutex. No Asio here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_dxtrade.hpp"

namespace halcyx::fake {

// Any open connection, so the server can cut them all.
class Cuttable {
 public:
  Cuttable() = default;
  Cuttable(const Cuttable&) = delete;
  Cuttable& operator=(const Cuttable&) = delete;
  virtual ~Cuttable() = default;
  // Closes the TCP connection at once; call on the server thread only.
  virtual void cut() = 0;
};

// A live push connection as the server object sees it; every call but cut posts to the server
// thread.
class PushChannel : public Cuttable {
 public:
  virtual void send_text(std::string frame) = 0;
  virtual void send_close() = 0;
  virtual void drop() = 0;
  virtual void send_ping(std::string payload) = 0;
  [[nodiscard]] virtual bool is_open() const = 0;
};

// A reply ready for the wire: gzip applied, headers final apart from Content-Length.
struct WireReply {
  int status = 200;
  HeaderList headers;
  std::string body;
};

struct UpgradeDecision {
  bool accept = true;
  WireReply refusal;  // when not accepted
  PushScript script;  // when accepted
};

class ServerState {
 public:
  explicit ServerState(FakeDxTradeOptions options) : options_(std::move(options)) {}

  const FakeDxTradeOptions& options() const { return options_; }

  // Called by connections on the server thread.
  void record_request(RecordedRequest request);
  // The reply to a request recorded before.
  WireReply answer_http(const RecordedRequest& request);
  // What to do with a push upgrade recorded before.
  UpgradeDecision answer_upgrade();
  std::size_t register_push(std::weak_ptr<PushChannel> channel);
  void register_http(std::weak_ptr<Cuttable> connection);
  // While stalled, keeps `resume` (which must post to the server thread) until the stall ends
  // and returns true; otherwise returns false and drops it.
  bool hold_while_stalled(std::function<void()> resume);
  void record_message(ClientMessage message);
  std::size_t next_connection_id() { return next_connection_id_++; }

  // Called by the server object.
  void set_route(std::string method, std::string path, RouteHandler handler);
  void clear_route(const std::string& method, const std::string& path);
  void add_push_script(PushScript script);
  void set_default_push_script(PushScript script);
  void refuse_push(std::optional<FakeReply> reply);
  void set_stalled(bool stalled);
  void refuse_logins(bool refuse);
  // Drops what a stall holds without running it (the server is stopping).
  void release_held();
  // Every connection that is still open, HTTP and push.
  std::vector<std::shared_ptr<Cuttable>> open_connections() const;
  // Wakes wait_until (for changes that are not records, such as the listener reopening).
  void notify_changed();
  std::shared_ptr<PushChannel> channel(std::size_t index) const;
  std::size_t push_connection_count() const;
  std::vector<RecordedRequest> requests() const;
  std::vector<ClientMessage> client_messages() const;
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

 private:
  void record(RecordedRequest request);  // under mutex_
  FakeReply default_reply(const RecordedRequest& request) const;

  const FakeDxTradeOptions options_;
  std::atomic<std::size_t> next_connection_id_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;  // bumped on every change waiters may care about
  std::map<std::pair<std::string, std::string>, RouteHandler> routes_;
  std::deque<PushScript> scripts_;
  PushScript default_script_;
  std::optional<FakeReply> push_refusal_;
  std::vector<std::weak_ptr<PushChannel>> channels_;
  std::vector<std::weak_ptr<Cuttable>> http_;
  bool stalled_ = false;
  std::vector<std::function<void()>> held_;  // resumptions kept while stalled
  bool refuse_logins_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<ClientMessage> messages_;
};

// Turns a scripted reply into the bytes to send (gzip applied).
WireReply to_wire(FakeReply reply);

// Fills path, query and the upgrade flag from target and headers.
void complete_request(RecordedRequest& request);

}  // namespace halcyx::fake
