// Fault switches of the simulators: the interface a simulator carries faults out through, the
// commands of its control port and the start-up options that set the same faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halcyx::sim {

// What a simulator can do to its clients. Every call takes effect before it returns.
class FaultSwitch {
 public:
  virtual ~FaultSwitch() = default;
  // Cuts every open connection.
  virtual void drop_connections() = 0;
  // Cuts every open connection once `delay` has passed; a later call replaces a pending one.
  virtual void drop_connections_after(std::chrono::milliseconds delay) = 0;
  // Refuses new connections for `duration` (zero: accepts again at once).
  virtual void refuse_connections_for(std::chrono::milliseconds duration) = 0;
  // Stalled, the simulator accepts and reads but answers nothing until the stall ends.
  virtual void set_stalled(bool stalled) = 0;
  virtual void refuse_logins(bool refuse) = 0;
};

// Carries faults out on a fake server with members of the same names (FakeGateway,
// FakeDxTradeServer).
template <class Fake>
class FakeFaultSwitch final : public FaultSwitch {
 public:
  explicit FakeFaultSwitch(Fake& fake) : fake_(fake) {}
  void drop_connections() override { fake_.drop_connections(); }
  void drop_connections_after(std::chrono::milliseconds delay) override {
    fake_.drop_connections_after(delay);
  }
  void refuse_connections_for(std::chrono::milliseconds duration) override {
    fake_.refuse_connections_for(duration);
  }
  void set_stalled(bool stalled) override { fake_.set_stalled(stalled); }
  void refuse_logins(bool refuse) override { fake_.refuse_logins(refuse); }

 private:
  Fake& fake_;
};

struct FaultCommand {
  enum class Kind { drop, drop_after, refuse, stall, logins };
  Kind kind = Kind::drop;
  std::chrono::milliseconds duration{0};  // drop_after, refuse
  bool on = false;                        // stall: stalled; logins: refused
  bool operator==(const FaultCommand&) const = default;
};

// The longest time a command or option takes: one day.
inline constexpr std::chrono::seconds kMaxFaultSeconds{86400};

// Reads SECONDS: a non-negative decimal number ("2", "0.25") up to kMaxFaultSeconds, rounded
// to whole milliseconds. Errors: the reason as text.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> parse_seconds(
    std::string_view text);

// Reads one control line: "drop", "drop-after SECONDS", "refuse SECONDS", "stall on|off" or
// "logins refuse|accept"; words are separated by spaces and a trailing CR is ignored. Errors:
// the reason as text (the control port answers it after "error: ").
[[nodiscard]] std::expected<FaultCommand, std::string> parse_fault_command(std::string_view line);

// Carries one command out.
void apply(FaultSwitch& faults, const FaultCommand& command);

struct FaultOptions {
  std::optional<std::chrono::milliseconds> drop_after;
  std::optional<std::chrono::milliseconds> refuse_for;
  bool stall = false;
  bool refuse_logins = false;
  std::optional<std::uint16_t> control_port;
  std::string control_port_file;  // non-empty: write the control port there
  // Whether the control port is wanted (either option asks for it; the file alone means any
  // free port).
  [[nodiscard]] bool wants_control() const {
    return control_port.has_value() || !control_port_file.empty();
  }
};

enum class OptionResult {
  not_mine,  // args[i] is not a fault option
  taken,     // read (with its value; i is on the last word read)
  bad,       // a fault option with a missing or bad value
};

// Takes the fault option at args[i] and its value.
[[nodiscard]] OptionResult take_fault_option(std::span<char* const> args, std::size_t& i,
                                             FaultOptions& options);

// Sets the faults the options ask for at start.
void apply_start_faults(FaultSwitch& faults, const FaultOptions& options);

// The fault options and control commands for a simulator's usage text.
inline constexpr std::string_view kFaultUsage =
    "Faults, for tests and demos:\n"
    "  --drop-after SECONDS      cut every connection SECONDS after start (once)\n"
    "  --refuse-for SECONDS      refuse connections for SECONDS after start\n"
    "  --stall                   start stalled: accept and read, answer nothing\n"
    "  --refuse-logins           refuse every login\n"
    "  --control-port PORT       take fault commands on 127.0.0.1:PORT (0: any free port)\n"
    "  --control-port-file PATH  write the control port to PATH (alone: any free port)\n"
    "Control commands, one a line, each answered \"ok\" or \"error: REASON\":\n"
    "  drop                  cut every connection now\n"
    "  drop-after SECONDS    cut every connection SECONDS from now (replaces a pending one)\n"
    "  refuse SECONDS        refuse new connections for SECONDS (0: accept again now)\n"
    "  stall on|off          stop answering / answer again (held requests are answered)\n"
    "  logins refuse|accept  refuse logins / accept them again\n";

// Writes "PORT\n" to `path` through a temporary file and a rename, so a reader never sees a
// partial file. False when that fails.
[[nodiscard]] bool write_port_file(const std::string& path, std::uint16_t port);

}  // namespace halcyx::sim
