#include "app_main.h"

int main() {
  vantrel::main();  // ends the program when the window closes
}
