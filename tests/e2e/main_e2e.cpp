// The program as built for the end-to-end tests: its front end is the dev
// service on this machine.
#include "src/lib/run.hpp"

int main() { return quarn_desktop::lib::run_against("http://localhost:3000/", "http://localhost:3000/"); }
