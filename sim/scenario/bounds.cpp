// The bounds of a scenario file's text: its bytes checked as UTF-8, then one pass of yaml-cpp's
// event parser that weighs each node with its aliases expanded, before any node is built.
#include "sim/scenario/bounds.h"

#include <map>
#include <sstream>
#include <vector>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace {

struct Refusal {
    ScenarioMark where;
    std::string what;
};

ScenarioMark mark_of(const YAML::Mark &m) {
    return {m.line + 1, m.column + 1};
}

// Adds up each node's weight as the events come, every open collection on a stack, and stops the
// parse by throwing at the first limit passed.
class Weigher : public YAML::EventHandler {
  public:
    void OnDocumentStart(const YAML::Mark &) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &mark, YAML::anchor_t anchor) override { leaf(mark, anchor, 0); }
    void OnScalar(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                  const std::string &value) override {
        leaf(mark, anchor, value.size());
    }
    void OnAlias(const YAML::Mark &mark, YAML::anchor_t anchor) override {
        const auto named = weights.find(anchor);
        if (named == weights.end())
            throw Refusal{mark_of(mark), "an alias inside the node its anchor names (a loop)"};
        add(mark, named->second);
    }
    void OnSequenceStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Weight {
        size_t nodes = 0, bytes = 0;
    };
    struct Open {
        YAML::Mark mark;
        YAML::anchor_t anchor;
        Weight weight;
    };
    std::vector<Open> stack;
    std::map<YAML::anchor_t, Weight> weights; // each anchored node once it has ended
    Weight total;

    void add(const YAML::Mark &mark, Weight w) {
        total.nodes += w.nodes;
        total.bytes += w.bytes;
        if (total.nodes > SCENARIO_EXPANDED_NODES_MAX || total.bytes > SCENARIO_EXPANDED_BYTES_MAX)
            throw Refusal{mark_of(mark), "the file's aliases expand beyond " +
                                             std::to_string(SCENARIO_EXPANDED_NODES_MAX) + " nodes or " +
                                             std::to_string(SCENARIO_EXPANDED_BYTES_MAX >> 20) +
                                             " MiB of text"};
        if (!stack.empty()) {
            stack.back().weight.nodes += w.nodes;
            stack.back().weight.bytes += w.bytes;
        }
    }
    void leaf(const YAML::Mark &mark, YAML::anchor_t anchor, size_t bytes) {
        const Weight w{1, bytes};
        if (anchor != YAML::NullAnchor) weights[anchor] = w;
        add(mark, w);
    }
    void open(const YAML::Mark &mark, YAML::anchor_t anchor) {
        if (stack.size() >= SCENARIO_DEPTH_MAX)
            throw Refusal{mark_of(mark), "maps and lists nest deeper than " +
                                             std::to_string(SCENARIO_DEPTH_MAX) + " levels"};
        stack.push_back({mark, anchor, {}});
    }
    void close() {
        if (stack.empty()) return;
        const Open ended = stack.back();
        stack.pop_back();
        const Weight w{ended.weight.nodes + 1, ended.weight.bytes};
        if (ended.anchor != YAML::NullAnchor) weights[ended.anchor] = w;
        // The members were counted in the total as they came; the collection itself counts once.
        total.nodes -= ended.weight.nodes;
        total.bytes -= ended.weight.bytes;
        add(ended.mark, w);
    }
};

} // namespace

bool scenario_text_utf8(const std::string &text, ScenarioMark &where) {
    int line = 1, column = 1;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char b = bytes[i];
        size_t length = 0;
        uint32_t low = 0, code = 0;
        if (b < 0x80) {
            length = 1;
            code = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2, low = 0x80, code = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, low = 0x800, code = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, low = 0x10000, code = b & 0x07u;
        }
        bool ok = length != 0 && i + length <= size;
        for (size_t k = 1; ok && k < length; ++k) {
            ok = (bytes[i + k] & 0xC0u) == 0x80u;
            code = code << 6 | (bytes[i + k] & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and code points beyond U+10FFFF are not UTF-8.
        if (ok && length > 1) ok = code >= low && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!ok) {
            where = {line, column};
            return false;
        }
        if (b == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += length;
    }
    return true;
}

bool scenario_text_bounded(const std::string &text, ScenarioMark &where, std::string &what) {
    if (text.size() > SCENARIO_FILE_MAX) {
        where = {1, 1};
        what = "the file is over " + std::to_string(SCENARIO_FILE_MAX >> 20) + " MiB";
        return false;
    }
    if (!scenario_text_utf8(text, where)) {
        what = "not UTF-8 text";
        return false;
    }
    try {
        YAML::Parser parser;
        std::istringstream stream(text);
        parser.Load(stream);
        Weigher weigher;
        parser.HandleNextDocument(weigher);
    } catch (const Refusal &refusal) {
        where = refusal.where;
        what = refusal.what;
        return false;
    } catch (const YAML::Exception &) {
        // Bad YAML: the reader that follows says so, with its own line.
    }
    return true;
}
