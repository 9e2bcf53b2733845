#pragma once
// The command line shared by the drivers that bench/alternate_runs.sh runs:
//   DRIVER --make DIR                 makes the data below DIR
//   DRIVER --dir DIR --case C --ops N times N operations of case C
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarn_bench {

[[noreturn]] inline void die(const char* driver, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", driver, text.c_str());
  std::exit(1);
}

struct DriverArgs {
  std::string make;  // set: make the data there and do nothing else
  std::string dir;
  std::string which;
  long ops = 100;
};

inline DriverArgs parse_driver_args(const char* driver, int argc, char** argv) {
  DriverArgs args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(driver, "missing value after " + a);
      return argv[++i];
    };
    if (a == "--make") {
      args.make = value();
      return args;
    }
    if (a == "--dir") {
      args.dir = value();
    } else if (a == "--case") {
      args.which = value();
    } else if (a == "--ops") {
      args.ops = std::atol(value().c_str());
    } else {
      die(driver, "unknown option " + a);
    }
  }
  if (args.dir.empty() || args.which.empty() || args.ops <= 0) {
    die(driver, "usage: --make DIR | --dir DIR --case C --ops N");
  }
  return args;
}

}  // namespace quarn_bench
