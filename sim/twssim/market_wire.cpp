/*
 * Turns model snapshots into framed gateway messages for one subscription, sending only the
 * difference from what the caller says the client already holds. quote_ticks compares two quotes
 * group by group. depth_messages cuts each side of a book to the requested row count, asks
 * depth_edits for list operations, and then overwrites the held rows. print_tick wraps a single
 * print. The helpers format sizes as decimal text and times as whole epoch seconds before the
 * tws::fake encoders frame them.
 */
#include "market_wire.hpp"

#include <algorithm>

#include <tws/messages.hpp>
#include <tws/wire.hpp>

#include "market_messages.hpp"

namespace halcyx::twssim {

namespace {

namespace market = sim::market;

constexpr int kCanAutoExecute = 1;

std::int64_t epoch_seconds(market::Time t) {
  // The cast truncates, so a time 1.9 s past a whole second is sent as that whole second.
  return std::chrono::duration_cast<std::chrono::seconds>(t).count();
}

std::string tick_price(std::int64_t req_id, int type, double price, double size, int mask) {
  return tws::fake::tick_price(tws::TickPrice{req_id, type, price, tws::format_double(size), mask});
}

std::string tick_size(std::int64_t req_id, int type, double size) {
  return tws::fake::tick_size(tws::TickSize{req_id, type, tws::format_double(size)});
}

}  // namespace

std::vector<std::string> quote_ticks(std::int64_t req_id, const std::optional<market::Quote>& shown,
                                     const market::Quote& now) {
  namespace tick = tws::tick;
  std::vector<std::string> out;
  // With no prior quote every group is sent. The zero values passed for the shown fields are never
  // compared, because price_moved is already true.
  const bool first = !shown;
  const auto side = [&](int price_type, int size_type, double price, double size,
                        double shown_price, double shown_size) {
    const bool price_moved = first || price != shown_price;
    // The gateway repeats the size as its own tick when the price moves.
    if (price_moved) out.push_back(tick_price(req_id, price_type, price, size, kCanAutoExecute));
    if (price_moved || size != shown_size) out.push_back(tick_size(req_id, size_type, size));
  };
  side(tick::kBid, tick::kBidSize, now.bid, now.bidSize, first ? 0 : shown->bid,
       first ? 0 : shown->bidSize);
  side(tick::kAsk, tick::kAskSize, now.ask, now.askSize, first ? 0 : shown->ask,
       first ? 0 : shown->askSize);
  // Last price, last size and the timestamp go out as one group. A change in volume alone still
  // sends the group, since a trade at an unchanged price only adds volume.
  const bool traded = first || now.volume != shown->volume || now.last != shown->last;
  if (traded) {
    // The mask is 0 here and on the close; only bid and ask prices carry kCanAutoExecute.
    out.push_back(tick_price(req_id, tick::kLast, now.last, now.lastSize, 0));
    out.push_back(tick_size(req_id, tick::kLastSize, now.lastSize));
    out.push_back(tws::fake::tick_string(
        tws::TickString{req_id, tick::kLastTimestamp, std::to_string(epoch_seconds(now.time))}));
  }
  if (first || now.volume != shown->volume) {
    out.push_back(tick_size(req_id, tick::kVolume, now.volume));
  }
  if (first || now.prevClose != shown->prevClose) {
    out.push_back(tick_price(req_id, tick::kClose, now.prevClose, 0, 0));
  }
  return out;
}

std::vector<std::string> depth_messages(std::int64_t req_id, bool smart, std::size_t rows,
                                        ShownBook& shown, const market::Book& book) {
  std::vector<std::string> out;
  const auto side = [&](int side_code, std::vector<DepthRow>& held,
                        const std::vector<market::Level>& levels) {
    // Each side is cut to at most `rows` levels before diffing. With rows 5 against a 12-level
    // side, the edits only touch positions 0 to 4.
    const std::vector<DepthRow> wanted(
        levels.begin(),
        levels.begin() + static_cast<std::ptrdiff_t>(std::min(rows, levels.size())));
    for (const DepthEdit& e : depth_edits(held, wanted)) {
      tws::MarketDepth d;
      d.reqId = req_id;
      d.position = e.position;
      d.marketMaker = e.row.marketMaker;
      d.operation = static_cast<int>(e.operation);
      d.side = side_code;
      d.price = e.row.price;
      d.size = tws::format_double(e.row.size);
      d.isSmartDepth = smart;
      out.push_back(smart ? tws::fake::update_mkt_depth_l2(d) : tws::fake::update_mkt_depth(d));
    }
    // held becomes the cut copy, so the next call diffs against exactly what these messages built
    // on the client.
    held = wanted;
  };
  // Within one call all bid edits are emitted before any ask edit.
  side(tws::depth::kBid, shown.bids, book.bids);
  side(tws::depth::kAsk, shown.asks, book.asks);
  return out;
}

std::string print_tick(std::int64_t req_id, int tick_type, const market::Print& print) {
  tws::TickByTick t;
  t.reqId = req_id;
  t.tickType = tick_type;
  t.time = epoch_seconds(print.time);
  t.price = print.price;
  t.size = tws::format_double(print.size);
  t.exchange = print.exchange;
  return tws::fake::tick_by_tick(t);
}

}  // namespace halcyx::twssim
