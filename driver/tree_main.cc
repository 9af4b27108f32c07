// quorbix-tree: administration of the embedded store (tree_commands.h).
#include <iostream>

#include "directory/backend_choice.h"
#include "base/console.h"
#include "driver/tree_commands.h"

int main(int argc, char** argv) {
  quorbix::base::StdConsole console;
  // RunTreeProgram gets the arguments, the directory setting, standard input and the console; its
  // return value becomes the exit status.
  int status = quorbix::driver::RunTreeProgram(
      argc, argv, quorbix::directory::ReadDirectorySetting(), std::cin, console);
  console.Flush();
  return status;
}
