/*
 * Simulates a market and a brokerage. Each symbol follows a seeded random walk in whole ticks,
 * yielding a quote, a depth book and sometimes a trade print per step; each account holds orders,
 * positions and cash. Everything sits in a private State: callers drive time with advance, learn
 * the next due time from next_due, and every mutating call returns a Changes record. Orders are
 * checked by rejection, stored, tried against the current quote at once and again on each step of
 * their symbol, with fill booking trades into order, position and cash.
 */
#include "market_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>

namespace halcyx::sim::market {
namespace {

// Walk prices are kept in whole ticks of one cent; from_ticks multiplies back, so 19120 ticks is
// 191.20.
constexpr double kTick = 0.01;
// metrics charges margin as half the absolute market value of each position.
constexpr double kMarginRate = 0.5;
// Prints and book levels pick one of these names at random with the symbol's own generator.
constexpr std::array<std::string_view, 6> kExchanges = {"NASDAQ", "NYSE", "ARCA",
                                                        "BATS",   "IEX",  "EDGX"};

struct KnownBase {
  std::string_view symbol;
  double price;
};
// Familiar symbols start near familiar prices; the rest from their name.
constexpr std::array<KnownBase, 9> kKnownBases = {{{"AAPL", 191.20},
                                                   {"MSFT", 418.40},
                                                   {"TSLA", 243.10},
                                                   {"NVDA", 121.05},
                                                   {"AMZN", 178.30},
                                                   {"GOOG", 165.60},
                                                   {"META", 492.10},
                                                   {"SPY", 528.70},
                                                   {"QQQ", 441.20}}};

// Hashes the symbol byte by byte (xor, then multiply). The result depends only on the text, so a
// symbol always gets the same fallback base and the same seed mix.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Mixes the bits of the seed xor the symbol hash before it seeds the per-symbol generator.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Preference order: a listed symbol, then a positive hint, then the hash. The hint path clamps to
// at least one tick, so a hint of 0.004 rounds to 0 and becomes 1.
std::int64_t base_ticks(std::string_view symbol, std::optional<double> hint) {
  for (const auto& known : kKnownBases) {
    if (known.symbol == symbol) return std::llround(known.price / kTick);
  }
  if (hint && *hint > 0) return std::max<std::int64_t>(1, std::llround(*hint / kTick));
  // 20.00 .. 499.99
  return 2000 + static_cast<std::int64_t>(fnv1a(symbol) % 48000);
}

double from_ticks(std::int64_t ticks) { return static_cast<double>(ticks) * kTick; }

// Rounds to six decimals to hide binary float residue: 0.1 + 0.2, stored as 0.30000000000000004,
// comes back as 0.3.
double round_price(double price) { return std::round(price * 1e6) / 1e6; }

// Quantities within 1e-9 of zero count as flat, so float residue after partial closes does not
// leave a phantom position.
bool is_zero(double quantity) { return std::abs(quantity) < 1e-9; }

// Per-symbol simulation state; its generator is seeded once in ensure_symbol, so the sequence of
// quotes depends only on the seed, the symbol and how many steps it has taken.
struct SymbolState {
  std::string symbol;
  // When set, bid and ask come from the fixed quote and the walk is skipped, though sizes, prints
  // and the book still vary.
  std::optional<FixedQuote> fixed;
  // Anchor of the walk: the pull-back in step keeps the bid near this tick count.
  std::int64_t base = 0;
  std::int64_t bid_ticks = 0;
  std::int64_t spread_ticks = 1;
  std::mt19937_64 rng;
  Quote quote;
  Book book;
  // Time of the next step; advance only steps the symbol once now reaches it.
  Time next{};
  // False until the first advance, which steps without moving so the initial quote is shown
  // unchanged.
  bool shown = false;
  // Whether advance steps the symbol and next_due counts it.
  bool moving = true;

  // Each draw advances only this symbol's generator, so one symbol's sequence does not depend on
  // how often the others step.
  std::uint64_t draw(std::uint64_t below) { return rng() % below; }
  double bid() const { return fixed ? fixed->bid : from_ticks(bid_ticks); }
  double ask() const { return fixed ? fixed->ask : from_ticks(bid_ticks + spread_ticks); }
  // Taken from the last quote, not from the tick state, so a fixed symbol's mid is its fixed bid
  // and ask averaged.
  double mid() const { return round_price((quote.bid + quote.ask) / 2); }

  // One random step: the walk (unless fixed), sizes, maybe a print, and the book.
  std::optional<Print> step(Time now, bool move) {
    // Draws happen in a fixed order (move, spread, sizes, print, book); reordering them changes
    // every later value for the same seed.
    if (move && !fixed) {
      // -2..+2 ticks, mostly small; pulled back when it strays 10% from the base.
      static constexpr std::array<int, 10> kMoves = {-2, -1, -1, 0, 0, 0, 0, 1, 1, 2};
      int delta = kMoves[draw(kMoves.size())];
      // With base 10000, a bid of 11001 turns a +2 draw into -2, because 11001 exceeds 10000 +
      // 1000; at exactly 11000 the move is not flipped.
      if (bid_ticks > base + base / 10 && delta > 0) delta = -delta;
      if (bid_ticks < base - base / 10 && delta < 0) delta = -delta;
      // The bid never falls below one tick, even if the 10% band would allow it.
      bid_ticks = std::max<std::int64_t>(1, bid_ticks + delta);
      // Spread is redrawn to 1..3 ticks on each moving step only, so a non-moving step keeps the
      // previous spread.
      spread_ticks = 1 + static_cast<std::int64_t>(draw(3));
    }
    quote.bid = bid();
    quote.ask = ask();
    quote.bidSize = 100.0 * static_cast<double>(1 + draw(20));
    quote.askSize = 100.0 * static_cast<double>(1 + draw(20));
    quote.time = now;
    std::optional<Print> print;
    // A print happens on 6 of 10 draws and only on a moving step; fixed symbols still print at
    // their fixed bid or ask.
    if (move && draw(10) < 6) {
      const bool at_ask = draw(2) == 1;
      // Prints at the ask or the bid with equal odds, for 100 to 500 shares, and add to the day's
      // volume.
      Print p{symbol, now, at_ask ? quote.ask : quote.bid, 100.0 * static_cast<double>(1 + draw(5)),
              std::string(kExchanges[draw(kExchanges.size())])};
      quote.last = p.price;
      quote.lastSize = p.size;
      quote.volume += p.size;
      print = std::move(p);
    }
    book.time = now;
    book.bids.clear();
    book.asks.clear();
    // Level 0 reuses the quote sizes so the top of book matches the quote; each deeper level steps
    // one more tick away, so a bid of 100.00 gives 100.00, 99.99, 99.98 and so on.
    for (std::size_t i = 0; i < kBookDepth; ++i) {
      const double offset = static_cast<double>(i) * kTick;
      const double bid_size = i == 0 ? quote.bidSize : 100.0 * static_cast<double>(1 + draw(50));
      const double ask_size = i == 0 ? quote.askSize : 100.0 * static_cast<double>(1 + draw(50));
      book.bids.push_back({round_price(quote.bid - offset), bid_size,
                           std::string(kExchanges[draw(kExchanges.size())])});
      book.asks.push_back({round_price(quote.ask + offset), ask_size,
                           std::string(kExchanges[draw(kExchanges.size())])});
    }
    return print;
  }
};

// quantity is signed, negative when short; average_price is the cost of the open quantity and
// resets to 0 when flat.
struct PositionState {
  double quantity = 0;
  double average_price = 0;
  double realized_pl = 0;
};

struct AccountState {
  double cash = 0;
  double realized_pl = 0;
  std::map<std::string, PositionState, std::less<>> positions;
  std::map<std::int64_t, Order> orders;
  // Counts fills per order id to number execution ids.
  std::map<std::int64_t, int> fill_counts;
};

// Linear search keeps the first-seen order of accounts in Changes and adds each one once.
void add_unique(std::vector<std::string>& list, std::string_view value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

}  // namespace

struct MarketModel::State {
  MarketSettings settings;
  // Step spacing set by the constructor from settings.rate.
  Time interval{};
  std::map<std::string, SymbolState, std::less<>> symbols;
  std::map<std::string, AccountState, std::less<>> accounts;
  // Overwritten by the constructor with settings.first_order_id.
  std::int64_t next_order_id = 10001;

  // Creates a symbol on first use. A new symbol moves only if move_unwatched is set, and a fixed
  // quote's bid overrides the hint as base. A first step without a move fills the quote and book
  // so quote() and book() have values before any advance; last starts at the bid and next at now,
  // so the next advance steps it.
  SymbolState& ensure_symbol(std::string_view symbol, Time now, std::optional<double> hint = {}) {
    if (const auto it = symbols.find(symbol); it != symbols.end()) return it->second;
    SymbolState s;
    s.moving = settings.move_unwatched;
    s.symbol = std::string(symbol);
    if (const auto fixed = settings.fixed_quotes.find(symbol);
        fixed != settings.fixed_quotes.end()) {
      s.fixed = fixed->second;
    }
    s.base = base_ticks(symbol, s.fixed ? std::optional<double>(s.fixed->bid) : hint);
    s.bid_ticks = s.base;
    s.rng.seed(splitmix64(settings.seed ^ fnv1a(symbol)));
    s.quote.symbol = s.symbol;
    s.book.symbol = s.symbol;
    s.quote.prevClose = s.fixed ? s.fixed->bid : from_ticks(s.base);
    s.step(now, false);
    s.quote.last = s.quote.bid;
    s.next = now;
    return symbols.emplace(s.symbol, std::move(s)).first->second;
  }

  // mark and unrealized P&L stay 0 for a symbol never created. Long 100 at 50.00 with mid 51.00
  // gives +100; short -100 at 50.00 with the same mid gives -100.
  Position position_snapshot(std::string_view account, std::string_view symbol,
                             const PositionState& p) const {
    Position out{std::string(account),
                 std::string(symbol),
                 p.quantity,
                 p.average_price,
                 p.realized_pl,
                 0,
                 0};
    if (const auto it = symbols.find(symbol); it != symbols.end()) {
      out.mark = it->second.mid();
      out.unrealized_pl = is_zero(p.quantity) ? 0 : (out.mark - p.average_price) * p.quantity;
    }
    return out;
  }

  // Books a fill of `quantity` at `price` on the order, its position and the account's cash.
  void fill(AccountState& acct, Order& order, double quantity, double price, Time now,
            Changes& changes) {
    // Cash moves by the signed quantity times the price, so buying 10 at 20 lowers cash by 200 and
    // selling raises it.
    const double signed_qty = order.side == Side::buy ? quantity : -quantity;
    PositionState& pos = acct.positions[order.symbol];
    acct.cash -= signed_qty * price;
    // Adding to a flat or same-side position reweights the average: 100 held at 10 plus a buy of
    // 50 at 13 gives (1000 + 650) / 150 = 11.00.
    if (is_zero(pos.quantity) || (pos.quantity > 0) == (signed_qty > 0)) {
      const double held = std::abs(pos.quantity);
      pos.average_price = (held * pos.average_price + quantity * price) / (held + quantity);
      pos.quantity += signed_qty;
    } else {
      // Reducing realizes P&L on the closed part: long 100 at 10, selling 150 at 12 closes 100 for
      // +200, then flips to -50 with the average reset to 12.
      const double closing = std::min(quantity, std::abs(pos.quantity));
      const double pl = closing * (price - pos.average_price) * (pos.quantity > 0 ? 1 : -1);
      pos.realized_pl += pl;
      acct.realized_pl += pl;
      const bool flips = quantity > std::abs(pos.quantity);
      pos.quantity += signed_qty;
      if (is_zero(pos.quantity)) {
        pos.quantity = 0;
        pos.average_price = 0;
      } else if (flips) {
        pos.average_price = price;
      }
    }
    pos.average_price = round_price(pos.average_price);

    const double before = order.filled_quantity;
    order.filled_quantity += quantity;
    // before is 0 on the first fill, so the average starts at that fill's price and is weighted by
    // quantity after that.
    order.average_fill_price =
        round_price((before * order.average_fill_price + quantity * price) / order.filled_quantity);
    // The 1e-9 tolerance marks an order filled despite float residue in the summed fills.
    if (order.filled_quantity >= order.quantity - 1e-9) order.status = OrderStatus::filled;
    order.updated = now;

    // Execution ids are the order id and the fill number, so order 10001's second fill is
    // "10001.2".
    const int number = ++acct.fill_counts[order.id];
    changes.fills.push_back({order.id, order.account, order.symbol, order.side, quantity, price,
                             now, std::to_string(order.id) + "." + std::to_string(number)});
    // Changes receives copies, so later updates to the stored order do not alter what was already
    // reported.
    changes.orders.push_back(order);
    changes.positions.push_back(position_snapshot(order.account, order.symbol, pos));
    add_unique(changes.accounts, order.account);
    // The snapshot is taken before the erase, so a closing fill still reports the flat position
    // once.
    if (is_zero(pos.quantity)) acct.positions.erase(order.symbol);
  }

  // Fills the order when the quote allows: `resting` orders fill at their limit price, orders
  // that have just arrived (or just triggered) at the opposite side of the quote.
  void try_execute(AccountState& acct, Order& order, const Quote& q, bool resting, Time now,
                   Changes& changes) {
    // Only working orders are tried; filled, cancelled and rejected ones are left as they are.
    if (order.status != OrderStatus::working) return;
    const bool buy = order.side == Side::buy;
    bool arriving = !resting;
    if ((order.type == OrderType::stop || order.type == OrderType::stop_limit) &&
        !order.triggered) {
      // A buy stop triggers when the ask reaches the stop and a sell stop when the bid does.
      // Triggering counts as arriving, so the order takes the opposite side. stop_price and
      // limit_price are dereferenced unchecked; rejection requires them for these types.
      const bool reached = buy ? q.ask >= *order.stop_price : q.bid <= *order.stop_price;
      if (!reached) return;
      order.triggered = true;
      arriving = true;
    }
    const double opposite = buy ? q.ask : q.bid;
    const double remaining = order.quantity - order.filled_quantity;
    // Market and triggered stop orders fill the whole remaining quantity at the opposite side; no
    // partial fills are modelled.
    if (order.type == OrderType::market || order.type == OrderType::stop) {
      fill(acct, order, remaining, opposite, now, changes);
      return;
    }
    const double limit = *order.limit_price;
    const bool crossed = buy ? opposite <= limit : opposite >= limit;
    if (!crossed) {
      // A stop-limit that triggers but does not cross is still reported, so the client sees its
      // triggered state.
      if (order.triggered && arriving) {
        order.updated = now;
        changes.orders.push_back(order);
      }
      return;
    }
    // An arriving buy limit at 10.05 against an ask of 10.02 fills at 10.02; the same order
    // resting fills at 10.05 once the ask drops to 10.05 or lower.
    fill(acct, order, remaining, arriving ? opposite : limit, now, changes);
  }

  // Books and executes a new order; `forced` rejects it with that reason.
  std::expected<Changes, Refusal> place(std::string_view account, const OrderRequest& request,
                                        std::optional<std::string> forced, Time now);

  // Checks run in order and the first failure wins, so the reject symbol is refused before any
  // other check; a max_quantity of 0 disables the size limit.
  std::optional<std::string> rejection(const OrderRequest& r, const AccountState& acct) const {
    if (r.symbol == kRejectSymbol) return "Orders for " + r.symbol + " are not accepted";
    if (r.symbol.empty()) return std::string("The order has no symbol");
    if (!(r.quantity > 0)) return std::string("The quantity must be above zero");
    if (settings.max_quantity > 0 && r.quantity > settings.max_quantity) {
      char text[96];
      std::snprintf(text, sizeof text, "The quantity %g is above the maximum of %g", r.quantity,
                    settings.max_quantity);
      return std::string(text);
    }
    const bool needs_limit = r.type == OrderType::limit || r.type == OrderType::stop_limit;
    const bool needs_stop = r.type == OrderType::stop || r.type == OrderType::stop_limit;
    if (needs_limit && !(r.limit_price && *r.limit_price > 0)) {
      return std::string("The order needs a limit price above zero");
    }
    if (needs_stop && !(r.stop_price && *r.stop_price > 0)) {
      return std::string("The order needs a stop price above zero");
    }
    // Only ids the caller supplies are checked; automatic ids come from next_order_id, which place
    // keeps past every id used.
    if (r.order_id && acct.orders.contains(*r.order_id)) {
      return "Duplicate order id " + std::to_string(*r.order_id);
    }
    return std::nullopt;
  }
};

MarketModel::MarketModel(MarketSettings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->next_order_id = state_->settings.first_order_id;
  // rate is steps per second, and 0 or less counts as 1. The interval is 1000/rate Time units with
  // a floor of 1: rate 4 gives 250, and any rate from 2000 up gives 1.
  const double rate = state_->settings.rate > 0 ? state_->settings.rate : 1.0;
  state_->interval = Time(std::max<std::int64_t>(1, std::llround(1000.0 / rate)));
}
MarketModel::~MarketModel() = default;
MarketModel::MarketModel(MarketModel&&) noexcept = default;
MarketModel& MarketModel::operator=(MarketModel&&) noexcept = default;

const MarketSettings& MarketModel::settings() const { return state_->settings; }

// If ensure_symbol already made the symbol move (move_unwatched), its schedule is left as is;
// otherwise it starts moving and is due at once.
void MarketModel::watch(std::string_view symbol, Time now) {
  if (symbol.empty()) return;
  SymbolState& s = state_->ensure_symbol(symbol, now);
  if (s.moving) return;
  s.moving = true;
  s.next = now;
}

// Keeps the symbol's state, so quote() and book() still return its last values, but advance stops
// stepping it and stops trying its resting orders.
void MarketModel::unwatch(std::string_view symbol) {
  if (const auto it = state_->symbols.find(symbol); it != state_->symbols.end()) {
    it->second.moving = false;
  }
}

std::optional<Quote> MarketModel::quote(std::string_view symbol) const {
  const auto it = state_->symbols.find(symbol);
  if (it == state_->symbols.end()) return std::nullopt;
  return it->second.quote;
}

std::optional<Book> MarketModel::book(std::string_view symbol) const {
  const auto it = state_->symbols.find(symbol);
  if (it == state_->symbols.end()) return std::nullopt;
  return it->second.book;
}

// Only due symbols step. next moves one interval past its old value unless that is still behind
// now, in which case it restarts from now: with interval 100 and next 1000, now 1050 gives 1100,
// but now 1250 gives 1350, so missed steps are skipped, not replayed.
Changes MarketModel::advance(Time now) {
  Changes changes;
  for (auto& [symbol, s] : state_->symbols) {
    if (!s.moving || s.next > now) continue;
    // The first advance after watch shows the initial quote without a move.
    if (auto print = s.step(now, s.shown)) changes.prints.push_back(std::move(*print));
    s.shown = true;
    s.next = s.next + state_->interval > now ? s.next + state_->interval : now + state_->interval;
    changes.quotes.push_back(s.quote);
    changes.books.push_back(s.book);
    // After each step, every account's orders on that symbol are tried as resting against the new
    // quote, so limits fill at their own price.
    for (auto& [account, acct] : state_->accounts) {
      for (auto& [id, order] : acct.orders) {
        if (order.symbol == symbol) state_->try_execute(acct, order, s.quote, true, now, changes);
      }
    }
  }
  return changes;
}

// Returns the earliest next among moving symbols, or nullopt when none move.
std::optional<Time> MarketModel::next_due() const {
  std::optional<Time> due;
  for (const auto& [symbol, s] : state_->symbols) {
    if (s.moving && (!due || s.next < *due)) due = s.next;
  }
  return due;
}

void MarketModel::open_account(std::string_view account, double cash) {
  // An existing account keeps its cash; a second open_account with different cash is ignored.
  if (state_->accounts.contains(account)) return;
  state_->accounts.emplace(std::string(account), AccountState{cash, 0, {}, {}, {}});
}

// Replaces any existing position and keeps cash consistent: from cash 0, seeding 10 at 50 gives
// -500, and reseeding 5 at 40 adds back 500 and takes 200, leaving -200. average_price also serves
// as the base hint for a new symbol; realized P&L is untouched.
void MarketModel::seed_position(std::string_view account, std::string_view symbol, double quantity,
                                double average_price, Time now) {
  open_account(account, 0);
  state_->ensure_symbol(symbol, now, average_price);
  auto& acct = state_->accounts.find(account)->second;
  auto& pos = acct.positions[std::string(symbol)];
  acct.cash += pos.quantity * pos.average_price;
  pos.quantity = quantity;
  pos.average_price = average_price;
  acct.cash -= quantity * average_price;
}

std::expected<Changes, Refusal> MarketModel::place(std::string_view account,
                                                   const OrderRequest& request, Time now) {
  return state_->place(account, request, std::nullopt, now);
}

// Goes through the same path as place, so the forced rejection is stored and reported like any
// other order.
std::expected<Changes, Refusal> MarketModel::reject(std::string_view account,
                                                    const OrderRequest& request, std::string reason,
                                                    Time now) {
  return state_->place(account, request, std::move(reason), now);
}

// An unknown account is a Refusal with no order; any other failure yields Changes holding a
// rejected order. A supplied id raises next_order_id past it, so requesting 20000 makes the next
// automatic id at least 20001.
std::expected<Changes, Refusal> MarketModel::State::place(std::string_view account,
                                                          const OrderRequest& request,
                                                          std::optional<std::string> forced,
                                                          Time now) {
  const auto it = accounts.find(account);
  if (it == accounts.end()) {
    return std::unexpected(Refusal{"Unknown account " + std::string(account)});
  }
  AccountState& acct = it->second;
  Changes changes;
  Order order;
  order.account = std::string(account);
  order.symbol = request.symbol;
  order.side = request.side;
  order.type = request.type;
  order.quantity = request.quantity;
  order.limit_price = request.limit_price;
  order.stop_price = request.stop_price;
  order.created = now;
  order.updated = now;
  const auto reason = forced ? forced : rejection(request, acct);
  if (request.order_id) {
    order.id = *request.order_id;
    next_order_id = std::max(next_order_id, order.id + 1);
  } else {
    order.id = next_order_id++;
  }
  if (reason) {
    order.status = OrderStatus::rejected;
    order.reason = *reason;
    // A rejected duplicate keeps the original under its id.
    if (!acct.orders.contains(order.id)) acct.orders.emplace(order.id, order);
    changes.orders.push_back(std::move(order));
    return changes;
  }
  // Makes sure the symbol exists, so the first order on it has a quote to execute against.
  const SymbolState& s = ensure_symbol(request.symbol, now);
  // The reference into the map stays valid while try_execute updates the stored order in place.
  Order& stored = acct.orders.emplace(order.id, std::move(order)).first->second;
  changes.orders.push_back(stored);
  try_execute(acct, stored, s.quote, false, now, changes);
  return changes;
}

std::expected<Changes, Refusal> MarketModel::cancel(std::string_view account, std::int64_t order_id,
                                                    Time now) {
  const auto it = state_->accounts.find(account);
  if (it == state_->accounts.end()) {
    return std::unexpected(Refusal{"Unknown account " + std::string(account)});
  }
  const auto order = it->second.orders.find(order_id);
  // Only working orders can be cancelled; an unknown id and a finished order get the same refusal.
  if (order == it->second.orders.end() || order->second.status != OrderStatus::working) {
    return std::unexpected(Refusal{"Order " + std::to_string(order_id) + " is not working"});
  }
  order->second.status = OrderStatus::cancelled;
  order->second.updated = now;
  Changes changes;
  changes.orders.push_back(order->second);
  return changes;
}

std::expected<Changes, Refusal> MarketModel::modify(std::string_view account, std::int64_t order_id,
                                                    double quantity,
                                                    std::optional<double> limit_price,
                                                    std::optional<double> stop_price, Time now) {
  const auto it = state_->accounts.find(account);
  if (it == state_->accounts.end()) {
    return std::unexpected(Refusal{"Unknown account " + std::string(account)});
  }
  AccountState& acct = it->second;
  const auto found = acct.orders.find(order_id);
  if (found == acct.orders.end() || found->second.status != OrderStatus::working) {
    return std::unexpected(Refusal{"Order " + std::to_string(order_id) + " is not working"});
  }
  Order& order = found->second;
  // The check uses the order's own symbol, side and type and no order id, so the duplicate check
  // cannot trip on the order itself. Both prices are replaced as given.
  OrderRequest check{order.symbol, order.side, order.type,  quantity,
                     limit_price,  stop_price, std::nullopt};
  if (auto reason = state_->rejection(check, acct)) return std::unexpected(Refusal{*reason});
  // Shrinking below the filled amount is refused; the order is then tried again as arriving, so a
  // crossed limit fills at the opposite side.
  if (quantity < order.filled_quantity) {
    return std::unexpected(Refusal{"The quantity is below the filled quantity"});
  }
  order.quantity = quantity;
  order.limit_price = limit_price;
  order.stop_price = stop_price;
  order.updated = now;
  Changes changes;
  changes.orders.push_back(order);
  const SymbolState& s = state_->ensure_symbol(order.symbol, now);
  state_->try_execute(acct, order, s.quote, false, now, changes);
  return changes;
}

std::expected<Changes, Refusal> MarketModel::close(std::string_view account,
                                                   std::string_view symbol, Time now) {
  const auto it = state_->accounts.find(account);
  if (it == state_->accounts.end()) {
    return std::unexpected(Refusal{"Unknown account " + std::string(account)});
  }
  const auto pos = it->second.positions.find(symbol);
  if (pos == it->second.positions.end() || is_zero(pos->second.quantity)) {
    return std::unexpected(Refusal{"No position in " + std::string(symbol)});
  }
  const double quantity = pos->second.quantity;
  // A market order opposite in sign to the position and equal to its full size, so the fill leaves
  // the position flat.
  OrderRequest request{std::string(symbol), quantity > 0 ? Side::sell : Side::buy,
                       OrderType::market,   std::abs(quantity),
                       std::nullopt,        std::nullopt,
                       std::nullopt};
  // A close is never refused for its size: it only reduces risk.
  const double max_quantity = std::exchange(state_->settings.max_quantity, 0);
  // The setting is restored after place returns, whether the close is accepted or refused.
  auto result = place(account, request, now);
  state_->settings.max_quantity = max_quantity;
  return result;
}

// Account names in the map's sorted order.
std::vector<std::string> MarketModel::accounts() const {
  std::vector<std::string> out;
  for (const auto& [id, acct] : state_->accounts) out.push_back(id);
  return out;
}

std::vector<Order> MarketModel::orders(std::string_view account) const {
  std::vector<Order> out;
  if (const auto it = state_->accounts.find(account); it != state_->accounts.end()) {
    for (const auto& [id, order] : it->second.orders) out.push_back(order);
  }
  return out;
}

std::optional<Order> MarketModel::order(std::string_view account, std::int64_t order_id) const {
  const auto it = state_->accounts.find(account);
  if (it == state_->accounts.end()) return std::nullopt;
  const auto order = it->second.orders.find(order_id);
  if (order == it->second.orders.end()) return std::nullopt;
  return order->second;
}

// Flat entries are skipped, so a position seeded at zero does not appear.
std::vector<Position> MarketModel::positions(std::string_view account) const {
  std::vector<Position> out;
  if (const auto it = state_->accounts.find(account); it != state_->accounts.end()) {
    for (const auto& [symbol, pos] : it->second.positions) {
      if (!is_zero(pos.quantity)) out.push_back(state_->position_snapshot(account, symbol, pos));
    }
  }
  return out;
}

// Equity is cash plus market value, and available funds are equity minus margin. With cash -500
// and 10 shares marked at 55: market value 550, equity 50, margin 275, available -225. Each figure
// is rounded to six decimals.
std::optional<Metrics> MarketModel::metrics(std::string_view account) const {
  const auto it = state_->accounts.find(account);
  if (it == state_->accounts.end()) return std::nullopt;
  Metrics m;
  m.account = std::string(account);
  m.cash = round_price(it->second.cash);
  m.realized_pl = round_price(it->second.realized_pl);
  for (const auto& pos : positions(account)) {
    m.market_value += pos.quantity * pos.mark;
    m.open_pl += pos.unrealized_pl;
    m.margin += std::abs(pos.quantity * pos.mark) * kMarginRate;
  }
  m.market_value = round_price(m.market_value);
  m.open_pl = round_price(m.open_pl);
  m.margin = round_price(m.margin);
  m.equity = round_price(m.cash + m.market_value);
  m.available_funds = round_price(m.equity - m.margin);
  return m;
}

// Values outside the enum fall through the switch to "UNKNOWN".
std::string_view to_string(OrderStatus status) {
  switch (status) {
    case OrderStatus::working:
      return "WORKING";
    case OrderStatus::filled:
      return "FILLED";
    case OrderStatus::cancelled:
      return "CANCELLED";
    case OrderStatus::rejected:
      return "REJECTED";
  }
  return "UNKNOWN";
}

std::string_view to_string(OrderType type) {
  switch (type) {
    case OrderType::market:
      return "MARKET";
    case OrderType::limit:
      return "LIMIT";
    case OrderType::stop:
      return "STOP";
    case OrderType::stop_limit:
      return "STOP_LIMIT";
  }
  return "UNKNOWN";
}

std::string_view to_string(Side side) { return side == Side::buy ? "BUY" : "SELL"; }

}  // namespace halcyx::sim::market
