// Sequences: the answers of one request or subscription, delivered in arrival order by the
// client's reader thread and consumed by one caller, blocking or polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tws {

// What each request delivers. An ErrorMessage that is not informational ends the sequence
// with the error as its last item.
using AccountSummaryEvent = std::variant<AccountSummaryItem, AccountSummaryEnd, ErrorMessage>;
using PositionEvent = std::variant<Position, PositionEnd>;
using OpenOrdersEvent = std::variant<OpenOrder, OrderStatus, ErrorMessage, OpenOrderEnd>;
using OrderUpdate = std::variant<OrderStatus, OpenOrder, Execution, CommissionReport, ErrorMessage>;
using PnlEvent = std::variant<PnL, ErrorMessage>;
using CancelEvent = std::variant<OrderStatus, ErrorMessage>;
using DetailsEvent = std::variant<ContractData, ContractDataEnd, ErrorMessage>;
using SymbolsEvent = std::variant<SymbolSamples, ErrorMessage>;

namespace detail {

template <class T, class V>
struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// The receiving side of a request, as the reader thread sees it.
class Route {
 public:
  virtual ~Route() = default;
  // Offers one message; true when it ended the route (the caller then forgets the route).
  virtual bool deliver(const Inbound& msg) = 0;
  // Ends the route; `reason` says why when it is not the normal end.
  virtual void close(std::optional<Error> reason) = 0;
};

template <class Event>
class QueueRoute final : public Route {
 public:
  using EndsFn = bool (*)(const Event&);
  explicit QueueRoute(EndsFn ends) : ends_(ends) {}

  bool deliver(const Inbound& msg) override {
    std::optional<Event> ev = std::visit(
        [](const auto& m) -> std::optional<Event> {
          using T = std::decay_t<decltype(m)>;
          if constexpr (is_alternative<T, Event>::value) {
            return Event(std::in_place_type<T>, m);
          } else {
            return std::nullopt;
          }
        },
        msg);
    if (!ev) return false;
    const ErrorMessage* err = std::get_if<ErrorMessage>(&msg);
    const bool fatal = err != nullptr && !err->informational();
    const bool end = fatal || (ends_ != nullptr && ends_(*ev));
    {
      std::lock_guard lock(mu_);
      if (closed_) return true;
      items_.push_back(std::move(*ev));
      if (end) {
        closed_ = true;
        if (fatal) {
          reason_ = Error(ErrorKind::Gateway,
                          "gateway error " + std::to_string(err->code) + ": " + err->text, err->code);
        }
      }
    }
    cv_.notify_all();
    return end;
  }

  void close(std::optional<Error> reason) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      reason_ = std::move(reason);
    }
    cv_.notify_all();
  }

  std::optional<Event> pop(std::optional<std::chrono::steady_clock::time_point> deadline,
                           bool wait) {
    std::unique_lock lock(mu_);
    if (wait) {
      auto ready = [&] { return !items_.empty() || closed_; };
      if (deadline) {
        cv_.wait_until(lock, *deadline, ready);
      } else {
        cv_.wait(lock, ready);
      }
    }
    if (items_.empty()) return std::nullopt;
    Event ev = std::move(items_.front());
    items_.pop_front();
    return ev;
  }

  bool finished() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

  std::optional<Error> reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  EndsFn ends_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> items_;
  bool closed_ = false;
  std::optional<Error> reason_;
};

}  // namespace detail

// The answers of one request or subscription. It does not keep the client alive: when the
// client goes, the sequence ends ("no more") and blocked readers wake up. Dropping a sequence
// cancels it.
template <class Event>
class Sequence {
 public:
  Sequence() = default;
  Sequence(std::shared_ptr<detail::QueueRoute<Event>> route, std::function<void()> on_cancel)
      : route_(std::move(route)), on_cancel_(std::move(on_cancel)) {}
  Sequence(Sequence&& other) noexcept
      : route_(std::move(other.route_)), on_cancel_(std::exchange(other.on_cancel_, nullptr)) {}
  Sequence& operator=(Sequence&& other) noexcept {
    if (this != &other) {
      cancel();
      route_ = std::move(other.route_);
      on_cancel_ = std::exchange(other.on_cancel_, nullptr);
    }
    return *this;
  }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;
  ~Sequence() { cancel(); }

  // Waits for the next item; nothing means the sequence has ended ("no more").
  [[nodiscard]] std::optional<Event> next() {
    return route_ ? route_->pop(std::nullopt, true) : std::nullopt;
  }
  // Waits at most `timeout`; nothing means timed out or ended (see finished()).
  [[nodiscard]] std::optional<Event> next_for(std::chrono::milliseconds timeout) {
    return route_ ? route_->pop(std::chrono::steady_clock::now() + timeout, true) : std::nullopt;
  }
  // Takes an item that is already waiting, without blocking.
  [[nodiscard]] std::optional<Event> try_next() {
    return route_ ? route_->pop(std::nullopt, false) : std::nullopt;
  }
  // True once the sequence has ended and every item was taken.
  [[nodiscard]] bool finished() const { return !route_ || route_->finished(); }
  // Why the sequence ended when it was not its normal end: a gateway error for the request,
  // or the connection's end. Nothing while it runs or after a normal end.
  [[nodiscard]] std::optional<Error> error() const {
    return route_ ? route_->reason() : std::nullopt;
  }
  // Stops the request: tells the gateway where the request is a subscription, stops routing
  // and ends the sequence. Items already received stay readable.
  void cancel() {
    if (auto f = std::exchange(on_cancel_, nullptr)) f();
    if (route_) route_->close(std::nullopt);
  }

 private:
  std::shared_ptr<detail::QueueRoute<Event>> route_;
  std::function<void()> on_cancel_;
};

}  // namespace tws
