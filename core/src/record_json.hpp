// The JSON form of the records front ends print, written the way the order writer writes an
// Order: every field in declaration order under its own name, absent values as null, numbers in
// shortest form with whole numbers as 1.0, non-finite numbers as null, members of generic
// values in ascending key order.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "broker.hpp"
#include "types.hpp"

namespace halcyx {

using OrderedJson = nlohmann::ordered_json;

[[nodiscard]] OrderedJson account_to_json(const Account& account);
[[nodiscard]] OrderedJson metrics_to_json(const AccountMetrics& metrics);
[[nodiscard]] OrderedJson position_to_json(const Position& position);
[[nodiscard]] OrderedJson quote_to_json(const PriceQuote& quote);
[[nodiscard]] OrderedJson suggest_to_json(const SymbolSuggest& suggest);
[[nodiscard]] OrderedJson instrument_to_json(const Instrument& instrument);
// A number the way the record writers write one: null when absent or not finite.
[[nodiscard]] OrderedJson number_or_null(const std::optional<double>& value);

// "2026-12-13T09:30:00.000Z": epoch milliseconds as ISO 8601 UTC with milliseconds. Out of the
// years 0..9999: "".
[[nodiscard]] std::string epoch_ms_to_iso_ms(std::int64_t epoch_ms);

// {"state": "up"|"reconnecting"|"down", "since": time, "attempt": n|null, "nextTry": time|null,
// "reason": text|null}. `since_ms`: when the link entered this state (epoch ms). attempt and
// nextTry are set only while reconnecting, reason only when not up.
[[nodiscard]] OrderedJson link_to_json(const event::LinkState& link, std::int64_t since_ms);

// One line of compact JSON text (no line feed), invalid UTF-8 replaced.
[[nodiscard]] std::string dump_line(const OrderedJson& value);

}  // namespace halcyx
