/*
 * Checks how the inbox readers handle whatever JSON the service sends. Anything that is not an
 * object reads as an empty inbox, and members of the wrong type read as absent rather than
 * failing. The claimed list keeps every entry, while the queued list drops entries that are not
 * objects, and each job member has its own fallback.
 */
#include "src/agent/inbox.hpp"

#include <gtest/gtest.h>

namespace quarn_desktop::agent {
namespace {

using support::Json;

TEST(Inbox, NonObjectAnswersAreEmptyInboxes) {
  // Each text parses to valid JSON of a non-object kind, so all three readers must fall back
  // together.
  for (const char* text : {"[]", "\"x\"", "null", "5", "true"}) {
    Json inbox = Json::parse(text);
    EXPECT_FALSE(inbox_label(inbox));
    EXPECT_TRUE(inbox_claimed(inbox).empty());
    EXPECT_TRUE(inbox_queued(inbox).empty());
  }
}

TEST(Inbox, LabelAndClaimed) {
  // Only a nonempty string at you.label counts; a string for you, an empty label or a number all
  // give no label.
  EXPECT_FALSE(inbox_label(Json::parse(R"({"you":"pc-1"})")));
  EXPECT_FALSE(inbox_label(Json::parse(R"({"you":{"label":""}})")));
  EXPECT_FALSE(inbox_label(Json::parse(R"({"you":{"label":7}})")));
  EXPECT_EQ(inbox_label(Json::parse(R"({"you":{"label":"pc-1"}})")), "pc-1");

  Json inbox = Json::parse(R"({"you":{"label":"pc-1"},"claimed":[
      {"id":"a","claimed_by_label":"pc-1"}, {"id":"b","claimed_by_label":"pc-2"}, "c",
      {"id":"d"}, {"id":5,"claimed_by_label":"pc-1"}]})");
  auto claimed = inbox_claimed(inbox);
  // Five entries in, five out: the bare string "c" stays in the list, and claimed_by simply
  // answers false for it.
  ASSERT_EQ(claimed.size(), 5u);
  auto label = inbox_label(inbox);
  std::vector<bool> mine;
  for (const Json* c : claimed) mine.push_back(claimed_by(*c, label));
  // An entry counts as ours only when claimed_by_label is present and equal, so "b" with another
  // label and "d" with none do not.
  EXPECT_EQ(mine, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_FALSE(job_id(*claimed[4]));  // no completion can name it
  // With no label of our own, no entry is ours, even one whose label would match.
  EXPECT_FALSE(claimed_by(*claimed[0], std::nullopt));
  // claimed must be an array; a lone object is not read as a one-entry list.
  EXPECT_TRUE(inbox_claimed(Json::parse(R"({"claimed":{"id":"a"}})")).empty());
}

TEST(Inbox, QueuedJobsAndTheirMembers) {
  Json inbox = Json::parse(R"({"queued":[5, {"body":"no id"}, {"id":42}, {"id":"j-1","target_kind":null,
      "body":"Fix it\r\nnow","launch":{"model":"x"},"workspace_hint":"web",
      "attachments":[{"url":"https://f.example/a","name":"a.txt"}, 3]},
      {"id":"j-2","target_kind":"","launch":null,"workspace_hint":7,"attachments":{}},
      {"id":"j-3","target_kind":"codex","launch":"fast","body":5}]})");
  auto queued = inbox_queued(inbox);
  ASSERT_EQ(queued.size(), 5u);  // the number is skipped
  EXPECT_FALSE(job_id(*queued[0]));
  EXPECT_FALSE(job_id(*queued[1]));  // the number 42 is not an id

  const Json& j1 = *queued[2];
  EXPECT_EQ(job_id(j1), "j-1");
  EXPECT_TRUE(job_for_any_runner(j1));
  EXPECT_EQ(job_body(j1), "Fix it\r\nnow");
  EXPECT_EQ(job_launch_form(j1), LaunchForm::kObject);
  ASSERT_NE(job_launch(j1), nullptr);
  EXPECT_EQ(job_workspace_hint(j1), "web");
  auto attachments = job_attachments(j1);
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachment_name(*attachments[0]), "a.txt");
  EXPECT_EQ(attachment_url(*attachments[1]).error(), "Attachment URL is missing.");

  const Json& j2 = *queued[3];
  EXPECT_TRUE(job_for_any_runner(j2));
  // A null launch reads as kNone, while a string reads as kOther and, below, gives a null
  // job_launch.
  EXPECT_EQ(job_launch_form(j2), LaunchForm::kNone);
  EXPECT_FALSE(job_workspace_hint(j2));
  EXPECT_TRUE(job_attachments(j2).empty());

  const Json& j3 = *queued[4];
  EXPECT_FALSE(job_for_any_runner(j3));
  EXPECT_EQ(job_target_kind(j3), "codex");
  EXPECT_EQ(job_launch_form(j3), LaunchForm::kOther);
  EXPECT_EQ(job_launch(j3), nullptr);
  EXPECT_EQ(job_body(j3), "");
}

}  // namespace
}  // namespace quarn_desktop::agent
