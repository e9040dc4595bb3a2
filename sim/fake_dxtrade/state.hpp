// Private to the fake server: the state shared by the server object and its connections
// (routes, scripts, records), guarded by one mutex. No Asio here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_dxtrade.hpp"

namespace halcyx::fake {

// A live push connection as the server object sees it; every call posts to the server thread.
class PushChannel {
 public:
  PushChannel() = default;
  PushChannel(const PushChannel&) = delete;
  PushChannel& operator=(const PushChannel&) = delete;
  virtual ~PushChannel() = default;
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
  WireReply handle_http(RecordedRequest request);
  UpgradeDecision handle_upgrade(RecordedRequest request);
  std::size_t register_push(std::weak_ptr<PushChannel> channel);
  void record_message(ClientMessage message);
  std::size_t next_connection_id() { return next_connection_id_++; }

  // Called by the server object.
  void set_route(std::string method, std::string path, RouteHandler handler);
  void clear_route(const std::string& method, const std::string& path);
  void add_push_script(PushScript script);
  void set_default_push_script(PushScript script);
  void refuse_push(std::optional<FakeReply> reply);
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
  std::vector<RecordedRequest> requests_;
  std::vector<ClientMessage> messages_;
};

// Turns a scripted reply into the bytes to send (gzip applied).
WireReply to_wire(FakeReply reply);

// Fills path, query and the upgrade flag from target and headers.
void complete_request(RecordedRequest& request);

}  // namespace halcyx::fake
