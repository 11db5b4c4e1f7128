// SPDX-License-Identifier: MIT
#include "temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace harness {

// Gives each object a directory of its own, in which tests write, read and list files by name, and
// removes it at the end. Reads go through file_text, which reports failure by a flag and not by an
// exception.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-test-XXXXXX").string();
    // Without it every path below would name a file at the root: no test can go on.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code a failed removal does not throw, which in a destructor would end the
    // whole test run.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::read(const std::string& name, bool* exists) const {
    return file_text(*this / name, exists);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream(*this / name, std::ios::binary) << content;
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        out.push_back(entry.path().filename().string());
    // The iterator promises no order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

std::string file_text(const std::string& path, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    // An empty file also gives "", so only this flag tells the two apart.
    if (exists) *exists = static_cast<bool>(in);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace harness
