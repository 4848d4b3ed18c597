/*
 * Hands the command line to run, which ends the process itself.
 */
#include "launcher/app/startup.h"

int main(int argc, char** argv) {
  kavro::app::run(argc, argv);
}
