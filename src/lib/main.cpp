#include "src/lib/startup.h"

int main() { return yelt::bin_main(); }
