#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace zqk::test {

// Sets an environment variable for a scope, or unsets it with null.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* before = getenv(name)) before_ = before;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (before_) {
            setenv(name_, before_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> before_;
};

// A runtime folder of the test's own for the scope, where side channels are made.
class OwnRuntimeDir {
  public:
    OwnRuntimeDir() : env_("XDG_RUNTIME_DIR", dir_.Path().c_str()) {}
    const std::filesystem::path& Path() const { return dir_.Path(); }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace zqk::test
