// Encoders of the gateway's side of the TWS API protocol at server version 176, as TWS writes
// them (unset numbers as 1.7976931348623157E308, "None" and "?" where TWS writes them). Used by
// the fake gateway, the benchmarks and the gateway simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tws/messages.hpp>

namespace tws::fake {

// Builds a message body without the client's ASCII check: the gateway may send any bytes.
class Body {
 public:
  Body& add(std::string_view text);
  Body& add(const char* text) { return add(std::string_view(text)); }
  Body& add(const std::string& text) { return add(std::string_view(text)); }
  Body& add(std::int64_t value);
  Body& add(int value) { return add(static_cast<std::int64_t>(value)); }
  Body& add(bool value) { return add(static_cast<std::int64_t>(value ? 1 : 0)); }
  Body& add(double value);
  // An absent number as TWS writes it: 1.7976931348623157E308.
  Body& add_or_max(std::optional<double> value);
  // An absent number as the empty field.
  Body& add_or_empty(std::optional<double> value);
  Body& add_empty() { return add(std::string_view()); }
  // Returns the framed message.
  [[nodiscard]] std::string framed() const;
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  std::string body_;
};

inline constexpr std::string_view kMaxDouble = "1.7976931348623157E308";

[[nodiscard]] std::string server_hello(int version, std::string_view connection_time);
[[nodiscard]] std::string managed_accounts(const std::vector<std::string>& accounts);
[[nodiscard]] std::string next_valid_id(std::int64_t order_id);
[[nodiscard]] std::string error_message(std::int64_t id, int code, std::string_view text,
                                        std::string_view advanced_json = "");
[[nodiscard]] std::string current_time(std::int64_t epoch_seconds);
[[nodiscard]] std::string account_summary(std::int64_t req_id, const AccountSummaryItem& item);
[[nodiscard]] std::string account_summary_end(std::int64_t req_id);
[[nodiscard]] std::string position(const Position& p);
[[nodiscard]] std::string position_end();
[[nodiscard]] std::string pnl(std::int64_t req_id, const Pnl& p);
// openOrder with 136 fields for an ordinary order, as TWS fills it.
[[nodiscard]] std::string open_order(const OpenOrder& o);
[[nodiscard]] std::string order_status(const OrderStatus& s);
[[nodiscard]] std::string open_order_end();
[[nodiscard]] std::string contract_data(std::int64_t req_id, const ContractDetails& d);
[[nodiscard]] std::string contract_data_end(std::int64_t req_id);
[[nodiscard]] std::string symbol_samples(std::int64_t req_id,
                                         const std::vector<ContractDescription>& descriptions);
[[nodiscard]] std::string exec_details(const Execution& e);
[[nodiscard]] std::string commission_report(const CommissionReport& c);

}  // namespace tws::fake
