// dev-service: serves a folder of pages on 127.0.0.1 for the desktop program
// during development and in the end-to-end tests.
//
//   dev-service --port 3000 --pages DIR [--host 127.0.0.1]
//
// GET /<path> serves DIR/<path>, DIR/<path>.html or DIR/<path>/index.html.
// POST /report stores one line (the body) and prints it to standard output
// with the milliseconds since the Unix epoch; GET /reports returns the stored
// lines as a JSON array.
//
// The desk runner's side of the service, for any bearer key:
//   GET  /api/mcp/inbox   {"you":{"label":"dev-pc"},"claimed":[...],"queued":[...]}
//   POST /api/mcp         JSON-RPC tools/call of claim_command, complete_command
//                         and upsert_work; every call is printed as one line
//                         "<ms> mcp <tool> <arguments>"
//   POST /api/dev/jobs    queues a job (a JSON object; "id" made when missing)
//   GET  /api/dev/jobs    every job with its state, and the work cards
// --job TEXT (repeatable) queues a job with that body at start; --job-kind
// sets the target kind of those jobs; --job-workspace DIR is the workspace
// hint of every job that comes without one.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The file a request path names inside `root`, or none. Paths that climb out
// of the folder are refused.
std::optional<fs::path> find_page(const fs::path& root, const std::string& request_path) {
  fs::path relative = fs::path(request_path).relative_path().lexically_normal();
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  fs::path base = root / relative;
  std::vector<fs::path> candidates = {base, fs::path(base.string() + ".html"), base / "index.html"};
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int usage() {
  std::fprintf(stderr, "usage: dev-service --port PORT --pages DIR [--host ADDRESS] [--job TEXT]... [--job-kind KIND] [--job-workspace DIR]\n");
  return 2;
}

// The jobs of the dev queue and the work cards, under one lock.
class JobQueue {
 public:
  static constexpr const char* kLabel = "dev-pc";

  explicit JobQueue(std::string workspace) : workspace_(std::move(workspace)) {}

  nlohmann::json add(nlohmann::json job) {
    std::lock_guard lock(mutex_);
    if (!workspace_.empty() && !job.contains("workspace_hint")) job["workspace_hint"] = workspace_;
    if (!job.contains("id") || !job["id"].is_string()) job["id"] = "dev-job-" + std::to_string(++made_);
    jobs_.push_back({job, "queued", nullptr});
    return job;
  }

  nlohmann::json inbox() const {
    std::lock_guard lock(mutex_);
    nlohmann::json out = {{"you", {{"label", kLabel}}}, {"claimed", nlohmann::json::array()},
                          {"queued", nlohmann::json::array()}};
    for (const auto& j : jobs_) {
      if (j.state == "queued") out["queued"].push_back(j.job);
      if (j.state == "claimed") out["claimed"].push_back({{"id", j.job["id"]}, {"claimed_by_label", kLabel}});
    }
    return out;
  }

  // The JSON-RPC answer to one tool call.
  nlohmann::json call(const std::string& tool, const nlohmann::json& args) {
    std::lock_guard lock(mutex_);
    auto text = [](const std::string& t) {
      return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", t}}})}};
    };
    if (tool == "upsert_work") {
      cards_[args.value("key", "")] = args;
      return text("saved");
    }
    Job* job = find(args.value("id", ""));
    if (tool == "claim_command") {
      if (job == nullptr || job->state == "completed") return {{"isError", true}, {"content", text("no such job")["content"]}};
      job->state = "claimed";
      return text("claimed");
    }
    if (tool == "complete_command") {
      if (job == nullptr) return {{"isError", true}, {"content", text("no such job")["content"]}};
      job->state = "completed";
      job->result = {{"outcome", args.value("outcome", "")}, {"response", args.value("response", "")}};
      return text("completed");
    }
    return nullptr;  // not a tool of ours
  }

  nlohmann::json all() const {
    std::lock_guard lock(mutex_);
    nlohmann::json out = {{"jobs", nlohmann::json::array()}, {"cards", cards_}};
    for (const auto& j : jobs_) out["jobs"].push_back({{"job", j.job}, {"state", j.state}, {"result", j.result}});
    return out;
  }

 private:
  struct Job {
    nlohmann::json job;
    std::string state;
    nlohmann::json result;
  };
  Job* find(const std::string& id) {
    for (auto& j : jobs_) {
      if (j.job["id"] == id) return &j;
    }
    return nullptr;
  }

  std::string workspace_;
  mutable std::mutex mutex_;
  std::vector<Job> jobs_;
  nlohmann::json cards_ = nlohmann::json::object();
  int made_ = 0;
};

bool has_bearer(const httplib::Request& request) {
  auto value = request.get_header_value("Authorization");
  return value.starts_with("Bearer ") && value.size() > 7;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 3000;
  std::string host = "127.0.0.1";
  fs::path pages;
  std::vector<std::string> job_texts;
  std::string job_kind;
  std::string job_workspace;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--pages") {
      pages = argv[++i];
    } else if (arg == "--host") {
      host = argv[++i];
    } else if (arg == "--job") {
      job_texts.push_back(argv[++i]);
    } else if (arg == "--job-kind") {
      job_kind = argv[++i];
    } else if (arg == "--job-workspace") {
      job_workspace = argv[++i];
    } else {
      return usage();
    }
  }
  std::error_code ec;
  if (pages.empty() || !fs::is_directory(pages, ec) || port <= 0 || port > 65535) return usage();
  pages = fs::canonical(pages);

  std::mutex mutex;
  std::vector<std::string> reports;
  httplib::Server server;

  server.Post("/report", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      reports.push_back(request.body);
    }
    std::printf("%lld report %s\n", now_ms(), request.body.c_str());
    std::fflush(stdout);
    response.set_content("{}", "application/json");
  });
  server.Get("/reports", [&](const httplib::Request&, httplib::Response& response) {
    nlohmann::json all = nlohmann::json::array();
    {
      std::lock_guard lock(mutex);
      for (const auto& r : reports) all.push_back(r);
    }
    response.set_content(all.dump(), "application/json");
  });
  JobQueue queue(job_workspace);
  for (const auto& text : job_texts) {
    nlohmann::json job = {{"body", text}};
    if (!job_kind.empty()) job["target_kind"] = job_kind;
    queue.add(job);
  }
  server.Get("/api/mcp/inbox", [&](const httplib::Request& request, httplib::Response& response) {
    if (!has_bearer(request)) {
      response.status = 401;
      return;
    }
    std::printf("%lld inbox\n", now_ms());
    std::fflush(stdout);
    response.set_content(queue.inbox().dump(), "application/json");
  });
  server.Post("/api/mcp", [&](const httplib::Request& request, httplib::Response& response) {
    if (!has_bearer(request)) {
      response.status = 401;
      return;
    }
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", body.is_object() ? body.value("id", nlohmann::json()) : nullptr}};
    std::string tool;
    nlohmann::json args = nlohmann::json::object();
    if (body.is_object() && body.value("method", "") == "tools/call" && body["params"].is_object()) {
      tool = body["params"].value("name", "");
      if (body["params"]["arguments"].is_object()) args = body["params"]["arguments"];
    }
    nlohmann::json result = queue.call(tool, args);
    if (result.is_null()) {
      reply["error"] = {{"code", -32601}, {"message", "unknown tool " + tool}};
    } else {
      reply["result"] = result;
    }
    std::printf("%lld mcp %s %s\n", now_ms(), tool.c_str(), args.dump().c_str());
    std::fflush(stdout);
    response.set_content(reply.dump(), "application/json");
  });
  server.Post("/api/dev/jobs", [&](const httplib::Request& request, httplib::Response& response) {
    auto job = nlohmann::json::parse(request.body, nullptr, false);
    if (!job.is_object()) {
      response.status = 400;
      response.set_content("a job is a JSON object", "text/plain");
      return;
    }
    response.set_content(queue.add(job).dump(), "application/json");
  });
  server.Get("/api/dev/jobs", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(queue.all().dump(), "application/json");
  });
  server.Get(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    auto file = find_page(pages, request.path);
    if (!file) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.str(), content_type(*file).c_str());
  });

  if (!server.bind_to_port(host.c_str(), port)) {
    std::fprintf(stderr, "dev-service: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("%lld listening http://%s:%d/ pages %s\n", now_ms(), host.c_str(), port, pages.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
