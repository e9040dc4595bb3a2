// Telling from the broker's events what became of an order just sent: accepted, rejected, or
// not known yet. Pure: the caller feeds the events it receives after the send.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "broker.hpp"

namespace halcyx {

// How long after the send a rejection still counts as the answer to it.
inline constexpr std::chrono::seconds kRejectionWindow{5};

enum class OrderVerdict {
  pending,   // nothing decisive yet: a rejection may still come
  accepted,  // the broker shows the order working or (partly) filled, or done without an error
  rejected,  // the broker refused it; `reason` says why
};

struct OrderOutcome {
  OrderVerdict verdict = OrderVerdict::pending;
  std::string reason;                 // rejected: the broker's words
  std::optional<std::string> status;  // the order's status as last seen ("WORKING", ...)
  friend bool operator==(const OrderOutcome&, const OrderOutcome&) = default;
};

// Watches the events that follow one order. The order is known by the broker's order id (from
// its answer to the send; absent when it gave none) and by its symbol.
//  - An OrderRejection is the order's when its code names the order (the order id, or the order
//    code the broker showed for it) or, failing a code, its symbol is the order's: on a single
//    command's session an unexplained rejection of the same symbol is taken as this order's, so
//    success is never claimed while a refusal may belong to it.
//  - An Orders event showing the order REJECTED is a rejection (reason: its rejectReason, else
//    "rejected by the broker"). Interactive Brokers sends its error for a refused order before
//    the Cancelled/Inactive status, so that error has decided already.
//  - WORKING, FILLED, PARTIALLY_FILLED, ACCEPTED, COMPLETED and CANCELLED (an order that ran out
//    unfilled, IOC) accept it; pending states (PENDING, PENDING_NEW, ...) and unknown ones keep
//    waiting.
// Once decided the verdict stays.
class OrderOutcomeWatch {
 public:
  OrderOutcomeWatch(std::string symbol, std::optional<std::string> order_id);

  // Feeds one event; returns the verdict so far.
  const OrderOutcome& observe(const BrokerEvent& event);
  [[nodiscard]] const OrderOutcome& outcome() const { return outcome_; }

 private:
  void on_rejection(const event::OrderRejection& rejection);
  void on_orders(const event::Orders& orders);

  std::string symbol_;
  std::optional<std::string> order_id_;
  std::optional<std::string> order_code_;  // learnt from the broker's order list
  OrderOutcome outcome_;
};

// The order id in a broker's answer text: the "orderId" member (number or text) of a JSON
// object; absent otherwise.
[[nodiscard]] std::optional<std::string> order_id_in_reply(std::string_view reply);

}  // namespace halcyx
