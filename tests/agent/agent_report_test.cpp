/*
 * Checks that agent_report, built from StreamSummary objects that are fed the output in pieces and
 * then finished, gives the same text as a reference computed on whole strings. The reference drops
 * a stream that is not valid UTF-8. On exit code 0 it keeps only stdout; otherwise it joins
 * stdout, a blank line and stderr. It then trims Unicode white space, returns a fixed sentence
 * when nothing is left, and keeps only the last 7950 bytes behind a marker once the text passes
 * 8000 bytes. Each case runs at several piece sizes, so the streamed result cannot depend on where
 * pieces split characters.
 */
#include "src/agent/agent_report.hpp"

#include <random>

#include <gtest/gtest.h>

#include "src/agent/unicode_text.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::agent {
namespace {

// The report worked out on whole texts, the plain way.
std::string whole_text_report(int exit_code, const std::string& out, const std::string& err) {
  // A stream with any invalid sequence counts as wholly empty, not just its bad bytes, so "ok\xFF"
  // on stdout yields the no-output sentence.
  std::string out_text = support::is_valid_utf8(out) ? out : "";
  std::string err_text = support::is_valid_utf8(err) ? err : "";
  // The blank-line join happens before trimming, so white space at the inner ends of the two
  // streams survives and only the outer ends are trimmed.
  std::string raw = exit_code == 0 ? out_text : out_text + "\n\n" + err_text;
  std::string text(trim_white_space(raw));
  if (text.empty()) {
    return exit_code == 0 ? "The agent finished without printing anything."
                          : "The agent failed without printing anything.";
  }
  if (text.size() <= 8000) return text;
  // For 8001 bytes the cut starts at 8001 - 7950 = 51. If that byte is a UTF-8 continuation byte
  // (10xxxxxx), the cut moves forward to the next character start, so the tail never begins
  // mid-character but can be shorter than 7950 bytes.
  std::size_t s = text.size() - 7950;
  while (s < text.size() && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) ++s;
  return "[\xE2\x80\xA6 the start of this report was cut to fit \xE2\x80\xA6]\n" + text.substr(s);
}

// Feeds the stream in slices of `piece` bytes, where the last slice may be shorter, then calls
// finish. An empty string gets no feed calls at all.
StreamSummary summarise(const std::string& bytes, std::size_t piece) {
  StreamSummary s;
  for (std::size_t i = 0; i < bytes.size(); i += piece) s.feed(std::string_view(bytes).substr(i, piece));
  s.finish();
  return s;
}

std::string streamed_report(int exit_code, const std::string& out, const std::string& err, std::size_t piece) {
  return agent_report(exit_code, summarise(out, piece), summarise(err, piece));
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

const std::string kIdeographicSpace = "\xE3\x80\x80";
const std::string kEuro = "\xE2\x82\xAC";

TEST(AgentReport, Rules) {
  struct Case {
    const char* name;
    int exit_code;
    std::string out, err, want;
  };
  std::string x8000(8000, 'x');
  // 51 + 7950 = 8001 bytes, one over the limit, so the cut at 51 removes exactly the a's.
  std::string a51_then_x7950 = std::string(51, 'a') + std::string(7950, 'x');
  // 8001 bytes whose cut point falls on the last byte of a euro sign.
  std::string euro_cut = std::string(49, 'a') + kEuro + std::string(7949, 'x');
  std::string marker = "[\xE2\x80\xA6 the start of this report was cut to fit \xE2\x80\xA6]\n";
  // In "cut across the stream join", 5000 + 2 + 5000 = 10002 bytes, so the cut falls at 2052 and
  // 2948 o's remain. In the last case, 1 + 9000 + 2 + 30 + 1 = 9034 bytes, so the cut falls at
  // 1084 and 7917 spaces remain before the 33-byte tail.
  const Case cases[] = {
      {"done keeps stdout alone", 0, "result\n", "noise", "result"},
      {"done with stderr only", 0, "", "warning\n", "The agent finished without printing anything."},
      {"failure joins the streams", 2, "out ", " err", "out \n\n err"},
      {"failure with stderr only", 2, "", "boom\n", "boom"},
      {"failure with stdout only", 1, "  partial\n", "", "partial"},
      {"failure without output", 1, "", "", "The agent failed without printing anything."},
      {"white space only", 0, " \n\t\r\n", "", "The agent finished without printing anything."},
      {"unicode white space trimmed", 0, kIdeographicSpace + "\xC2\xA0hi\xE2\x80\xA8", "", "hi"},
      {"NEL is white space", 3, "\xC2\x85", "\xC2\x85" "e\xC2\x85", "e"},
      {"invalid stdout counts as empty", 0, "ok\xFF", "", "The agent finished without printing anything."},
      {"invalid stderr counts as empty", 4, "ok", "\xC0\xAF", "ok"},
      {"surrogate is invalid", 4, "\xED\xA0\x80", "e", "e"},
      {"unfinished character at the end", 0, "ok\xE2\x82", "", "The agent finished without printing anything."},
      {"exactly 8000 bytes go whole", 0, x8000, "", x8000},
      {"8001 bytes are cut", 0, a51_then_x7950, "", marker + std::string(7950, 'x')},
      {"cut moves to the next character", 0, euro_cut, "", marker + std::string(7949, 'x')},
      {"cut across the stream join", 1, std::string(5000, 'o'), std::string(5000, 'e'),
       marker + std::string(2948, 'o') + "\n\n" + std::string(5000, 'e')},
      {"white space between the streams stays", 1, "o" + repeat(" ", 9000), repeat(kIdeographicSpace, 10) + "e",
       marker + repeat(" ", 7950 - 33) + "\n\n" + repeat(kIdeographicSpace, 10) + "e"},
  };
  for (const Case& c : cases) {
    // ASSERT first ties the reference to the hand-written answer and stops at the first
    // disagreement, so the streamed checks compare against a reference already shown right on this
    // case.
    ASSERT_EQ(whole_text_report(c.exit_code, c.out, c.err), c.want) << c.name;
    // Pieces of 1 and 2 bytes split every multi-byte character, 3 and 7 split them at other
    // offsets, and 65536 feeds each stream in a single call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{65536}}) {
      EXPECT_EQ(streamed_report(c.exit_code, c.out, c.err, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

// The same rules where the streams run to megabytes: only the parts the
// report needs survive, and the result is the one the whole texts give.
TEST(AgentReport, MegabytesGiveTheWholeTextReport) {
  // A 19-byte line repeated 200000 times gives about 3.8 MB of text, with a three-byte character
  // in every line.
  std::string mb_text = repeat("line " + kEuro + " of output\n", 200000);
  // Each 5-byte unit mixes ASCII and ideographic white space; 400000 units make 2 MB.
  std::string mb_space = repeat(" \n" + kIdeographicSpace, 400000);
  struct Case {
    const char* name;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {"long stdout", 0, mb_text, ""},
      {"long stdout, failure", 1, mb_text, mb_text},
      {"megabytes of white space around a word", 0, mb_space + "word" + mb_space, ""},
      {"white space between the streams", 1, "x" + mb_space, mb_space + "y" + mb_space},
      {"long text then long white space", 2, mb_text + mb_space, ""},
      {"stderr long, stdout short", 2, "short", mb_text},
      {"invalid byte at the very end", 0, mb_text + "\xFF", ""},
      {"invalid stderr after megabytes", 5, "ok", mb_text + "\x80" + mb_text},
      {"only white space", 9, mb_space, mb_space},
  };
  for (const Case& c : cases) {
    // The expected text comes from the reference, since these inputs are too large to write out.
    std::string want = whole_text_report(c.exit_code, c.out, c.err);
    // 4093 is not a multiple of the 19- or 5-byte units, so the piece borders fall at changing
    // places, often inside characters.
    for (std::size_t piece : {std::size_t{4093}, std::size_t{65536}}) {
      EXPECT_EQ(streamed_report(c.exit_code, c.out, c.err, piece), want) << c.name << ", pieces of " << piece;
    }
  }
  // Random piece sizes over text mixing the kinds of characters.
  std::mt19937 random(7);
  std::string mixed;
  const std::string units[] = {"a", " ", kEuro, kIdeographicSpace, "\n", "\xF0\x9F\x99\x82", "\xC2\xA0"};
  // The fixed seed makes the mix and the piece sizes the same on every run. The units cover one-,
  // two-, three- and four-byte characters, both white space and not.
  for (int i = 0; i < 300000; ++i) mixed += units[random() % std::size(units)];
  for (int round = 0; round < 5; ++round) {
    StreamSummary out, err;
    for (std::size_t i = 0; i < mixed.size();) {
      // Pieces run from 1 to 9000 bytes, and both summaries get the same slices. Exit code 1 makes
      // the report join both streams, so the join is checked with large random text on each side.
      std::size_t piece = 1 + random() % 9000;
      out.feed(std::string_view(mixed).substr(i, piece));
      err.feed(std::string_view(mixed).substr(i, piece));
      i += piece;
    }
    out.finish();
    err.finish();
    EXPECT_EQ(agent_report(1, out, err), whole_text_report(1, mixed, mixed)) << "round " << round;
  }
}

TEST(AgentReport, MemoryStaysBounded) {
  StreamSummary s;
  // Each feed is 60000 bytes, 12,000,000 bytes in all.
  std::string piece = repeat("text \n", 10000);
  for (int i = 0; i < 200; ++i) s.feed(piece);
  s.finish();
  // Whatever each part keeps in `last` stays within twice kReportLimit, however much was fed.
  for (const auto* part : {&s.leading(), &s.core(), &s.trailing()}) EXPECT_LE(part->last.size(), 2 * kReportLimit);
  // The text starts with "text" and ends with " \n", so only those two trailing bytes are trimmed:
  // 12,000,000 - 2 = 11,999,998 bytes are counted in the core, though far fewer are kept.
  EXPECT_EQ(s.core().size, piece.size() * 200 - 2);
}

}  // namespace
}  // namespace quarn_desktop::agent
