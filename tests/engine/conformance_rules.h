/* conformance_rules.h - the rules a set of observations broke, and their
 * codes for failure messages; shared by the HLS and DASH rule tests. */
#pragma once

#include "conformance.h"

#include <set>
#include <string>
#include <vector>

namespace conformance_test {

using RuleSet = std::set<livemon::Rule>;

inline RuleSet violated(const std::vector<livemon::Observation> &obs)
{
    RuleSet s;
    for (const livemon::Observation &o : obs)
        if (o.violated)
            s.insert(o.rule);
    return s;
}

inline std::string codes(const RuleSet &rules)
{
    std::string s;
    for (livemon::Rule r : rules)
        s += std::string(livemon::ruleInfo(r).code) + " ";
    return s.empty() ? "(none)" : s;
}

} // namespace conformance_test
