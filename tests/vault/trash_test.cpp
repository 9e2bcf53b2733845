// Trash and restore against real folders and links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sys/stat.h>

#include "src/vault/trash.hpp"
#include "tests/hang_guard.hpp"
#include "tests/vault/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace quarn_desktop::vault;
using quarn_desktop::vault::testing::TempFolder;

namespace {

// A clock that gives the listed texts in turn, then keeps giving the last.
TimeText scripted(std::vector<std::string> texts) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(texts), 0);
  return [state] {
    auto& [list, next] = *state;
    return list[std::min(next++, list.size() - 1)];
  };
}

std::vector<std::string> entries(const TempFolder& vault) {
  std::vector<std::string> names;
  auto trash = vault / ".quarn/trash";
  if (!fs::exists(trash)) return names;
  for (auto& e : fs::directory_iterator(trash)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::regex kEntryName(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z)");
const std::regex kTimeText(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

}  // namespace

TEST(TrashTest, RefusalsAndNothingToTrash) {
  TempFolder vault;
  struct Case {
    std::string root, path, error;
  };
  std::vector<Case> cases = {
      {vault.str(), "../outside.md", "Refusing an unsafe path: ../outside.md"},
      {vault.str() + "/missing", "a.md", "Cannot open that folder: No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    auto r = run_vault_trash(c.root, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  // A target that does not exist: success, and no trash folder is made.
  EXPECT_TRUE(run_vault_trash(vault.str(), "notes/none.md"));
  EXPECT_FALSE(vault.exists(".quarn"));
}

TEST(TrashTest, TrashWritesAnEntryWithTheItemAndItsManifest) {
  TempFolder vault;
  vault.write("notes/a.md", "alpha\r\nbytes\x01");
  ASSERT_TRUE(run_vault_trash(vault.str(), "notes/a.md"));
  EXPECT_FALSE(vault.exists("notes/a.md"));
  EXPECT_TRUE(vault.exists("notes"));
  auto names = entries(vault);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], kEntryName)) << names[0];
  auto entry = ".quarn/trash/" + names[0];
  EXPECT_EQ(vault.read(entry + "/a.md"), "alpha\r\nbytes\x01");

  auto manifest = vault.read(entry + "/manifest.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(manifest, m,
                               std::regex("\\{\n  \"path\": \"notes/a.md\",\n  \"trashedAt\": \"([^\"]+)\"\n\\}\n")))
      << manifest;
  std::string at = m[1];
  EXPECT_TRUE(std::regex_match(at, kTimeText));
  EXPECT_EQ(trash_entry_name("2024-05-06T07:08:09.012Z"), "2024-05-06T07-08-09-012Z");

  // Restored where it was, and the entry is gone.
  auto restored = run_vault_restore(vault.str(), "notes/a.md");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(vault.read("notes/a.md"), "alpha\r\nbytes\x01");
  EXPECT_TRUE(entries(vault).empty());
}

TEST(TrashTest, FoldersAndSameNamesInTwoFoldersComeBackWhole) {
  TempFolder vault;
  vault.write("projects/plan/one.md", "one");
  vault.write("projects/plan/deep/two.md", "two");
  vault.write("a/x.md", "from a");
  vault.write("b/x.md", "from b");
  ASSERT_TRUE(run_vault_trash(vault.str(), "projects/plan"));
  ASSERT_TRUE(run_vault_trash(vault.str(), "a/x.md"));
  ASSERT_TRUE(run_vault_trash(vault.str(), "b/x.md"));
  EXPECT_FALSE(vault.exists("projects/plan"));
  EXPECT_EQ(entries(vault).size(), 3u);

  // Projects deleted in the meantime: restoring makes the folders again.
  fs::remove_all(vault / "projects");
  EXPECT_EQ(run_vault_restore(vault.str(), "b/x.md"), true);
  EXPECT_EQ(run_vault_restore(vault.str(), "a/x.md"), true);
  EXPECT_EQ(run_vault_restore(vault.str(), "projects/plan"), true);
  EXPECT_EQ(vault.read("a/x.md"), "from a");
  EXPECT_EQ(vault.read("b/x.md"), "from b");
  EXPECT_EQ(vault.read("projects/plan/one.md"), "one");
  EXPECT_EQ(vault.read("projects/plan/deep/two.md"), "two");
  EXPECT_TRUE(entries(vault).empty());
  EXPECT_EQ(run_vault_restore(vault.str(), "a/x.md"), false);
}

TEST(TrashTest, TrashesInTheSameMillisecondGetEntriesOfTheirOwn) {
  TempFolder vault;
  vault.write("a.md", "first a");
  vault.write("b.md", "b");
  const std::string t0 = "2024-05-06T07:08:09.012Z", t1 = "2024-05-06T07:08:09.013Z",
                    t2 = "2024-05-06T07:08:09.014Z";
  // Trash 1 reads t0 twice; trash 2 meets t0's folder and takes a fresh stamp.
  ASSERT_TRUE(run_vault_trash(vault.str(), "a.md", scripted({t0, t0, t0, t1, t1})));
  ASSERT_TRUE(run_vault_trash(vault.str(), "b.md", scripted({t0, t1, t1})));
  vault.write("a.md", "second a");
  ASSERT_TRUE(run_vault_trash(vault.str(), "a.md", scripted({t0, t1, t2, t2})));
  EXPECT_EQ(entries(vault), (std::vector<std::string>{trash_entry_name(t0), trash_entry_name(t1),
                                                       trash_entry_name(t2)}));
  EXPECT_EQ(vault.read(".quarn/trash/" + trash_entry_name(t0) + "/a.md"), "first a");

  EXPECT_EQ(run_vault_restore(vault.str(), "a.md"), true);
  EXPECT_EQ(vault.read("a.md"), "second a");
  EXPECT_EQ(run_vault_restore(vault.str(), "b.md"), true);
  EXPECT_EQ(vault.read("b.md"), "b");

  // A clock that never moves: the second trash fails and leaves the note be.
  vault.write("c.md", "c");
  vault.write("d.md", "d");
  const std::string frozen = "1970-01-01T00:00:00.000Z";
  ASSERT_TRUE(run_vault_trash(vault.str(), "c.md", scripted({frozen})));
  auto r = run_vault_trash(vault.str(), "d.md", scripted({frozen}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot open the trash: File exists (os error 17)");
  EXPECT_EQ(vault.read("d.md"), "d");
  EXPECT_EQ(vault.read(".quarn/trash/" + trash_entry_name(frozen) + "/c.md"), "c");
}

TEST(TrashTest, AnItemNamedManifestJsonKeepsBothFiles) {
  TempFolder vault;
  vault.write("docs/manifest.json", "{\"user\": \"data\"}");
  ASSERT_TRUE(run_vault_trash(vault.str(), "docs/manifest.json"));
  auto names = entries(vault);
  ASSERT_EQ(names.size(), 1u);
  auto entry = ".quarn/trash/" + names[0];
  EXPECT_EQ(vault.read(entry + "/item/manifest.json"), "{\"user\": \"data\"}");
  auto manifest = parse_trash_manifest(vault.read(entry + "/manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->path, "docs/manifest.json");

  EXPECT_EQ(run_vault_restore(vault.str(), "docs/manifest.json"), true);
  EXPECT_EQ(vault.read("docs/manifest.json"), "{\"user\": \"data\"}");
  EXPECT_TRUE(entries(vault).empty());
}

TEST(TrashTest, RestoringOverANoteTrashesThatNoteFirst) {
  TempFolder vault;
  const std::string t1 = "2024-01-01T00:00:00.001Z", t2 = "2024-01-01T00:00:00.002Z",
                    t3 = "2024-01-01T00:00:00.003Z";
  vault.write("a.md", "version 1");
  ASSERT_TRUE(run_vault_trash(vault.str(), "a.md", scripted({t1})));
  vault.write("a.md", "version 2");
  ASSERT_TRUE(run_vault_trash(vault.str(), "a.md", scripted({t2})));
  vault.write("a.md", "version 3");

  // The newest copy comes back; version 3 becomes an entry of its own.
  EXPECT_EQ(run_vault_restore(vault.str(), "a.md", scripted({t3})), true);
  EXPECT_EQ(vault.read("a.md"), "version 2");
  EXPECT_EQ(vault.read(".quarn/trash/" + trash_entry_name(t1) + "/a.md"), "version 1");
  EXPECT_EQ(vault.read(".quarn/trash/" + trash_entry_name(t3) + "/a.md"), "version 3");
  EXPECT_EQ(parse_trash_manifest(vault.read(".quarn/trash/" + trash_entry_name(t3) + "/manifest.json"))->path,
            "a.md");

  // A folder standing where a note comes back is not swept into the trash
  // with every note in it: the restore fails and both stay where they are.
  vault.write("n.md", "note");
  ASSERT_TRUE(run_vault_trash(vault.str(), "n.md"));
  vault.write("n.md/inside.md", "a folder now");
  auto blocked = run_vault_restore(vault.str(), "n.md");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Cannot put that file back: Is a directory (os error 21)");
  EXPECT_EQ(vault.read("n.md/inside.md"), "a folder now");
  fs::remove_all(vault / "n.md");
  EXPECT_EQ(run_vault_restore(vault.str(), "n.md"), true);
  EXPECT_EQ(vault.read("n.md"), "note");

  // A trashed folder comes back over an empty folder, never over a full one.
  vault.write("d/x.md", "x");
  ASSERT_TRUE(run_vault_trash(vault.str(), "d"));
  vault.write("d/new.md", "new");
  blocked = run_vault_restore(vault.str(), "d");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Cannot put that file back: Directory not empty (os error 39)");
  EXPECT_EQ(vault.read("d/new.md"), "new");
  fs::remove(vault / "d/new.md");
  EXPECT_EQ(run_vault_restore(vault.str(), "d"), true);
  EXPECT_EQ(vault.read("d/x.md"), "x");
}

TEST(TrashTest, RestorePicksTheNewestEntryThatStillHoldsItsItem) {
  TempFolder vault;
  auto put = [&](const std::string& name, const std::string& manifest, const char* item) {
    vault.write(".quarn/trash/" + name + "/manifest.json", manifest);
    if (item) vault.write(".quarn/trash/" + name + "/a.md", item);
  };
  auto man = [](const std::string& path) { return serialize_trash_manifest({path, "2024-01-01T00:00:00.000Z"}); };
  put("2024-01-01T00-00-00-001Z", man("a.md"), "oldest");
  put("2024-01-01T00-00-00-002Z", "{\"path\":\"a.md\",\"trashedAt\":\"t\",\"extra\":[1]}", "extra keys");
  put("2024-01-01T00-00-00-003Z", man("a.md"), nullptr);  // item gone: passed over, stays
  put("2024-01-01T00-00-00-004Z", "{\"path\":\"a.md\"}", "no trashedAt");
  put("2024-01-01T00-00-00-005Z", "{\"path\":\"a.md\",\"path\":\"a.md\",\"trashedAt\":\"t\"}", "key twice");
  put("2024-01-01T00-00-00-006Z", man("a.md") + "x", "text after");
  put("2024-01-01T00-00-00-007Z", man("A.md"), "other case");
  put("2024-01-01T00-00-00-008Z", "[\"a.md\"]", "short array");
  vault.write("elsewhere/2099/manifest.json", man("a.md"));
  vault.write("elsewhere/2099/a.md", "behind a link");
  vault.link(".quarn/trash/2099-link", vault / "elsewhere/2099");
  vault.write(".quarn/trash/2099-file", "a file");

  EXPECT_EQ(run_vault_restore(vault.str(), "a.md"), true);
  EXPECT_EQ(vault.read("a.md"), "extra keys");
  fs::remove(vault / "a.md");
  EXPECT_EQ(run_vault_restore(vault.str(), "a.md"), true);
  EXPECT_EQ(vault.read("a.md"), "oldest");
  EXPECT_TRUE(vault.exists(".quarn/trash/2024-01-01T00-00-00-003Z/manifest.json"));
  EXPECT_EQ(vault.read("elsewhere/2099/a.md"), "behind a link");
  EXPECT_EQ(parse_trash_manifest("[\"a.md\",\"t\"]")->trashed_at, "t");
  // Another member may hold a number past the range of a double; a field may not.
  EXPECT_EQ(parse_trash_manifest(R"({"path":"a.md","trashedAt":"t","n":1e999})")->path, "a.md");
  EXPECT_FALSE(parse_trash_manifest(R"({"path":"a.md","trashedAt":1e999})"));
}

TEST(TrashTest, RestoreAnswersFalseOrTheTrashErrorAndGuardsOnlyTheChosenEntry) {
  TempFolder vault;
  EXPECT_EQ(run_vault_restore(vault.str(), "a.md"), false);               // no trash folder
  EXPECT_EQ(run_vault_restore(vault.str() + "/missing", "../x"), false);  // guard not run
  vault.mkdir(".quarn/trash");
  EXPECT_EQ(run_vault_restore(vault.str(), "a.md"), false);  // empty

  // The chosen entry's path is refused: the older entry is not tried.
  vault.write(".quarn/trash/2024-01-01T00-00-00-001Z/x", "older");
  vault.write(".quarn/trash/2024-01-01T00-00-00-001Z/manifest.json", serialize_trash_manifest({"../x", "t"}));
  vault.write(".quarn/trash/2024-01-01T00-00-00-002Z/x", "newer");
  vault.write(".quarn/trash/2024-01-01T00-00-00-002Z/manifest.json", serialize_trash_manifest({"../x", "t"}));
  auto r = run_vault_restore(vault.str(), "../x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing an unsafe path: ../x");
  EXPECT_EQ(vault.read(".quarn/trash/2024-01-01T00-00-00-002Z/x"), "newer");

  TempFolder other;
  other.write(".quarn/trash", "a file");
  r = run_vault_restore(other.str(), "a.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot open the trash: Not a directory (os error 20)");
}

TEST(TrashTest, FailuresLeaveNothingHalfDone) {
  TempFolder vault;
  // The vault's own folder cannot move into itself: the entry made for it is
  // removed again, so no manifest is left without its item.
  vault.mkdir(".quarn/trash");
  auto r = run_vault_trash(vault.str(), ".quarn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot move that file: Invalid argument (os error 22)");
  EXPECT_TRUE(entries(vault).empty());

  // A path that is not UTF-8 cannot go into the manifest: the trash fails
  // before it makes anything, and the note stays where it is.
  TempFolder bare;
  bare.write("bad-\xff.md", "x");
  auto bad = run_vault_trash(bare.str(), "bad-\xff.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Cannot write the trash manifest: the path is not valid UTF-8");
  EXPECT_TRUE(bare.exists("bad-\xff.md"));
  EXPECT_FALSE(bare.exists(".quarn"));

  // A file stands where a folder above the note must come back.
  vault.write("f/x.md", "x");
  ASSERT_TRUE(run_vault_trash(vault.str(), "f/x.md"));
  fs::remove_all(vault / "f");
  vault.write("f", "a file now");
  auto back = run_vault_restore(vault.str(), "f/x.md");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "Cannot make that folder: File exists (os error 17)");
  auto names = entries(vault);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(vault.read(".quarn/trash/" + names[0] + "/x.md"), "x");

  // After a restore only the manifest and the empty folder are removed.
  fs::remove(vault / "f");
  vault.write(".quarn/trash/" + names[0] + "/stray.txt", "someone else's");
  EXPECT_EQ(run_vault_restore(vault.str(), "f/x.md"), true);
  EXPECT_EQ(vault.read(".quarn/trash/" + names[0] + "/stray.txt"), "someone else's");
  EXPECT_FALSE(vault.exists(".quarn/trash/" + names[0] + "/manifest.json"));
}

// A manifest that is not a regular file (a named pipe) is passed over like an
// unreadable one: reading it must not block the restore.
TEST(TrashTest, AManifestThatIsNoRegularFileIsPassedOver) {
  TempFolder vault;
  vault.write(".quarn/trash/2024-01-01T00-00-00-001Z/a.md", "older");
  vault.write(".quarn/trash/2024-01-01T00-00-00-001Z/manifest.json", serialize_trash_manifest({"a.md", "t"}));
  vault.write(".quarn/trash/2024-01-01T00-00-00-002Z/a.md", "behind a pipe");
  auto fifo = vault / ".quarn/trash/2024-01-01T00-00-00-002Z/manifest.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto pending = std::async(std::launch::async, [&] { return run_vault_restore(vault.str(), "a.md"); });
  if (pending.wait_for(quarn_desktop::testing::kHang) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked reader end
    if (fd >= 0) ::close(fd);
    FAIL() << "vault_restore blocked on a named pipe";
  }
  EXPECT_EQ(pending.get(), true);
  EXPECT_EQ(vault.read("a.md"), "older");
  EXPECT_EQ(vault.read(".quarn/trash/2024-01-01T00-00-00-002Z/a.md"), "behind a pipe");
}

// A ".quarn" (or "trash") planted as a link to a folder elsewhere must not
// carry the user's notes out of the vault, nor pull files in from there.
TEST(TrashTest, ATrashFolderThatLeadsOutsideIsRefused) {
  for (const char* planted : {".quarn", ".quarn/trash"}) {
    TempFolder outer;
    auto vault = outer.mkdir("vault");
    outer.mkdir("elsewhere");
    outer.write("vault/a.md", "mine");
    outer.link(std::string("vault/") + planted, outer / "elsewhere");
    auto r = run_vault_trash(vault.string(), "a.md");
    ASSERT_FALSE(r) << planted;
    EXPECT_EQ(r.error(), "Refusing a path outside the folder: .quarn/trash") << planted;
    EXPECT_EQ(outer.read("vault/a.md"), "mine") << planted;
    EXPECT_TRUE(fs::is_empty(outer / "elsewhere")) << planted;

    // An entry waiting out there is not taken into the vault either.
    std::string trash = std::string(planted) == ".quarn" ? "elsewhere/trash" : "elsewhere";
    outer.write(trash + "/2024-01-01T00-00-00-001Z/b.md", "from elsewhere");
    outer.write(trash + "/2024-01-01T00-00-00-001Z/manifest.json", serialize_trash_manifest({"b.md", "t"}));
    auto back = run_vault_restore(vault.string(), "b.md");
    ASSERT_FALSE(back) << planted;
    EXPECT_EQ(back.error(), "Refusing a path outside the folder: .quarn/trash") << planted;
    EXPECT_FALSE(outer.exists("vault/b.md")) << planted;
  }

  // A link that stays inside the vault keeps working.
  TempFolder vault;
  vault.mkdir("kept");
  vault.link(".quarn", vault / "kept");
  vault.write("a.md", "mine");
  ASSERT_TRUE(run_vault_trash(vault.str(), "a.md"));
  EXPECT_FALSE(vault.exists("a.md"));
  EXPECT_EQ(run_vault_restore(vault.str(), "a.md"), true);
  EXPECT_EQ(vault.read("a.md"), "mine");
}

// Entries planted by whoever can write the vault: a link inside the trash
// leads nowhere, and nothing outside is read, moved in or removed.
TEST(TrashTest, LinksPlantedInAnEntryAreNeverFollowed) {
  const std::string entry = ".quarn/trash/2024-01-01T00-00-00-001Z";
  auto manifest = [](const std::string& path) { return serialize_trash_manifest({path, "t"}); };
  struct Case {
    const char* what;
    std::string path;
    std::function<void(TempFolder&)> plant;
  };
  const std::vector<Case> cases = {
      {"an item folder linked outside", "x/manifest.json",
       [&](TempFolder& outer) {
         outer.write("outside/manifest.json", "outside data");
         outer.write("vault/" + entry + "/manifest.json", manifest("x/manifest.json"));
         outer.link("vault/" + entry + "/item", outer / "outside");
       }},
      {"a manifest linked outside", "a.md",
       [&](TempFolder& outer) {
         outer.write("outside/manifest.json", manifest("a.md"));
         outer.write("vault/" + entry + "/a.md", "planted");
         outer.link("vault/" + entry + "/manifest.json", outer / "outside/manifest.json");
       }},
      {"an entry folder linked outside", "a.md",
       [&](TempFolder& outer) {
         outer.write("outside/manifest.json", manifest("a.md"));
         outer.write("outside/a.md", "outside data");
         outer.mkdir("vault/.quarn/trash");
         outer.link("vault/" + entry, outer / "outside");
       }},
  };
  for (const auto& c : cases) {
    TempFolder outer;
    auto vault = outer.mkdir("vault");
    c.plant(outer);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(outer / "outside")) {
      before[e.path().filename().string()] = outer.read("outside/" + e.path().filename().string());
    }
    auto r = run_vault_restore(vault.string(), c.path);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_FALSE(*r) << c.what;
    EXPECT_FALSE(outer.exists("vault/" + c.path)) << c.what;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(outer / "outside")) {
      after[e.path().filename().string()] = outer.read("outside/" + e.path().filename().string());
    }
    EXPECT_EQ(after, before) << c.what;
  }
}

// A vault folder whose own path is close to the system's limit on a path:
// the trash's entries lie past it, and still come back.
TEST(TrashTest, AVaultNearThePathLimitRestoresWhatItTrashed) {
  TempFolder outer;
  constexpr std::size_t kRootBytes = 4060;
  std::string rel;
  auto root_size = [&] { return outer.str().size() + 1 + rel.size(); };
  while (kRootBytes - root_size() > 250) rel += (rel.empty() ? "" : "/") + std::string(200, 'v');
  rel += (rel.empty() ? "" : "/") + std::string(kRootBytes - root_size() - (rel.empty() ? 0 : 1), 'w');
  const std::string root = outer.str() + "/" + rel;
  ASSERT_EQ(root.size(), kRootBytes);
  outer.write_at(rel + "/notes/a.md", "a note");
  outer.write_at(rel + "/docs/manifest.json", "a note named manifest.json");

  for (const char* path : {"notes/a.md", "docs/manifest.json"}) {
    const std::string text = outer.read_at(rel + "/" + path);
    auto trashed = run_vault_trash(root, path);
    ASSERT_TRUE(trashed) << path << ": " << trashed.error();
    EXPECT_EQ(outer.read_at(rel + "/" + path), "<missing>") << path;
    auto restored = run_vault_restore(root, path);
    ASSERT_TRUE(restored) << path << ": " << restored.error();
    EXPECT_TRUE(*restored) << path;
    EXPECT_EQ(outer.read_at(rel + "/" + path), text) << path;
  }
  EXPECT_TRUE(outer.names_at(rel + "/.quarn/trash").empty());
}

// A folder on the way swapped for a link between the guard and the move: the
// trash must not take a file from outside the vault.
TEST(TrashTest, AFolderSwappedAfterTheGuardIsRefused) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.write("vault/sub/a.md", "mine");
  outer.write("elsewhere/a.md", "not the vault's");
  auto target = resolve_vault_target(vault.string(), "sub/a.md");
  ASSERT_TRUE(target);
  fs::rename(vault / "sub", outer / "kept-sub");
  outer.link("vault/sub", outer / "elsewhere");
  auto r = trash_resolved(*target, "sub/a.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing a path outside the folder: sub/a.md");
  EXPECT_EQ(outer.read("elsewhere/a.md"), "not the vault's");
  EXPECT_FALSE(outer.exists("vault/.quarn/trash") && !fs::is_empty(vault / ".quarn/trash"));
}

// A link planted in the vault can lead into the very entry being restored.
// The item is not put back into its own entry, nor onto itself: the restore
// is refused, nothing of the entry is removed, and once the link is gone the
// item comes back.
TEST(TrashTest, RestoreNeverPutsAnItemBackIntoItsOwnEntry) {
  struct Case {
    const char* what;
    std::string path;   // trashed from here, a folder `x` on the way
    std::string item;   // where the trash keeps it, in the entry
    std::string inner;  // a file in the item
    std::string into;   // what `x` leads to below the entry, afterwards
  };
  const Case cases[] = {
      {"a note named manifest.json", "x/manifest.json", "item/manifest.json", "", ""},
      {"the same, through its item folder", "x/manifest.json", "item/manifest.json", "", "/item"},
      {"a folder named item", "x/item", "item", "/inner.md", ""},
  };
  const std::string t1 = "2024-01-01T00:00:00.001Z", t2 = "2024-01-01T00:00:00.002Z";
  for (const Case& c : cases) {
    TempFolder vault;
    vault.write(c.path + c.inner, "the user's note");
    ASSERT_TRUE(run_vault_trash(vault.str(), c.path, scripted({t1}))) << c.what;
    const std::string entry = ".quarn/trash/" + trash_entry_name(t1);
    fs::remove_all(vault / "x");
    vault.link("x", vault / (entry + c.into));

    auto r = run_vault_restore(vault.str(), c.path, scripted({t2}));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "Cannot put that file back: its place lies in the trash entry it comes from") << c.what;
    EXPECT_EQ(vault.read(entry + "/" + c.item + c.inner), "the user's note") << c.what;
    auto manifest = parse_trash_manifest(vault.read(entry + "/manifest.json"));
    ASSERT_TRUE(manifest) << c.what;
    EXPECT_EQ(manifest->path, c.path) << c.what;
    EXPECT_EQ(entries(vault), std::vector<std::string>{trash_entry_name(t1)}) << c.what;

    fs::remove(vault / "x");
    EXPECT_EQ(run_vault_restore(vault.str(), c.path, scripted({t2})), true) << c.what;
    EXPECT_EQ(vault.read(c.path + c.inner), "the user's note") << c.what;
    EXPECT_TRUE(entries(vault).empty()) << c.what;
  }
}

// A note in the way that cannot be moved aside: the restore says so in its
// own words, and the note and the item both stay where they are.
TEST(TrashTest, ANoteThatCannotBeMovedAsideFailsTheRestore) {
  TempFolder vault;
  const std::string frozen = "2024-01-01T00:00:00.001Z";
  vault.write("a.md", "trashed");
  ASSERT_TRUE(run_vault_trash(vault.str(), "a.md", scripted({frozen})));
  vault.write("a.md", "written since");
  // Every stamp the clock gives is taken: no entry for the note in the way.
  auto r = run_vault_restore(vault.str(), "a.md", scripted({frozen}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot put that file back: File exists (os error 17)");
  EXPECT_EQ(vault.read("a.md"), "written since");
  EXPECT_EQ(vault.read(".quarn/trash/" + trash_entry_name(frozen) + "/a.md"), "trashed");
}

// Run by hand: what one trash and one restore cost here.
TEST(TrashTest, DISABLED_MeasureTrashAndRestore) {
  TempFolder vault;
  constexpr int kNotes = 200;
  for (int i = 0; i < kNotes; ++i) vault.write("n" + std::to_string(i) + ".md", "note");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kNotes; ++i) ASSERT_TRUE(run_vault_trash(vault.str(), "n" + std::to_string(i) + ".md"));
  auto trashed = std::chrono::steady_clock::now();
  for (int i = 0; i < kNotes; ++i) ASSERT_EQ(run_vault_restore(vault.str(), "n" + std::to_string(i) + ".md"), true);
  auto restored = std::chrono::steady_clock::now();
  std::printf("[ trash ] %d notes: %.1f us per trash, %.1f us per restore (trash of %d entries)\n", kNotes,
              std::chrono::duration<double, std::micro>(trashed - start).count() / kNotes,
              std::chrono::duration<double, std::micro>(restored - trashed).count() / kNotes, kNotes);
}
