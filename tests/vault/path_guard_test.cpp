#include "src/vault/path_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "src/vault/notes.hpp"
#include "src/vault/open_beneath.hpp"
#include "src/vault/trash.hpp"

#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::vault {
namespace {

using testing::TempFolder;

std::string unsafe(std::string_view path) { return "Refusing an unsafe path: " + std::string(path); }

TEST(PathGuard, RefusesUnsafeTextBeforeLookingAtTheDisk) {
  TempFolder vault;
  const std::string cases[] = {
      "",
      std::string(4001, 'a'),
      "a\\b.md",
      "\\a.md",
      std::string("a\0b.md", 6),
      "/a.md",
      "/",
      "a/",
      "a//b.md",
      ".",
      "..",
      "./a.md",
      "a/./b.md",
      "a/..",
      "../x.md",
      "a/../../x.md",
      "C:x.md",
      "c:/x.md",
      "z:",
      std::string(1333, 'a') + "/" + std::string(1333, 'b') + "/" + std::string(1333, 'c') + "\xC3\xA9",
  };
  for (const auto& path : cases) {
    for (const std::string& root : {vault.str(), vault.str() + "/missing"}) {
      auto r = resolve_vault_path(root, path);
      ASSERT_FALSE(r.has_value()) << path;
      EXPECT_EQ(r.error(), unsafe(path));
    }
  }
}

TEST(PathGuard, AcceptsOddButSafeNames) {
  TempFolder vault;
  std::string two_byte_chars;
  for (int i = 0; i < 2000; ++i) two_byte_chars += "\xC3\xA9";  // 4000 bytes
  // Safe as a text; as one name it is longer than a folder holds.
  EXPECT_TRUE(is_safe_vault_path(two_byte_chars));
  auto one_long_name = resolve_vault_path(vault.str(), two_byte_chars);
  ASSERT_FALSE(one_long_name);
  EXPECT_EQ(one_long_name.error(), "Cannot resolve that path: File name too long (os error 36)");
  std::string long_path;
  while (long_path.size() < 4000) long_path += std::string(98, 'x') + "/";
  long_path.resize(4000);
  ASSERT_NE(long_path.back(), '/');
  const std::string cases[] = {
      "a.md",          "1:x.md",      ".obsidian/x.md", ".../x.md", "a..b.md",      "name.",
      "with space.md", "\xE2\x9C\x93.md", ".quarn/owner.json", "ab:c.md", long_path,
  };
  for (const auto& path : cases) {
    auto r = resolve_vault_path(vault.str(), path);
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error();
    EXPECT_EQ(r->string(), vault.str() + "/" + path);
  }
}

TEST(PathGuard, RootThatDoesNotResolve) {
  TempFolder vault;
  vault.write("file.md", "x");
  struct Case {
    std::string root;
    std::string message;
  };
  const Case cases[] = {
      {vault.str() + "/missing", "Cannot open that folder: No such file or directory (os error 2)"},
      {"", "Cannot open that folder: No such file or directory (os error 2)"},
      {vault.str() + "/file.md/below", "Cannot open that folder: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = resolve_vault_path(c.root, "a.md");
    ASSERT_FALSE(r.has_value()) << c.root;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(PathGuard, ResolvesExistingAndMissingTargets) {
  TempFolder vault;
  vault.write("notes/a.md", "a");
  vault.mkdir("notes/sub");
  vault.mkdir("other");
  vault.write("file.md", "f");
  vault.link("inner", "notes");               // a link that stays inside
  vault.link("dangling", vault / "gone");     // points at nothing
  vault.link("notes/over", "../other");       // out of a folder and into another
  vault.link("self", ".");
  vault.link("chain", "inner");               // a link to a link
  vault.link("notes/sub/back", "../sub/../../notes/sub/../a.md");  // down and up again
  vault.link("notes/dangling-out.md", "/nonexistent-quarn-folder/x.md");
  // An absolute link into the vault through a spelling of it that is itself
  // a link elsewhere.
  TempFolder elsewhere;
  elsewhere.link("alias", vault.path());
  vault.link("abs", elsewhere / "alias/notes");
  const std::string base = vault.str();
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"notes/a.md", base + "/notes/a.md"},
      {"notes/sub", base + "/notes/sub"},
      {"x/y/new.md", base + "/x/y/new.md"},
      {"inner/a.md", base + "/notes/a.md"},
      {"inner/new/b.md", base + "/notes/new/b.md"},
      {"dangling/x.md", base + "/dangling/x.md"},
      {"file.md/below.md", base + "/file.md/below.md"},
      {".quarn/trash/x", base + "/.quarn/trash/x"},
      {"notes/over/b.md", base + "/other/b.md"},
      {"self/notes/a.md", base + "/notes/a.md"},
      {"chain/sub", base + "/notes/sub"},
      {"notes/sub/back", base + "/notes/a.md"},
      {"abs/a.md", base + "/notes/a.md"},
      {"abs/new/b.md", base + "/notes/new/b.md"},
      {"notes/dangling-out.md", base + "/notes/dangling-out.md"},
  };
  for (const auto& c : cases) {
    auto r = resolve_vault_path(base, c.path);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    EXPECT_EQ(r->string(), c.expected) << c.path;
  }
  // Nothing was created by looking.
  EXPECT_FALSE(vault.exists("x"));
  EXPECT_FALSE(vault.exists("notes/new"));
  // A root that names a file is accepted as the base.
  auto below_file = resolve_vault_path(base + "/file.md", "x.md");
  ASSERT_TRUE(below_file.has_value());
  EXPECT_EQ(below_file->string(), base + "/file.md/x.md");
}

TEST(PathGuard, RefusesLinksThatLeadOutside) {
  TempFolder outer;
  outer.write("Notes2/secret.md", "s");
  outer.write("elsewhere/x.md", "x");
  auto vault = outer.mkdir("Notes");
  outer.link("Notes/out", outer / "elsewhere");
  outer.link("Notes/sibling", outer / "Notes2");  // same prefix, more letters
  outer.link("Notes/file-out.md", outer / "elsewhere/x.md");
  outer.link("Notes/up", "..");
  const std::string cases[] = {
      "out", "out/x.md", "out/missing/new.md", "sibling/secret.md", "file-out.md", "up/Notes2/secret.md",
  };
  for (const auto& path : cases) {
    auto r = resolve_vault_path(vault.string(), path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), "Refusing a path outside the folder: " + path);
  }
}

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Below the vault, folders "d" one in another. In the one `depth` deep, for
// a `height`: the links u<height>-1 ... u<height>-34, each going up `height`
// folders, down the same ones again and on to the next, the last to n.md.
// "to-<depth>" leads there in one link, so the walk goes down one name at a
// time and no lookup of the whole path is needed on the way.
class ClimbingLinks : public ::testing::Test {
 protected:
  static constexpr int kLinks = 34;

  void make(int depth, int height) {
    const std::string folder = repeat("d/", depth);
    if (!vault.exists("to-" + std::to_string(depth))) {
      vault.write_at(folder + "n.md", note(depth));
      vault.link("to-" + std::to_string(depth), folder.substr(0, folder.size() - 1));
    }
    const std::string climb = repeat("../", height) + repeat("d/", height);
    auto name = [&](int i) { return "u" + std::to_string(height) + "-" + std::to_string(i); };
    for (int i = 1; i <= kLinks; ++i) vault.link(folder + name(i), climb + (i < kLinks ? name(i + 1) : "n.md"));
  }
  static std::string path(int depth, int height) {
    return "to-" + std::to_string(depth) + "/u" + std::to_string(height) + "-1";
  }
  static std::string note(int depth) { return "the note " + std::to_string(depth) + " folders down"; }

  TempFolder vault;
};

// A ".." costs the same however deep the walk stands and however high the
// link climbs: counted as the bytes of path text looked up by names, a read
// through 34 such links four times as deep does not cost four times as much.
TEST_F(ClimbingLinks, ADotDotCostsTheSameAtAnyDepthAndHeight) {
  constexpr int kShallow = 200;
  constexpr int kDeep = 800;
  for (int height : {1, 16, 17, 100}) {
    std::uint64_t looked_up[2] = {};
    for (int i : {0, 1}) {
      const int depth = i == 0 ? kShallow : kDeep;
      make(depth, height);
      const std::uint64_t before = open_beneath_bytes_for_testing();
      auto read = run_vault_read(vault.str(), path(depth, height));
      looked_up[i] = open_beneath_bytes_for_testing() - before;
      ASSERT_TRUE(read.has_value()) << path(depth, height) << ": " << read.error();
      EXPECT_EQ(*read, note(depth)) << path(depth, height);
      auto resolved = resolve_vault_path(vault.str(), path(depth, height));
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      EXPECT_EQ(resolved->string(), vault.str() + "/" + repeat("d/", depth) + "n.md");
    }
    EXPECT_LT(looked_up[1], 2 * looked_up[0] + 64)
        << "up " << height << ": " << looked_up[0] << " bytes looked up " << kShallow << " folders down, "
        << looked_up[1] << " bytes " << kDeep << " down";
  }
}

// Folders the walk passed in one lookup have no identity known to it: a
// link that climbs higher into them again and again has them looked up by
// names once or twice, not once for each new height.
TEST(PathGuard, ClimbingAgainAndAgainIntoFoldersPassedInOneLookup) {
  TempFolder vault;
  const std::string folder = repeat("d/", 800);
  vault.write_at(folder + "n.md", "deep note");
  std::string target;
  for (int height = 1; height <= 39; ++height) target += repeat("../", height) + repeat("d/", height);
  target += "n.md";
  ASSERT_LT(target.size(), 4096u);
  vault.link(folder + "climbs", target);
  const std::string path = folder + "climbs";

  const std::uint64_t before = open_beneath_bytes_for_testing();
  auto read = run_vault_read(vault.str(), path);
  const std::uint64_t looked_up = open_beneath_bytes_for_testing() - before;
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, "deep note");
  EXPECT_LT(looked_up, 4 * path.size()) << looked_up << " bytes looked up for a path of " << path.size();
}

// A link that climbs to the vault folder's own level, or past it and back in,
// is taken or refused by where it ends, however high it climbs and whether
// the walk came down by names one at a time (through "to-<h>") or in one
// lookup.
TEST(PathGuard, ClimbingToAndPastTheVaultFolder) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.write("vault/n.md", "note");
  outer.write("sibling/secret.md", "secret");
  const std::string outer_name = outer.path().filename().string();
  struct Case {
    std::string link;    // its target, from `h` folders down
    bool inside;         // it ends at vault/n.md; otherwise it is refused
  };
  for (int h : {1, 16, 17, 100}) {
    const std::string folder = repeat("d/", h);
    outer.link("vault/to-" + std::to_string(h), folder.substr(0, folder.size() - 1));
    const Case cases[] = {
        {repeat("../", h) + "n.md", true},
        {repeat("../", h + 1) + "vault/n.md", true},
        {repeat("../", h + 2) + outer_name + "/vault/n.md", true},
        {repeat("../", h + 1) + "sibling/secret.md", false},
        {repeat("../", h + 1) + "vault/" + folder + repeat("../", h + 1) + "sibling/secret.md", false},
        {vault.string() + "/" + folder + repeat("../", h) + "n.md", true},
        {vault.string() + "/" + folder + repeat("../", h + 1) + "sibling/secret.md", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string name = "c" + std::to_string(i);
      outer.link("vault/" + folder + name, cases[i].link);
      for (const std::string& path : {"to-" + std::to_string(h) + "/" + name, folder + name}) {
        auto resolved = resolve_vault_path(vault.string(), path);
        auto read = run_vault_read(vault.string(), path);
        if (cases[i].inside) {
          EXPECT_EQ(resolved.value_or("<error>"), vault / "n.md") << path << " -> " << cases[i].link;
          EXPECT_EQ(read.value_or("<error>"), "note") << path;
        } else {
          EXPECT_EQ(resolved ? "<resolved>" : resolved.error(), outside_folder_message(path)) << cases[i].link;
          EXPECT_EQ(read ? "<read>" : read.error(), outside_folder_message(path)) << cases[i].link;
        }
      }
    }
  }
}

// The walk stands in a folder it came down to name by name; that folder is
// then moved elsewhere. A ".." from it must not lead to where it is now, but
// to the folder its names say.
TEST(PathGuard, ADotDotFromAFolderMovedAwayIsTakenByNames) {
  struct Case {
    const char* what;
    std::function<void(const TempFolder&)> move;
  };
  const Case cases[] = {
      {"moved to another folder of the vault",
       [](const TempFolder& outer) {
         std::filesystem::rename(outer / "vault/a/b/c/d", outer / "vault/other/d");
       }},
      {"moved outside, a link to it in its place",
       [](const TempFolder& outer) {
         std::filesystem::rename(outer / "vault/a/b/c/d", outer / "outside/d");
         outer.link("vault/a/b/c/d", outer / "outside/d");
       }},
  };
  for (const auto& c : cases) {
    TempFolder outer;
    auto vault = outer.mkdir("vault");
    outer.mkdir("vault/a/b/c/d");
    outer.mkdir("vault/a/b/c/e");
    outer.mkdir("vault/other/e");
    outer.mkdir("outside");
    outer.link("vault/a/b/c/d/up", "../e");
    outer.link("vault/go", "a/b/c/d");

    auto walk = VaultWalk::resolve(vault.string(), "go/x.md");
    ASSERT_TRUE(walk.has_value()) << walk.error();
    ASSERT_EQ(walk->rest(), std::vector<std::string>{"x.md"});
    c.move(outer);
    auto entered = walk->enter_folders({"up"}, "go/up/x.md", "Cannot make that folder: ");
    ASSERT_TRUE(entered.has_value()) << c.what << ": " << entered.error();
    auto folder = walk->open_folder("Cannot open that folder: ");
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(real_path_of_fd(folder->get()).value_or("<error>"), vault / "a/b/c/e") << c.what;
    EXPECT_FALSE(outer.exists("outside/e")) << c.what;
  }
}

TEST(PathGuard, ALinkIntoAFolderPastThePathLimitIsFollowed) {
  // A link whose target is reachable but whose resolved path is longer than
  // the system allows for one path: the walk goes there name by name.
  TempFolder vault;
  vault.link_to_overlong_folder("long");
  auto target = std::filesystem::read_symlink(vault / "long").string();
  auto r = resolve_vault_path(vault.str(), "long/note.md");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->string(), vault.str() + "/" + target + "/note.md");
  ASSERT_TRUE(run_vault_write(vault.str(), "long/note.md", "far away"));
  EXPECT_EQ(vault.read_at(target + "/note.md"), "far away");
  EXPECT_EQ(run_vault_read(vault.str(), "long/note.md").value_or("<error>"), "far away");
}

// Only a name that is not there counts as missing: any other failure on the
// way is the guard's error, naming its cause, for every command alike.
TEST(PathGuard, FailuresOtherThanNotFoundNameTheirCause) {
  TempFolder vault;
  vault.write("file.md", "f");
  vault.link("loop", "loop");
  vault.link("ping", "pong");
  vault.link("pong", "ping");
  vault.link("via-file", "file.md/sub");
  vault.link("via-long", std::string(300, 'n') + "/x");
  struct Case {
    std::string path;
    std::string cause;
  };
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const std::string too_long = "File name too long (os error 36)";
  const std::string not_folder = "Not a directory (os error 20)";
  const Case cases[] = {
      {"loop", loop},
      {"loop/x.md", loop},
      {"ping/x.md", loop},
      {std::string(256, 'n') + "/x.md", too_long},  // a name longer than a folder holds, in the middle
      {"via-long/x.md", too_long},
      {"via-file", not_folder},  // a file where a folder is expected, inside a link's target
      {"via-file/x.md", not_folder},
  };
  for (const auto& c : cases) {
    const std::string message = "Cannot resolve that path: " + c.cause;
    auto error_of = [](const auto& r) { return r ? std::string("<no error>") : r.error(); };
    EXPECT_EQ(error_of(resolve_vault_path(vault.str(), c.path)), message) << c.path;
    EXPECT_EQ(error_of(run_vault_read(vault.str(), c.path)), message) << c.path;
    EXPECT_EQ(error_of(run_vault_write(vault.str(), c.path, "x")), message) << c.path;
    // Never "nothing to trash", a success for a move not made.
    EXPECT_EQ(error_of(run_vault_trash(vault.str(), c.path)), message) << c.path;
  }
  // Nothing at all below a file: nothing to trash, as for a missing name.
  EXPECT_TRUE(run_vault_trash(vault.str(), "file.md/below.md"));
  EXPECT_TRUE(run_vault_trash(vault.str(), "missing/below.md"));
  EXPECT_FALSE(vault.exists(".quarn"));
}

TEST(PathGuard, RootSpelledDifferentlyGivesTheSameResult) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.write("vault/a.md", "a");
  outer.link("via-link", vault);
  const std::string expected = vault.string() + "/a.md";
  for (const std::string& root :
       {vault.string(), vault.string() + "/", vault.string() + "//", (outer / "via-link").string(),
        outer.str() + "/vault/../vault"}) {
    auto r = resolve_vault_target(root, "a.md");
    ASSERT_TRUE(r.has_value()) << root;
    EXPECT_EQ(r->target.string(), expected) << root;
    EXPECT_EQ(r->base, vault) << root;
  }
}

TEST(PathGuard, LiesInsideComparesWholeNames) {
  struct Case {
    const char* base;
    const char* candidate;
    bool inside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b", "/a/b/c", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},    {"/a/b", "/", false},     {"/", "/x", true},
      {"/", "/", true},         {"/a/b", "/a/b2/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_inside(c.base, c.candidate), c.inside) << c.base << " " << c.candidate;
}

TEST(PathGuard, OpenDescriptorIsCheckedWhereItReallyIs) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.mkdir("elsewhere");
  outer.link("vault/out", outer / "elsewhere");
  UniqueFd inside(::open(vault.c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd through_link(::open((vault / "out").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(inside && through_link);
  EXPECT_EQ(real_path_of_fd(inside.get()).value(), vault);
  EXPECT_TRUE(fd_lies_inside(inside.get(), vault));
  EXPECT_FALSE(fd_lies_inside(through_link.get(), vault));
  EXPECT_FALSE(real_path_of_fd(-1).has_value());
}

TEST(PathGuard, OpenFolderInsideCreatesLevelsAndNeverLeaves) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.mkdir("elsewhere");
  outer.write("vault/file.md", "f");

  auto made = open_folder_inside(vault, vault / "a/b/c", "a/b/c/n.md");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(std::filesystem::is_directory(vault / "a/b/c"));
  EXPECT_EQ(real_path_of_fd(made->get()).value(), vault / "a/b/c");

  // The guard saw "x" missing; it was then made a link to a folder outside.
  auto target = resolve_vault_path(vault.string(), "x/y/n.md");
  ASSERT_TRUE(target.has_value());
  outer.link("vault/x", outer / "elsewhere");
  auto swapped = open_folder_inside(vault, target->parent_path(), "x/y/n.md");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error(), "Refusing a path outside the folder: x/y/n.md");
  EXPECT_FALSE(outer.exists("elsewhere/y"));

  // A file where a folder should be.
  auto blocked = open_folder_inside(vault, vault / "file.md/sub", "file.md/sub/n.md");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Cannot make that folder: File exists (os error 17)");

  EXPECT_FALSE(open_folder_inside(vault, outer / "elsewhere", "p").has_value());
}

TEST(PathGuard, MessageBuilders) {
  EXPECT_TRUE(make_folder_error({}).has_value());
  EXPECT_EQ(make_folder_error(std::unexpected("Boom (os error 5)")).error(), "Cannot make that folder: Boom (os error 5)");
  EXPECT_TRUE(put_back_error({}).has_value());
  EXPECT_EQ(put_back_error(std::unexpected("Boom (os error 5)")).error(),
            "Cannot put that file back: Boom (os error 5)");
}

}  // namespace
}  // namespace quarn_desktop::vault
