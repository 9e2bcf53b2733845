/*
 * Checks the plain text helpers that turn project paths, job ids, titles, file names and workspace
 * hints into folder names, work keys, card text and project lookups. Each helper is shown by
 * expected outputs for edge inputs: empty strings, multi-byte UTF-8, dot-only or dash-only names,
 * path climbs and over-long text. The cases pin rules a caller depends on, such as fallbacks to
 * job, counting by character rather than byte, and when a hint is ambiguous.
 */
#include "src/agent/job_text.hpp"

#include <gtest/gtest.h>

#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

TEST(JobText, CharacterMaps) {
  // Each character outside the kept set becomes one dash, counted per UTF-8 character: the
  // two-byte é and the four-byte emoji each give a single dash.
  EXPECT_EQ(slugify_name("My Proj (v2)"), "My-Proj--v2-");
  EXPECT_EQ(slugify_name("caf\xC3\xA9\xF0\x9F\x98\x80.x_y"), "caf--.x_y");
  EXPECT_EQ(slugify_name(""), "");
  // safe_file_name replaces with underscores, one per character (é, space, ( and ) here), then
  // cuts to the limit.
  EXPECT_EQ(safe_file_name("r\xC3\xA9sum\xC3\xA9 (1).PDF", 100), "r_sum___1_.PDF");
  EXPECT_EQ(safe_file_name("a/b\\c:d", 100), "a_b_c_d");
  EXPECT_EQ(safe_file_name(std::string(150, 'x'), 100), std::string(100, 'x'));
  EXPECT_EQ(safe_file_name("abc", 0), "");
  // filter_id_chars drops instead of replacing, keeping letters, digits and dashes; its limit
  // counts kept characters, so the second input's 14 letters are cut to 12.
  EXPECT_EQ(filter_id_chars("a_b.c-d/e f\xC3\xA9g", 12), "abc-defg");
  EXPECT_EQ(filter_id_chars("__ab__cd__ef__gh__ij__kl__mn", 12), "abcdefghijkl");
  EXPECT_EQ(filter_id_chars("abc", 0), "");
  EXPECT_EQ(id_folder_name("../../etc"), "etc");
  EXPECT_EQ(id_folder_name("\xC3\xA9.."), "");
  EXPECT_EQ(strip_dashes("a-b--c\xC3\xA9-"), "abc\xC3\xA9");
  // take_chars counts characters, not bytes: two characters of aéz are three bytes.
  EXPECT_EQ(take_chars("a\xC3\xA9z", 2), "a\xC3\xA9");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(JobText, NamesForTheJobRun) {
  struct Case {
    const char* project;
    const char* want;
  };
  const Case projects[] = {
      {"/home/u/My Proj (v2)", "My-Proj--v2"},
      {"C:\\work\\web\\\\", "web"},
      {"/srv/repo///", "repo"},
      {"///", "job"},
      {"", "job"},
      {"/x/ ()", "job"},
      {"/x/___", "___"},
      {"/x/..", "job"},
      {"/x/.", "job"},
      {"/x/-.-", "job"},
      {"/x/...", "job"},
      {"/x/.hidden", ".hidden"},
  };
  for (const auto& c : projects) EXPECT_EQ(worktree_project_part(c.project), c.want) << c.project;
  // Cut to 40 after the end marks are removed: may end in "-"; forty dots
  // before the cut would still be a dots-only name.
  EXPECT_EQ(worktree_project_part("/x/-" + std::string(39, 'a') + " b"), std::string(39, 'a') + "-");
  EXPECT_EQ(worktree_project_part("/x/" + std::string(40, '.') + "x"), "job");

  // The job part keeps the id's first 12 characters. work_key drops dashes and keeps at most 24,
  // with no job fallback, so ---- gives job-.
  EXPECT_EQ(worktree_job_part("abc-def-ghi-jkl-mno"), "abc-def-ghi-");
  EXPECT_EQ(worktree_job_part("../.."), "job");
  EXPECT_EQ(work_key("----"), "job-");
  EXPECT_EQ(work_key("0f3c-11aa-22bb-33cc-44dd-55ee-66ff"), "job-0f3c11aa22bb33cc44dd55ee");
  EXPECT_EQ(work_key("short-id"), "job-shortid");

  // The title is the first line with a CRLF's \r removed. An empty first line stays empty; only an
  // empty body gives Job.
  EXPECT_EQ(work_card_title("\nrest"), "");
  EXPECT_EQ(work_card_title("Fix\r\nrest"), "Fix");
  EXPECT_EQ(work_card_title("Fix\r"), "Fix\r");
  EXPECT_EQ(work_card_title(""), "Job");
  EXPECT_EQ(work_card_title(std::string(100, 'x')), std::string(80, 'x'));
  EXPECT_EQ(evidence_text(std::string(600, 'e')), std::string(500, 'e'));

  EXPECT_EQ(attachment_folder_name("../../x"), "x");
  EXPECT_EQ(attachment_folder_name("//"), "");
  EXPECT_EQ(attachment_file_name(0, std::string("")), "0-");
  EXPECT_EQ(attachment_file_name(2, std::nullopt), "2-attachment");
  // Slashes become underscores but dots stay, so a climbing path becomes one flat file name after
  // the index prefix.
  EXPECT_EQ(attachment_file_name(1, std::string("../../etc/passwd")), "1-.._.._etc_passwd");
  EXPECT_EQ(attachment_file_name(3, std::string("..")), "3-..");
}

TEST(JobText, WorkspaceMatching) {
  // Trims Unicode white space such as U+3000, turns backslashes into slashes, drops trailing
  // slashes and lowercases, keeping inner doubled slashes.
  EXPECT_EQ(normalize_workspace_text(" \t C:\\Work\\Web\\ \xE3\x80\x80"), "c:/work/web");
  EXPECT_EQ(normalize_workspace_text("\\/\\/"), "");
  EXPECT_EQ(normalize_workspace_text("//srv//Repo/"), "//srv//repo");
  EXPECT_EQ(normalize_workspace_text("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma

  const std::string hint = normalize_workspace_text("  WEB/ ");
  EXPECT_TRUE(workspace_entry_matches("web", "/srv/other", hint));
  EXPECT_TRUE(workspace_entry_matches("x", "WEB\\", hint));
  // A hint matches a whole key or a whole normalized folder; a folder that merely ends in web does
  // not match.
  EXPECT_FALSE(workspace_entry_matches("x", "/srv/web", hint));  // only whole paths match

  testing::TempDir dir;
  auto existing = (dir.path() / "proj").string();
  std::filesystem::create_directories(existing);
  std::map<std::string, std::string> ws = {{"web", "/srv/web"}, {"Web2", "/SRV/WEB"}, {"api", "/srv/api"}};
  EXPECT_EQ(project_folder_for_hint(" api ", ws), "/srv/api");
  // Ambiguity is judged on raw values: /srv/web and /SRV/WEB count as two folders, while two keys
  // naming the identical /srv/x give that folder.
  EXPECT_EQ(project_folder_for_hint("/srv/web", ws), std::nullopt);  // two distinct values match
  // With no entry matching, an existing folder given as the hint is used after trimming; a missing
  // folder or one with an embedded NUL gives none.
  EXPECT_EQ(project_folder_for_hint("  " + existing + "  ", {}), existing);
  EXPECT_EQ(project_folder_for_hint(existing + "/missing", {}), std::nullopt);
  EXPECT_EQ(project_folder_for_hint(existing + std::string(1, '\0') + "/../elsewhere", {}), std::nullopt);
  EXPECT_EQ(project_folder_for_hint("   ", ws), std::nullopt);
  std::map<std::string, std::string> same = {{"a", "/srv/x"}, {"b", "/srv/x"}};
  EXPECT_EQ(project_folder_for_hint("/SRV/X/", same), "/srv/x");
}

}  // namespace
}  // namespace quarn_desktop::agent
