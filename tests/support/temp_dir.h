// SPDX-License-Identifier: MIT
// Scratch files for tests, gone when the test is: a run leaves the temporary directory as it
// found it.
#pragma once

#include <string>
#include <vector>

namespace harness {

/// A fresh empty directory under $TMPDIR (or /tmp), removed with all it holds on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    /// The path of `name` in the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    /// The content of a file in the directory; `exists` false if it cannot be read.
    std::string read(const std::string& name, bool* exists = nullptr) const;
    void write(const std::string& name, const std::string& content) const;
    /// The names in the directory, sorted.
    std::vector<std::string> names() const;

  private:
    std::string path_;
};

/// The whole content of a file; "" and `exists` false if it cannot be read.
std::string file_text(const std::string& path, bool* exists = nullptr);

}  // namespace harness
