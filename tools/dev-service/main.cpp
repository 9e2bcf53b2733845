// dev-service: serves a folder of pages on 127.0.0.1 for the desktop program
// during development and in the end-to-end tests.
//
//   dev-service --port 3000 --pages DIR [--host 127.0.0.1]
//
// GET /<path> serves DIR/<path>, DIR/<path>.html or DIR/<path>/index.html.
// POST /report stores one line (the body) and prints it to standard output
// with the milliseconds since the Unix epoch; GET /reports returns the stored
// lines as a JSON array.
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
  std::fprintf(stderr, "usage: dev-service --port PORT --pages DIR [--host ADDRESS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 3000;
  std::string host = "127.0.0.1";
  fs::path pages;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--pages") {
      pages = argv[++i];
    } else if (arg == "--host") {
      host = argv[++i];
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
