// Runs under run_with_keyring.sh: the real Secret Service of a private
// GNOME Keyring.
#include <cstdlib>

#include <gtest/gtest.h>

#include "src/agent/agent_file.hpp"
#include "src/agent/secret_store.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

// Skips instead of failing when no keyring is reachable. When QUARN_KEYRING_UNAVAILABLE is set,
// its text is the skip reason, and a missing session bus skips too.
class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("QUARN_KEYRING_UNAVAILABLE")) GTEST_SKIP() << why;
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus; run this test through run_with_keyring.sh";
    }
  }
};

TEST_F(RealKeyring, StoresReplacesAndLoadsTheKey) {
  auto store = make_libsecret_store();
  auto stored = store->store_key("first-key");
  ASSERT_TRUE(stored) << stored.error();
  auto loaded = store->load_key();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::optional<std::string>("first-key"));

  // A second store replaces the first key, and non-ASCII bytes come back unchanged.
  ASSERT_TRUE(store->store_key("second k\xC3\xA9y"));
  EXPECT_EQ(store->load_key().value(), std::optional<std::string>("second k\xC3\xA9y"));
}

TEST_F(RealKeyring, SettingsKeepTheKeyOnlyInTheKeyring) {
  testing::TempDir home;
  testing::EnvVar profile("USERPROFILE", std::nullopt);
  testing::EnvVar home_var("HOME", home.path().string());
  auto store = make_libsecret_store();

  AgentFile f = default_agent_file();
  f.enabled = true;
  f.url = "https://q.example";
  f.token = "keyring-secret";
  // The saved file is searched for the token text, and loading with the same store gives back an
  // equal AgentFile, token included.
  auto saved = save_agent_file(f, *store);
  ASSERT_TRUE(saved) << saved.error();
  std::string text = testing::read_text(home.path() / ".quarn" / "agent.json");
  EXPECT_EQ(text.find("keyring-secret"), std::string::npos);
  EXPECT_EQ(load_agent_file(*store), f);
}

}  // namespace
}  // namespace quarn_desktop::agent
