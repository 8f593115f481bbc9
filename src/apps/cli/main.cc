/*
 * Sets up signal handling first, then runs the command line.
 */
#include "apps/cli/commands/commands.h"
#include "apps/cli/interrupt.h"

int main(int argc, char** argv) {
  corvida::cli::interrupt::Install();
  return corvida::cli::commands::Run(argc, argv);
}
