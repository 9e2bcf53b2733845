/*
 * Tests how a job's workspace_hint becomes the folder the job runs in. choose_project_folder
 * matches the hint against the settings' named workspaces or an existing folder, and otherwise
 * falls back to the single workspace setting. When worktrees are on, prepare_worktree makes a
 * detached git worktree of that project under HOME/.quarn/worktrees and falls back to the project
 * folder on failure; choose_run_folder combines the two. The Worktree fixture uses a real
 * repository and a PATH whose only git is a wrapper that logs each call, so tests can check which
 * git commands ran.
 */
#include "src/agent/project_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <list>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/agent/child_process.hpp"
#include "src/agent/supervised_process.hpp"
#include "src/agent/cli_detect.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

namespace fs = std::filesystem;
using support::Json;
using testing::EnvVar;
using testing::TempDir;
using testing::write_text;

// A discarded Json stands for having no workspace_hint key at all, which is distinct from a hint
// of null.
Json job_with_hint(const Json& hint) {
  Json job = {{"id", "3f2a9c1e-77b0-4c1d-9d2e"}};
  if (!hint.is_discarded()) job["workspace_hint"] = hint;
  return job;
}

TEST(ProjectFolder, ChoiceFromHintAndSettings) {
  TempDir tmp;
  const std::string existing = (tmp.path() / "Existing").string();
  fs::create_directories(existing);
  write_text(tmp.path() / "file.txt", "x");
  fs::create_symlink(existing, tmp.path() / "link");
  const std::string file = (tmp.path() / "file.txt").string();
  const std::string link = (tmp.path() / "link").string();
  const Json none = Json(Json::value_t::discarded);

  struct Case {
    const char* what;
    std::optional<std::string> workspace;
    std::map<std::string, std::string> workspaces;
    Json hint;
    std::expected<std::optional<std::string>, std::string> want;
  };
  auto folder = [](std::string f) { return std::expected<std::optional<std::string>, std::string>(std::move(f)); };
  auto no_folder = std::expected<std::optional<std::string>, std::string>(std::nullopt);
  auto not_found = [](const std::string& hint) {
    return std::expected<std::optional<std::string>, std::string>(std::unexpect,
        "Project destination not found: " + hint + ". Add the exact project folder in runner settings.");
  };
  // A missing, null, non-string or blank hint falls back to the workspace setting, or to no folder
  // when there is none. Otherwise the trimmed hint is matched, ignoring case, against each entry's
  // name and against its path in a normal form, with backslashes as slashes and no trailing
  // separator. A single match returns the path as stored. Failing that, an existing folder or a
  // link to one is returned trimmed, and anything else is an error quoting the hint as given.
  const Case cases[] = {
      {"no hint: the setting", "/w", {}, none, folder("/w")},
      {"no hint, no setting", std::nullopt, {}, none, no_folder},
      {"hint null", "/w", {}, nullptr, folder("/w")},
      {"hint not a string", "/w", {{"5", "/five"}}, 5, folder("/w")},
      {"blank hint", "/w", {{"a", "/a"}}, " \t\xE3\x80\x80", folder("/w")},
      {"blank hint, no setting", std::nullopt, {}, "  ", no_folder},
      {"name match, spaces and case", "/w", {{"web app", "/srv/Web App/"}}, " Web App ", folder("/srv/Web App/")},
      {"path match through the normal form", std::nullopt, {{"x", "d:/work/app"}}, "D:\\Work\\App\\",
       folder("d:/work/app")},
      {"final sigma", std::nullopt, {{"\xCE\x9F\xCE\xB4\xCE\xBF\xCF\x82", "/greek"}},
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", folder("/greek")},
      {"two names, one path", std::nullopt, {{"a", "/same"}, {"b", "/x"}, {"same", "/same"}}, "/SAME/",
       folder("/same")},
      // "app" is one entry's name and another's path: two distinct matches.
      {"name of one, path of another", std::nullopt, {{"app", "/one"}, {"z", "app"}}, "app", not_found("app")},
      {"an existing folder, trimmed only", std::nullopt, {}, "  " + existing + "/ ", folder(existing + "/")},
      {"a link to a folder", std::nullopt, {}, link, folder(link)},
      {"an existing file", "/w", {}, file, not_found(file)},
      {"nothing there, hint quoted untrimmed", "/w", {{"a", "/a"}}, " nowhere ", not_found(" nowhere ")},
  };
  // Matches that share one path count once, as with the two names for /same. Matches with
  // different paths make the hint ambiguous, and it is refused.
  for (const auto& c : cases) {
    AgentFile settings;
    settings.workspace = c.workspace;
    settings.workspaces = c.workspaces;
    EXPECT_EQ(choose_project_folder(settings, job_with_hint(c.hint)), c.want) << c.what;
  }

  // Two matches whose paths differ only in case: refused even though the hint
  // itself names an existing folder.
  AgentFile settings;
  settings.workspaces = {{"a", existing}, {"b", tmp.path().string() + "/existing"}};
  auto got = choose_project_folder(settings, job_with_hint(existing));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Project destination not found: " + existing + ". Add the exact project folder in runner settings.");
}

// A real repository, a home of our own, and a git on PATH that logs each call
// before running the real one.
class Worktree : public ::testing::Test {
 protected:
  // Skips when no real git is found, before anything else is set up.
  void SetUp() override {
    auto real_git = find_on_path("git");
    if (!real_git) GTEST_SKIP() << "git is not installed";
    git_ = *real_git;
    home_ = tmp_.path() / "home";
    fs::create_directories(home_);
    bin_ = tmp_.path() / "bin";
    // The wrapper appends its arguments to git.log, then runs the real git with the same
    // arguments. With PATH set to bin_ alone, every git the code under test finds is this wrapper.
    write_text(bin_ / "git", "#!/bin/sh\necho \"$*\" >> '" + log().string() + "'\nexec '" + git_.string() + "' \"$@\"\n");
    ::chmod((bin_ / "git").c_str(), 0755);
    // HOME points into the temporary folder and USERPROFILE is unset, so worktrees land under the
    // test's own home. The two GIT_CONFIG settings keep the machine's git configuration out of the
    // test.
    env_.emplace_back("USERPROFILE", std::nullopt);
    env_.emplace_back("HOME", home_.string());
    env_.emplace_back("PATH", bin_.string());
    env_.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.emplace_back("GIT_CONFIG_NOSYSTEM", "1");

    // The spaces and brackets in this name are what the slug tests below turn into "My-App--2".
    repo_ = tmp_.path() / "src" / "My App (2)";
    fs::create_directories(repo_ / "sub");
    write_text(repo_ / "sub" / "a.txt", "committed\n");
    git({"init", "-q"});
    git({"add", "."});
    // The identity is given on the command line because the global configuration is /dev/null.
    git({"-c", "user.name=t", "-c", "user.email=t@x", "commit", "-q", "-m", "one"});
    // The log is cleared so each test sees only the git calls it caused.
    fs::remove(log());
  }

  void git(const std::vector<std::string>& args) {
    // Runs the real git directly in repo_, bypassing the wrapper and its log, and fails the test
    // on a non-zero exit.
    auto child = spawn_child({git_, args, repo_, std::nullopt, false, true, true});
    ASSERT_TRUE(child) << child.error();
    auto done = child->wait_with_output();
    ASSERT_EQ(done.exit_code, 0) << done.err;
  }
  fs::path log() const { return tmp_.path() / "git.log"; }
  std::string calls() const { return testing::read_text(log()); }
  // The expected worktree location: HOME/.quarn/worktrees/<project slug>/<job part>.
  std::string expected_worktree(const std::string& project_part, const std::string& job_part) const {
    return (home_ / ".quarn" / "worktrees" / project_part / job_part).string();
  }

  TempDir tmp_;
  fs::path git_, home_, bin_, repo_;
  // A list keeps each EnvVar in place as more are added, and all of them are destroyed with the
  // fixture.
  std::list<EnvVar> env_;
};

TEST_F(Worktree, ADetachedCheckoutPerProjectAndJob) {
  const std::string id = "3f2a9c1e-77b0-4c1d-9d2e";
  // "My App (2)" becomes the slug "My-App--2", and the job part is the first twelve characters of
  // the id.
  const std::string want = expected_worktree("My-App--2", "3f2a9c1e-77b");
  EXPECT_EQ(prepare_worktree(true, repo_.string(), id), want);
  EXPECT_EQ(testing::read_text(fs::path(want) / "sub" / "a.txt"), "committed\n");
  EXPECT_EQ(run_quiet_output(git_, {"rev-parse", "HEAD"}, want), run_quiet_output(git_, {"rev-parse", "HEAD"}, repo_));
  EXPECT_EQ(run_quiet_output(git_, {"symbolic-ref", "-q", "HEAD"}, want), "");  // detached
  // Exactly two git calls: a check that the folder is inside a work tree, then a detached worktree
  // add at HEAD.
  EXPECT_EQ(calls(), "rev-parse --is-inside-work-tree\nworktree add --detach " + want + " HEAD\n");

  // The same job again reuses it without adding; a plain file at the path
  // counts too.
  fs::remove(log());
  write_text(fs::path(want) / "sub" / "a.txt", "changed by the first run\n");
  EXPECT_EQ(prepare_worktree(true, repo_.string(), id), want);
  EXPECT_EQ(calls(), "rev-parse --is-inside-work-tree\n");
  const std::string file_there = expected_worktree("My-App--2", "other");
  write_text(file_there, "x");
  EXPECT_EQ(prepare_worktree(true, repo_.string(), "other"), file_there);

  // A sub-folder: the slug is its own name, the checkout is of the whole repository.
  const std::string from_sub = expected_worktree("sub", "job");
  // The trailing slash is ignored, and an id of non-ASCII bytes and dots gives the job part "job".
  EXPECT_EQ(prepare_worktree(true, (repo_ / "sub").string() + "/", "\xC3\xA9.."), from_sub);
  EXPECT_TRUE(fs::exists(fs::path(from_sub) / "sub" / "a.txt"));
}

TEST_F(Worktree, EveryFailureRunsInTheProjectFolder) {
  const std::string plain = (tmp_.path() / "plain").string();
  fs::create_directories(plain);
  const std::string repo = repo_.string();

  // With worktrees off, or with no folder, the folder comes back unchanged and git is never run.
  EXPECT_EQ(prepare_worktree(false, repo, "a"), repo);
  EXPECT_EQ(prepare_worktree(true, "", "a"), "");
  EXPECT_EQ(calls(), "");  // git not run for either

  // A folder that is not a repository, or that does not exist, comes back unchanged, and nothing
  // is created under HOME.
  EXPECT_EQ(prepare_worktree(true, plain, "a"), plain);
  EXPECT_EQ(prepare_worktree(true, (tmp_.path() / "missing").string(), "a"), (tmp_.path() / "missing").string());
  EXPECT_FALSE(fs::exists(home_ / ".quarn"));

  {  // no git on PATH
    EnvVar path("PATH", (tmp_.path() / "nothing").string());
    EXPECT_EQ(prepare_worktree(true, repo, "a"), repo);
  }
  {  // a git that says yes but adds nothing
    // This git answers the check with "true" wrapped in spaces and does nothing else, so the add
    // makes no worktree. The project's slug folder is still created before the call falls back to
    // the repository.
    write_text(bin_ / "git", "#!/bin/sh\necho '  true '\n");
    EXPECT_EQ(prepare_worktree(true, repo, "a"), repo);
    EXPECT_TRUE(fs::is_directory(home_ / ".quarn" / "worktrees" / "My-App--2"));
    write_text(bin_ / "git", "#!/bin/sh\necho TRUE\n");
    EXPECT_EQ(prepare_worktree(true, repo, "b"), repo);
  }
  {  // no home
    // Without HOME there is nowhere to put the worktree, so the repository folder is used.
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(prepare_worktree(true, repo, "a"), repo);
  }
}

TEST_F(Worktree, RunFolderFromTheSettings) {
  AgentFile settings;
  settings.workspaces = {{"app", repo_.string()}};
  // The hint "APP" matches the entry named "app" regardless of case.
  Json job = {{"id", "j1"}, {"workspace_hint", "APP"}};
  using Folder = std::optional<std::string>;
  // worktree is left unset here and the run folder is still a worktree, so worktrees are on unless
  // the settings turn them off.
  EXPECT_EQ(choose_run_folder(settings, job).value(), Folder(expected_worktree("My-App--2", "j1")));

  settings.worktree = false;
  EXPECT_EQ(choose_run_folder(settings, job).value(), Folder(repo_.string()));

  fs::remove(log());
  settings.worktree = true;
  // With no hint and no workspace setting there is no folder, and git is never asked.
  EXPECT_EQ(choose_run_folder(settings, Json{{"id", "j2"}}).value(), Folder());
  EXPECT_EQ(calls(), "");

  job["workspace_hint"] = "nope";
  // An unmatched hint is an error from choose_run_folder too, raised before any worktree work.
  EXPECT_EQ(choose_run_folder(settings, job).error(),
            "Project destination not found: nope. Add the exact project folder in runner settings.");
}

// Whatever the folder and the id hold, the worktree is a grandchild of
// ~/.quarn/worktrees; a relative home is taken from our own folder, as git
// runs elsewhere.
TEST(WorktreePath, StaysInsideTheWorktreesFolder) {
  TempDir tmp;
  EnvVar profile("USERPROFILE", std::nullopt);
  EnvVar home("HOME", tmp.path().string());
  const fs::path root = tmp.path() / ".quarn" / "worktrees";
  // The folders and ids are made of dots, separators, climbs out of the root, empty text and odd
  // characters, and each result must still be two plain names below root. The id given as a lone
  // NUL byte reaches worktree_path empty, since a const char* ends at its first NUL.
  const std::pair<const char*, const char*> cases[] = {
      {"/x/..", "../../.."},  {"/x/.", "."},       {"..", "/etc/passwd"}, {"a/../../..", "..\\..\\x"},
      {"C:\\a\\..\\", "-"},   {"///", ""},         {"/x/\xE2\x80\xA8", "\x00"}, {"/x/...", "...."},
  };
  for (const auto& [folder, id] : cases) {
    auto path = worktree_path(folder, id);
    ASSERT_TRUE(path) << folder;
    fs::path p(*path);
    EXPECT_EQ(p.parent_path().parent_path(), root) << *path;
    for (const auto& part : {p.filename().string(), p.parent_path().filename().string()}) {
      EXPECT_NE(part, ".");
      EXPECT_NE(part, "..");
      EXPECT_EQ(part.find('/'), std::string::npos);
    }
  }

  EnvVar relative("HOME", "rel/home");
  EXPECT_EQ(worktree_path("/p/app", "id"), (fs::current_path() / "rel/home/.quarn/worktrees/app/id").string());
  EnvVar odd("HOME", "/tmp/h\xFF");
  // A HOME holding the byte 0xFF gives no path at all.
  EXPECT_EQ(worktree_path("/p/app", "id"), std::nullopt);
}

}  // namespace
}  // namespace quarn_desktop::agent
