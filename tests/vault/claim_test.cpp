// The folder owner claim against real files and their last-write times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "src/vault/owner_claim.hpp"
#include "tests/hang_guard.hpp"
#include "tests/vault/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quarn_desktop::vault;
using quarn_desktop::vault::testing::TempFolder;

namespace {

// Sets the claim file's last-write time `age` before now (negative: ahead).
void age_file(const fs::path& p, std::chrono::milliseconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string answer(const std::expected<ClaimAnswer, std::string>& r) {
  return r ? claim_answer_json(*r).dump() : "error: " + r.error();
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

}  // namespace

TEST(ClaimTest, FirstClaimMakesTheFolderAndWritesTheFile) {
  TempFolder vault;
  EXPECT_EQ(answer(run_vault_claim(vault.str(), "PC-1")), "{\"allowed\":true}");
  auto text = vault.read(".quarn/owner.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex("\\{\n  \"device\": \"PC-1\",\n  \"claimedAt\": \"([^\"]+)\",\n  \"heartbeatAt\": \"([^\"]+)\"\n\\}\n")))
      << text;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_TRUE(std::regex_match(std::string(m[1]), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(ClaimTest, AnotherDeviceIsRefusedWhileTheClaimIsFresh) {
  TempFolder vault;
  ASSERT_TRUE(run_vault_claim(vault.str(), "PC-1"));
  auto file = vault / ".quarn/owner.json";
  age_file(file, 10s);
  auto claimed_at = parse_owner_claim(vault.read(".quarn/owner.json"))->claimed_at;
  auto bytes = vault.read(".quarn/owner.json");
  auto before = stat_of(file);
  // Three refusals in a row do not extend the holder's time; case counts.
  for (auto device : {"PC-2", "pc-1", "PC-2"}) {
    EXPECT_EQ(answer(run_vault_claim(vault.str(), device)),
              "{\"allowed\":false,\"heldBy\":\"PC-1\",\"since\":\"" + claimed_at + "\"}");
  }
  EXPECT_EQ(vault.read(".quarn/owner.json"), bytes);
  EXPECT_EQ(stat_of(file).st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(stat_of(file).st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The holder renews: both times move, and the refused device sees the new one.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answer(run_vault_claim(vault.str(), "PC-1")), "{\"allowed\":true}");
  auto renewed = parse_owner_claim(vault.read(".quarn/owner.json"));
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->claimed_at, claimed_at);
  EXPECT_EQ(renewed->heartbeat_at, renewed->claimed_at);
  EXPECT_EQ(answer(run_vault_claim(vault.str(), "PC-2")),
            "{\"allowed\":false,\"heldBy\":\"PC-1\",\"since\":\"" + renewed->claimed_at + "\"}");
}

TEST(ClaimTest, ALapsedOrFutureClaimIsTakenOver) {
  for (auto age : {301000ms, -60000ms}) {
    TempFolder vault;
    ASSERT_TRUE(run_vault_claim(vault.str(), "PC-1"));
    age_file(vault / ".quarn/owner.json", age);
    EXPECT_EQ(answer(run_vault_claim(vault.str(), "PC-2")), "{\"allowed\":true}") << age.count();
    EXPECT_EQ(parse_owner_claim(vault.read(".quarn/owner.json"))->device, "PC-2");
  }
  using namespace std::chrono;
  auto now = system_clock::now();
  EXPECT_TRUE(claim_is_live(now, now));
  EXPECT_TRUE(claim_is_live(now - 299900ms, now));
  EXPECT_FALSE(claim_is_live(now - 300s, now));
  EXPECT_FALSE(claim_is_live(now + 1ms, now));
}

TEST(ClaimTest, UnreadableClaimFilesCountAsNoClaim) {
  struct Case {
    std::string text;
    bool claim;  // read as a claim by PC-1
  };
  std::vector<Case> cases = {
      {"", false},
      {" \n\t", false},
      {"null", false},
      {"{\"device\":\"PC-1\",\"claimedAt\":\"t\"}", false},
      {"{\"device\":\"PC-1\",\"device\":\"PC-1\",\"claimedAt\":\"t\",\"heartbeatAt\":\"t\"}", false},
      {"{\"device\":1,\"claimedAt\":\"t\",\"heartbeatAt\":\"t\"}", false},
      {"{\"device\":\"PC-1\",\"claimedAt\":\"t\",\"heartbeatAt\":\"t\"} x", false},
      {"\xEF\xBB\xBF{\"device\":\"PC-1\",\"claimedAt\":\"t\",\"heartbeatAt\":\"t\"}", false},
      {"[\"PC-1\",\"t\"]", false},
      {"{\"device\":\"PC-1\",\"claimedAt\":\"t\",\"heartbeatAt\":\"t\"", false},
      {"\r\n{\"heartbeatAt\":\"t\",\"extra\":{\"a\":[1]},\"claimedAt\":\"t\",\"device\":\"PC-1\"}\r\n", true},
      {"[\"PC-1\",\"t\",\"t\"]", true},
      // Another member may hold a number past the range of a double; a field may not.
      {"{\"device\":\"PC-1\",\"claimedAt\":\"t\",\"heartbeatAt\":\"t\",\"n\":[1e999,-1e400]}", true},
      {"{\"device\":1e999,\"claimedAt\":\"t\",\"heartbeatAt\":\"t\"}", false},
  };
  for (auto& c : cases) {
    TempFolder vault;
    vault.write(".quarn/owner.json", c.text);
    auto r = run_vault_claim(vault.str(), "PC-2");
    if (c.claim) {
      EXPECT_EQ(answer(r), "{\"allowed\":false,\"heldBy\":\"PC-1\",\"since\":\"t\"}") << c.text;
      EXPECT_EQ(vault.read(".quarn/owner.json"), c.text);
    } else {
      EXPECT_EQ(answer(r), "{\"allowed\":true}") << c.text;
      auto now = parse_owner_claim(vault.read(".quarn/owner.json"));
      ASSERT_TRUE(now) << c.text;
      EXPECT_EQ(now->device, "PC-2");
    }
  }
}

TEST(ClaimTest, FolderErrorsAndALinkPlantedAtTheClaimFile) {
  TempFolder vault;
  vault.write("file.md", "x");
  EXPECT_EQ(answer(run_vault_claim((vault / "missing").string(), "PC-1")),
            "error: That folder isn't on this computer.");
  EXPECT_EQ(answer(run_vault_claim((vault / "file.md").string(), "PC-1")),
            "error: That folder isn't on this computer.");
  EXPECT_FALSE(vault.exists("missing"));

  TempFolder blocked;
  blocked.write(".quarn", "a file in the way");
  EXPECT_EQ(answer(run_vault_claim(blocked.str(), "PC-1")),
            "error: Cannot write to that folder: File exists (os error 17)");

  TempFolder dir_claim;
  dir_claim.mkdir(".quarn/owner.json/inside");
  EXPECT_EQ(answer(run_vault_claim(dir_claim.str(), "PC-1")),
            "error: Cannot claim that folder: Is a directory (os error 21)");
  EXPECT_EQ(run_vault_release(dir_claim.str()).error(), "Cannot let that folder go: Is a directory (os error 21)");

  // The claim replaces the link; the file it pointed at is left alone.
  TempFolder outside;
  outside.write("victim.txt", "keep me");
  TempFolder linked;
  linked.link(".quarn/owner.json", outside / "victim.txt");
  EXPECT_EQ(answer(run_vault_claim(linked.str(), "PC-1")), "{\"allowed\":true}");
  EXPECT_EQ(outside.read("victim.txt"), "keep me");
  struct stat st;
  ASSERT_EQ(::lstat((linked / ".quarn/owner.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fs::directory_iterator(linked / ".quarn") == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(linked / ".quarn"), fs::directory_iterator()), 1);
}

// A .quarn planted as a link to a folder elsewhere: the claim must neither
// write there nor, on release, delete a file there.
TEST(ClaimTest, AVaultFolderThatLeadsOutsideIsRefused) {
  TempFolder outer;
  auto vault = outer.mkdir("vault");
  outer.write("elsewhere/owner.json", "someone else's file");
  outer.link("vault/.quarn", outer / "elsewhere");
  EXPECT_EQ(answer(run_vault_claim(vault.string(), "PC-1")), "error: Refusing a path outside the folder: .quarn");
  auto released = run_vault_release(vault.string());
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error(), "Refusing a path outside the folder: .quarn");
  EXPECT_EQ(outer.read("elsewhere/owner.json"), "someone else's file");
  EXPECT_EQ(std::distance(fs::directory_iterator(outer / "elsewhere"), fs::directory_iterator()), 1);

  // A link that stays inside the vault keeps working.
  TempFolder inside;
  inside.mkdir("kept");
  inside.link(".quarn", inside / "kept");
  EXPECT_EQ(answer(run_vault_claim(inside.str(), "PC-1")), "{\"allowed\":true}");
  EXPECT_TRUE(inside.exists("kept/owner.json"));
  EXPECT_TRUE(run_vault_release(inside.str()));
  EXPECT_FALSE(inside.exists("kept/owner.json"));
}

TEST(ClaimTest, ReleaseDeletesWhoeverHoldsIt) {
  TempFolder vault;
  EXPECT_TRUE(run_vault_release(vault.str()));
  EXPECT_TRUE(run_vault_release(vault.str() + "/missing"));
  ASSERT_TRUE(run_vault_claim(vault.str(), "PC-1"));
  EXPECT_TRUE(run_vault_release(vault.str()));
  EXPECT_FALSE(vault.exists(".quarn/owner.json"));
  EXPECT_EQ(answer(run_vault_claim(vault.str(), "PC-2")), "{\"allowed\":true}");
}

// A claim file that is not a regular file (a named pipe, a link to a device)
// is no claim: reading it must neither block nor run on without end.
TEST(ClaimTest, AClaimFileThatIsNoRegularFileCountsAsNoClaim) {
  TempFolder vault;
  vault.mkdir(".quarn");
  auto fifo = vault / ".quarn/owner.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto pending = std::async(std::launch::async, [&] { return answer(run_vault_claim(vault.str(), "PC-1")); });
  if (pending.wait_for(quarn_desktop::testing::kHang) != std::future_status::ready) {
    // Give the blocked reader a writer so the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "vault_claim blocked on a named pipe";
  }
  EXPECT_EQ(pending.get(), "{\"allowed\":true}");
  ASSERT_TRUE(parse_owner_claim(vault.read(".quarn/owner.json")));
}
