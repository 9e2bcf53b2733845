#pragma once
// The launch step of a job: a leading [[agent model key=value ...]] directive
// in the job text, the queued item's `launch` object, and the model flags
// they give the tool in use. Nothing here fails or reports: what is not
// understood is left in the text or adds no flags.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent/cli_detect.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

struct JobDirective {
  // The directive's launch options ({"model": ..., "fast": false, ...}); none
  // when the text does not begin with a well-formed directive.
  std::optional<support::Json> options;
  // The job text after the directive (one line feed after "]]" dropped), or
  // the whole text, byte for byte, when there is no directive.
  std::string text;
};

JobDirective parse_job_directive(std::string_view text);

// The flags that the launch options give the tool `cli` ("claude", "codex",
// "kimi" or "cursor-agent"), each flag and value an element of its own;
// empty when the model, an effort or a context is not one the tool takes.
std::vector<std::string> model_flags(std::string_view cli, const support::Json& options);

// The launch options in force for a job: its `launch` value when present and
// not null (as a whole, whatever its type), else the directive's options.
std::optional<support::Json> choose_launch_options(const support::Json& job, const JobDirective& directive);

// The whole step: reads the job's `body` and `launch`, appends the flags to
// `plan.argv` (after the tool's fixed arguments) and returns the job text
// that the run uses from then on.
std::string apply_launch_options(const support::Json& job, LaunchPlan& plan);

}  // namespace quarn_desktop::agent
