/*
 * Registers the close command, which closes all or half of a position at market. Parsing fills a
 * shared Options. Running loads the configuration, opens an OrderSession, waits for a quote,
 * refreshes the positions where the broker allows it, finds the position and builds the closing
 * order. It then hands an OrderPlan to preview_or_submit, which either shows the order or sends it
 * after confirmation. The plan's send function is chosen from the broker and --half.
 */
#include "close_command.hpp"

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "order_command.hpp"
#include "orders/order_lookup.hpp"
#include "orders/order_outcome.hpp"
#include "orders/order_text.hpp"

namespace halcyx::cli {

CommandSpec close_command() {
  struct Options {
    std::string symbol;
    bool half = false;
    bool preview = false;
    bool submit = false;
    bool yes = false;
  };
  auto options = std::make_shared<Options>();
  CommandSpec command;
  command.name = "close";
  command.description = "Preview or send the close of a position at market";
  command.examples =
      "  halcyx-cli close AAPL --preview\n"
      "  halcyx-cli close AAPL --half --submit\n"
      "  halcyx-cli --json close AAPL --submit --yes\n";
  command.add_options = [options](CLI::App& app) {
    app.add_option("SYMBOL", options->symbol, "The position's symbol")->required();
    app.add_flag("--half", options->half, "Close half of the position (at least one share)");
    // The group makes CLI11 reject a command line that has neither or both of --preview and
    // --submit.
    CLI::Option_group* mode = app.add_option_group("mode", "Exactly one of these");
    mode->add_flag("--preview", options->preview, "Show what would be sent; send nothing");
    mode->add_flag("--submit", options->submit, "Send the closing order");
    mode->require_option(1);
    app.add_flag("--yes", options->yes, "Send without asking (needed off a terminal)");
  };
  command.run = [options](Context& context) -> int {
    auto config = load_config(context);
    if (!config) return config.error();
    auto opened = OrderSession::open(context, *config);
    if (!opened) return opened.error();
    OrderSession& session = **opened;
    // The quote wait also applies what the stream brought since the connect.
    session.await_quote(options->symbol, kQuoteWait);
    // The positions as the broker has them now. Interactive Brokers answers a request for
    // them (the state's list when it fails); DXtrade has none, its push stream keeps the
    // state's list current.
    AppState& state = session.state();
    // When this request fails, the list from the connect is kept unchanged.
    if (session.handle().broker_name() == "ibkr") {
      if (auto fresh = session.handle().get_positions(); fresh) {
        state.positions = std::move(*fresh);
      }
    }
    const Position* position = find_position(state, options->symbol);
    if (position == nullptr) {
      return report_failure(context, "config", "No position in " + options->symbol, kExitOther);
    }
    const std::string account = state.current_account_id().value_or("");
    const auto closing = closing_order(*position, options->half, account);
    // An empty result from closing_order is reported the same way as a missing position.
    if (!closing) {
      return report_failure(context, "config", "No position in " + options->symbol, kExitOther);
    }
    OrderPlan plan{*closing, close_question(*closing), nullptr};
    // Only a whole close at DXtrade uses that broker's close operation; a half close, or any close
    // at another broker, submits the closing order as an ordinary order.
    const bool whole_at_dxtrade = !options->half && session.handle().broker_name() == "dxtrade";
    if (whole_at_dxtrade) {
      // DXtrade closes a whole position by its own operation.
      const std::string code =
          position->positionKey ? position->positionKey->positionCode.value_or("") : "";
      // The code and symbol are copied into the lambda, so the send never reads position again
      // when it runs later.
      plan.send = [code, symbol = closing->symbol](BrokerHandle& handle) -> Result<OrderAck> {
        auto closed = handle.close_position(code, symbol);
        if (!closed) return std::unexpected(std::move(closed.error()));
        return OrderAck{*closed, order_id_in_reply(*closed)};
      };
    } else {
      plan.send = [order = *closing](BrokerHandle& handle) { return handle.submit_order(order); };
    }
    return preview_or_submit(context, *config, session, plan, options->submit, options->yes);
  };
  return command;
}

}  // namespace halcyx::cli
