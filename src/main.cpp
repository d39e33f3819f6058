/*
 * Passes the command line to app::Main, whose result becomes the exit status.
 */
#include "app/cli.h"

int main(int argc, char** argv) {
    return kestrune::app::Main(argc, argv);
}
