// A vault whose notes lie past the system's limit of 4,096 bytes on one path:
// everything the listing shows there can be read, saved, trashed and put back.
#include <gtest/gtest.h>

#include <type_traits>

#include "src/vault/listing.hpp"
#include "src/vault/notes.hpp"
#include "src/vault/path_guard.hpp"
#include "src/vault/sha256.hpp"
#include "src/vault/trash.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::vault {
namespace {

using testing::TempFolder;

// A command's answer as text: its value, or its error.
template <typename T>
std::string answer(const std::expected<T, std::string>& r) {
  if (!r) return "error: " + r.error();
  if constexpr (std::is_same_v<T, void>) {
    return "success";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return *r;
  }
}

// The vault folder has a long name of its own; below it, folders until a
// folder's own path is past the limit. A path inside the vault stays within
// the 4,000 bytes the page may send.
class DeepVault : public ::testing::Test {
 protected:
  void SetUp() override {
    root = outer.mkdir(top).string();
    deep = outer.mkdir_past_path_limit(top);
    ASSERT_LE(deep.size() + 20, 4000u);
  }
  // A path inside the vault as `outer` names it.
  std::string at(const std::string& rel) const { return top + "/" + rel; }
  const VaultFile* listed(const VaultListing& listing, const std::string& rel) const {
    for (const auto& f : listing.files) {
      if (f.path == rel) return &f;
    }
    return nullptr;
  }

  TempFolder outer;
  const std::string top = std::string(200, 'r');
  std::string root;
  std::string deep;  // folders below the vault folder, "/" between them
};

TEST_F(DeepVault, ListedNotesCanBeReadAndSaved) {
  const std::string note = deep + "/n.md";
  outer.write_at(at(note), "old text");
  ASSERT_GT(root.size() + 1 + note.size(), 4096u);

  auto guard = resolve_vault_path(root, note);
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(guard->string(), root + "/" + note);

  auto listing = run_vault_list(root, {});
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_NE(listed(*listing, note), nullptr);

  EXPECT_EQ(answer(run_vault_read(root, note)), "old text");

  struct Save {
    std::string path;
    std::string text;
  };
  const Save saves[] = {
      {note, "new text"},                      // over an existing note
      {deep + "/fresh.md", "fresh"},           // a new note
      {deep + "/x/y/missing.md", "in folders"},  // a new note in folders that do not exist yet
  };
  for (const auto& s : saves) {
    EXPECT_EQ(answer(run_vault_write(root, s.path, s.text)), sha256_hex(s.text)) << s.path.substr(deep.size());
    EXPECT_EQ(outer.read_at(at(s.path)), s.text);
    EXPECT_EQ(answer(run_vault_read(root, s.path)), s.text);
  }
  // No temporary file is left beside them.
  EXPECT_EQ(outer.names_at(at(deep)), (std::vector<std::string>{"fresh.md", "n.md", "x"}));
  EXPECT_EQ(outer.names_at(at(deep + "/x/y")), std::vector<std::string>{"missing.md"});

  listing = run_vault_list(root, {});
  ASSERT_TRUE(listing);
  for (const auto& s : saves) {
    auto* f = listed(*listing, s.path);
    ASSERT_NE(f, nullptr) << s.path.substr(deep.size());
    EXPECT_EQ(f->hash, sha256_hex(s.text));
  }
}

TEST_F(DeepVault, TrashMovesWhatItSaysAndRestorePutsItBack) {
  const std::string note = deep + "/n.md";
  outer.write_at(at(note), "note");
  outer.write_at(at(deep + "/sub/inner.md"), "inner");

  // Answered success only once the note is in the trash.
  EXPECT_EQ(answer(run_vault_trash(root, note)), "success");
  EXPECT_EQ(outer.read_at(at(note)), "<missing>");
  auto entries = outer.names_at(at(".quarn/trash"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(outer.read_at(at(".quarn/trash/" + entries[0] + "/n.md")), "note");
  auto manifest = parse_trash_manifest(outer.read_at(at(".quarn/trash/" + entries[0] + "/manifest.json")));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->path, note);

  EXPECT_EQ(answer(run_vault_restore(root, note)), "true");
  EXPECT_EQ(outer.read_at(at(note)), "note");

  // A folder goes whole, and comes back whole.
  ASSERT_TRUE(run_vault_trash(root, deep + "/sub"));
  EXPECT_EQ(outer.names_at(at(deep)), std::vector<std::string>{"n.md"});
  ASSERT_EQ(run_vault_restore(root, deep + "/sub"), true);
  EXPECT_EQ(outer.read_at(at(deep + "/sub/inner.md")), "inner");
  EXPECT_TRUE(outer.names_at(at(".quarn/trash")).empty());
}

TEST_F(DeepVault, RestorePutsBackIntoFoldersMadeAgain) {
  const std::string note = deep + "/gone/n.md";
  const std::string entry = ".quarn/trash/2024-01-01T00-00-00-001Z/";
  outer.write_at(at(entry + "n.md"), "back");
  outer.write_at(at(entry + "manifest.json"), serialize_trash_manifest({note, "2024-01-01T00:00:00.001Z"}));
  EXPECT_EQ(answer(run_vault_restore(root, note)), "true");
  EXPECT_EQ(outer.read_at(at(note)), "back");
}

}  // namespace
}  // namespace quarn_desktop::vault
