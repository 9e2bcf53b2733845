/*
 * Prepares what the agent tool receives for one job. build_job_prompt joins a fixed preamble, the
 * job text, a line naming the work key and any saved attachment paths into one prompt.
 * download_attachments fetches each attachment over HTTP and saves it under <run
 * folder>/.quarn/attachments/<id folder>. That folder is opened one level at a time through
 * directory descriptors, and each file is written relative to the last descriptor, so no link
 * below the run folder can redirect a write. attachments_folder gives the same path as text, which
 * is used here to build the returned file paths.
 */
#include "src/agent/job_prompt.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>  // mkdirat
#include <utility>
#include <unistd.h>

#include "src/agent/http_client.hpp"
#include "src/agent/inbox.hpp"
#include "src/agent/job_text.hpp"
#include "src/support/files.hpp"
#include "src/support/os_error.hpp"
#include "src/support/text.hpp"
#include "src/support/unique_fd.hpp"

namespace quarn_desktop::agent {
namespace fs = std::filesystem;
using support::UniqueFd;

namespace {

// The job text is appended directly after the final blank line, so this block always opens the
// prompt and the work key line always follows the job text.
constexpr std::string_view kPreamble =
    "This job was sent from the user's Quarn app to run on this machine.\n"
    "If the Quarn MCP tools are available, put it on their Today screen with `upsert_work` and keep it current as "
    "you go \u2014 the user is watching from their phone. Do not call `claim_command` or `complete_command`; the "
    "runner that started you handles those. When you finish, idle is evidence, not done: report via upsert_work "
    "and leave the human QC tick to the user if their account requires it."
    "\n\nThe job:\n\n";

// Creates <run folder>/.quarn/attachments/<id folder> one level at a time and
// opens it. Below the run folder no level may be a link: a checkout that
// holds one cannot send the files out of the run folder.
std::expected<UniqueFd, std::string> open_attachments_folder(const std::string& run_folder, const std::string& id_folder) {
  // The run folder is the user's own choice (a link there is theirs) and may
  // not exist yet.
  if (!run_folder.empty()) {
    // An error code is used instead of an exception, and its value is turned into the returned
    // text.
    std::error_code ec;
    fs::create_directories(fs::path(run_folder), ec);
    if (ec) return std::unexpected(support::os_error_text(ec.value()));
  }
  // An empty run folder means the process's current folder, which is opened as "." and never
  // created.
  UniqueFd dir(::open(run_folder.empty() ? "." : run_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(support::last_os_error_text());
  const std::string quarn = ".quarn", attachments = "attachments";
  // Each level is created and then opened relative to the previous descriptor with O_NOFOLLOW, so
  // a link at any of the three levels fails the open instead of being followed.
  for (const std::string* part : std::array{&quarn, &attachments, &id_folder}) {
    // An empty id folder name, for example from a job id with no letters, digits or dashes, is
    // skipped, so the files land directly in attachments.
    if (part->empty()) continue;
    // EEXIST is accepted so that a folder left by an earlier run is reused; the O_DIRECTORY open
    // below still refuses an existing entry that is not a folder.
    if (::mkdirat(dir.get(), part->c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(support::last_os_error_text());
    }
    UniqueFd next(::openat(dir.get(), part->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(support::last_os_error_text());
    // The move closes the previous level's descriptor, so at most two are open at once.
    dir = std::move(next);
  }
  return dir;
}

// Creates or truncates the file and writes all of `bytes`. A link in its
// place is refused, and a named pipe never blocks the open.
std::expected<void, std::string> write_file_bytes(int dir, const std::string& name, std::string_view bytes) {
  // O_NOFOLLOW refuses a link in the file's place, O_NONBLOCK keeps the open of a named pipe from
  // waiting for a reader, and O_TRUNC replaces what an earlier run left in the file.
  UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.get() < 0) return std::unexpected(support::last_os_error_text());
  if (!support::write_all(file.get(), bytes)) return std::unexpected(support::last_os_error_text());
  // A failure that close reports also counts as a failed write.
  if (file.close_checked() != 0) return std::unexpected(support::last_os_error_text());
  return {};
}

}  // namespace

// Example: job text "Fix tests", key "job-ab12" and one saved path give the preamble, "Fix tests",
// then "...use the existing work key job-ab12. Do not create a second card for this job.", then a
// blank line, the header line and the path. Paths are joined by line feeds, with none after the
// last one.
std::string build_job_prompt(std::string_view job_text, std::string_view work_key,
                             const std::vector<std::string>& saved_paths) {
  std::string prompt(kPreamble);
  prompt += job_text;
  prompt += "\n\nIf you update Quarn work, use the existing work key ";
  prompt += work_key;
  prompt += ". Do not create a second card for this job.";
  if (!saved_paths.empty()) {
    prompt += "\n\nAttached files saved locally:\n";
    for (std::size_t i = 0; i < saved_paths.size(); ++i) {
      if (i > 0) prompt += '\n';
      prompt += saved_paths[i];
    }
  }
  return prompt;
}

std::string attachments_folder(std::string_view run_folder, std::string_view job_id) {
  fs::path folder = fs::path(std::string(run_folder)) / ".quarn" / "attachments" / attachment_folder_name(job_id);
  return support::to_utf8_lossy(folder.native());
}

std::expected<std::vector<std::string>, std::string> download_attachments(const support::Json& job,
                                                                          const std::optional<std::string>& run_folder,
                                                                          const AttachmentLimits& limits) {
  const auto items = job_attachments(job);
  // A job without attachments succeeds before the run folder is checked, so it needs no folder.
  if (items.empty()) return std::vector<std::string>();
  if (!run_folder) return std::unexpected(std::string("Choose a project folder before sending attachments."));

  // A job without a string id gives an empty folder name, so its files go directly into
  // attachments.
  const std::string id = job_id(job).value_or("");
  auto dir = open_attachments_folder(*run_folder, attachment_folder_name(id));
  if (!dir) return std::unexpected(dir.error());
  const fs::path folder(attachments_folder(*run_folder, id));

  std::vector<std::string> saved;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const support::Json& item = *items[index];
    auto url = attachment_url(item);
    if (!url) return std::unexpected(url.error());
    const auto name = attachment_name(item);
    // This name appears only in the error texts; the saved file's name comes from
    // attachment_file_name and carries the index prefix.
    const std::string safe = safe_file_name(name.value_or("attachment"), 100);

    HttpRequest request;
    request.url = *url;
    request.same_origin_redirects_only = false;  // no key goes with it
    HttpLimits http;
    http.connect = limits.timeout;
    http.total = limits.timeout;
    // A longer body is cut rather than failed and then reported through body_cut below.
    http.max_body = kLargestAttachment;
    auto answer = send_http(request, http);
    if (!answer) {
      // A body timeout or read failure returns the HTTP layer's own text; every other failure
      // gives a generic resend message that names the file.
      if (answer.error().kind == HttpFailureKind::kBodyTimedOut ||
          answer.error().kind == HttpFailureKind::kBodyReadFailed) {
        return std::unexpected(answer.error().text);
      }
      return std::unexpected("Could not download attachment " + safe + ". Please resend it.");
    }
    if (answer->status >= 400) return std::unexpected("Could not download attachment " + safe + ". Please resend it.");
    if (answer->body_cut) return std::unexpected("Attachment " + safe + " exceeds 25 MB.");

    // The index keeps items with the same name apart: two items named "a.txt" are saved as
    // "0-a.txt" and "1-a.txt".
    const std::string file_name = attachment_file_name(index, name);
    if (auto written = write_file_bytes(dir->get(), file_name, answer->body); !written) {
      return std::unexpected(written.error());
    }
    // Paths are returned in item order, matching the order in which they are listed in the prompt.
    saved.push_back(support::to_utf8_lossy((folder / file_name).native()));
  }
  return saved;
}

}  // namespace quarn_desktop::agent
