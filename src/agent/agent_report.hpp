#pragma once
// The report of one agent run, built from its two output streams as they
// arrive, in memory bounded whatever the agent prints.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_desktop::agent {

// The longest report, and how much of a longer one's end is kept behind the
// marker line.
inline constexpr std::size_t kReportLimit = 8000;
inline constexpr std::size_t kReportTail = 7950;
inline constexpr std::string_view kReportCutMarker = "[\xE2\x80\xA6 the start of this report was cut to fit \xE2\x80\xA6]\n";

// What one output stream contributes to the report: whether it is valid
// UTF-8 as a whole, and its text split at the White_Space runs that trimming
// may remove. Each part keeps only its length and its last bytes, so the
// memory held stays below 3 * 2 * kReportLimit bytes per stream.
class StreamSummary {
 public:
  void feed(std::string_view bytes);
  // The end of the stream: a character left unfinished makes it invalid.
  void finish();

  bool valid() const { return valid_; }

  // A run of bytes known by its length and (at least) its last
  // kReportLimit bytes.
  struct Part {
    std::uint64_t size = 0;
    std::string last;
    void append(std::string_view bytes);
    void append(const Part& other);
    void clear();
  };
  // White space before the first other character, the text from there to the
  // last other character, and the white space after it.
  const Part& leading() const { return leading_; }
  const Part& core() const { return core_; }
  const Part& trailing() const { return trailing_; }

 private:
  void take(bool space, std::string_view bytes);
  void fail();

  bool valid_ = true;
  unsigned char pending_[4] = {};
  std::size_t pending_size_ = 0;
  std::size_t pending_need_ = 0;
  Part leading_, core_, trailing_;
};

// The report text: for exit code 0 the standard output alone, otherwise the
// standard output, two line feeds and the standard error; an invalid stream
// counts as empty. White space is trimmed from both ends, a text longer than
// kReportLimit bytes keeps its end behind kReportCutMarker, and an empty one
// becomes the sentence that says so.
std::string agent_report(int exit_code, const StreamSummary& out, const StreamSummary& err);

}  // namespace quarn_desktop::agent
