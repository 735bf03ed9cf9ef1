// The limits a scenario or plant file's text meets before yaml-cpp builds its nodes: its size, its
// bytes as UTF-8, its nesting and what its aliases expand to. A file beyond them is refused at the
// line and column where it goes beyond, so that no file can take the sim's memory or its stack.
#pragma once

#include "sim/scenario/scenario.h"

#include <cstddef>
#include <string>

// The largest file --scenario, --plant and ROOT/plant.yaml read (a POST body has the control
// interface's own, smaller limit).
constexpr size_t SCENARIO_FILE_MAX = 4u << 20;
// Nodes and scalar bytes of the file once every alias stands for what it names.
constexpr size_t SCENARIO_EXPANDED_NODES_MAX = 500000;
constexpr size_t SCENARIO_EXPANDED_BYTES_MAX = 16u << 20;
// Maps and lists inside each other.
constexpr size_t SCENARIO_DEPTH_MAX = 64;

// Whether `text` is UTF-8 throughout; false with `where` at the first byte that is not.
bool scenario_text_utf8(const std::string &text, ScenarioMark &where);

// Whether `text` is within the limits; false with `where` and `what` set at the first place it is
// not. The text may still be bad YAML: the reader that follows says where.
bool scenario_text_bounded(const std::string &text, ScenarioMark &where, std::string &what);
