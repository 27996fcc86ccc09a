/*
 * Hands the command line to ClientMain and returns its exit code.
 */
#include "app/client_main.h"

int main(int argc, char** argv) { return quvo::app::ClientMain(argc, argv); }
