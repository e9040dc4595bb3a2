// Frames of the push channel: length prefixes, the tracking id, heartbeats, several messages
// in one frame, and the envelope.
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "wire_support.hpp"

namespace halcyx::dxtrade {
namespace {

using testing::decode;
using testing::without_got;

// Length of a text in UTF-16 units, as the server measures it.
std::size_t utf16_units(const std::string& text) {
  // Counts one unit per UTF-8 lead byte and skips continuation bytes (10xxxxxx).
  std::size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80) continue;
    // A four-byte lead (0xF0 and up) encodes a character beyond the basic plane, so it counts two
    // units. For example, "é€😀" is 2+3+4 bytes but 1+1+2 = 4 units.
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string framed(const std::string& json) {
  // Puts the correct length in UTF-16 units before the message, followed by a bar.
  return std::to_string(utf16_units(json)) + "|" + json;
}

std::string quote(const std::string& symbol) {
  // A QUOTE envelope with one element, which summary shows as "Q:" plus the symbol.
  return R"({"type":"QUOTE","body":[{"symbol":")" + symbol + R"(","bid":1.5}]})";
}

// A rejection whose reason carries arbitrary text.
std::string rejection(const std::string& reason) {
  // The reason is spliced in raw, so bars, quotes and backslashes in it reach the frame exactly as
  // written.
  return R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
         R"({"orderStatus":"REJECTED","orderKey":"K1","symbol":"AAPL","rejectReason":")" +
         reason + R"("}}]})";
}

// A short description of each message: "Q:AAPL" per quote, "R:reason", "U:type", or "#n".
std::vector<std::string> summary(const AtmosphereFrame& frame) {
  std::vector<std::string> out;
  for (const DxTradeMessage& m : frame.messages) {
    if (const auto* q = std::get_if<msg::Quotes>(&m)) {
      for (const auto& p : q->quotes) out.push_back("Q:" + p.symbol);
    } else if (const auto* r = std::get_if<msg::OrderRejected>(&m)) {
      out.push_back("R:" + r->reason);
    } else if (const auto* u = std::get_if<msg::Unknown>(&m)) {
      out.push_back("U:" + u->type);
    } else {
      // Any other message kind shows its variant index, so a change of kind still changes the
      // summary.
      out.push_back("#" + std::to_string(m.index()));
    }
  }
  return out;
}

// Both tracking ids are 36 characters long, which is the count the non-JSON trace reports below.
constexpr const char* kId = "0f8e7d6c-5b4a-3f2e-1d0c-abcdefABCDEF";
constexpr const char* kId2 = "11111111-2222-3333-4444-555555555555";

struct FrameCase {
  const char* name;
  std::string frame;
  std::optional<std::string> tracking_id;
  std::vector<std::string> messages;
  std::string traces;  // with debug on, "Got message" lines left out
};

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, DecodesPartsInOrder) {
  const FrameCase& c = GetParam();
  // Debug is left on, so traces are collected. without_got then drops the per-message "Got
  // message" lines before the compare.
  const auto d = decode(c.frame);
  EXPECT_EQ(d.frame.trackingId, c.tracking_id);
  EXPECT_EQ(summary(d.frame), c.messages);
  EXPECT_EQ(without_got(d.err), c.traces);
}

const std::string kQ = quote("AAPL");

// The length prefix never decides on its own whether a message is found. A wrong, too large or
// missing length still yields the quote, and text that is not JSON is traced and skipped. A second
// id after the tracking id is just a non-JSON part. With a wrong length, a rejection splits at its
// inner bar: the first half fails as an unclosed string and the rest is traced as a 9-character
// part. With the right length, the bars inside stay part of the message. Digits alone, such as
// "12|34", give nothing and no trace.
INSTANTIATE_TEST_SUITE_P(
    AtmosphereFrame, FrameTable,
    ::testing::Values(
        FrameCase{"RightLength", framed(kQ), std::nullopt, {"Q:AAPL"}, ""},
        FrameCase{"WrongLengthChangesNothing", "12|" + kQ, std::nullopt, {"Q:AAPL"}, ""},
        FrameCase{"LengthBeyondFrame", "5000|" + kQ, std::nullopt, {"Q:AAPL"}, ""},
        FrameCase{"NoLength", kQ, std::nullopt, {"Q:AAPL"}, ""},
        FrameCase{
            "TrackingIdThenMessage", std::string(kId) + "|" + framed(kQ), kId, {"Q:AAPL"}, ""},
        FrameCase{"LengthPrefixedTrackingId",
                  "36|" + std::string(kId) + "|" + framed(kQ),
                  kId,
                  {"Q:AAPL"},
                  ""},
        FrameCase{"SecondIdIsNonJson",
                  std::string(kId) + "|" + kId2 + "|" + framed(kQ),
                  kId,
                  {"Q:AAPL"},
                  "[ws] Non-JSON frame part (36 chars): " + std::string(kId2) + "\n"},
        FrameCase{"Empty", "", std::nullopt, {}, ""},
        FrameCase{"OnlyBars", "|||", std::nullopt, {}, ""},
        FrameCase{"OnlyDigits", "12|34", std::nullopt, {}, ""},
        FrameCase{"Heartbeat",
                  "X|" + framed(kQ),
                  std::nullopt,
                  {"Q:AAPL"},
                  "[ws] Non-JSON frame part (1 chars): X\n"},
        FrameCase{"PrefixedHeartbeat",
                  "1|X",
                  std::nullopt,
                  {},
                  "[ws] Non-JSON frame part (1 chars): X\n"},
        FrameCase{"WhiteSpacePart",
                  "   |" + framed(kQ),
                  std::nullopt,
                  {"Q:AAPL"},
                  "[ws] Non-JSON frame part (3 chars):    \n"},
        FrameCase{"BrokenJson",
                  "{\"type\":|" + framed(kQ),
                  std::nullopt,
                  {"Q:AAPL"},
                  "[ws] Failed to parse envelope: The JSON document has an improper structure: "
                  "missing or superfluous commas, braces, missing keys, etc. | raw: {\"type\":\n"},
        // A "|" inside a message: whole with its right length ...
        FrameCase{"BarInsideWithRightLength",
                  framed(rejection("Price|Size")),
                  std::nullopt,
                  {"R:Price|Size"},
                  "[ws] ORDER REJECTED: symbol=AAPL reason=Price|Size\n"},
        // ... and still lost when the length is wrong.
        FrameCase{"BarInsideWithWrongLength",
                  "7|" + rejection("Price|Size"),
                  std::nullopt,
                  {},
                  "[ws] Failed to parse envelope: A string is opened, but never closed. | raw: " +
                      rejection("Price|Size").substr(0, rejection("Price|Size").find('|')) +
                      "\n[ws] Non-JSON frame part (9 chars): Size\"}}]}\n"},
        FrameCase{"TwoBackToBack",
                  framed(quote("A")) + framed(quote("B")),
                  std::nullopt,
                  {"Q:A", "Q:B"},
                  ""},
        FrameCase{"ThreeBackToBackWithBars",
                  framed(quote("A")) + framed(rejection("a|b|c")) + framed(quote("C")),
                  std::nullopt,
                  {"Q:A", "R:a|b|c", "Q:C"},
                  "[ws] ORDER REJECTED: symbol=AAPL reason=a|b|c\n"},
        FrameCase{"BackToBackAfterTrackingId",
                  std::string(kId) + "|" + framed(quote("A")) + framed(quote("B")),
                  kId,
                  {"Q:A", "Q:B"},
                  ""},
        // é is 2 bytes, € 3 bytes (one unit each), 😀 4 bytes (two units).
        FrameCase{"NonAsciiCountsUtf16Units",
                  framed(rejection("é€😀|x")) + framed(quote("B")),
                  std::nullopt,
                  {"R:é€😀|x", "Q:B"},
                  "[ws] ORDER REJECTED: symbol=AAPL reason=é€😀|x\n"},
        // A length in bytes overruns the message; without a "|" inside it is still found.
        FrameCase{
            "ByteLengthFallsBack",
            std::to_string(rejection("😀").size()) + "|" + rejection("😀") + "|" + framed(quote("B")),
            std::nullopt,
            {"R:😀", "Q:B"},
            "[ws] ORDER REJECTED: symbol=AAPL reason=😀\n"},
        // A length that ends inside a surrogate pair is not a message boundary.
        FrameCase{"LengthInsideSurrogatePair",
                  std::to_string(utf16_units(rejection("😀")) - 6) + "|" + rejection("😀"),
                  std::nullopt,
                  {"R:😀"},
                  "[ws] ORDER REJECTED: symbol=AAPL reason=😀\n"},
        FrameCase{"DigitsThatReadAsJson", "2|12|" + framed(kQ), std::nullopt, {"Q:AAPL"}, ""}),
    [](const ::testing::TestParamInfo<FrameCase>& p) { return std::string(p.param.name); });

// Bytes placed right before a page that cannot be read: a read past their end faults.
class GuardedBytes {
 public:
  // length_ rounds the bytes up to whole pages and adds one more page for the guard. For example,
  // with 4096-byte pages and 20 bytes, (20+4095)/4096+1 gives 2 pages, or 8192 bytes.
  explicit GuardedBytes(std::string_view bytes)
      : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        length_(((bytes.size() + page_ - 1) / page_ + 1) * page_) {
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(base);
    // The last page of the mapping becomes the guard, and any access to it faults.
    char* guard = base_ + length_ - page_;
    if (mprotect(guard, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    // The bytes end exactly where the guard begins, so reading even one byte past view() crashes
    // the test instead of passing unseen.
    data_ = guard - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  // Unmaps the whole region, the guard page included.
  ~GuardedBytes() { munmap(base_, length_); }
  // Copying is deleted so that a region is unmapped by one object only.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  std::string_view view() const { return {data_, size_}; }

 private:
  std::size_t page_;
  std::size_t length_;
  char* base_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A length prefix whose last character claims more bytes than the frame has left.
TEST(AtmosphereFrame, CharacterCutByTheFrameEndIsNotReadPast) {
  // A three-byte lead followed by two continuation bytes, which counts as one UTF-16 unit.
  const std::string e0 = "\xE0\x80\x80";
  // Each frame ends on a lead byte with its continuation bytes cut off, on part of a four-byte
  // sequence, on an escape backslash, or on a two-byte lead. A walk that trusted the lead byte or
  // the escape would step into the guard page.
  const std::vector<std::string> frames{
      "13|" + e0 + e0 + e0 + e0 + "\xE0",
      "13|" + e0 + e0 + e0 + e0 + "\xE0\x80",
      "10|\"" + e0 + e0 + e0 + "\xF0\x9F",
      "4|\"ab\\",
      "9|\"abcdefg\xC3",
  };
  for (const std::string& bytes : frames) {
    const GuardedBytes guarded(bytes);
    // Debug is off, so these broken parts write no traces.
    testing::DebugSwitch off(false);
    const AtmosphereFrame frame = parse_atmosphere_frame(guarded.view());
    // No frame gives a message or a tracking id. Getting here without a fault shows that the
    // parser stopped at the end of the bytes.
    EXPECT_TRUE(frame.messages.empty()) << bytes;
    EXPECT_EQ(frame.trackingId, std::nullopt);
  }
}

// The walk behind a length prefix gives up early on text that cannot be JSON; what it finds
// is the same as a full look would find.
TEST(AtmosphereFrame, PrefixesThatCannotHoldJsonAreSkipped) {
  struct Case {
    std::string frame;
    std::vector<std::string> messages;
  };
  // The cases cover escaped quotes and backslashes beside inner bars, and prefixes of 1048576 that
  // claim far more than the frame holds. They also cover a byte length that spans two messages,
  // and a wrong length of 40 whose text opens a string at "[\"" and so swallows the prefix of the
  // quote after it.
  const std::vector<Case> cases{
      // An escaped quote and an escaped backslash next to bars inside the message.
      {framed(rejection(R"(q\"|\\|x)")), {R"(R:q"|\|x)"}},
      {"9|1048576|" + framed(kQ), {"Q:AAPL"}},
      {"1048576|1048576|1048576|" + framed(kQ), {"Q:AAPL"}},
      // A length that covers two messages: its text fails at the first inner prefix.
      {std::to_string(framed(quote("A")).size() + framed(quote("B")).size()) + "|" +
           framed(quote("A")) + framed(quote("B")),
       {"Q:A", "Q:B"}},
      // A message after a part that a wrong length reads as the start of a string.
      {"40|[\"|" + framed(quote("C")) + "\"]", {"Q:C"}},
  };
  for (const Case& c : cases) {
    // The second argument turns debug off, since only the messages are compared.
    const auto d = decode(c.frame, false);
    EXPECT_EQ(summary(d.frame), c.messages) << c.frame;
  }
}

TEST(AtmosphereFrame, NothingCarriesOverBetweenFrames) {
  // A rejection with a bar in its reason, cut in half by bytes.
  const std::string text = rejection("a|b");
  const std::size_t cut = text.size() / 2;
  // The first frame announces the full length but carries only half, and the second carries the
  // rest with no prefix. Neither frame yields a message, so no partial text is kept from one call
  // to the next.
  const auto first = decode(std::to_string(utf16_units(text)) + "|" + text.substr(0, cut));
  const auto second = decode(text.substr(cut));
  EXPECT_TRUE(first.frame.messages.empty());
  EXPECT_TRUE(second.frame.messages.empty());
  // The tracking id of one frame does not stop the next frame from taking its own.
  EXPECT_EQ(decode(std::string(kId2)).frame.trackingId, kId2);
}

TEST(AtmosphereFrame, TwoThreadsDecodeAtOnce) {
  // Each thread has its own parser; documents of one must not disturb the other.
  const std::string frame = std::string(kId) + "|" + framed(quote("A")) + "X|" +
                            framed(rejection("r|s")) + framed(quote("B"));
  testing::DebugSwitch off(false);
  // Each pass parses the same frame, with a tracking id, a heartbeat "X" and an inner bar. Any
  // summary or tracking id that differs from the expected result counts as a mismatch.
  auto work = [&frame](int* mismatches) {
    for (int i = 0; i < 2000; ++i) {
      const AtmosphereFrame out = parse_atmosphere_frame(frame);
      if (summary(out) != std::vector<std::string>{"Q:A", "R:r|s", "Q:B"} ||
          out.trackingId != kId) {
        ++*mismatches;
      }
    }
  };
  // Each thread counts into its own int, so no counter is shared between them.
  int first = 0;
  int second = 0;
  ::testing::internal::CaptureStderr();
  // The second thread runs the loop while the main thread runs it too. Standard error is captured
  // around both because the rejection trace is written even with debug off.
  std::thread other(work, &second);
  work(&first);
  other.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first + second, 0);
}

TEST(AtmosphereFrame, TracesAreCutToTheirLimits) {
  const std::string long_text(250, 'x');
  // A 250-character part is reported with its full count but shows only its first 200 characters.
  EXPECT_EQ(decode(long_text).err,
            "[ws] Non-JSON frame part (250 chars): " + std::string(200, 'x') + "\n");
  // Each é is two bytes. The count and the cut go by characters, so 250 is reported and 200 é (400
  // bytes) are kept, with no character split.
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "é";
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "é";
  EXPECT_EQ(decode(accented).err, "[ws] Non-JSON frame part (250 chars): " + first_200 + "\n");
  // A 401-character broken envelope. Its raw text in the trace is cut to 300 characters: the brace
  // and 299 'a'.
  const std::string broken = "{" + std::string(400, 'a');
  EXPECT_EQ(decode(broken).err.substr(0, 36), "[ws] Failed to parse envelope: The J");
  EXPECT_NE(decode(broken).err.find("| raw: {" + std::string(299, 'a') + "\n"), std::string::npos);
}

TEST(AtmosphereFrame, DebugOffWritesOnlyRejections) {
  // With debug off, the "X" and "{bad" parts are dropped without a trace, and the two quotes after
  // them are still decoded.
  const auto quiet = decode("X|{bad|" + framed(kQ) + framed(quote("B")), false);
  EXPECT_EQ(summary(quiet.frame), (std::vector<std::string>{"Q:AAPL", "Q:B"}));
  EXPECT_EQ(quiet.err, "");
  // The rejection trace is written whatever the debug switch says.
  const auto rejected = decode(framed(rejection("No funds")), false);
  EXPECT_EQ(rejected.err, "[ws] ORDER REJECTED: symbol=AAPL reason=No funds\n");
}

struct EnvelopeCase {
  const char* name;
  std::string json;
  std::string traces;  // all lines, debug on
};

class EnvelopeTable : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTable, TracesTheEnvelope) {
  // The whole trace output is compared, "Got message" lines included, since the envelope lines are
  // what these cases check.
  EXPECT_EQ(decode(GetParam().json).err, GetParam().traces);
}

// accountId shows as JSON text: a string is quoted, a number is bare and an absent id is null. The
// array form ["type", account, body] is taken with three elements, but a four-element array is not
// an envelope and is traced as non-JSON. A duplicate, missing or non-string type, or text after
// the object, fails with the raw text in the trace.
INSTANTIATE_TEST_SUITE_P(
    WsEnvelope, EnvelopeTable,
    ::testing::Values(
        EnvelopeCase{"StringAccount", R"({"type":"X","accountId":"ACC1"})",
                     "[ws] Got message type=X accountId=\"ACC1\"\n"},
        EnvelopeCase{"NumberAccount", R"({"type":"X","accountId":12345,"body":{}})",
                     "[ws] Got message type=X accountId=12345\n"},
        EnvelopeCase{"NoAccount", R"({"body":1,"type":"X"})",
                     "[ws] Got message type=X accountId=null\n"},
        EnvelopeCase{"ArrayForm", R"(["X",7,null])", "[ws] Got message type=X accountId=7\n"},
        EnvelopeCase{"WhiteSpaceAround", "  {\"type\":\"X\"}\n ",
                     "[ws] Got message type=X accountId=null\n"},
        EnvelopeCase{"DuplicateType", R"({"type":"X","type":"Y"})",
                     "[ws] Failed to parse envelope: duplicate field `type` | raw: "
                     R"({"type":"X","type":"Y"})"
                     "\n"},
        EnvelopeCase{"MissingType", R"({"body":[]})",
                     "[ws] Failed to parse envelope: missing field `type` | raw: {\"body\":[]}\n"},
        EnvelopeCase{"NumericType", R"({"type":5})",
                     "[ws] Failed to parse envelope: invalid type: integer `5`, expected a "
                     "string | raw: {\"type\":5}\n"},
        EnvelopeCase{"NullType", R"({"type":null})",
                     "[ws] Failed to parse envelope: invalid type: null, expected a string | "
                     "raw: {\"type\":null}\n"},
        EnvelopeCase{"TrailingText", R"({"type":"X"} x)",
                     "[ws] Failed to parse envelope: The JSON document has an improper "
                     "structure: missing or superfluous commas, braces, missing keys, etc. | "
                     "raw: {\"type\":\"X\"} x\n"},
        EnvelopeCase{"ArrayTooLong", R"(["X",null,null,1])",
                     "[ws] Non-JSON frame part (17 chars): [\"X\",null,null,1]\n"}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halcyx::dxtrade
