/*
 * Wraps an OpenSSL digest context: the constructor allocates and initialises it for SHA-256,
 * update() feeds bytes, and hex() finalises, re-arms and formats; sha256_hex runs this once over a
 * buffer.
 */
#include "src/vault/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace quarn_desktop::vault {
namespace {

// Fetched once: an implicit fetch on every init costs more than hashing a
// small note.
const EVP_MD* sha256_md() {
  // A failed fetch stays null in the static, so every later call throws again.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available");
  return md;
}

void check(int ok) {
  if (ok != 1) throw std::runtime_error("SHA-256 failed");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  check(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) { check(EVP_DigestUpdate(ctx_, data, size)); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx_, digest, &length));
  // A null type reinitialises with the digest already set, so the same object can hash the next
  // input.
  check(EVP_DigestInit_ex2(ctx_, nullptr, nullptr));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

}  // namespace quarn_desktop::vault
