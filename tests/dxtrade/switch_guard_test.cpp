// An account switch from a front end passes the live-account guard first: only an account the
// session knows as paper is switched to, unless live accounts are allowed.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dx_fixtures.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace halcyx::dxtrade::dxtest;

// ACC1 (paper, current), ACC2 (live), ACC3 (paper).
std::string mixed_accounts_frame() {
  // ACC1 is both the current account and the first entry in the list; passing "false" makes ACC2
  // paperMoney false.
  return envelope("ACCOUNTS", "{\"currentAccount\":" + account_json("ACC1") +
                                  ",\"availableAccounts\":[" + account_json("ACC1") + "," +
                                  account_json("ACC2", "false") + "," + account_json("ACC3") +
                                  "]}");
}

TEST(SwitchGuard, OnlyKnownPaperAccountsUnlessLiveIsAllowed) {
  struct Case {
    std::string target;
    bool allow_live;
    // Three states: nullopt means the switch goes through; an engaged false means refused as a
    // known live account; an engaged empty value means refused as an account the session does not
    // know, as for NOPE.
    std::optional<std::optional<bool>> refused_paper_flag;  // nullopt: switched
  };
  const std::vector<Case> cases = {
      {"ACC3", false, std::nullopt},
      {"ACC2", false, std::optional<bool>(false)},
      {"NOPE", false, std::optional<bool>()},
      {"ACC2", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.allow_live ? " (live allowed)" : ""));
    auto server = start_server();
    ASSERT_TRUE(server);
    // The default push script feeds the accounts and settings frames to connect_with's handshake.
    server->set_default_push_script(
        {.frames = {mixed_accounts_frame() + user_settings_frame("ACC1")}});
    Config config = config_for(server->base_url());
    config.account.allow_live = c.allow_live;
    ::testing::internal::CaptureStderr();
    auto session = connect_with(config, fast_options());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session) << session.error().display();
    // Counted after connect, so only requests made by switch_account are compared.
    const auto switches = server->requests_to("/api/accounts/switch").size();

    auto switched = session->handle->switch_account(c.target);
    if (!c.refused_paper_flag) {
      ASSERT_TRUE(switched) << switched.error().display();
      EXPECT_EQ(server->requests_to("/api/accounts/switch").size(), switches + 1);
      continue;
    }
    ASSERT_FALSE(switched);
    // The refusal carries the target and the inner flag, and must equal the error built from them.
    EXPECT_EQ(switched.error(), Error::live_account_guard(c.target, *c.refused_paper_flag));
    EXPECT_EQ(switched.error().cause(), Error::Cause::guard);
    EXPECT_EQ(server->requests_to("/api/accounts/switch").size(), switches);
    // account_id lives on the concrete handle; after a refusal the session must still be on ACC1.
    auto* dx = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(dx, nullptr);
    EXPECT_EQ(dx->account_id(), "ACC1");
  }
}

TEST(SwitchGuard, TheServersLaterAccountListCounts) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_default_push_script(
      {.frames = {mixed_accounts_frame() + user_settings_frame("ACC1")}});
  ::testing::internal::CaptureStderr();
  auto session = connect_with(config_for(server->base_url()), fast_options());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session) << session.error().display();
  // The stream has to run for the later ACCOUNTS push to reach the session.
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);

  // ACC3 is a live account now.
  ASSERT_TRUE(server->push(envelope(
      "ACCOUNTS", "{\"currentAccount\":" + account_json("ACC1") + ",\"availableAccounts\":[" +
                      account_json("ACC1") + "," + account_json("ACC3", "false") + "]}")));
  // Skips Tick and other events until the new Accounts event is delivered, so the list is taken in
  // before the switch is tried.
  for (;;) {
    auto event = stream->events.recv_timeout(std::chrono::seconds(5));
    ASSERT_TRUE(event);
    if (std::holds_alternative<event::Accounts>(*event)) break;
  }
  auto switched = session->handle->switch_account("ACC3");
  ASSERT_FALSE(switched);
  // ACC3 was paper at connect, but the later list marks it live, so the guard refuses it with a
  // known flag of false.
  EXPECT_EQ(switched.error(), Error::live_account_guard("ACC3", false));
}

}  // namespace
}  // namespace halcyx::dxtrade
