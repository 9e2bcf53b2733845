#pragma once
// What the agent tool is given for a job: the prompt text on its standard
// input, and the job's attachments, downloaded into the run folder first.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

// The prompt: a fixed preamble, the job text unchanged, the work key to use,
// and the saved attachment paths (one a line) when there are any.
std::string build_job_prompt(std::string_view job_text, std::string_view work_key,
                             const std::vector<std::string>& saved_paths);

// "25 MB": the largest attachment that is saved, counted after gzip is undone.
inline constexpr std::size_t kLargestAttachment = 25u * 1024u * 1024u;

struct AttachmentLimits {
  std::chrono::milliseconds timeout{30'000};  // one whole request, body included
};

// <run folder>/.quarn/attachments/<id folder name>.
std::string attachments_folder(std::string_view run_folder, std::string_view job_id);

// Fetches every attachment of the queued item, in order, without the service
// key, and saves each as "<index>-<safe name>" in the attachments folder.
// Gives the saved paths (empty when the job has none) or the first failure's
// text; files saved before a failure stay. Nothing is written through a link
// below the run folder, so a checkout cannot send the files elsewhere.
std::expected<std::vector<std::string>, std::string> download_attachments(
    const support::Json& job, const std::optional<std::string>& run_folder, const AttachmentLimits& limits = {});

}  // namespace quarn_desktop::agent
