// Shared by the transport tests: starting the fake server.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "fake_dxtrade.hpp"

namespace halcyx::net::testing {

// Starts the fake server with the given options; if it fails, it records a non-fatal test failure
// with the server's error and returns null, so each caller must ASSERT_TRUE the result before
// using it.
inline std::unique_ptr<fake::FakeDxTradeServer> start_server(
    fake::FakeDxTradeOptions options = {}) {
  auto server = fake::FakeDxTradeServer::start(std::move(options));
  if (!server) {
    ADD_FAILURE() << "fake server did not start: " << server.error();
    return nullptr;
  }
  return std::move(*server);
}

// Keeps only the header names, in the order they were received, so tests can check order without
// values.
inline std::vector<std::string> names_of(const fake::HeaderList& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

}  // namespace halcyx::net::testing
