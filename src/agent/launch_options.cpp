/*
 * Turns a job's launch choices into extra command-line flags for the agent tool. The choices come
 * from the job's "launch" member when it is present and not null, and otherwise from a directive
 * at the start of the body, such as "[[claude opus effort=high]]". Once the directive parses, it
 * is removed from the text given to the agent. model_flags checks the model and options against
 * fixed lists for each tool. An unlisted model, or an effort or context that the model does not
 * take, yields no flags at all rather than some of them.
 */
#include "src/agent/launch_options.hpp"

#include <algorithm>
#include <initializer_list>

#include "src/agent/inbox.hpp"
#include "src/agent/unicode_text.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;

bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool model_token_ok(std::string_view token) {
  // A model token is 1 to 80 characters of ASCII letters, digits, "-", "." and "/"; "kimi-code/k3"
  // passes.
  if (token.empty() || token.size() > 80) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/';
  });
}

std::vector<std::string_view> white_space_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (;;) {
    std::string_view word = first_word(text);
    if (word.empty()) return tokens;
    tokens.push_back(word);
    // The word is a view into text, so its offset tells where to resume after it.
    text.remove_prefix(static_cast<std::size_t>(word.data() - text.data()) + word.size());
  }
}

// A directive's key=value token, when it is one the directive takes.
void take_pair(std::string_view token, Json& options) {
  auto eq = token.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = token.substr(0, eq);
  std::string_view value = token.substr(eq + 1);
  // Only the literal values "true" and "false" are taken, so "fast=yes" leaves fast at its
  // default. Unknown keys and tokens without "=" are ignored.
  if (key == "fast" || key == "thinking") {
    if (value == "true" || value == "false") options[std::string(key)] = value == "true";
  } else if (key == "effort") {
    if (one_of(value, {"low", "medium", "high", "xhigh", "ultra", "max"})) options["effort"] = value;
  } else if (key == "context") {
    if (one_of(value, {"256k", "500k"})) options["context"] = value;
  }
}

// An option that counts as given only as a non-empty text.
std::optional<std::string> text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

bool bool_member(const Json& options, const char* key, bool& out) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::vector<std::string> cursor_flags(const std::string& model, const std::optional<std::string>& effort,
                                      const std::optional<std::string>& context, bool fast) {
  // composer-2.5 takes neither effort nor context, grok-4.7 takes only the listed values, and any
  // other model gives no flags. Example: grok-4.7 with effort high gives
  // "grok-4.7[effort=high,fast=false]".
  if (model == "composer-2.5") {
    if (effort || context) return {};
  } else if (model == "grok-4.7") {
    if (effort && !one_of(*effort, {"low", "medium", "high", "xhigh"})) return {};
    if (context && !one_of(*context, {"256k", "500k"})) return {};
  } else {
    return {};
  }
  std::string model_spec = model + "[";
  if (effort) model_spec += "effort=" + *effort + ",";
  if (context) model_spec += "context=" + *context + ",";
  model_spec += fast ? "fast=true]" : "fast=false]";
  return {"--model", model_spec};
}

}  // namespace

JobDirective parse_job_directive(std::string_view text) {
  JobDirective none{std::nullopt, std::string(text)};
  // The directive must begin at the very first byte of the body.
  if (!text.starts_with("[[")) return none;
  auto close = text.find("]]", 2);
  if (close == std::string_view::npos) return none;
  auto tokens = white_space_tokens(text.substr(2, close - 2));
  // The tool named in the directive is only checked, never stored, so the flags follow the tool
  // that was actually resolved.
  if (tokens.size() < 2 || !one_of(tokens[0], {"claude", "codex", "kimi", "cursor"})) return none;
  if (!model_token_ok(tokens[1])) return none;

  Json options = Json::object();
  options["model"] = tokens[1];
  // fast is always present in a parsed directive and is false unless "fast=true" is given.
  options["fast"] = false;
  for (std::size_t i = 2; i < tokens.size(); ++i) take_pair(tokens[i], options);

  std::string_view rest = text.substr(close + 2);
  // One line feed after "]]" is dropped: "[[codex gpt-5.6-sol]]\nFix it" leaves "Fix it".
  if (rest.starts_with('\n')) rest.remove_prefix(1);
  return {std::move(options), std::string(rest)};
}

std::vector<std::string> model_flags(std::string_view cli, const Json& options) {
  // A "launch" member may be any non-null JSON value; anything that is not an object gives no
  // flags.
  if (!options.is_object()) return {};
  auto model_it = options.find("model");
  if (model_it == options.end() || !model_it->is_string()) return {};
  const std::string model = model_it->get<std::string>();
  const auto effort = text_option(options, "effort");

  if (cli == "claude") {
    if (!one_of(model, {"opus", "fable", "sonnet"})) return {};
    // Example: opus with effort high gives "--model opus --effort high"; without an effort only
    // the model flag is given.
    if (!effort) return {"--model", model};
    if (!one_of(*effort, {"low", "medium", "high", "xhigh", "max"})) return {};
    return {"--model", model, "--effort", *effort};
  }
  if (cli == "codex") {
    if (!one_of(model, {"gpt-5.6-sol", "gpt-5.6-luna", "gpt-5.6-terra"})) return {};
    if (!effort) return {"--model", model};
    if (!one_of(*effort, {"low", "medium", "high", "xhigh", "max", "ultra"})) return {};
    // The effort goes through a config value: effort "high" gives model_reasoning_effort="high".
    return {"--model", model, "--config", "model_reasoning_effort=\"" + *effort + "\""};
  }
  if (cli == "kimi") {
    if (!one_of(model, {"kimi-code/k3", "kimi-code/k3-256k", "kimi-code/kimi-for-coding",
                        "kimi-code/kimi-for-coding-highspeed"})) {
      return {};
    }
    // Thinking is on unless the options hold an explicit boolean false; any effort is ignored for
    // this tool.
    bool thinking = true;
    bool given = bool_member(options, "thinking", thinking);
    return {"--model", model, given && !thinking ? "--no-thinking" : "--thinking"};
  }
  if (cli == "cursor-agent") {
    bool fast = false;
    bool_member(options, "fast", fast);
    return cursor_flags(model, effort, text_option(options, "context"), fast);
  }
  return {};
}

std::optional<Json> choose_launch_options(const Json& job, const JobDirective& directive) {
  if (job.is_object()) {
    auto it = job.find("launch");
    // A present launch member wins even when it is not an object, in which case no flags result,
    // although the directive is still stripped from the text.
    if (it != job.end() && !it->is_null()) return *it;
  }
  return directive.options;
}

std::string apply_launch_options(const Json& job, LaunchPlan& plan) {
  // A job without a body parses as the empty text, which holds no directive.
  JobDirective directive = parse_job_directive(job_body(job));
  if (auto options = choose_launch_options(job, directive)) {
    for (auto& flag : model_flags(plan.cli, *options)) plan.argv.push_back(std::move(flag));
  }
  return std::move(directive.text);
}

}  // namespace quarn_desktop::agent
