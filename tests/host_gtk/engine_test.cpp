/*
 * Tests gl_is_software_only against fake DRI folders under the temp directory. Software is
 * expected when the folder is missing or has no render node. Otherwise it is expected only when
 * LIBGL_ALWAYS_SOFTWARE is set to something other than empty or 0.
 */
#include "host/gtk/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace quarn_desktop::host::gtk {
namespace {

namespace fs = std::filesystem;

TEST(EngineTest, SoftwareGlIsJudgedByRenderNodesAndMesasSwitch) {
  // The process id keeps concurrent runs from sharing one folder tree.
  fs::path root = fs::temp_directory_path() / ("quarn-dri-" + std::to_string(::getpid()));
  fs::create_directories(root / "card-only");
  std::ofstream(root / "card-only" / "card0").put('x');
  fs::create_directories(root / "gpu");
  std::ofstream(root / "gpu" / "card0").put('x');
  std::ofstream(root / "gpu" / "renderD128").put('x');
  struct Case {
    const char* dir;
    const char* always_software;
    bool software;
  };
  const Case cases[] = {
      {"missing", nullptr, true},  // no DRI at all: a virtual machine or a container
      {"card-only", nullptr, true},
      {"gpu", nullptr, false},
      {"gpu", "", false},
      {"gpu", "0", false},
      {"gpu", "1", true},
      {"gpu", "true", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gl_is_software_only(root / c.dir, c.always_software), c.software)
        << c.dir << " LIBGL_ALWAYS_SOFTWARE=" << (c.always_software ? c.always_software : "(unset)");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quarn_desktop::host::gtk
