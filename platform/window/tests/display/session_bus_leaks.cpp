// Linked into every test program that opens an SDL window: SDL's session-bus
// connection keeps its buffers until the process ends, which the leak checker
// would otherwise report at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
