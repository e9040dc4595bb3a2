// Market-data bodies: QUOTE, TRADE, SUMMARY, LADDER and TIME_AND_SALE, each a JSON array that
// is used whole or not at all.
#include <array>

#include "debug.hpp"
#include "dxtrade/types.hpp"
#include "dxtrade/types_detail.hpp"

namespace halcyx::json {

namespace {
using namespace dxtrade;

// Each table pairs a JSON key, spelled exactly as the server sends it, with the struct member it
// fills; the Reader specializations below pass a table to read_record with a label that names the
// struct.
constexpr std::array kQuoteWireFields{
    field<&QuoteWire::symbol>("symbol"), field<&QuoteWire::bid>("bid"),
    field<&QuoteWire::ask>("ask"),       field<&QuoteWire::markPrice>("markPrice"),
    field<&QuoteWire::date>("date"),
};
constexpr std::array kTradeWireFields{
    field<&TradeWire::symbol>("symbol"), field<&TradeWire::last>("last"),
    field<&TradeWire::volume>("volume"), field<&TradeWire::quantity>("quantity"),
    field<&TradeWire::time>("time"),     field<&TradeWire::lastDirection>("lastDirection"),
};
constexpr std::array kSummaryWireFields{
    field<&SummaryWire::symbol>("symbol"),
    field<&SummaryWire::dayHigh>("dayHigh"),
    field<&SummaryWire::dayLow>("dayLow"),
    field<&SummaryWire::dayOpen>("dayOpen"),
    field<&SummaryWire::dayClosePrice>("dayClosePrice"),
    field<&SummaryWire::prevDayClose>("prevDayClose"),
    field<&SummaryWire::openInterest>("openInterest"),
    field<&SummaryWire::quantity>("quantity"),
};
// A ladder has three levels: LadderBookWire holds bids and asks, and each of those is read with
// the level table, whose marketMakerTOs member in turn uses the exchange table.
constexpr std::array kLadderExchangeFields{
    field<&LadderExchangeWire::exchangeCode>("exchangeCode", true),
    field<&LadderExchangeWire::size>("size"),
};
constexpr std::array kLadderLevelFields{
    field<&LadderLevelWire::price>("price", true),
    field<&LadderLevelWire::size>("size", true),
    field<&LadderLevelWire::marketMakerTOs>("marketMakerTOs"),
};
constexpr std::array kLadderSymbolFields{
    field<&LadderSymbolWire::symbol>("symbol", true),
    field<&LadderSymbolWire::modelFilter>("modelFilter", true),
};
constexpr std::array kLadderBookFields{
    field<&LadderBookWire::orderBookSymbol>("orderBookSymbol", true),
    field<&LadderBookWire::bids>("bids"),
    field<&LadderBookWire::asks>("asks"),
};
// The entries of a TimeAndSaleSymbolWire's list member are read with this table.
constexpr std::array kTimeAndSaleEntryFields{
    field<&TimeAndSaleEntryWire::time>("time", true),
    field<&TimeAndSaleEntryWire::exchangeCode>("exchangeCode"),
    field<&TimeAndSaleEntryWire::price>("price", true),
    field<&TimeAndSaleEntryWire::size>("size", true),
    field<&TimeAndSaleEntryWire::type>("type"),
};
constexpr std::array kTimeAndSaleSymbolFields{
    field<&TimeAndSaleSymbolWire::symbol>("symbol", true),
    field<&TimeAndSaleSymbolWire::list>("list"),
};
}  // namespace

// Each read only forwards to read_record with its table, so adding a field to a wire struct means
// adding a matching entry to that struct's table.
ReadStatus Reader<QuoteWire>::read(QuoteWire& out, Element v) {
  return read_record(out, v, kQuoteWireFields, "struct QuoteWire");
}
ReadStatus Reader<TradeWire>::read(TradeWire& out, Element v) {
  return read_record(out, v, kTradeWireFields, "struct TradeWire");
}
ReadStatus Reader<SummaryWire>::read(SummaryWire& out, Element v) {
  return read_record(out, v, kSummaryWireFields, "struct SummaryWire");
}
ReadStatus Reader<LadderExchangeWire>::read(LadderExchangeWire& out, Element v) {
  return read_record(out, v, kLadderExchangeFields, "struct LadderExchangeWire");
}
ReadStatus Reader<LadderLevelWire>::read(LadderLevelWire& out, Element v) {
  return read_record(out, v, kLadderLevelFields, "struct LadderLevelWire");
}
ReadStatus Reader<LadderSymbolWire>::read(LadderSymbolWire& out, Element v) {
  return read_record(out, v, kLadderSymbolFields, "struct LadderSymbolWire");
}
ReadStatus Reader<LadderBookWire>::read(LadderBookWire& out, Element v) {
  return read_record(out, v, kLadderBookFields, "struct LadderBookWire");
}
ReadStatus Reader<TimeAndSaleEntryWire>::read(TimeAndSaleEntryWire& out, Element v) {
  return read_record(out, v, kTimeAndSaleEntryFields, "struct TimeAndSaleEntryWire");
}
ReadStatus Reader<TimeAndSaleSymbolWire>::read(TimeAndSaleSymbolWire& out, Element v) {
  return read_record(out, v, kTimeAndSaleSymbolFields, "struct TimeAndSaleSymbolWire");
}

}  // namespace halcyx::json

namespace halcyx::dxtrade::detail {

namespace {

using json::Element;

// Reads the body as a list of W; on failure writes "[ws] Failed to parse {type} body: ...".
template <class W>
bool read_body(std::vector<W>& out, std::string_view type, Element body) {
  // A false result makes the caller return unknown(type, body), so one bad element throws away
  // every element of the array, not just the bad one.
  if (auto r = read_list(out, body); !r) {
    debug_line("[ws] Failed to parse {} body: {}", type, r.error().message);
    return false;
  }
  return true;
}

}  // namespace

// Returns nullopt only for a type it does not own, which lets into_message try the next decoder;
// for its five types it always returns either the decoded message or unknown(type, body).
std::optional<DxTradeMessage> decode_market(std::string_view type, Element body) {
  if (type == "QUOTE") {
    std::vector<QuoteWire> wires;
    if (!read_body(wires, type, body)) return unknown(type, body);
    msg::Quotes quotes;
    // The size of wires is only an upper bound, because entries without a symbol are skipped
    // below.
    quotes.quotes.reserve(wires.size());
    for (QuoteWire& w : wires) {
      // A quote without a symbol cannot be matched to an instrument, so it is dropped: a body of
      // three quotes whose second has no symbol yields two.
      if (!w.symbol) continue;
      // The server's quote carries no sizes, previous close or delayed flag: they stay absent.
      PriceQuote& quote = quotes.quotes.emplace_back();
      quote.bid = w.bid;
      quote.ask = w.ask;
      // The mark price is what fills the quote's last price.
      quote.last = w.markPrice;
      quote.time = w.date;
      // The symbol is moved out last, after every other member of w has been copied.
      quote.symbol = std::move(*w.symbol);
    }
    return quotes;
  }
  if (type == "TRADE") {
    std::vector<TradeWire> wires;
    if (!read_body(wires, type, body)) return unknown(type, body);
    msg::Trades trades;
    // Trades reuse the PriceQuote list: only last, time, volume and symbol are set, so bid and ask
    // stay unset.
    trades.quotes.reserve(wires.size());
    for (TradeWire& w : wires) {
      if (!w.symbol) continue;
      PriceQuote& quote = trades.quotes.emplace_back();
      quote.last = w.last;
      quote.time = w.time;
      quote.volume = w.volume;
      quote.symbol = std::move(*w.symbol);
    }
    return trades;
  }
  if (type == "SUMMARY") {
    // Read to validate only: daily figures never change a quote.
    std::vector<SummaryWire> wires;
    if (!read_body(wires, type, body)) return unknown(type, body);
    // The message carries nothing, yet a malformed body still becomes unknown instead of Summary.
    return msg::Summary{};
  }
  if (type == "LADDER") {
    msg::Ladder ladder;
    // Books and prints are read straight into the message's own vector, with no conversion and no
    // entries filtered out.
    if (!read_body(ladder.books, type, body)) return unknown(type, body);
    return ladder;
  }
  if (type == "TIME_AND_SALE") {
    msg::TimeAndSale prints;
    if (!read_body(prints.symbols, type, body)) return unknown(type, body);
    return prints;
  }
  // None of the five types matched; the caller goes on to the next decoder.
  return std::nullopt;
}

}  // namespace halcyx::dxtrade::detail
