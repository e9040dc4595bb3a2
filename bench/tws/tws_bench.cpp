// Throughput of the TWS message decoder and the round trip of one request on loopback.
#include <string>

#include <tws/client.hpp>
#include <tws/decoder.hpp>
#include <tws/requests.hpp>
#include <tws/wire.hpp>

#include <benchmark/benchmark.h>

#include "fake_gateway.hpp"
#include "server_messages.hpp"

namespace {

// A stream of open orders, order statuses and positions, as a busy account would receive.
std::string order_stream(int messages) {
  tws::OpenOrder oo;
  oo.contract = tws::stock_contract("AAPL");
  oo.contract.conId = 265598;
  oo.order.action = "BUY";
  oo.order.totalQuantity = "100";
  oo.order.orderType = "LMT";
  oo.order.lmtPrice = 150.25;
  oo.order.tif = "GTC";
  oo.order.account = "DU1234567";
  oo.state.status = "Submitted";
  tws::OrderStatus st;
  st.status = "Submitted";
  st.filled = "0";
  st.remaining = "100";
  tws::Position pos;
  pos.account = "DU1234567";
  pos.contract = oo.contract;
  pos.position = "100";
  pos.avgCost = 150.5;
  std::string stream;
  for (int i = 0; i < messages; ++i) {
    switch (i % 3) {
      case 0:
        oo.order.orderId = i;
        oo.order.permId = 500000 + i;
        stream += tws::fake::open_order(oo);
        break;
      case 1:
        st.orderId = i - 1;
        stream += tws::fake::order_status(st);
        break;
      default:
        stream += tws::fake::position(pos);
        break;
    }
  }
  return stream;
}

// Decodes the whole stream in socket-sized chunks; counts messages per second.
void BM_DecodeOrderStream(benchmark::State& state) {
  constexpr int kMessages = 3000;
  const std::string stream = order_stream(kMessages);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    tws::FrameBuffer buffer;
    int decoded = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      buffer.append(std::string_view(stream).substr(at, chunk));
      for (auto f = buffer.next(); f.status == tws::FrameStatus::frame; f = buffer.next()) {
        auto message = tws::decode_message(f.body);
        benchmark::DoNotOptimize(message);
        ++decoded;
      }
    }
    if (decoded != kMessages) state.SkipWithError("lost messages");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeOrderStream)->Arg(1460)->Arg(65536);

void BM_EncodePlaceOrder(benchmark::State& state) {
  tws::Order order;
  order.action = "BUY";
  order.totalQuantity = "100";
  order.orderType = "LMT";
  order.lmtPrice = 150.25;
  order.tif = "GTC";
  order.account = "DU123456";
  const tws::Contract contract = tws::stock_contract("AAPL");
  std::int64_t id = 1;
  for (auto _ : state) benchmark::DoNotOptimize(tws::encode_place_order(id++, contract, order));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePlaceOrder);

// One request and its answer over loopback against the fake gateway.
void BM_RoundTripCurrentTime(benchmark::State& state) {
  tws::fake::FakeGateway gateway;
  auto client = tws::Client::connect(gateway.address(), 1);
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto now = (*client)->current_time();
    if (!now) state.SkipWithError(now.error().message.c_str());
    benchmark::DoNotOptimize(now);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripCurrentTime)->UseRealTime();

void BM_RoundTripContractDetails(benchmark::State& state) {
  tws::fake::GatewayScript script;
  tws::ContractDetails details;
  details.contract = tws::stock_contract("AAPL");
  details.contract.conId = 265598;
  details.longName = "APPLE INC";
  script.contract_details = {details};
  tws::fake::FakeGateway gateway(script);
  auto client = tws::Client::connect(gateway.address(), 1);
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  const tws::Contract contract = tws::stock_contract("AAPL");
  for (auto _ : state) {
    auto found = (*client)->contract_details(contract);
    if (!found || found->size() != 1) state.SkipWithError("no contract details");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripContractDetails)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
