/*
 * Tests Responder, which hands one answer to its sink. The first resolve or reject is delivered
 * and later ones are dropped, and destroying or assigning over an unanswered responder delivers a
 * fixed error. A move passes the duty to answer to the new owner, and racing threads still produce
 * exactly one delivery. Answers records every delivery under a mutex, since deliveries may come
 * from other threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/invoke.hpp"

namespace quarn_desktop::host {
namespace {

struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> got;
  Responder::Sink sink() {
    // The sink can run on another thread, so each delivery is appended under the lock.
    return [this](bool ok, std::string json) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, std::move(json));
    };
  }
};

TEST(Responder, TheFirstAnswerWinsAndLaterOnesAreIgnored) {
  Answers answers;
  {
    Responder responder(answers.sink());
    responder.resolve(Json{{"a", 1}});
    responder.reject("too late");
    responder.resolve(nullptr);
    EXPECT_TRUE(responder.answered());
  }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_TRUE(answers.got[0].first);
  EXPECT_EQ(answers.got[0].second, R"({"a":1})");
}

TEST(Responder, ADroppedCallIsAnsweredWithAnErrorOnce) {
  Answers answers;
  { Responder responder(answers.sink()); }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_FALSE(answers.got[0].first);
  // Rejections reach the sink as JSON strings, so the text arrives quoted.
  EXPECT_EQ(answers.got[0].second, "\"the command was dropped without an answer\"");
}

TEST(Responder, AssigningOverAPendingCallAnswersThatCallFirst) {
  Answers first, second;
  {
    Responder responder(first.sink());
    responder = Responder(second.sink());
    ASSERT_EQ(first.got.size(), 1u);  // not left waiting
    EXPECT_FALSE(first.got[0].first);
    responder.resolve(1);
    Responder answered(first.sink());
    answered.resolve(2);
    // first already holds the error from the replaced responder and the 2; assigning over an
    // answered responder must not add a third.
    answered = std::move(responder);  // an answered call is not answered again
    EXPECT_EQ(first.got.size(), 2u);
  }
  EXPECT_EQ(second.got, (std::vector<std::pair<bool, std::string>>{{true, "1"}}));
}

TEST(Responder, MovedResponderAnswersOnceFromAnotherThread) {
  Answers answers;
  {
    Responder first(answers.sink());
    Responder moved(std::move(first));
    std::thread([r = std::move(moved)]() mutable { r.reject("from a task"); }).join();
  }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], (std::pair<bool, std::string>{false, "\"from a task\""}));
}

TEST(Responder, RacingAnswersFromManyThreadsDeliverExactlyOne) {
  for (int round = 0; round < 50; ++round) {
    Answers answers;
    {
      auto responder = std::make_shared<Responder>(answers.sink());
      std::vector<std::thread> threads;
      // Eight threads share one responder through the shared_ptr, and whichever resolve wins, the
      // sink must see one answer. Fifty rounds give the race more chances to show.
      for (int i = 0; i < 8; ++i) threads.emplace_back([responder, i] { responder->resolve(i); });
      for (auto& t : threads) t.join();
    }
    ASSERT_EQ(answers.got.size(), 1u);
  }
}

}  // namespace
}  // namespace quarn_desktop::host
