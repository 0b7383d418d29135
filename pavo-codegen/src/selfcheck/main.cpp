// The self-check runner: hands the scenario table to the harness.

#include "pavo_support/harness.hpp"
#include "selfcheck/scenario_table.hpp"

int main(int argc, char** argv) {
  return pavo_support::run_harness_main(pavo_codegen::selfcheck::scenario_table(), argc, argv);
}
