/*
 * Exercises run_vault_list on real folders. It covers which names are listed or counted as
 * skipped, which folders are left out silently or by the caller's exclusions, and how links,
 * pipes, sockets and devices are handled. It also checks the record fields and compact JSON, and
 * the error text for roots that cannot be opened. Further tests pin the depth-first order for 1
 * and 8 threads and the handling of a very deep tree. Small helpers turn a listing into a set of
 * paths and set whole-second modification times.
 */
#include "src/vault/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "src/vault/open_beneath.hpp"
#include "src/vault/path_guard.hpp"
#include "src/vault/sha256.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::vault {
namespace {

using testing::TempFolder;

std::set<std::string> paths_of(const VaultListing& listing) {
  std::set<std::string> out;
  for (const auto& f : listing.files) out.insert(f.path);
  return out;
}

// Reports the error as a test failure and goes on with an empty listing, so one bad call does not
// end the test.
VaultListing list(const TempFolder& vault, const std::vector<std::string>& excluded = {}) {
  auto r = run_vault_list(vault.str(), excluded);
  if (!r) ADD_FAILURE() << r.error();
  return r.value_or(VaultListing{});
}

void set_mtime(const std::filesystem::path& p, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Extensions .md, .markdown and .txt are listed in any case. Drawing.Excalidraw.md is listed while
// Drawing.excalidraw.md is counted, so that rule depends on case. Folders starting with a dot,
// node_modules at any depth, __pycache__, .venv and folders whose names are not UTF-8 are dropped
// with all their contents and count nothing. Node_Modules is kept, so that match is
// case-sensitive.
TEST(VaultList, NameRulesAndSkippedCount) {
  TempFolder vault;
  for (const char* name : {"README.MD", "b.Markdown", "c.txt", "Drawing.Excalidraw.md", "sub/note.md"}) {
    vault.write(name, "x");
  }
  // Files met and left out: each counts once.
  for (const char* name : {"d.TXT.bak", "e", "Drawing.excalidraw.md", ".hidden.md", ".md", "a.quarn-1.tmp",
                           "bad-\xff.md"}) {
    vault.write(name, "x");
  }
  // Folders left out silently, with everything beneath them.
  for (const char* name : {".notes/a.md", ".quarn/owner.json", ".quarn/trash/x/a.md", ".git/x.md",
                           "deep/node_modules/a.md", "node_modules/a.md", "__pycache__/a.md", ".venv/a.md",
                           "bad-\xff/a.md", "bad-\xff/b.png"}) {
    vault.write(name, "x");
  }
  vault.write("Node_Modules/kept.md", "x");
  vault.write("deep/kept.md", "x");

  auto listing = list(vault);
  EXPECT_EQ(paths_of(listing), (std::set<std::string>{"README.MD", "b.Markdown", "c.txt", "Drawing.Excalidraw.md",
                                                       "sub/note.md", "Node_Modules/kept.md", "deep/kept.md"}));
  // Exactly the seven names from the second loop are counted: a .bak file, a file with no
  // extension, the lower-case drawing name, two dot names, a .tmp file and a name that is not
  // UTF-8.
  EXPECT_EQ(listing.skipped, 7u);
}

// A listed path must be one the page can open: no "\\", no drive prefix, at
// most 4000 bytes. Files the guard would refuse are counted; folders it would
// refuse everything beneath are left out.
TEST(VaultList, NamesThePathGuardRefusesAreNotListed) {
  TempFolder vault;
  const std::string long_folder = std::string(250, 'f');
  // Sixteen names of 250 bytes plus 15 slashes give 4015 bytes. substr(0, 3995) plus "/a.md" is
  // 4000 bytes, the most a listed path may have; "/ab.md" makes it 4001.
  std::string deep;  // 16 levels of 250 bytes: 4015 bytes with the slashes
  for (int i = 0; i < 16; ++i) deep += (i ? "/" : "") + long_folder;
  // A backslash anywhere, or a letter and colon at the start of the path, is refused. So
  // "a\\b.md", "Q: questions.md" and "z:.md" are counted, and the folders "x\\y", "Q:" and "q:"
  // are left out whole. A letter and colon deeper down, or a digit before the colon, as in "1:
  // one.md", is accepted.
  for (const char* name : {"a\\b.md", "Q: questions.md", "z:.md", "x\\y/in.md", "Q:/in.md", "q:/deeper/in.md"}) {
    vault.write(name, "x");
  }
  vault.write(deep.substr(0, 4000 - 5) + "/a.md", "x");  // 4000 bytes: listed
  vault.write(deep.substr(0, 4000 - 5) + "/ab.md", "x");  // 4001 bytes: counted
  vault.write(deep + "/c.md", "x");                      // below a folder past 4000 bytes: nothing
  for (const char* name : {"sub/Q: questions.md", "1: one.md", "sub/R:/in.md", "ok.md"}) vault.write(name, "x");

  auto listing = list(vault);
  EXPECT_EQ(paths_of(listing), (std::set<std::string>{"sub/Q: questions.md", "1: one.md", "sub/R:/in.md", "ok.md",
                                                       deep.substr(0, 4000 - 5) + "/a.md"}));
  // Three refused names plus the 4001-byte path make 4.
  EXPECT_EQ(listing.skipped, 4u);
  // Every listed path must also pass resolve_vault_path.
  for (const auto& f : listing.files) EXPECT_TRUE(resolve_vault_path(vault.str(), f.path)) << f.path;
}

TEST(VaultList, ExcludedFolders) {
  TempFolder vault;
  for (const char* name : {"Archive/a.md", "Archive/deep/b.md", "archive/c.md", "Projects/p.md",
                           "Projects/2023/x.md", "Projects/2024/y.md", "Projects/2023b/z.md", "top.md",
                           "Archive2/d.md"}) {
    vault.write(name, "x");
  }
  vault.write("Archive/skip.png", "x");
  struct Case {
    std::vector<std::string> excluded;
    std::set<std::string> absent;
  };
  const std::set<std::string> all = {"Archive/a.md", "Archive/deep/b.md", "archive/c.md", "Projects/p.md",
                                     "Projects/2023/x.md", "Projects/2024/y.md", "Projects/2023b/z.md", "top.md",
                                     "Archive2/d.md"};
  // Exclusions match whole path parts from the vault root, case-sensitively, ignoring leading and
  // trailing slashes. "Archive" does not drop Archive2 or archive, and "Projects/2023" does not
  // drop 2023b. Entries that are empty or only slashes are ignored. A backslash, a "./" prefix or
  // a trailing space is not normalised, so such entries match nothing.
  const Case cases[] = {
      {{}, {}},
      {{"/Archive/"}, {"Archive/a.md", "Archive/deep/b.md"}},
      {{"Archive"}, {"Archive/a.md", "Archive/deep/b.md"}},
      {{"Archive/deep"}, {"Archive/deep/b.md"}},
      {{"Archive/a.md"}, {}},  // files are never excluded
      {{"Projects/2023"}, {"Projects/2023/x.md"}},
      {{"", "/", "//"}, {}},
      {{"Projects\\2023"}, {}},
      {{"./Archive", "Archive "}, {}},
      {{"top.md", "Projects/2024", "archive"}, {"Projects/2024/y.md", "archive/c.md"}},
  };
  for (const auto& c : cases) {
    auto listing = list(vault, c.excluded);
    std::set<std::string> expected;
    for (const auto& p : all) {
      if (!c.absent.contains(p)) expected.insert(p);
    }
    EXPECT_EQ(paths_of(listing), expected) << (c.excluded.empty() ? "" : c.excluded[0]);
    // Excluded folders count nothing, not even their non-notes.
    EXPECT_EQ(listing.skipped, c.absent.contains("Archive/a.md") ? 0u : 1u);
  }
}

// Links to an outside folder, to a folder inside the vault, to a file or to nothing are all passed
// over: not followed, not listed and not counted.
TEST(VaultList, LinksAreNeitherFollowedListedNorCounted) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.write("elsewhere/out.md", "x");
  outer.write("vault/real/in.md", "x");
  outer.link("vault/to-folder", outer / "elsewhere");
  outer.link("vault/to-inner-folder", "real");
  outer.link("vault/to-file.md", outer / "elsewhere/out.md");
  outer.link("vault/dangling.md", outer / "gone.md");
  auto listing = run_vault_list(vault.string(), {});
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(paths_of(*listing), std::set<std::string>{"real/in.md"});
  EXPECT_EQ(listing->skipped, 0u);

  // A root that is itself a link lists the folder it points to.
  outer.link("vault-link", vault);
  auto through = run_vault_list((outer / "vault-link").string(), {});
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(paths_of(*through), std::set<std::string>{"real/in.md"});
}

TEST(VaultList, PipesSocketsAndDevicesAreCountedWithoutHanging) {
  TempFolder vault;
  vault.write("ok.md", "x");
  ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (vault / "sock.md").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::uint64_t specials = 2;
  // Making a device node usually needs privileges, so it is counted only if mknod succeeded. The
  // pipe and the socket always count.
  if (::mknod((vault / "zero.md").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0) ++specials;

  auto listing = list(vault);
  EXPECT_EQ(paths_of(listing), std::set<std::string>{"ok.md"});
  EXPECT_EQ(listing.skipped, specials);
  ::close(sock);
}

TEST(VaultList, RootThatCannotBeListedIsAnError) {
  TempFolder vault;
  vault.write("note.md", "x");
  struct Case {
    std::string root;
    std::string message;
  };
  // An empty root fails like a missing folder, and a file as root fails with "Not a directory".
  // Each message carries the system error text and number.
  const Case cases[] = {
      {vault.str() + "/missing", "Cannot open that folder: No such file or directory (os error 2)"},
      {"", "Cannot open that folder: No such file or directory (os error 2)"},
      {vault.str() + "/note.md", "Cannot open that folder: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = run_vault_list(c.root, {});
    ASSERT_FALSE(r.has_value()) << c.root;
    EXPECT_EQ(r.error(), c.message);
  }
  TempFolder empty;
  EXPECT_EQ(to_json(list(empty)).dump(), R"({"files":[],"skipped":0})");
}

TEST(VaultList, RecordsAndCompactJson) {
  TempFolder vault;
  // The text is "caf", one raw byte and " not UTF-8", 3 + 1 + 10 = 14 bytes. It is hashed as raw
  // bytes, not as UTF-8.
  vault.write("a.md", "caf\xE9 not UTF-8");  // listed; the hash covers the raw bytes
  set_mtime(vault / "a.md", 1700000000);
  vault.write("epoch.md", "");
  set_mtime(vault / "epoch.md", 0);
  vault.write("old.md", "old");
  // A time a year before 1970 is not reported as such. The next lines expect the current time,
  // with milliseconds, in its place.
  set_mtime(vault / "old.md", -86400 * 365);

  auto listing = list(vault);
  ASSERT_EQ(listing.files.size(), 3u);
  std::map<std::string, VaultFile> by_path;
  for (const auto& f : listing.files) by_path[f.path] = f;
  EXPECT_EQ(by_path["a.md"].hash, sha256_hex("caf\xE9 not UTF-8"));
  EXPECT_EQ(by_path["a.md"].bytes, 14u);
  EXPECT_EQ(by_path["a.md"].modified_at, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(by_path["epoch.md"].modified_at, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(by_path["epoch.md"].hash, sha256_hex(""));
  // Before 1970: the current time, with real milliseconds.
  EXPECT_TRUE(std::regex_match(by_path["old.md"].modified_at, std::regex(R"(20\d\d-.*T.*\.\d{3}Z)")));
  EXPECT_GT(by_path["old.md"].modified_at, "2025");

  // The JSON is compact, with fields in the order path, hash, bytes, modifiedAt, and the quotes
  // inside the path escaped.
  VaultListing one{{VaultFile{"sub/\"q\".md", std::string(64, 'a'), 5, "2023-11-14T22:13:20.000Z"}}, 3};
  EXPECT_EQ(to_json(one).dump(),
            R"({"files":[{"path":"sub/\"q\".md","hash":")" + std::string(64, 'a') +
                R"(","bytes":5,"modifiedAt":"2023-11-14T22:13:20.000Z"}],"skipped":3})");
}

// The walk is depth first in the order the folder enumeration yields entries.
void expected_order(const std::filesystem::path& base, const std::string& rel, std::vector<std::string>& out) {
  // Builds the expected order from readdir itself. It recurses into entries marked DT_DIR as it
  // meets them and adds every other entry as a file.
  DIR* dir = ::opendir((rel.empty() ? base : base / rel).c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (e->d_type == DT_DIR) expected_order(base, child, out);
    else out.push_back(child);
  }
  ::closedir(dir);
}

TEST(VaultList, DepthFirstInEnumerationOrderWhateverTheThreads) {
  TempFolder vault;
  for (int i = 0; i < 400; ++i) {
    vault.write("d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/n" + std::to_string(i) + ".md",
                "note " + std::to_string(i));
    if (i % 50 == 0) vault.write("top" + std::to_string(i) + ".md", "t");
  }
  std::vector<std::string> order;
  expected_order(vault.path(), "", order);

  // The third argument sets the number of threads. With 1 and with 8, both the order and the
  // hashes must match the readdir walk.
  auto single = run_vault_list(vault.str(), {}, 1);
  auto parallel = run_vault_list(vault.str(), {}, 8);
  ASSERT_TRUE(single && parallel);
  ASSERT_EQ(single->files.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(single->files[i].path, order[i]);
    EXPECT_EQ(parallel->files[i].path, order[i]);
    EXPECT_EQ(parallel->files[i].hash, single->files[i].hash);
  }
}

TEST(VaultList, VeryDeepTreeDoesNotExhaustTheStack) {
  TempFolder vault;
  std::string rel;
  // Gives 1,000 nested folders named d, a 1,999-byte relative path, so a walk that used one stack
  // frame per level would run very deep.
  for (int i = 0; i < 1000; ++i) rel += (i ? "/" : "") + std::string("d");
  vault.mkdir(rel);
  vault.write(rel + "/deep.md", "x");
  auto listing = list(vault);
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.files[0].path, rel + "/deep.md");
}

}  // namespace
}  // namespace quarn_desktop::vault
