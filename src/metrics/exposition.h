// exposition.h: metrics in the Prometheus text format, as `t7 serve --metrics` serves them. Each
// family is written whole: its HELP and TYPE lines, then every sample, so that no name appears
// twice and every sample follows its type. Help texts and label values are escaped as the
// format asks (backslash and line feed; a label value also its double quote).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace t7::metrics {

// The HTTP Content-Type of the text format.
inline constexpr char CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kCounter, kGauge };

using Label = std::pair<const char*, std::string>;

class Exposition {
 public:
  // Family: starts a family. A counter's name ends in "_total".
  void Family(const char* name, MetricType type, const char* help);
  // Sample: one sample of the family begun last.
  void Sample(std::initializer_list<Label> labels, double value);
  void Sample(double value) { Sample({}, value); }
  // Single: a family of one sample without labels.
  void Single(const char* name, MetricType type, const char* help, double value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string family_;
};

// EscapeHelp, EscapeLabelValue: text made safe for a HELP line and for a label's quotes.
std::string EscapeHelp(const std::string& text);
std::string EscapeLabelValue(const std::string& text);

}  // namespace t7::metrics
