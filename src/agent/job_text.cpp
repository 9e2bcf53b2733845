/*
 * Text helpers for the names, keys and bounded texts that a job run derives from a job, and for
 * finding a project folder from a workspace hint. The character-counted helpers step through UTF-8
 * by the lead byte, so a multi-byte character counts once and, when it is mapped, becomes a single
 * mark. Workspace matching compares both the map's keys and its values in one normalized form, and
 * it falls back to treating the hint itself as a folder path.
 */
#include "src/agent/job_text.hpp"

#include <filesystem>
#include <set>
#include <vector>

#include "src/agent/unicode_text.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::agent {
namespace {

bool is_letter_or_digit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_name_char(unsigned char c) { return is_letter_or_digit(c) || c == '-' || c == '.' || c == '_'; }
bool is_id_char(unsigned char c) { return is_letter_or_digit(c) || c == '-'; }

// Byte length of the UTF-8 character that starts at `i` (1 for a stray byte).
std::size_t char_length(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  // Lead byte 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4; a continuation byte from
  // 0x80 to 0xBF counts as 1. The min keeps a sequence cut short at the end of the text within
  // bounds.
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(len, s.size() - i);
}

std::string map_chars(std::string_view text, std::size_t limit, char mark) {
  std::string out;
  std::size_t taken = 0;
  // taken counts characters, not bytes. With limit 3, "é.txt" gives "_.t" when the mark is "_",
  // because "é" takes two bytes but counts as one character.
  for (std::size_t i = 0; i < text.size() && taken < limit; ++taken) {
    std::size_t len = char_length(text, i);
    unsigned char c = text[i];
    // Only a single-byte name character is kept; every multi-byte character becomes one mark.
    out.push_back(len == 1 && is_name_char(c) ? static_cast<char>(c) : mark);
    i += len;
  }
  return out;
}

}  // namespace

std::string slugify_name(std::string_view text) { return map_chars(text, std::string_view::npos, '-'); }

std::string safe_file_name(std::string_view text, std::size_t limit) { return map_chars(text, limit, '_'); }

std::string filter_id_chars(std::string_view text, std::size_t limit) {
  std::string out;
  for (unsigned char c : text) {
    // The limit counts kept characters; they are all ASCII, so bytes and characters agree.
    if (out.size() >= limit) break;
    if (is_id_char(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string id_folder_name(std::string_view text) { return filter_id_chars(text, std::string_view::npos); }

std::string strip_dashes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string take_chars(std::string_view text, std::size_t limit) { return support::take_chars(text, limit); }

std::string normalize_workspace_text(std::string_view text) {
  std::string s(trim_white_space(text));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return support::to_lower_full(s);
}

bool workspace_entry_matches(std::string_view key, std::string_view value, std::string_view hint_form) {
  if (normalize_workspace_text(key) == hint_form) return true;
  return normalize_workspace_text(value) == hint_form;
}

std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  // A line ending in "\r\n" gives its line without the "\r".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string worktree_project_part(std::string_view project_folder) {
  std::string path(project_folder);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string_view segment;
  std::string_view rest(path);
  // Trailing slashes are walked past: "/home/u/app/" gives the segment "app", while "///" has no
  // segment and gives "job".
  while (!rest.empty()) {
    auto slash = rest.rfind('/');
    std::string_view tail = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!tail.empty()) {
      segment = tail;
      break;
    }
    rest = rest.substr(0, slash);
  }
  if (segment.empty()) return "job";
  std::string slug = slugify_name(segment);
  // Dashes come from unmapped characters as well as real ones, so "---" or a name made only of
  // non-ASCII characters trims to nothing and gives "job".
  std::size_t start = slug.find_first_not_of('-');
  if (start == std::string::npos) return "job";
  std::size_t end = slug.find_last_not_of('-');
  slug = take_chars(slug.substr(start, end - start + 1), 40);
  // A slug made only of dots, such as "..", gives "job".
  if (slug.find_first_not_of('.') == std::string::npos) return "job";
  return slug;
}

std::string worktree_job_part(std::string_view job_id) {
  std::string part = filter_id_chars(job_id, 12);
  return part.empty() ? "job" : part;
}

// The dashes are stripped before the cut, so the 24 characters hold only the id's other
// characters.
std::string work_key(std::string_view job_id) { return "job-" + take_chars(strip_dashes(job_id), 24); }

std::string work_card_title(std::string_view body) {
  auto line = first_line(body);
  return line ? take_chars(*line, 80) : "Job";
}

std::string evidence_text(std::string_view result) { return take_chars(result, 500); }

std::string attachment_folder_name(std::string_view job_id) { return id_folder_name(job_id); }

std::string attachment_file_name(std::size_t index, const std::optional<std::string>& name) {
  return std::to_string(index) + "-" + safe_file_name(name ? *name : "attachment", 100);
}

std::optional<std::string> project_folder_for_hint(std::string_view hint,
                                                   const std::map<std::string, std::string>& workspaces) {
  // The trimmed hint is used for the empty check and for the folder fallback; the normalized form,
  // which trims as well, is used for matching.
  std::string_view trimmed = trim_white_space(hint);
  if (trimmed.empty()) return std::nullopt;
  const std::string form = normalize_workspace_text(hint);
  // A set counts equal values once: two keys that name the same folder still give it. Two
  // different folders give none, and the folder fallback is then skipped as well, because values
  // is not empty.
  std::set<std::string> values;
  for (const auto& [key, value] : workspaces) {
    if (workspace_entry_matches(key, value, form)) values.insert(value);
  }
  if (values.size() == 1) return *values.begin();
  // A name with a NUL byte cannot name a folder: the system would read only
  // the part before it.
  if (values.empty() && trimmed.find('\0') == std::string_view::npos) {
    std::error_code ec;
    // Any error while checking counts as not a folder.
    if (std::filesystem::is_directory(std::filesystem::path(std::string(trimmed)), ec)) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace quarn_desktop::agent
