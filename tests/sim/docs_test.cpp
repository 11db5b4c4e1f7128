// SPDX-License-Identifier: MIT
// The documentation agrees with the programs: the same options in --help, the manual page, the
// bash completion and the README's table; pages that render without warnings; links between
// the Markdown pages that lead to a file and, with a #fragment, to one of its headings; the
// tree's files and folders that the pages name, all there; and the lists the pages repeat, as
// their one source in the tree has them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "sim_process.h"

using namespace simtest;

namespace {

using Names = std::set<std::string>;

const std::string SOURCE = KESTRO_SOURCE_DIR "/";
const std::string DIST = SOURCE + "dist/";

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

// Options of the README's table: the first cell of each row of its "## Options" section.
Names readme_names(const std::string& readme) {
    Names names;
    std::istringstream lines(readme);
    bool in_options = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("## ", 0) == 0) in_options = line == "## Options";
        if (!in_options || line.rfind("| `-", 0) != 0) continue;
        std::string cell = line.substr(1, line.find('|', 1) - 1);
        cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
        add_names(cell, names);
    }
    return names;
}

// A heading's fragment as the Markdown renderers make it: lower case, blanks as hyphens,
// other punctuation dropped.
std::string fragment_of(const std::string& heading) {
    std::string fragment;
    for (char c : heading) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            fragment += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c == ' ')
            fragment += '-';
    }
    return fragment;
}

Names fragments_of(const std::string& page) {
    Names fragments;
    std::istringstream lines(page);
    bool in_code = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0) in_code = !in_code;
        std::size_t level = line.find_first_not_of('#');
        if (in_code || level == 0 || level == std::string::npos || line[level] != ' ') continue;
        fragments.insert(fragment_of(line.substr(level + 1)));
    }
    return fragments;
}

// Expands one {a,b,...} group: cmake/{x,y}.cmake is cmake/x.cmake and cmake/y.cmake.
std::vector<std::string> expand_braces(const std::string& path) {
    const std::size_t open = path.find('{');
    const std::size_t close = path.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return {path};
    std::vector<std::string> paths;
    std::istringstream choices(path.substr(open + 1, close - open - 1));
    for (std::string choice; std::getline(choices, choice, ',');)
        paths.push_back(path.substr(0, open) + choice + path.substr(close + 1));
    return paths;
}

const char* const PAGES[] = {"README.md", "docs/boards.md", "docs/development.md"};

using Lines = std::vector<std::string>;

Lines words_of(const std::string& text) {
    Lines words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The lines of a page's section, from its heading line to the next heading as high or higher.
Lines section(const std::string& page, const std::string& heading) {
    Lines lines;
    std::istringstream in(page);
    const std::size_t level = heading.find(' ');
    bool inside = false;
    bool in_code = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) in_code = !in_code;
        const std::size_t hashes = line.find_first_not_of('#');
        if (!in_code && hashes > 0 && hashes <= level && hashes != std::string::npos &&
            line[hashes] == ' ') {
            if (inside) break;
            inside = line == heading;
        }
        if (inside) lines.push_back(line);
    }
    return lines;
}

// The first fenced block of `lines`, each line without a trailing "# comment" and blanks.
Lines first_code_block(const Lines& lines) {
    Lines block;
    bool in_code = false;
    for (const std::string& line : lines) {
        if (line.rfind("```", 0) == 0) {
            if (in_code) break;
            in_code = true;
        } else if (in_code) {
            block.push_back(std::regex_replace(line, std::regex(R"(\s*(#.*)?$)"), ""));
        }
    }
    return block;
}

// The first cell of each row of the first table in `lines`, without its backquotes.
Lines first_column(const Lines& lines) {
    Lines cells;
    static const std::regex row(R"(^\| `([^`]*)` \|)");
    std::smatch m;
    for (const std::string& line : lines)
        if (std::regex_search(line, m, row)) cells.push_back(m[1]);
    return cells;
}

// The words in backquotes in the first paragraph of `lines` after its heading.
Lines quoted_in_first_paragraph(const Lines& lines) {
    std::string paragraph;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty() && !paragraph.empty()) break;
        paragraph += lines[i] + " ";
    }
    Lines quoted;
    static const std::regex word("`([^`]*)`");
    for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), word), end; it != end; ++it)
        quoted.push_back((*it)[1]);
    return quoted;
}

// What a script of the tree prints, run from the tree's top.
std::string from_tree(const std::string& command) {
    return run("cd " + SOURCE + " && bash -c '" + command + "'");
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
    EXPECT_EQ(readme_names(file_text(SOURCE + "README.md")), documented);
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

TEST(Docs, MarkdownLinksLeadToFilesAndHeadings) {
    static const std::regex link(R"(\]\(([^)#\s]*)(#[^)\s]*)?\))");
    for (const char* page : PAGES) {
        const std::string text = file_text(SOURCE + page);
        ASSERT_FALSE(text.empty()) << page;
        const std::string page_path(page);
        const std::string dir = SOURCE + page_path.substr(0, page_path.rfind('/') + 1);
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            const std::string target = (*it)[1];
            const std::string fragment = (*it)[2];
            if (target.find("://") != std::string::npos) continue;
            const std::string path = target.empty() ? SOURCE + page_path : dir + target;
            const std::string linked = file_text(path);
            EXPECT_FALSE(linked.empty()) << page << " links to " << target << ", which is missing";
            if (!fragment.empty()) {
                EXPECT_EQ(fragments_of(linked).count(fragment.substr(1)), 1u)
                    << page << " links to " << target << fragment << ", a heading it lacks";
            }
        }
    }
}

TEST(Docs, TheTreesFilesThatThePagesNameExist) {
    static const std::regex named(
        R"((^|[\s`(=])((scripts|cmake|dist|docs|tools|bench|fuzz|tests|src|\.ci)/[\w.{},/+-]*))");
    for (const char* page : PAGES) {
        const std::string text = file_text(SOURCE + page);
        for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
            std::string path = (*it)[2];
            while (!path.empty() && std::strchr(".,:;", path.back()) != nullptr)
                path.pop_back();
            for (const std::string& each : expand_braces(path)) {
                struct stat st {};
                EXPECT_EQ(stat((SOURCE + each).c_str(), &st), 0)
                    << page << " names " << each << ", which is not in the tree";
            }
        }
    }
}

// The page shows .ci/run's commands as they stand and tables each target of fuzz/CMakeLists.txt.
TEST(Docs, TheDevelopmentPageListsWhatCIRunsAndEveryFuzzTarget) {
    Lines ci;
    std::istringstream script(file_text(SOURCE + ".ci/run"));
    for (std::string line; std::getline(script, line);) {
        if (line.empty() || line[0] == '#' || line.rfind("set ", 0) == 0 ||
            line.rfind("cd ", 0) == 0)
            continue;
        ci.push_back(line);
    }
    const std::string page = file_text(SOURCE + "docs/development.md");
    EXPECT_FALSE(ci.empty());
    EXPECT_EQ(first_code_block(section(page, "## CI")), ci);

    std::smatch m;
    const std::string fuzz = file_text(SOURCE + "fuzz/CMakeLists.txt");
    ASSERT_TRUE(std::regex_search(fuzz, m, std::regex(R"(set\(fuzz_targets([^)]*)\))")));
    const Lines targets = words_of(m[1]);
    EXPECT_FALSE(targets.empty());
    EXPECT_EQ(first_column(section(page, "## Fuzzing")), targets);
}

// The page names what CMakePresets.json, through scripts/lib/preset, and scripts/lib/build-ncurses
// give the scripts: the targets of scripts/cross, the files of scripts/release, the terminals
// built into the static files.
TEST(Docs, TheBoardsPageListsEveryCrossTargetReleaseFileAndBuiltInTerminal) {
    const std::string page = file_text(SOURCE + "docs/boards.md");

    const Lines targets = words_of(from_tree(". scripts/lib/preset && cross_targets"));
    EXPECT_FALSE(targets.empty());
    Lines shown;
    for (const std::string& line :
         first_code_block(section(page, "## ARM and RISC-V builds with glibc"))) {
        const Lines words = words_of(line);
        if (words.size() == 2 && words[0] == "scripts/cross") shown.push_back(words[1]);
    }
    EXPECT_EQ(shown, targets) << "the targets of scripts/cross";

    Lines files;
    for (const std::string& cpu : words_of(from_tree(". scripts/lib/preset && release_cpus")))
        files.push_back("kestro-" + cpu + "-musl");
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(first_column(section(page, "## One file for any board: the static musl files")),
              files)
        << "the files of scripts/release";

    const Lines terminals = words_of(from_tree("scripts/lib/build-ncurses --list-built-in"));
    EXPECT_FALSE(terminals.empty());
    EXPECT_EQ(quoted_in_first_paragraph(section(page, "### Terminal descriptions")), terminals)
        << "the descriptions built into ncurses";
}
