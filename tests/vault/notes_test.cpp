/*
 * Tests the vault's note commands against real folders made by TempFolder: how temporary file
 * names are formed, saving with run_vault_write, reading with run_vault_read, and whether both
 * agree with run_vault_list. The tests that touch disk build their own tree, run a command, then
 * check the answered digest or error text and what is left on disk; names_in is used to prove no
 * temporary file remains. Process-wide state (umask, the file-size limit, the SIGXFSZ handler) is
 * changed only around one call and put back before any assertion can return early. The last test
 * splits resolving from the read or write and changes the tree in between, so the check made at
 * open time is what gets tested.
 */
#include "src/vault/notes.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include "src/vault/listing.hpp"
#include "src/vault/sha256.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::vault {
namespace {

using testing::TempFolder;

// The digest a write must answer when the note is saved empty.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sorted because directory_iterator gives no fixed order, so callers can compare against a literal
// vector.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TempFileName, ReplacesTheNotesExtension) {
  struct Case {
    const char* name;
    const char* temp;
  };
  // Only the last extension is swapped for the tail: "a.b.md" keeps "a.b", a name with no dot
  // keeps all of it, a leading dot as in ".plan" is not taken as an extension, and a trailing dot
  // in "a." is dropped.
  const Case cases[] = {
      {"a.md", "a.quarn-42.tmp"},         {"a.txt", "a.quarn-42.tmp"},   {"a.b.md", "a.b.quarn-42.tmp"},
      {"readme", "readme.quarn-42.tmp"},  {".plan", ".plan.quarn-42.tmp"}, {".plan.md", ".plan.quarn-42.tmp"},
      {"a.", "a.quarn-42.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_file_name(c.name, 42), c.temp) << c.name;
  // The nanosecond value is written out whole in decimal, with no padding or cut, and zero gives
  // plain "0".
  EXPECT_EQ(temp_file_name("a.md", 1765700000123456789ULL), "a.quarn-1765700000123456789.tmp");
  EXPECT_EQ(temp_file_name("a.md", 0), "a.quarn-0.tmp");
}

// A name of up to the folder's limit keeps the temporary name's form; its
// stem is cut short only when the whole would not fit, and never inside a
// character.
TEST(TempFileName, LongNamesFitTheFoldersLimit) {
  // The tail is 30 bytes, so at a 255-byte limit the stem may keep 225: 225 "a" plus 30 is exactly
  // 255.
  constexpr std::uint64_t kNanos = 1765700000123456789ULL;
  const std::string tail = ".quarn-1765700000123456789.tmp";  // 30 bytes
  std::string cjk_stem;
  // 84 three-byte characters make a 252-byte stem; with ".md" the name is 255 bytes.
  for (int i = 0; i < 84; ++i) cjk_stem += "\xE6\xBC\xA2";  // 84 three-byte characters
  struct Case {
    std::string name;
    std::size_t name_max;
    std::string stem;  // what the temporary name keeps
  };
  // CJK cases: at limit 256 there is room for 226 bytes, but 75 characters take 225 and a 76th
  // would need 228, so the stem stays at 225 until the limit reaches 258. In the four-byte cases,
  // limit 35 leaves room for 5 bytes, so one character; limit 33 leaves 3, so none and the stem is
  // empty.
  const Case cases[] = {
      {std::string(225, 'a') + ".md", 255, std::string(225, 'a')},  // fits exactly: kept whole
      {std::string(226, 'a') + ".md", 255, std::string(225, 'a')},
      {std::string(252, 'a') + ".md", 255, std::string(225, 'a')},  // 255 bytes
      {std::string(255, 'a'), 255, std::string(225, 'a')},          // no extension at all
      {cjk_stem + ".md", 255, cjk_stem.substr(0, 225)},             // 75 whole characters
      {cjk_stem + ".md", 256, cjk_stem.substr(0, 225)},             // 226 would split one
      {cjk_stem + ".md", 257, cjk_stem.substr(0, 225)},
      {cjk_stem + ".md", 258, cjk_stem.substr(0, 228)},
      {"\xF0\x9F\x93\x9D\xF0\x9F\x93\x9D.md", 35, "\xF0\x9F\x93\x9D"},  // four-byte characters
      {"\xF0\x9F\x93\x9D.md", 33, ""},
  };
  for (const auto& c : cases) {
    auto temp = temp_file_name(c.name, kNanos, c.name_max);
    EXPECT_EQ(temp, c.stem + tail) << c.name.size() << " bytes, limit " << c.name_max;
    // Checked apart from the exact text, so a wrong stem still reports whether the limit was kept.
    EXPECT_LE(temp.size(), c.name_max);
  }
  // The folder's limit defaults to the common one.
  EXPECT_EQ(temp_file_name(std::string(252, 'a') + ".md", kNanos), std::string(225, 'a') + tail);
}

TEST(VaultWrite, CreatesFoldersAndAnswersTheDigest) {
  TempFolder vault;
  // The folders x and y do not exist yet; the write must create them.
  auto hash = run_vault_write(vault.str(), "x/y/new.md", "# hello\n");
  ASSERT_TRUE(hash.has_value()) << hash.error();
  EXPECT_EQ(*hash, sha256_hex("# hello\n"));
  EXPECT_EQ(vault.read("x/y/new.md"), "# hello\n");
  // Only the note is in the folder, so the temporary file the save used was renamed or removed.
  EXPECT_EQ(names_in(vault / "x/y"), std::vector<std::string>{"new.md"});  // no temporary file left

  // Saving an empty text over an existing note must leave a zero-length file, not the old content.
  auto empty = run_vault_write(vault.str(), "x/y/new.md", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, kEmptyDigest);
  EXPECT_EQ(std::filesystem::file_size(vault / "x/y/new.md"), 0u);
}

TEST(VaultWrite, ReplacesWholeNoteAndMatchesTheListing) {
  TempFolder vault;
  // The old note is longer than the new text, so any bytes left from the old content would show up
  // in the read below.
  vault.write("a.md", std::string(10000, 'o'));
  // A byte-order mark, CRLF endings and a two-byte character check that bytes pass through
  // unchanged in both directions.
  const std::string text = "\xEF\xBB\xBF" "line one\r\nline two\r\n\xC3\xA9";
  auto hash = run_vault_write(vault.str(), "a.md", text);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(vault.read("a.md"), text);
  auto back = run_vault_read(vault.str(), "a.md");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);  // byte-order mark and CRLF kept
  auto listing = run_vault_list(vault.str(), {});
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->files.size(), 1u);
  // The digest the write answers is the same one the listing computes, so a client can compare
  // them directly.
  EXPECT_EQ(listing->files[0].hash, *hash);
}

// Every name the system takes can be saved, listed and read back, and a
// temporary file left with such a name counts as one in the listing.
TEST(VaultWrite, NamesOfTheFullLengthAreSaved) {
  // 84 three-byte characters plus ".md" give another 255-byte name, built from multibyte text
  // instead of ASCII.
  std::string cjk;
  for (int i = 0; i < 84; ++i) cjk += "\xE6\xBC\xA2";
  const std::string names[] = {std::string(252, 'a') + ".md", cjk + ".md", "sub/" + cjk + ".md"};
  for (const auto& path : names) {
    TempFolder vault;
    auto name = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(name.size(), 255u);
    // The first pass creates the note and the second replaces it, so both the new-file path and
    // the overwrite path must handle a 255-byte name.
    for (const char* text : {"first", "second"}) {  // a new note, then over it
      auto hash = run_vault_write(vault.str(), path, text);
      ASSERT_TRUE(hash) << hash.error();
      EXPECT_EQ(*hash, sha256_hex(text));
      EXPECT_EQ(run_vault_read(vault.str(), path).value_or("<error>"), text);
    }
    // The folder holding the note: for a top-level name the cut-off prefix is empty and this is
    // the vault itself.
    auto folder = vault / path.substr(0, path.size() - name.size());
    EXPECT_EQ(names_in(folder), std::vector<std::string>{name});  // no temporary file left
    auto listing = run_vault_list(vault.str(), {});
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->files.size(), 1u);
    EXPECT_EQ(listing->files[0].path, path);
    EXPECT_EQ(listing->files[0].hash, sha256_hex("second"));
    EXPECT_EQ(listing->skipped, 0u);

    // The helper takes a path relative to the vault, so the vault prefix and its slash are cut
    // from the full path.
    vault.write((folder / temp_file_name(name, 42)).string().substr(vault.str().size() + 1), "left over");
    listing = run_vault_list(vault.str(), {});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->files.size(), 1u);
    // A file with the temporary-name form is left out of the files and counted as skipped.
    EXPECT_EQ(listing->skipped, 1u);
  }
}

TEST(VaultWrite, KeepsTheNotesPermissionBits) {
  TempFolder vault;
  auto note = vault.write("private.md", "old");
  // Set restrictive bits first so a save that made a fresh file with default bits would be caught.
  ASSERT_EQ(::chmod(note.c_str(), 0600), 0);
  ASSERT_TRUE(run_vault_write(vault.str(), "private.md", "new").has_value());
  struct stat st;
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Fix the mask so the mode of a newly created note is predictable; the old mask is put back
  // before the assertion can return.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(run_vault_write(vault.str(), "fresh.md", "x").has_value());
  ::umask(mask);
  ASSERT_EQ(::stat((vault / "fresh.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(VaultWrite, FailuresLeaveTheOldNoteAndNoTemporaryFile) {
  TempFolder vault;
  vault.write("notes/a.md", "old text");
  // folder.md is a directory with something inside, so it cannot be replaced by the note; the save
  // must fail with error 21 instead.
  vault.mkdir("notes/folder.md/inside");
  // A file named blocker sits where the save would need a folder, which gives error 17.
  vault.write("blocker", "a file where a folder is wanted");

  auto onto_folder = run_vault_write(vault.str(), "notes/folder.md", "x");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error(), "Cannot save that file: Is a directory (os error 21)");

  auto blocked = run_vault_write(vault.str(), "blocker/n.md", "x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Cannot make that folder: File exists (os error 17)");

  // A write that fails part way (the file-size limit stands in for a full disk).
  struct rlimit old_limit;
  // With SIGXFSZ ignored, going over the 4-byte file-size limit makes the write fail with error 27
  // instead of ending the process. Limit and handler are restored before the ASSERT, which could
  // otherwise leave early with them still set.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto too_big = run_vault_write(vault.str(), "notes/a.md", "new text that does not fit");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "Cannot write that file: File too large (os error 27)");

  // After every failure the old text is intact and no temporary file or half-made folder remains
  // in either folder.
  EXPECT_EQ(vault.read("notes/a.md"), "old text");
  EXPECT_EQ(names_in(vault / "notes"), (std::vector<std::string>{"a.md", "folder.md"}));
  EXPECT_EQ(names_in(vault.path()), (std::vector<std::string>{"blocker", "notes"}));
}

// Writes through a folder link and a file link inside the vault reach the real targets, and both
// links are still links afterwards.
TEST(VaultWrite, LinksThatStayInsideKeepWorking) {
  TempFolder vault;
  vault.write("notes/a.md", "old");
  vault.link("inner", "notes");
  vault.link("alias.md", "notes/a.md");
  ASSERT_TRUE(run_vault_write(vault.str(), "inner/a.md", "through the folder link").has_value());
  EXPECT_EQ(vault.read("notes/a.md"), "through the folder link");
  ASSERT_TRUE(run_vault_write(vault.str(), "inner/new/b.md", "b").has_value());
  EXPECT_EQ(vault.read("notes/new/b.md"), "b");
  ASSERT_TRUE(run_vault_write(vault.str(), "alias.md", "through the file link").has_value());
  EXPECT_EQ(vault.read("notes/a.md"), "through the file link");
  EXPECT_TRUE(std::filesystem::is_symlink(vault / "inner"));
  EXPECT_TRUE(std::filesystem::is_symlink(vault / "alias.md"));
}

TEST(VaultWrite, GuardRefusalTouchesNothing) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.mkdir("elsewhere");
  // out points to a sibling of the vault, so its paths are refused as outside, unlike the refusals
  // of unsafe text above.
  outer.link("vault/out", outer / "elsewhere");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"../x.md", "Refusing an unsafe path: ../x.md"},
      {"a\\b.md", "Refusing an unsafe path: a\\b.md"},
      {"C:/x.md", "Refusing an unsafe path: C:/x.md"},
      {"/etc/x.md", "Refusing an unsafe path: /etc/x.md"},
      {"out/x.md", "Refusing a path outside the folder: out/x.md"},
      {"out/new/x.md", "Refusing a path outside the folder: out/new/x.md"},
  };
  for (const auto& c : cases) {
    auto w = run_vault_write(vault.string(), c.path, "x");
    ASSERT_FALSE(w.has_value()) << c.path;
    EXPECT_EQ(w.error(), c.message);
    auto r = run_vault_read(vault.string(), c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(std::filesystem::is_empty(outer / "elsewhere"));
  // Only the link is in the vault: no folder "new" was made through out, and nothing was written
  // anywhere.
  EXPECT_EQ(names_in(vault), std::vector<std::string>{"out"});
}

TEST(VaultRead, ReadsNotesAndReportsWhatCannotBeRead) {
  TempFolder vault;
  vault.write("a.md", "alpha");
  // A lone high byte that is not valid UTF-8; reading must fail instead of handing back the bytes.
  vault.write("latin1.md", "caf\xE9");
  vault.mkdir("folder");
  vault.link("inner.md", "a.md");  // a link that stays inside works
  EXPECT_EQ(run_vault_read(vault.str(), "a.md").value(), "alpha");
  EXPECT_EQ(run_vault_read(vault.str(), "inner.md").value(), "alpha");
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"missing.md", "Cannot read that file: No such file or directory (os error 2)"},
      {"folder", "Cannot read that file: Is a directory (os error 21)"},
      {"latin1.md", "Cannot read that file: stream did not contain valid UTF-8"},
      {"a.md/below.md", "Cannot read that file: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = run_vault_read(vault.str(), c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(VaultRead, PipesSocketsAndDevicesNamedLikeNotesDoNotHang) {
  TempFolder vault;
  // Opening a FIFO for reading with no writer would block, so the read must reject it by its type.
  ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (vault / "sock.md").string();
  // sun_path has a fixed size; a longer temporary path could not be bound, so the test stops here.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The link resolves outside the vault, so the guard refuses it before any read is tried.
  vault.link("zero.md", "/dev/zero");  // resolves outside: refused before any read

  auto pipe = run_vault_read(vault.str(), "pipe.md");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), "Cannot read that file: not a regular file");
  auto socket = run_vault_read(vault.str(), "sock.md");
  ASSERT_FALSE(socket.has_value());
  // The socket file gets the open's own error (6), not the "not a regular file" text given for the
  // pipe.
  EXPECT_EQ(socket.error(), "Cannot read that file: No such device or address (os error 6)");
  auto device = run_vault_read(vault.str(), "zero.md");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), "Refusing a path outside the folder: zero.md");
  ::close(sock);

  // A real device node named like a note (an endless one): needs CAP_MKNOD.
  if (::mknod((vault / "zero-device.md").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0) {
    // Runs only when mknod succeeded, which needs the privilege named above; otherwise this case
    // is skipped.
    auto endless = run_vault_read(vault.str(), "zero-device.md");
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error(), "Cannot read that file: not a regular file");
  }
}

// The guard has looked; then something inside the vault is replaced by a link
// to a place outside before the note is opened.
TEST(SwappedAfterTheGuard, ReadAndWriteStayInside) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.write("elsewhere/secret.md", "secret");
  outer.write("vault/sub/note.md", "mine");
  outer.write("vault/note.md", "mine");

  // A folder on the way swapped for a link.
  auto read_target = resolve_vault_target(vault.string(), "sub/secret.md");
  auto write_target = resolve_vault_target(vault.string(), "sub/new.md");
  ASSERT_TRUE(read_target && write_target);
  std::filesystem::remove_all(vault / "sub");
  outer.link("vault/sub", outer / "elsewhere");
  auto read = read_resolved_note(*read_target, "sub/secret.md");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Refusing a path outside the folder: sub/secret.md");
  auto write = write_resolved_note(*write_target, "sub/new.md", "x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "Refusing a path outside the folder: sub/new.md");
  // The failed write made no file in elsewhere; only the original secret is there.
  EXPECT_EQ(names_in(outer / "elsewhere"), std::vector<std::string>{"secret.md"});

  // The note itself swapped for a link: reading refuses; saving replaces the
  // link inside the vault and leaves the outside file alone.
  auto note = resolve_vault_target(vault.string(), "note.md");
  ASSERT_TRUE(note.has_value());
  std::filesystem::remove(vault / "note.md");
  outer.link("vault/note.md", outer / "elsewhere/secret.md");
  auto read_note = read_resolved_note(*note, "note.md");
  ASSERT_FALSE(read_note.has_value());
  EXPECT_EQ(read_note.error(), "Refusing a path outside the folder: note.md");
  // Saving replaces the link itself with a regular file inside the vault, so the outside secret
  // keeps its text.
  ASSERT_TRUE(write_resolved_note(*note, "note.md", "new").has_value());
  EXPECT_EQ(outer.read("elsewhere/secret.md"), "secret");
  EXPECT_FALSE(std::filesystem::is_symlink(vault / "note.md"));
  EXPECT_EQ(outer.read("vault/note.md"), "new");

  // The vault folder itself re-pointed elsewhere.
  auto moved = resolve_vault_target(vault.string(), "fresh.md");
  ASSERT_TRUE(moved.has_value());
  std::filesystem::rename(vault, outer / "vault-old");
  outer.link("vault", outer / "elsewhere");
  auto moved_write = write_resolved_note(*moved, "fresh.md", "x");
  ASSERT_FALSE(moved_write.has_value());
  EXPECT_EQ(moved_write.error(), "Refusing a path outside the folder: fresh.md");
  // The refused write created nothing at the place the link now points to.
  EXPECT_FALSE(outer.exists("elsewhere/fresh.md"));
}

}  // namespace
}  // namespace quarn_desktop::vault
