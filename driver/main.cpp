/*
 * Passes the arguments behind the program name on to RunProgram.
 */
#include <string>
#include <vector>

#include "driver/program.h"

int main(int argc, char** argv) {
  return vantor::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
