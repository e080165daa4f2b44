/*
 * Hands the command line to WirewebMain and returns its exit code.
 */
#include "wireweb/WirewebMain.h"

int main(int argc, char** argv) { return WirewebMain(argc, argv); }
