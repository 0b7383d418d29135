// The runner's scenario table.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "selfcheck/scenario_table.hpp"

namespace {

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
      EXPECT_LT(table[i - 1]->name, scenario.name);
    }
  }
}

}  // namespace
