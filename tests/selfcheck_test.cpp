// The runner's scenario table: ordered, unique, complete against the
// scenarios declared in the sources, plain, and pointing at each scenario
// function's name in its source.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/scenario_source_fixtures.hpp"
#include "selfcheck/scenario_table.hpp"

#ifndef PAVO_CODEGEN_SOURCE_DIR
#error "PAVO_CODEGEN_SOURCE_DIR must name the pavo-codegen/src folder"
#endif
#ifndef PAVO_PROJECT_DIR
#error "PAVO_PROJECT_DIR must name the project's root folder"
#endif

namespace {

namespace fs = std::filesystem;

// Each entry must be named under tests::, come from a file below pavo-codegen/src/, have an entry
// function, and sort strictly after the entry before it.
TEST(ScenarioTable, NamesAreUniqueAndInByteOrder) {
  const auto table = pavo_codegen::selfcheck::scenario_table();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& scenario = *table[i];
    EXPECT_TRUE(scenario.name.find("tests::") != std::string_view::npos) << scenario.name;
    EXPECT_TRUE(scenario.file.starts_with("pavo-codegen/src/")) << scenario.file;
    EXPECT_NE(scenario.entry, nullptr);
    EXPECT_TRUE(seen.insert(std::string(scenario.name)).second) << scenario.name;
    if (i > 0) {
      // string_view compares its characters as unsigned bytes.
      EXPECT_LT(table[i - 1]->name, scenario.name);
    }
  }
}

// Drops // and /* */ comments, so that a scenario named in prose is not
// taken for a declaration. String literals are kept as they are.
std::string without_comments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Inside a literal, a backslash skips the next character so that an escaped quote does not end
    // it. An unterminated literal is copied through to the end of the text.
    if (text[i] == '"') {
      const std::size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      out.append(text, start, i - start + 1);
    } else if (text.compare(i, 2, "//") == 0) {
      // The newline that ends a line comment is kept, and the loop's ++i steps past it in the
      // input. A final comment with no newline ends the scan.
      i = text.find('\n', i);
      if (i == std::string::npos) break;
      out += '\n';
    } else if (text.compare(i, 2, "/*") == 0) {
      // A block comment is dropped together with any newlines inside it. After ++i, i sits on the
      // closing slash, which the loop then skips, and an unclosed block drops the rest of the
      // text.
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every scenario declared with PAVO_SCENARIO("module", function) in any source
// under pavo-codegen/src: registered name -> the files that declare it.
std::map<std::string, std::vector<std::string>> declared_scenarios() {
  const fs::path root(PAVO_CODEGEN_SOURCE_DIR);
  // Group 1 captures the module string and group 2 the function identifier, with any whitespace
  // allowed around the arguments.
  const std::regex declaration(R"re(PAVO_SCENARIO\s*\(\s*"([^"]*)"\s*,\s*([A-Za-z_][A-Za-z0-9_]*)\s*\))re");
  std::map<std::string, std::vector<std::string>> declared;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
    // The file is read as binary so its bytes reach the regex unchanged.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    const std::string text = without_comments(contents.str());
    for (auto match = std::sregex_iterator(text.begin(), text.end(), declaration); match != std::sregex_iterator();
         ++match) {
      const std::string prefix = (*match)[1].str();
      // PAVO_SCENARIO("place", fits) registers place::tests::fits, while an empty module string
      // gives tests::fits.
      const std::string name = (prefix.empty() ? "" : prefix + "::") + "tests::" + (*match)[2].str();
      // The path is made relative with forward slashes and prefixed, so it matches the file form
      // stored in the table.
      declared[name].push_back("pavo-codegen/src/" + fs::relative(entry.path(), root).generic_string());
    }
  }
  return declared;
}

TEST(ScenarioTable, ListsEveryDeclaredScenarioExactlyOnce) {
  const auto declared = declared_scenarios();
  // Failing here keeps a wrong source folder from passing the checks below with nothing to
  // compare.
  ASSERT_FALSE(declared.empty()) << "no scenario found under " << PAVO_CODEGEN_SOURCE_DIR;

  std::map<std::string, std::vector<std::string>> listed;
  for (const pavo_support::Scenario* scenario : pavo_codegen::selfcheck::scenario_table()) {
    listed[std::string(scenario->name)].push_back(std::string(scenario->file));
  }

  for (const auto& [name, files] : declared) {
    EXPECT_EQ(files.size(), 1u) << name << " is declared more than once";
    const auto found = listed.find(name);
    if (found == listed.end()) {
      ADD_FAILURE() << name << " (" << files.front() << ") is declared but missing from the scenario table";
      continue;
    }
    EXPECT_EQ(found->second.size(), 1u) << name << " is listed more than once";
    EXPECT_EQ(found->second.front(), files.front()) << name << " is listed with another source file";
  }
  // This reverse pass catches table entries that no source declares.
  for (const auto& [name, files] : listed) {
    EXPECT_TRUE(declared.contains(name)) << name << " is listed but no source declares it";
  }
}

// Descriptor positions come from the declaring macro's column and the
// canonical spacing of its arguments; any other spacing moves the name away.
TEST(ScenarioTable, PositionsPointAtEachFunctionName) {
  for (const pavo_support::Scenario* scenario : pavo_codegen::selfcheck::scenario_table()) {
    EXPECT_TRUE(pavo_support::fixtures::points_at_its_function(*scenario, PAVO_PROJECT_DIR));
  }
}

TEST(ScenarioTable, EveryScenarioIsPlain) {
  const auto table = pavo_codegen::selfcheck::scenario_table();
  // The count is fixed, so adding or removing a scenario means updating 57.
  EXPECT_EQ(table.size(), 57u);
  for (const pavo_support::Scenario* scenario : table) {
    const pavo_support::ScenarioFlags& flags = scenario->flags;
    EXPECT_FALSE(flags.ignored) << scenario->name;
    EXPECT_FALSE(flags.ignore_message.has_value()) << scenario->name;
    EXPECT_FALSE(flags.should_fail) << scenario->name;
    EXPECT_FALSE(flags.expected_failure.has_value()) << scenario->name;
  }
}

}  // namespace
