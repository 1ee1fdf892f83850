#include "daemon_runner.h"

namespace hushmere::testing {

std::unique_ptr<Subprocess> StartDaemon(const EnvChanges& env) {
  return std::make_unique<Subprocess>(std::vector<std::string>{HUSHMERE_DAEMON_PATH}, env);
}

std::vector<std::string> DaemonRecords(const Subprocess& daemon) {
  std::vector<std::string> out;
  for (const std::string& l : daemon.StderrLines()) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

}  // namespace hushmere::testing
