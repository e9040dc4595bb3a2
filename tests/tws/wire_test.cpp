/*
 * Tests for the gateway wire layer: framing, field splitting, number reading, text escapes and
 * message decoding. Most tests build input with `framed`, which prefixes a 4-byte big-endian
 * length to NUL-ended fields, and then run it through `next_frame` or `FrameBuffer`, then
 * `split_fields` or `FieldReader`, then `decode_message`. The framing tests cut one stream at
 * every byte so that partial input is exercised at each offset. The last test feeds random and
 * mutated bytes to show that malformed input ends in an error value rather than a crash.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <tws/decoder.hpp>
#include <tws/wire.hpp>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace tws {
namespace {

using test::framed;

// Four frames with ids 9, 15, 4 and 62, covering a short message, a comma list, a notice whose
// last field is empty, and an end marker.
std::string sample_stream() {
  return framed({"9", "1", "42"}) + framed({"15", "1", "DU1,DU2"}) +
         framed({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}) +
         framed({"62", "1"});
}

// For every split point, the frames read from the prefix must equal the frames that end at or
// before it. For example, the first frame is 4 header bytes plus a 7-byte body "9\0 1\0 42\0", so
// it ends at 11: split 10 yields 0 frames and split 11 yields 1.
TEST(Framing, EverySplitPointAsksForMoreAndTheWholeStreamDecodes) {
  const std::string stream = sample_stream();
  std::vector<std::size_t> boundaries;
  {
    // Walks the whole stream once with the stateless `next_frame` to record each frame's end
    // offset, which the split loop then counts against.
    std::size_t at = 0;
    while (at < stream.size()) {
      auto f = next_frame(std::string_view(stream).substr(at));
      ASSERT_EQ(f.status, FrameStatus::frame);
      at += f.consumed;
      boundaries.push_back(at);
    }
  }
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameBuffer buffer;
    buffer.append(std::string_view(stream).substr(0, split));
    std::size_t frames = 0;
    for (;;) {
      auto f = buffer.next();
      // A cut inside a header or body must only ever ask for more, never be judged bad.
      ASSERT_NE(f.status, FrameStatus::bad_input) << "split " << split;
      if (f.status == FrameStatus::need_more) break;
      ++frames;
    }
    const auto complete = static_cast<std::size_t>(
        std::count_if(boundaries.begin(), boundaries.end(), [&](auto b) { return b <= split; }));
    EXPECT_EQ(frames, complete) << "split " << split;
    // The rest is appended to the same buffer, so bytes kept from the prefix must join up with it,
    // and the buffer must end empty.
    buffer.append(std::string_view(stream).substr(split));
    for (;;) {
      auto f = buffer.next();
      if (f.status != FrameStatus::frame) break;
      ASSERT_TRUE(decode_message(f.body).has_value());
      ++frames;
    }
    EXPECT_EQ(frames, 4u) << "split " << split;
    EXPECT_EQ(buffer.buffered(), 0u);
  }
}

// One byte per append is the worst case of a split stream; the ids must still come out in stream
// order.
TEST(Framing, ByteByByteDeliveryYieldsTheSameMessages) {
  const std::string stream = sample_stream();
  FrameBuffer buffer;
  std::vector<int> ids;
  for (char c : stream) {
    buffer.append(std::string_view(&c, 1));
    for (auto f = buffer.next(); f.status == FrameStatus::frame; f = buffer.next()) {
      ids.push_back(std::stoi(std::string(split_fields(f.body).at(0))));
    }
  }
  EXPECT_EQ(ids, (std::vector<int>{9, 15, 4, 62}));
}

TEST(Framing, OversizedLengthIsRefusedFromTheLengthAlone) {
  // The refusal comes from the header alone, with no body bytes supplied. The error names
  // 16777215, the length in the largest accepted header 00 ff ff ff, which only asks for more.
  const std::string header("\x01\x00\x00\x00", 4);  // 16 MiB
  auto f = next_frame(header);
  EXPECT_EQ(f.status, FrameStatus::bad_input);
  EXPECT_NE(f.error.find("16777215"), std::string::npos);
  const std::string largest("\x00\xff\xff\xff", 4);
  EXPECT_EQ(next_frame(largest).status, FrameStatus::need_more);
}

// A trailing NUL ends the last field without adding an empty one. A tail without a NUL is still a
// field. An empty body has no fields.
TEST(Framing, FieldsKeepEmptiesAndAnUnterminatedTail) {
  EXPECT_EQ(split_fields(std::string_view("a\0\0b\0", 5)),
            (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split_fields(std::string_view("a\0b", 3)), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_fields("").empty());
}

// Reading a body field by field finds the fields split_fields would find, without building them.
TEST(FieldReaderTest, ReadsABodyFieldByFieldLikeSplitFields) {
  // Five bodies, including a single NUL and an unterminated tail, each checked against
  // split_fields as the reference.
  for (const std::string_view body :
       {std::string_view("a\0\0b\0", 5), std::string_view("a\0b", 3), std::string_view(""),
        std::string_view("\0", 1), std::string_view("12\0-3\0x", 8)}) {
    const auto fields = split_fields(body);
    EXPECT_EQ(field_count(body), fields.size());
    FieldReader r(body);
    EXPECT_EQ(r.size(), fields.size());
    for (const auto f : fields) {
      EXPECT_EQ(r.remaining(), fields.size() - r.position());
      EXPECT_EQ(r.raw(), f);
    }
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.failed());
    (void)r.raw();
    // Reading once more past the end must set the failed state rather than return a field.
    EXPECT_TRUE(r.failed());
  }
}

TEST(FieldReaderTest, UnsetValuesReadAsAbsent) {
  struct Case {
    std::string text;
    std::optional<double> number;
  };
  // The large sentinel texts, in several spellings, read as absent, while ordinary values and
  // "Infinity" pass through. None of these cases counts as a failure.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"1.7976931348623157E308", std::nullopt},
      {"1.7976931348623157e+308", std::nullopt},
      {"1.797693135e+308", std::nullopt},
      {"-120.5", -120.5},
      {"0", 0.0},
      {"1.0E7", 1.0e7},
      {"Infinity", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> fields{c.text};
    FieldReader r(fields);
    EXPECT_EQ(r.optional_number(), c.number) << c.text;
    EXPECT_FALSE(r.failed()) << c.text;
  }
  // Both large integer texts and the empty text read as absent; only "-1" gives a value.
  std::vector<std::string_view> ints{"2147483647", "9223372036854775807", "", "-1"};
  FieldReader r(ints);
  EXPECT_EQ(r.optional_integer(), std::nullopt);
  EXPECT_EQ(r.optional_integer(), std::nullopt);
  EXPECT_EQ(r.optional_integer(), std::nullopt);
  EXPECT_EQ(r.optional_integer(), -1);
  std::vector<std::string_view> decimals{"2147483647", "9223372036854775807",
                                         "1.7976931348623157E308", "", "0.5"};
  FieldReader d(decimals);
  // The first four decimals (the sentinels and the empty text) all read as an empty string.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.decimal(), "");
  EXPECT_EQ(d.decimal(), "0.5");
}

TEST(FieldReaderTest, BadNumbersAndMissingFieldsMarkTheReaderFailed) {
  std::vector<std::string_view> fields{"12x"};
  FieldReader a(fields);
  (void)a.integer();
  EXPECT_TRUE(a.failed());
  // This reader is built with a second argument of 1 over a one-field list, and its text read
  // fails.
  FieldReader b(fields, 1);
  (void)b.text();
  EXPECT_TRUE(b.failed());
}

TEST(Text, EscapesAndLatin1FallBackToUtf8) {
  EXPECT_EQ(unescape_unicode("caf\\u00e9farm"),
            "caf\xc3\xa9"
            "farm");
  EXPECT_EQ(unescape_unicode("\\u59d4\\u6258"), "\xe5\xa7\x94\xe6\x89\x98");
  EXPECT_EQ(unescape_unicode("\\ud83d\\ude00"), "\xf0\x9f\x98\x80");  // surrogate pair
  EXPECT_EQ(unescape_unicode("\\u12"), "\\u12");                      // too short: kept
  EXPECT_EQ(unescape_unicode("a\\nb"), "a\\nb");
  // Bytes that are not valid UTF-8 are read as Latin-1. A lone \xc3 is therefore re-encoded as c3
  // 83 rather than dropped.
  EXPECT_EQ(to_utf8("caf\xe9"), "caf\xc3\xa9");      // Latin-1 byte
  EXPECT_EQ(to_utf8("caf\xc3\xa9"), "caf\xc3\xa9");  // valid UTF-8 kept
  EXPECT_EQ(to_utf8("\xc3"), "\xc3\x83");            // truncated sequence
}

TEST(Decoding, ErrorTextEscapesAreDecoded) {
  const std::string msg =
      framed({"4", "2", "-1", "2104", "Market data farm connection is OK:caf\\u00e9farm", ""});
  // The substring skips the 4-byte length header so that only the body reaches the decoder.
  auto decoded = decode_message(std::string_view(msg).substr(4));
  ASSERT_TRUE(decoded);
  const auto& n = std::get<Notice>(*decoded);
  EXPECT_EQ(n.message,
            "Market data farm connection is OK:caf\xc3\xa9"
            "farm");
  EXPECT_TRUE(is_informational(n.code));
}

// An unknown id gives an UnknownMessage carrying its id. Known end messages accept extra trailing
// fields, including an empty one.
TEST(Decoding, UnknownIdsAreSkippedAndExtraTrailingFieldsIgnored) {
  auto unknown =
      decode_message(std::string_view("999\0"
                                      "1\0x\0",
                                      8));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<UnknownMessage>(*unknown).msgId, 999);

  auto end =
      decode_message(std::string_view("64\0"
                                      "1\0"
                                      "9000\0\0",
                                      12));
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<AccountSummaryEnd>(*end).reqId, 9000);
  auto position_end =
      decode_message(std::string_view("62\0"
                                      "1\0"
                                      "DU1234567\0",
                                      15));
  ASSERT_TRUE(position_end);
  EXPECT_TRUE(std::holds_alternative<PositionEnd>(*position_end));
}

TEST(Decoding, TruncatedOrMalformedKnownMessagesAreBadInput) {
  // Each body is either cut short, carries a non-numeric field, or is empty; every one must come
  // back as a bad_message error.
  const std::vector<std::string> bodies = {
      std::string("3\0"
                  "1\0PreSubmitted\0",
                  17),  // orderStatus cut short
      std::string("9\0"
                  "1\0abc\0",
                  8),         // nextValidId not a number
      std::string("x\0", 2),  // message id not a number
      std::string(),
  };
  for (const auto& b : bodies) {
    auto decoded = decode_message(b);
    ASSERT_FALSE(decoded) << b;
    EXPECT_EQ(decoded.error().kind, ErrorKind::bad_message);
  }
}

TEST(Decoding, RandomBytesNeverCrashTheDecoder) {
  // A fixed seed makes every run feed the same bytes.
  std::mt19937 rng(20240611);
  const std::vector<std::string> seeds = {
      framed({"5", "1", "0", "AAPL", "STK"}), framed({"61", "3", "DU1", "1", "SPY"}),
      framed({"79", "1", "3", "1", "A", "STK", "N", "USD", "9999999"}),
      framed({"10", "1", "AAPL", "STK", "", "0", "",  "SMART", "USD", "AAPL", "N",
              "N",  "1", "0.01", "",    "", "",  "1", "0",     "A",   "N",    "",
              "",   "",  "",     "",    "", "",  "",  "",      "5"})};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    if (round % 2 == 0) {
      bytes.resize(rng() % 200);
      // About one byte in eight is forced to NUL, so the random bodies split into many fields.
      for (auto& c : bytes) c = static_cast<char>(rng() % 8 == 0 ? 0 : rng() % 256);
    } else {
      bytes = seeds[rng() % seeds.size()];
      // Only bytes after the 4-byte header are changed, so the length stays valid and the
      // corrupted body reaches the decoder.
      for (int k = 0; k < 3; ++k) bytes[4 + rng() % (bytes.size() - 4)] = static_cast<char>(rng());
    }
    FrameBuffer buffer;
    buffer.append(bytes);
    for (auto f = buffer.next(); f.status == FrameStatus::frame; f = buffer.next()) {
      (void)decode_message(f.body);
    }
    (void)decode_message(bytes);
  }
}

}  // namespace
}  // namespace tws
