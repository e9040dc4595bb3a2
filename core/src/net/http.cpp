/*
 * Sends HTTP requests through libcurl. send() checks the method and the cancel flag, borrows an
 * easy handle from Impl's pool, resets it and configures one Transfer whose callbacks collect the
 * final reply's headers and body, enforce size, idle and total limits and cancellation, and vet
 * each redirect. The outcome maps to a BadRequest, Transport or Status HttpError, or to an
 * HttpResponse. Impl shares the DNS and TLS session caches across its handles through one libcurl
 * share, with a mutex per lock kind, and a handle goes back to the pool on every path out of send.
 */
#include "net/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <new>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/duration_text.hpp"
#include "net/url.hpp"
#include "utf8.hpp"

namespace halcyx::net {

namespace {

void global_init_once() {
  static std::once_flag flag;
  // call_once makes concurrent first clients run the global init a single time.
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) {
  const auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && !not_space(s[b])) ++b;
  while (e > b && !not_space(s[e - 1])) --e;
  // Strips only space, tab, CR and LF, which removes the CRLF that ends every header line.
  return std::string(s.substr(b, e - b));
}

using Clock = std::chrono::steady_clock;

using detail::seconds_text;

// "32 MB" for a whole number of megabytes (of 1,048,576 bytes), else the bytes.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMega = std::size_t{1024} * 1024;
  // Example: 33554432 bytes gives "32 MB"; 1000 gives "1000 bytes".
  if (bytes % kMega == 0) return fmt::format("{} MB", bytes / kMega);
  return fmt::format("{} bytes", bytes);
}

// Everything one transfer collects; the header callback restarts on each status line, so only
// the final reply's headers remain after redirects and interim (1xx) replies. The callbacks
// stop the transfer by recording `failure` and returning a short count; no exception leaves
// them, as they run inside libcurl's C code.
struct Transfer {
  const HttpClientOptions* options = nullptr;
  std::string request_url;
  bool has_body = false;
  std::string hop_url;  // the URL the current reply answers
  long hop_status = 0;
  std::string hop_location;
  std::size_t header_bytes = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point last_data = started;
  curl_off_t last_received = 0;
  std::optional<std::string> failure;
  bool cancelled = false;
  const char* exception_text = nullptr;

  HeaderList headers;
  std::string body;

  void fail(std::string text) {
    // The first failure wins, so a later abort from another callback cannot replace the reason
    // that stopped the transfer.
    if (!failure) failure = std::move(text);
  }
  // Records why a callback threw without allocating (memory may be what ran out).
  void fail_on_exception() noexcept {
    try {
      // Rethrows the exception being handled to classify it; only valid inside a catch block. The
      // texts are literals, so nothing is allocated.
      throw;
    } catch (const std::bad_alloc&) {
      exception_text = "out of memory while reading the reply";
    } catch (...) {
      exception_text = "reading the reply failed";
    }
  }

  // Decides on the redirect the reply that just ended asks for; false refuses it.
  bool allow_redirect() {
    // Replies that are not 3xx or carry no Location need no decision.
    if (hop_status < 300 || hop_status > 399 || hop_location.empty()) return true;
    const auto target = resolve_url(hop_url, hop_location);
    if (!target) return true;  // libcurl refuses what it cannot resolve
    const auto from = origin_of(hop_url);
    const auto to = origin_of(*target);
    if (!from || !to) return true;
    const bool downgrade = from->scheme == "https" && to->scheme == "http";
    // An https-to-http downgrade is always refused; a change of origin is refused only when the
    // request had a body, so the body is not sent to another host.
    if (downgrade || (has_body && *from != *to)) {
      fail(fmt::format("refused redirect ({}) to {}", hop_status, to->text()));
      return false;
    }
    // Advancing hop_url lets the next reply's relative Location resolve against the URL that reply
    // actually answers.
    hop_url = *target;
    return true;
  }
};

long status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  // "HTTP/1.1 200 OK" gives 200 and "HTTP/2 301" gives 301; no space, or no digits after it,
  // leaves 0.
  if (space == std::string_view::npos) return 0;
  long status = 0;
  const char* first = line.data() + space + 1;
  std::from_chars(first, line.data() + line.size(), status);
  return status;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    t->last_data = Clock::now();
    // Written so it cannot wrap around: the room left is max minus the current size, clamped at 0.
    // Example, max 1000 with 900 held: a 200-byte chunk exceeds the 100 left and fails. Returning
    // 0 makes libcurl abort, and send reports the recorded failure instead of libcurl's code.
    if (n > t->options->max_reply_bytes - std::min(t->body.size(), t->options->max_reply_bytes)) {
      t->fail("reply larger than " + size_text(t->options->max_reply_bytes));
      return 0;
    }
    t->body.append(data, n);
    return n;
  } catch (...) {
    t->fail_on_exception();
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    t->last_data = Clock::now();
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new reply, so an interim or redirect reply's headers and size count
      // are dropped.
      t->headers.clear();
      t->header_bytes = 0;
      t->hop_status = status_of_line(line);
      t->hop_location.clear();
    }
    // The headers of one reply are held to the same max_reply_bytes as the body.
    t->header_bytes += n;
    if (t->header_bytes > t->options->max_reply_bytes) {
      t->fail("reply larger than " + size_text(t->options->max_reply_bytes));
      return 0;
    }
    if (line.starts_with("HTTP/")) return n;
    // The blank line ends a reply's headers; deciding there means a refused redirect stops before
    // libcurl follows it.
    if (trim(line).empty()) return t->allow_redirect() ? n : 0;  // end of this reply's headers
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation line is joined to the previous header's value with one space; one with no
      // header before it is ignored.
      if (!t->headers.empty()) t->headers.back().second += " " + trim(line);  // obsolete folding
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // Lines with no colon are ignored.
      t->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      if (header_name_equals(t->headers.back().first, "location")) {
        t->hop_location = t->headers.back().second;
      }
    }
    return n;
  } catch (...) {
    t->fail_on_exception();
    return 0;
  }
}

// Progress: enforces the idle and total limits (libcurl calls this at least once a second).
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  try {
    const auto now = Clock::now();
    // Counted bytes moving also resets the idle timer, in addition to the write callbacks.
    if (received != t->last_received) {
      t->last_received = received;
      t->last_data = now;
    }
    const auto& o = *t->options;
    // Nonzero from this callback aborts the transfer; cancelled later marks the error as
    // cancelled.
    if (o.cancel && o.cancel->load()) {
      t->fail("request cancelled");
      t->cancelled = true;
      return 1;
    }
    // The total limit is checked before the idle one, so a transfer past both reports the total.
    if (now - t->started >= o.total_timeout) {
      t->fail(fmt::format("timed out: {} took longer than {}", t->request_url,
                          seconds_text(o.total_timeout)));
      return 1;
    }
    if (now - t->last_data >= o.idle_timeout) {
      t->fail(fmt::format("timed out: no data from {} for {}", t->request_url,
                          seconds_text(o.idle_timeout)));
      return 1;
    }
    return 0;
  } catch (...) {
    t->fail_on_exception();
    return 1;
  }
}

// curl_slist that frees itself.
class HeaderSlist {
 public:
  HeaderSlist() = default;
  HeaderSlist(const HeaderSlist&) = delete;
  HeaderSlist& operator=(const HeaderSlist&) = delete;
  ~HeaderSlist() { curl_slist_free_all(list_); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    // On failure list_ keeps the existing list, so the destructor still frees it.
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

bool has_header(const HeaderList& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

// Builds the custom header list: the caller's headers in order, then the suppressions that keep
// libcurl from adding its own ("Name:" removes an internal header and is never sent).
bool build_header_list(const HttpRequest& request, HeaderSlist& out) {
  for (const auto& [name, value] : request.headers) {
    // "Name:" would remove the header; "Name;" is libcurl's way to send it with no value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!out.add(line)) return false;
  }
  // Only internal headers the caller did not set are suppressed; has_header compares names
  // case-insensitively.
  for (const char* internal : {"Accept", "Accept-Encoding", "Content-Type"}) {
    if (!has_header(request.headers, internal) && !out.add(std::string(internal) + ":")) {
      return false;
    }
  }
  // Also suppresses the Expect header libcurl adds to larger bodies, which would otherwise wait
  // for a 100 Continue.
  return out.add("Expect:");
}

}  // namespace

std::vector<std::string> HttpResponse::set_cookies() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    // Every Set-Cookie value is kept separately, in reply order.
    if (header_name_equals(name, "set-cookie")) out.push_back(value);
  }
  return out;
}

std::string reply_excerpt(std::string_view body) {
  constexpr std::size_t kMaxChars = 200;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  const auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(body[k]); };
  // kMaxChars counts characters, not bytes: each escape or UTF-8 sequence counts as one.
  while (i < body.size() && chars < kMaxChars) {
    ++chars;
    const unsigned char lead = byte_at(i);
    // C0 controls and DEL become escapes, e.g. a newline becomes \x0A.
    if (lead < 0x20 || lead == 0x7F) {
      out += "\\x";
      out += kHex[lead >> 4];
      out += kHex[lead & 0x0F];
      ++i;
      continue;
    }
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(body, i);
    // A byte that starts no valid sequence is escaped alone and decoding resumes at the next byte.
    if (length == 0) {
      out += "\\x";
      out += kHex[lead >> 4];
      out += kHex[lead & 0x0F];
      ++i;
    } else if (is_c1_control_at(body, i)) {
      out += fmt::format("\\u{:04X}", byte_at(i + 1));  // a C1 control
      i += 2;
    } else {
      out.append(body.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Only the RFC 3986 unreserved set passes through; anything else, space included, becomes %XX,
    // e.g. "a b/c" gives "a%20b%2Fc".
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  // One mutex per lock kind, indexed by curl_lock_data, so DNS and TLS session access do not block
  // each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;  // easy handles not in use; each keeps its own connection cache

  explicit Impl(HttpClientOptions o) : options(std::move(o)) {
    global_init_once();
    share = curl_share_init();
    // If the share cannot be made, handles run unshared; send checks for null before attaching it.
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard lock(pool_mutex);
      // Takes the most recently released handle, whose connection cache is most likely still warm.
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Made outside the lock; a null result becomes a Transport error in send.
    return curl_easy_init();
  }

  void release(CURL* h) {
    std::lock_guard lock(pool_mutex);
    idle.push_back(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  const auto fail = [](HttpError::Kind kind, std::string message) {
    return std::unexpected(HttpError{kind, std::move(message), std::nullopt});
  };
  // An empty method or one holding whitespace would break the request line, so it is refused
  // before any handle is taken.
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
    return fail(HttpError::Kind::BadRequest, "invalid HTTP method");
  }

  // An already-cancelled client takes no handle; the error says nothing was sent and marks it
  // cancelled.
  if (impl_->options.cancel && impl_->options.cancel->load()) {
    return std::unexpected(
        HttpError{HttpError::Kind::Transport, "request cancelled", std::nullopt, false, true});
  }

  CURL* h = impl_->acquire();
  if (h == nullptr) return fail(HttpError::Kind::Transport, "could not create a curl handle");
  // From here on every return, failures included, puts the handle back in the pool.
  struct Returner {
    Impl* impl;
    CURL* handle;
    ~Returner() { impl->release(handle); }
  } returner{impl_.get(), h};

  // Reset keeps the handle's connection cache, DNS cache and TLS session cache.
  curl_easy_reset(h);
  HeaderSlist header_list;
  if (!build_header_list(request, header_list)) {
    return fail(HttpError::Kind::Transport, "out of memory building the header list");
  }

  const auto& o = impl_->options;
  Transfer transfer;
  transfer.options = &o;
  transfer.request_url = request.url;
  transfer.hop_url = request.url;
  // A POST counts as having a body even without one; allow_redirect uses this for its origin rule.
  transfer.has_body = request.method == "POST" || request.body.has_value();
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  // An empty PROXY with NOPROXY "*" makes libcurl ignore proxy settings from the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // The progress callback enforces both limits with the client's texts; the total limit is
  // libcurl's too, in case the callback is late.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
  // Decoding needs an encoding list; the header itself comes from the caller's list (or is
  // suppressed there), so libcurl never places one of its own.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.extra_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.extra_ca_file->c_str());
  if (impl_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  const std::string& m = request.method;
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDSIZE_LARGE sets the length explicitly, so a body containing NUL bytes is sent
    // whole.
    if (m == "POST" || request.body) {
      // libcurl reads the body during perform: point at the request's own storage.
      static const std::string kEmpty;
      const std::string& body = request.body ? *request.body : kEmpty;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    }
    // CUSTOMREQUEST changes only the method word, so e.g. PUT sends its body the way POST does.
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // Detaches pointers into this call's stack and the request before the handle returns to the
  // pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  long sent_bytes = 0;
  // Whether any request bytes went out is carried in each Transport error below.
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent_bytes);
  const auto failed = [&](std::string message) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, std::move(message), std::nullopt,
                                     sent_bytes > 0, transfer.cancelled});
  };
  // A failure a callback recorded takes precedence over libcurl's return code.
  if (transfer.failure) return failed(std::move(*transfer.failure));
  if (transfer.exception_text != nullptr) return failed(transfer.exception_text);
  // libcurl's own clock may end the transfer a little before ours reaches the limit.
  constexpr auto kClockSlack = std::chrono::milliseconds(100);
  // Example, total limit 30 s: libcurl timing out at 29.95 s still counts (29.95 + 0.1 is at least
  // 30) and gets the client's text; an earlier timeout, such as connecting, falls through to
  // libcurl's own message.
  if (rc == CURLE_OPERATION_TIMEDOUT &&
      Clock::now() - transfer.started + kClockSlack >= o.total_timeout) {
    return failed(fmt::format("timed out: {} took longer than {}", request.url,
                              seconds_text(o.total_timeout)));
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    // A malformed URL or a scheme outside http and https is a BadRequest, never marked as sent.
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return fail(HttpError::Kind::BadRequest, std::move(text));
    }
    return failed(std::move(text));
  }

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // After redirects this is the final URL; the request's URL is used when libcurl gives none.
  response.url = effective != nullptr ? effective : request.url;
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  // Any 4xx or 5xx becomes a Status error that carries the whole response and an excerpt of its
  // body.
  if (response.status >= 400) {
    std::string message = fmt::format("HTTP {} from {}: {}", response.status, response.url,
                                      reply_excerpt(response.body));
    return std::unexpected(
        HttpError{HttpError::Kind::Status, std::move(message), std::move(response)});
  }
  return response;
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string url, HeaderList headers) const {
  return send(HttpRequest{"GET", std::move(url), std::move(headers), std::nullopt});
}

std::expected<HttpResponse, HttpError> HttpClient::post(std::string url, HeaderList headers,
                                                        std::string body) const {
  return send(HttpRequest{"POST", std::move(url), std::move(headers), std::move(body)});
}

std::expected<HttpResponse, HttpError> HttpClient::put(std::string url, HeaderList headers,
                                                       std::string body) const {
  return send(HttpRequest{"PUT", std::move(url), std::move(headers), std::move(body)});
}

}  // namespace halcyx::net
