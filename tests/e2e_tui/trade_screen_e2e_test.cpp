// `halcyx-cli trade` under tmux, typed at a shell in a private tmux server (120x40, UTF-8),
// against the DXtrade and TWS simulators' trading run in this process, so a case asks the
// simulator what it received: the screen shows the account, positions and orders; quotes move;
// SAFE refuses an order key; armed, Shift+! sends a limit buy at the ask; a live account asks and
// `n` sends nothing; a dropped link shows RECONNECTING then UP; a resize lays the screen out
// again; `q` and SIGTERM give the shell its terminal back; failures before the screen opens
// leave the terminal alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "dx_market.hpp"
#include "fake_dxtrade.hpp"
#include "market_model.hpp"
#include "paper_login.hpp"
#include "process.hpp"
#include "rest_routes.hpp"
#include "trading_gateway.hpp"
#include "tws/requests.hpp"

namespace {

using namespace std::chrono_literals;
using halcyx::e2e::ProcessOptions;
using halcyx::e2e::ScratchDir;
using Clock = std::chrono::steady_clock;

// The shell's prompt as the pane shows it (capture-pane drops the trailing blank).
constexpr const char* kPrompt = "hx-prompt$";
constexpr const char* kPlaceOrderPath = "/api/orders/single";

halcyx::sim::market::MarketSettings market(bool live) {
  halcyx::sim::market::MarketSettings settings;
  settings.seed = 3;
  settings.rate = 20;
  settings.live = live;
  settings.fixed_quotes.emplace("FIXD", halcyx::sim::market::FixedQuote{50.00, 50.10});
  return settings;
}

// A shell in a private tmux server, inside a keyring session and HOME of its own.
class Tmux {
 public:
  Tmux() : socket_("hx-e2e-tui-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
    const std::string shell = std::string(HALCYX_WITH_KEYRING) +
                              " env PS1='" + kPrompt + " ' bash --norc --noprofile";
    run({"-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", "-e", "LANG=C.UTF-8",
         "-e", "LC_ALL=C.UTF-8", shell});
    started_ = wait_for([](const std::string& pane) { return pane.find(kPrompt) != npos; });
  }
  ~Tmux() { run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  // Presses keys by tmux's names ("Escape", "M-1", "Enter").
  void press(const std::string& key) { run({"send-keys", "-t", "0", key}); }
  void resize(int width, int height) {
    run({"resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
  }
  // Types `text` as it is, then Enter when asked.
  void type(const std::string& text, bool enter = false) {
    run({"send-keys", "-t", "0", "-l", text});
    if (enter) run({"send-keys", "-t", "0", "Enter"});
  }
  [[nodiscard]] std::string pane() const { return run({"capture-pane", "-p", "-t", "0"}); }
  [[nodiscard]] std::string show(const std::string& format) const {
    std::string out = run({"display", "-p", "-t", "0", format});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Polls the pane every 75 ms until `holds`; false after `limit`.
  bool wait_for(const std::function<bool(const std::string&)>& holds,
                std::chrono::seconds limit = 10s) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (holds(pane())) return true;
      std::this_thread::sleep_for(75ms);
    }
    return false;
  }
  bool wait_for_text(const std::string& text) const {
    return wait_for([&](const std::string& pane) { return pane.find(text) != npos; });
  }

  static constexpr auto npos = std::string::npos;

 private:
  std::string run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", socket_});
    ProcessOptions options;
    options.timeout = 10s;
    return halcyx::e2e::run_process(HALCYX_TMUX, args, options).out;
  }
  static inline std::atomic<int> count_{0};
  std::string socket_;
  bool started_ = false;
};

// The process whose command line holds `argument` (this case's own configuration file); 0 when
// there is none.
pid_t process_with_argument(const std::string& argument) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ScratchDir::read(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(argument) != std::string::npos && cmdline.find("bash") == std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

// The pane's first line: the status bar.
std::string status_bar(const std::string& pane) { return pane.substr(0, pane.find('\n')); }

// The pane's first line that starts with `symbol` (the watchlist comes before the positions)
// and holds `text`; empty when none does.
std::string row_of(const std::string& pane, const std::string& symbol,
                   const std::string& text = "") {
  std::size_t at = 0;
  while (at < pane.size()) {
    const std::size_t end = std::min(pane.find('\n', at), pane.size());
    const std::string line = pane.substr(at, end - at);
    if (line.rfind(symbol + " ", 0) == 0 && line.find(text) != std::string::npos) return line;
    at = end + 1;
  }
  return {};
}

class TradeScreenE2e : public ::testing::Test {
 protected:
  // Starts the screen on `config_body` (a [broker] table) watching `symbols`, and waits until
  // it shows `account`. `-c CONFIG` goes before the command name, or after it.
  void open_screen(const std::string& config_body, const std::string& symbols,
                   const std::string& account, bool config_after_trade = false) {
    ASSERT_TRUE(tmux_.started()) << tmux_.pane();
    log_ = scratch_.path() / "debug.log";
    config_path_ = scratch_.write(
        "config.toml", config_body + "\n[tui]\ndebug_log = \"" + log_.string() + "\"\n");
    const std::string config = "-c " + config_path_.string();
    const std::string command =
        config_after_trade ? "trade " + symbols + " " + config : config + " trade " + symbols;
    tmux_.type(halcyx::e2e::cli_path().string() + " " + command + "; echo \"exit=$?\"", true);
    // The DXtrade login alone waits for the handshake and the account switch by design.
    ASSERT_TRUE(tmux_.wait_for(
        [&](const std::string& pane) {
          return status_bar(pane).find(account) != Tmux::npos &&
                 pane.find("Watchlist") != Tmux::npos;
        },
        30s))
        << dump();
    EXPECT_EQ(tmux_.show("#{alternate_on}"), "1");
  }

  // Waits until the FIXD quote shows, the screen's data is in.
  void wait_for_fixd() {
    ASSERT_TRUE(tmux_.wait_for([](const std::string& pane) {
      return row_of(pane, "FIXD").find("50.10") != Tmux::npos;
    })) << dump();
  }

  void arm() {
    tmux_.type("A");
    ASSERT_TRUE(tmux_.wait_for(
        [](const std::string& pane) { return status_bar(pane).find("ARMED") != Tmux::npos; }))
        << dump();
  }

  // Quits with q and checks that the shell has its terminal back.
  void quit_and_expect_restored(const std::string& exit_line = "exit=0") {
    tmux_.type("q");
    ASSERT_TRUE(tmux_.wait_for([&](const std::string& pane) {
      return pane.find(exit_line + "\n" + kPrompt) != Tmux::npos;
    })) << dump();
    EXPECT_EQ(tmux_.show("#{alternate_on}"), "0");
  }

  std::string dump() const {
    return "pane:\n" + tmux_.pane() + "\ndebug log:\n" + ScratchDir::read(log_);
  }

  ScratchDir scratch_;
  Tmux tmux_;
  std::filesystem::path log_;
  std::filesystem::path config_path_;
};

class DxTradeScreen : public TradeScreenE2e {
 protected:
  void start_sim(bool live) {
    auto started = halcyx::fake::FakeDxTradeServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    auto trading = halcyx::dxsim::DxMarket::create(*server_, market(live));
    halcyx::dxsim::install_rest_routes(*server_, trading);
    ticker_.emplace(trading);
  }
  std::string config() const {
    return "[broker]\nbase_url = \"" + server_->base_url() +
           "\"\nusername = \"demo\"\npassword = \"demo-password\"\n[account]\nallow_live = true\n";
  }
  std::size_t orders_sent() const { return server_->requests_to(kPlaceOrderPath).size(); }

  std::unique_ptr<halcyx::fake::FakeDxTradeServer> server_;
  std::optional<halcyx::dxsim::MarketTicker> ticker_;
};

TEST_F(DxTradeScreen, ShowsTheAccountItsPositionsAndOrdersAndMovingQuotes) {
  start_sim(false);
  open_screen(config(), "AAPL FIXD", "DEMO-1");
  EXPECT_NE(status_bar(tmux_.pane()).find("PAPER"), Tmux::npos);
  // DEMO-1's positions and working orders, and the position symbols join the watchlist.
  ASSERT_TRUE(tmux_.wait_for([](const std::string& pane) {
    return pane.find("5001") != Tmux::npos && pane.find("NVDA") != Tmux::npos &&
           !row_of(pane, "TSLA", " -20 ").empty() && pane.find("Equity") != Tmux::npos;
  })) << dump();
  wait_for_fixd();
  std::string first;
  ASSERT_TRUE(tmux_.wait_for([&](const std::string& pane) {
    first = row_of(pane, "AAPL");
    return first.find('.') != Tmux::npos;
  })) << dump();
  ASSERT_TRUE(tmux_.wait_for([&](const std::string& pane) {
    const std::string now = row_of(pane, "AAPL");
    return !now.empty() && now != first;
  })) << "the AAPL quote did not move from: " << first << "\n" << dump();
  quit_and_expect_restored();
}

TEST_F(DxTradeScreen, SafeRefusesTheHotkeyArmedItSendsALimitBuyAtTheAsk) {
  start_sim(false);
  open_screen(config(), "FIXD", "DEMO-1");
  wait_for_fixd();
  EXPECT_NE(status_bar(tmux_.pane()).find("SAFE"), Tmux::npos);
  tmux_.type("!");
  ASSERT_TRUE(tmux_.wait_for_text("SAFE: press A (or :arm) to arm order keys")) << dump();
  EXPECT_EQ(orders_sent(), 0u);

  arm();
  tmux_.type("!");
  ASSERT_TRUE(server_->wait_until([&] { return orders_sent() == 1; }, 10s)) << dump();
  const auto body = nlohmann::json::parse(server_->requests_to(kPlaceOrderPath).at(0).body);
  EXPECT_EQ(body["accountId"], "DEMO-1");
  EXPECT_EQ(body["orderSide"], "BUY");
  EXPECT_EQ(body["orderType"], "LIMIT");
  EXPECT_EQ(body["timeInForce"], "DAY");
  EXPECT_EQ(body["quantity"], 1);
  EXPECT_DOUBLE_EQ(body["limitPrice"].get<double>(), 50.10);
  EXPECT_EQ(body["legs"][0]["symbol"], "FIXD");
  // The confirmation reaches the message line and the debug log.
  ASSERT_TRUE(tmux_.wait_for_text("BUY 1 FIXD LIMIT 50.10 DAY on account DEMO-1")) << dump();

  // Alt+1 arrives as ESC then 1: a limit sell 1 at the bid - 0.05.
  tmux_.press("M-1");
  ASSERT_TRUE(server_->wait_until([&] { return orders_sent() == 2; }, 10s)) << dump();
  const auto sell = nlohmann::json::parse(server_->requests_to(kPlaceOrderPath).at(1).body);
  EXPECT_EQ(sell["orderSide"], "SELL");
  EXPECT_EQ(sell["quantity"], -1);
  EXPECT_DOUBLE_EQ(sell["limitPrice"].get<double>(), 49.95);

  // Two lone ESCs (each told apart by the pause after it) disarm.
  tmux_.press("Escape");
  tmux_.press("Escape");
  ASSERT_TRUE(tmux_.wait_for(
      [](const std::string& pane) { return status_bar(pane).find("SAFE") != Tmux::npos; }))
      << dump();
  quit_and_expect_restored();
  EXPECT_NE(ScratchDir::read(log_).find("BUY 1 FIXD LIMIT 50.10"), std::string::npos);
  EXPECT_EQ(orders_sent(), 2u);
}

TEST_F(DxTradeScreen, AResizedWindowIsLaidOutAgain) {
  start_sim(false);
  open_screen(config(), "FIXD", "DEMO-1");
  tmux_.resize(70, 20);
  ASSERT_TRUE(tmux_.wait_for_text("needs at least 80x24")) << dump();
  tmux_.resize(100, 30);
  ASSERT_TRUE(tmux_.wait_for([](const std::string& pane) {
    return pane.find("Watchlist") != Tmux::npos && pane.find("needs at least") == Tmux::npos;
  })) << dump();
  quit_and_expect_restored();
}

TEST_F(DxTradeScreen, ALiveAccountAsksAndNSendsNothing) {
  start_sim(true);
  open_screen(config(), "FIXD", "DEMO-1");
  EXPECT_NE(status_bar(tmux_.pane()).find("LIVE"), Tmux::npos);
  wait_for_fixd();
  arm();
  tmux_.type("!");
  const std::string question = "Send BUY 1 FIXD LIMIT 50.10 DAY on account DEMO-1? [y/N]";
  ASSERT_TRUE(tmux_.wait_for_text(question)) << dump();
  tmux_.type("n");
  ASSERT_TRUE(tmux_.wait_for(
      [&](const std::string& pane) { return pane.find(question) == Tmux::npos; }))
      << dump();
  // The screen is still up and answering: nothing was sent.
  EXPECT_EQ(orders_sent(), 0u);
  quit_and_expect_restored();
  EXPECT_EQ(orders_sent(), 0u);
}

TEST_F(DxTradeScreen, ADroppedLinkShowsReconnectingThenUp) {
  start_sim(false);
  open_screen(config(), "FIXD", "DEMO-1");
  ASSERT_TRUE(tmux_.wait_for(
      [](const std::string& pane) { return status_bar(pane).find(" UP ") != Tmux::npos; }))
      << dump();
  server_->drop_connections();
  ASSERT_TRUE(tmux_.wait_for([](const std::string& pane) {
    return status_bar(pane).find("RECONNECTING") != Tmux::npos;
  })) << dump();
  // The first try comes after a second, then a whole DXtrade login and handshake.
  ASSERT_TRUE(tmux_.wait_for(
      [](const std::string& pane) { return status_bar(pane).find(" UP ") != Tmux::npos; }, 30s))
      << dump();
  quit_and_expect_restored();
}

TEST_F(DxTradeScreen, SigtermGivesTheTerminalBack) {
  start_sim(false);
  open_screen(config(), "FIXD", "DEMO-1");
  const pid_t screen = process_with_argument(config_path_.string());
  ASSERT_GT(screen, 0) << dump();
  ASSERT_EQ(::kill(screen, SIGTERM), 0);
  ASSERT_TRUE(tmux_.wait_for_text(std::string("exit=143\n") + kPrompt)) << dump();
  EXPECT_EQ(tmux_.show("#{alternate_on}"), "0");
}

class IbTradeScreen : public TradeScreenE2e {};

// Before the screen takes the terminal: a failed connection, or no terminal to take, ends with
// the usual error text on standard error and nothing written to standard output.
TEST(TradeWithoutAScreen, FailuresLeaveTheTerminalAlone) {
  halcyx::twssim::TradingGateway gateway(halcyx::twssim::paper_login_script(), market(false));
  ASSERT_TRUE(gateway.gateway().listening());
  std::uint16_t closed = 0;
  {
    halcyx::twssim::TradingGateway gone(halcyx::twssim::paper_login_script(), market(false));
    closed = gone.gateway().port();
  }
  struct Case {
    std::string address;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(closed), 3, "Connection failed: "},
      {gateway.gateway().address(), 1, "Cannot start the screen: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ScratchDir scratch;
    const auto config = scratch.write(
        "config.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                       "gateway_address = \"" + c.address + "\"\n");
    ProcessOptions options;
    options.timeout = 60s;
    const auto run = halcyx::e2e::run_cli({"trade", "-c", config.string()}, options);
    EXPECT_EQ(run.exit_code, c.exit) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "terminal control bytes: " << run.err;
  }
}

TEST_F(IbTradeScreen, ShowsTheAccountAndSendsTheHotkeyOrder) {
  halcyx::twssim::TradingGateway gateway(halcyx::twssim::paper_login_script(), market(false));
  ASSERT_TRUE(gateway.gateway().listening());
  open_screen("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
              "gateway_address = \"" + gateway.gateway().address() + "\"\n",
              "FIXD", "DU1234567", true);
  EXPECT_NE(status_bar(tmux_.pane()).find("PAPER"), Tmux::npos);
  ASSERT_TRUE(tmux_.wait_for([](const std::string& pane) {
    return !row_of(pane, "MSFT", " -25 ").empty();
  })) << dump();
  wait_for_fixd();
  arm();
  tmux_.type("!");
  ASSERT_TRUE(gateway.gateway().wait_for_request(tws::out::kPlaceOrder, 1, 10s))
      << dump();
  const auto sent = gateway.gateway().requests_with_id(tws::out::kPlaceOrder);
  ASSERT_EQ(sent.size(), 1u);
  const auto& fields = sent[0].fields;
  for (const std::string wanted : {"FIXD", "BUY", "1", "LMT", "50.1", "DAY", "DU1234567"}) {
    EXPECT_NE(std::find(fields.begin(), fields.end(), wanted), fields.end())
        << wanted << " not in the placeOrder request: " << sent[0].raw;
  }
  ASSERT_TRUE(tmux_.wait_for_text("BUY 1 FIXD LIMIT 50.10 DAY on account DU1234567")) << dump();
  quit_and_expect_restored();
  EXPECT_EQ(gateway.gateway().requests_with_id(tws::out::kPlaceOrder).size(), 1u);
}

}  // namespace
