/*
 * Registers the cancel command: the order id and --yes are bound into a shared Options that the
 * parser fills and the run step later reads. Running loads the configuration, connects, finds the
 * working order by id in the session's state, asks for confirmation, sends the cancel through the
 * session's handle and prints the broker's confirmation. Each failure ends the run with its own
 * exit status.
 */
#include "cancel_command.hpp"

#include <memory>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "order_command.hpp"
#include "orders/order_lookup.hpp"
#include "orders/order_text.hpp"
#include "printable.hpp"
#include "record_json.hpp"

namespace halcyx::cli {

CommandSpec cancel_command() {
  struct Options {
    std::string order_id;
    bool yes = false;
  };
  // Both lambdas capture this pointer, so the bound fields stay alive from parsing until the run
  // step reads them.
  auto options = std::make_shared<Options>();
  CommandSpec command;
  command.name = "cancel";
  command.description = "Cancel a working order";
  command.examples =
      "  halcyx-cli cancel 880001\n"
      "  halcyx-cli cancel 880001 --yes\n"
      "  halcyx-cli --json cancel 880001 --yes\n";
  command.add_options = [options](CLI::App& app) {
    app.add_option("ORDER_ID", options->order_id, "The order id the orders report shows")
        ->required();
    app.add_flag("--yes", options->yes, "Cancel without asking (needed off a terminal)");
  };
  command.run = [options](Context& context) -> int {
    auto config = load_config(context);
    if (!config) return config.error();
    auto session = connect_session(context, *config);
    if (!session) return session.error();
    const Order* order = find_working_order(session->state, options->order_id);
    if (order == nullptr) {
      return report_failure(context, "config", "No working order " + options->order_id,
                            kExitOther);
    }
    const std::string account = session->state.current_account_id().value_or("");
    // A non-zero result from confirm_sending stops the command and becomes its exit status; zero
    // goes on to the send.
    if (const int refused = confirm_sending(context, *config, session->state, options->yes,
                                            cancel_question(*order, account))) {
      return refused;
    }
    auto cancelled = session->handle->cancel_order(
        account, cancel_request_id(*order, session->handle->broker_name()));
    if (!cancelled) return report_failure(context, "Cancel failed", cancelled.error());
    // With --json the output is one object such as {"orderId":"880001","confirmation":...};
    // otherwise it is the confirmation text made printable.
    if (context.json) {
      OrderedJson out = OrderedJson::object();
      out["orderId"] = options->order_id;
      out["confirmation"] = *cancelled;
      context.out << dump_line(out) << '\n';
    } else {
      fmt::print(context.out, "{}\n", printable_lines(*cancelled));
    }
    context.out.flush();
    return kExitOk;
  };
  return command;
}

}  // namespace halcyx::cli
