// The trading screen's controller as the runner drives it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "controller.hpp"
#include "trade_screen.hpp"

namespace halcyx::tui {

// Adapts a TradeScreen to the Controller interface the runner calls. Every override forwards its
// arguments unchanged to the single screen_ member and returns whatever that member returns, so
// keys, steps, request results, drawing, the quit flag, the cursor and log lines all come from the
// screen. The constructor passes the config, symbols and colour flag straight through.
class TradeController final : public Controller {
 public:
  TradeController(const Config& config, std::vector<std::string> symbols, bool no_color)
      : screen_(config, std::move(symbols), no_color) {}

  std::vector<IssuedRequest> on_key(const Key& key, const SessionView& view) override {
    return screen_.on_key(key, view);
  }
  std::vector<IssuedRequest> on_step(const SessionView& view) override {
    return screen_.on_step(view);
  }
  void on_result(const RequestResult& result, const SessionView& view) override {
    screen_.on_result(result, view);
  }
  void render(Grid& grid, const SessionView& view) override { screen_.render(grid, view); }
  [[nodiscard]] bool quit() const override { return screen_.quit(); }
  [[nodiscard]] std::optional<std::pair<int, int>> cursor() const override {
    return screen_.cursor();
  }
  std::vector<std::string> take_log_lines() override { return screen_.take_log_lines(); }

 private:
  TradeScreen screen_;
};

}  // namespace halcyx::tui
