#pragma once
// The vault listing: every markdown and text note beneath a folder with its
// SHA-256, size and last-write time, plus a count of files left out.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/support/json_read.hpp"

namespace quarn_desktop::vault {

struct VaultFile {
  std::string path;         // relative to the folder, "/" between names
  std::string hash;         // SHA-256 of the bytes read, lower-case hex
  std::uint64_t bytes = 0;  // size from the metadata
  std::string modified_at;  // "YYYY-MM-DDTHH:MM:SS.000Z"
};

struct VaultListing {
  std::vector<VaultFile> files;  // in walk order: depth first, enumeration order
  std::uint64_t skipped = 0;     // files met and left out
};

// {"files":[{"path","hash","bytes","modifiedAt"}...],"skipped":N}, in that key order.
support::Json to_json(const VaultListing& listing);
// The same, taking the strings over instead of copying them.
support::Json to_json(VaultListing&& listing);

class ListingCache;

// What one listing read, for tests and benchmarks.
struct ListingStats {
  std::uint64_t notes_read = 0;  // notes opened and hashed
  std::uint64_t bytes_read = 0;  // their bytes
};

struct ListOptions {
  unsigned threads = 0;           // hashing threads (0: one per core)
  ListingCache* cache = nullptr;  // none: every note is read and hashed
  ListingStats* stats = nullptr;  // filled in when given
};

// The command body. `excluded` holds folders relative to root ("/" between
// names) that are not entered. `threads` bounds the hashing threads (0: one
// per core). Notes whose metadata is unchanged since an earlier listing are
// not read again (see listing_cache.hpp); the answer is the same either way.
// Error: "Cannot open that folder: {}" when root does not resolve or cannot
// be enumerated.
std::expected<VaultListing, std::string> run_vault_list(std::string_view root,
                                                        const std::vector<std::string>& excluded,
                                                        unsigned threads = 0);
std::expected<VaultListing, std::string> run_vault_list(std::string_view root,
                                                        const std::vector<std::string>& excluded,
                                                        const ListOptions& options);

}  // namespace quarn_desktop::vault
