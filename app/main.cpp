/*
 * Starts the desktop app and returns quarn_desktop::run's result as the exit status.
 */
#include "src/lib/run.hpp"

int main() { return quarn_desktop::run(); }
