// The guards of what reaches the terminal: control characters from peers, and core dumps.
#include "printable.hpp"

#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app.hpp"
#include "debug.hpp"

namespace halcyx {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string printable;  // what printable_text returns
};

TEST(PrintableText, ControlsAndStrayBytesBecomeOneQuestionMarkEach) {
  const Case cases[] = {
      {"plain text stays", "AAPL 100.5 Äpfel 株 \xf0\x9f\x98\x80",
       "AAPL 100.5 Äpfel 株 \xf0\x9f\x98\x80"},
      {"empty", "", ""},
      {"escape sequence", "\x1b[31mred\x1b[0m", "?[31mred?[0m"},
      {"every C0 and DEL", std::string("\x00\x01\t\n\r\x1f\x7f", 7), "???????"},
      {"C1 code points",
       "\xc2\x80"
       "a\xc2\x9b"
       "2J\xc2\x9f",
       "?a?2J?"},
      {"first code points past C1 stay", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
      {"raw C1 byte",
       "\x9b"
       "31m",
       "?31m"},
      {"overlong slash", "\xc0\xaf", "??"},
      {"surrogate", "\xed\xa0\x80", "???"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"cut short at the end", "ok\xe2\x82", "ok??"},
      {"lead byte before ASCII",
       "\xe2"
       "ab",
       "?ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = printable_text(c.text);
    EXPECT_EQ(out, c.printable);
    EXPECT_LE(out.size(), c.text.size());
    EXPECT_TRUE(is_utf8(out));
    EXPECT_EQ(printable_text(out), out);
  }
  // Only line feeds survive the multi-line form.
  EXPECT_EQ(printable_lines("a\nb\tc\r\n\x1b\xc2\x85"), "a\nb?c?\n??");
}

TEST(PrintableText, Utf8Check) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("abc \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  for (const char* bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                          "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82", "\xff"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
}

// Every diagnostic goes through one writer; many quote the server.
TEST(Diagnostics, WriterKeepsLineFeedsOnly) {
  testing::internal::CaptureStderr();
  info_line("[dxtrade] reply {}", "\x1b]0;t\x07{\n  \"a\":\t\"\xc2\x9b\"\n}");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dxtrade] reply ?]0;t?{\n  \"a\":?\"?\"\n}\n");
}

// The function main() calls first leaves the process non-dumpable. Checked in a child, so the
// test process stays as it was.
TEST(CoreDumps, ForbiddenAtStart) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(2);  // the test needs a dumpable start
    const bool accepted = cli::forbid_core_dumps();
    ::_exit(accepted && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace halcyx
