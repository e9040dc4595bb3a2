// halcyx-dxsim: a DXtrade-like server on the loopback interface with a paper account, so that
// halcyx-cli can be tried without a broker account. Any login name and password are accepted.
//
//   halcyx-dxsim [--port N] [--port-file PATH]
//
// Serves plain http and ws on 127.0.0.1 until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>

#include "demo_account.hpp"
#include "fake_dxtrade.hpp"
#include "rest_routes.hpp"

namespace {

using halcyx::fake::FakeDxTradeServer;
using halcyx::fake::FakeReply;
using halcyx::fake::PushScript;

int usage() {
  std::fputs("usage: halcyx-dxsim [--port N] [--port-file PATH]\n", stderr);
  return 2;
}

PushScript session_script(std::string_view account) {
  return PushScript{halcyx::dxsim::session_frames(account)};
}

}  // namespace

int main(int argc, char** argv) {
  halcyx::fake::FakeDxTradeOptions options;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--port" || arg == "--port-file") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--port-file") {
        port_file = value;
        continue;
      }
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, so every thread inherits the mask and
  // main can wait for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = FakeDxTradeServer::start(options);
  if (!started) {
    std::fprintf(stderr, "halcyx-dxsim: cannot start: %s\n", started.error().c_str());
    return 1;
  }
  FakeDxTradeServer& server = **started;
  server.set_default_push_script(session_script(halcyx::dxsim::kFirstAccount));
  // An account switch decides what the next push connection shows.
  server.set_route("POST", "/api/accounts/switch", [&server](const auto& request) {
    const std::string account = request.query_param("accountId").value_or("");
    if (account != halcyx::dxsim::kFirstAccount && account != halcyx::dxsim::kSecondAccount) {
      return FakeReply::json(R"({"errorCode":"ACCOUNT_NOT_FOUND"})", 404);
    }
    server.set_default_push_script(session_script(account));
    return FakeReply::json("{}");
  });
  halcyx::dxsim::install_rest_routes(server);

  if (!port_file.empty()) {
    std::ofstream out(port_file + ".tmp");
    out << server.port() << "\n";
    out.close();
    if (!out || std::rename((port_file + ".tmp").c_str(), port_file.c_str()) != 0) {
      std::fprintf(stderr, "halcyx-dxsim: cannot write %s\n", port_file.c_str());
      return 1;
    }
  }
  std::printf("halcyx-dxsim: paper account DEMO-1 (and DEMO-2) on %s\n", server.base_url().c_str());
  std::printf("halcyx-dxsim: any login name and password are accepted; stop with Ctrl-C\n");
  std::fflush(stdout);

  // Quotes move once a second on the newest push connection.
  std::atomic<bool> stop{false};
  std::thread quotes([&] {
    for (std::uint64_t step = 1; !stop.load(); ++step) {
      for (int i = 0; i < 10 && !stop.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      (void)server.push(halcyx::dxsim::quote_frame(step));
    }
  });

  int signal = 0;
  sigwait(&stop_signals, &signal);
  stop.store(true);
  quotes.join();
  std::printf("halcyx-dxsim: stopped\n");
  return 0;
}
