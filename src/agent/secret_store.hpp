#pragma once
// Where the runner's service key lives at rest: the desktop's Secret Service
// (libsecret) in the program, an in-memory store in tests.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_desktop::agent {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored key; none when nothing is stored.
  virtual std::expected<std::optional<std::string>, std::string> load_key() = 0;
  // Stores `key`, replacing any earlier one.
  virtual std::expected<void, std::string> store_key(std::string_view key) = 0;
};

// Holds the key in memory; can be told to fail, for tests of the failure paths.
class MemorySecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> load_key() override;
  std::expected<void, std::string> store_key(std::string_view key) override;

  void set_key(std::optional<std::string> key);
  std::optional<std::string> key() const;
  void fail_loads(bool fail);
  void fail_stores(bool fail);
  int store_count() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
  bool fail_loads_ = false;
  bool fail_stores_ = false;
  int stores_ = 0;
};

// The Secret Service of the user's session (GNOME Keyring, KWallet, ...): one
// item in the default collection.
std::shared_ptr<SecretStore> make_libsecret_store();

// The store that load_agent_file() and save_agent_file() use without an
// explicit one: libsecret unless replaced (tests put a memory store here).
std::shared_ptr<SecretStore> default_secret_store();
void set_default_secret_store(std::shared_ptr<SecretStore> store);

}  // namespace quarn_desktop::agent
