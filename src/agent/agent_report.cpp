/*
 * Builds the report from two StreamSummary objects fed piece by piece: feed checks the UTF-8 as it
 * goes, carrying a character split between pieces in pending_, and take sorts each run of white
 * space or other text into the leading, core and trailing parts. Each Part keeps a byte count and
 * a bounded tail, so agent_report can trim white space at both ends and cut long text to its end
 * without ever holding a whole stream. finish must follow the last feed, or an unfinished
 * character goes unnoticed.
 */
#include "src/agent/agent_report.hpp"

#include <vector>

#include "src/agent/unicode_text.hpp"

namespace quarn_desktop::agent {
namespace {

// Space and 0x09 to 0x0D: tab, line feed, vertical tab, form feed and carriage return.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the character that `lead` begins, and the range its second byte
// must lie in; 0 when `lead` cannot begin one.
std::size_t sequence_length(unsigned char lead, unsigned char& lo, unsigned char& hi) {
  // The second-byte range narrows for E0, ED, F0 and F4 to refuse overlong forms, surrogates and
  // values past U+10FFFF; C0, C1, bytes from F5 up and continuation bytes return 0.
  lo = 0x80;
  hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

char32_t decode(const unsigned char* s, std::size_t len) {
  // Example: C3 A9 has length 2, so v starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  char32_t v = len == 2 ? (s[0] & 0x1F) : len == 3 ? (s[0] & 0x0F) : (s[0] & 0x07);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (s[k] & 0x3F);
  return v;
}

}  // namespace

void StreamSummary::Part::append(std::string_view bytes) {
  size += bytes.size();
  // A piece at least the limit long replaces the kept bytes with its own end, since nothing older
  // can be among the last kReportLimit.
  if (bytes.size() >= kReportLimit) {
    last.assign(bytes.substr(bytes.size() - kReportLimit));
    return;
  }
  last.append(bytes);
  // Cut back only now and then, so appending stays cheap.
  if (last.size() > 2 * kReportLimit) last.erase(0, last.size() - kReportLimit);
}

void StreamSummary::Part::append(const Part& other) {
  std::uint64_t total = size + other.size;
  // other.last may hold fewer bytes than other.size counts, so size is set to the true total after
  // appending only last.
  append(std::string_view(other.last));
  size = total;
}

void StreamSummary::Part::clear() {
  size = 0;
  last.clear();
}

void StreamSummary::fail() {
  valid_ = false;
  leading_ = {};
  core_ = {};
  trailing_ = {};
}

void StreamSummary::take(bool space, std::string_view bytes) {
  if (space) {
    (core_.size == 0 ? leading_ : trailing_).append(bytes);
    return;
  }
  // Text after trailing white space makes that white space interior, so it moves into core.
  if (trailing_.size > 0) {
    core_.append(trailing_);
    trailing_.clear();
  }
  core_.append(bytes);
}

void StreamSummary::feed(std::string_view bytes) {
  if (!valid_) return;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;

  // A character begun in the previous piece.
  while (pending_size_ > 0 && i < n) {
    unsigned char c = s[i];
    unsigned char lo = 0x80, hi = 0xBF;
    // Only the second byte has the narrowed range of its lead; later bytes take 0x80 to 0xBF.
    if (pending_size_ == 1) sequence_length(pending_[0], lo, hi);
    // The stream stays invalid from here: every later feed returns at once.
    if (c < lo || c > hi) return fail();
    pending_[pending_size_++] = c;
    ++i;
    if (pending_size_ == pending_need_) {
      take(is_white_space(decode(pending_, pending_size_)),
           std::string_view(reinterpret_cast<const char*>(pending_), pending_size_));
      pending_size_ = 0;
    }
  }

  // Runs of characters of one kind (white space or not) go in one piece.
  std::size_t run = i;
  bool run_space = false;
  auto flush = [&](std::size_t end) {
    if (end > run) take(run_space, bytes.substr(run, end - run));
    run = end;
  };
  while (i < n) {
    unsigned char c = s[i];
    bool space;
    std::size_t len = 1;
    if (c < 0x80) {
      space = ascii_space(c);
    } else {
      unsigned char lo, hi;
      len = sequence_length(c, lo, hi);
      if (len == 0) return fail();
      std::size_t have = std::min(len, n - i);
      // Only bytes present in this piece are checked; the pending loop checks the rest on the next
      // feed.
      if (have >= 2 && (s[i + 1] < lo || s[i + 1] > hi)) return fail();
      for (std::size_t k = 2; k < have; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return fail();
      }
      // The run before the split character is flushed first, so the bytes kept in pending_ are not
      // taken twice.
      if (have < len) {
        flush(i);
        std::copy(s + i, s + n, pending_);
        pending_size_ = have;
        pending_need_ = len;
        return;
      }
      space = is_white_space(decode(s + i, len));
    }
    if (space != run_space) {
      flush(i);
      run_space = space;
    }
    i += len;
  }
  flush(n);
}

void StreamSummary::finish() {
  if (valid_ && pending_size_ > 0) fail();
}

std::string agent_report(int exit_code, const StreamSummary& out, const StreamSummary& err) {
  using Part = StreamSummary::Part;
  bool has_out = out.valid() && out.core().size > 0;
  // Standard error counts only for a non-zero exit.
  bool has_err = exit_code != 0 && err.valid() && err.core().size > 0;
  static const Part separator = [] {
    Part p;
    p.append("\n\n");
    return p;
  }();
  std::vector<const Part*> parts;
  if (has_out) parts.push_back(&out.core());
  // Between the two cores go the output's trailing white space, two line feeds and the error
  // stream's leading white space, so only the outer ends are trimmed.
  if (has_out && has_err) {
    parts.push_back(&out.trailing());
    parts.push_back(&separator);
    parts.push_back(&err.leading());
  }
  if (has_err) parts.push_back(&err.core());

  std::uint64_t total = 0;
  for (const Part* p : parts) total += p->size;
  if (total == 0) {
    return exit_code == 0 ? "The agent finished without printing anything."
                          : "The agent failed without printing anything.";
  }
  if (total <= kReportLimit) {
    // Every part is at most the limit long here, so each is held whole.
    std::string text;
    for (const Part* p : parts) text += p->last;
    return text;
  }
  std::string tail;
  std::size_t need = kReportTail;
  // Takes from the last part backwards; each take is at most 7950 and a Part keeps at least
  // min(size, 8000) bytes, so last always holds it. Example: a 10000-byte total keeps its last
  // 7950 bytes.
  for (auto it = parts.rbegin(); it != parts.rend() && need > 0; ++it) {
    std::size_t take = std::min<std::uint64_t>(need, (*it)->size);
    tail.insert(0, std::string_view((*it)->last).substr((*it)->last.size() - take));
    need -= take;
  }
  std::size_t start = 0;
  while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
  return std::string(kReportCutMarker) + tail.substr(start);
}

}  // namespace quarn_desktop::agent
