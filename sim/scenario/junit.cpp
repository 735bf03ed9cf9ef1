// The JUnit XML report: the file's texts escaped for XML, characters XML 1.0 cannot hold dropped.
#include "sim/scenario/junit.h"

#include <cstdio>

namespace {

// Text for an attribute or an element: the five XML escapes, and control characters other than
// tab, newline and carriage return left out (XML 1.0 has no way to write them).
std::string escaped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
        case '\n':
        case '\r':
            out += c;
            break;
        default:
            if (b >= 0x20 && b != 0x7F) out += c;
        }
    }
    return out;
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s < 0 ? 0.0 : s);
    return text;
}

} // namespace

std::string scenario_junit_xml(const ScenarioOutcome &outcome, const std::string &unfinished) {
    std::vector<ScenarioSection> sections = outcome.sections;
    if (outcome.state == "running" && !sections.empty() && sections.back().failure.empty())
        sections.back().failure = unfinished;
    if (sections.empty())
        sections.push_back({outcome.name, {}, 0, 0, outcome.state == "done" ? "" : unfinished});
    size_t failures = 0;
    double total = 0;
    for (const ScenarioSection &section : sections) {
        if (!section.failure.empty()) ++failures;
        total += section.end_s - section.start_s;
    }
    const std::string suite = escaped(outcome.name);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"ioboard-sim\" tests=\"" + std::to_string(sections.size()) + "\" failures=\"" +
           std::to_string(failures) + "\" time=\"" + seconds(total) + "\">\n";
    xml += "  <testsuite name=\"" + suite + "\" tests=\"" + std::to_string(sections.size()) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" time=\"" + seconds(total) + "\">\n";
    for (const ScenarioSection &section : sections) {
        const std::string place =
            section.where.line == 0 ? "start" : "line " + std::to_string(section.where.line);
        xml += "    <testcase classname=\"" + suite + "\" name=\"" + escaped(section.name) + "\" file=\"" +
               suite + "\" line=\"" + std::to_string(section.where.line == 0 ? 1 : section.where.line) +
               "\" time=\"" + seconds(section.end_s - section.start_s) + "\"";
        if (section.failure.empty()) {
            xml += "/>\n";
            continue;
        }
        xml += ">\n      <failure message=\"" + escaped(section.failure) + "\">" + escaped(outcome.name) +
               " (" + place + "): " + escaped(section.failure) + "</failure>\n    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}
