/*
 * Checks how a job's launch options become command-line flags for an agent tool.
 * parse_job_directive reads a leading [[agent model key=value ...]] directive off the job body.
 * model_flags turns an options object into one tool's flags, or none when the tool cannot take
 * every value. apply_launch_options ties the two together: it takes the job's launch field over
 * the directive, returns the text left after the directive, and appends the flags to the plan's
 * argv after its fixed arguments.
 */
#include "src/agent/launch_options.hpp"

#include <gtest/gtest.h>

namespace quarn_desktop::agent {
namespace {

using support::Json;
using Args = std::vector<std::string>;

TEST(LaunchDirective, WhatCountsAsADirective) {
  struct Case {
    std::string text;
    bool directive;
    std::string rest;  // the job text afterwards
  };
  const std::string model80(80, 'm'), model81(81, 'm');
  // A directive is read only at the very first byte and closes at the first ]]. Only a single \n
  // straight after it is removed, never \r\n or a space. Agent words taken here are claude, codex,
  // kimi and cursor, while claude-code, cursor-agent and Claude are not. The second token must be
  // a model: an underscore, a non-ASCII letter or an 81st character turns the line back into plain
  // text, left untouched.
  const Case cases[] = {
      {"[[claude opus]]\ndo it", true, "do it"},
      {" [[claude opus]]\ndo it", false, " [[claude opus]]\ndo it"},
      {"\n[[claude opus]]\ndo it", false, "\n[[claude opus]]\ndo it"},
      {"[[claude opus]]\n\ndo it", true, "\ndo it"},
      {"[[claude opus]]\r\ndo it", true, "\r\ndo it"},
      {"[[claude opus]] do it", true, " do it"},
      {"[[claude opus]]", true, ""},
      {"[[claude opus]]]]x", true, "]]x"},
      {"[[claude opus", false, "[[claude opus"},
      {"[[]]", false, "[[]]"},
      {"[[ \t\n]]", false, "[[ \t\n]]"},
      {"[[", false, "[["},
      {"[", false, "["},
      {"", false, ""},
      {"[[claude effort=high]]", false, "[[claude effort=high]]"},
      {"[[claude]]", false, "[[claude]]"},
      {"[[claude-code opus]]", false, "[[claude-code opus]]"},
      {"[[cursor-agent composer-2.5]]", false, "[[cursor-agent composer-2.5]]"},
      {"[[Claude opus]]", false, "[[Claude opus]]"},
      {"[[cursor composer-2.5]]x", true, "x"},
      {"[[kimi kimi-code/k3]]x", true, "x"},
      {"[[codex gpt_5]]x", false, "[[codex gpt_5]]x"},
      {"[[codex gpt-5\xC3\xA9]]x", false, "[[codex gpt-5\xC3\xA9]]x"},
      {"[[codex " + model80 + "]]x", true, "x"},
      {"[[codex " + model81 + "]]x", false, "[[codex " + model81 + "]]x"},
      // Unicode white space separates tokens: U+00A0, U+3000, U+2028.
      {"[[claude\xC2\xA0opus\xE3\x80\x80" "effort=low\xE2\x80\xA8]]x", true, "x"},
      // U+200B is not white space: "opus\u200B" is not a model token.
      {"[[claude opus\xE2\x80\x8B]]x", false, "[[claude opus\xE2\x80\x8B]]x"},
  };
  // options is set only when a directive was found; text is what follows it, or the whole input
  // unchanged when there is none.
  for (const auto& c : cases) {
    auto d = parse_job_directive(c.text);
    EXPECT_EQ(d.options.has_value(), c.directive) << c.text;
    EXPECT_EQ(d.text, c.rest) << c.text;
  }
}

TEST(LaunchDirective, KeyValueTokens) {
  struct Case {
    const char* text;
    const char* options;  // the directive's object as compact JSON
  };
  // A later valid effort replaces an earlier one, but an invalid one is skipped. thinking takes
  // only true or false. context=1m is not taken, so 500k stays. fast is always present and false
  // unless fast=true.
  const Case cases[] = {
      {"[[claude opus]]", R"({"model":"opus","fast":false})"},
      {"[[claude opus effort=low effort=max]]", R"({"model":"opus","fast":false,"effort":"max"})"},
      {"[[claude opus effort=high effort=bogus]]", R"({"model":"opus","fast":false,"effort":"high"})"},
      {"[[claude opus effort=ultra]]", R"({"model":"opus","fast":false,"effort":"ultra"})"},
      {"[[kimi kimi-code/k3 thinking=false]]", R"({"model":"kimi-code/k3","fast":false,"thinking":false})"},
      {"[[kimi kimi-code/k3 thinking=no]]", R"({"model":"kimi-code/k3","fast":false})"},
      {"[[cursor grok-4.7 fast=true context=500k context=1m]]",
       R"({"model":"grok-4.7","fast":true,"context":"500k"})"},
      // Not taken: a model key, unknown keys, no "=", case differences,
      // and a value split only at the first "=".
      {"[[claude opus model=sonnet color=red loud EFFORT=high effort=High effort==high]]",
       R"({"model":"opus","fast":false})"},
  };
  for (const auto& c : cases) {
    auto d = parse_job_directive(c.text);
    ASSERT_TRUE(d.options) << c.text;
    EXPECT_EQ(d.options->dump(), c.options) << c.text;
  }
}

TEST(LaunchDirective, ModelFlagsByTool) {
  struct Case {
    const char* cli;
    const char* options;
    Args flags;
  };
  const std::string codex_effort = "model_reasoning_effort=\"ultra\"";
  // A tool gets flags only when it knows the model and takes every value it reads. Effort ultra
  // for claude, min for codex, any effort or context for composer-2.5, or context 1m for grok-4.7
  // empties the whole list rather than dropping one flag. An empty or non-string effort is
  // ignored, and so are keys a tool does not read. Options that are not an object, or have no
  // model, give nothing.
  const Case cases[] = {
      {"claude", R"({"model":"opus"})", {"--model", "opus"}},
      {"claude", R"({"model":"sonnet","effort":"high"})", {"--model", "sonnet", "--effort", "high"}},
      {"claude", R"({"model":"fable","effort":"xhigh"})", {"--model", "fable", "--effort", "xhigh"}},
      {"claude", R"({"model":"opus","effort":"ultra"})", {}},
      {"claude", R"({"model":"opus","effort":""})", {"--model", "opus"}},
      {"claude", R"({"model":"opus","effort":5})", {"--model", "opus"}},
      {"claude", R"({"model":"Opus"})", {}},
      {"claude", R"({"model":"gpt-5.6-sol"})", {}},
      {"claude", R"({"model":"opus","context":"bogus","fast":true,"thinking":false})", {"--model", "opus"}},
      {"claude", R"({"effort":"high"})", {}},
      {"claude", R"({"model":null})", {}},
      {"claude", R"(["opus"])", {}},
      {"claude", R"("opus")", {}},
      {"codex", R"({"model":"gpt-5.6-sol"})", {"--model", "gpt-5.6-sol"}},
      {"codex", R"({"model":"gpt-5.6-terra","effort":"ultra"})", {"--model", "gpt-5.6-terra", "--config", codex_effort}},
      {"codex", R"({"model":"gpt-5.6-luna","effort":"min"})", {}},
      {"codex", R"({"model":"opus"})", {}},
      {"kimi", R"({"model":"kimi-code/k3"})", {"--model", "kimi-code/k3", "--thinking"}},
      {"kimi", R"({"model":"kimi-code/k3","thinking":false})", {"--model", "kimi-code/k3", "--no-thinking"}},
      {"kimi", R"({"model":"kimi-code/k3-256k","thinking":true})", {"--model", "kimi-code/k3-256k", "--thinking"}},
      {"kimi", R"({"model":"kimi-code/kimi-for-coding","thinking":"false"})",
       {"--model", "kimi-code/kimi-for-coding", "--thinking"}},
      {"kimi", R"({"model":"kimi-code/kimi-for-coding-highspeed","thinking":null,"effort":"bogus"})",
       {"--model", "kimi-code/kimi-for-coding-highspeed", "--thinking"}},
      {"kimi", R"({"model":"k3"})", {}},
      {"cursor-agent", R"({"model":"composer-2.5"})", {"--model", "composer-2.5[fast=false]"}},
      {"cursor-agent", R"({"model":"composer-2.5","fast":true})", {"--model", "composer-2.5[fast=true]"}},
      {"cursor-agent", R"({"model":"composer-2.5","fast":"true"})", {"--model", "composer-2.5[fast=false]"}},
      {"cursor-agent", R"({"model":"composer-2.5","effort":"low"})", {}},
      {"cursor-agent", R"({"model":"composer-2.5","context":"256k"})", {}},
      {"cursor-agent", R"({"model":"grok-4.7","effort":"high","context":"500k","fast":true})",
       {"--model", "grok-4.7[effort=high,context=500k,fast=true]"}},
      {"cursor-agent", R"({"model":"grok-4.7","context":"256k"})", {"--model", "grok-4.7[context=256k,fast=false]"}},
      {"cursor-agent", R"({"model":"grok-4.7","effort":"max"})", {}},
      {"cursor-agent", R"({"model":"grok-4.7","context":"1m"})", {}},
      {"cursor-agent", R"({"model":"grok-4.7","context":""})", {"--model", "grok-4.7[fast=false]"}},
      {"cursor", R"({"model":"composer-2.5"})", {}},
  };
  // kimi adds --thinking unless thinking is JSON false, so the string false still thinks.
  // cursor-agent puts its options in brackets after the model in effort, context, fast order,
  // writing fast every time and true only for JSON true. The name cursor gets no flags.
  for (const auto& c : cases) {
    EXPECT_EQ(model_flags(c.cli, Json::parse(c.options)), c.flags) << c.cli << " " << c.options;
  }
}

// The whole step on plans with the tools' default arguments: where the
// options come from, what the text becomes, and that flags go last.
TEST(LaunchDirective, StepAppendsAfterTheFixedArguments) {
  struct Case {
    const char* cli;
    Args fixed;
    const char* job;
    const char* text;
    Args argv;  // after the fixed arguments
  };
  // Default argument lists each plan starts from; the expected argv is one of these followed by
  // the case's flags.
  const Args claude = {"claude", "-p", "--permission-mode", "acceptEdits"};
  const Args codex = {"codex", "exec", "--sandbox", "workspace-write"};
  const Args kimi = {"kimi", "--print"};
  const Args cursor = {"cursor-agent", "-p"};
  // A launch object replaces the directive's options as a whole, so one without a model gives no
  // flags. A null launch falls back to the directive. A non-object launch gives no flags, while
  // the directive is still cut from the text.
  const Case cases[] = {
      {"claude", claude, R"({"body":"[[claude opus effort=high]]\nFix it"})", "Fix it", {"--model", "opus", "--effort", "high"}},
      {"codex", codex, R"({"body":"[[codex gpt-5.6-sol]]\nFix it"})", "Fix it", {"--model", "gpt-5.6-sol"}},
      {"kimi", kimi, R"({"body":"[[kimi kimi-code/k3 thinking=false]]\nFix it"})", "Fix it",
       {"--model", "kimi-code/k3", "--no-thinking"}},
      {"cursor-agent", cursor, R"({"body":"[[cursor grok-4.7 effort=low]]\nFix it"})", "Fix it",
       {"--model", "grok-4.7[effort=low,fast=false]"}},
      // The agent word names nothing: the plan's tool decides, and the
      // directive still leaves the text.
      {"claude", claude, R"({"body":"[[codex gpt-5.6-sol]]\nFix it"})", "Fix it", {}},
      // `launch` wins as a whole, even without a model.
      {"claude", claude, R"({"body":"[[claude opus]]\nFix it","launch":{"effort":"high"}})", "Fix it", {}},
      {"claude", claude, R"({"body":"Fix it","launch":{"model":"sonnet"}})", "Fix it", {"--model", "sonnet"}},
      {"claude", claude, R"({"body":"[[claude opus]]\nFix it","launch":null})", "Fix it", {"--model", "opus"}},
      {"claude", claude, R"({"body":"[[claude opus]]\nFix it","launch":"opus"})", "Fix it", {}},
      {"kimi", kimi, R"({"body":"x","launch":{"model":"kimi-code/k3","thinking":"false"}})", "x",
       {"--model", "kimi-code/k3", "--thinking"}},
      // No body, or one that is not a string: the empty text.
      {"claude", claude, R"({"launch":{"model":"opus"}})", "", {"--model", "opus"}},
      {"claude", claude, R"({"body":["[[claude opus]]"]})", "", {}},
      {"claude", claude, R"({"body":" [[claude opus]]\nFix it"})", " [[claude opus]]\nFix it", {}},
  };
  for (const auto& c : cases) {
    // The plan is built per case because apply_launch_options appends to its argv in place; it
    // returns the job text left after any directive.
    LaunchPlan plan{c.cli, "/bin/" + std::string(c.cli), c.fixed};
    std::string text = apply_launch_options(Json::parse(c.job), plan);
    EXPECT_EQ(text, c.text) << c.job;
    Args want = c.fixed;
    want.insert(want.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(plan.argv, want) << c.job;
  }

  // A user's runner array that already names a model still gets the flags last.
  LaunchPlan plan{"claude", "/bin/claude", {"claude", "--model", "haiku", "-p"}};
  // Nothing is removed from argv: both --model pairs stay, with the directive's pair last.
  apply_launch_options(Json::parse(R"({"body":"[[claude opus]]"})"), plan);
  EXPECT_EQ(plan.argv, (Args{"claude", "--model", "haiku", "-p", "--model", "opus"}));
}

}  // namespace
}  // namespace quarn_desktop::agent
