/*
 * Hands the command line to app::run and returns its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return app::run(argc, argv); }
