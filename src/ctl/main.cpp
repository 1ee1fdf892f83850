// hushmerectl: the command-line client of the hushmere daemon.
#include <string>
#include <vector>

#include "ctl/run.h"

int main(int argc, char** argv) {
  return hushmere::ctl::Run(std::vector<std::string>(argv + 1, argv + argc));
}
