// exposition.cpp: the Prometheus text format.
#include "metrics/exposition.h"

#include <charconv>

namespace t7::metrics {
namespace {

constexpr std::size_t VALUE_CHARS = 32;  // more than the longest double

std::string Escape(const std::string& text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// FormatValue: the shortest text that reads back as the same double ("3", "0.004").
std::string FormatValue(double value) {
  char buffer[VALUE_CHARS];
  // to_chars writes no closing zero, so the string must be cut at result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string EscapeHelp(const std::string& text) {
  return Escape(text, false);
}

std::string EscapeLabelValue(const std::string& text) {
  return Escape(text, true);
}

void Exposition::Family(const char* name, MetricType type, const char* help) {
  // Sample starts its lines with this name, so Family has to be called first.
  family_ = name;
  text_ += "# HELP " + family_ + " " + EscapeHelp(help) + "\n";
  text_ += "# TYPE " + family_ + (type == MetricType::kCounter ? " counter\n" : " gauge\n");
}

void Exposition::Sample(std::initializer_list<Label> labels, double value) {
  text_ += family_;
  if (labels.size() != 0) {
    // The first label is preceded by the brace and later ones by a comma, as in {a="1",b="2"};
    // without labels no braces are written.
    char separator = '{';
    for (const auto& [name, labelValue] : labels) {
      text_ += separator;
      text_ += name;
      text_ += "=\"" + EscapeLabelValue(labelValue) + "\"";
      separator = ',';
    }
    text_ += '}';
  }
  text_ += " " + FormatValue(value) + "\n";
}

void Exposition::Single(const char* name, MetricType type, const char* help, double value) {
  Family(name, type, help);
  Sample(value);
}

}  // namespace t7::metrics
