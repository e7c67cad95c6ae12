// The scenario corpus against the linked module: what "t7 script trace" prints for a file,
// fed back to "t7 script run", passes. The files themselves are run by the CTest
// "Scenarios.EveryScriptPasses".
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testhost/linked_module.h"
#include "testhost/runner.h"

namespace t7::testhost {
namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  const std::filesystem::path dir = T7_SCENARIO_DIR;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".t7s") files.push_back(entry.path().string());
  }
  return files;
}

TEST(Corpus, TraceOfEachFileFedBackToRunPasses) {
  const std::vector<std::string> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no scenario files in " << T7_SCENARIO_DIR;
  for (const std::string& file : files) {
    std::string text;
    std::string error;
    ASSERT_TRUE(ReadScriptFile(file, text, &error)) << error;
    std::ostringstream traced;
    std::ostringstream err;
    ASSERT_TRUE(RunScriptText(LinkedModule(), ScriptMode::kTrace, file, text, traced, err))
        << err.str();
    std::ostringstream mismatches;
    EXPECT_TRUE(RunScriptText(LinkedModule(), ScriptMode::kRun, file + " (traced)", traced.str(),
                              mismatches, err))
        << mismatches.str();
  }
}

}  // namespace
}  // namespace t7::testhost
