// The Prometheus text format: families whole, help texts and label values escaped, values that
// read back as they were.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <string>

namespace t7::metrics {
namespace {

TEST(ExpositionTest, AFamilyIsItsHelpItsTypeAndItsSamples) {
  Exposition out;
  out.Single("t7_up", MetricType::kGauge, "Whether it runs.", 1);
  out.Family("t7_ended_total", MetricType::kCounter, "Ended, by cause.");
  out.Sample({{"reason", "silent"}}, 3);
  out.Sample({{"reason", "went"}, {"side", "client"}}, 12345678901234);
  out.Single("t7_lag_seconds", MetricType::kGauge, "Lag.", 0.004);
  EXPECT_EQ(out.text(),
            "# HELP t7_up Whether it runs.\n"
            "# TYPE t7_up gauge\n"
            "t7_up 1\n"
            "# HELP t7_ended_total Ended, by cause.\n"
            "# TYPE t7_ended_total counter\n"
            "t7_ended_total{reason=\"silent\"} 3\n"
            "t7_ended_total{reason=\"went\",side=\"client\"} 12345678901234\n"
            "# HELP t7_lag_seconds Lag.\n"
            "# TYPE t7_lag_seconds gauge\n"
            "t7_lag_seconds 0.004\n");
}

TEST(ExpositionTest, HelpAndLabelValuesAreEscaped) {
  struct Case {
    std::string text;
    std::string help;
    std::string label;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"a \"quote\"", "a \"quote\"", "a \\\"quote\\\""},
      {"\\n", "\\\\n", "\\\\n"},  // a backslash before an n is not a line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EscapeHelp(c.text), c.help);
    EXPECT_EQ(EscapeLabelValue(c.text), c.label);
  }
}

}  // namespace
}  // namespace t7::metrics
