#pragma once
// SHA-256 as 64 lower-case hexadecimal characters, the form the page compares:
// a save answers it and the listing reports it for the same bytes.
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quarn_desktop::vault {

// A streamed digest: update() with chunks, then hex() (which also resets it
// for the next input). One per thread; not shareable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace quarn_desktop::vault
