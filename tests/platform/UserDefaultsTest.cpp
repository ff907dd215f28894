/*
 * Tests a key-value store that keeps all its values in one JSON file. Each test works in its own
 * temporary directory, and persistence is checked by opening a second store on the same path. The
 * tests also cover damaged files, failed writes, several threads writing at once, the choice of
 * the default path and the shared standard store. The last two change process-wide state, the
 * environment and the standard path, and put it back or clear it at the end.
 */
#include "platform/UserDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using nlohmann::json;
using platform::UserDefaults;
using platform::UserDefaultsStatus;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id and a random number keep simultaneous runs apart. Nothing is created here, so
    // a store's first write has to make both the directory and its "app" child.
    dir_ = fs::temp_directory_path() /
           ("defaults-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    file_ = dir_ / "app" / "defaults.json";
  }
  // remove_all accepts a path that does not exist, so tests that write nothing under dir_ need no
  // special case.
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> filesIn(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_, file_;
};

TEST_F(UserDefaultsTest, ValuesPersistAcrossInstancesInOnePrivateFile) {
  {
    UserDefaults store(file_);
    EXPECT_TRUE(store.status().ok());  // no file yet
    EXPECT_EQ(store.value("a"), std::nullopt);
    EXPECT_TRUE(store.setValue("a", json::array({1, "二"})).ok());
    // A key that looks like a path must stay a plain key inside the JSON and not choose where
    // anything is written.
    EXPECT_TRUE(store.setValue("../b/c", json{{"x", true}}).ok());
    EXPECT_TRUE(store.setValue("gone", 1).ok());
    EXPECT_TRUE(store.removeValue("gone").ok());
    EXPECT_EQ(store.value("a"), json::array({1, "二"}));
  }
  // Written before the setters returned: a new instance (a restarted app) reads it.
  UserDefaults again(file_);
  EXPECT_EQ(again.value("a"), json::array({1, "二"}));
  EXPECT_EQ(again.value("../b/c"), (json{{"x", true}}));
  EXPECT_EQ(again.value("gone"), std::nullopt);
  // One file, no temporary left behind, readable by the user only.
  EXPECT_EQ(filesIn(dir_ / "app"), std::vector<std::string>{"defaults.json"});
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(json::parse(readFile(file_)).is_object());
}

TEST_F(UserDefaultsTest, CorruptFileReadsEmptyAndIsKeptUntilTheNextWrite) {
  fs::create_directories(file_.parent_path());
  // Three kinds of damage: JSON cut off midway, valid JSON whose root is an array instead of an
  // object, and bytes that are not JSON text at all.
  for (const char* bad : {"{\"a\": [1,", "[1,2]", "\xff\xfe garbage"}) {
    SCOPED_TRACE(bad);
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << bad;
    UserDefaults store(file_);
    EXPECT_EQ(store.value("a"), std::nullopt);
    EXPECT_EQ(store.status().code, UserDefaultsStatus::Code::Corrupt);
    EXPECT_EQ(readFile(file_), bad);  // reading never rewrites it
  }
  UserDefaults store(file_);
  // The first write replaces the damaged content, which also brings the status back to ok.
  EXPECT_TRUE(store.setValue("k", "v").ok());
  EXPECT_TRUE(store.status().ok());
  EXPECT_EQ(UserDefaults(file_).value("k"), "v");
}

TEST_F(UserDefaultsTest, WriteFailureIsReportedAndTheValueKeptInMemory) {
  // The store's directory is a regular file, so it cannot be created.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app") << "not a directory";
  UserDefaults store(file_);
  const auto st = store.setValue("k", 1);
  EXPECT_EQ(st.code, UserDefaultsStatus::Code::IoError);
  EXPECT_FALSE(st.detail.empty());
  EXPECT_EQ(store.value("k"), 1);
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  UserDefaults store(file_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      // Each thread owns ten keys, so none overwrites another's: thread 2 at i = 3 writes k23 = 3.
      // That is why the check below expects k % 10. t is captured by value because the loop goes
      // on changing it.
      for (int i = 0; i < 10; ++i) store.setValue("k" + std::to_string(t * 10 + i), i);
    });
  }
  for (auto& th : threads) th.join();
  UserDefaults again(file_);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(again.value("k" + std::to_string(k)), k % 10);
}

TEST_F(UserDefaultsTest, DefaultPathFollowsXdgAndKeepsTheAppNameOneComponent) {
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointers getenv returned. From here
  // on the pointers only tell whether each variable was set.
  const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
  ::setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(UserDefaults::defaultPath("demo"), fs::path("/data/xdg/demo/defaults.json"));
  // Slashes become underscores, so the name cannot climb out of the data directory. A bare ".."
  // has no slash to replace and falls back to "app" instead.
  EXPECT_EQ(UserDefaults::defaultPath("../evil/x"), fs::path("/data/xdg/.._evil_x/defaults.json"));
  EXPECT_EQ(UserDefaults::defaultPath(".."), fs::path("/data/xdg/app/defaults.json"));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME is ignored just like an unset one, and both lead to .local/share
  // under HOME.
  EXPECT_EQ(UserDefaults::defaultPath("demo"), fs::path("/home/u/.local/share/demo/defaults.json"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(UserDefaults::defaultPath("demo"), fs::path("/home/u/.local/share/demo/defaults.json"));
  // The variable is already unset at this point, so only a previous value needs restoring. HOME
  // still holds the test's value and must be handled both ways.
  if (oldXdg) ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  if (oldHome) {
    ::setenv("HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(UserDefaultsTest, StandardStoreUsesTheOverriddenPath) {
  UserDefaults::setStandardPath(file_);
  auto store = UserDefaults::standard();
  EXPECT_EQ(store, UserDefaults::standard());
  EXPECT_EQ(store->path(), file_);
  store->setValue("x", 1);
  // An empty path clears the override, so later users of the standard store do not write into this
  // test's directory.
  UserDefaults::setStandardPath({});
  EXPECT_NE(UserDefaults::standard()->path(), file_);
  EXPECT_EQ(UserDefaults(file_).value("x"), 1);
}

}  // namespace
