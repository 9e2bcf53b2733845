/*
 * Keeps the runner's service key either in the session's Secret Service through libsecret or, for
 * tests, in memory behind a mutex. Both stores share the SecretStore interface: load_key gives an
 * empty optional when nothing is stored and the error text when the backend fails, and store_key
 * replaces the key. default_secret_store hands out one process-wide store, made as a libsecret
 * store on first use unless set_default_secret_store has put another there.
 */
#include "src/agent/secret_store.hpp"

#include <libsecret/secret.h>

namespace quarn_desktop::agent {
namespace {

const SecretSchema* key_schema() {
  // The single string attribute "purpose" picks out the item; the entry with a null name ends the
  // attribute list.
  static const SecretSchema schema = {
      "app.quarn.desktop.DeskRunner",
      SECRET_SCHEMA_NONE,
      {
          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

constexpr const char* kPurpose = "service-key";

// Takes ownership of the GError and frees it, so callers return right after; a null error or
// message gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> load_key() override {
    GError* error = nullptr;
    // The attribute name and value pairs after the error end with nullptr, as libsecret's variadic
    // calls require.
    gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) return std::unexpected(take_error(error));
    // No matching item is not a failure: the caller gets an empty optional.
    if (found == nullptr) return std::optional<std::string>{};
    std::string key(found);
    secret_password_free(found);
    return key;
  }

  std::expected<void, std::string> store_key(std::string_view key) override {
    // Copied because a string_view need not end in a NUL, and libsecret takes a C string.
    std::string text(key);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quarn desk runner service key",
                                             text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
    // The GError is checked first, so its message wins over the generic refusal text.
    if (error != nullptr) return std::unexpected(take_error(error));
    if (!ok) return std::unexpected(std::string("the keyring refused the item"));
    return {};
  }
};

// Never destroyed: the runner's threads may still load the key while the
// process exits.
std::mutex& default_mutex = *new std::mutex;
// Never freed, like default_mutex, so the slot outlives static destruction while detached threads
// may still read it.
std::shared_ptr<SecretStore>& default_slot() {
  static auto* slot = new std::shared_ptr<SecretStore>;
  return *slot;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> MemorySecretStore::load_key() {
  std::lock_guard lock(mutex_);
  if (fail_loads_) return std::unexpected(std::string("the test store refuses to load"));
  return key_;
}

std::expected<void, std::string> MemorySecretStore::store_key(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (fail_stores_) return std::unexpected(std::string("the test store refuses to store"));
  key_ = std::string(key);
  // Only successful stores count; a refused store leaves key_ and the count unchanged.
  ++stores_;
  return {};
}

void MemorySecretStore::set_key(std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}
std::optional<std::string> MemorySecretStore::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}
void MemorySecretStore::fail_loads(bool fail) {
  std::lock_guard lock(mutex_);
  fail_loads_ = fail;
}
void MemorySecretStore::fail_stores(bool fail) {
  std::lock_guard lock(mutex_);
  fail_stores_ = fail;
}
int MemorySecretStore::store_count() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

std::shared_ptr<SecretStore> default_secret_store() {
  std::lock_guard lock(default_mutex);
  auto& slot = default_slot();
  // Filled lazily: after set_default_secret_store(nullptr), the next call makes a fresh libsecret
  // store.
  if (!slot) slot = make_libsecret_store();
  return slot;
}

void set_default_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(default_mutex);
  default_slot() = std::move(store);
}

}  // namespace quarn_desktop::agent
