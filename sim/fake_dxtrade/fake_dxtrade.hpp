// A fake DXtrade web-trading server for tests and the demo simulator: HTTP(S) routes scripted
// per method and path (with defaults for the start page, login, account switch and user
// settings), the push channel at /client/connector fed from scripts of frames, a record of
// everything the clients sent, and faults (dropped, refused and stalled connections, refused
// logins). Runs on its own thread; every member is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyx::fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // the target before "?"
  std::string query;   // the target after "?" (raw, not decoded); empty when none
  HeaderList headers;  // as received: in order, names spelled as the client sent them
  std::string body;
  bool upgrade = false;        // a WebSocket upgrade request
  std::size_t connection = 0;  // TCP connection it came on (numbered from 0 as accepted)

  // Returns the first header called `name` (case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Returns the raw value of the first query parameter called `name`.
  [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  HeaderList headers;  // sent in this order (duplicates allowed); Content-Length is added
  std::string body;
  bool gzip = false;  // send the body gzip-compressed with Content-Encoding: gzip

  [[nodiscard]] static FakeReply json(std::string body, int status = 200);
  [[nodiscard]] static FakeReply html(std::string body, int status = 200);
  [[nodiscard]] static FakeReply text(std::string body, int status = 200);
  [[nodiscard]] static FakeReply redirect(std::string location, int status = 302);
  // Adds one Set-Cookie header with `value` as written ("A=1; Path=/; HttpOnly").
  FakeReply& cookie(std::string value);
  FakeReply& header(std::string name, std::string value);
};

// Answers one request; runs on the server's thread, so it must not block for long.
using RouteHandler = std::function<FakeReply(const RecordedRequest&)>;

// What the server does on one push connection after accepting the upgrade.
struct PushScript {
  std::vector<std::string> frames;  // text frames sent at once, in order
  bool close_after = false;         // then a close frame (code 1000)
  bool drop_after = false;          // then the TCP connection is cut without a close frame
};

struct ClientMessage {
  enum class Kind { Text, Binary, Close, Pong };
  std::size_t connection = 0;  // push connection index (0 for the first upgrade, and so on)
  Kind kind = Kind::Text;
  // The message; for Close the close reason (empty without status code); for Pong its payload.
  std::string data;
  bool close_has_code = false;  // Close only: whether the frame carried a status code
};

struct FakeDxTradeOptions {
  bool tls = false;  // https and wss with a certificate signed by a test CA made at start
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;                      // 0: an ephemeral port
  std::string csrf_token = "fake-csrf-token";  // put in the start page's meta tag
  // TLS only: the names the certificate is valid for (IP addresses or DNS names).
  std::vector<std::string> certificate_names = {"127.0.0.1", "localhost"};
  std::string push_path = "/client/connector";
};

class FakeDxTradeServer {
 public:
  static constexpr std::size_t kLatest = std::numeric_limits<std::size_t>::max();

  // Starts listening and serving on a thread of its own. Errors: the reason as text (bind
  // failure, certificate generation).
  [[nodiscard]] static std::expected<std::unique_ptr<FakeDxTradeServer>, std::string> start(
      FakeDxTradeOptions options = {});
  // Stops serving and cuts every connection.
  ~FakeDxTradeServer();
  FakeDxTradeServer(const FakeDxTradeServer&) = delete;
  FakeDxTradeServer& operator=(const FakeDxTradeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (the bind address as host).
  [[nodiscard]] std::string base_url() const;
  // Path of a PEM file with the test CA (TLS only; empty otherwise). Removed with the server.
  [[nodiscard]] const std::string& ca_file() const;
  [[nodiscard]] const FakeDxTradeOptions& options() const;

  // Routes: a handler for method + path (path without query) replaces the default there.
  // Defaults: GET / (start page with the CSRF meta tag and a cookie), POST /api/auth/login
  // (successful login with a cookie), POST /api/accounts/switch (200, empty body),
  // PUT /api/users/settings (200, "{}"); anything else 404.
  void set_route(std::string method, std::string path, RouteHandler handler);
  void set_reply(std::string method, std::string path, FakeReply reply);
  void clear_route(const std::string& method, const std::string& path);

  // Push channel. Each accepted upgrade takes the next queued script; without one, the
  // default script (no frames, stays open until the client goes).
  void add_push_script(PushScript script);
  void set_default_push_script(PushScript script);
  // Answers upgrades with `reply` instead of accepting them (nullopt: accept again).
  void refuse_push(std::optional<FakeReply> reply);
  // Send a text frame / a close frame (code 1000) / cut the TCP connection on push connection
  // `connection` (kLatest: the newest one). Return false when it is not open.
  bool push(std::string frame, std::size_t connection = kLatest);
  bool close_push(std::size_t connection = kLatest);
  bool drop_push(std::size_t connection = kLatest);
  // Sends a ping with `payload`; the client's pong is recorded as a Pong message.
  bool ping_push(std::string payload, std::size_t connection = kLatest);
  // Number of upgrades accepted so far.
  [[nodiscard]] std::size_t push_connection_count() const;

  // Faults, as a server that restarts or hangs shows them. Each takes effect before it returns
  // (route handlers may call them too).
  // Cuts every connection now, HTTP and push alike, without a close frame.
  void drop_connections();
  // Cuts every connection once `delay` has passed; a later call replaces the pending one.
  void drop_connections_after(std::chrono::milliseconds delay);
  // Closes the listening socket for `duration` (clients see "connection refused"), then listens
  // on the same port again; zero listens again at once. Open connections stay.
  void refuse_connections_for(std::chrono::milliseconds duration);
  // Stalled, the server accepts and reads but answers nothing: requests (upgrades included) are
  // recorded when they arrive and answered when the stall ends; push frames wait until then.
  void set_stalled(bool stalled);
  // Refusing logins, POST /api/auth/login answers {"loginInfoTO":{"successful":false}} (status
  // 200), whatever route is set for it.
  void refuse_logins(bool refuse);
  // Whether the listening socket is open (wait_until can wait for it).
  [[nodiscard]] bool accepting() const;

  // Records, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const;
  [[nodiscard]] std::vector<ClientMessage> client_messages() const;

  // Waits until `condition` holds, re-checking it whenever something is recorded; returns
  // false on time-out. `condition` may call this server's accessors.
  [[nodiscard]] bool wait_until(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  [[nodiscard]] bool wait_for_requests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  [[nodiscard]] bool wait_for_client_messages(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  [[nodiscard]] bool wait_for_push_connections(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  explicit FakeDxTradeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compresses `data` into the gzip format (used for gzip replies; handy for tests too).
[[nodiscard]] std::string gzip_compress(std::string_view data);

}  // namespace halcyx::fake
