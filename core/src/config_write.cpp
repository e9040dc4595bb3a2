// Writing the configuration: the record as TOML, and the rewrite that drops the login while
// keeping every key of the file the program does not read.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config.hpp"
#include "config_detail.hpp"

namespace halcyx {
namespace {

// The shortest text that reads back as the same double, always marked as a float.
std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string toml_string(const std::string& value) {
  // Always a basic (double-quoted) string on one line; UTF-8 text is kept as it is.
  const toml::value<std::string> node(value);
  std::ostringstream out;
  out << toml::toml_formatter(node, toml::format_flags::allow_unicode_strings);
  return out.str();
}

void put(std::string& out, std::string_view key, const std::string& value_text) {
  out += key;
  out += " = ";
  out += value_text;
  out += '\n';
}

std::string_view confirm_word(ConfirmPolicy policy) {
  for (const auto& [value, word] : config_detail::kConfirmWords) {
    if (value == policy) return word;
  }
  return "live";
}

// Keys the program reads; everything else in a file is the user's and survives a rewrite.
constexpr std::string_view kRootKeys[] = {"broker", "account", "tui", "hotkeys", "theme", "risk"};
constexpr std::string_view kBrokerKeys[] = {"broker_type", "base_url", "gateway_address",
                                            "client_id",   "username", "password"};
constexpr std::string_view kAccountKeys[] = {"id", "allow_live"};
constexpr std::string_view kTuiKeys[] = {"refresh_ms", "debug_log"};
constexpr std::string_view kRiskKeys[] = {"max_order_quantity", "max_order_notional",
                                          "max_price_deviation_pct", "confirm"};
constexpr std::string_view kHotkeyKeys[] = {"key", "action", "quantity", "price_offset"};

template <std::size_t N>
bool is_known(const std::string_view (&keys)[N], std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : toml_string(std::string(key));
}

// One key and its value, placed where the file had it; `key` is ready to write (dotted and
// quoted as needed), `name` is the last part as read.
struct Entry {
  toml::source_position where;
  std::string key;
  std::string_view name;
  const toml::node* node;
};

void sort_by_place(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.where.line, a.where.column) < std::tie(b.where.line, b.where.column);
  });
}

std::vector<Entry> entries_of(const toml::table& table) {
  std::vector<Entry> entries;
  for (const auto& [key, node] : table) {
    entries.push_back({node.source().begin, toml_key(key.str()), key.str(), &node});
  }
  sort_by_place(entries);
  return entries;
}

void append_inline(std::string& out, const toml::node& node);

void append_inline_entries(std::string& out, const std::vector<Entry>& entries) {
  bool first = true;
  for (const Entry& entry : entries) {
    if (!first) out += ", ";
    first = false;
    out += entry.key + " = ";
    append_inline(out, *entry.node);
  }
}

// A value on one line: tables inline, numbers in their shortest form.
void append_inline(std::string& out, const toml::node& node) {
  if (const auto* text = node.as_string()) {
    out += toml_string(text->get());
  } else if (const auto* integer = node.as_integer()) {
    out += std::to_string(integer->get());
  } else if (const auto* number = node.as_floating_point()) {
    out += toml_float(number->get());
  } else if (const auto* flag = node.as_boolean()) {
    out += flag->get() ? "true" : "false";
  } else if (const auto* array = node.as_array()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      append_inline(out, (*array)[i]);
    }
    out += ']';
  } else if (const auto* table = node.as_table()) {
    if (table->empty()) {
      out += "{}";
      return;
    }
    out += "{ ";
    append_inline_entries(out, entries_of(*table));
    out += " }";
  } else {
    // Dates and times.
    std::ostringstream formatted;
    formatted << toml::toml_formatter(node);
    out += formatted.str();
  }
}

// Collects the keys of `table` that `known` does not accept as dotted keys below `prefix`; a
// table becomes one dotted key per value inside it, an empty one `{}`.
void collect_unknown(const toml::table& table, const std::string& prefix,
                     bool (*known)(std::string_view), std::vector<Entry>& out) {
  for (const auto& [key, node] : table) {
    if (known(key.str())) continue;
    const std::string dotted = prefix + toml_key(key.str());
    const auto* sub = node.as_table();
    if (sub != nullptr && !sub->empty()) {
      collect_unknown(
          *sub, dotted + ".", [](std::string_view) { return false; }, out);
    } else {
      out.push_back({node.source().begin, dotted, key.str(), &node});
    }
  }
}

// What a file holds beyond the record: the extra keys of each hotkey (", name = value") and
// the other keys and tables as dotted-key lines, in the file's order.
struct UnknownKeys {
  std::vector<std::string> hotkey_extras;
  std::string lines;
};

UnknownKeys unknown_keys(const toml::table& root) {
  std::vector<Entry> entries;
  collect_unknown(
      root, "", [](std::string_view key) { return is_known(kRootKeys, key); }, entries);
  if (const auto* broker = root.get_as<toml::table>("broker")) {
    collect_unknown(
        *broker, "broker.", [](std::string_view key) { return is_known(kBrokerKeys, key); },
        entries);
  }
  if (const auto* account = root.get_as<toml::table>("account")) {
    collect_unknown(
        *account, "account.", [](std::string_view key) { return is_known(kAccountKeys, key); },
        entries);
  }
  if (const auto* tui = root.get_as<toml::table>("tui")) {
    collect_unknown(
        *tui, "tui.", [](std::string_view key) { return is_known(kTuiKeys, key); }, entries);
  }
  if (const auto* risk = root.get_as<toml::table>("risk")) {
    collect_unknown(
        *risk, "risk.", [](std::string_view key) { return is_known(kRiskKeys, key); }, entries);
  }
  sort_by_place(entries);

  UnknownKeys unknown;
  for (const Entry& entry : entries) {
    unknown.lines += entry.key + " = ";
    append_inline(unknown.lines, *entry.node);
    unknown.lines += '\n';
  }
  if (const auto* hotkeys = root.get_as<toml::array>("hotkeys")) {
    for (const toml::node& item : *hotkeys) {
      std::vector<Entry> extra;
      if (const auto* table = item.as_table()) {
        for (Entry& entry : entries_of(*table)) {
          if (!is_known(kHotkeyKeys, entry.name)) extra.push_back(std::move(entry));
        }
      }
      std::string text;
      if (!extra.empty()) {
        text = ", ";
        append_inline_entries(text, extra);
      }
      unknown.hotkey_extras.push_back(std::move(text));
    }
  }
  return unknown;
}

// Writes a record as TOML; with `unknown`, the file's other keys follow the known ones.
std::string render_toml(const Config& config, const UnknownKeys* unknown) {
  std::string out;
  const BrokerConfig& broker = config.broker;
  put(out, "broker.broker_type", toml_string(std::string(to_string(broker.broker_type))));
  put(out, "broker.base_url", toml_string(broker.base_url));
  if (broker.gateway_address)
    put(out, "broker.gateway_address", toml_string(*broker.gateway_address));
  if (broker.client_id) put(out, "broker.client_id", std::to_string(*broker.client_id));
  if (broker.username) put(out, "broker.username", toml_string(*broker.username));
  if (broker.password) put(out, "broker.password", toml_string(*broker.password));
  out += '\n';

  if (config.account.id) put(out, "account.id", toml_string(*config.account.id));
  put(out, "account.allow_live", config.account.allow_live ? "true" : "false");
  out += '\n';

  put(out, "tui.refresh_ms", std::to_string(config.tui.refresh_ms));
  if (config.tui.debug_log) put(out, "tui.debug_log", toml_string(*config.tui.debug_log));
  out += '\n';

  if (config.hotkeys.empty()) {
    out += "hotkeys = []\n";
  } else {
    out += "hotkeys = [\n";
    for (std::size_t i = 0; i < config.hotkeys.size(); ++i) {
      const HotkeyBinding& binding = config.hotkeys[i];
      out += "  { key = " + toml_string(binding.key) + ", action = " + toml_string(binding.action);
      if (binding.quantity) out += ", quantity = " + toml_float(*binding.quantity);
      if (binding.price_offset) out += ", price_offset = " + toml_float(*binding.price_offset);
      if (unknown != nullptr && i < unknown->hotkey_extras.size()) {
        out += unknown->hotkey_extras[i];
      }
      out += " },\n";
    }
    out += "]\n";
  }

  if (config.theme) {
    out += '\n';
    put(out, "theme", toml_string(*config.theme));
  }
  if (config.risk) {
    const RiskConfig& risk = *config.risk;
    out += '\n';
    if (risk.max_order_quantity) {
      put(out, "risk.max_order_quantity", toml_float(*risk.max_order_quantity));
    }
    if (risk.max_order_notional) {
      put(out, "risk.max_order_notional", toml_float(*risk.max_order_notional));
    }
    if (risk.max_price_deviation_pct) {
      put(out, "risk.max_price_deviation_pct", toml_float(*risk.max_price_deviation_pct));
    }
    put(out, "risk.confirm", toml_string(std::string(confirm_word(risk.confirm))));
  }
  if (unknown != nullptr && !unknown->lines.empty()) {
    out += '\n';
    out += unknown->lines;
  }
  return out;
}

}  // namespace

std::string to_toml(const Config& config) { return render_toml(config, nullptr); }

Result<std::string> rewrite_without_login(std::string_view text) {
  auto root = config_detail::parse_toml(text);
  HALCYX_TRY(root);
  auto config = config_detail::read_config(*root);
  HALCYX_TRY(config);
  config->broker.username.reset();
  config->broker.password.reset();
  const UnknownKeys unknown = unknown_keys(*root);
  return render_toml(*config, &unknown);
}

}  // namespace halcyx
