#include "probe_history.hpp"

#include <cstdlib>
#include <exception>
#include <utility>
#include <variant>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "broker.hpp"
#include "printable.hpp"
#include "record_json.hpp"
#include "types.hpp"

namespace halcyx::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kMidnightError = "failed to compute midnight ET";

// The machine's zone: a named one, else TZ when it names a zone, else /etc/localtime, else UTC.
const date::time_zone* local_zone_of(const std::string& name) {
  if (!name.empty()) return date::locate_zone(name);
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view id = tz;
    if (id.front() == ':') id.remove_prefix(1);
    try {
      return date::locate_zone(id);
    } catch (const std::exception&) {
      // Not a zone name (a POSIX rule such as "EST5EDT,M3.2.0,M11.1.0"): use the system's.
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("Etc/UTC");
  }
}

std::string offset_text(seconds offset) {
  const char sign = offset < seconds::zero() ? '-' : '+';
  const auto total = std::abs(offset.count());
  return fmt::format("{}{:02}:{:02}", sign, total / 3600, (total % 3600) / 60);
}

// Local date and time with the fraction of a second in 3, 6 or 9 digits (none when zero).
std::string local_time_text(date::local_time<nanoseconds> local, seconds offset) {
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const auto whole = date::floor<seconds>(local);
  const date::hh_mm_ss<seconds> tod{whole - day};
  const auto fraction = (local - whole).count();
  std::string fraction_text;
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      fraction_text = fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      fraction_text = fmt::format(".{:06}", fraction / 1'000);
    } else {
      fraction_text = fmt::format(".{:09}", fraction);
    }
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     fraction_text, offset_text(offset));
}

// Server texts reach the terminal without control characters.
std::string display_or(const std::optional<std::string>& value) {
  return printable_text(value.value_or("?"));
}

std::string shown(const Error& error) { return printable_lines(error.display()); }

// The JSON writer escapes the C0 controls but writes DEL and the C1 code points U+0080-U+009F
// as they are, and a terminal may act on them: write them as \u007f and \u0080-\u009f too.
// Outside strings JSON text is plain ASCII, so the value read back stays the same.
std::string escape_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A failure of the probe: exit 1; with --json also the JSON error line on `err`.
int json_failure(std::ostream& err, bool json, const Error& error) {
  if (json) {
    OrderedJson line = OrderedJson::object();
    line["error"] = OrderedJson::object();
    line["error"]["kind"] = to_string(error.cause());
    line["error"]["message"] = error.display();
    line["error"]["exit"] = 1;
    err << dump_line(line) << '\n';
    err.flush();
  }
  return 1;
}

}  // namespace

std::expected<HistoryWindow, std::string> history_window(std::chrono::system_clock::time_point now,
                                                         const std::string& local_zone) {
  const date::time_zone* local = nullptr;
  const date::time_zone* new_york = nullptr;
  try {
    local = local_zone_of(local_zone);
    new_york = date::locate_zone("America/New_York");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const auto instant = std::chrono::time_point_cast<nanoseconds>(now);
  const auto local_now = local->to_local(instant);
  const date::local_days today = date::floor<date::days>(local_now);

  // Midnight of the local date read as a New York wall-clock time.
  const date::local_info info = new_york->get_info(date::local_seconds(today));
  if (info.result != date::local_info::unique) return std::unexpected(std::string(kMidnightError));
  const date::sys_seconds midnight{today.time_since_epoch() - info.first.offset};
  const date::year_month_day ymd{today};

  HistoryWindow window;
  window.from_ms = std::chrono::duration_cast<milliseconds>(midnight.time_since_epoch()).count();
  window.to_ms = date::floor<milliseconds>(instant).time_since_epoch().count();
  window.midnight_text = fmt::format("{:04}-{:02}-{:02} 00:00:00 {}", static_cast<int>(ymd.year()),
                                     static_cast<unsigned>(ymd.month()),
                                     static_cast<unsigned>(ymd.day()), info.first.abbrev);
  const seconds offset = local->get_info(date::floor<seconds>(instant)).offset;
  window.now_text = local_time_text(local_now, offset);
  return window;
}

int probe_history(BrokerSession& session, std::ostream& out, std::ostream& err) {
  return probe_history(session, out, err, ProbeOptions{});
}

int probe_history(BrokerSession& session, std::ostream& out, std::ostream& errors,
                  const ProbeOptions& options) {
  std::ostream quiet(nullptr);  // writes nothing
  std::ostream& err = options.json ? quiet : errors;
  fmt::print(err, "Orders from WS handshake: {}\n", session.state.orders.size());
  for (const Order& order : session.state.orders) {
    fmt::print(err, "  [handshake] {} {} chain={}\n", display_or(order.instrument),
               display_or(order.status), display_or(order.orderChainId));
  }
  err.flush();

  if (!session.streamer) {
    const Error error = Error::websocket("stream already started");
    fmt::print(err, "Failed to start WS stream: {}\n", error);
    return json_failure(errors, options.json, error);
  }
  auto started = std::move(*session.streamer).start();
  session.streamer.reset();
  if (!started) {
    fmt::print(err, "Failed to start WS stream: {}\n", shown(started.error()));
    return json_failure(errors, options.json, started.error());
  }
  EventStream stream = std::move(*started);

  // Whatever arrived before the request is not part of the answer: show it and drop it.
  while (true) {
    auto event = stream.events.try_recv();
    if (!event) break;
    if (const auto* orders = std::get_if<event::Orders>(&*event)) {
      fmt::print(err, "[pre-POST ws] got {} orders\n", orders->orders.size());
    }
  }

  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  auto window = history_window(now, options.local_zone);
  if (!window) {
    fmt::print(err, "{}\n", window.error());
    return json_failure(errors, options.json, Error::config(window.error()));
  }
  fmt::print(err, "POST /api/orders/historyToOrders from={} to={} ({} -> {})\n", window->from_ms,
             window->to_ms, window->midnight_text, window->now_text);
  err.flush();

  if (auto sent = session.handle->request_order_history(window->from_ms, window->to_ms); !sent) {
    fmt::print(err, "POST failed: {}\n", shown(sent.error()));
    return json_failure(errors, options.json, sent.error());
  }
  fmt::print(err, "POST sent, listening for WS response...\n");
  err.flush();

  const auto deadline = std::chrono::steady_clock::now() + options.listen;
  std::size_t total = 0;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto event = stream.events.recv_timeout(date::ceil<milliseconds>(left));
    if (!event) {
      if (event.error() == RecvError::Disconnected) {
        fmt::print(err, "[ws] disconnected\n");
        err.flush();
      }
      break;  // time-out: the listening phase is over
    }
    if (std::holds_alternative<event::Tick>(*event)) continue;
    if (const auto* orders = std::get_if<event::Orders>(&*event)) {
      total += orders->orders.size();
      fmt::print(out, "=== ORDERS event: account={} count={} ===\n",
                 printable_text(orders->accountId), orders->orders.size());
      for (const Order& order : orders->orders) {
        std::string text;
        try {
          text = escape_controls(write_order(order, 2));
        } catch (const std::exception&) {
          text.clear();  // an order that cannot be written leaves an empty line
        }
        out << text << '\n';
      }
      out.flush();
      continue;
    }
    fmt::print(err, "[ws] other event: Discriminant({})\n", event->index());
    err.flush();
  }

  if (total > 0) {
    fmt::print(out, "Total orders received: {}\n", total);
  } else {
    fmt::print(out, "No ORDERS events received within 10s after POST.\n");
  }
  out.flush();
  // The receiver, the producer's handle (detached) and the session are released by the caller.
  return 0;
}

}  // namespace halcyx::cli
