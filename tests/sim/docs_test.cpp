// SPDX-License-Identifier: MIT
// The installed documentation agrees with the programs: the same options in --help, the
// manual page and the bash completion, and pages that render without warnings.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include "sim_process.h"

using namespace simtest;

namespace {

using Names = std::set<std::string>;

const std::string DIST = KESTRO_SOURCE_DIR "/dist/";

// Runs a shell command; its standard output and error together, and its exit status.
std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The option names in `text`: -x and --long-name words at the start or after a blank or comma.
void add_names(const std::string& text, Names& names) {
    static const std::regex option("(^|[ ,])(--?[A-Za-z][A-Za-z-]*)");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        names.insert((*it)[2]);
}

// Options of a --help text: the names that open a line, before its description.
Names help_names(const std::string& help) {
    Names names;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] != '-') continue;
        std::string head = line.substr(start);
        head = head.substr(0, std::min(head.find('\t'), head.find("  ")));
        add_names(head, names);
    }
    return names;
}

// Options of a manual page: the tags of the .TP paragraphs in its OPTIONS section.
Names man_names(const std::string& page) {
    Names names;
    std::istringstream lines(page);
    bool in_options = false;
    bool tag_next = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
        if (!in_options) continue;
        if (tag_next) {
            std::string plain = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
            plain = std::regex_replace(plain, std::regex(R"(\\-)"), "-");
            add_names(plain, names);
        }
        tag_next = line.rfind(".TP", 0) == 0;
    }
    return names;
}

// Options that the completion offers: the quoted list assigned to `variable`.
Names completion_names(const std::string& script, const std::string& variable) {
    Names names;
    std::smatch m;
    if (std::regex_search(script, m, std::regex("local " + variable + "=\"([^\"]*)\""))) {
        std::istringstream words(m[1].str());
        for (std::string w; words >> w;)
            names.insert(w);
    }
    return names;
}

}  // namespace

TEST(Docs, KestroHelpManualAndCompletionNameTheSameOptions) {
    int status = -1;
    Names help = help_names(run(KESTRO_BINARY " --help", &status));
    EXPECT_EQ(status, 0);
    EXPECT_GE(help.size(), 20u);

    // The parser takes --flowcontrol beside the --flow-control of the help; both are documented.
    int alias_status = -1;
    run(KESTRO_BINARY " --flowcontrol none --help", &alias_status);
    EXPECT_EQ(alias_status, 0) << "--flowcontrol is no longer accepted";
    Names documented = help;
    documented.insert("--flowcontrol");

    EXPECT_EQ(man_names(file_text(DIST + "kestro.1")), documented);
    EXPECT_EQ(completion_names(file_text(DIST + "kestro.bash-completion"), "kestro_options"),
              documented);
}

TEST(Docs, SimulatorHelpManualAndCompletionNameTheSameOptions) {
    int status = -1;
    Names help = help_names(run(KESTRO_SIM_BINARY " --help", &status));
    EXPECT_EQ(status, 0);
    EXPECT_GE(help.size(), 20u);
    EXPECT_EQ(man_names(file_text(DIST + "kestro-sim.1")), help);
    EXPECT_EQ(completion_names(file_text(DIST + "kestro.bash-completion"), "sim_options"), help);
}

TEST(Docs, ManualPagesRenderWithoutWarnings) {
    for (const char* page : {"kestro.1", "kestro-sim.1"}) {
        int status = -1;
        EXPECT_EQ(run("groff -man -ww -z " + DIST + page, &status), "") << page;
        EXPECT_EQ(status, 0) << page;
    }
}
