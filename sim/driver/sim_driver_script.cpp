/*
 * Parses the script into rules in file order, then picks from them one task's plan or the
 * scanner's folder.
 */
#include <fstream>
#include <sstream>

#include "sim/driver/sim_driver.h"

namespace simdriver {

std::vector<Rule> ReadScript(const std::string& path) {
  std::vector<Rule> rules;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    Rule rule;
    // Blank lines, comments and lone words end here, as a rule needs two fields.
    if (!(fields >> rule.task >> rule.key)) continue;
    std::getline(fields >> std::ws, rule.value);
    while (!rule.value.empty() && (rule.value.back() == ' ' || rule.value.back() == '\r')) rule.value.pop_back();
    rules.push_back(rule);
  }
  return rules;
}

// Later rules overwrite earlier ones with the same key, and unknown keys are ignored.
Plan PlanFor(const std::vector<Rule>& rules, const std::string& task) {
  Plan plan;
  for (const Rule& rule : rules) {
    if (rule.task != task) continue;
    if (rule.key == "answer")
      plan.answer = rule.value;
    else if (rule.key == "status")
      plan.status = rule.value;
    else if (rule.key == "block")
      plan.blockPath = rule.value;
    else if (rule.key == "delay")
      plan.delayMs = atol(rule.value.c_str());
    else if (rule.key == "busy")
      plan.busyCount = atol(rule.value.c_str());
  }
  return plan;
}

std::string ScannerFolder(const std::vector<Rule>& rules, const std::string& folder) {
  for (const Rule& rule : rules) {
    if (rule.task == "scanner" && !rule.key.empty()) {
      // The first such rule wins. ReadScript split a folder name at its first space, so "/tmp/my
      // dir" arrives as "/tmp/my" and "dir" and is joined again.
      return rule.value.empty() ? rule.key : rule.key + " " + rule.value;
    }
  }
  return folder + "/scanner";
}

}  // namespace simdriver
