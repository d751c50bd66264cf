// The kivor executable: takes no arguments and works in the current directory.
#include "main/driver.h"

int main() { return kivor::kivor_main(); }
