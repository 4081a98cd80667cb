// `cmake --install`, staged under a temporary DESTDIR: of this build, and of
// a small project that takes the install rules with a configuration of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

using TestSupport::read_file;

// A directory with search permission passes too, so give it the path of a file.
bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// `cmake --install` of `build` with the prefix, staged in `stage`.
int install(const std::string& build, const std::string& prefix, const std::string& stage, std::string& output) {
  // CMake puts DESTDIR in front of absolute install paths, so the prefix /usr/local lands in the
  // stage's usr/local and the real system is left alone. The paths are quoted for the shell and
  // may not contain a single quote.
  return TestSupport::run_command("DESTDIR='" + stage + "' cmake --install '" + build + "' --prefix '" + prefix + "'",
                                  output);
}

TEST(Install, PutsTheProgramAndTheDocumentsInPlace) {
  TestSupport::TempDir stage;
  std::string output;
  ASSERT_EQ(install(SORVEND_BINARY_DIR, "/usr/local", stage.path(), output), 0) << output;
  const std::string root = stage / "usr/local";
  EXPECT_TRUE(executable(root + "/sbin/sorvend"));
  // The indexer may not be part of the build; it must be installed exactly when the build
  // directory has it.
  EXPECT_EQ(executable(root + "/bin/tsindexer"), exists(SORVEND_BINARY_DIR "/tsindexer"));
  for (const char* document :
       {"README.md", "running.md", "configuration.md", "examples/sorvend.service", "examples/sorvend.cfg.xml"})
    EXPECT_TRUE(exists(root + "/share/doc/sorvend/" + document)) << document;
  // The configuration goes to /etc and not below the prefix /usr/local.
  EXPECT_TRUE(exists(stage / "etc/halvern/sorvend.cfg.xml"));
}

TEST(Install, TheConfigurationGoesWhereSorvendLooksAndIsNeverOverwritten) {
  // A project of its own with the install rules and a configuration.
  TestSupport::TempDir project;
  // NONE enables no language, so configuring this project needs no compiler.
  project.write("CMakeLists.txt",
                "cmake_minimum_required(VERSION 3.20)\nproject(sorvend NONE)\n"
                "include(" SORVEND_SOURCE_DIR "/cmake/install.cmake)\n");
  project.write("README.md", "readme");
  ASSERT_EQ(::mkdir((project / "docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((project / "conf").c_str(), 0755), 0);
  project.write("docs/running.md", "running");
  project.write("conf/sorvend.service", "unit");
  project.write("conf/sorvend.cfg.xml", "<sorvend/>");
  std::string output;
  const std::string build = project / "build";
  ASSERT_EQ(TestSupport::run_command("cmake -S '" + project.path() + "' -B '" + build + "' 2>&1", output), 0) << output;

  // System prefixes share /etc, while a prefix of its own under /opt keeps its configuration
  // inside itself.
  struct Case {
    const char* prefix;
    const char* config_dir;
  } cases[] = {
      {"/usr", "/etc/halvern"},
      {"/usr/local", "/etc/halvern"},
      {"/opt/sorvend", "/opt/sorvend/etc/halvern"},
  };
  // All three prefixes use the same build tree, so the configuration directory must follow the
  // prefix given at install time and not one fixed when the project was configured.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    TestSupport::TempDir stage;
    const std::string config = stage.path() + c.config_dir + "/sorvend.cfg.xml";
    ASSERT_EQ(install(build, c.prefix, stage.path(), output), 0) << output;
    EXPECT_EQ(read_file(config), "<sorvend/>");
    // The example copy always goes under the prefix, wherever the live configuration lands.
    EXPECT_EQ(read_file(stage.path() + c.prefix + "/share/doc/sorvend/examples/sorvend.cfg.xml"), "<sorvend/>");

    // An operator's edits survive the next install.
    stage.write(config.substr(stage.path().size() + 1), "<sorvend><edited/></sorvend>");
    // The second install runs over the edited file in the same stage.
    ASSERT_EQ(install(build, c.prefix, stage.path(), output), 0) << output;
    EXPECT_EQ(read_file(config), "<sorvend><edited/></sorvend>");
    // The operator is told that the file was kept, with its full staged path.
    EXPECT_NE(output.find("Keeping: " + config), std::string::npos) << output;
  }
}

}  // namespace
