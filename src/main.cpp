/*
 * Hands the arguments to the command layer and returns its exit status.
 */
#include "cmd/app.h"

int main(int argc, char** argv) {
  return ostrel::cmd::Main(argc, argv);
}
