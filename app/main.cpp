/*
 * Passes the command line to CBrenvikApp::Main and returns its result as exit status.
 */
#include "brenvik_app.h"

int main(int argc, char** argv) { return CBrenvikApp::Main(argc, argv); }
