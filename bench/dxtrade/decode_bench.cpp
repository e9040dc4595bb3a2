// Decoding throughput of the push channel: a mixed corpus of frames decoded into messages and
// events, next to simdjson's bare DOM parse of the same messages (the ceiling). The decode run
// reports its speed as a ratio to the bare parse measured just before it.
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include <benchmark/benchmark.h>

#include "debug.hpp"
#include "dxtrade/types.hpp"

namespace {

using halcyx::dxtrade::into_broker_events;
using halcyx::dxtrade::parse_atmosphere_frame;

// `messages` holds views into the strings of `frames`, so those strings must not be modified or
// reallocated once the views exist. `bytes` is the total size of the frames including their length
// prefixes.
struct Corpus {
  std::vector<std::string> frames;
  std::vector<std::vector<std::string_view>> messages;  // the JSON of each frame's messages
  std::size_t bytes = 0;
  std::size_t message_count = 0;
};

// Doubled braces are fmt's escapes for literal braces. The account code pads i to five digits,
// e.g. i = 7 gives ZX00007 with id 1007.
std::string account_json(int i) {
  return fmt::format(R"({{"id":"{}","accountCode":"ZX{:05}","paperMoney":true,"cashType":"MARGIN",)"
                     R"("tradeAssetTypes":["STOCK","OPTION"],"currency":"USD"}})",
                     1000 + i, i);
}

// Account 0 appears both as the current account and first among the three available ones.
std::string accounts_msg() {
  return fmt::format(
      R"({{"type":"ACCOUNTS","accountId":null,"body":{{"currentAccount":{},"availableAccounts":[{},{},{}]}}}})",
      account_json(0), account_json(0), account_json(1), account_json(2));
}

std::string metrics_msg(int i) {
  return fmt::format(
      R"({{"type":"ACCOUNT_METRICS","accountId":"1000","body":{{"allMetrics":{{)"
      R"("availableFunds":{:.2f},"openPl":{:.2f},"equity":{:.2f},"initialMargin":12500.0,)"
      R"("maintenanceMargin":9800.5,"netLiquidation":{:.2f},"cashWithoutLoan":45000.0,)"
      R"("stockBuyingPower":180000.0,"settledFunds":45000.0,"dayClosedPl":120.5,)"
      R"("dayNetPl":{:.2f},"dayOpenPl":-35.25}}}}}})",
      50000.0 + i, -12.5 * i, 50100.0 + i, 50100.0 + i, 85.25 + i);
}

// The quantity alternates between 100 for odd i and -100 for even i. createdTime appends i as
// three digits, so i = 7 gives 1700000000007.
std::string order_json(int i) {
  return fmt::format(
      R"({{"account":"1000","orderId":{},"orderCode":"OC-{}","version":3,"clientOrderId":"c{}",)"
      R"("actionCode":"NEW","legCount":1,"type":"LIMIT","status":"WORKING","finalStatus":false,)"
      R"("legs":[{{"instrument":"AAPL","positionEffect":"OPENING","price":{:.2f},"legRatio":1,)"
      R"("quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":0}}],)"
      R"("orderChainId":{},"quantity":{},"limitPrice":{:.2f},"filledQuantity":0,)"
      R"("remainingQuantity":100,"timeInForce":"DAY","instruments":{{"AAPL":{{"id":123}}}},)"
      R"("createdTime":1700000000{:03},"modifiedTime":1700000001000}})",
      880000 + i, i, i, 190.0 + i * 0.01, 770000 + i, i % 2 ? 100 : -100, 190.0 + i * 0.01, i);
}

std::string orders_msg(int count) {
  std::string body;
  // Only the first order has no leading comma, which keeps the JSON array valid.
  for (int i = 0; i < count; ++i) body += (i ? "," : "") + order_json(i);
  return R"({"type":"ORDERS","accountId":"1000","body":[)" + body + "]}";
}

std::string positions_msg(int count) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    body += fmt::format(
        R"({}{{"uid":"P{}","accountId":"1000","positionKey":{{"instrumentId":{},"positionCode":"PC{}"}},)"
        R"("quantity":{},"cost":{:.2f},"costBasis":{:.2f},"openCost":{:.2f},"marginRate":0.25,)"
        R"("time":1700000000000,"modifiedTime":1700000500000,"userLogin":"trader",)"
        R"("takeProfit":null,"stopLoss":null,"symbol":"SYM{}"}})",
        i ? "," : "", i, 100 + i, i, 10 * (i + 1), 1900.5 * (i + 1), 190.05, 1900.5 * (i + 1), i);
  }
  return R"({"type":"POSITIONS","accountId":"1000","body":[)" + body + "]}";
}

// The bid is 100 + ((seed * 7 + i) % 50) * 0.01. Example: seed 3, i 0 gives SYM3 with bid 100.21,
// ask 100.23 and mark 100.22.
std::string quote_msg(int seed, int count) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    const double bid = 100.0 + (seed * 7 + i) % 50 * 0.01;
    body += fmt::format(R"({}{{"symbol":"SYM{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.3f},)"
                        R"("date":17000000{:05}}})",
                        i ? "," : "", (seed + i) % 40, bid, bid + 0.02, bid + 0.01, seed + i);
  }
  return R"({"type":"QUOTE","body":[)" + body + "]}";
}

// Bids start at 100.00 and step down, asks start at 100.02 and step up. Each level's size 100 * (i
// + 1) is split 60/40 between NSDQ and ARCA.
std::string ladder_msg(int seed, int levels) {
  auto side = [&](double start, double step) {
    std::string out;
    for (int i = 0; i < levels; ++i) {
      out += fmt::format(
          R"({}{{"price":{:.2f},"size":{},"marketMakerTOs":[{{"exchangeCode":"NSDQ","size":{}}},)"
          R"({{"exchangeCode":"ARCA","size":{}}}]}})",
          i ? "," : "", start + step * i, 100 * (i + 1), 60 * (i + 1), 40 * (i + 1));
    }
    return out;
  };
  return fmt::format(
      R"({{"type":"LADDER","body":[{{"orderBookSymbol":{{"symbol":"SYM{}","modelFilter":"ORDER"}},)"
      R"("bids":[{}],"asks":[{}]}}]}})",
      seed % 40, side(100.0, -0.01), side(100.02, 0.01));
}

// Prints alternate exchange codes, P for even i and Q for odd i, with price and size rising by i.
std::string time_and_sale_msg(int seed, int prints) {
  std::string list;
  for (int i = 0; i < prints; ++i) {
    list += fmt::format(
        R"({}{{"time":17000000{:05},"exchangeCode":"{}","price":{:.2f},"size":{},"type":"TRADE"}})",
        i ? "," : "", seed + i, i % 2 ? "Q" : "P", 100.0 + i * 0.01, 100 + i);
  }
  return fmt::format(R"({{"type":"TIME_AND_SALE","body":[{{"symbol":"SYM{}","list":[{}]}}]}})",
                     seed % 40, list);
}

// Three opening frames, then 200 rounds giving 200 quote frames, 50 ladders, 40 time-and-sale
// frames, 8 metrics and 4 order lists: 305 frames. With the two-message first frame and 67 doubled
// quote frames, that is 373 messages.
Corpus make_corpus() {
  std::vector<std::vector<std::string>> frames;
  frames.push_back({accounts_msg(), metrics_msg(0)});
  frames.push_back({orders_msg(20)});
  frames.push_back({positions_msg(15)});
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> frame{quote_msg(i, 1 + i % 4)};
    if (i % 3 == 0) frame.push_back(quote_msg(i + 1, 2));  // back to back
    frames.push_back(frame);
    if (i % 4 == 0) frames.push_back({ladder_msg(i, 10)});
    if (i % 5 == 0) frames.push_back({time_and_sale_msg(i, 1 + i % 6)});
    if (i % 25 == 0) frames.push_back({metrics_msg(i)});
    if (i % 50 == 0) frames.push_back({orders_msg(3)});
  }
  Corpus corpus;
  for (const auto& messages : frames) {
    std::string frame;
    // Each message is written as its length, a '|', then the JSON. Example: a 42-byte message
    // becomes "42|" followed by its 42 bytes.
    for (const auto& m : messages) frame += std::to_string(m.size()) + "|" + m;  // ASCII only
    corpus.frames.push_back(std::move(frame));
  }
  // Views into the stored frames: the JSON of each message, without its length prefix.
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::vector<std::string_view> views;
    std::size_t pos = 0;
    const std::string& frame = corpus.frames[f];
    for (const auto& m : frames[f]) {
      // The search starts right after the previous message, and the length digits contain no '|',
      // so the first '|' found is the separator before this message.
      pos = frame.find('|', pos) + 1;
      views.emplace_back(frame.data() + pos, m.size());
      pos += m.size();
    }
    corpus.message_count += views.size();
    corpus.messages.push_back(std::move(views));
    // `bytes` counts prefixes too, so both timed benchmarks divide by the same total even though
    // the bare parse reads only the JSON.
    corpus.bytes += frame.size();
  }
  return corpus;
}

const Corpus& corpus() {
  // A function-local static, built once on first use and shared by every benchmark. It is never
  // moved afterwards, which keeps the views valid.
  static const Corpus c = make_corpus();
  return c;
}

// Set by the bare parse and read by the decode runs. It stays 0 when the bare parse has not run in
// this process, and then no ratio is reported.
double g_bare_bytes_per_second = 0.0;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Body>
double run_timed(benchmark::State& state, Body body) {
  const Corpus& c = corpus();
  std::int64_t rounds = 0;
  // CPU time of this thread: the machine is shared, wall time says little.
  const double start = thread_cpu_seconds();
  for (auto _ : state) {
    body(c);
    ++rounds;
  }
  const double elapsed = thread_cpu_seconds() - start;
  state.SetBytesProcessed(rounds * static_cast<std::int64_t>(c.bytes));
  state.SetItemsProcessed(rounds * static_cast<std::int64_t>(c.message_count));
  return elapsed > 0 ? static_cast<double>(rounds) * static_cast<double>(c.bytes) / elapsed : 0.0;
}

void BM_BareDomParse(benchmark::State& state) {
  // One parser serves every message and round, so its buffers are reused rather than rebuilt each
  // time.
  simdjson::dom::parser parser;
  g_bare_bytes_per_second = run_timed(state, [&](const Corpus& c) {
    for (const auto& messages : c.messages) {
      for (std::string_view m : messages) {
        simdjson::dom::element root;
        // get(root) fills the element and returns the error code; both are kept live so the parse
        // cannot be optimised away.
        benchmark::DoNotOptimize(parser.parse(m.data(), m.size()).get(root));
        benchmark::DoNotOptimize(root);
      }
    }
  });
}

void BM_DecodeFramesToEvents(benchmark::State& state) {
  halcyx::set_debug_override(false);
  std::size_t events = 0;
  const double rate = run_timed(state, [&](const Corpus& c) {
    for (const std::string& frame : c.frames) {
      auto decoded = parse_atmosphere_frame(frame);
      for (auto& message : decoded.messages) {
        // Each message is moved into the conversion, and the running event count keeps its results
        // in use.
        auto out = into_broker_events(std::move(message));
        events += out.size();
        benchmark::DoNotOptimize(out.data());
      }
    }
  });
  benchmark::DoNotOptimize(events);
  // A ratio of 0.5 means decoding runs at half the speed of the bare parse over the same bytes.
  if (g_bare_bytes_per_second > 0) {
    state.counters["ratio_to_bare"] = rate / g_bare_bytes_per_second;
  }
  state.counters["frames"] = static_cast<double>(corpus().frames.size());
  state.counters["corpus_kB"] = static_cast<double>(corpus().bytes) / 1000.0;
}

// Splits and parses frames without turning messages into events. The gap to the run above is the
// conversion's cost.
void BM_DecodeFramesOnly(benchmark::State& state) {
  halcyx::set_debug_override(false);
  const double rate = run_timed(state, [&](const Corpus& c) {
    for (const std::string& frame : c.frames) {
      auto decoded = parse_atmosphere_frame(frame);
      benchmark::DoNotOptimize(decoded.messages.data());
    }
  });
  if (g_bare_bytes_per_second > 0) {
    state.counters["ratio_to_bare"] = rate / g_bare_bytes_per_second;
  }
}

// A hostile frame at the WebSocket's 16 MB message limit: every part is a length prefix that
// claims most of the rest of the frame and does not hold.
void BM_HostileRepeatedPrefixes(benchmark::State& state) {
  halcyx::set_debug_override(false);
  // Each 8-byte piece claims 1,048,576 bytes to follow, but only more pieces follow.
  const std::string piece = "1048576|";
  std::string frame;
  frame.reserve(16u << 20);
  while (frame.size() + piece.size() <= (16u << 20)) frame += piece;
  for (auto _ : state) {
    auto decoded = parse_atmosphere_frame(frame);
    benchmark::DoNotOptimize(decoded.messages.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// The bare parse runs first so the decode runs can compare against it.
BENCHMARK(BM_BareDomParse)->MinTime(1.0);
BENCHMARK(BM_DecodeFramesToEvents)->MinTime(1.0);
BENCHMARK(BM_DecodeFramesOnly)->MinTime(1.0);
// Milliseconds suit one pass over 16 MiB of prefixes, where the other runs report per corpus pass.
BENCHMARK(BM_HostileRepeatedPrefixes)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
