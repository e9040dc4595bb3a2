/*
 * Turns text into fault actions. parse_fault_command splits a control line into words and builds a
 * FaultCommand, reading durations with parse_seconds, and apply maps each command kind to one
 * FaultSwitch call. take_fault_option reads the same faults from command-line arguments into
 * FaultOptions, which apply_start_faults replays on a FaultSwitch at start. write_port_file
 * publishes the control port so another process can find it.
 */
#include "fault_command.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <vector>

namespace halcyx::sim {

namespace {

// Only the space character separates words; leading, trailing and repeated spaces make no empty
// words, so " drop  now " gives {"drop", "now"}.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const auto end = line.find(' ', start);
    words.push_back(line.substr(start, end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return words;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  // from_chars fails on a sign and on values past 65535; the end check rejects trailing text such
  // as "8080x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> parse_seconds(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected("bad number of seconds \"" + std::string(text) + "\"");
  };
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Rejects "", ".5", "2.", "-1", "1e3" and "1.2.3" (the fraction then holds a dot).
  if (whole.empty() || !digits(whole) || !digits(fraction) ||
      (dot != std::string_view::npos && fraction.empty())) {
    return bad();
  }
  // The six-digit limit keeps stoll from ever seeing a value too large for it; the second check
  // catches 86401 to 999999.
  if (whole.size() > 6 || std::stoll(std::string(whole)) > kMaxFaultSeconds.count()) {
    return std::unexpected("at most " + std::to_string(kMaxFaultSeconds.count()) + " seconds");
  }
  std::int64_t ms = std::stoll(std::string(whole)) * 1000;
  // Milliseconds from the first three decimals, rounded by the fourth.
  std::int64_t scale = 100;
  // Example: "1.2345" gives 1000 + 200 + 30 + 4 = 1234, and the fourth decimal 5 rounds up to
  // 1235; decimals past the fourth are ignored.
  for (std::size_t i = 0; i < fraction.size() && i < 4; ++i) {
    const int digit = fraction[i] - '0';
    if (i < 3) {
      ms += digit * scale;
      scale /= 10;
    } else if (digit >= 5) {
      ms += 1;
    }
  }
  // Rounding can pass the limit: "86400.0005" becomes 86400001 ms and is refused, while "86400" is
  // accepted.
  if (ms > std::chrono::milliseconds(kMaxFaultSeconds).count()) {
    return std::unexpected("at most " + std::to_string(kMaxFaultSeconds.count()) + " seconds");
  }
  return std::chrono::milliseconds(ms);
}

std::expected<FaultCommand, std::string> parse_fault_command(std::string_view line) {
  // Stripped before splitting, so "drop\r" from a CRLF client matches "drop".
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = words_of(line);
  if (words.empty()) return std::unexpected("empty command");
  const std::string_view name = words[0];
  // Counts words after the name exactly: "drop now" gives "drop takes no argument", and "refuse"
  // alone gives "refuse takes one argument".
  const auto arguments = [&](std::size_t count) -> std::expected<void, std::string> {
    if (words.size() == count + 1) return {};
    if (count == 0) return std::unexpected(std::string(name) + " takes no argument");
    return std::unexpected(std::string(name) + " takes one argument");
  };
  FaultCommand command;
  if (name == "drop") {
    if (auto ok = arguments(0); !ok) return std::unexpected(ok.error());
    command.kind = FaultCommand::Kind::drop;
    return command;
  }
  if (name == "drop-after" || name == "refuse") {
    if (auto ok = arguments(1); !ok) return std::unexpected(ok.error());
    auto duration = parse_seconds(words[1]);
    if (!duration) return std::unexpected(duration.error());
    command.kind = name == "refuse" ? FaultCommand::Kind::refuse : FaultCommand::Kind::drop_after;
    command.duration = *duration;
    return command;
  }
  if (name == "stall" || name == "logins") {
    if (auto ok = arguments(1); !ok) return std::unexpected(ok.error());
    const bool stall = name == "stall";
    // The two commands share one parse: stall takes on/off, logins takes refuse/accept, and `on`
    // is true for the first word of each pair. Matching is case-sensitive.
    const std::string_view yes = stall ? "on" : "refuse";
    const std::string_view no = stall ? "off" : "accept";
    if (words[1] != yes && words[1] != no) {
      return std::unexpected(std::string(name) + " takes " + std::string(yes) + " or " +
                             std::string(no));
    }
    command.kind = stall ? FaultCommand::Kind::stall : FaultCommand::Kind::logins;
    command.on = words[1] == yes;
    return command;
  }
  return std::unexpected("unknown command \"" + std::string(name) + "\"");
}

void apply(FaultSwitch& faults, const FaultCommand& command) {
  switch (command.kind) {
    case FaultCommand::Kind::drop:
      faults.drop_connections();
      break;
    case FaultCommand::Kind::drop_after:
      faults.drop_connections_after(command.duration);
      break;
    case FaultCommand::Kind::refuse:
      faults.refuse_connections_for(command.duration);
      break;
    case FaultCommand::Kind::stall:
      faults.set_stalled(command.on);
      break;
    case FaultCommand::Kind::logins:
      faults.refuse_logins(command.on);
      break;
  }
}

// Flags without a value leave i where it was. A value option moves i onto its value before
// checking it, so a bad value returns bad with i already advanced, while a missing value returns
// bad with i unchanged.
OptionResult take_fault_option(std::span<char* const> args, std::size_t& i, FaultOptions& options) {
  const std::string_view arg = args[i];
  if (arg == "--stall") {
    options.stall = true;
    return OptionResult::taken;
  }
  if (arg == "--refuse-logins") {
    options.refuse_logins = true;
    return OptionResult::taken;
  }
  if (arg != "--drop-after" && arg != "--refuse-for" && arg != "--control-port" &&
      arg != "--control-port-file") {
    return OptionResult::not_mine;
  }
  if (i + 1 >= args.size()) return OptionResult::bad;
  const std::string_view value = args[++i];
  if (arg == "--control-port-file") {
    if (value.empty()) return OptionResult::bad;
    options.control_port_file = value;
    return OptionResult::taken;
  }
  if (arg == "--control-port") {
    std::uint16_t port = 0;
    if (!parse_port(value, port)) return OptionResult::bad;
    options.control_port = port;
    return OptionResult::taken;
  }
  auto duration = parse_seconds(value);
  if (!duration) return OptionResult::bad;
  (arg == "--drop-after" ? options.drop_after : options.refuse_for) = *duration;
  return OptionResult::taken;
}

// The control port options are not faults and are ignored here.
void apply_start_faults(FaultSwitch& faults, const FaultOptions& options) {
  if (options.refuse_logins) faults.refuse_logins(true);
  if (options.stall) faults.set_stalled(true);
  if (options.refuse_for) faults.refuse_connections_for(*options.refuse_for);
  if (options.drop_after) faults.drop_connections_after(*options.drop_after);
}

bool write_port_file(const std::string& path, std::uint16_t port) {
  const std::string temporary = path + ".tmp";
  std::ofstream out(temporary);
  out << port << "\n";
  out.close();
  // The stream is tested after close, so a failed open, write or flush skips the rename; rename
  // then replaces `path` in one step.
  return out && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace halcyx::sim
