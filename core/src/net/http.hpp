// HTTP client over libcurl: browser-like requests whose headers go out in exactly the order the
// caller lists them, redirects, gzip decoding and every set-cookie header of the final reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/headers.hpp"

namespace halcyx::net {

inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

struct HttpClientOptions {
  // Sent as the first header after Host on every request; empty sends none.
  std::string user_agent{kDefaultUserAgent};
  // Limit for name resolution, TCP connect and TLS handshake.
  std::chrono::milliseconds connect_timeout{30'000};
  // A request that receives nothing (no header line, no body byte) for this long fails.
  std::chrono::milliseconds idle_timeout{30'000};
  // No request, redirects included, runs longer than this.
  std::chrono::milliseconds total_timeout{120'000};
  // A reply whose decoded body (or whose header block) grows beyond this many bytes fails.
  std::size_t max_reply_bytes = std::size_t{32} * 1024 * 1024;
  // Redirects followed per request; one more is a transport failure. A request with a body
  // never follows a redirect to another origin, and no request follows one from https to
  // http: such a redirect ends the request with a transport failure.
  long max_redirects = 5;
  // When set to true from any thread: the requests under way end (libcurl looks about once a
  // second, sooner while data flows) and later ones fail at once, each a Transport error with
  // `cancelled` set. None: requests run to their own limits.
  std::shared_ptr<const std::atomic<bool>> cancel = nullptr;
  // Tests only: a PEM file with a CA to trust for TLS (the fake server's test CA). It takes
  // the place of libcurl's default CA bundle; peer and host name are always verified.
  std::optional<std::string> extra_ca_file;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, PATCH, HEAD...
  std::string url;
  // Sent in this order after Host and User-Agent. An empty value is sent as an empty header.
  // The client adds nothing of its own apart from Content-Length when there is a body (no
  // Accept, Expect, Content-Type or Accept-Encoding of its own).
  HeaderList headers;
  // The request body; for POST an absent body is sent as an empty one (Content-Length: 0).
  std::optional<std::string> body;
  // Sent on a new connection. libcurl sends a request again by itself when a reused
  // connection dies before the answer; on a new one it never does, so a request that must not
  // run twice (an order) is sent at most once.
  bool fresh_connection = false;
};

struct HttpResponse {
  long status = 0;
  std::string url;     // the URL that answered, after redirects
  HeaderList headers;  // headers of the final reply, in the order received
  std::string body;    // decoded (gzip, deflate) body

  // Returns the value of every set-cookie header of the final reply, in order.
  [[nodiscard]] std::vector<std::string> set_cookies() const;
};

struct HttpError {
  enum class Kind {
    Transport,  // no reply: resolution, connection, TLS, redirect limit, broken transfer
    Status,     // a reply with status 400 or above; `reply` holds it
    BadRequest  // the request could not be set up (unusable method or URL)
  };
  Kind kind = Kind::Transport;
  // Transport: libcurl's error text or the client's own ("refused redirect (307) to
  // http://host:port", "timed out: ...", "reply larger than 32 MB"). Status: "HTTP {status}
  // from {url}: {body}", the body as reply_excerpt gives it.
  std::string message;
  std::optional<HttpResponse> reply;  // set for Kind::Status only
  // Transport only: whether bytes of the request went out before the failure. A request that
  // left and got no answer (time-out, a connection cut after sending) may have been acted on.
  bool request_sent = false;
  // Transport only: the client's cancel flag ended the request (see HttpClientOptions::cancel).
  bool cancelled = false;
};

// Returns the start of a reply body fit for an error text: at most 200 characters (UTF-8 code
// points), with C0 controls, DEL and bytes that are not UTF-8 written as \xNN and the C1
// controls U+0080..U+009F as \u0080..\u009F.
[[nodiscard]] std::string reply_excerpt(std::string_view body);

// Returns `value` percent-encoded for use inside a URL query: RFC 3986 unreserved characters
// (ALPHA, DIGIT, "-", ".", "_", "~") stay, every other byte becomes %XX (upper-case hex).
[[nodiscard]] std::string percent_encode_query_value(std::string_view value);

// One client per session. Safe to use from several threads at once: each request borrows an
// idle connection handle (or makes one), so connections are reused per handle while DNS
// results and TLS sessions are shared by all. No proxy is ever used.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request`, follows redirects and returns the final reply (status below 400), or an
  // error: Status (status 400 and above, with the whole reply), Transport or BadRequest.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  [[nodiscard]] std::expected<HttpResponse, HttpError> get(std::string url,
                                                           HeaderList headers) const;
  [[nodiscard]] std::expected<HttpResponse, HttpError> post(std::string url, HeaderList headers,
                                                            std::string body) const;
  [[nodiscard]] std::expected<HttpResponse, HttpError> put(std::string url, HeaderList headers,
                                                           std::string body) const;

  [[nodiscard]] const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyx::net
