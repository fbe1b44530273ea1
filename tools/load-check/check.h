// The load check: reads a mihomo document the way the core (mihomo v1.19 line)
// loads it and reports everything the core would refuse, and everything it
// would silently ignore or change, so that a converted profile never costs the
// user the whole document ("proxy %d: ...") and never connects differently from
// what it says.
//
// Each rule mirrors one function of mihomo's sources and names it in its
// finding: the weakly typed option decoder (common/structure), the proxy
// constructors (adapter/outbound New*), the group parser
// (adapter/outboundgroup.ParseProxyGroup) and the rule parser (config.parseRules).
#pragma once

#include <string>
#include <vector>

#include "base/yaml/yaml.h"

namespace ost::loadcheck {

struct Finding {
  std::string where;    // proxy "name" (vless), proxy group "AUTO", rules[4] [...], document
  std::string message;  // what the core does with the value
  std::string mirrors;  // the mihomo function whose rule this is
  // "where: message [mirrors]"
  std::string String() const;
};

// Every finding of one document (the parsed tree of the core's configuration).
std::vector<Finding> CheckDocument(const yaml::Node& doc);

}  // namespace ost::loadcheck
