#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zqk::test {

// A folder of the test's own under /tmp, removed with everything in it. Short paths, since a
// Unix socket's path has to fit in about a hundred bytes.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zqk-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace zqk::test
