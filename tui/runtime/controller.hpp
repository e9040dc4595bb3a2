// What the runner needs of the screen's controller: keys and the session's steps in, requests
// out, results back, and a frame drawn on request. The trading screen's controller is adapted
// to it; tests and benchmarks drive the runner with small ones of their own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grid.hpp"
#include "keys.hpp"
#include "screen_api.hpp"

namespace halcyx::tui {

class Controller {
 public:
  virtual ~Controller() = default;
  // One key the user pressed.
  virtual std::vector<IssuedRequest> on_key(const Key& key, const SessionView& view) = 0;
  // The session moved on (events applied, or only the clock): the step's view.
  virtual std::vector<IssuedRequest> on_step(const SessionView& view) = 0;
  // A request the runner carried out ended.
  virtual void on_result(const RequestResult& result, const SessionView& view) = 0;
  // Draws the whole screen into `grid` (sized to the terminal by the caller).
  virtual void render(Grid& grid, const SessionView& view) = 0;
  // True once the user asked to leave.
  [[nodiscard]] virtual bool quit() const = 0;
  // Where the terminal's cursor shows after render (column, row); absent: hidden.
  [[nodiscard]] virtual std::optional<std::pair<int, int>> cursor() const { return std::nullopt; }
  // Lines for the debug log since the previous call (orders, confirmations, rejections), each
  // with its time.
  virtual std::vector<std::string> take_log_lines() = 0;
};

}  // namespace halcyx::tui
