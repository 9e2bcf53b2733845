/*
 * Tests the job prompt builder and the attachment downloader. The prompt test compares whole
 * strings against a preamble written out in full. The attachment tests run download_attachments
 * against a local HTTP server whose serve() maps each path to one kind of answer: missing,
 * redirect, empty, gzip, at or over the size limit, a gzip bomb, or a broken or stalled body. They
 * then check the returned paths, the files left under the run folder's .quarn/attachments/<id>,
 * the requests the server saw, and the exact error text.
 */
#include "src/agent/job_prompt.hpp"

#include <filesystem>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/agent/fake_service.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

namespace fs = std::filesystem;
using support::Json;
using testing::FakeService;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Written out here rather than built from the code's pieces: these are the
// bytes the agent must receive.
const std::string kPreamble =
    "This job was sent from the user's Quarn app to run on this machine.\n"
    "If the Quarn MCP tools are available, put it on their Today screen with `upsert_work` and keep it current as "
    "you go \xE2\x80\x94 the user is watching from their phone. Do not call `claim_command` or `complete_command`; "
    "the runner that started you handles those. When you finish, idle is evidence, not done: report via "
    "upsert_work and leave the human QC tick to the user if their account requires it.\n\nThe job:\n\n";

TEST(JobPrompt, ExactBytes) {
  // Pinning the length first makes any edit to the preamble fail here, before the per-case
  // comparisons print whole prompts.
  ASSERT_EQ(kPreamble.size(), 470u);
  const std::string key_line = "\n\nIf you update Quarn work, use the existing work key job-abc. Do not create a second card for this job.";
  struct Case {
    std::string text;
    std::vector<std::string> paths;
    std::string tail;  // after the preamble
  };
  // Each case shows one rule: the text is copied byte for byte with no trimming or placeholder
  // expansion, the work-key line follows it even when the text is empty, and saved paths come
  // last, one per line under a single heading, exactly as given.
  const Case cases[] = {
      {"Fix the login bug", {}, "Fix the login bug" + key_line},
      {"", {}, key_line},
      {"[[claude opus\n{x} %s \r\n\n", {}, "[[claude opus\n{x} %s \r\n\n" + key_line},
      {"Task", {"/r/.quarn/attachments/abc/0-a.png"},
       "Task" + key_line + "\n\nAttached files saved locally:\n/r/.quarn/attachments/abc/0-a.png"},
      {"Task", {"/r/.quarn/attachments/abc/0-a.png", "/r/.quarn/attachments/abc/1-"},
       "Task" + key_line + "\n\nAttached files saved locally:\n/r/.quarn/attachments/abc/0-a.png\n/r/.quarn/attachments/abc/1-"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_job_prompt(c.text, "job-abc", c.paths), kPreamble + c.tail) << c.text;
}

// Builds one gzip stream of data repeated repeat times; windowBits 15+16 asks zlib for the gzip
// wrapper, and feeding the same bytes again lets repetitive input such as the bomb's zeros shrink
// to a small answer.
std::string gzip(const std::string& data, std::size_t repeat = 1) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[1 << 16];
  for (std::size_t i = 0; i < repeat; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // Only the last pass finishes the stream, so all repeats end up in a single gzip member.
    int flush = i + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
    // A full 64 KiB buffer means deflate may have more output, so the loop drains it until a pass
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// serve() is installed on service_ in SetUp; elsewhere_ answers only through whatever handler a
// test gives it.
class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.on_request([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }

  virtual void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (p == "/missing") {
      res.status = 404;
      res.set_content("not here", "text/plain");
    } else if (p == "/moved") {
      // The redirect points at the other server, so following it leaves the origin the item named.
      res.status = 302;
      res.set_header("Location", elsewhere_.url() + "/there");
    } else if (p == "/empty") {
      // A 204 carries no body, which should give an empty file rather than an error.
      res.status = 204;
    } else if (p == "/gz") {
      res.set_content(gzip("unpacked bytes\n"), "application/octet-stream");
      res.set_header("Content-Encoding", "gzip");
    } else if (p == "/exact") {
      // These two bracket the size limit: exactly kLargestAttachment bytes must be accepted, and
      // one byte more refused.
      res.set_content(std::string(kLargestAttachment, 'e'), "application/octet-stream");
    } else if (p == "/over") {
      res.set_content(std::string(kLargestAttachment + 1, 'o'), "application/octet-stream");
    } else if (p == "/bomb") {
      // 1 MiB of zeros 256 times: a quarter of a gigabyte from a small answer.
      static const std::string bomb = gzip(std::string(1 << 20, '\0'), 256);
      res.set_content(bomb, "application/octet-stream");
      res.set_header("Content-Encoding", "gzip");
    } else if (p == "/cut") {
      // The declared length is 1000, but the provider writes 10 bytes and returns false, so the
      // client sees a body that ends early.
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;  // the connection breaks mid-body
      });
    } else if (p == "/stall") {
      res.set_content_provider(1000, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        // The connection stays open with 10 of 1000 bytes sent until release_stalls or kHang, so
        // only the client's own read timeout can end the download.
        service_.stall(quarn_desktop::testing::kHang);  // until the test ends
        return false;
      });
    } else {
      // Every other path echoes itself, so a saved file's content shows which request filled it.
      res.set_content("body of " + p, "application/octet-stream");
    }
  }

  std::string url(const std::string& path) const { return service_.url() + path; }
  Json job(Json attachments, const std::string& id = "ab12-cd34") const {
    return Json{{"id", id}, {"attachments", std::move(attachments)}};
  }
  // A discarded name leaves the key out entirely, which is how tests tell a missing name from an
  // empty or numeric one.
  Json item(const std::string& path, const Json& name) const {
    Json i = {{"url", url(path)}};
    if (!name.is_discarded()) i["name"] = name;
    return i;
  }
  fs::path folder(const std::string& id = "ab12-cd34") const { return run_ / ".quarn" / "attachments" / id; }
  std::vector<std::string> fetched() const {
    std::vector<std::string> paths;
    for (const auto& r : service_.requests()) paths.push_back(r.path);
    return paths;
  }

  const Json no_name = Json(Json::value_t::discarded);
  FakeService elsewhere_;
  FakeService service_;
  TempDir tmp_;
  // run_ is built from tmp_, so tmp_ must stay declared before it; run_ is not created here, which
  // lets tests check that nothing made it.
  fs::path run_ = tmp_.path() / "run";
};

TEST_F(Attachments, NoneMeansNothingIsTouched) {
  // None of these is a nonempty array, so each gives an empty list whether or not a run folder is
  // given, and no folder is made.
  for (const char* value : {"null", "[]", "{}", "\"a\"", "{\"url\":\"x\"}"}) {
    Json j = {{"id", "x"}, {"attachments", Json::parse(value)}};
    EXPECT_EQ(download_attachments(j, run_.string()), std::vector<std::string>()) << value;
    EXPECT_EQ(download_attachments(j, std::nullopt), std::vector<std::string>()) << value;
  }
  EXPECT_EQ(download_attachments(Json{{"id", "x"}}, run_.string()), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(run_));

  // A real attachment without a run folder is refused before any request is sent.
  auto refused = download_attachments(job(Json::array({item("/a", "a.txt")})), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose a project folder before sending attachments.");
  EXPECT_TRUE(fetched().empty());
}

TEST_F(Attachments, SavedInOrderUnderTheRunFolder) {
  auto saved = download_attachments(
      job(Json::array({item("/r1", "report.pdf"), item("/r2", "report.pdf"), item("/n", no_name), item("/e", ""),
                       item("/x", 5), item("/gz", "../../evil\\..  name"), item("/empty", "e.txt")})),
      run_.string());
  ASSERT_TRUE(saved) << saved.error();
  const std::vector<std::string> names = {"0-report.pdf", "1-report.pdf", "2-attachment", "3-",
                                          "4-attachment", "5-.._.._evil_..__name", "6-e.txt"};
  std::vector<std::string> want;
  for (const auto& n : names) want.push_back((folder() / n).string());
  EXPECT_EQ(*saved, want);
  EXPECT_EQ(read_text(folder() / "0-report.pdf"), "body of /r1");
  EXPECT_EQ(read_text(folder() / "3-"), "body of /e");
  EXPECT_EQ(read_text(folder() / "5-.._.._evil_..__name"), "unpacked bytes\n");  // gzip undone
  EXPECT_TRUE(fs::exists(folder() / "6-e.txt"));
  EXPECT_EQ(fs::file_size(folder() / "6-e.txt"), 0u);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(run_)) files += e.is_regular_file();
  EXPECT_EQ(files, names.size());  // nothing anywhere else

  // Plain GETs without the key or a name of our own.
  for (const auto& r : service_.requests()) {
    // Downloads carry no credentials or identifying headers, and they offer gzip so the decoding
    // path is used.
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "<none>");
    EXPECT_EQ(r.header("User-Agent"), "<none>");
    EXPECT_EQ(r.header("X-Quarn-Origin"), "<none>");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  }

  // An id with no folder characters: straight into attachments; a run folder
  // that does not exist yet is made.
  fs::path deeper = tmp_.path() / "new" / "run";
  auto flat = download_attachments(Json{{"id", "\xC3\xA9/.."}, {"attachments", Json::array({item("/a", "a")})}},
                                   deeper.string());
  ASSERT_TRUE(flat) << flat.error();
  // The expected path has no per-job folder, and the missing parents of deeper were created.
  EXPECT_EQ(*flat, std::vector<std::string>{(deeper / ".quarn" / "attachments" / "0-a").string()});

  // The same job again replaces files of the same name, keeps the others.
  write_text(folder() / "0-report.pdf", "old");
  // Index 0 is rewritten with the new body, while 1-report.pdf from the earlier run is left in
  // place.
  ASSERT_TRUE(download_attachments(job(Json::array({item("/again", "report.pdf")})), run_.string()));
  EXPECT_EQ(read_text(folder() / "0-report.pdf"), "body of /again");
  EXPECT_TRUE(fs::exists(folder() / "1-report.pdf"));
}

// No key goes with a download, so a redirect may lead to another origin.
TEST_F(Attachments, FollowsRedirectsElsewhere) {
  elsewhere_.on_request([](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved body", "application/octet-stream");
  });
  // The 302 from /moved is followed to elsewhere_, which sees exactly one request, with no
  // Authorization header.
  auto saved = download_attachments(job(Json::array({item("/moved", "m")})), run_.string());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(folder() / "0-m"), "moved body");
  ASSERT_EQ(elsewhere_.requests().size(), 1u);
  EXPECT_EQ(elsewhere_.requests()[0].header("Authorization"), "<none>");
}

TEST_F(Attachments, FirstFailureEndsTheStep) {
  struct Case {
    const char* what;
    Json items;
    std::string error;
    std::vector<std::string> fetched;  // in order
    std::vector<std::string> kept;     // files left in the folder
  };
  std::string gone_url;
  {
    FakeService gone;  // a port that just closed
    gone_url = gone.url() + "/a";
  }
  // Each case stops at its first failing item: later items are never requested, files saved before
  // it stay, and the error names the item by its sanitised file name. The size case takes /exact
  // and then fails on /over, leaving only 0-big.
  const Case cases[] = {
      {"not found, named by the safe name",
       Json::array({item("/ok", "a"), item("/missing", "r\xC3\xA9sum\xC3\xA9 1.pdf"), item("/never", "c")}),
       "Could not download attachment r_sum__1.pdf. Please resend it.", {"/ok", "/missing"}, {"0-a"}},
      {"item without url", Json::array({item("/ok", "a"), Json{{"name", "b"}}, item("/never", "c")}),
       "Attachment URL is missing.", {"/ok"}, {"0-a"}},
      {"url not a string", Json::array({Json{{"url", 5}}}), "Attachment URL is missing.", {}, {}},
      {"item not an object", Json::array({"http://127.0.0.1/a"}), "Attachment URL is missing.", {}, {}},
      {"url refused", Json::array({Json{{"url", "http://example.com/a"}}}),
       "Refusing to send your token to http://example.com/a over plain http.", {}, {}},
      {"url that does not parse", Json::array({Json{{"url", "not a url"}}}), "Invalid Quarn URL.", {}, {}},
      {"exactly 25 MB is saved, one byte more is not", Json::array({item("/exact", "big"), item("/over", "bigger")}),
       "Attachment bigger exceeds 25 MB.", {"/exact", "/over"}, {"0-big"}},
      {"gzip bomb", Json::array({item("/bomb", "z")}), "Attachment z exceeds 25 MB.", {"/bomb"}, {}},
      {"no connection", Json::array({Json{{"url", gone_url}, {"name", "g"}}}),
       "Could not download attachment g. Please resend it.", {}, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path run = tmp.path();
    // Only requests made during this case are compared, since service_ still holds those from
    // earlier cases.
    const std::size_t before = service_.requests().size();
    auto got = download_attachments(job(c.items), run.string());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    std::vector<std::string> paths;
    auto all = service_.requests();
    for (std::size_t i = before; i < all.size(); ++i) paths.push_back(all[i].path);
    EXPECT_EQ(paths, c.fetched) << c.what;
    std::vector<std::string> kept;
    fs::path dir = run / ".quarn" / "attachments" / "ab12-cd34";
    // Even cases that fail before any request find the job folder, so it is created before the
    // first item is read.
    EXPECT_TRUE(fs::is_directory(dir)) << c.what;  // made before the first item
    for (const auto& e : fs::directory_iterator(dir)) kept.push_back(e.path().filename().string());
    EXPECT_EQ(kept, c.kept) << c.what;
    // The accepted file must hold every byte, not a truncated copy.
    if (!c.kept.empty() && c.kept[0] == "0-big") {
      EXPECT_EQ(fs::file_size(dir / "0-big"), kLargestAttachment);
    }
  }
}

TEST_F(Attachments, ReadFailuresGiveTheirOwnText) {
  auto cut = download_attachments(job(Json::array({item("/cut", "c")})), run_.string());
  ASSERT_FALSE(cut);
  // A broken body reports the read error itself rather than the could-not-download wording.
  EXPECT_FALSE(cut.error().starts_with("Could not download")) << cut.error();
  EXPECT_FALSE(cut.error().empty());

  AttachmentLimits quick;
  quick.timeout = std::chrono::milliseconds(800);
  // With an 800 ms timeout the stalled read gives up long before kHang; releasing afterwards lets
  // the server's handler return.
  auto slow = download_attachments(job(Json::array({item("/stall", "s")})), run_.string(), quick);
  service_.release_stalls();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timed out reading response");
  // A timed-out download leaves no partial file behind.
  EXPECT_FALSE(fs::exists(folder() / "0-s"));
}

// A bomb must not grow the program: reading stops at the limit, long before
// the quarter gigabyte the answer unpacks to.
TEST_F(Attachments, DecodedSizeIsBoundedInMemory) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto got = download_attachments(job(Json::array({item("/bomb", "z")})), run_.string());
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Attachment z exceeds 25 MB.");
  // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB; staying under 128 shows the
  // 256 MiB the bomb unpacks to was never held at once.
  const long grown_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
  EXPECT_LT(grown_mib, 128) << "peak memory grew by " << grown_mib << " MiB";
}

// Nothing is written through a link below the run folder: a checked-out
// repository could hold one pointing anywhere.
TEST_F(Attachments, NeverWritesThroughALink) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  // The system's own text: a link where a folder goes reads as "not a
  // directory", a link where the file goes as a loop.
  const std::string enotdir = "Not a directory (os error 20)";
  const std::string eloop = "Too many levels of symbolic links (os error 40)";

  fs::create_directories(run_);
  // A link standing in for .quarn is refused with the not-a-directory text, and nothing lands in
  // outside.
  fs::create_directory_symlink(outside, run_ / ".quarn");
  auto got = download_attachments(job(Json::array({item("/a", "a")})), run_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), enotdir);
  EXPECT_TRUE(fs::is_empty(outside));

  fs::remove(run_ / ".quarn");
  fs::create_directories(folder());
  write_text(outside / "target", "keep");
  // A link at the final file name is refused with the loop error, and the file it points to keeps
  // its content.
  fs::create_symlink(outside / "target", folder() / "0-a");
  got = download_attachments(job(Json::array({item("/a", "a")})), run_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), eloop);
  EXPECT_EQ(read_text(outside / "target"), "keep");

  // A file where a folder must go: the system's text.
  TempDir other;
  write_text(other.path() / ".quarn", "");
  got = download_attachments(job(Json::array({item("/a", "a")})), other.path().string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), enotdir);

  // The run folder itself may be a link: that is the user's own choice.
  fs::create_directory_symlink(outside, tmp_.path() / "via-link");
  // A link at the run folder itself is followed, so the attachment lands in outside.
  got = download_attachments(job(Json::array({item("/a", "a")})), (tmp_.path() / "via-link").string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_text(outside / ".quarn" / "attachments" / "ab12-cd34" / "0-a"), "body of /a");
}

}  // namespace
}  // namespace quarn_desktop::agent
