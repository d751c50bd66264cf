// The kivor-observe executable: ray-traced SEDs and images of a model that kivor has computed.
#include "observe/cli.h"

int main(int argc, char** argv) { return kivor::observe::observe_main(argc, argv); }
