// A scenario run as a JUnit XML report, the form CI servers show: one test suite named after the
// file, one test case per section (the steps from the start or a mark to the next mark), each
// with its time and, when it failed, why.
#pragma once

#include "sim/scenario/runner.h"

#include <string>

// The report of `outcome`; a run that had not ended (`state` "running") fails its last section with
// `unfinished` as the reason.
std::string scenario_junit_xml(const ScenarioOutcome &outcome, const std::string &unfinished);
