// The dispatcher frame, driven through routes made for the test that take the
// same kinds of parameters as the real commands.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>

#include "host/testing/fake_app.hpp"
#include "src/lib/dispatcher.hpp"
#include "tests/hang_guard.hpp"

namespace quarn_desktop::lib {
namespace {

using host::testing::FakeApp;
using support::Json;
using namespace std::chrono_literals;
using quarn_desktop::testing::kHang;

// Managed state handed to the app with `manage`: configure_route increments it and status_route
// returns it. Every test builds a new FakeApp with a new Counter, so status answers "0" throughout
// the table.
struct Counter {
  int value = 0;
};

// Like vault_read: two required strings, in this order.
CommandResult read_route(CommandArgs& args) {
  // Parameters are read in order, and each failure returns at once, so only the first bad
  // parameter is reported. For example, the body "{}" fails on `root` and never reaches `path`.
  auto root = args.string("root");
  if (!root) return std::unexpected(root.error());
  auto path = args.string("path");
  if (!path) return std::unexpected(path.error());
  // This check runs only after both arguments have parsed, and its text is returned unchanged. The
  // table therefore expects it without the "invalid args" prefix that argument errors carry.
  if (*path == "../escape") return std::unexpected("Refusing a path outside the folder: ../escape");
  return Json::array({*root, *path});
}

// Like vault_list: a string, then an optional list.
CommandResult list_route(CommandArgs& args) {
  auto root = args.string("root");
  if (!root) return std::unexpected(root.error());
  // The outer expected fails on a wrong type such as a string or a non-string element. The inner
  // optional is empty both when the key is absent and when it is null.
  auto excluded = args.optional_string_list("excluded");
  if (!excluded) return std::unexpected(excluded.error());
  // `excluded` starts as null and is replaced only when a list arrived. As a result, an absent
  // key, a null and "[]" all answer with a well-formed object.
  Json out = {{"root", *root}, {"excluded", nullptr}};
  if (*excluded) out["excluded"] = **excluded;
  return out;
}

// Like close_decide: calling window, a choice, a boolean.
CommandResult decide_route(CommandArgs& args) {
  // The position in this array is the index that read_choice returns, and names[*action] maps it
  // back. Matching is exact, so "Tray" fails and lists all three names.
  static constexpr std::array<std::string_view, 3> names{"tray", "quit", "stay"};
  // The table's calls come from the window added as "main", so the answer starts with "main".
  auto window = args.window();
  // record<T> hands the raw value under the key to the lambda. Any error from the lambda comes
  // back prefixed with the key and the command, as in "invalid args `action` for command `decide`:
  // ...".
  auto action = args.record<std::size_t>(
      "action", [](const Json& v) { return support::read_choice(v, "CloseAction", names); });
  if (!action) return std::unexpected(action.error());
  auto remember = args.boolean("remember");
  if (!remember) return std::unexpected(remember.error());
  return Json::array({window->label(), names[*action], *remember});
}

// Like activity_configure: managed state first, then a boolean and a list.
CommandResult configure_route(CommandArgs& args) {
  // State is read before any page argument. With no Counter managed, the error names `state` even
  // when `enabled` is also wrong. A "state" key in the body is never consulted.
  auto state = args.state<Counter>();
  if (!state) return std::unexpected(state.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto excluded = args.string_list("excluded");
  if (!excluded) return std::unexpected(excluded.error());
  // The counter changes only after every argument has succeeded, so a failed call leaves it as it
  // was.
  ++(*state)->value;
  return Json{{"enabled", *enabled}, {"excluded", *excluded}};
}

// Like agent_status: managed state only.
CommandResult status_route(CommandArgs& args) {
  auto state = args.state<Counter>();
  if (!state) return std::unexpected(state.error());
  // A route that reads only managed state succeeds even on a raw byte body, because it never looks
  // at the body.
  return (*state)->value;
}

// Like agent_configure: a record read from an object or an array.
CommandResult payload_route(CommandArgs& args) {
  static constexpr std::array<std::string_view, 2> fields{"url", "enabled"};
  // RecordReader::open takes either an object, where fields are found by name and extra keys are
  // ignored, or an array in field order. The array's length must equal the field count: a
  // one-element array fails with "invalid length 1 ... with 2 elements".
  auto url = args.record<Json>("payload", [](const Json& v) -> std::expected<Json, std::string> {
    auto reader = support::RecordReader::open(v, "Payload", fields);
    if (!reader) return std::unexpected(reader.error());
    const Json* url = reader->field(0);
    // A missing or null url is a success whose answer is JSON null, not an error.
    if (url == nullptr || url->is_null()) return nullptr;
    auto text = support::read_string(*url);
    if (!text) return std::unexpected(text.error());
    return *text;
  });
  if (!url) return std::unexpected(url.error());
  return *url;
}

// Like close_ui_ready: no parameters at all.
CommandResult none_route(CommandArgs&) { return nullptr; }

// The dispatcher catches the exception and answers once with "command throws failed: boom".
CommandResult throwing_route(CommandArgs&) { throw std::runtime_error("boom"); }

// Like vault_pick_folder: waits on the host's picker on its own thread.
CommandResult pick_route(CommandArgs& args) {
  // Only the callback holds the promise: a picker dropped unanswered breaks it.
  std::future<std::optional<std::string>> answer;
  {
    // The inner block ends before the wait, so `done` survives only inside the callback. If the
    // host destroys the callback without calling it, the promise breaks and get() throws.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    answer = done->get_future();
    args.app().pick_folder([done](std::optional<std::string> folder) { done->set_value(std::move(folder)); });
  }
  try {
    // This blocks until the picker answers. Because the route is marked async in kRoutes, the
    // block does not stop other calls from being answered meanwhile.
    auto folder = answer.get();
    // An empty optional, meaning the picker was cancelled, is a success with JSON null. A chosen
    // folder becomes a JSON string.
    return folder ? Json(*folder) : Json(nullptr);
  } catch (const std::future_error&) {
    // Through the responder this text arrives JSON-encoded, so the test sees "\"receiving on a
    // closed channel\"".
    return std::unexpected("receiving on a closed channel");
  }
}

// Maps each command name to its function. Names are matched exactly. The third field set to true
// marks `pick` as a route that runs on its own thread.
constexpr Route kRoutes[] = {
    {"read", read_route},           {"list", list_route},       {"decide", decide_route},
    {"configure", configure_route}, {"status", status_route},   {"payload", payload_route},
    {"none", none_route},           {"throws", throwing_route}, {"pick", pick_route, true},
};

// Returns whether a route took the call. When it returns false, the host answers "Command <name>
// not found".
bool test_handler(host::App& app, host::Invoke& call) { return invoke_routes(kRoutes, app, call); }

// `body` is either text or RawBytes. `ok` decides whether `answer` is compared with the success
// JSON or with the error text.
struct Case {
  std::string command;
  host::InvokeBody body;
  bool ok;
  std::string answer;  // success JSON, or the error text
};

// gtest uses this to print a failing parameter. Control bytes and bytes from 0x7F upward print as
// \xNN, so a NUL prints as "\x00" and the first BOM byte 0xEF as "\xef".
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.command << " ";
  const auto* text = std::get_if<std::string>(&c.body);
  if (text == nullptr) {
    *os << "<bytes>";
    return;
  }
  for (unsigned char ch : *text) {
    if (ch < 0x20 || ch >= 0x7F) {
      static const char hex[] = "0123456789abcdef";
      *os << "\\x" << hex[ch >> 4] << hex[ch & 15];
    } else {
      *os << ch;
    }
  }
}

class ArgumentTable : public ::testing::TestWithParam<Case> {};

// Each case gets its own app, with a "main" window and a new Counter.
TEST_P(ArgumentTable, AnswersAsExpected) {
  const Case& c = GetParam();
  FakeApp app;
  app.add_window("main");
  app.manage(std::make_shared<Counter>());
  auto answer = app.invoke(test_handler, c.command, c.body);
  // Every command in the table names a route, so the call must be taken even when it fails.
  ASSERT_TRUE(answer.taken);
  EXPECT_EQ(answer.ok, c.ok) << answer.json;
  EXPECT_EQ(c.ok ? answer.json : answer.error(), c.answer);
}

// Builds the exact missing-key text. For example, missing("read", "root") gives "invalid args
// `root` for command `read`: command read missing required key root".
std::string missing(const std::string& cmd, const std::string& key) {
  return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd + " missing required key " + key;
}

// The two bytes form "{}", but because they are sent as bytes, every page argument fails with the
// bytes-payload error. Routes that read no argument, or only managed state, still succeed.
const host::RawBytes kBytes{{'{', '}'}};

// Duplicate keys fail only inside a value that is read, or as a repeated top-level key. Duplicates
// nested under keys no route reads are ignored. Text that is not a single JSON value behaves like
// a body with no keys.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ArgumentTable,
    ::testing::Values(
        // The first parameter that fails is the one reported.
        Case{"read", std::string("{}"), false, missing("read", "root")},
        Case{"read", std::string(R"({"root":"/n"})"), false, missing("read", "path")},
        Case{"read", std::string(R"({"path":"a.md"})"), false, missing("read", "root")},
        Case{"read", std::string(R"({"root":5,"path":7})"), false,
             "invalid args `root` for command `read`: invalid type: integer `5`, expected a string"},
        Case{"read", std::string(R"({"root":"/n","path":null})"), false,
             "invalid args `path` for command `read`: invalid type: null, expected a string"},
        Case{"read", std::string(R"({"root":"/n","path":"a.md","extra":[1]})"), true, R"(["/n","a.md"])"},
        // Keys are exact: no case folding.
        Case{"read", std::string(R"({"Root":"/n","path":"a.md"})"), false, missing("read", "root")},
        // A body's own failure is its text.
        Case{"read", std::string(R"({"root":"/n","path":"../escape"})"), false,
             "Refusing a path outside the folder: ../escape"},
        // Answers are compact JSON with escapes.
        Case{"read", std::string(R"({"root":"a \"b\"\n","path":"é"})"), true, "[\"a \\\"b\\\"\\n\",\"é\"]"},
        // Optional list: absent and null are none; a string is the wrong type.
        Case{"list", std::string(R"({"root":"/n"})"), true, R"({"root":"/n","excluded":null})"},
        Case{"list", std::string(R"({"root":"/n","excluded":null})"), true, R"({"root":"/n","excluded":null})"},
        Case{"list", std::string(R"({"root":"/n","excluded":[]})"), true, R"({"root":"/n","excluded":[]})"},
        Case{"list", std::string(R"({"root":"/n","excluded":"a.md"})"), false,
             "invalid args `excluded` for command `list`: invalid type: string \"a.md\", expected a sequence"},
        Case{"list", std::string(R"({"root":"/n","excluded":["a",1]})"), false,
             "invalid args `excluded` for command `list`: invalid type: integer `1`, expected a string"},
        // A body that is not an object has no keys.
        Case{"list", std::string(R"(["/n"])"), false, missing("list", "root")},
        Case{"list", std::string(R"("root")"), false, missing("list", "root")},
        Case{"list", std::string("null"), false, missing("list", "root")},
        Case{"none", std::string(R"([1,2])"), true, "null"},
        Case{"none", std::string(R"("text")"), true, "null"},
        // A raw byte body fails every page argument, but not a command without any.
        Case{"read", kBytes, false,
             "invalid args `root` for command `read`: command read expected a value for key root but the IPC "
             "call used a bytes payload"},
        Case{"list", kBytes, false,
             "invalid args `root` for command `list`: command list expected a value for key root but the IPC "
             "call used a bytes payload"},
        Case{"none", kBytes, true, "null"},
        Case{"status", kBytes, true, "0"},
        // Choice names: string or one-key object with null, exact case.
        Case{"decide", std::string(R"({"action":"tray","remember":true})"), true, R"(["main","tray",true])"},
        Case{"decide", std::string(R"({"action":{"quit":null},"remember":false})"), true,
             R"(["main","quit",false])"},
        Case{"decide", std::string(R"({"action":"Tray","remember":true})"), false,
             "invalid args `action` for command `decide`: unknown variant `Tray`, expected one of `tray`, "
             "`quit`, `stay`"},
        Case{"decide", std::string(R"({"action":"tray"})"), false, missing("decide", "remember")},
        Case{"decide", std::string(R"({"action":true,"remember":true})"), false,
             "invalid args `action` for command `decide`: invalid type: boolean `true`, expected enum "
             "CloseAction"},
        // Managed state is never read from the page: a "state" key is ignored.
        Case{"status", std::string(R"({"state":{"value":9}})"), true, "0"},
        Case{"configure", std::string(R"({"state":1,"enabled":true,"excluded":["a.exe"]})"), true,
             R"({"enabled":true,"excluded":["a.exe"]})"},
        Case{"configure", std::string(R"({"excluded":[]})"), false, missing("configure", "enabled")},
        Case{"configure", std::string(R"({"enabled":true,"excluded":null})"), false,
             "invalid args `excluded` for command `configure`: invalid type: null, expected a sequence"},
        // Records: object or array in field order.
        Case{"payload", std::string(R"({"payload":{"url":"https://q.example","other":1}})"), true,
             R"("https://q.example")"},
        Case{"payload", std::string(R"({"payload":["https://q.example",true]})"), true, R"("https://q.example")"},
        Case{"payload", std::string(R"({"payload":["https://q.example"]})"), false,
             "invalid args `payload` for command `payload`: invalid length 1, expected struct Payload with 2 "
             "elements"},
        Case{"payload", std::string(R"({"payload":null})"), false,
             "invalid args `payload` for command `payload`: invalid type: null, expected struct Payload"},
        // A repeated key fails the argument that holds it, and only that one.
        Case{"payload", std::string(R"({"payload":{"url":"https://a.example","url":"https://b.example"}})"), false,
             "invalid args `payload` for command `payload`: duplicate field `url`"},
        Case{"read", std::string(R"({"root":"/a","root":"/b","path":"x"})"), false,
             "invalid args `root` for command `read`: duplicate field `root`"},
        Case{"read", std::string(R"({"root":"/a","path":"x","other":{"k":1,"k":2}})"), true, R"(["/a","x"])"},
        Case{"list", std::string(R"({"root":"/a","excluded":[{"k":1,"k":2}]})"), false,
             "invalid args `excluded` for command `list`: duplicate field `k`"},
        Case{"read", std::string(R"({"path":"x","o":{"k":1},"p":{"k":2},"root":"/a","q":[{"k":1},{"k":2}]})"), true,
             R"(["/a","x"])"},
        Case{"read", std::string(R"({"x":[[{"d":1,"d":2}]],"root":"/a","path":"x","root":"/b"})"), false,
             "invalid args `root` for command `read`: duplicate field `root`"},
        // Text that is not JSON at all has no keys.
        Case{"read", std::string(R"({"root":"/a","path":"x"} trailing)"), false, missing("read", "root")},
        Case{"read", std::string("\xEF\xBB\xBF{\"root\":\"/a\",\"path\":\"x\"}"), false, missing("read", "root")},
        Case{"read", std::string("{\"root\":\"\xFF\",\"path\":\"x\"}"), false, missing("read", "root")},
        Case{"none", std::string("not json"), true, "null"},
        // A NUL byte does not end the text early: what follows is trailing text.
        Case{"read", std::string("{\"root\":\"/a\",\"path\":\"x\"}\0", 25), false, missing("read", "root")},
        Case{"read", std::string("{\"root\":\"/a\",\"root\":\"/b\",\"path\":\"x\"}\0 junk", 42), false,
             missing("read", "root")},
        // A body that throws still answers once.
        Case{"throws", std::string("{}"), false, "command throws failed: boom"}));

// 200 nested arrays exceed the recursion limit when they sit under an argument that is read. Under
// the unread key "x" they pass.
TEST(Dispatcher, TooDeepArgumentFailsByName) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  FakeApp app;
  auto answer = app.invoke(test_handler, "list", std::string(R"({"root":"/a","excluded":)") + deep + "}");
  EXPECT_EQ(answer.error(), "invalid args `excluded` for command `list`: recursion limit exceeded");
  answer = app.invoke(test_handler, "read", std::string(R"({"root":"/a","path":"p","x":)") + deep + "}");
  EXPECT_TRUE(answer.ok) << answer.json;
  // 200,000 levels still fail by the argument's name rather than by crashing the reader.
  std::string very_deep = std::string(200'000, '[') + std::string(200'000, ']');
  answer = app.invoke(test_handler, "read", std::string(R"({"root":"/a","path":)") + very_deep + "}");
  EXPECT_EQ(answer.error(), "invalid args `path` for command `read`: recursion limit exceeded");
  // Keys after a value too deep to keep are still checked.
  answer = app.invoke(test_handler, "read",
                      std::string(R"({"root":"/a","x":)") + deep + R"(,"path":"p","root":"/b"})");
  // After an over-deep value, a later repeated `root` is still found and reported.
  EXPECT_EQ(answer.error(), "invalid args `root` for command `read`: duplicate field `root`");
  // The same deep unread value with a single `root` succeeds, so depth alone does not fail the
  // call.
  answer = app.invoke(test_handler, "read", std::string(R"({"x":)") + deep + R"(,"path":"p","root":"/b"})");
  EXPECT_TRUE(answer.ok) << answer.json;
}

// No Counter is handed over, so the state lookup fails.
TEST(Dispatcher, MissingManagedStateNamesKeyAndCommand) {
  FakeApp app;  // nothing handed over
  auto answer = app.invoke(test_handler, "configure", std::string(R"({"enabled":5})"));
  ASSERT_TRUE(answer.taken);
  EXPECT_FALSE(answer.ok);
  // The state is the first parameter, so it fails before `enabled` is read.
  EXPECT_NE(answer.error().find("`state`"), std::string::npos) << answer.error();
  EXPECT_NE(answer.error().find("`configure`"), std::string::npos) << answer.error();
}

TEST(Dispatcher, UnknownNamesAreLeftToTheHost) {
  FakeApp app;
  // Names that differ from a route only by case, spaces or a prefix, and the empty name, are none
  // of them taken.
  for (std::string name : {"Read", "read ", "rea", "", " read", "READ", "pick2"}) {
    auto answer = app.invoke(test_handler, name);
    EXPECT_FALSE(answer.taken) << name;
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

// One call with its own answer channel, for watching answers that come later.
struct PendingCall {
  // `answers` counts responder calls. Only the first call sets the future, so a repeated answer
  // shows up as a count above 1 instead of an exception.
  bool taken = false;
  std::shared_future<std::pair<bool, std::string>> answer;
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
};

// Builds the Invoke by hand so the handler can return before any answer exists.
PendingCall start(host::App& app, const std::string& command, const std::string& body) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  PendingCall pending;
  pending.answer = promise->get_future().share();
  host::Invoke call;
  call.command = command;
  call.body = body;
  call.window = app.get_window("main");
  call.responder = host::Responder([promise, count = pending.answers](bool ok, std::string json) {
    // A promise can be set only once, and the count guard keeps a second answer from calling
    // set_value again.
    if (++*count == 1) promise->set_value({ok, std::move(json)});
  });
  pending.taken = test_handler(app, call);
  return pending;
}

TEST(Dispatcher, AsyncRouteReturnsAtOnceAndOtherCallsGoOn) {
  FakeApp app;
  app.add_window("main");
  auto pick = start(app, "pick", "{}");
  ASSERT_TRUE(pick.taken);
  // Waits, at most kHang, until the async route has opened the host's picker.
  ASSERT_TRUE(app.wait_for_picker(kHang));
  // The handler has returned and taken the call, but nothing has been answered yet.
  EXPECT_EQ(pick.answer.wait_for(0ms), std::future_status::timeout);

  // A second call is answered while the picker is still open.
  auto read = start(app, "read", R"({"root":"/n","path":"a.md"})");
  // An ordinary route answers before the handler returns, so its future is ready at 0ms.
  ASSERT_EQ(read.answer.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(read.answer.get(), std::make_pair(true, std::string(R"(["/n","a.md"])")));
  EXPECT_EQ(pick.answer.wait_for(0ms), std::future_status::timeout);

  app.answer_picker("/home/u/notes");
  ASSERT_EQ(pick.answer.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(pick.answer.get(), std::make_pair(true, std::string(R"("/home/u/notes")")));
  // Waits for the route's thread to finish, so the counts below are final.
  app.join_tasks();
  EXPECT_EQ(*pick.answers, 1);
  EXPECT_EQ(*read.answers, 1);
}

TEST(Dispatcher, AsyncRouteAnswersCancelAndClosedChannel) {
  FakeApp app;
  app.add_window("main");
  auto cancelled = start(app, "pick", "{}");
  ASSERT_TRUE(app.wait_for_picker(kHang));
  // A cancelled picker is a success whose answer is null.
  app.answer_picker(std::nullopt);
  ASSERT_EQ(cancelled.answer.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(cancelled.answer.get(), std::make_pair(true, std::string("null")));

  auto dropped = start(app, "pick", "{}");
  ASSERT_TRUE(app.wait_for_picker(kHang));
  // Destroying the callback unanswered breaks the route's promise, which gives the closed-channel
  // error.
  app.drop_picker();
  ASSERT_EQ(dropped.answer.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(dropped.answer.get(), std::make_pair(false, std::string(R"("receiving on a closed channel")")));
  app.join_tasks();
  EXPECT_EQ(*cancelled.answers, 1);
  EXPECT_EQ(*dropped.answers, 1);
}

}  // namespace
}  // namespace quarn_desktop::lib
