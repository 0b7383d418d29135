// The folders of the libraries import each other without a circle: reading
// every #include "..." line of the library sources, no folder (mid/format,
// mid/operator, low/program, storage, pavo_exchange, pavo_support, ...)
// reaches itself again through the folders it includes from, and none of the
// installed libraries includes the harness or the pipeline driver. Scenario
// sources and their fixtures belong to the runner and are left out.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef PAVO_PROJECT_DIR
#error "PAVO_PROJECT_DIR must name the project's root folder"
#endif

namespace {

namespace fs = std::filesystem;

const fs::path kRoot(PAVO_PROJECT_DIR);

// Where quoted includes are looked up, after the including file's own folder.
const std::vector<std::string> kIncludeRoots = {"pavo-codegen/include",  "pavo-codegen/src",
                                                "pavo-exchange/include", "pavo-support/include",
                                                "pavo-harness/include",  "pavo-pipeline/include"};

// The folder a project file belongs to: its directory below a codegen root
// ("mid/format", "storage", ...), or the library it is part of.
std::string folder_of(const std::string& relative) {
  for (const std::string prefix : {"pavo-codegen/include/pavo_codegen/", "pavo-codegen/src/"}) {
    if (relative.starts_with(prefix)) return fs::path(relative.substr(prefix.size())).parent_path().generic_string();
  }
  for (const auto& [prefix, library] : std::map<std::string, std::string>{{"pavo-exchange/", "pavo_exchange"},
                                                                          {"pavo-support/", "pavo_support"},
                                                                          {"pavo-harness/", "pavo_harness"},
                                                                          {"pavo-pipeline/", "pavo_pipeline"}}) {
    if (relative.starts_with(prefix)) return library;
  }
  return relative;
}

std::optional<std::string> resolve(const fs::path& including, const std::string& name) {
  std::vector<fs::path> candidates{including.parent_path() / name};
  for (const std::string& root : kIncludeRoots) candidates.push_back(kRoot / root / name);
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate)) return fs::relative(fs::weakly_canonical(candidate), kRoot).generic_string();
  }
  return std::nullopt;
}

using Graph = std::map<std::string, std::map<std::string, std::string>>;  // folder -> folder -> an example include

Graph folder_imports() {
  const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  Graph graph;
  for (const std::string top : {"pavo-codegen", "pavo-exchange", "pavo-support", "pavo-harness", "pavo-pipeline"}) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kRoot / top)) {
      const std::string file = entry.path().filename().string();
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
      if (file.ends_with("scenarios.cpp") || file.ends_with("fixtures.hpp")) continue;
      const std::string relative = fs::relative(entry.path(), kRoot).generic_string();
      const std::string from = folder_of(relative);
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, include_line)) continue;
        const auto target = resolve(entry.path(), match[1].str());
        EXPECT_TRUE(target.has_value()) << relative << " includes \"" << match[1].str() << "\", found nowhere";
        if (!target) continue;
        const std::string to = folder_of(*target);
        if (to != from) graph[from].emplace(to, relative + " includes " + *target);
      }
    }
  }
  return graph;
}

// A path of folders from `from` back to `from`, if there is one.
std::vector<std::string> cycle_through(const Graph& graph, const std::string& from) {
  std::vector<std::string> path;
  std::set<std::string> visited;
  const std::function<bool(const std::string&)> walk = [&](const std::string& folder) {
    const auto edges = graph.find(folder);
    if (edges == graph.end()) return false;
    for (const auto& [next, example] : edges->second) {
      if (next == from) return true;
      if (!visited.insert(next).second) continue;
      path.push_back(next);
      if (walk(next)) return true;
      path.pop_back();
    }
    return false;
  };
  if (!walk(from)) return {};
  path.insert(path.begin(), from);
  path.push_back(from);
  return path;
}

TEST(Layering, NoLibraryFolderImportsAFolderThatImportsItBack) {
  const Graph graph = folder_imports();
  ASSERT_TRUE(graph.contains("mid/operator")) << "no include found under " << PAVO_PROJECT_DIR;
  for (const auto& [folder, edges] : graph) {
    const std::vector<std::string> cycle = cycle_through(graph, folder);
    if (cycle.empty()) continue;
    std::string text;
    for (std::size_t i = 0; i + 1 < cycle.size(); ++i) {
      text += "\n  " + graph.at(cycle[i]).at(cycle[i + 1]);
    }
    ADD_FAILURE() << "folder " << folder << " imports itself back:" << text;
  }
}

// The harness and the pipeline driver are not installed, so no folder of the
// installed libraries may include them (the self-check runner, in selfcheck,
// links the harness).
TEST(Layering, InstalledLibrariesImportNeitherTheHarnessNorThePipelineDriver) {
  const Graph graph = folder_imports();
  for (const auto& [folder, edges] : graph) {
    if (folder == "pavo_harness" || folder == "pavo_pipeline" || folder == "selfcheck") continue;
    for (const std::string uninstalled : {"pavo_harness", "pavo_pipeline"}) {
      const auto edge = edges.find(uninstalled);
      if (edge != edges.end()) ADD_FAILURE() << "folder " << folder << " imports " << uninstalled << ": " << edge->second;
    }
  }
}

}  // namespace
