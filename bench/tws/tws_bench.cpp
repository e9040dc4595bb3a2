// Throughput of the TWS message decoder, what hostile 16 MiB messages cost it, and the round
// trip of one request on loopback.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <malloc.h>
#include <tws/client.hpp>
#include <tws/decoder.hpp>
#include <tws/requests.hpp>
#include <tws/wire.hpp>

#include <benchmark/benchmark.h>

#include "fake_gateway.hpp"
#include "server_messages.hpp"

// Counts the bytes the process holds on the heap, and the most it held, for the memory
// counters below.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t got = malloc_usable_size(p);
  const std::size_t live = g_live.fetch_add(got) + got;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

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

// Messages of the largest size a frame may have (16 MiB) that try to make the decoder spend
// far more than that: impossible counts, lists of empty items, text that grows when read.
struct Hostile {
  const char* name;
  std::string body;
};

Hostile hostile_message(std::int64_t which) {
  const std::size_t size = tws::kMaxMessageSize;
  const auto fields = [](std::initializer_list<std::string_view> leading) {
    std::string body;
    for (const auto f : leading) {
      body += f;
      body += '\0';
    }
    return body;
  };
  const auto pad = [&](std::string body, char c) {
    body.resize(size, c);
    return body;
  };
  switch (which) {
    case 0:
      return {"symbol samples declaring 2e9 items", pad(fields({"79", "1", "2000000000"}), '\0')};
    case 1: {
      const std::string count = std::to_string((size - 16) / 8);
      return {"symbol samples of empty items that fit", pad(fields({"79", "1", count}), '\0')};
    }
    case 2: {
      std::string body = fields({"15", "1"});
      while (body.size() + 2 < size) body += "a,";
      return {"managed accounts a,a,a,...", pad(std::move(body), '\0')};
    }
    case 3:
      return {"error text of Latin-1 bytes",
              pad(fields({"4", "2", "-1", "2104"}), static_cast<char>(0xE9))};
    case 4: {
      std::string body = fields({"4", "2", "-1", "2104"});
      while (body.size() + 6 < size) body += "\\u00e9";
      return {"error text of \\u escapes", pad(std::move(body), '\0')};
    }
    case 5: {
      // As many descriptions as the decoder lets a message of this size hold.
      const std::string count = std::to_string(2 * size / sizeof(tws::ContractDescription) - 1);
      return {"symbol samples at the memory limit", pad(fields({"79", "1", count}), '\0')};
    }
    default:
      return {"unknown id, empty fields", pad(fields({"999"}), '\0')};
  }
}

// Time and the most heap held while one hostile message is decoded, per byte of the message.
void BM_DecodeHostile16MiB(benchmark::State& state) {
  const Hostile message = hostile_message(state.range(0));
  std::size_t worst = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto decoded = tws::decode_message(message.body);
    benchmark::DoNotOptimize(decoded);
    worst = std::max(worst, g_peak.load() - before);
  }
  state.SetLabel(message.name);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.body.size()));
  state.counters["heap_per_message_byte"] =
      static_cast<double>(worst) / static_cast<double>(message.body.size());
}
BENCHMARK(BM_DecodeHostile16MiB)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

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
